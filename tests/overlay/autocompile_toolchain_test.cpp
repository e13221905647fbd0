// The autocompile runner with the real toolchain beside the program: a
// capture of overlay block A (as the game left it in RAM) compiled by
// compile_overlays.py with the host C++ compiler, announced, registered at the
// next poll, and found there by the next run.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "overlay/autocompile.h"
#include "runtime/memory.h"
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

}  // namespace

TEST(AutocompileToolchain, ACapturedBlockIsCompiledAndRegistered)
{
    qcache::Cache cache;
    const std::string exe = qtest::read_file(QOVL_BLOCK_A_EXE);
    ASSERT_GT(exe.size(), 0x800u);
    // One page (and the guard word) from 0x80100000, block A at its start.
    std::string page(4096 + 4, '\0');
    page.replace(0, exe.size() - 0x800, exe.substr(0x800));
    std::memcpy(g_psx_ram + 0x100000, page.data(), page.size());

    const std::string dir = cache.tmp.path();
    qtest::write_file(dir + "/game.toml", "[game]\nname = \"Copy\"\nid = \"OVERLAY-COPY\"\n");
    const qtest::RunResult hash =
        qtest::run_program("/usr/bin/python3", {qtest::source_dir() + "/tools/recompiler/qrecomp/codegen_hash.py",
                                                dir + "/game.toml"});
    ASSERT_EQ(hash.status, 0) << hash.output;
    const uint32_t config_hash = (uint32_t)std::stoul(hash.output, nullptr, 16);
    overlay_loader_init(cache.root.c_str(), "OVERLAY-COPY", config_hash);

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
    const std::string tc = QOVL_TOOLCHAIN_DIR;
    // The quick tier (the C++ compiler at -O0) keeps the compile short.
    autocompile_configure(("\"" + tc + "/python/python3\" \"" + tc + "/compile_overlays.py\" --captures \"" + dir +
                           "/caps.json\" --game-toml \"" + dir + "/game.toml\" --recompiler \"" + tc +
                           "/quarrin-game\" --runtime-include \"" + tc + "/include\" --project-root \"" + tc +
                           "\" --out-dir \"" + cache.root + "\" --compiler tcc")
                              .c_str(),
                          nullptr);
    ASSERT_EQ(overlay_loader_candidate_count(), 0);
    ASSERT_EQ(autocompile_request(), 1);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (autocompile_busy() && std::chrono::steady_clock::now() < end) {
        autocompile_poll_main();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    char status[8192];
    autocompile_status_json(status, sizeof status);
    qtest::Json j;
    std::string err;
    ASSERT_TRUE(qtest::json_parse(status, &j, &err)) << err;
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
    while (autocompile_busy() && std::chrono::steady_clock::now() < end) {
        autocompile_poll_main();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    autocompile_status_json(status, sizeof status);
    ASSERT_TRUE(qtest::json_parse(status, &j, &err)) << err;
    EXPECT_EQ(j["shard_skipped"].num, 1) << j["output_tail"].str;
    EXPECT_EQ(j["publish_prepare_count"].num, 0);
}
