// Verified donor media. Every check throws internally and the loader turns
// the first failure into its message; the bytes are hashed once, after any
// byte-order normalisation, and handed out only when the digest matches.
#include "mods/donor_media.h"

#include "cdrom/iso_reader.h"
#include "mods/mod_helpers.h"

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace QuarrinV4 {

namespace fs = std::filesystem;

namespace {

// 64 MiB. This bound applies to the "n64-rom" format alone; load_mod_media holds all formats to
// kModMaxDonorSize.
constexpr uint64_t kMaxN64RomSize = 67108864;
constexpr uint32_t kSectorBytes = 2048;

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// Reads exactly `size` bytes. A ROM image is returned in big-endian order whichever of the three
// known byte orders it was stored in, so one declared digest fits all three.
std::vector<uint8_t> read_donor_file(const fs::path& path, const std::string& format, uint64_t size)
{
    std::error_code ec;
    const uint64_t actual = fs::file_size(path, ec);
    if (ec || actual != size) fail("donor file size does not match");
    const bool rom = format == "n64-rom";
    // The lower bound guarantees the four bytes that reveal the byte order. The multiple of 4
    // keeps the swap loops below, which step by 2 and by 4, inside the buffer.
    if (rom && (size < 64 || size > kMaxN64RomSize || size % 4 != 0)) fail("invalid N64 ROM size");

    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read complete donor file");
    std::vector<uint8_t> bytes(size);
    in.read(reinterpret_cast<char*>(bytes.data()), (std::streamsize)size);
    // A file that grew after its size was taken is not the medium that was checked.
    if ((uint64_t)in.gcount() != size || in.peek() != std::char_traits<char>::eof())
        fail("cannot read complete donor file");
    if (!rom) return bytes;

    const uint32_t first = (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8 | bytes[3];
    // A big-endian image starts with 80 37 12 40. Here the bytes read 37 80 40 12, so each pair is
    // swapped. The next case reads 40 12 37 80, each 32-bit word reversed, so bytes 0 and 3 change
    // places, as do 1 and 2.
    if (first == 0x37804012) {
        for (size_t i = 0; i < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
    } else if (first == 0x40123780) {
        for (size_t i = 0; i < bytes.size(); i += 4) {
            std::swap(bytes[i], bytes[i + 3]);
            std::swap(bytes[i + 1], bytes[i + 2]);
        }
    } else if (first != 0x80371240) {
        fail("unrecognized N64 ROM byte order");
    }
    return bytes;
}

uint32_t le32(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

// The user data of the data track, sector by sector up to the count that was
// checked against the declared size (so the allocation is the declared one).
std::vector<uint8_t> read_donor_disc(const fs::path& path, uint64_t size)
{
    PS1::ISOReader reader;
    if (!reader.Open(path.string())) fail("cannot open donor disc");
    uint8_t pvd[kSectorBytes];
    read_disc_sector(reader, 16, pvd);
    // Type 1, "CD001" and version 1 mark an ISO9660 primary volume descriptor. Bytes 128 to 131
    // hold the logical block size little-endian, then big-endian: 00 08 08 00 is 2048 both ways.
    if (pvd[0] != 1 || std::memcmp(pvd + 1, "CD001", 5) != 0 || pvd[6] != 1 || pvd[128] != 0x00 ||
        pvd[129] != 0x08 || pvd[130] != 0x08 || pvd[131] != 0x00)
        fail("donor disc is not a 2048-byte ISO9660 volume");

    // With a second track, the data ends where that track's pregap begins; otherwise the whole
    // image counts.
    const uint64_t n = reader.TrackCount() >= 2 ? reader.TrackPregapLBA(2) : reader.GetSectorCount();
    const uint32_t volume = le32(pvd + 80);
    // The volume size is stored in both byte orders and the copies must agree. It may exceed the
    // track's sector count but not fall below it. At least 17 sectors are needed to include the
    // descriptor in sector 16; 17 sectors mean a declared size of 34,816 bytes.
    if (reader.TrackCount() < 1 || reader.TrackIsAudio(1) || reader.TrackStartLBA(1) != 0 ||
        volume != be32(pvd + 84) || volume < n || n < 17 || n * kSectorBytes != size)
        fail("donor data-track size does not match");

    std::vector<uint8_t> bytes(size);
    for (uint64_t s = 0; s < n; ++s) read_disc_sector(reader, (uint32_t)s, bytes.data() + s * kSectorBytes);
    return bytes;
}

}  // namespace

void read_disc_sector(PS1::ISOReader& reader, uint32_t sector, uint8_t* dest)
{
    uint8_t raw[2352] = {};
    if (reader.ReadRawSector(sector, raw)) {
        // Byte 15 is the mode, after 12 sync bytes and 3 address bytes. Mode 1 data follows at 16;
        // mode 2 puts an 8-byte subheader first, so its data starts at 24.
        if (raw[15] == 1) std::memcpy(dest, raw + 16, kSectorBytes);
        else if (raw[15] == 2) std::memcpy(dest, raw + 24, kSectorBytes);
        else fail("donor volume contains a non-data sector");
        return;
    }
    // Reached only when the raw read fails; a raw sector of another mode has already thrown.
    if (!reader.ReadSector(sector, dest)) fail("cannot read donor volume sector");
}

bool load_mod_media(const fs::path& path, const std::string& format, uint64_t declared_size,
                    const std::string& declared_sha256, std::shared_ptr<const std::vector<uint8_t>>& out,
                    std::string* error)
{
    out.reset();
    if (error) error->clear();
    try {
        // Checked before the path is touched, since the declared size later becomes the buffer
        // size.
        if (declared_size < 1 || declared_size > kModMaxDonorSize || !is_lowercase_sha256(declared_sha256))
            fail("invalid donor size or SHA-256");
        std::vector<uint8_t> bytes;
        if (format == "file" || format == "n64-rom") bytes = read_donor_file(path, format, declared_size);
        else if (format == "psx-disc") bytes = read_donor_disc(path, declared_size);
        else fail("unsupported donor media format");
        // The comparison is of text, so letter case matters. For a ROM the digest covers the
        // big-endian bytes, not the file as stored.
        if (fingerprint_text(bytes) != declared_sha256) fail("donor SHA-256 does not match");
        out = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
        // `out` is assigned last, so a failure at an earlier step leaves it empty. The handler
        // below also turns a failed allocation into an error message.
        return true;
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return false;
    }
}

}  // namespace QuarrinV4
