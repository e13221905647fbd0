// PNG files without a compression library: the pixels go into stored
// (uncompressed) deflate blocks of one zlib stream, so any PNG reader accepts
// the file and writing costs two copies and two checksums. Used for
// screenshots and the diagnostics' picture dumps.
#pragma once
#include <cstdint>
#include <cstdio>

extern "C" {

// Writes a whole PNG file of 8-bit pixels, rows top to bottom, tightly packed
// (channels x width bytes per row): 1 channel grey, 3 RGB, 4 RGBA. The caller
// opens the stream in binary mode and closes it. 1 when everything was written
// and the stream shows no error; 0 otherwise (then the file may be truncated:
// an allocation failure leaves only the signature and the header chunk).
// Sizes of 0, other channel counts and pictures whose data would not fit one
// chunk write nothing and give 0.
int png_write_channels(FILE* f, const uint8_t* pixels, uint32_t width, uint32_t height,
                       uint32_t channels);
// png_write_channels with 3 channels.
int png_write_rgb(FILE* f, const uint8_t* rgb, uint32_t width, uint32_t height);

// One chunk: length, type, data, CRC-32 over type and data. The result is that
// of the final fwrite (non-zero when it wrote its item). A length above the
// format's 2^31 - 1 limit writes nothing and gives 0.
int png_chunk(FILE* f, const char* type, const uint8_t* data, uint64_t length);

// CRC-32 (reflected 0xEDB88320, initial 0xFFFFFFFF, final complement), chained
// like zlib's: start with 0, pass the previous result to continue. Adler-32 of
// one buffer.
uint32_t png_crc32(uint32_t crc, const uint8_t* data, uint64_t length);
uint32_t png_adler32(const uint8_t* data, uint64_t length);

}  // extern "C"
