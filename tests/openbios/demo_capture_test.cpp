// The demo loads a routine from its disc by CD-ROM DMA while it runs, and
// later a second variant over it: the capture writer keeps the outgoing code
// (variant 1 as the disc holds it) when variant 2 lands, and the shutdown's
// capture leaves variant 2 as the latest.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "overlay/overlay_capture.h"
#include "tests/capture/capture_kit.h"
#include "tests/kit/paths.h"
#include "tests/openbios/boot_support.h"

namespace {

constexpr uint32_t kRoutine = 0x80120000u;
constexpr uint32_t kFrames = 330;

// The routine's code: the variant's file after its header sector.
std::string variant_code(int v)
{
    const std::string exe = qtest::read_file(qtest::guest_path("demo_routine" + std::to_string(v) + ".exe"));
    return exe.size() > 2048 ? exe.substr(2048) : std::string();
}

// The routine's object in a capture array, or null.
const qtest::Json* routine_object(const qtest::Json& caps)
{
    for (const qtest::Json& c : caps.items)
        if (c["load_addr"].str == "0x80120000") return &c;
    return nullptr;
}

bool holds(const qtest::Json& object, const std::string& code)
{
    const std::vector<uint8_t> bytes = qcap::base64_decode(object["bytes_b64"].str);
    return !code.empty() && bytes.size() >= code.size() &&
           std::equal(code.begin(), code.end(), bytes.begin(), [](char a, uint8_t b) { return (uint8_t)a == b; });
}

TEST(DemoCapture, TheOutgoingRoutineIsKeptAndTheLatestHoldsTheIncomingOne)
{
    qtest::TempDir dir;
    const std::string p = dir.file("overlay_captures.json");
    // As the start-up worker configures it for the game.
    ASSERT_EQ(overlay_capture_set_path(p.c_str()), 1);
    overlay_capture_set_enabled(1);
    std::filesystem::create_directory(dir.file("history"));
    overlay_capture_configure_history(1, dir.file("history").c_str(), "QRIN-00001");

    qtest::ConsoleBoot boot(&OpenBIOS_psx_bios_backend, qboot::demo_options(true));
    boot.run(kFrames);
    ASSERT_GT(boot.game_started_frame(), 0u);
    overlay_autocapture_shutdown();
    overlay_capture_wait_pending();

    // A preserve commit in the folder holds variant 1 at the routine's address,
    // with its history line.
    const std::string v1 = variant_code(1), v2 = variant_code(2);
    ASSERT_FALSE(v1.empty());
    ASSERT_NE(v1, v2);
    bool kept = false;
    for (const std::string& f : qcap::folder_files(p + ".d")) {
        const qtest::Json caps = qcap::read_capture(p + ".d/" + f);
        if (const qtest::Json* c = routine_object(caps); c && holds(*c, v1)) kept = true;
    }
    EXPECT_TRUE(kept) << "no capture of the outgoing routine in " << p << ".d";
    bool line = false;
    for (const std::string& l : qcap::lines_of(dir.file("overlay_captures.addendum.jsonl"))) {
        qtest::Json j;
        std::string error;
        ASSERT_TRUE(qtest::json_parse(l, &j, &error)) << error;
        if (j["reason"].str != "preserve-outgoing") continue;
        const qtest::Json caps = qcap::read_capture(j["snapshot"].str);
        if (const qtest::Json* c = routine_object(caps); c && holds(*c, v1)) line = true;
    }
    EXPECT_TRUE(line) << "no preserve-outgoing history line with the outgoing routine";

    // The shutdown's capture: variant 2 is the latest.
    overlay_capture_write_json();
    const qtest::Json latest = qcap::read_capture(p);
    const qtest::Json* c = routine_object(latest);
    ASSERT_NE(c, nullptr) << qtest::read_file(p).substr(0, 400);
    EXPECT_TRUE(holds(*c, v2));
    EXPECT_EQ((*c)["executed_pcs"][0].str, "0x80120000");
}

}  // namespace
