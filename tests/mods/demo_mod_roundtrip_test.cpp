// One mod from archive to picture and back, on the demo in the test build of
// the program: a stock picture; an archive with a write on the title in the
// executable, a write on the executable's sector of the disc and the test
// plug-in, installed and enabled with mod-manager, beside a translation of
// the demo's subtitle with a glyph patch over one letter of its font; the
// modded picture differs from stock exactly where those draw. Uninstalled,
// with the translation gone, the picture is the stock one again; damaged and
// hostile archives are refused and change nothing.
#include "mods/mod_helpers.h"
#include "mods/selection_rules.h"

#include "cdrom/crc32.h"

#include "tests/kit/child_process.h"
#include "tests/kit/demo_mods.h"
#include "tests/kit/paths.h"
#include "tests/kit/png.h"
#include "tests/kit/tree_digest.h"
#include "tests/kit/zip_kit.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qtest::ZipKit;
using qtest::ZipKitEntry;

namespace {

// The test builds of the program and of mod-manager, with the test plug-in.
#if defined(QUARRIN_PLUGINS_PROGRAM) && defined(QUARRIN_PLUGINS_MOD_MANAGER)
const char* const k_program = QUARRIN_PLUGINS_PROGRAM;
const char* const k_mod_manager = QUARRIN_PLUGINS_MOD_MANAGER;
#else
const char* const k_program = "";
const char* const k_mod_manager = "";
#endif

constexpr int kShotVblank = 300;
// The demo's subtitle ("Quarrin demo" in katakana) and the font cell of the
// letter O: 4-bit texels (120, 16) of the font at VRAM (640, 64), 8 x 8
// texels, two 16-bit pixels a row.
const std::string kSubtitle = "\x83\x4E\x83\x41\x83\x8A\x83\x93\x81\x40\x83\x66\x83\x82";
constexpr int kGlyphX = 640 + 120 / 4, kGlyphY = 64 + 16;

std::string hex(const std::string& bytes)
{
    return QuarrinV4::hex_bytes(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

uint32_t le32(const std::string& b, size_t at)
{
    return (uint8_t)b[at] | (uint8_t)b[at + 1] << 8 | (uint8_t)b[at + 2] << 16 | (uint32_t)(uint8_t)b[at + 3] << 24;
}

// The first sector of a file in the root folder of the demo's disc, read
// through its ISO9660 directory from the data track (raw 2352-byte sectors).
uint32_t demo_disc_file_lba(const std::string& name)
{
    const std::string bin = qtest::read_file(qtest::built("demo/quarrin-demo (Track 1).bin"));
    auto user = [&](uint32_t lba) { return bin.substr((size_t)lba * 2352 + 24, 2048); };
    const std::string pvd = user(16);
    EXPECT_EQ(pvd.substr(1, 5), "CD001");
    const std::string root = user(le32(pvd, 156 + 2));
    for (size_t at = 0; at < root.size() && root[at];) {
        const size_t len = (uint8_t)root[at];
        const std::string id = root.substr(at + 33, (uint8_t)root[at + 32]);
        if (id == name + ";1") return le32(root, at + 2);
        at += len;
    }
    ADD_FAILURE() << name << " is not on the disc";
    return 0;
}

// The package: the title write in the executable, "FRAME" to "TICKS" on the
// executable's sector of the disc, and the test plug-in; off until enabled.
std::string roundtrip_manifest(const std::string& version = "1.0.0")
{
    const std::string exe = qtest::read_file(qtest::guest_path("demo.exe"));
    const size_t frame = exe.find("FRAME ");
    EXPECT_NE(frame, std::string::npos);
    const uint64_t disc_offset = (uint64_t)demo_disc_file_lba("QRIN_000.01") * 2048 + frame;
    char address[16];
    std::snprintf(address, sizeof address, "0x%08X", qtest::demo_title_address());
    return "format_version = 7\nid = \"roundtrip\"\nversion = \"" + version +
           "\"\nname = \"Round trip\"\n[[target]]\ngame_id = \"QRIN-00001\"\n"
           "[[feature]]\nid = \"main\"\nname = \"Main\"\ndefault_enabled = false\n"
           "[[patch]]\nfeature = \"main\"\ntarget = \"main_exe\"\naddress = " +
           address + "\nexpected = \"" + hex("QUARRIN") + "\"\nreplace = \"" + hex("PATCHED") +
           "\"\n[[patch]]\nfeature = \"main\"\ntarget = \"disc_user\"\noffset = " + std::to_string(disc_offset) +
           "\nexpected = \"" + hex("FRAME") + "\"\nreplace = \"" + hex("TICKS") +
           "\"\n[[plugin]]\nfeature = \"main\"\nid = \"test.tint\"\n";
}

ZipKit roundtrip_archive(const std::string& manifest = roundtrip_manifest())
{
    ZipKit k;
    k.add(ZipKitEntry::file("manifest.toml", manifest, true)).add(ZipKitEntry::file("readme.txt", "Round trip.\n"));
    return k;
}

struct Demo {
    qtest::DemoInstall in{"", k_program};
    std::string mods = in.dir.file("mods");

    qtest::RunResult mod_manager(const std::vector<std::string>& args) const
    {
        std::vector<std::string> all = {"--mods", mods};
        all.insert(all.end(), args.begin(), args.end());
        return qtest::run_program(qtest::tool_path("mod-manager"), all);
    }
    // A headless run to the picture at kShotVblank, kept as <name>.display.png
    // (and its VRAM as <name>.vram); the run's output.
    std::string shot(const std::string& name) const
    {
        qtest::Child child;
        if (!child.start({in.exe, "--headless"},
                         {"DISPLAY=", "SDL_AUDIODRIVER=dummy", "PSX_LANG=en",
                          "QUARRIN_TEST_SHOT=" + std::to_string(kShotVblank) + ":" + in.dir.file(name)},
                         in.dir.path(), in.dir.file(name + ".log"))) {
            ADD_FAILURE() << "the program did not start";
            return "";
        }
        const bool done = child.wait_for("quarrin: test screenshot at vblank", 180s);
        const int status = child.terminate(done ? 30s : 5s, done ? 0 : 15);
        EXPECT_TRUE(done && status == 0) << child.output();
        return child.output();
    }
    std::string png(const std::string& name) const { return in.dir.file(name + ".display.png"); }
};

// Where the modded picture may differ from stock, and must in each region:
// the title's cells 0-6 ("PATCHED") and 14-18 ("TICKS"), the subtitle line,
// the bottom line (the plug-in's colour) and the title's cell 11, the O of
// "DEMO" drawn from the patched glyph. A cell is 6 x 8 pixels from (8, 8):
// the 5 x 7 glyph and its shadow.
struct Region {
    const char* what;
    int x0, y0, x1, y1;
};
const Region kRegions[] = {
    {"title cells 0-6", 8, 8, 8 + 7 * 6, 16},
    {"title cells 14-18", 8 + 14 * 6, 8, 8 + 19 * 6, 16},
    {"the patched O of the title", 8 + 11 * 6, 8, 8 + 12 * 6, 16},
    {"the subtitle line", 0, 20, 320, 28},
    {"the bottom line", 0, 224, 320, 232},
};

void expect_differences_only_in_the_regions(const std::string& stock, const std::string& modded)
{
    if (const char* keep = std::getenv("QUARRIN_KEEP_SHOTS")) {
        fs::copy_file(stock, std::string(keep) + ".stock.png", fs::copy_options::overwrite_existing);
        fs::copy_file(modded, std::string(keep) + ".modded.png", fs::copy_options::overwrite_existing);
    }
    int per_region[std::size(kRegions)] = {};
    int outside = 0;
    for (const auto& [x, y] : qtest::picture_differences(stock, modded)) {
        bool inside = false;
        for (size_t r = 0; r < std::size(kRegions); ++r) {
            const Region& g = kRegions[r];
            if (x >= g.x0 && x < g.x1 && y >= g.y0 && y < g.y1) {
                ++per_region[r];
                inside = true;
            }
        }
        if (!inside && ++outside <= 5) ADD_FAILURE() << "pixel " << x << "," << y << " differs";
    }
    EXPECT_EQ(outside, 0);
    for (size_t r = 0; r < std::size(kRegions); ++r) EXPECT_GT(per_region[r], 0) << kRegions[r].what << " is unchanged";
}

// The font cell of the O in a VRAM dump, as the hex of its 16 pixels.
std::string glyph_pixels(const std::string& vram_file)
{
    const std::string vram = qtest::read_file(vram_file);
    std::string px;
    for (int row = 0; row < 8; ++row) px += vram.substr(((size_t)(kGlyphY + row) * 1024 + kGlyphX) * 2, 4);
    return hex(px);
}

}  // namespace

TEST(DemoModRoundTrip, InstalledShownRemoved)
{
    if (!qtest::demo_built()) GTEST_SKIP() << "the BIOS and the demo disc were not built";
    if (!*k_program || !fs::exists(k_program)) GTEST_SKIP() << "the test build of the program was not built";
    Demo demo;

    // 1. The stock picture, then the package and the translation.
    std::string out = demo.shot("stock");
    const std::string stock_glyph = glyph_pixels(demo.in.dir.file("stock.vram"));
    ASSERT_NE(stock_glyph, std::string(32, '0')) << "the font is in VRAM";

    const std::string archive = demo.in.dir.file("roundtrip.zip");
    roundtrip_archive().write(archive);
    qtest::RunResult r = demo.mod_manager({"install", archive});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "installed roundtrip 1.0.0\n");
    r = demo.mod_manager({"enable", "roundtrip", "main"});
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string fp = qtest::demo_plan_fingerprint(demo.mods, k_mod_manager);
    ASSERT_EQ(fp.size(), 64u);

    // The O's glyph filled: its 5 x 7 texels in index 1, the eighth row and
    // the columns past the fifth clear.
    std::string filled;
    for (int row = 0; row < 8; ++row) filled += row < 7 ? "11110100" : "00000000";
    const std::string folder = demo.in.dir.file("translations");
    fs::create_directories(folder);
    qtest::write_file(folder + "/demo.toml",
                      "[[entry]]\nsrc_hex = \"" + hex(kSubtitle) + "\"\nen = \"QUARRIN DEMO\"\n\n[[vram_patch]]\nx = " +
                          std::to_string(kGlyphX) + "\ny = " + std::to_string(kGlyphY) + "\nw = 2\nh = 8\nsrc_hex = \"" +
                          stock_glyph + "\"\nen_hex = \"" + filled + "\"\n");

    // 2. The modded picture.
    out = demo.shot("modded");
    EXPECT_NE(out.find("quarrin: applied mod plan " + fp + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("quarrin: test.tint activated with colour F04040\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[xlate] loaded 1 entries + 0 glyph-labels + 1 vram-patches + 0 msg-inplace from 1 file(s) in " +
                       folder + " (lang=en apply=on)\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(glyph_pixels(demo.in.dir.file("modded.vram")), filled);
    expect_differences_only_in_the_regions(demo.png("stock"), demo.png("modded"));

    // 3. Uninstalled and the translation removed: the stock picture again.
    r = demo.mod_manager({"uninstall", "roundtrip", "1.0.0"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(fs::exists(demo.mods + "/installed/roundtrip/1.0.0"));
    fs::remove(folder + "/demo.toml");
    out = demo.shot("removed");
    EXPECT_NE(out.find("quarrin: mod selection kept but inactive: roundtrip is not in this build's mod catalog\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("applied mod plan"), std::string::npos) << out;
    EXPECT_TRUE(qtest::picture_differences(demo.png("stock"), demo.png("removed")).empty());

    // 4. Damaged and hostile archives: refused, the mods folder as it was.
    const std::string good = roundtrip_archive().bytes();
    const std::string overlay_manifest =
        roundtrip_manifest() + "[[overlay]]\nfeature = \"main\"\ntarget = \"disc_user\"\noffset = 0\nfile = "
                               "\"payload.bin\"\nsha256 = \"" +
        QuarrinV4::fingerprint_text("other bytes") + "\"\n";
    struct Hostile {
        const char* what;
        std::function<std::string()> archive;
        std::string message;
    } hostile[] = {
        {"an entry climbing out", [] { return roundtrip_archive().add(ZipKitEntry::file("../../x.so", "x")).bytes(); },
         "unsafe ZIP path: ../../x.so"},
        {"a flipped CRC",
         [] {
             ZipKit k = roundtrip_archive();
             k.entries[1].crc32 = 0x12345678u;
             return k.bytes();
         },
         "ZIP entry checksum failed: readme.txt"},
        {"cut in half", [&] { return good.substr(0, good.size() / 2); }, "ZIP end record is missing"},
        {"a declared size over the limit",
         [] {
             ZipKit k = roundtrip_archive();
             k.entries[1].uncompressed_size = 0x10000001u;
             return k.bytes();
         },
         "expanded archive exceeds the size limit"},
        {"a version climbing out", [] { return roundtrip_archive(roundtrip_manifest("1.0.0-x/../../up")).bytes(); },
         "unsafe package version: 1.0.0-x/../../up"},
        {"an overlay unlike its digest",
         [&] {
             return roundtrip_archive(overlay_manifest).add(ZipKitEntry::file("payload.bin", "overlay bytes")).bytes();
         },
         "{staging}/manifest.toml: overlay payload checksum failed"},
    };
    // The installer keeps an empty staging folder; it counts as nothing.
    auto digest = [&] {
        auto d = qtest::tree_digest(demo.mods);
        if (fs::is_directory(demo.mods + "/.staging") && fs::is_empty(demo.mods + "/.staging")) d.erase(".staging");
        return d;
    };
    const auto before = digest();
    for (const Hostile& h : hostile) {
        const std::string bytes = h.archive();
        qtest::write_file(archive, bytes);
        r = demo.mod_manager({"install", archive});
        std::string message = h.message;
        if (const size_t at = message.find("{staging}"); at != std::string::npos)
            message.replace(at, 9, demo.mods + "/.staging/install-" +
                                       std::to_string(crc32_compute(bytes.data(), bytes.size())));
        EXPECT_EQ(r.status, 1) << h.what;
        EXPECT_EQ(r.output, "mod-manager: " + message + "\n") << h.what;
        EXPECT_EQ(digest(), before) << h.what;
    }
    out = demo.shot("refused");
    EXPECT_TRUE(qtest::picture_differences(demo.png("removed"), demo.png("refused")).empty());
}
