// Feeds the input as a cue sheet with two track files beside it, or as a
// plain .bin/.iso image, to the cue parser and PS1::ISOReader::Open, then
// reads around every track's pregap and index 1 and across the disc.
// Input layout: byte 0 mode (bit 0-1: 0/1 cue, 2 plain .bin, 3 plain .iso),
// bytes 1-2 cue length, bytes 3-4 first file length, byte 5/6 whole raw
// sectors of zeros appended to the first/second file; then the cue text, the
// first file's bytes and the rest as the second file. '/' and '\' in the
// sheet become '_' so that it can only name files in its own folder.
// Checks: a refused open leaves the reader closed; every LBA below the sector
// count lies in a span and reads, none at or past it does. Disc
// identification (path resolution, data-file scan, netplay TOC checks) runs
// on the same path.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cdrom/cue_sheet.h"
#include "cdrom/disc_identity.h"
#include "cdrom/iso_reader.h"
#include "cdrom/sector_codes.h"

namespace {

constexpr uint32_t kMaxSectorReads = 256;

const std::string& folder()
{
    static const std::string dir = [] {
        std::string d = "/tmp/fuzz-disc-cue-" + std::to_string(getpid());
        mkdir(d.c_str(), 0700);
        return d;
    }();
    return dir;
}

bool write_file(const std::string& path, const uint8_t* data, size_t size, size_t zero_bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = !size || std::fwrite(data, 1, size, f) == size;
    static const uint8_t zeros[PS1::kRawSectorBytes] = {};
    for (; ok && zero_bytes; zero_bytes -= PS1::kRawSectorBytes)
        ok = std::fwrite(zeros, 1, PS1::kRawSectorBytes, f) == PS1::kRawSectorBytes;
    return std::fclose(f) == 0 && ok;
}

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_cue_sheet: property failed: %s\n", what);
        std::abort();
    }
}

void read_lba(PS1::ISOReader& r, uint32_t lba, bool inside)
{
    std::unique_ptr<uint8_t[]> cooked(new uint8_t[PS1::kUserSectorBytes]);
    std::unique_ptr<uint8_t[]> raw(new uint8_t[PS1::kRawSectorBytes]);
    uint8_t q[12];
    bool generated = false;
    const auto span = r.SpanForLBA(lba);
    check(span.has_value() == inside, "spans cover exactly the disc's sectors");
    check(r.ReadSector(lba, cooked.get()) == inside, "every sector of the disc reads, none past it");
    r.ReadRawSector(lba, raw.get());
    r.ReadSubChannelQ(lba, q, &generated);
}

void exercise(const std::string& path)
{
    PS1::ISOReader r;
    if (!r.Open(path)) {
        check(!r.IsOpen() && r.TrackCount() == 0 && r.GetSectorCount() == 0, "a refused image leaves the reader closed");
        check(!r.LastError().empty(), "a refused image says why");
        return;
    }
    const uint32_t count = r.GetSectorCount();
    check(r.TrackCount() >= 1, "an open image has a track");
    for (int t = 1; t <= r.TrackCount(); ++t) {
        for (uint32_t lba : {r.TrackPregapLBA(t), r.TrackStartLBA(t)}) {
            if (lba) read_lba(r, lba - 1, lba - 1 < count);
            read_lba(r, lba, lba < count);
            if (lba + 1) read_lba(r, lba + 1, lba + 1 < count);
        }
    }
    for (const auto& t : r.Tracks()) {
        read_lba(r, t.pregap_lba, t.pregap_lba < count);
        read_lba(r, t.start_lba, t.start_lba < count);
    }
    const uint32_t step = count / kMaxSectorReads + 1;
    for (uint32_t lba = 0; lba < count; lba += step) read_lba(r, lba, true);
    if (count) read_lba(r, count - 1, true);
    read_lba(r, count, false);
    QuarrinV4::disc_toc_text(r);
}

void identify(const std::string& path, bool crc)
{
    QuarrinV4::NetplayDiscExpect expect;
    expect.require_full_cue = 1;
    expect.track_count = 2;
    expect.leadout_given = 1;
    expect.leadout_lba = 1000;
    const QuarrinV4::DiscIdentity id = QuarrinV4::identify_disc(path, "SLUS-00001", 0x12345678, crc, crc, &expect);
    check(id.serial.empty() || id.serial.size() == 10, "a serial has the ABCD-12345 shape");
    check(!id.iso_found || id.opened, "a volume is found only in an image that opened");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 7) return 0;
    const int mode = data[0] & 3;
    size_t cue_len = (size_t)data[1] | (size_t)data[2] << 8;
    size_t bin1_len = (size_t)data[3] | (size_t)data[4] << 8;
    const size_t pad1 = (size_t)data[5] * PS1::kRawSectorBytes, pad2 = (size_t)data[6] * PS1::kRawSectorBytes;
    data += 7;
    size -= 7;
    if (cue_len > size) cue_len = size;
    if (bin1_len > size - cue_len) bin1_len = size - cue_len;
    std::string cue(reinterpret_cast<const char*>(data), cue_len);
    for (char& c : cue)
        if (c == '/' || c == '\\') c = '_';
    const uint8_t* bin1 = data + cue_len;
    const uint8_t* bin2 = bin1 + bin1_len;
    const size_t bin2_len = size - cue_len - bin1_len;

    const std::string dir = folder();
    const std::string sheet = dir + "/disc.cue";
    const std::string a = dir + "/a.bin", b = dir + "/b.bin";
    if (!write_file(sheet, reinterpret_cast<const uint8_t*>(cue.data()), cue.size(), 0) ||
        !write_file(a, bin1, bin1_len, pad1) || !write_file(b, bin2, bin2_len, pad2))
        return 0;

    if (mode <= 1) {
        const QuarrinV4::CueSheet parsed = QuarrinV4::parse_cue_sheet(sheet);
        check(parsed.ok, "the sheet just written opens");
        const uint64_t data_file = parsed.data_file_index();
        check(data_file == 0 || data_file < parsed.files.size(), "the data file is one of the sheet's");
        for (const auto& t : parsed.tracks) check(t.file_index < parsed.files.size(), "a track's file is listed");
        exercise(sheet);
        identify(sheet, mode == 1);
    } else if (mode == 2) {
        exercise(a);
        identify(a, true);
    } else {
        const std::string iso = dir + "/a.iso";
        std::rename(a.c_str(), iso.c_str());
        exercise(iso);
        identify(iso, false);
        std::remove(iso.c_str());
    }
    return 0;
}
