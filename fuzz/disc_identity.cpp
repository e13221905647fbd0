// Feeds the input as the text of a SYSTEM.CNF (or the start of an image) to
// the boot-serial scan and the region table, and as a disc identity's TOC
// fingerprint and track count to the netplay expectation check. Checks: a
// serial found has the ABCD-12345 shape and names its region the same way
// in any case; the expectation check passes exactly when nothing differs.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cdrom/disc_identity.h"

namespace {

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_disc_identity: property failed: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string serial = QuarrinV4::scan_boot_serial(bytes);
    if (!serial.empty()) {
        check(serial.size() == 10 && serial[4] == '-', "a serial is ABCD-12345");
        for (int i = 0; i < 4; ++i) check(std::isupper((unsigned char)serial[i]), "four upper-case letters");
        for (int i = 5; i < 10; ++i) check(std::isdigit((unsigned char)serial[i]), "five digits");
    }
    const std::string region = QuarrinV4::region_from_serial(serial);
    std::string lower = serial;
    for (char& c : lower) c = (char)std::tolower((unsigned char)c);
    check(QuarrinV4::region_from_serial(lower) == region, "the region ignores case");
    QuarrinV4::region_from_serial(std::string(bytes.substr(0, 8)));

    QuarrinV4::DiscIdentity id;
    id.toc_opened = size > 0 && (data[0] & 1);
    id.uses_cue = size > 0 && (data[0] & 2);
    id.cue_fell_back = size > 0 && (data[0] & 4);
    id.tracks = size > 1 ? data[1] % 4 : 0;
    id.leadout_lba = size > 2 ? data[2] : 0;
    id.toc_fingerprint = QuarrinV4::sha256_hex(bytes);
    QuarrinV4::NetplayDiscExpect expect;
    expect.require_full_cue = size > 3 ? data[3] & 1 : 0;
    expect.track_count = size > 4 ? data[4] % 4 : 0;
    expect.leadout_given = size > 5 ? data[5] & 1 : 0;
    expect.leadout_lba = size > 6 ? data[6] : 0;
    if (size > 7 && (data[7] & 1)) expect.toc_fingerprint = id.toc_fingerprint;
    else if (size > 7 && (data[7] & 2)) expect.toc_fingerprint = QuarrinV4::sha256_hex(bytes.substr(1));
    QuarrinV4::apply_netplay_disc_expect(id, expect);
    const bool differs = !id.toc_opened || (expect.require_full_cue == 1 && (!id.uses_cue || id.cue_fell_back)) ||
                         (expect.track_count > 0 && expect.track_count != id.tracks) ||
                         (expect.leadout_given == 1 && expect.leadout_lba != id.leadout_lba) ||
                         (!expect.toc_fingerprint.empty() && expect.toc_fingerprint != id.toc_fingerprint);
    check(id.netplay_ok == !differs, "netplay passes exactly when nothing differs");
    check(id.netplay_ok == id.netplay_message.empty(), "a refusal says why");
    return 0;
}
