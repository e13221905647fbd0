// The mod disc layer through the CD-ROM's image facade, as the drive reads:
// committed disc writes on a Mode 2 Form 1 cue/bin and on the same volume as
// a 2048-byte image, the guard that turns every patch off, the effective
// disc's files, and the extents and CD-audio tracks plug-ins append during
// activation. Each test runs in its own process (one runtime state each).
#include "mods/disc_hooks.h"
#include "mods/disc_layer.h"
#include "mods/mod_helpers.h"
#include "mods/mod_package_manager.h"
#include "mods/mod_runtime.h"
#include "mods/plugin_registry.h"
#include "mods/runtime_state.h"
#include "mods/selection_rules.h"

#include "cdrom/iso_interface.h"
#include "tests/kit/child_process.h"
#include "tests/kit/disc_kit.h"
#include "tests/mods/plugin_session.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace disc = qtest::disc;
using namespace QuarrinV4;

namespace {

// Volume pads its image to this length, so 300 is also the first address behind the disc, where
// appended extents begin.
constexpr uint32_t kVolumeSectors = 300;
// 3000 is 2048 + 952: the file fills one sector and leaves 1096 bytes of padding in its second.
constexpr uint32_t kFileBytes = 3000;

std::string file_bytes()
{
    std::string b(kFileBytes, '\0');
    // i * 7 alone repeats every 256 bytes; adding i / 256 shifts each block by one. Byte 0 is 0
    // and byte 2048 is 8, so the file's two sectors cannot be mistaken for each other.
    for (uint32_t i = 0; i < kFileBytes; ++i) b[i] = (char)(i * 7 + i / 256);
    return b;
}

// A 300-sector volume with DATA/FILE.BIN (two sectors) and DATA/SUB/DEEP.TXT.
struct Volume {
    // Kept as plain user sectors so that a test can falsify a directory record before write_images
    // encodes them.
    std::vector<disc::UserSector> user;
    uint32_t file_lba = 0, data_lba = 0, root_lba = 0;
    Volume()
    {
        disc::IsoBuilder b;
        b.add_file("SYSTEM.CNF", disc::system_cnf());
        b.add_file("DATA/FILE.BIN", file_bytes());
        b.add_file("DATA/SUB/DEEP.TXT", "deep");
        b.set_min_sectors(kVolumeSectors);
        user = b.build();
        // The addresses are asked for after build(), which lays the volume out.
        file_lba = b.lba_of("DATA/FILE.BIN");
        data_lba = b.lba_of("DATA");
        root_lba = b.root_lba();
    }
};

std::string hex(const std::string& bytes)
{
    return hex_bytes(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// The offset counts user bytes from the start of the disc, 2048 to a sector: byte 100 of LBA 25 is
// 25 * 2048 + 100 = 51300. `expected` is the guard, compared with the stock bytes before `replace`
// goes in.
std::string disc_user_patch(uint64_t offset, const std::string& expected, const std::string& replace)
{
    return "[[patch]]\nfeature = \"main\"\ntarget = \"disc_user\"\noffset = " + std::to_string(offset) +
           "\nexpected = \"" + hex(expected) + "\"\nreplace = \"" + hex(replace) + "\"\n";
}

// The images of a volume: a cue sheet with one Mode 2 Form 1 bin, and the
// same sectors cooked.
struct Images {
    std::string cue, bin, iso;
};

// Both images come from the same sector list, so an LBA taken from Volume holds for either. The
// sheet names its bin without a folder, so the two files have to stay side by side.
Images write_images(const qtest::TempDir& tmp, const std::vector<disc::UserSector>& user)
{
    Images im{tmp.file("disc.cue"), tmp.file("disc.bin"), tmp.file("disc.iso")};
    qtest::write_file(im.bin, disc::encode_mode2_form1(user, 0));
    qtest::write_file(im.cue, disc::cue_text({{"disc.bin", {disc::CueTrackSpec{1, "MODE2/2352"}}}}));
    qtest::write_file(im.iso, disc::cooked_bytes(user));
    return im;
}

// A mods session whose package "p" carries `more`, committed on `image`.
struct DiscSession : qtest::PluginSession {
    std::string commit_on(const std::string& image)
    {
        std::string error;
        return mod_runtime_commit(image, error, true) ? "ok" : error;
    }
    // Writes the package, then initializes, then commits. Disc patches are still off afterwards; a
    // test turns them on with mod_runtime_enable_disc_patches(). The ASSERT leaves this helper
    // alone, and the calling test goes on.
    void start(const std::string& more, const std::string& image, const std::vector<std::string>& plugins = {})
    {
        put("p", qtest::plugin_package("p", plugins, more));
        init();
        ASSERT_EQ(commit_on(image), "ok");
    }
};

// What the test plug-in "t.disc" does when it is activated.
std::function<void()> g_activate;

void register_disc_plugin()
{
    // Clearing first lets a test that starts several sessions register the same id again.
    mod_clear_plugins_for_tests();
    ASSERT_TRUE(mod_register_activation_plugin("t.disc", [] {
        if (g_activate) g_activate();
    }));
}

// A resource "res" of `bytes`, selected for package "p" (whose plug-in is
// "t.disc"), committed on `image` and activated running `activate`.
void activate_with_resource(DiscSession& s, const std::string& image, const std::string& bytes,
                            std::function<void()> activate)
{
    register_disc_plugin();
    // Verified media came with format 8.
    std::string manifest = qtest::plugin_package("p", {"t.disc"},
                                     "[[resource]]\nfeature = \"main\"\nid = \"res\"\nlabel = \"Res\"\nsize = " +
                                         std::to_string(bytes.size()) + "\nsha256 = \"" + fingerprint_text(bytes) +
                                         "\"\n");
    // "format_version = 7" is 18 characters long. If the package text no longer contained it, find
    // would give npos and replace would throw.
    manifest.replace(manifest.find("format_version = 7"), 18, "format_version = 8");
    s.put("p", manifest);
    qtest::write_file(s.tmp.file("res.bin"), bytes);
    s.init();
    // A second manager on the same folder makes the selection a user would make. It reaches the
    // runtime through the saved state, which is why init() runs again after save_state().
    ModPackageManager m(s.mods);
    ASSERT_TRUE(m.scan());
    ASSERT_TRUE(m.set_feature_resource_path("p", "main", "res", s.tmp.file("res.bin")));
    ASSERT_TRUE(m.save_state());
    s.init();
    ASSERT_EQ(s.commit_on(image), "ok");
    // The closures capture the test's locals by reference. The function is set just for the
    // activation call and cleared right after, so it cannot be run once those locals are gone.
    g_activate = std::move(activate);
    mod_runtime_activate_plugins();
    g_activate = nullptr;
}

// Extent sector k: the subheader twice, then bytes that differ per sector.
std::string extent_sector(uint32_t k, bool copies_agree = true)
{
    // The lengths of 4 are needed because the text contains zero bytes. A sector here is 4 + 4 +
    // 2328 = 2336 bytes, a raw sector without its 16 bytes of sync and header; user data starts at
    // byte 8. With copies_agree false the second subheader differs in one byte.
    std::string b = std::string("\x00\x00\x08\x00", 4) + std::string(copies_agree ? "\x00\x00\x08\x00" : "\x00\x01\x08\x00", 4);
    for (uint32_t i = 0; i < 2328; ++i) b += (char)(k * 31 + i);
    return b;
}

// Owns the open image and closes it at the end of the scope. Reads go through the iso_* functions,
// so they see whatever the mod layer does at that moment.
struct Handle {
    iso_handle h;
    explicit Handle(const std::string& path) : h(iso_open(path.c_str())) {}
    ~Handle() { iso_close(h); }
    std::string cooked(uint32_t lba) const
    {
        std::string s(2048, '\0');
        // A failed read becomes an 8-character text, which cannot equal a 2048-byte sector, so the
        // comparison in the test reports it.
        return iso_read_sector(h, lba, (uint8_t*)s.data(), 2048) ? s : std::string("(failed)");
    }
    std::string raw(uint32_t lba) const
    {
        std::string s(2352, '\0');
        return iso_read_raw_sector(h, lba, (uint8_t*)s.data(), 2352) ? s : std::string("(failed)");
    }
};

// Asks for the size with no buffer, then reads into one of exactly that size. Both steps must
// succeed and agree on the length; otherwise a text naming the failed step is returned.
std::string read_file_through_layer(const char* path)
{
    uint32_t size = 0;
    if (!psx_mod_read_disc_file(path, nullptr, 0, &size)) return "(size query failed)";
    std::string out(size, '\0');
    uint32_t got = 0;
    if (!psx_mod_read_disc_file(path, out.data(), size, &got) || got != size) return "(read failed)";
    return out;
}

}  // namespace

TEST(DiscLayer, AUserWriteReadsTheSameThroughEveryPath)
{
    for (const bool cooked_image : {false, true}) {
        SCOPED_TRACE(cooked_image ? "2048-byte image" : "cue/bin");
        DiscSession s;
        const Volume v;
        const Images im = write_images(s.tmp, v.user);
        const std::string image = cooked_image ? im.iso : im.cue;
        const std::string stock = file_bytes();
        // "FRAME" 100 bytes into the file's first sector, stock bytes as expected.
        s.start(disc_user_patch((uint64_t)v.file_lba * 2048 + 100, stock.substr(100, 5), "TICKS"), image);

        // The handle is opened before the patches are enabled and used again afterwards: the layer
        // works at each read, not when the image is opened.
        Handle d(image);
        ASSERT_TRUE(d.h);
        const std::string before = d.cooked(v.file_lba);
        EXPECT_EQ(before.substr(100, 5), stock.substr(100, 5)) << "nothing is patched before the session enables it";
        mod_runtime_enable_disc_patches();

        std::string want = stock.substr(0, 2048);
        want.replace(100, 5, "TICKS");
        EXPECT_EQ(d.cooked(v.file_lba), want);
        // The second sector holds the last 952 bytes of the file and 1096 zeros.
        EXPECT_EQ(d.cooked(v.file_lba + 1), stock.substr(2048) + std::string(2048 - (kFileBytes - 2048), '\0'));
        if (!cooked_image) {
            // The raw pass chains the user pass on a Form 1 sector: the same
            // user bytes, sync, header, subheader and the rest untouched.
            const std::string raw = d.raw(v.file_lba);
            const std::string stock_raw = qtest::read_file(im.bin).substr((size_t)v.file_lba * 2352, 2352);
            // A raw Mode 2 Form 1 sector has 24 bytes in front of its 2048 user bytes and 280
            // behind them. Those 280 still equal the stock ones, so the check data is not
            // recomputed for the patched bytes.
            EXPECT_EQ(raw.substr(24, 2048), want);
            EXPECT_EQ(raw.substr(0, 24), stock_raw.substr(0, 24));
            EXPECT_EQ(raw.substr(24 + 2048), stock_raw.substr(24 + 2048));
        } else {
            EXPECT_EQ(d.raw(v.file_lba), "(failed)") << "a 2048-byte image has no raw sectors";
        }

        std::string patched = stock;
        patched.replace(100, 5, "TICKS");
        EXPECT_EQ(read_file_through_layer("DATA/FILE.BIN"), patched);
        uint32_t lba = 0, size = 0;
        ASSERT_EQ(psx_mod_disc_file_extent("DATA/FILE.BIN", &lba, &size), 1);
        EXPECT_EQ(lba, v.file_lba);
        EXPECT_EQ(size, kFileBytes);
        std::vector<uint8_t> sectors;
        std::string error;
        // A maximum of 0 sets no cap. The result comes in whole sectors, 4096 bytes for this file,
        // while size reports the 3000 the directory records.
        ASSERT_TRUE(mod_runtime_read_disc_file_sectors("DATA/FILE.BIN", 0, sectors, lba, size, &error)) << error;
        EXPECT_EQ(lba, v.file_lba);
        EXPECT_EQ(size, kFileBytes);
        ASSERT_EQ(sectors.size(), 4096u);
        EXPECT_EQ(std::string(sectors.begin(), sectors.begin() + kFileBytes), patched);
        EXPECT_EQ(std::string(sectors.begin() + kFileBytes, sectors.end()), std::string(4096 - kFileBytes, '\0'));
    }
}

TEST(DiscLayer, AGuardMismatchPrintsOnceAndLeavesTheDiscStock)
{
    DiscSession s;
    const Volume v;
    const Images im = write_images(s.tmp, v.user);
    const std::string stock = file_bytes();
    const uint64_t second = (uint64_t)(v.file_lba + 1) * 2048;
    // The first write has the right stock bytes and the second a wrong guard, in the next sector.
    // Reading them in turn shows that guards are checked when their sector is read, not at commit.
    s.start(disc_user_patch((uint64_t)v.file_lba * 2048, stock.substr(0, 4), "GOOD") +
                disc_user_patch(second + 10, "nope", "BAD!"),
            im.cue);
    mod_runtime_enable_disc_patches();
    Handle d(im.cue);
    const std::string stock_raw = qtest::read_file(im.bin).substr((size_t)v.file_lba * 2352, 2352);

    testing::internal::CaptureStderr();
    EXPECT_EQ(d.cooked(v.file_lba).substr(0, 4), "GOOD") << "not yet rejected";
    const std::string first = testing::internal::GetCapturedStderr();
    EXPECT_EQ(first, "");
    testing::internal::CaptureStderr();
    // This read meets the wrong guard. From here on the first sector reads as stock too, although
    // its own guard was right, so a plan is never left half applied.
    EXPECT_EQ(d.raw(v.file_lba + 1).substr(24 + 10, 4), stock.substr(2048 + 10, 4));
    // Four reads fall under one capture, which is how a repeated message would show up.
    EXPECT_EQ(d.cooked(v.file_lba).substr(0, 4), stock.substr(0, 4));
    EXPECT_EQ(d.raw(v.file_lba), stock_raw);
    EXPECT_EQ(d.cooked(v.file_lba + 1).substr(10, 4), stock.substr(2048 + 10, 4));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "quarrin: disc mod plan " + mod_runtime_fingerprint() + " rejected at LBA " +
                  std::to_string(v.file_lba + 1) + "+10 (expected-byte guard failed; disc overlay disabled)\n")
        << "once, at the first byte that differs";

    // Starting at 1 makes it visible that a failed call clears both outputs.
    std::vector<uint8_t> out;
    uint32_t lba = 1, size = 1;
    std::string error;
    // The drive goes on getting stock sectors, but a read by file name now fails instead of
    // handing out unpatched data.
    EXPECT_FALSE(mod_runtime_read_disc_file_sectors("DATA/FILE.BIN", 0, out, lba, size, &error));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(lba + size, 0u);
    EXPECT_EQ(error, "DATA/FILE.BIN: not found on the disc") << "even the directory is unreadable now";
}

TEST(DiscLayer, AWriteStraddlingItsSectorNeverApplies)
{
    DiscSession s;
    const Volume v;
    const Images im = write_images(s.tmp, v.user);
    const std::string stock = file_bytes();
    s.start("", im.iso);
    mod_runtime_enable_disc_patches();
    // Packages cannot declare such a write; a plan built another way still
    // must not write past the sector it is filed under.
    RuntimeMods& m = runtime_mods();
    ModResolution::Write w;
    w.target = ModPatchTarget::DiscUser;
    // Four bytes from offset 2046 cover the last two bytes of this sector and the first two of the
    // next.
    w.location = (uint64_t)v.file_lba * 2048 + 2046;
    // The guard matches the stock bytes, so a mismatch cannot be what keeps the write from
    // applying.
    w.expected = {(uint8_t)stock[2046], (uint8_t)stock[2047], (uint8_t)stock[2048], (uint8_t)stock[2049]};
    w.replace = {'X', 'X', 'X', 'X'};
    m.plan.writes.push_back(w);
    // The index stores positions in plan.writes, so the write has to be pushed first. It is filed
    // under both sectors it touches, so reading either one comes across it.
    m.user_write_index[v.file_lba].push_back(m.plan.writes.size() - 1);
    m.user_write_index[v.file_lba + 1].push_back(m.plan.writes.size() - 1);

    Handle d(im.iso);
    EXPECT_EQ(d.cooked(v.file_lba), stock.substr(0, 2048));
    EXPECT_EQ(d.cooked(v.file_lba + 1).substr(0, kFileBytes - 2048), stock.substr(2048));
    EXPECT_EQ(read_file_through_layer("DATA/FILE.BIN"), stock);
}

TEST(DiscLayer, PathSpellingsNameTheSameFile)
{
    DiscSession s;
    Volume v;
    // A directory whose record claims far more than the disc holds: the walk
    // ends at the image's last sector instead of reading on.
    disc::set_record_size(v.user, v.root_lba, "DATA", 0x7FFFF800);
    const Images im = write_images(s.tmp, v.user);

    std::vector<uint8_t> out;
    uint32_t lba = 0, size = 0;
    std::string error;
    s.put("p", qtest::plugin_package("p", {}));
    s.init();
    // The runtime is initialized but nothing is committed yet, which gives an error of its own,
    // different from a missing file.
    EXPECT_FALSE(mod_runtime_read_disc_file_sectors("DATA/FILE.BIN", 0, out, lba, size, &error));
    EXPECT_EQ(error, "DATA/FILE.BIN: no disc mounted");
    ASSERT_EQ(s.commit_on(im.cue), "ok");

    // Letter case, either slash, and leading or doubled slashes make no difference. "." and ".."
    // are not resolved but looked up as names, so the last spelling finds nothing.
    for (const char* path : {"DATA/FILE.BIN", "data/file.bin", "\\DATA\\FILE.BIN", "/DATA//FILE.BIN",
                             "Data\\File.Bin", "//data/./../data/file.bin"}) {
        SCOPED_TRACE(path);
        const bool dots = std::strstr(path, "./") != nullptr;
        EXPECT_EQ(psx_mod_disc_file_extent(path, &lba, &size), dots ? 0 : 1);
        if (!dots) {
            EXPECT_EQ(lba, v.file_lba);
            EXPECT_EQ(size, kFileBytes);
        }
    }
    EXPECT_EQ(read_file_through_layer("data/sub/deep.txt"), "deep");

    struct Miss {
        const char* path;
        uint32_t max;
        const char* error;
    };
    // A directory is not accepted as a file, and a file cannot be walked into like a directory.
    // The last row and the call after the loop show that the cap is inclusive: 2999 refuses a
    // 3000-byte file and 3000 takes it.
    const Miss misses[] = {
        {"", 0, ": not found on the disc"},
        {"DATA", 0, "DATA: not found on the disc"},
        {"DATA/SUB", 0, "DATA/SUB: not found on the disc"},
        {"DATA/NOPE.BIN", 0, "DATA/NOPE.BIN: not found on the disc"},
        {"FILE.BIN", 0, "FILE.BIN: not found on the disc"},
        {"SYSTEM.CNF/X", 0, "SYSTEM.CNF/X: not found on the disc"},
        {"DATA/FILE.BIN", 2999, "DATA/FILE.BIN: unsupported size 3000"},
    };
    for (const Miss& m : misses) {
        SCOPED_TRACE(m.path);
        EXPECT_FALSE(mod_runtime_read_disc_file_sectors(m.path, m.max, out, lba, size, &error));
        EXPECT_EQ(error, m.error);
        EXPECT_TRUE(out.empty());
    }
    EXPECT_TRUE(mod_runtime_read_disc_file_sectors("DATA/FILE.BIN", 3000, out, lba, size, &error)) << error;

    // Destinations: too small, or a length without a buffer.
    std::string small(kFileBytes - 1, '\0');
    // A buffer one byte short is refused outright; the file is not cut to fit.
    EXPECT_EQ(psx_mod_read_disc_file("DATA/FILE.BIN", small.data(), kFileBytes - 1, &size), 0);
    EXPECT_EQ(psx_mod_read_disc_file("DATA/FILE.BIN", nullptr, kFileBytes, &size), 0);
    EXPECT_EQ(psx_mod_read_disc_file(nullptr, nullptr, 0, &size), 0);
    EXPECT_EQ(psx_mod_disc_file_extent("", &lba, &size), 0);
}

TEST(DiscLayer, FileSizesAreCheckedBeforeAnythingIsAllocated)
{
    // `found` is what the extent query answers, `error` what the capped read answers. They part at
    // 737280000 bytes, or 360,000 sectors: the query still accepts that size and the read refuses
    // it because of its cap. One byte more and both refuse.
    struct Row {
        uint32_t claimed;
        int found;
        const char* error;  // from a whole-file read capped at 1 MiB
    };
    const Row rows[] = {
        {0, 0, "DATA/FILE.BIN: unsupported size 0"},
        {1, 1, nullptr},
        {737280000, 1, "DATA/FILE.BIN: unsupported size 737280000"},
        {737280001, 0, "DATA/FILE.BIN: unsupported size 737280001"},
        {0xFFFFFFFF, 0, "DATA/FILE.BIN: unsupported size 4294967295"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.claimed);
        DiscSession s;
        Volume v;
        // The size is falsified in the record that DATA holds for the file; the file's own sectors
        // do not change.
        disc::set_record_size(v.user, v.data_lba, "FILE.BIN", r.claimed);
        const Images im = write_images(s.tmp, v.user);
        s.start("", im.iso);
        uint32_t lba = 0, size = 0;
        EXPECT_EQ(psx_mod_disc_file_extent("DATA/FILE.BIN", &lba, &size), r.found);
        EXPECT_EQ(size, r.found ? r.claimed : 0u);
        std::vector<uint8_t> out;
        std::string error;
        // A null error in the row stands for a read that must succeed.
        EXPECT_EQ(mod_runtime_read_disc_file_sectors("DATA/FILE.BIN", 1 << 20, out, lba, size, &error), !r.error);
        if (r.error) {
            EXPECT_EQ(error, r.error);
        }
    }
}

TEST(DiscLayer, ExtentsFollowTheDisc)
{
    DiscSession s;
    const Volume v;
    const Images im = write_images(s.tmp, v.user);
    // The fourth sector is the one with differing subheader copies, so calls that stay within the
    // first three are accepted.
    const std::string res = extent_sector(0) + extent_sector(1) + extent_sector(2) + extent_sector(3, false);
    uint32_t first = 0, second = 0;
    activate_with_resource(s, im.cue, res, [&] {
        struct Refused {
            const char* why;
            const char* id;
            uint64_t offset;
            uint32_t count;
        };
        // The resource has 4 * 2336 = 9344 bytes. Four sectors from offset 2336 would end at
        // 11680, which is why that row is refused. Starting `out` at 7 shows that a refusal sets
        // it to 0.
        const Refused refused[] = {
            {"no sectors", "res", 0, 0},
            {"no such resource", "other", 0, 1},
            {"no resource id", nullptr, 0, 1},
            {"offset past the end", "res", res.size() + 1, 1},
            {"more sectors than bytes", "res", 2336, 4},
            {"subheader copies differ in the last sector", "res", 0, 4},
        };
        for (const Refused& r : refused) {
            uint32_t out = 7;
            EXPECT_EQ(psx_mod_append_disc_extent(r.id, r.offset, r.count, &out), 0) << r.why;
            EXPECT_EQ(out, 0u) << r.why;
        }
        EXPECT_EQ(psx_mod_append_disc_extent("res", 0, 1, nullptr), 0);
        // The refused calls above reserved nothing, so this first success still gets the address
        // right behind the disc.
        EXPECT_EQ(psx_mod_append_disc_extent("res", 0, 2, &first), 1);
        EXPECT_EQ(psx_mod_append_disc_extent("res", 2 * 2336, 1, &second), 1);
    });
    EXPECT_EQ(first, kVolumeSectors);
    EXPECT_EQ(second, kVolumeSectors + 2) << "contiguous";
    uint32_t late = 7;
    EXPECT_EQ(psx_mod_append_disc_extent("res", 0, 1, &late), 0) << "only while activation runs";

    Handle d(im.cue);
    EXPECT_EQ(iso_sector_count(d.h), kVolumeSectors) << "the layer answers once the session enables it";
    mod_runtime_enable_disc_patches();
    EXPECT_EQ(iso_sector_count(d.h), kVolumeSectors + 3);
    // The two appends share one new track behind the disc's single one; they do not get a track
    // each.
    EXPECT_EQ(iso_track_count(d.h), 2);
    EXPECT_EQ(iso_track_start_lba(d.h, 2), kVolumeSectors);

    // The layer makes the first 16 bytes from the address, and the other 2336 are the resource's
    // sector as it stands. The address is in BCD: 300 + 150 = 450 frames, which is 6 seconds of
    // 75.
    const std::string raw = d.raw(300);
    EXPECT_EQ(raw.substr(0, 16), std::string("\x00\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x00\x00\x06\x00\x02", 16))
        << "sync, 00:06:00 (LBA 300 + 150) and mode 2";
    EXPECT_EQ(raw.substr(16), extent_sector(0));
    // LBA 302 belongs to the second append. A cooked read skips the 8 subheader bytes and returns
    // the 2048 that follow.
    EXPECT_EQ(d.cooked(302), extent_sector(2).substr(8, 2048));
    EXPECT_EQ(d.cooked(303), "(failed)");
    EXPECT_EQ(d.cooked(16).substr(1, 5), "CD001") << "the disc's own sectors are as before";

    uint8_t q[12];
    int generated = 0;
    ASSERT_EQ(iso_read_subq(d.h, 301, q, sizeof q, &generated), 1);
    EXPECT_EQ(generated, 1);
    // 0x41 marks a data track with position data. The relative time is 301 - 300 = 1 frame, the
    // absolute one 301 + 150 = 451 frames.
    EXPECT_EQ(std::vector<uint8_t>(q, q + 9), (std::vector<uint8_t>{0x41, 0x02, 0x01, 0x00, 0x00, 0x01, 0x00, 0x06, 0x01}))
        << "track 2, index 1, relative 00:00:01, absolute 00:06:01";
}

TEST(DiscLayer, ExtentsStopAtTheTrackLimitAndTheLastAddress)
{
    // A 98-track disc takes an extent, a 99-track one does not.
    for (const int tracks : {98, 99}) {
        SCOPED_TRACE(tracks);
        DiscSession s;
        const Volume v;
        Images im = write_images(s.tmp, v.user);
        disc::CueFileSpec audio{"audio.bin", {}};
        // The audio tracks take two sectors each in one file: track 2 starts at sector 0, track 3
        // at 2 and so on.
        for (int t = 2; t <= tracks; ++t) audio.tracks.push_back(disc::CueTrackSpec{t, "AUDIO", -1, (t - 2) * 2});
        qtest::write_file(s.tmp.file("audio.bin"), disc::audio_sectors(2 * (tracks - 1), 1));
        qtest::write_file(im.cue, disc::cue_text({{"disc.bin", {disc::CueTrackSpec{1, "MODE2/2352"}}}, audio}));
        uint32_t at = 0;
        int appended = -1;
        activate_with_resource(s, im.cue, extent_sector(0), [&] { appended = psx_mod_append_disc_extent("res", 0, 1, &at); });
        EXPECT_EQ(appended, tracks == 98 ? 1 : 0);
        // Track numbers end at 99, so the full disc has none left for the extent. With 98 tracks
        // the disc ends at 300 + 2 * 97 = 494, and the extent starts there.
        EXPECT_EQ(at, tracks == 98 ? kVolumeSectors + 2 * 97 : 0u);
    }

    // A disc ending 5 sectors before 99:59:74: five fit, six do not.
    DiscSession s;
    const Volume v;
    Images im = write_images(s.tmp, v.user);
    // The disc then ends at 300 + 449535 + 10 = 449845. The last address, 99:59:74, is LBA 449849,
    // so five sectors from there just fit. Most of the distance is pregap in the sheet, so
    // audio.bin needs ten sectors.
    const int gap = 449850 - 5 - (int)kVolumeSectors - 10;
    qtest::write_file(s.tmp.file("audio.bin"), disc::audio_sectors(10, 1));
    disc::CueTrackSpec t2{2, "AUDIO"};
    t2.pregap = gap;
    qtest::write_file(im.cue, disc::cue_text({{"disc.bin", {disc::CueTrackSpec{1, "MODE2/2352"}}}, {"audio.bin", {t2}}}));
    std::string res;
    for (uint32_t k = 0; k < 6; ++k) res += extent_sector(k);
    int six = -1, five = -1;
    uint32_t at = 0;
    activate_with_resource(s, im.cue, res, [&] {
        // The larger request goes first: its refusal must not use up the room that the five
        // sectors need.
        six = psx_mod_append_disc_extent("res", 0, 6, &at);
        five = psx_mod_append_disc_extent("res", 0, 5, &at);
    });
    EXPECT_EQ(six, 0);
    EXPECT_EQ(five, 1);
    EXPECT_EQ(at, 449845u);
}

TEST(DiscLayer, AudioTracksAppendAllOrNothing)
{
    DiscSession s;
    const disc::KitDisc kit = disc::write_kit_disc(s.tmp.path());
    const std::string audio = disc::audio_sectors(2, 9);
    // L receives the start and K the length in sectors of the appended tracks, in the order of the
    // specs.
    uint32_t L[3], K[3];
    int ok = -1;
    activate_with_resource(s, kit.cue, audio, [&] {
        // A spec takes its audio either from a resource, with offset and sector count, or from a
        // stock track given by number, with no resource, offset or count. Mixtures of the two are
        // refused below.
        const PSXModCddaTrackSpec res{"res", 0, 2, 0}, track2{nullptr, 0, 0, 2}, data_track{nullptr, 0, 0, 1};
        // The third names the data track: nothing of the call stays.
        const PSXModCddaTrackSpec mixed[] = {res, track2, data_track};
        // The fill pattern shows that the failed call writes zeros instead of leaving the arrays
        // alone.
        std::memset(L, 0xEE, sizeof L);
        std::memset(K, 0xEE, sizeof K);
        EXPECT_EQ(psx_mod_append_cdda_tracks(mixed, 3, L, K), 0);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(L[i] | K[i], 0u) << i;

        const PSXModCddaTrackSpec refused[] = {
            {"res", 0, 2, 1},          // resource audio names a stock track
            {"res", 0, 0, 0},          // no sectors
            {"res", 2352, 2, 0},       // more sectors than bytes
            {"none", 0, 1, 0},         // no such resource
            {nullptr, 1, 0, 2},        // disc audio with an offset
            {nullptr, 0, 1, 2},        // disc audio with a count
            {nullptr, 0, 0, 0},        // no track
            {nullptr, 0, 0, 3},        // past the last track
        };
        for (const PSXModCddaTrackSpec& r : refused) EXPECT_EQ(psx_mod_append_cdda_tracks(&r, 1, L, K), 0);
        EXPECT_EQ(psx_mod_append_cdda_tracks(mixed, 0, L, K), 0);
        // The array has three entries, so a count of 99 has to be refused before the specs are
        // read.
        EXPECT_EQ(psx_mod_append_cdda_tracks(mixed, 99, L, K), 0);
        EXPECT_EQ(psx_mod_append_cdda_tracks(mixed, 2, L, nullptr), 0);
        ok = psx_mod_append_cdda_tracks(mixed, 2, L, K);
    });
    ASSERT_EQ(ok, 1);
    // The audio list starts at 150 with the resource's two sectors, so the copied stock track
    // follows at 152. Its length is that of the whole stock track, up to the lead-out.
    EXPECT_EQ(L[0], 150u) << "the failed calls left nothing behind";
    EXPECT_EQ(K[0], 2u);
    EXPECT_EQ(L[1], 152u);
    EXPECT_EQ(K[1], kit.leadout() - kit.track2_start_lba());

    Handle d(kit.cue);
    EXPECT_EQ(iso_cdda_track_count(d.h), 2) << "the disc's own list until the session enables the layer";
    mod_runtime_enable_disc_patches();
    // Track 1 counts as the data track, so the two appended ones are numbers 2 and 3. Asking for
    // track 0 returns the lead-out, while numbers past the last track give 0.
    EXPECT_EQ(iso_cdda_track_count(d.h), 3);
    EXPECT_EQ(iso_cdda_track_start_lba(d.h, 2), 150u);
    EXPECT_EQ(iso_cdda_track_start_lba(d.h, 3), 152u);
    EXPECT_EQ(iso_cdda_track_start_lba(d.h, 1), 0u);
    EXPECT_EQ(iso_cdda_track_start_lba(d.h, 4), 0u);
    const uint32_t leadout = 152 + K[1];
    EXPECT_EQ(iso_cdda_track_start_lba(d.h, 0), leadout);
    EXPECT_EQ(iso_cdda_sector_count(d.h), leadout);
    EXPECT_EQ(iso_cdda_track_is_audio(d.h, 2), 1);
    EXPECT_EQ(iso_cdda_track_is_audio(d.h, 1), 0);

    std::string sector(2352, '\0');
    auto read = [&](uint32_t lba) {
        return iso_read_cdda_sector(d.h, lba, (uint8_t*)sector.data(), 2352) ? sector : std::string("(failed)");
    };
    EXPECT_EQ(read(151), audio.substr(2352));
    const std::string stock_audio = qtest::read_file(kit.bin2);
    // 153 is one sector into the copied track. In the bin the same sector is number 151, because
    // the track's start lies 150 sectors into that file.
    EXPECT_EQ(read(153), stock_audio.substr(151 * 2352, 2352)) << "the disc's track 2, one sector past its start";
    // The readable range runs from 150 up to, but not including, the lead-out; both neighbours
    // fail.
    EXPECT_EQ(read(149), "(failed)");
    EXPECT_EQ(read(leadout), "(failed)");
}

TEST(DiscLayer, AudioTracksEndBeforeTheLastAddress)
{
    // The disc's track 2 runs to the end of a long postgap; appended it ends
    // at 150 + its length, which may reach 449,849 and no further.
    for (const int extra : {0, 1}) {
        SCOPED_TRACE(extra);
        DiscSession s;
        const Volume v;
        Images im = write_images(s.tmp, v.user);
        qtest::write_file(s.tmp.file("audio.bin"), disc::audio_sectors(10, 1));
        disc::CueTrackSpec t2{2, "AUDIO"};
        // The length counts the postgap: 10 + 449689 = 449699, and 150 + 449699 = 449849. With one
        // sector more the call is refused.
        t2.postgap = 449849 - 150 - 10 + extra;
        qtest::write_file(im.cue,
                          disc::cue_text({{"disc.bin", {disc::CueTrackSpec{1, "MODE2/2352"}}}, {"audio.bin", {t2}}}));
        int ok = -1;
        uint32_t L = 0, K = 0;
        // The one-byte resource is there because the helper needs one; the spec takes its audio
        // from the disc.
        activate_with_resource(s, im.cue, "x", [&] {
            const PSXModCddaTrackSpec spec{nullptr, 0, 0, 2};
            ok = psx_mod_append_cdda_tracks(&spec, 1, &L, &K);
        });
        EXPECT_EQ(ok, extra ? 0 : 1);
        EXPECT_EQ(K, extra ? 0u : 449849u - 150u);
    }
}

TEST(DiscLayer, AWriteOnTheDemoExecutableReachesTheDrive)
{
    if (!qtest::demo_built()) GTEST_SKIP() << "the demo is not built";
    const std::string cue = qtest::built("demo/quarrin-demo.cue");
    DiscSession s;
    // A first session without patches is enough to find the executable and the position of the
    // word through the layer.
    s.start("", cue);
    // The boot file as SYSTEM.CNF names it, found through the disc's directory.
    const std::string cnf = read_file_through_layer("SYSTEM.CNF");
    // If the prefix is missing, the second search starts at npos and fails as well, so the one
    // check on `to` covers both. The prefix is 7 characters long, and the name ends before the
    // version's semicolon.
    const size_t from = cnf.find("cdrom:\\"), to = cnf.find(';', from);
    ASSERT_NE(to, std::string::npos) << cnf;
    const std::string boot = cnf.substr(from + 7, to - from - 7);
    const std::string exe = read_file_through_layer(boot.c_str());
    const size_t at = exe.find("FRAME");
    ASSERT_NE(at, std::string::npos);
    uint32_t lba = 0, size = 0;
    ASSERT_EQ(psx_mod_disc_file_extent(boot.c_str(), &lba, &size), 1);
    // A file is contiguous on the disc, so its byte `at` lies in sector at / 2048 of the file:
    // 5000 would be sector 2, position 904.
    const uint32_t sector = lba + (uint32_t)(at / 2048), pos = (uint32_t)(at % 2048);
    ASSERT_LE(pos + 5, 2048u) << "the word lies inside one sector";

    // The new package replaces the empty "p", and a second init and commit put its write into the
    // plan. The guard is the word just found in the file.
    s.put("p", qtest::plugin_package("p", {}, disc_user_patch((uint64_t)lba * 2048 + at, "FRAME", "TICKS")));
    s.init();
    ASSERT_EQ(s.commit_on(cue), "ok");
    mod_runtime_enable_disc_patches();
    Handle d(cue);
    EXPECT_EQ(d.raw(sector).substr(24 + pos, 5), "TICKS");
    EXPECT_EQ(d.cooked(sector).substr(pos, 5), "TICKS");
    EXPECT_EQ(read_file_through_layer(boot.c_str()).substr(at, 5), "TICKS");
}
