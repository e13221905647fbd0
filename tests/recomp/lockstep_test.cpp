// One guest test program translated with the block-leader hook: under function
// lockstep and under block lockstep every translated function and block it
// runs is replayed in the interpreter and agrees, and checking changes
// nothing the program ends with (each run in a fresh process).
//
//   test_recomp_lockstep_<name> --lockstep-run none|func|block
// runs the program once and prints its end state and both reports.
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "cpu/ls_shadow.h"
#include "tests/kit/json.h"
#include "tests/kit/paths.h"
#include "tests/recomp/guest_run.h"
#include "tests/recomp/same_end.h"

namespace {

std::string g_self;

struct Checked {
    qrecomp::GuestState state;
    qtest::Json func, block;
};

// Takes the text from the first occurrence of the tag to the end of its line. Without a newline,
// find returns npos and substr stops at the end of the output; without the tag, the empty result
// makes the caller's parse fail.
std::string line_after(const std::string& out, const char* tag)
{
    const size_t at = out.find(tag);
    if (at == std::string::npos) return "";
    const size_t from = at + std::strlen(tag);
    return out.substr(from, out.find('\n', from) - from);
}

// Guest memory, guest time and the lockstep windows belong to the process, so each mode starts
// this same program anew. The checks do not stop at a failure, so a crashed run still shows its
// output.
Checked run_child(const char* mode)
{
    const qtest::RunResult r = qtest::run_program(g_self, {"--lockstep-run", mode});
    Checked k;
    EXPECT_EQ(r.status, 0) << r.output;
    if (!qrecomp::GuestState::parse(line_after(r.output, "state: "), &k.state)) {
        ADD_FAILURE() << mode << " run printed no state:\n" << r.output;
        k.state.error = "no state";
    }
    std::string err;
    EXPECT_TRUE(qtest::json_parse(line_after(r.output, "func: "), &k.func, &err)) << err << "\n" << r.output;
    EXPECT_TRUE(qtest::json_parse(line_after(r.output, "block: "), &k.block, &err)) << err << "\n" << r.output;
    return k;
}

TEST(LockstepProgram, EveryTranslatedFunctionAgreesWithTheInterpreter)
{
    const Checked plain = run_child("none");
    const Checked k = run_child("func");
    EXPECT_EQ(k.func["found"].num, 0) << k.func["kind"].str << " at " << k.func["pc"].str << ", entry "
                                      << k.func["entry"].str;
    // Without this, a run that checked nothing would also pass as one without a difference.
    EXPECT_GT(k.func["segments_checked"].num, 0);
    // The baseline must be unchecked, or comparing the end states would not show that checking
    // leaves them alone.
    EXPECT_EQ(plain.func["segments_checked"].num, 0);
    EXPECT_EQ(k.state.error, "");
    qrecomp::expect_same_end(k.state, plain.state);
}

TEST(LockstepProgram, EveryTranslatedBlockAgreesWithTheInterpreter)
{
    const Checked plain = run_child("none");
    const Checked k = run_child("block");
    EXPECT_EQ(k.block["found"].num, 0) << k.block["kind"].str << " at " << k.block["pc"].str << ", block "
                                       << k.block["block"].str;
    EXPECT_GT(k.block["blocks_checked"].num, 0);
    // As for functions, the baseline must not have checked a single block.
    EXPECT_EQ(plain.block["blocks_checked"].num, 0);
    EXPECT_EQ(k.state.error, "");
    qrecomp::expect_same_end(k.state, plain.state);
}

}  // namespace

// With --lockstep-run this is the child that run_child starts, otherwise the gtest program. The
// mode is tested before gtest sees the arguments.
int main(int argc, char** argv)
{
    g_self = argv[0];
    if (argc == 3 && std::strcmp(argv[1], "--lockstep-run") == 0) {
        qrecomp::GuestProgram p;
        const std::string err = qrecomp::load_psx_exe(qtest::guest_path(std::string(QRECOMP_PROGRAM) + ".exe"), &p);
        if (!err.empty()) {
            std::fprintf(stderr, "%s\n", err.c_str());
            return 2;
        }
        CPUState c;
        qrecomp::boot_with_program(&c, p);
        // Set after the boot and before the run, with the widest window from 0 up. Mode none sets
        // neither window.
        if (std::strcmp(argv[2], "func") == 0) ls_func_set_window(0, INT32_MAX);
        if (std::strcmp(argv[2], "block") == 0) ls_set_window(0, INT32_MAX);
        const qrecomp::GuestState s = qrecomp::run_booted(&c, p);
        // Both strings start at full size as buffers for the report writers and are then cut to
        // the length these return.
        std::string func(8192, '\0'), block(4096, '\0');
        func.resize((size_t)ls_get_func_json(func.data(), (int)func.size()));
        block.resize((size_t)ls_get_diverge_json(block.data(), (int)block.size()));
        // The exit status is 0 even when the guest failed, since the error travels in the state
        // line. run_child searches for these tags.
        std::printf("state: %s\nfunc: %s\nblock: %s\n", s.format().c_str(), func.c_str(), block.c_str());
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
