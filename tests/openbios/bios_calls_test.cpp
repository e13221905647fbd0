// The BIOS's calls as a booted program sees them: a probe program on a disc
// of its own runs the event, thread, system-call, string, pad and CD
// functions and leaves the answers in RAM (guest/bios_probe/probe_slots.h).
#include <gtest/gtest.h>

#include <cstring>

#include "guest/bios_probe/probe_slots.h"
#include "runtime/memory.h"
#include "tests/kit/disc_kit.h"
#include "tests/kit/paths.h"
#include "tests/openbios/boot_support.h"

namespace {

uint32_t result(int slot)
{
    uint32_t v;
    std::memcpy(&v, memory_get_ram_ptr() + (PROBE_RESULTS & 0x1FFFFF) + 4 * slot, 4);
    return v;
}

TEST(BiosCalls, AProgramSeesTheKernelItBootedOn)
{
    qtest::TempDir dir;
    std::string data(2048, '\0');
    uint32_t sum = 0;
    for (uint32_t i = 0; i < 512; i++) {
        const uint32_t w = i * 0x9E3779B9u + 7;
        std::memcpy(&data[4 * i], &w, 4);
        sum += w;
    }
    qtest::disc::IsoBuilder iso;
    iso.add_file("SYSTEM.CNF", qtest::disc::system_cnf("QRIN_900.01"));
    iso.add_file("QRIN_900.01", qtest::read_file(qtest::guest_path("bios_probe.exe")));
    iso.add_file("PROBE.DAT", data);
    iso.set_min_sectors(300);
    const auto user = iso.build();
    qtest::write_file(dir.file("p.bin"), qtest::disc::encode_mode2_form1(user, 0));
    qtest::write_file(dir.file("p.cue"), qtest::disc::cue_text({{"p.bin", {qtest::disc::CueTrackSpec{1, "MODE2/2352"}}}}));

    qtest::ConsoleBootOptions o;
    o.bios_path = qboot::kBiosBin;
    o.disc_path = dir.file("p.cue");
    o.boot_skip = false;
    qtest::ConsoleBoot boot(&OpenBIOS_psx_bios_backend, o);
    boot.run(200);

    ASSERT_EQ(result(PROBE_DONE), PROBE_DONE_MAGIC);
    EXPECT_EQ(result(PROBE_EVENT_HANDLE), 0xF1000000u);  // the first block: the kernel keeps none open
    EXPECT_EQ(result(PROBE_TEST_UNDELIVERED), 0u);
    EXPECT_EQ(result(PROBE_TEST_DELIVERED), 1u);
    EXPECT_EQ(result(PROBE_TEST_AGAIN), 0u);
    EXPECT_EQ(result(PROBE_HANDLER_CALLS), 2u);
    EXPECT_EQ(result(PROBE_SYSCALL_EVENT), 1u);
    EXPECT_EQ(result(PROBE_CRITICAL), 0x10u);
    EXPECT_EQ(result(PROBE_WAIT_VBLANK), 3u);
    EXPECT_EQ(result(PROBE_THREAD_HANDLE), 0xFF000001u);
    EXPECT_EQ(result(PROBE_THREAD_COUNT), 2u);
    EXPECT_EQ(result(PROBE_THREAD_RESULT), 1u);
    EXPECT_EQ(result(PROBE_CLOSE_THREAD), 1u);
    EXPECT_EQ(result(PROBE_STRINGS), PROBE_STRINGS_ALL);
    EXPECT_EQ(result(PROBE_PRINTF), 5u);
    // Until the first poll the buffer says "no answer", not "every button pressed".
    EXPECT_EQ(result(PROBE_PAD_INITIAL), 0xFFFFu);
    EXPECT_EQ(result(PROBE_PAD), 0xFFFF4100u);  // status ok, digital pad, nothing pressed
    EXPECT_EQ(result(PROBE_CD_LBN), iso.lba_of("PROBE.DAT"));
    EXPECT_EQ(result(PROBE_CD_READ), 1u);
    EXPECT_EQ(result(PROBE_CD_SUM), sum);
    EXPECT_EQ(result(PROBE_TABLES), 3u);
    EXPECT_EQ(result(PROBE_BAD_CALL), 0u);
}

}  // namespace
