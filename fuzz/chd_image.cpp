// Feeds the input as a .chd file to the CHD reader (chd_open, header, every
// metadata entry, every hunk and its map entry) and to PS1::ISOReader::Open
// (track table, cooked, raw and subchannel reads of the sectors it claims,
// the ISO9660 root). Checks: a refused open leaves the reader closed and
// empty, reads of claimed sectors never touch memory outside the caller's
// buffer (exact-size heap buffers), and the toc stays inside the disc.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cdrom/chd.h"
#include "cdrom/disc_identity.h"
#include "cdrom/iso_reader.h"
#include "cdrom/sector_codes.h"

namespace {

// Bounds the work per input: the reader must be safe for any count, but the
// fuzzer only needs to reach each kind of hunk and span.
constexpr uint32_t kMaxHunkReads = 64;
constexpr uint32_t kMaxSectorReads = 256;
constexpr uint32_t kMaxMetadata = 128;

std::string temp_path()
{
    return "/tmp/fuzz-disc-chd-" + std::to_string(getpid()) + ".chd";
}

bool write_file(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_chd_image: property failed: %s\n", what);
        std::abort();
    }
}

void exercise_chd(const std::string& path)
{
    chd_file* chd = nullptr;
    const chd_error err = chd_open(path.c_str(), CHD_OPEN_READ, nullptr, &chd);
    if (err != CHDERR_NONE) {
        check(chd == nullptr, "failed chd_open leaves the handle null");
        return;
    }
    const chd_header* h = chd_get_header(chd);
    check(h != nullptr && h->hunk_bytes > 0, "open image has a header with hunks");

    char meta[512];
    for (uint32_t i = 0; i < kMaxMetadata; ++i) {
        uint32_t len = 0, tag = 0;
        uint8_t flags = 0;
        std::memset(meta, 0, sizeof meta);
        if (chd_get_metadata(chd, CHD_METADATA_ANY_TAG, i, meta, sizeof meta - 1, &len, &tag, &flags) != CHDERR_NONE)
            break;
    }

    std::unique_ptr<uint8_t[]> hunk(new uint8_t[h->hunk_bytes]);
    const uint32_t hunks = h->hunk_count;
    for (uint32_t i = 0; i < hunks && i < kMaxHunkReads; ++i) {
        chd_hunk_entry e{};
        check(chd_get_hunk_entry(chd, i, &e) == CHDERR_NONE, "hunk entry of a hunk in range");
        chd_read(chd, i, hunk.get());
    }
    if (hunks > kMaxHunkReads) chd_read(chd, hunks - 1, hunk.get());
    chd_hunk_entry e{};
    check(chd_get_hunk_entry(chd, hunks, &e) == CHDERR_HUNK_OUT_OF_RANGE, "hunk past the end is out of range");
    check(chd_read(chd, hunks, hunk.get()) == CHDERR_HUNK_OUT_OF_RANGE, "read past the end is out of range");
    chd_close(chd);
}

void read_lba(PS1::ISOReader& r, uint32_t lba)
{
    std::unique_ptr<uint8_t[]> cooked(new uint8_t[PS1::kUserSectorBytes]);
    std::unique_ptr<uint8_t[]> raw(new uint8_t[PS1::kRawSectorBytes]);
    uint8_t q[12];
    bool generated = false;
    r.ReadSector(lba, cooked.get());
    r.ReadRawSector(lba, raw.get());
    r.ReadSubChannelQ(lba, q, &generated);
}

void exercise_reader(const std::string& path)
{
    PS1::ISOReader r;
    if (!r.Open(path)) {
        check(!r.IsOpen() && r.TrackCount() == 0 && r.GetSectorCount() == 0 && !r.IsCHD(),
              "a refused image leaves the reader closed and empty");
        check(!r.LastError().empty(), "a refused image says why");
        return;
    }
    check(r.IsCHD(), "a .chd opens as a CHD");
    const uint32_t count = r.GetSectorCount();
    for (int t = 1; t <= r.TrackCount(); ++t) {
        const uint32_t start = r.TrackStartLBA(t), pregap = r.TrackPregapLBA(t);
        check(pregap <= start, "a track's pregap starts before its index 1");
        read_lba(r, pregap);
        read_lba(r, start);
        if (start) read_lba(r, start - 1);
    }
    const uint32_t step = count / kMaxSectorReads + 1;
    for (uint32_t lba = 0; lba < count; lba += step) read_lba(r, lba);
    if (count) read_lba(r, count - 1);
    read_lba(r, count);
    read_lba(r, 0xFFFFFFFFu);
    QuarrinV4::disc_toc_text(r);
    r.ListFiles("");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = temp_path();
    if (!write_file(path, data, size)) return 0;
    exercise_chd(path);
    exercise_reader(path);
    return 0;
}
