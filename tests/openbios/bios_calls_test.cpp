// The BIOS's calls as a booted program sees them: a probe program per family
// (guest/bios_probe/) on a disc of its own leaves its answers in RAM. Every
// probe runs twice, with the kernel translated and interpreted from the ROM
// bytes, and both runs must agree.
#include <gtest/gtest.h>

#include <cstring>

#include "devices/sio/pad_slots.h"
#include "guest/bios_probe/probe_slots.h"
#include "tests/kit/disc_kit.h"
#include "tests/kit/paths.h"
#include "tests/openbios/probe_support.h"

namespace {

using qprobe::ProbeRun;

TEST(BiosCalls, EventsThreadsStringsPadsAndTheCd)
{
    qtest::TempDir dir;
    std::string data(2048, '\0');
    uint32_t sum = 0;
    for (uint32_t i = 0; i < 512; i++) {
        const uint32_t w = i * 0x9E3779B9u + 7;
        std::memcpy(&data[4 * i], &w, 4);
        sum += w;
    }
    uint32_t lba = 0;
    qprobe::DiscSpec disc{"bios_probe", {{"PROBE.DAT", data}}, [&](qprobe::UserSectors&, const Quarrin::disc::IsoBuilder& iso) {
                              lba = iso.lba_of("PROBE.DAT");
                          }};
    qprobe::RunSpec run;
    run.cue = qprobe::make_disc(dir.path(), disc);
    const ProbeRun r = qprobe::run_both(run);

    ASSERT_TRUE(r.finished) << r.error;
    EXPECT_EQ(r[PROBE_EVENT_HANDLE], 0xF1000000u);  // the first block: the kernel keeps none open
    EXPECT_EQ(r[PROBE_TEST_UNDELIVERED], 0u);
    EXPECT_EQ(r[PROBE_TEST_DELIVERED], 1u);
    EXPECT_EQ(r[PROBE_TEST_AGAIN], 0u);
    EXPECT_EQ(r[PROBE_HANDLER_CALLS], 2u);
    EXPECT_EQ(r[PROBE_SYSCALL_EVENT], 1u);
    EXPECT_EQ(r[PROBE_CRITICAL], 0x10u);
    EXPECT_EQ(r[PROBE_WAIT_VBLANK], 3u);
    EXPECT_EQ(r[PROBE_THREAD_HANDLE], 0xFF000001u);
    EXPECT_EQ(r[PROBE_THREAD_COUNT], 2u);
    EXPECT_EQ(r[PROBE_THREAD_RESULT], 1u);
    EXPECT_EQ(r[PROBE_CLOSE_THREAD], 1u);
    EXPECT_EQ(r[PROBE_STRINGS], PROBE_STRINGS_ALL);
    EXPECT_EQ(r[PROBE_PRINTF], 5u);
    // Until the first poll the buffer says "no answer", not "every button pressed".
    EXPECT_EQ(r[PROBE_PAD_INITIAL], 0xFFFFu);
    EXPECT_EQ(r[PROBE_PAD], 0xFFFF4100u);  // status ok, digital pad, nothing pressed
    EXPECT_EQ(r[PROBE_CD_LBN], lba);
    EXPECT_EQ(r[PROBE_CD_READ], 1u);
    EXPECT_EQ(r[PROBE_CD_SUM], sum);
    EXPECT_EQ(r[PROBE_TABLES], 3u);
    EXPECT_EQ(r[PROBE_HOOK], 1u) << "HookEntryInt's function ran at each interrupt until ResetEntryInt";
    EXPECT_EQ(r[PROBE_RESET_HOOK], 1u);
    EXPECT_EQ(r[PROBE_UNDELIVER], 0u);
    EXPECT_EQ(r[PROBE_FREE_SLOT], 1u);
    // A slot without a function: 0, and one line on the TTY however often it is called.
    EXPECT_EQ(r[PROBE_BAD_CALL], 0u);
    EXPECT_EQ(qprobe::tty_lines(r.tty, "BIOS: B(0x1A) not implemented"), 1) << r.tty;
}

TEST(BiosCalls, HeapAllocatesFreesReusesAndStaysInsideItsArea)
{
    qtest::TempDir dir;
    qprobe::RunSpec run;
    run.cue = qprobe::make_disc(dir.path(), {"probe_heap", {}, {}});
    const ProbeRun r = qprobe::run_both(run);
    ASSERT_TRUE(r.finished) << r.error;
    // Each block follows its 4-byte header; a freed block is found again.
    EXPECT_EQ(r[HEAP_FIRST], 4u);
    EXPECT_EQ(r[HEAP_SECOND], 4u + 100 + 4);
    EXPECT_EQ(r[HEAP_REUSED], 4u);
    // What is left after the first two blocks (4096 - 308 - 4 bytes) holds
    // fourteen blocks of 256 with their headers.
    EXPECT_EQ(r[HEAP_COUNT], 14u);
    EXPECT_EQ(r[HEAP_TOO_BIG], 0u);
    EXPECT_EQ(r[HEAP_WHOLE], 4u) << "freed blocks join again";
    EXPECT_EQ(r[HEAP_INSIDE], 1u);
    EXPECT_EQ(r[HEAP_GUARDS], 1u);
    EXPECT_EQ(r[HEAP_ALIGNED], 1u);
    EXPECT_EQ(r[HEAP_CALLOC], 1u);
    EXPECT_EQ(r[HEAP_REALLOC], 1u);
    EXPECT_EQ(r[HEAP_OVERFLOW], 0u) << "n * size beyond 32 bits";
    EXPECT_EQ(r[HEAP_KERNEL], 1u);
}

TEST(BiosCalls, EachPadCallSeesTheHeldButtonAfterAVblank)
{
    qtest::TempDir dir;
    qprobe::RunSpec run;
    run.cue = qprobe::make_disc(dir.path(), {"probe_pads", {}, {}});
    constexpr uint16_t kCross = 0xFFFFu & ~0x4000u;  // pressed buttons read 0
    run.on_vblank = [](uint32_t frame) {
        if (frame == 1) sio_set_pad_state_slot(0, kCross);
    };
    const ProbeRun r = qprobe::run_both(run);
    ASSERT_TRUE(r.finished) << r.error;
    EXPECT_EQ(r[PADS_BUF1], 0xBFFF4100u);  // status ok, digital pad, Cross held
    EXPECT_EQ(r[PADS_BUF2], 0xFFFFu);      // port 2: no answer
    EXPECT_EQ(r[PADS_SMALL], 0xFF4100u);   // cut to the 3 bytes it was given
    EXPECT_EQ(r[PADS_GUARD], 0x5Au);
    // PAD_dr: each pad's halfword with its bytes swapped, port 2 all released.
    EXPECT_EQ(r[PADS_DR], 0xFFFFFFBFu);
    EXPECT_EQ(r[PADS_BAD_TYPE], 0u);
    EXPECT_EQ(r[PADS_INIT2], 2u);
    EXPECT_EQ(r[PADS_ARGS], 1u) << "PAD_init2 writes its 3rd and 4th arguments to [sp+8], [sp+0xC]";
    EXPECT_EQ(r[PADS_WORD], 0xFFFFFFBFu);
    EXPECT_EQ(r[PADS_CLEAR], 0x10u) << "ChangeClearPAD returns the old setting";
}

TEST(BiosCalls, SystemFunctionsAndTheCLibrary)
{
    qtest::TempDir dir;
    qprobe::RunSpec run;
    run.cue = qprobe::make_disc(dir.path(),
                                {"probe_system", {{"CHILD.EXE", qtest::read_file(qtest::guest_path("probe_child.exe"))}}, {}});
    run.vram_points = {{0, 0}, {15, 15}, {100, 100}};
    const ProbeRun r = qprobe::run_both(run);
    ASSERT_TRUE(r.finished) << r.error;
    EXPECT_EQ(r[SYS_DATE], 0x19951204u);
    EXPECT_EQ(r[SYS_VERSION], 0x72617551u);  // "Quar"
    EXPECT_EQ(r[SYS_RAM], 2048u);
    EXPECT_EQ(r[SYS_SETMEM], 6u);  // 8 and 2 accepted, 3 refused
    EXPECT_EQ(r[SYS_RAM_CELL], 8u);
    EXPECT_EQ(r[SYS_LOAD], 1u);
    EXPECT_EQ(r[SYS_LOAD_TEST], 1u);
    EXPECT_EQ(r[SYS_EXEC], 1u);
    EXPECT_EQ(r[SYS_CHILD], CHILD_MAGIC | 0x1234u);
    EXPECT_EQ(r[SYS_LOAD_MISSING], 0u);
    EXPECT_EQ(r[SYS_CONF], 1u);
    EXPECT_EQ(r[SYS_LIBC], SYS_LIBC_ALL) << std::hex << (r[SYS_LIBC] ^ SYS_LIBC_ALL);
    EXPECT_EQ(qprobe::tty_lines(r.tty, "P:+7|ab  |0001f|010|0xff|-32768|Z|  x|%"), 1) << r.tty;
    EXPECT_EQ(r[SYS_PRINTF], 40u);
    EXPECT_EQ(r[SYS_ISATTY], 1u);
    EXPECT_EQ(r[SYS_BAD_CALL], 0u);
    EXPECT_EQ(qprobe::tty_lines(r.tty, "BIOS: A(0x0B) not implemented"), 1) << r.tty;
    // The TTY device, the dummy console KernelRedirect(0) selects, the device table.
    EXPECT_EQ(qprobe::tty_lines(r.tty, "tty-write"), 1);
    EXPECT_EQ(qprobe::tty_lines(r.tty, "hidden"), 0);
    EXPECT_EQ(qprobe::tty_lines(r.tty, "shown"), 1);
    EXPECT_EQ(qprobe::tty_lines(r.tty, "        tty:    CONSOLE"), 1) << r.tty;
    EXPECT_EQ(qprobe::tty_lines(r.tty, "        cdrom:  CD-ROM"), 1);
    EXPECT_EQ(qprobe::tty_lines(r.tty, "        bu:     MEMORY CARD"), 1);
    EXPECT_EQ(r[SYS_STDIO], 7u);
    EXPECT_EQ(r[SYS_GPU_DW], 1u);
    EXPECT_EQ(r[SYS_GPU_SYNC], 0u);
    // VRAM: GPU_cwp's blue fill, GPU_dw's red square at 0,0.
    ASSERT_EQ(r.vram.size(), 3u);
    EXPECT_EQ(r.vram[0], 0x001Fu);
    EXPECT_EQ(r.vram[1], 0x001Fu);
    EXPECT_EQ(r.vram[2], 0x7C00u);
    // LoadExec: the child ran (with 1 as its first argument) and returned, and
    // the kernel started the boot executable again.
    EXPECT_EQ(r[SYS_LOADEXEC], 1u);
    EXPECT_EQ(qprobe::tty_lines(r.tty, "BIOS: warm boot"), 1);
}

}  // namespace
