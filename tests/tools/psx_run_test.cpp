// psx-run: bare-metal programs run headless through the interpreter. The
// project's own CPU test programs report a verdict in four words at
// 0x800F0000; the console test programs in ../shared must run without a halt.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/kit/json.h"
#include "tests/kit/mips_asm.h"
#include "tests/kit/paths.h"

namespace {

constexpr const char* kPass = "800F0000: 50415353";

qtest::RunResult psx_run(const std::vector<std::string>& args, const std::string& cwd = "",
                         const std::vector<std::string>& env = {})
{
    return qtest::run_program(qtest::tool_path("psx-run"), args, env, cwd);
}

// A PS-X EXE of the given code, loaded and entered at 0x80010000.
std::string make_exe(const std::vector<uint32_t>& code)
{
    std::string exe(0x800, '\0');
    auto put = [&](size_t off, uint32_t v) {
        for (int b = 0; b < 4; b++) exe[off + b] = (char)(v >> (8 * b));
    };
    exe.replace(0, 8, "PS-X EXE");
    put(0x10, 0x80010000u);
    put(0x18, 0x80010000u);
    put(0x1C, 0x800);
    std::string payload(0x800, '\0');
    for (size_t i = 0; i < code.size(); i++)
        for (int b = 0; b < 4; b++) payload[4 * i + b] = (char)(code[i] >> (8 * b));
    return exe + payload;
}

// General register r from the --regs JSON ("" when absent).
std::string gpr_of(const std::string& output, int r)
{
    size_t at = output.find("\"gpr\": [");
    if (at == std::string::npos) return "";
    for (int k = 0; k <= r; k++) {
        at = output.find('"', at + (k == 0 ? 8 : 1));
        if (at == std::string::npos) return "";
        const size_t end = output.find('"', at + 1);
        if (k == r) return output.substr(at + 1, end - at - 1);
        at = end;
    }
    return "";
}

class CpuProgram : public ::testing::TestWithParam<const char*> {};

TEST_P(CpuProgram, PassesEveryCheck)
{
    const std::string exe = qtest::guest_path(std::string("cpu_") + GetParam() + ".exe");
    if (!std::filesystem::exists(exe)) GTEST_SKIP() << "guest programs are not built (no cross compiler)";
    qtest::TempDir dir;
    const auto r = psx_run({"--frames", "5", "--peek", "0x800F0000:4", exe}, dir.path());
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("guest returned"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(kPass), std::string::npos)
        << "verdict words: +4 checks passed, +8 found, +12 expected\n" << r.output;
}

INSTANTIATE_TEST_SUITE_P(GuestCpuTests, CpuProgram,
                         ::testing::Values("alu", "shifts", "branches", "muldiv", "unaligned", "load_delay",
                                           "address_error"));

TEST(PsxRun, RegistersAsJsonAfterTheGuestReturned)
{
    const std::string exe = qtest::guest_path("cpu_alu.exe");
    if (!std::filesystem::exists(exe)) GTEST_SKIP() << "guest programs are not built (no cross compiler)";
    qtest::TempDir dir;
    const auto r = psx_run({"--regs", "--vram", dir.file("vram.png"), exe}, dir.path());
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(qtest::read_file(dir.file("vram.png")).substr(1, 3), "PNG");
    EXPECT_NE(r.output.find("{\"pc\": \"0x00000000\""), std::string::npos) << r.output;
    // crt0 hands the stack back as it found it: sp from the header.
    EXPECT_EQ(gpr_of(r.output, 29), "0x801FFF00") << r.output;
    EXPECT_EQ(gpr_of(r.output, 0), "0x00000000") << r.output;
    EXPECT_EQ(gpr_of(r.output, 2), "0x00000000") << "main returned 0: " << r.output;
}

TEST(PsxRun, StopsAfterTheFrameBudgetAndHaltsWhereNothingCanRun)
{
    qtest::TempDir dir;
    using namespace qasm;
    // An endless loop: the budget ends the run, and the counter shows it ran.
    qtest::write_file(dir.file("loop.exe"), make_exe({addiu(8, 8, 1), j(0x80010000), nop()}));
    auto r = psx_run({"--frames", "2", "--regs", dir.file("loop.exe")}, dir.path());
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("frame budget spent after 2 frames"), std::string::npos) << r.output;
    EXPECT_NE(gpr_of(r.output, 8), "0x00000000") << "t0 counts the laps: " << r.output;
    EXPECT_EQ(gpr_of(r.output, 29), "0x801FFF00") << r.output;

    // A jump into the (blank) ROM: no code can run there, the run halts.
    qtest::write_file(dir.file("rom.exe"), make_exe({lui(8, 0xBFC0), jr(8), nop()}));
    r = psx_run({dir.file("rom.exe")}, dir.path());
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("0xBFC00000"), std::string::npos) << r.output;
}

// A program that keeps the a0 and a1 it was started with at 0x800F0000,
// makes one kernel call with a0 = the text "hello" (at 0x80010400), keeps
// its v0 at 0x800F0008 and returns.
std::string kernel_call_program(uint32_t vector, uint32_t function)
{
    using namespace qasm;
    std::string exe = make_exe({lui(8, 0x800F), sw(4, 0, 8), sw(5, 4, 8), addiu(29, 29, -8), sw(31, 4, 29),
                                lui(4, 0x8001), ori(4, 4, 0x0400), jal(vector), addiu(9, 0, (int32_t)function),
                                lui(8, 0x800F), sw(2, 8, 8), lw(31, 4, 29), addiu(29, 29, 8), jr(31), nop()});
    exe.replace(0x800 + 0x400, 6, std::string("hello\0", 6));
    return exe;
}

// Bare metal has no kernel: a call into its vectors ends the run with one line
// that says so. With --bios the kernel is booted first and answers.
TEST(PsxRun, KernelCallsEndABareRunAndWorkOnTheBios)
{
    qtest::TempDir dir;
    struct Case {
        uint32_t vector, function;
        const char* line;
    } const cases[] = {
        {0xA0, 0x1B, "psx-run: the program called the BIOS at 0x000000A0 (A-function 0x1B); run it with --bios FILE\n"},
        {0xB0, 0x3D, "psx-run: the program called the BIOS at 0x000000B0 (B-function 0x3D); run it with --bios FILE\n"},
        {0xC0, 0x12, "psx-run: the program called the BIOS at 0x000000C0 (C-function 0x12); run it with --bios FILE\n"},
    };
    for (const Case& c : cases) {
        qtest::write_file(dir.file("calls.exe"), kernel_call_program(c.vector, c.function));
        const auto r = psx_run({dir.file("calls.exe")}, dir.path());
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_EQ(r.output, c.line);
    }

    const std::string bios = std::string(QUARRIN_BINARY_DIR) + "/bios/openbios.bin";
    if (!std::filesystem::exists(bios)) GTEST_SKIP() << "our BIOS is not built (no cross compiler)";
    // strlen (A-function 1Bh) of "hello".
    qtest::write_file(dir.file("strlen.exe"), kernel_call_program(0xA0, 0x1B));
    const auto r =
        psx_run({"--bios", bios, "--frames", "30", "--regs", "--peek", "0x800F0000:3", dir.file("strlen.exe")}, dir.path());
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("psx-run: guest returned"), std::string::npos) << r.output;
    // Started as Exec starts a boot file (a0 = 1, a1 = 0, the default stack); the kernel answered 5.
    EXPECT_NE(r.output.find("800F0000: 00000001\n800F0004: 00000000\n800F0008: 00000005\n"), std::string::npos)
        << r.output;
    EXPECT_EQ(gpr_of(r.output, 29), "0x801FFF00") << r.output;

    // A ROM this build has no translation of cannot be booted.
    qtest::write_file(dir.file("zero.bin"), std::string(524288, '\0'));
    const auto z = psx_run({"--bios", dir.file("zero.bin"), dir.file("strlen.exe")}, dir.path());
    EXPECT_EQ(z.status, 1) << z.output;
    EXPECT_NE(z.output.find("is not a BIOS image this build was translated from"), std::string::npos) << z.output;
}

TEST(PsxRun, RefusesBadCommandLines)
{
    qtest::TempDir dir;
    qtest::write_file(dir.file("x.exe"), make_exe({qasm::jr(31), qasm::nop()}));
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {{}, 2, "no program given"},
        {{"--frames", "0", dir.file("x.exe")}, 2, "--frames needs a positive count"},
        {{"--peek", "0x80010001:4", dir.file("x.exe")}, 2, "--peek needs a word-aligned ADDR:COUNT"},
        {{"--peek", "0x80010000", dir.file("x.exe")}, 2, "--peek needs a word-aligned ADDR:COUNT"},
        {{"--what", dir.file("x.exe")}, 2, "unknown option --what"},
        {{dir.file("missing.exe")}, 1, "missing.exe"},
        {{"--peek", "0x80010000:2", dir.file("x.exe")}, 0, "80010004: 00000000"},
    };
    for (const Case& c : cases) {
        const auto r = psx_run(c.args, dir.path());
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    }
}

// Lines of the output that start with `prefix`, in order.
std::string lines_starting(const std::string& output, const std::string& prefix)
{
    std::string out;
    for (size_t at = 0; at < output.size();) {
        const size_t end = output.find('\n', at);
        const std::string line = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.compare(0, prefix.size(), prefix) == 0) out += line + "\n";
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

// The idle-loop programs (a polling wait for the program's own root-counter
// interrupt, countdown delays) leave the same results and end at the same
// guest cycle with and without PSX_IDLE_SKIP=1; only the run with it skips.
TEST(PsxRun, IdleSkippingChangesNothingTheGuestSees)
{
    struct Program {
        const char* name;
        uint32_t handled, done;
    } programs[] = {{"idle_poll", 24, 24}, {"idle_delay", 0, 10}};
    for (const Program& p : programs) {
        SCOPED_TRACE(p.name);
        const std::string exe = qtest::guest_path(std::string(p.name) + ".exe");
        if (!std::filesystem::exists(exe)) GTEST_SKIP() << "guest programs are not built (no cross compiler)";
        qtest::TempDir dir;
        qtest::RunResult runs[2];
        qtest::Json stats[2];
        for (int skip = 0; skip < 2; skip++) {
            runs[skip] = psx_run({"--frames", "1000", "--peek", "0x800F0000:16", "--stats", exe}, dir.path(),
                                 {skip ? "PSX_IDLE_SKIP=1" : "PSX_IDLE_SKIP=0"});
            ASSERT_EQ(runs[skip].status, 0) << runs[skip].output;
            EXPECT_NE(runs[skip].output.find("guest returned"), std::string::npos) << runs[skip].output;
            std::string error;
            ASSERT_TRUE(qtest::json_parse(lines_starting(runs[skip].output, "{\"idle_skip_count\""), &stats[skip],
                                          &error))
                << error << "\n" << runs[skip].output;
        }
        const std::string peeks = lines_starting(runs[0].output, "800F");
        EXPECT_EQ(lines_starting(runs[1].output, "800F"), peeks);
        char want[64];
        std::snprintf(want, sizeof want, "800F0000: %08X\n800F0004: %08X\n", p.handled, p.done);
        EXPECT_EQ(peeks.substr(0, 38), want) << "interrupts handled, loops done:\n" << peeks;
        // Guest time too: every skip lands where the passes would have.
        auto frames_and_cycles = [](const std::string& out) {
            const size_t at = out.find(" after ");
            return at == std::string::npos ? std::string() : out.substr(at, out.find(" guest cycles") - at);
        };
        EXPECT_NE(frames_and_cycles(runs[0].output), "");
        EXPECT_EQ(frames_and_cycles(runs[1].output), frames_and_cycles(runs[0].output));
        EXPECT_EQ(stats[0]["idle_skip_count"].num, 0);
        EXPECT_EQ(stats[0]["idle_skip_cycles"].num, 0);
        EXPECT_GT(stats[1]["idle_skip_count"].num, 0);
        EXPECT_GT(stats[1]["idle_skip_cycles"].num, 0);
        EXPECT_EQ(stats[1]["calls"].num, 0) << "the vblank query's members follow";
    }
}

// Tight loops (a spin in `j .`, a RAM poll for the program's own interrupt,
// the console GPU programs' final `b .`) end on the same cycle, with the same
// registers, results, instruction count and VRAM with the lap skip as without
// it (PSX_LAP_SKIP=0); only the run with it skips laps.
TEST(PsxRun, LapSkippingChangesNothingTheGuestSees)
{
    namespace fs = std::filesystem;
    qtest::TempDir dir;
    using namespace qasm;
    qtest::write_file(dir.file("spin.exe"), make_exe({lui(8, 0x1234), j(0x80010004), nop()}));
    struct Program {
        std::string exe, frames;
    };
    std::vector<Program> programs = {{dir.file("spin.exe"), "120"}};
    const std::string poll = qtest::guest_path("idle_poll.exe");
    if (fs::exists(poll)) programs.push_back({poll, "1000"});
    const fs::path gpu = qtest::shared_path("testdata/hw-programs/GPU/16BPP/RenderPolygon/RenderPolygon16BPP.exe");
    if (fs::exists(gpu)) programs.push_back({gpu.string(), "30"});
    for (const Program& p : programs) {
        SCOPED_TRACE(p.exe);
        qtest::RunResult runs[2];
        qtest::Json stats[2];
        for (int on = 0; on < 2; on++) {
            const std::string vram = dir.file(on ? "on.png" : "off.png");
            runs[on] = psx_run({"--frames", p.frames, "--peek", "0x800F0000:16", "--regs", "--stats", "--vram", vram, p.exe},
                               dir.path(), {"PSX_IDLE_SKIP=0", on ? "PSX_LAP_SKIP=1" : "PSX_LAP_SKIP=0"});
            ASSERT_EQ(runs[on].status, 0) << runs[on].output;
            std::string error;
            ASSERT_TRUE(qtest::json_parse(lines_starting(runs[on].output, "{\"idle_skip_count\""), &stats[on], &error))
                << error << "\n" << runs[on].output;
        }
        EXPECT_EQ(lines_starting(runs[1].output, "psx-run: "), lines_starting(runs[0].output, "psx-run: "))
            << "frames, guest cycles and interpreted instructions";
        EXPECT_EQ(lines_starting(runs[1].output, "800F"), lines_starting(runs[0].output, "800F"));
        EXPECT_EQ(lines_starting(runs[1].output, "{\"pc\""), lines_starting(runs[0].output, "{\"pc\""));
        EXPECT_EQ(qtest::read_file(dir.file("on.png")), qtest::read_file(dir.file("off.png")));
        EXPECT_EQ(stats[0]["lap_skip_count"].num, 0);
        EXPECT_GT(stats[1]["lap_skip_cycles"].num, 0);
    }
}

// The console's own CPU and GPU test programs run to their end screens
// without a fatal halt (their PASS tables need the renderer to be checked).
TEST(PsxRun, ConsoleTestProgramsRunWithoutAHalt)
{
    QTEST_REQUIRE_SHARED();
    namespace fs = std::filesystem;
    qtest::TempDir dir;
    int programs = 0;
    for (const auto& e : fs::recursive_directory_iterator(qtest::shared_path("testdata/hw-programs"))) {
        if (e.path().extension() != ".exe") continue;
        const auto r = psx_run({"--frames", "3", e.path().string()}, dir.path());
        EXPECT_EQ(r.status, 0) << e.path() << "\n" << r.output;
        EXPECT_NE(r.output.find("frame budget spent"), std::string::npos) << e.path() << "\n" << r.output;
        programs++;
    }
    EXPECT_GE(programs, 24);
}

}  // namespace
