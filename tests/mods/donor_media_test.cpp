// Donor media and resource preparation: files and cartridge images checked by
// size and SHA-256 (swapped cartridge images hashed as the big-endian image),
// the data track of a disc kit disc in its cue/bin and 2048-byte forms, each
// refusal with its message; and media preparers registered by the test,
// whose outputs become resource paths all or nothing.
#include "mods/donor_media.h"
#include "mods/mod_helpers.h"
#include "mods/mod_package_manager.h"
#include "mods/plugin_registry.h"

#include "tests/kit/disc_kit.h"
#include "tests/kit/paths.h"
#include "tests/mods/catalogue_builder.h"

#include <functional>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace QuarrinV4;
using modtest::PackageBuilder;

namespace {

// Gives "ok" on success and the refusal text otherwise. The error starts as "stale", so a
// successful load must clear it, and the bytes must be there exactly when the call succeeds.
std::string load_error(const std::string& path, const std::string& format, uint64_t size, const std::string& sha)
{
    std::shared_ptr<const std::vector<uint8_t>> media;
    std::string error = "stale";
    const bool ok = load_mod_media(path, format, size, sha, media, &error);
    EXPECT_EQ(ok, error.empty());
    EXPECT_EQ(ok, media != nullptr) << "no bytes without success";
    return ok ? "ok" : error;
}

// For loads that must succeed. A failed load is reported here and yields an empty vector, so the
// caller's comparison fails as well instead of reading through a null pointer.
std::vector<uint8_t> loaded(const std::string& path, const std::string& format, uint64_t size, const std::string& sha)
{
    std::shared_ptr<const std::vector<uint8_t>> media;
    std::string error;
    EXPECT_TRUE(load_mod_media(path, format, size, sha, media, &error)) << error;
    return media ? *media : std::vector<uint8_t>();
}

// A 256-byte image that opens with the big-endian marker 80 37 12 40. From index 4 on each byte is
// i * 7 + 3 cut to 8 bits (31, 38, 45, ...). As 7 is odd, no value repeats in that run, so a byte
// moved to the wrong place there changes the text.
std::string rom_image()
{
    std::string rom = std::string("\x80\x37\x12\x40", 4);
    for (int i = 4; i < 256; ++i) rom += (char)(i * 7 + 3);
    return rom;
}

// Exchanges the bytes of each pair, so 80 37 12 40 becomes 37 80 40 12. The length must be even,
// because the loop touches s[i + 1] without a check. The argument is a copy, which leaves the
// caller's image alone.
std::string swapped16(std::string s)
{
    for (size_t i = 0; i < s.size(); i += 2) std::swap(s[i], s[i + 1]);
    return s;
}

// Reverses each group of four bytes, so 80 37 12 40 becomes 40 12 37 80. The length must be a
// multiple of 4.
std::string swapped32(std::string s)
{
    for (size_t i = 0; i < s.size(); i += 4) {
        std::swap(s[i], s[i + 3]);
        std::swap(s[i + 1], s[i + 2]);
    }
    return s;
}

}  // namespace

TEST(DonorMedia, FilesAndCartridgeImages)
{
    qtest::TempDir dir;
    const std::string rom = rom_image();
    const std::string sha = fingerprint_text(rom);
    qtest::write_file(dir.file("be.z64"), rom);
    qtest::write_file(dir.file("16.v64"), swapped16(rom));
    qtest::write_file(dir.file("32.n64"), swapped32(rom));
    // One size and one hash serve all three files, because the loader puts the bytes in big-endian
    // order before it hashes them.
    for (const char* name : {"be.z64", "16.v64", "32.n64"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> bytes = loaded(dir.file(name), "n64-rom", rom.size(), sha);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), rom) << "normalised to big-endian order";
    }
    // With the format "file" no reordering happens, so the swapped image needs the hash of its own
    // swapped bytes.
    EXPECT_EQ(loaded(dir.file("16.v64"), "file", rom.size(), fingerprint_text(swapped16(rom))).size(), rom.size())
        << "a plain file is taken as it is";

    // Each of these two files breaks one size rule only: 66 bytes is over the minimum of 64 but
    // leaves 2 over when divided by 4, while 60 bytes divides evenly but is too short.
    qtest::write_file(dir.file("odd.z64"), rom.substr(0, 66));
    qtest::write_file(dir.file("tiny.z64"), rom.substr(0, 60));
    std::string unknown = rom;
    // The header now reads 12 37 12 40, which is none of the three known orders. The length stays
    // 256, so the size checks pass first.
    unknown[0] = 0x12;
    qtest::write_file(dir.file("unknown.z64"), unknown);
    // The size and hash are what the caller declares, not what the file has; error is the exact
    // text expected back.
    struct Row {
        const char* name;
        std::string path, format;
        uint64_t size;
        std::string sha, error;
    };
    std::string upper = sha;
    for (char& c : upper) c = (char)toupper(c);
    // Each row gets past the checks before the one it names. The upper-case row points at an
    // absent file, which would give the size message if the arguments were not checked first. The
    // ROM rows carry a hash that does not match their bytes, so their messages also show that
    // length and byte order are judged before the hash.
    const std::vector<Row> rows = {
        {"upper-case SHA-256 (checked before the file is opened)", dir.file("absent"), "file", 4, upper,
         "invalid donor size or SHA-256"},
        {"size 0", dir.file("be.z64"), "file", 0, sha, "invalid donor size or SHA-256"},
        {"past 512 MiB", dir.file("be.z64"), "file", kModMaxDonorSize + 1, sha, "invalid donor size or SHA-256"},
        {"short SHA-256", dir.file("be.z64"), "file", 256, sha.substr(1), "invalid donor size or SHA-256"},
        {"wrong size", dir.file("be.z64"), "file", 255, sha, "donor file size does not match"},
        {"missing file", dir.file("absent"), "n64-rom", 256, sha, "donor file size does not match"},
        {"a folder", dir.path(), "file", 4096, sha, "donor file size does not match"},
        {"not a multiple of 4", dir.file("odd.z64"), "n64-rom", 66, sha, "invalid N64 ROM size"},
        {"under 64 bytes", dir.file("tiny.z64"), "n64-rom", 60, sha, "invalid N64 ROM size"},
        {"unknown byte order", dir.file("unknown.z64"), "n64-rom", 256, sha, "unrecognized N64 ROM byte order"},
        {"other bytes", dir.file("16.v64"), "file", 256, sha, "donor SHA-256 does not match"},
        {"unknown format", dir.file("be.z64"), "folder", 256, sha, "unsupported donor media format"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(load_error(row.path, row.format, row.size, row.sha), row.error);
    }
}

TEST(DonorMedia, TheDataTrackOfADiscInEveryForm)
{
    namespace disc = qtest::disc;
    qtest::TempDir dir;
    const disc::KitDisc kit = disc::write_kit_disc(dir.path());
    const std::string user = disc::cooked_bytes(disc::kit_data_track());
    // The rows below count in 2048-byte sectors of user data, so the test stops here if the cooked
    // track has another length.
    ASSERT_EQ(user.size(), kit.data_sectors * 2048u);
    const std::string sha = fingerprint_text(user);
    qtest::write_file(dir.file("cooked.iso"), user);

    // The cue sheet leads to raw sectors and the .iso holds user data alone, yet both must load as
    // the same bytes under the same hash.
    for (const std::string& image : {kit.cue, dir.file("cooked.iso")}) {
        SCOPED_TRACE(image);
        const std::vector<uint8_t> bytes = loaded(image, "psx-disc", user.size(), sha);
        // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print both whole tracks on
        // a mismatch.
        EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == user) << "the data track alone, up to the audio pregap";
    }

    // A sheet that calls the data track audio; a mode-0 (gap) sector where the volume descriptor should be.
    qtest::write_file(dir.file("audio-first.cue"), "FILE \"game (Track 1).bin\" BINARY\n  TRACK 01 AUDIO\n"
                                                   "    INDEX 01 00:00:00\n");
    std::string raw = qtest::read_file(kit.bin1);
    // Raw sectors are 2352 bytes, so sector 16, where ISO 9660 puts its first volume descriptor,
    // covers bytes 37632 to 39983. Zeroing all of it also clears the mode byte.
    std::fill(raw.begin() + 16 * 2352, raw.begin() + 17 * 2352, '\0');
    qtest::write_file(dir.file("gap.bin"), raw);
    // Twenty empty sectors are enough to include sector 16, so the refusal comes from the missing
    // descriptor and not from a short file.
    qtest::write_file(dir.file("not-iso.iso"), std::string(20 * 2048, '\0'));
    struct Row {
        const char* name;
        std::string image;
        uint64_t size;
        std::string error;
    };
    // The loop passes the good track's hash for every row, and none of the messages is about the
    // hash: size, volume and sector checks all come before it. The second row declares a single
    // sector too many, 2048 bytes, and is refused although the disc itself is good.
    const std::vector<Row> rows = {
        {"first track audio", dir.file("audio-first.cue"), user.size(), "donor data-track size does not match"},
        {"declared one sector more", kit.cue, user.size() + 2048, "donor data-track size does not match"},
        {"no volume descriptor", dir.file("not-iso.iso"), 20 * 2048, "donor disc is not a 2048-byte ISO9660 volume"},
        {"a gap sector", dir.file("gap.bin"), user.size(), "donor volume contains a non-data sector"},
        {"no image", dir.file("absent.cue"), user.size(), "cannot open donor disc"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(load_error(row.image, "psx-disc", row.size, sha), row.error);
    }
}

namespace {

// Selections as text, for "unchanged" checks.
std::string dump(const std::map<std::string, ModSelection>& selections)
{
    // Covers versions, on/off flags, option values and resource paths, so an output path that
    // slipped into a selection shows up as a changed "res" line. The outer map is walked in key
    // order, which makes equal selections give equal text.
    std::string s;
    for (const auto& [id, sel] : selections) {
        s += id + " v=" + sel.version + " e=" + std::to_string(sel.enabled) + "\n";
        for (const auto& [k, v] : sel.values) s += "  " + k + "=" + v + "\n";
        for (const auto& [fid, f] : sel.features) {
            // The two flags are printed side by side: "01" is a feature explicitly switched off,
            // "00" one left to its default.
            s += "  [" + fid + "] " + std::to_string(f.enabled) + std::to_string(f.enabled_set) + "\n";
            for (const auto& [k, v] : f.values) s += "    " + k + "=" + v + "\n";
            for (const auto& [k, v] : f.resources) s += "    res " + k + "=" + v + "\n";
        }
    }
    return s;
}

// A package whose feature "f" (on by default) has an input resource "src"
// (required) and a verified output "out" (required), prepared by `preparer`.
void preparing_package(ModPackageManager& m, const std::string& id, const std::string& preparer,
                       const std::string& game = "*")
{
    PackageBuilder(id, "1.0.0")
        .feature("f", true)
        .target(game)
        .with([&](ModPackage& p) {
            p.format_version = 9;
            // Messages about a package begin with this name and not with its id, so package "b" is
            // reported as "Pretty b: ...".
            p.name = "Pretty " + id;
            p.prepare = preparer;
            ModResource src;
            src.feature = "f";
            src.id = "src";
            // The label is what a person is told to select: a missing input gives "select Source",
            // and a missing output gives "omitted Output".
            src.label = "Source";
            src.required = true;
            // Marks the resource as something the preparer reads. A preparer that returns "src"
            // among its outputs is refused for it.
            src.input_only = true;
            // The copy keeps the feature, the label and input_only. With nothing selected for it,
            // the preparer still finds the key "extra" in its inputs, holding an empty path.
            ModResource optional_src = src;
            optional_src.id = "extra";
            optional_src.required = false;
            ModResource out;
            out.feature = "f";
            out.id = "out";
            out.label = "Output";
            out.required = true;
            // Three bytes is the length of the "abc" that the preparers in these tests write.
            out.size = 3;
            out.sha256 = std::string(64, 'c');
            p.resources = {src, optional_src, out};
        })
        .into(m);
    // Only the input path is stored. The enabled flags stay untouched, so the feature is on
    // through its own default.
    m.selections[id].features["f"].resources["src"] = "/donor/" + id + ".bin";
}

using Outputs = std::map<std::string, fs::path>;

}  // namespace

TEST(ResourcePreparation, OutputsBecomeResourcePathsAllOrNothing)
{
    qtest::TempDir dir;
    const fs::path imports = dir.file("imports");
    std::vector<std::string> calls;
    // The registry is shared by the whole process. It is emptied at the start and again at the
    // end, because the preparer below holds references to this test's local variables and must not
    // outlive them.
    media_preparers().clear();
    // Writes "<package>.out" into the imports folder and returns it.
    ASSERT_TRUE(mod_register_media_preparer("good", [&](const ModPrepareContext& c, Outputs& out, std::string&) {
        // Writes the whole context down as one line, so a single comparison below covers the ids,
        // the disc, the base folder and both inputs.
        calls.push_back(c.package.id + "/" + c.feature + " disc=" + c.disc_path.string() + " base=" +
                        c.base_dir.string() + " src=" + c.inputs.at("src").string() + " extra=[" +
                        c.inputs.at("extra").string() + "]");
        // Nothing earlier in the test has made the imports folder, so the preparer creates it
        // before writing.
        fs::create_directories(c.imports_dir);
        const fs::path file = c.imports_dir / (c.package.id + ".out");
        qtest::write_file(file, "abc");
        // The key is the id of the declared resource, and it decides which resource receives the
        // path.
        out["out"] = file;
        return true;
    }));
    // The manager's root is base/mods, and the preparer must be given its parent, base, as the
    // base folder.
    ModPackageManager m(dir.file("base/mods"));
    preparing_package(m, "a", "good");
    preparing_package(m, "other.game", "good", "OTHER");  // skipped: not for this game
    std::string error;
    ASSERT_TRUE(m.prepare_resources("G", "/discs/game.cue", imports, &error)) << error;
    // An ASSERT, since calls[0] is read next and would be out of bounds if no preparer had run.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], "a/f disc=/discs/game.cue base=" + dir.file("base") + " src=/donor/a.bin extra=[]");
    EXPECT_EQ(m.selections["a"].features["f"].resources.at("out"), (imports / "a.out").string());
    EXPECT_EQ(m.selections["other.game"].features["f"].resources.count("out"), 0u);
    EXPECT_FALSE(fs::exists(m.state_path())) << "nothing is saved here";
    media_preparers().clear();
}

TEST(ResourcePreparation, EveryFailureLeavesTheSelectionsAsTheyWere)
{
    qtest::TempDir dir;
    const fs::path imports = dir.file("imports");
    using Preparer = std::function<bool(const ModPrepareContext&, Outputs&, std::string&)>;
    // The id is both the key of the output and the file's extension, so package b with "bogus"
    // gives b.bogus. The file is written each time, which leaves the key as the only thing to
    // object to.
    const auto write_output = [](const ModPrepareContext& c, Outputs& out, const std::string& id) {
        fs::create_directories(c.imports_dir);
        out[id] = c.imports_dir / (c.package.id + "." + id);
        qtest::write_file(out[id].string(), "abc");
    };
    // One way for package b to fail, with the exact text expected back.
    struct Row {
        const char* name;
        Preparer second;  // the preparer of package "b"; package "a" always succeeds first
        std::string error;
        // When true, "second" is never registered, so the null function of that row is not used.
        bool unregistered = false;
        bool no_input = false;
    };
    // The lambdas that only throw spell out their bool result; without it they would return void
    // and could not convert to Preparer. Text that a preparer reports itself gets the package name
    // in front, a standard exception gives its bare text, and a thrown int gives a general
    // message.
    const std::vector<Row> rows = {
        {"not installed", nullptr, "Pretty b: media preparer is not installed", true},
        {"required input not selected (the preparer is not called)",
         [](auto&, auto&, auto&) -> bool { throw std::logic_error("called"); }, "Pretty b: select Source", false, true},
        {"refused with its text",
         [](auto&, auto&, std::string& e) {
             e = "donor is the wrong region";
             return false;
         },
         "Pretty b: donor is the wrong region"},
        {"undeclared output",
         [&](auto& c, auto& o, auto&) {
             // A good output goes first, so the row shows that one undeclared key spoils the whole
             // result.
             write_output(c, o, "out");
             write_output(c, o, "bogus");
             return true;
         },
         "preparer returned an undeclared or unverified output"},
        {"an input returned as output",
         [&](auto& c, auto& o, auto&) {
             write_output(c, o, "out");
             // "src" is declared, but as an input only, so being declared is not enough to be
             // returned.
             write_output(c, o, "src");
             return true;
         },
         "preparer returned an undeclared or unverified output"},
        {"required output omitted", [](auto&, auto&, auto&) { return true; }, "Pretty b: preparer omitted Output"},
        {"throws a standard exception", [](auto&, auto&, auto&) -> bool { throw std::runtime_error("disk full"); },
         "disk full"},
        {"throws something else", [](auto&, auto&, auto&) -> bool { throw 7; }, "Pretty b: media preparer failed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from an empty registry and sees only the preparers it registers itself.
        media_preparers().clear();
        ASSERT_TRUE(mod_register_media_preparer("first", [&](auto& c, auto& o, auto&) {
            write_output(c, o, "out");
            return true;
        }));
        if (!row.unregistered) {
            ASSERT_TRUE(mod_register_media_preparer("second", row.second));
        }
        ModPackageManager m(dir.file("mods"));
        preparing_package(m, "a", "first");
        preparing_package(m, "b", "second");
        // If a's result were stored before b failed, this path would be replaced by the one in the
        // imports folder and the dump would differ.
        m.selections["a"].features["f"].resources["out"] = "/earlier/a.out";
        // Were b's preparer called all the same, its exception would surface as the text "called"
        // instead of the request to select Source.
        if (row.no_input) m.selections["b"].features["f"].resources.erase("src");
        const std::string before = dump(m.selections);
        std::string error;
        EXPECT_FALSE(m.prepare_resources("G", "/disc.cue", imports, &error));
        EXPECT_EQ(error, row.error);
        EXPECT_EQ(dump(m.selections), before) << "package a's outputs are discarded too";
        EXPECT_FALSE(m.prepare_resources("G", "/disc.cue", imports, nullptr)) << "a null error pointer is allowed";
    }
    media_preparers().clear();
}
