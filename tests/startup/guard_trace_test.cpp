// The text-image guard's copy of the game text, and the exit trace layout.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "frontend/exit_trace.h"
#include "frontend/text_image_guard.h"
#include "runtime/cpu_state.h"
#include "runtime/dirty_ram.h"
#include "runtime/fntrace.h"
#include "runtime/memory.h"
#include "tests/kit/disc_kit.h"
#include "tests/kit/guest_memory.h"
#include "tests/kit/paths.h"

namespace {

// Builds a one-track disc image in dir and returns the path of its cue sheet. The text in cnf
// becomes SYSTEM.CNF, and an empty name leaves the disc without a boot file. The two output names
// are fixed, so two discs that must exist together need separate directories.
std::string disc_with(const qtest::TempDir& dir, const std::string& cnf, const std::string& name, size_t exe_bytes)
{
    qtest::disc::IsoBuilder iso;
    iso.add_file("SYSTEM.CNF", cnf);
    // exe_bytes is the size of the whole file, with its 2048-byte header counted in. A caller that
    // passes 2048 + 0x800 therefore gets 0x800 bytes of text in the armed range.
    if (!name.empty()) iso.add_file(name, std::string(exe_bytes, '\x11'));
    const std::string bin = dir.file("d.bin");
    qtest::write_file(bin, qtest::disc::encode_mode2_form1(iso.build(), 0));
    // The cue names the image without a folder, so d.bin and d.cue have to lie side by side.
    qtest::write_file(dir.file("d.cue"), "FILE \"d.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    return dir.file("d.cue");
}

// Returns what arming the guard prints to standard output. Memory is booted before the capture
// begins, so anything that step prints stays out of the exact comparisons below. The ROM folder is
// static and is shared by the calls.
std::string captured_guard(const char* exe, uint32_t addr, const std::string& disc)
{
    static qtest::TempDir rom;
    qtest::boot_memory(rom);
    testing::internal::CaptureStdout();
    arm_text_image_guard(exe, addr, disc.c_str());
    return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(TextImageGuard, LocalExeFirstThenTheDiscBootFile)
{
    qtest::TempDir dir;
    const std::string exe = dir.file("main.exe");
    // The header is not part of the guarded text: 2048 + 0x400 bytes loaded at 0x80010000 give a
    // range that ends at 0x80010400.
    qtest::write_file(exe, std::string(2048 + 0x400, '\x22'));
    EXPECT_EQ(captured_guard(exe.c_str(), 0x80010000, ""),
              "quarrin: text image guard armed (0x80010000..0x80010400, local EXE)\n");
    EXPECT_TRUE(dirty_ram_text_image_registered());

    // A header-only local file: the disc's boot file (named in any case, with a
    // backslash and a version) is used instead.
    const std::string header_only = dir.file("empty.exe");
    // Exactly one header long, which leaves zero bytes of text to guard.
    qtest::write_file(header_only, std::string(2048, '\0'));
    const std::string disc = disc_with(dir, "BOOT = CdRom:\\SLUS_999.99;1\r\n", "SLUS_999.99", 2048 + 0x800);
    EXPECT_EQ(captured_guard(header_only.c_str(), 0x80010000, disc),
              "quarrin: text image guard armed (0x80010000..0x80010800, disc SLUS_999.99)\n");
}

TEST(TextImageGuard, BootPathWithFoldersAndMissingBootLine)
{
    qtest::TempDir a;
    // The boot line has a folder, but the disc holds GAME.EXE in its root and the message gives
    // the bare name. The 16 bytes after the header set the end at 0x80010010.
    const std::string disc = disc_with(a, "BOOT=cdrom:\\DIR\\GAME.EXE;1\n", "GAME.EXE", 2048 + 16);
    EXPECT_EQ(captured_guard("", 0x80010000, disc), "quarrin: text image guard armed (0x80010000..0x80010010, disc GAME.EXE)\n");
    qtest::TempDir b;
    // SYSTEM.CNF exists here but has no BOOT line, so there is no file name to look up.
    const std::string none = disc_with(b, "TCB = 4\n", "", 0);
    EXPECT_EQ(captured_guard("", 0x80010000, none),
              "quarrin: WARNING: text image guard NOT armed (no local EXE, no disc boot EXE) \xE2\x80\x94 native text "
              "dispatch will be conservative\n");
}

// A local file or a disc boot file larger than the largest RAM is not a game
// executable: the guard stays off rather than copying all of it.
TEST(TextImageGuard, ExecutablesLargerThanRamAreNotCopied)
{
    const std::string not_armed =
        "quarrin: WARNING: text image guard NOT armed (no local EXE, no disc boot EXE) \xE2\x80\x94 native text "
        "dispatch will be conservative\n";
    qtest::TempDir dir;
    const std::string exe = dir.file("big.exe");
    // The text after the header is 8,388,608 + 1 bytes, one more than 8 MiB.
    qtest::write_file(exe, std::string(2048 + (8u << 20) + 1, '\x22'));
    EXPECT_EQ(captured_guard(exe.c_str(), 0x80010000, ""), not_armed);

    // The boot file's directory record claims 2 GB; the disc holds only a few sectors of it.
    qtest::disc::IsoBuilder iso;
    iso.add_file("SYSTEM.CNF", "BOOT = cdrom:\\HUGE.EXE;1\n");
    iso.add_file("HUGE.EXE", std::string(2048 + 4096, '\x11'));
    auto user = iso.build();
    // The size is changed in the plain sectors, before they are encoded as raw ones. The record
    // then claims 2,147,483,648 bytes while the file really has 6,144, which is three sectors of
    // 2,048.
    qtest::disc::set_record_size(user, iso.root_lba(), "HUGE.EXE", 0x80000000u);
    qtest::write_file(dir.file("d.bin"), qtest::disc::encode_mode2_form1(user, 0));
    qtest::write_file(dir.file("d.cue"), "FILE \"d.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    EXPECT_EQ(captured_guard("", 0x80010000, dir.file("d.cue")), not_armed);
}

namespace {

// Runs the trace writer on a memory stream and returns its text. The pointer and the size are
// dependable only after fclose has flushed the stream, and the buffer then belongs to the caller,
// hence the copy and the free.
std::string trace_of(CPUState& c)
{
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    write_exit_trace(f, &c);
    std::fclose(f);
    std::string s(text, size);
    free(text);
    return s;
}

size_t count(const std::string& s, const std::string& needle)
{
    size_t n = 0;
    // The search resumes one character after a hit, so overlapping matches count too.
    for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(ExitTrace, TailRowsStackWordsAndLayout)
{
    qtest::TempDir rom;
    qtest::boot_memory(rom);
    CPUState c;
    psx_cpu_state_init(&c);
    c.pc = 0;
    c.gpr[31] = 0x80010234;
    // The stack rows start from the pointer rounded down to 0x801FFF00. They begin 0x40 below it,
    // at 0x801FFEC0, and 40 words of 4 bytes put the last one at 0x801FFF5C.
    c.gpr[29] = 0x801FFF02;  // not a multiple of 4
    psx_write_word(0x801FFEC0, 0xDEADBEEF);
    // A count of 3 means records 0, 1 and 2 exist, so slot 2 is the newest and must be the last
    // row of the tail, the one without a comma after it.
    g_fntrace_seq = 3;
    g_fntrace_ring[2] = PsxFntraceRecord{7, 0x80011000, 0x80010010, 1, 2, 0, 0, 0, 0x801FFF00};
    const std::string t = trace_of(c);
    // rfind with position 0 can match only at the start, so a result of 0 means the trace begins
    // with this text.
    EXPECT_EQ(t.rfind("{\n  \"final_pc\": \"0x00000000\",\n  \"final_ra\": \"0x80010234\",\n  \"final_sp\": "
                      "\"0x801FFF02\",\n  \"fntrace_seq\": 3,\n  \"tail\": [\n",
                      0),
              0u)
        << t;
    EXPECT_EQ(count(t, "{\"seq\":"), 3u);
    EXPECT_NE(t.find("    {\"seq\":2,\"frame\":7,\"target\":\"0x80011000\",\"ra\":\"0x80010010\",\"sp\":\"0x801FFF00\","
                     "\"a0\":\"0x00000001\",\"a1\":\"0x00000002\"}\n  ],\n  \"stack\": [\n"),
              std::string::npos)
        << t;
    EXPECT_EQ(count(t, "{\"addr\":"), 40u);
    EXPECT_NE(t.find("    {\"addr\":\"0x801FFEC0\",\"val\":\"0xDEADBEEF\"},\n"), std::string::npos) << t;
    EXPECT_NE(t.find("    {\"addr\":\"0x801FFF5C\",\"val\":\"0x00000000\"}\n  ]\n}\n"), std::string::npos) << t;

    // The tail is limited to 128 rows: 10000 - 128 = 9872 is the oldest row shown and 9999 the
    // newest.
    g_fntrace_seq = 10000;
    const std::string many = trace_of(c);
    EXPECT_EQ(count(many, "{\"seq\":"), 128u);
    EXPECT_NE(many.find("{\"seq\":9872,"), std::string::npos);
    EXPECT_NE(many.find("{\"seq\":9999,"), std::string::npos);
    EXPECT_EQ(many.find("{\"seq\":9871,"), std::string::npos);
}
