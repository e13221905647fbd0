// The autocompile runner with the real toolchain beside the program: a
// capture of overlay block A (as the game left it in RAM) compiled by
// compile_overlays.py with the host C++ compiler, announced, registered at the
// next poll, and found there by the next run; and the same from a capture the
// runtime's own writer made.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "overlay/autocompile.h"
#include "overlay/overlay_capture.h"
#include "runtime/memory.h"
#include "tests/capture/capture_kit.h"
#include "tests/kit/json.h"
#include "tests/overlay/cache_kit.h"

namespace {

std::string base64(const std::string& in)
{
    static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        uint32_t v = (uint8_t)in[i] << 16;
        if (i + 1 < in.size()) v |= (uint8_t)in[i + 1] << 8;
        if (i + 2 < in.size()) v |= (uint8_t)in[i + 2];
        out += k[(v >> 18) & 63];
        out += k[(v >> 12) & 63];
        out += i + 1 < in.size() ? k[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? k[v & 63] : '=';
    }
    return out;
}

// One page (and the guard word) from 0x80100000, block A at its start.
std::string block_a_page()
{
    const std::string exe = qtest::read_file(QOVL_BLOCK_A_EXE);
    std::string page(4096 + 4, '\0');
    if (exe.size() > 0x800) page.replace(0, exe.size() - 0x800, exe.substr(0x800));
    else ADD_FAILURE() << QOVL_BLOCK_A_EXE << " holds no code";
    return page;
}

// The loader on the cache with the tag compile_overlays.py computes from a
// game file of the folder.
void init_loader_for_game(const qcache::Cache& cache, const std::string& dir)
{
    qtest::write_file(dir + "/game.toml", "[game]\nname = \"Copy\"\nid = \"OVERLAY-COPY\"\n");
    const qtest::RunResult hash =
        qtest::run_program("/usr/bin/python3", {qtest::source_dir() + "/tools/recompiler/qrecomp/codegen_hash.py",
                                                dir + "/game.toml"});
    ASSERT_EQ(hash.status, 0) << hash.output;
    overlay_loader_init(cache.root.c_str(), "OVERLAY-COPY", (uint32_t)std::stoul(hash.output, nullptr, 16));
}

// The quick tier's command (the C++ compiler at -O0 keeps the compile short).
std::string compile_command(const qcache::Cache& cache, const std::string& dir, const std::string& captures)
{
    const std::string tc = QOVL_TOOLCHAIN_DIR;
    return "\"" + tc + "/python/python3\" \"" + tc + "/compile_overlays.py\" --captures \"" + captures +
           "\" --game-toml \"" + dir + "/game.toml\" --recompiler \"" + tc + "/quarrin-game\" --runtime-include \"" +
           tc + "/include\" --project-root \"" + tc + "\" --out-dir \"" + cache.root + "\" --compiler tcc";
}

// Polls as the host frame does until the run ended; its status.
qtest::Json run_to_the_end()
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (autocompile_busy() && std::chrono::steady_clock::now() < end) {
        autocompile_poll_main();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    char status[8192];
    autocompile_status_json(status, sizeof status);
    qtest::Json j;
    std::string err;
    EXPECT_TRUE(qtest::json_parse(status, &j, &err)) << err;
    return j;
}

}  // namespace

TEST(AutocompileToolchain, ACapturedBlockIsCompiledAndRegistered)
{
    qcache::Cache cache;
    const std::string page = block_a_page();
    std::memcpy(g_psx_ram + 0x100000, page.data(), page.size());
    const std::string dir = cache.tmp.path();
    init_loader_for_game(cache, dir);
    if (HasFatalFailure()) return;

    qtest::write_file(dir + "/caps.json",
                      "[\n  {\n"
                      "    \"schema\": \"quarrin overlay capture v3\",\n"
                      "    \"load_addr\": \"0x80100000\",\n"
                      "    \"size\": 4100,\n"
                      "    \"guard_bytes\": 4,\n"
                      "    \"bytes_b64\": \"" + base64(page) + "\",\n"
                      "    \"executed_pcs\": [\"0x80100000\", \"0x80100060\"],\n"
                      "    \"dispatch_entry_pcs\": [\"0x80100000\", \"0x80100060\"],\n"
                      "    \"dispatch_entry_segments\": {\"kuseg\": [], \"kseg0\": [\"0x80100000\", \"0x80100060\"], "
                      "\"kseg1\": []},\n"
                      "    \"function_entry_pcs\": [],\n"
                      "    \"seeds\": [\"0x80100000\", \"0x80100060\"]\n"
                      "  }\n]\n");
    autocompile_configure(compile_command(cache, dir, dir + "/caps.json").c_str(), nullptr);
    ASSERT_EQ(overlay_loader_candidate_count(), 0);
    ASSERT_EQ(autocompile_request(), 1);
    qtest::Json j = run_to_the_end();
    EXPECT_EQ(j["state"].str, "idle");
    EXPECT_EQ(j["fails"].num, 0) << j["output_tail"].str;
    EXPECT_EQ(j["shard_ok"].num, 1) << j["output_tail"].str;
    EXPECT_EQ(j["publish_prepare_count"].num, 1);
    EXPECT_EQ(overlay_loader_candidate_count(), 2) << overlay_loader_last_msg();
    const std::string folder = cache.root + "/OVERLAY-COPY/tcc/";
    EXPECT_NE(j["output_tail"].str.find("PSX_SHARD_PUBLISHED " + folder), std::string::npos) << j["output_tail"].str;

    // A second run finds the module there and compiles nothing.
    autocompile_set_clock(nullptr);
    ASSERT_EQ(autocompile_request(), 1);
    j = run_to_the_end();
    EXPECT_EQ(j["shard_skipped"].num, 1) << j["output_tail"].str;
    EXPECT_EQ(j["publish_prepare_count"].num, 0);
}

TEST(AutocompileToolchain, ACaptureTheRuntimeWroteIsCompiledAndRegistered)
{
    qcache::Cache cache;
    const std::string dir = cache.tmp.path();
    // Block A in RAM, both entries executed and dispatched to through kseg0,
    // committed by the capture writer.
    qcap::reset_machine();
    const std::string page = block_a_page();
    std::memcpy(g_psx_ram + 0x100000, page.data(), page.size());
    for (uint32_t pc : {0x100000u, 0x100060u}) {
        qcap::executed(pc);
        qcap::dispatched(pc, 1);
    }
    ASSERT_EQ(overlay_capture_set_path((dir + "/overlay_captures.json").c_str()), 1);
    overlay_capture_set_enabled(1);
    ASSERT_NE(qcap::commit_live("manual", 1), 0u);
    init_loader_for_game(cache, dir);
    if (HasFatalFailure()) return;

    autocompile_configure(compile_command(cache, dir, dir + "/overlay_captures.json").c_str(), nullptr);
    ASSERT_EQ(overlay_loader_candidate_count(), 0);
    ASSERT_EQ(autocompile_request(), 1);
    const qtest::Json j = run_to_the_end();
    EXPECT_EQ(j["fails"].num, 0) << j["output_tail"].str;
    EXPECT_EQ(j["shard_ok"].num, 1) << j["output_tail"].str;
    EXPECT_NE(j["output_tail"].str.find("PSX_SHARD_RESULT ok=1 failed=0 skipped=0 objects=1"), std::string::npos)
        << j["output_tail"].str;
    EXPECT_EQ(overlay_loader_candidate_count(), 2) << overlay_loader_last_msg();
}
