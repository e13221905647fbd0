// One guest test program, translated into this test program's game image:
// it runs to its end natively, and a translated and an interpreted run (each
// in a fresh process) end with the same registers, RAM, VRAM and guest time.
//
//   test_recomp_<name> --recomp-run translated|interpreted
// runs the program once and prints its end state as one line.
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/kit/paths.h"
#include "tests/recomp/guest_run.h"
#include "tests/recomp/same_end.h"

namespace {

std::string g_self;

qrecomp::GuestProgram program()
{
    qrecomp::GuestProgram p;
    const std::string err = qrecomp::load_psx_exe(qtest::guest_path(std::string(QRECOMP_PROGRAM) + ".exe"), &p);
    if (!err.empty()) ADD_FAILURE() << err;
    return p;
}

qrecomp::GuestState run_child(const char* mode, const std::vector<std::string>& env)
{
    const qtest::RunResult r = qtest::run_program(g_self, {"--recomp-run", mode}, env);
    qrecomp::GuestState s;
    const size_t at = r.output.find("state: ");
    EXPECT_EQ(r.status, 0) << r.output;
    if (at == std::string::npos || !qrecomp::GuestState::parse(r.output.substr(at + 7), &s)) {
        ADD_FAILURE() << mode << " run printed no state:\n" << r.output;
        s.error = "no state";
    }
    return s;
}

TEST(RecompiledProgram, RunsToItsEndTranslated)
{
    const qrecomp::GuestProgram p = program();
    CPUState c;
    qrecomp::boot_with_program(&c, p);
    const qrecomp::GuestState s = qrecomp::run_booted(&c, p);
    EXPECT_EQ(s.error, "");
    EXPECT_NE(s.last_fn_entry, 0u) << "translated code ran";
    EXPECT_GT(s.cycles, 0u);
}

#ifdef QRECOMP_HOST_REFERENCE
extern "C" int qrecomp_host_main(void);

TEST(RecompiledProgram, ReturnsWhatTheSameCodeReturnsOnTheHost)
{
    const qrecomp::GuestProgram p = program();
    CPUState c;
    qrecomp::boot_with_program(&c, p);
    const qrecomp::GuestState s = qrecomp::run_booted(&c, p);
    ASSERT_EQ(s.error, "");
    EXPECT_EQ(s.gpr[2], (uint32_t)qrecomp_host_main());
}
#endif

TEST(RecompiledProgram, TranslatedAndInterpretedRunsEndAlike)
{
    if (!qrecomp::interpreter_available()) GTEST_SKIP() << "this build has no interpreter yet";
    const qrecomp::GuestState t = run_child("translated", {});
    const qrecomp::GuestState i = run_child("interpreted", {"PSX_FORCE_INTERP=1"});
    EXPECT_EQ(t.error, "");
    EXPECT_EQ(i.error, "");
    EXPECT_NE(t.last_fn_entry, 0u) << "the translated run ran translated code";
    EXPECT_EQ(i.last_fn_entry, 0u) << "the interpreted run ran none";
    qrecomp::expect_same_end(t, i);
}

TEST(RecompiledProgram, PreciseSlicesOfEveryBlockEndAlike)
{
    if (!qrecomp::interpreter_available()) GTEST_SKIP() << "this build has no interpreter yet";
    // Every block of the translated code is offered to the precise-slice
    // interpreter, which takes it: the offers and where they leave must fit.
    const qrecomp::GuestState t = run_child("translated", {"PSX_PRECISE_SLICE=1", "PSX_PRECISE_ALWAYS=1"});
    const qrecomp::GuestState i = run_child("interpreted", {"PSX_FORCE_INTERP=1"});
    EXPECT_EQ(t.error, "");
    EXPECT_GT(t.slices, 0u) << "the interpreter ran blocks the translated code offered";
    for (int r = 0; r < 32; r++) EXPECT_EQ(t.gpr[r], i.gpr[r]) << "r" << r;
    EXPECT_EQ(t.ram_hash, i.ram_hash) << "RAM";
    EXPECT_EQ(t.cycles, i.cycles) << "guest cycles";
}

}  // namespace

int main(int argc, char** argv)
{
    g_self = argv[0];
    if (argc == 3 && std::strcmp(argv[1], "--recomp-run") == 0) {
        const bool interp = std::strcmp(argv[2], "interpreted") == 0;
        qrecomp::GuestProgram p;
        const std::string err = qrecomp::load_psx_exe(qtest::guest_path(std::string(QRECOMP_PROGRAM) + ".exe"), &p);
        if (!err.empty()) {
            std::fprintf(stderr, "%s\n", err.c_str());
            return 2;
        }
        CPUState c;
        const qrecomp::Mode mode = interp ? qrecomp::Mode::Interpreted : qrecomp::Mode::Translated;
        qrecomp::boot_with_program(&c, p, mode);
        const qrecomp::GuestState s = qrecomp::run_booted(&c, p);
        std::printf("state: %s\n", s.format().c_str());
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
