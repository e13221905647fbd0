// Hunk decompressors. The CD codecs split a hunk of N frames into the N x 2352
// sector bytes and the N x 96 subcode bytes, compress each part on its own and
// may strip the sync and ECC of data sectors, which are rebuilt here.
#include <FLAC/stream_decoder.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>

#include "cdrom/chd_internal.h"
#include "cdrom/sector_codes.h"

namespace PS1::chd {
namespace {

// Turns one compressed hunk, or one part of it, into exactly the number of bytes asked for; a
// result that falls short is an error. make_codec picks the class by FourCC. The CD classes own
// generic decoders, unpack sectors and subcode into two scratch buffers and let assemble_frames
// interleave them into the output. Library state and scratch buffers stay in the codec object from
// one call to the next, so one instance must not run two decompress calls at the same time.
class Inflate final : public Codec {
public:
    // Negative window bits select raw Deflate, without the zlib header and checksum, with a 32 KB
    // window.
    Inflate() { ok_ = inflateInit2(&z_, -15) == Z_OK; }
    ~Inflate() override
    {
        if (ok_) inflateEnd(&z_);
    }
    chd_error decompress(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_size) override
    {
        // The reset lets the state allocated once in the constructor start a fresh stream for each
        // hunk.
        if (!ok_ || inflateReset(&z_) != Z_OK) return CHDERR_CODEC_ERROR;
        z_.next_in = const_cast<Bytef*>(in);
        z_.avail_in = (uInt)in_size;
        z_.next_out = out;
        z_.avail_out = (uInt)out_size;
        const int r = inflate(&z_, Z_FINISH);
        // A full output buffer decides success. Z_OK and Z_BUF_ERROR are let through because
        // inflate can fill the buffer before it has seen the end of the stream; input that runs
        // out early leaves avail_out above zero.
        if ((r != Z_STREAM_END && r != Z_OK && r != Z_BUF_ERROR) || z_.avail_out != 0)
            return CHDERR_DECOMPRESSION_ERROR;
        return CHDERR_NONE;
    }

private:
    z_stream z_{};
    bool ok_ = false;
};

// Raw LZMA1 (lc 3, lp 0, pb 2) without an end marker; the decoded size is known.
class Lzma final : public Codec {
public:
    explicit Lzma(uint32_t dict) : dict_(dict < 4096 ? 4096 : dict) {}
    ~Lzma() override { lzma_end(&s_); }
    chd_error decompress(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_size) override
    {
        lzma_options_lzma opt{};
        // A dictionary at least as large as the output means that no match distance inside the
        // hunk can exceed it.
        opt.dict_size = dict_ < out_size ? (uint32_t)out_size : dict_;
        opt.lc = 3;
        opt.lp = 0;
        opt.pb = 2;
        // The known size ends decoding without a marker, and this flag also accepts a stream that
        // carries one.
        opt.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
        opt.ext_size_low = (uint32_t)out_size;
        opt.ext_size_high = (uint32_t)((uint64_t)out_size >> 32);
        lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
        // Initializing again on the same lzma_stream restarts it for this hunk and can reuse its
        // memory, so lzma_end is left to the destructor.
        if (lzma_raw_decoder(&s_, filters) != LZMA_OK) return CHDERR_CODEC_ERROR;
        s_.next_in = in;
        s_.avail_in = in_size;
        s_.next_out = out;
        s_.avail_out = out_size;
        // Truncated input cannot loop forever: once lzma_code makes no progress it soon returns
        // LZMA_BUF_ERROR, which ends the loop with output space left.
        lzma_ret r = LZMA_OK;
        while (r == LZMA_OK && s_.avail_out) r = lzma_code(&s_, LZMA_FINISH);
        if ((r != LZMA_OK && r != LZMA_STREAM_END) || s_.avail_out) return CHDERR_DECOMPRESSION_ERROR;
        return CHDERR_NONE;
    }

private:
    lzma_stream s_ = LZMA_STREAM_INIT;
    uint32_t dict_;
};

class Zstd final : public Codec {
public:
    Zstd() : d_(ZSTD_createDCtx()) {}
    ~Zstd() override { ZSTD_freeDCtx(d_); }
    chd_error decompress(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_size) override
    {
        if (!d_) return CHDERR_CODEC_ERROR;
        const size_t r = ZSTD_decompressDCtx(d_, out, out_size, in, in_size);
        // A frame that decodes cleanly but to fewer bytes than the hunk needs is refused too.
        if (ZSTD_isError(r) || r != out_size) return CHDERR_DECOMPRESSION_ERROR;
        return CHDERR_NONE;
    }

private:
    ZSTD_DCtx* d_;
};

// FLAC frames of 16-bit stereo samples, written out big-endian. The frames
// come without a stream header; `consumed` tells where they ended.
class Flac {
public:
    Flac() : d_(FLAC__stream_decoder_new())
    {
        // The decoder keeps `this` for its callbacks, so the object must stay at one address. The
        // tell callback is needed by the position query in decode.
        ok_ = d_ && FLAC__stream_decoder_init_stream(d_, read_cb, nullptr, tell_cb, nullptr, nullptr, write_cb,
                                                     nullptr, error_cb, this) == FLAC__STREAM_DECODER_INIT_STATUS_OK;
    }
    ~Flac()
    {
        if (d_) FLAC__stream_decoder_delete(d_);
    }

    chd_error decode(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_size, size_t& consumed)
    {
        // One stereo sample pair takes 4 bytes, so the output must be a whole number of pairs: 8
        // sectors are 18816 bytes, or 4704 pairs.
        if (!ok_ || out_size % 4) return CHDERR_CODEC_ERROR;
        in_ = in;
        in_size_ = in_size;
        in_pos_ = 0;
        out_ = out;
        out_frames_ = out_size / 4;
        out_done_ = 0;
        error_ = false;
        if (!FLAC__stream_decoder_reset(d_)) return CHDERR_CODEC_ERROR;
        while (out_done_ < out_frames_) {
            // A call handles at most one FLAC frame, and write_cb advances out_done_. The error
            // flag is tested as well because libFLAC can report an error and still return true.
            if (!FLAC__stream_decoder_process_single(d_) || error_) return CHDERR_DECOMPRESSION_ERROR;
            const auto st = FLAC__stream_decoder_get_state(d_);
            if (st == FLAC__STREAM_DECODER_END_OF_STREAM || st == FLAC__STREAM_DECODER_ABORTED)
                break;
        }
        if (out_done_ != out_frames_) return CHDERR_DECOMPRESSION_ERROR;
        FLAC__uint64 pos = 0;
        // The decode position leaves out bytes that libFLAC has buffered but not used, so it marks
        // the end of the last frame, whereas in_pos_ may already be past it.
        if (!FLAC__stream_decoder_get_decode_position(d_, &pos) || pos > in_size) return CHDERR_DECOMPRESSION_ERROR;
        consumed = (size_t)pos;
        return CHDERR_NONE;
    }

private:
    static FLAC__StreamDecoderReadStatus read_cb(const FLAC__StreamDecoder*, FLAC__byte buf[], size_t* bytes,
                                                 void* self)
    {
        auto* f = static_cast<Flac*>(self);
        const size_t left = f->in_size_ - f->in_pos_;
        if (!left) {
            *bytes = 0;
            return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
        }
        const size_t n = *bytes < left ? *bytes : left;
        std::memcpy(buf, f->in_ + f->in_pos_, n);
        f->in_pos_ += n;
        *bytes = n;
        return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    }
    static FLAC__StreamDecoderTellStatus tell_cb(const FLAC__StreamDecoder*, FLAC__uint64* pos, void* self)
    {
        *pos = static_cast<Flac*>(self)->in_pos_;
        return FLAC__STREAM_DECODER_TELL_STATUS_OK;
    }
    static FLAC__StreamDecoderWriteStatus write_cb(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                   const FLAC__int32* const ch[], void* self)
    {
        auto* f = static_cast<Flac*>(self);
        const unsigned n = frame->header.blocksize;
        // The room left is checked before writing, so a block larger than the remaining output
        // aborts instead of overrunning it.
        if (frame->header.channels != 2 || frame->header.bits_per_sample != 16 ||
            n > f->out_frames_ - f->out_done_) {
            f->error_ = true;
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }
        uint8_t* o = f->out_ + f->out_done_ * 4;
        for (unsigned i = 0; i < n; ++i) {
            // The cast keeps the two's complement bits: a sample of -2 becomes 0xFFFE and is
            // stored as FF FE.
            const uint16_t l = (uint16_t)ch[0][i], r = (uint16_t)ch[1][i];
            o[0] = (uint8_t)(l >> 8);
            o[1] = (uint8_t)l;
            o[2] = (uint8_t)(r >> 8);
            o[3] = (uint8_t)r;
            o += 4;
        }
        f->out_done_ += n;
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }
    static void error_cb(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* self)
    {
        static_cast<Flac*>(self)->error_ = true;
    }

    FLAC__StreamDecoder* d_;
    bool ok_ = false;
    // Borrowed from the caller of decode and replaced on each call.
    const uint8_t* in_ = nullptr;
    size_t in_size_ = 0, in_pos_ = 0;
    uint8_t* out_ = nullptr;
    // Both count stereo pairs, not bytes.
    size_t out_frames_ = 0, out_done_ = 0;
    bool error_ = false;
};

constexpr uint8_t kSync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};

// Interleaves the sector and subcode parts into frames and rebuilds the sync
// and ECC of the frames flagged in `ecc_flags` (null: none).
void assemble_frames(const uint8_t* sectors, const uint8_t* subcode, const uint8_t* ecc_flags, uint32_t frames,
                     uint8_t* out)
{
    for (uint32_t i = 0; i < frames; ++i) {
        uint8_t* f = out + (size_t)i * CHD_CD_FRAME_BYTES;
        std::memcpy(f, sectors + (size_t)i * CHD_CD_SECTOR_BYTES, CHD_CD_SECTOR_BYTES);
        std::memcpy(f + CHD_CD_SECTOR_BYTES, subcode + (size_t)i * 96, 96);
        // Flags run from the lowest bit up: frame 10 is bit 2 of byte 1.
        if (ecc_flags && (ecc_flags[i / 8] >> (i % 8) & 1)) {
            std::memcpy(f, kSync, sizeof kSync);
            cd_ecc_generate(f);
        }
    }
}

// cdzl, cdlz, cdzs: ECC flags, the compressed size of the sector part, the
// sector part, then the subcode part.
class CdCodec final : public Codec {
public:
    CdCodec(std::unique_ptr<Codec> sector, std::unique_ptr<Codec> sub, uint32_t hunk_bytes)
        : sector_(std::move(sector)), sub_(std::move(sub)), frames_(hunk_bytes / CHD_CD_FRAME_BYTES),
          size_bytes_(hunk_bytes < 65536 ? 2 : 3), sectors_(frames_ * CHD_CD_SECTOR_BYTES), subcode_(frames_ * 96)
    {
    }
    chd_error decompress(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_size) override
    {
        // frames_ is rounded down, so a hunk size that is not a multiple of 2448 fails here.
        if (!frames_ || out_size != (size_t)frames_ * CHD_CD_FRAME_BYTES) return CHDERR_CODEC_ERROR;
        // One bit per frame, rounded up: 8 frames take 1 byte, 9 take 2.
        const size_t flag_bytes = (frames_ + 7) / 8;
        const size_t head = flag_bytes + size_bytes_;
        if (in_size < head) return CHDERR_DECOMPRESSION_ERROR;
        size_t sector_bytes = 0;
        // The size is big-endian, in 2 bytes for hunks below 65536 bytes and 3 otherwise: 12 34
        // (hex) gives 4660.
        for (size_t i = 0; i < size_bytes_; ++i) sector_bytes = sector_bytes << 8 | in[flag_bytes + i];
        // Comparing with the remainder cannot wrap, since in_size is known to be at least head.
        if (sector_bytes > in_size - head) return CHDERR_DECOMPRESSION_ERROR;
        chd_error e = sector_->decompress(in + head, sector_bytes, sectors_.data(), sectors_.size());
        if (e != CHDERR_NONE) return e;
        // No size is stored for the subcode part; it gets all the input that is left.
        e = sub_->decompress(in + head + sector_bytes, in_size - head - sector_bytes, subcode_.data(),
                             subcode_.size());
        if (e != CHDERR_NONE) return e;
        // The input starts with the ECC flags, so `in` itself serves as the flag array.
        assemble_frames(sectors_.data(), subcode_.data(), in, frames_, out);
        return CHDERR_NONE;
    }

private:
    std::unique_ptr<Codec> sector_, sub_;
    // Must stay declared before the buffers, whose sizes are computed from it during construction.
    uint32_t frames_;
    size_t size_bytes_;
    std::vector<uint8_t> sectors_, subcode_;
};

// cdfl: FLAC for the sector part, then raw Deflate for the subcode.
class CdFlac final : public Codec {
public:
    explicit CdFlac(uint32_t hunk_bytes)
        : frames_(hunk_bytes / CHD_CD_FRAME_BYTES), sectors_(frames_ * CHD_CD_SECTOR_BYTES), subcode_(frames_ * 96)
    {
    }
    chd_error decompress(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_size) override
    {
        if (!frames_ || out_size != (size_t)frames_ * CHD_CD_FRAME_BYTES) return CHDERR_CODEC_ERROR;
        size_t used = 0;
        // The sector part has no stored length, so it must be decoded first: `used` is where the
        // Deflate data begin. decode keeps it within in_size, so the subtraction below cannot
        // wrap.
        chd_error e = flac_.decode(in, in_size, sectors_.data(), sectors_.size(), used);
        if (e != CHDERR_NONE) return e;
        e = sub_.decompress(in + used, in_size - used, subcode_.data(), subcode_.size());
        if (e != CHDERR_NONE) return e;
        assemble_frames(sectors_.data(), subcode_.data(), nullptr, frames_, out);
        return CHDERR_NONE;
    }

private:
    // Initialized before the buffers that are sized from it, so the declaration order matters here
    // too.
    uint32_t frames_;
    Flac flac_;
    Inflate sub_;
    std::vector<uint8_t> sectors_, subcode_;
};

}  // namespace

std::unique_ptr<Codec> make_codec(uint32_t fourcc, uint32_t hunk_bytes)
{
    // Decoded size of the sector part, used as the LZMA dictionary size: a hunk of 19584 bytes has
    // 8 frames, giving 18816.
    const uint32_t cd_sectors = hunk_bytes / CHD_CD_FRAME_BYTES * CHD_CD_SECTOR_BYTES;
    switch (fourcc) {
    case CHD_CODEC_ZLIB: return std::make_unique<Inflate>();
    case CHD_CODEC_LZMA: return std::make_unique<Lzma>(hunk_bytes);
    case CHD_CODEC_ZSTD: return std::make_unique<Zstd>();
    case CHD_CODEC_CD_ZLIB:
        return std::make_unique<CdCodec>(std::make_unique<Inflate>(), std::make_unique<Inflate>(), hunk_bytes);
    case CHD_CODEC_CD_LZMA:
        return std::make_unique<CdCodec>(std::make_unique<Lzma>(cd_sectors), std::make_unique<Inflate>(),
                                         hunk_bytes);
    case CHD_CODEC_CD_ZSTD:
        // Here the subcode is Zstandard as well, while cdzl and cdlz use Deflate for it.
        return std::make_unique<CdCodec>(std::make_unique<Zstd>(), std::make_unique<Zstd>(), hunk_bytes);
    case CHD_CODEC_CD_FLAC: return std::make_unique<CdFlac>(hunk_bytes);
    default: return nullptr;
    }
}

}  // namespace PS1::chd
