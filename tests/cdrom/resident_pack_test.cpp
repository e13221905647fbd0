// The resident file pack over a small disc mounted as the effective disc of
// a committed mod plan: building, the stored pack and its verification,
// damaged and foreign cache files, pruning, the cache folder's rules, derived
// blobs, lookups, the guest-memory fingerprint and the two reports.
#include "cdrom/resident_pack.h"

#include "cdrom/disc_identity.h"
#include "cdrom/sha256.h"
#include "mods/guest_api.h"
#include "mods/mod_runtime.h"
#include "runtime/cycles.h"

#include "tests/kit/disc_kit.h"
#include "tests/kit/guest_memory.h"
#include "tests/kit/json.h"
#include "tests/kit/paths.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

// Declared outside the unnamed namespace below, or it would name a new variable and not the
// runtime's frame counter, which the event test sets.
extern uint64_t s_frame_count;

namespace fs = std::filesystem;

namespace {

// A small generator with wrapping 32-bit arithmetic, taking bits 16 to 23 of each state. The same
// seed gives the same bytes, so a test can compare against them without a stored file.
std::string pattern(size_t n, uint32_t seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s[i] = (char)(seed >> 16);
    }
    return s;
}

// Looks through at most 128 counters and gives 0 for a name that is not listed. The tests expect
// totals counted from zero, such as 1 after a first preparation.
uint64_t counter(const char* name)
{
    const char* names[128];
    uint64_t totals[128], last[128], overflow = 0;
    const int n = psx_mod_counters_snapshot(names, totals, last, 128, &overflow);
    for (int i = 0; i < n; ++i)
        if (std::strcmp(names[i], name) == 0) return totals[i];
    return 0;
}

std::string status_json()
{
    std::vector<char> buf(1 << 16);
    // 64 KiB is ample for the few records a test makes; a report that did not fit would return 0
    // and fail here.
    EXPECT_EQ(psx_resident_status_json(buf.data(), buf.size()), 1);
    return buf.data();
}

qtest::Json parsed(const std::string& text)
{
    qtest::Json j;
    std::string why;
    // A parse failure prints the text with the reason, and the caller then works on whatever value
    // was left.
    EXPECT_TRUE(qtest::json_parse(text, &j, &why)) << why << "\n" << text;
    return j;
}

// The status record of a title (the reports list every record).
qtest::Json status_of(const std::string& title)
{
    const qtest::Json all = parsed(status_json());
    for (const auto& r : all.items)
        if (r["title"].str == title) return r;
    ADD_FAILURE() << "no record for " << title;
    return {};
}

// Sets ages by hand, so that pruning order and a refreshed time can be checked without waiting.
void set_mtime(const std::string& path, int64_t seconds_ago)
{
    const auto t = fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago);
    fs::last_write_time(path, t);
}

// A disc with files A and B (identical bytes), C (3,000 bytes) and D, mounted
// through a committed mod plan whose one write changes a byte of D.
struct PackDisc {
    // Must stay the first member: the paths below are initialised from it in order of declaration,
    // and it must outlive them.
    qtest::TempDir tmp;
    fs::path mods = tmp.file("mods");
    std::string cache = tmp.file("cache");
    std::string iso = tmp.file("disc.iso");
    std::string a = pattern(5000, 1), c = pattern(3000, 2), d = pattern(2100, 3), big;
    // In the order A, B, C, D, BIG; the last stays 0 when no big file is asked for.
    uint32_t lba[5] = {};
    std::vector<PSXResidentFileSpec> files;
    std::vector<std::string> hashes;

    // Builds the stock disc and the request for its four small files, and points the cache at a
    // folder of its own. The plan is not committed here, so a test calls `commit` before it
    // prepares a pack. The big file is put on the disc only; the test that wants it adds it to the
    // request.
    explicit PackDisc(size_t big_bytes = 0)
    {
        qtest::boot_memory(tmp);
        qtest::disc::IsoBuilder b;
        b.add_file("DATA/A.BIN", a);
        b.add_file("DATA/B.BIN", a);
        b.add_file("DATA/C.BIN", c);
        b.add_file("DATA/D.BIN", d);
        if (big_bytes) b.add_file("BIG.BIN", big = pattern(big_bytes, 4));
        const auto user = b.build();
        qtest::write_file(iso, qtest::disc::cooked_bytes(user));
        const char* names[] = {"DATA/A.BIN", "DATA/B.BIN", "DATA/C.BIN", "DATA/D.BIN", "BIG.BIN"};
        for (int i = 0; i < (big_bytes ? 5 : 4); ++i) lba[i] = b.lba_of(names[i]);
        // Taken from the bytes before any plan, so D's hash stops matching once its byte is
        // changed. A's hash comes twice to keep the indexes in step with the file list.
        for (const std::string* s : {&a, &a, &c, &d}) hashes.push_back(QuarrinV4::sha256_hex(*s));
        // The entries point into `hashes`, which must not change from here on. A size of 0 is not
        // checked. B's name is in lower case with a backslash, and must still find DATA/B.BIN.
        files = {{"DATA/A.BIN", 0, hashes[0].c_str()},
                 {"data\\b.bin", 5000, hashes[1].c_str()},
                 {"DATA/C.BIN", 0, hashes[2].c_str()},
                 {"DATA/D.BIN", 0, hashes[3].c_str()}};
        setenv("PSX_RESIDENT_CACHE", cache.c_str(), 1);
    }

    // Commits a plan whose write puts `replace` over D's byte 100.
    void commit(uint8_t replace = 0x5a)
    {
        char hexbytes[8];
        // The cast keeps a byte above 0x7f from being sign-extended and printed with extra digits.
        std::snprintf(hexbytes, sizeof hexbytes, "%02x", (uint8_t)d[100]);
        const std::string expected = hexbytes;
        std::snprintf(hexbytes, sizeof hexbytes, "%02x", replace);
        fs::create_directories(mods / "installed/disc/1.0.0");
        // The patch offset counts user bytes from the start of the disc, at 2,048 a sector: with D
        // at LBA 30, byte 100 would be 30 * 2048 + 100 = 61540. `expected` is the stock byte
        // there.
        qtest::write_file((mods / "installed/disc/1.0.0/manifest.toml").string(),
                          "format_version = 7\nid = \"disc\"\nversion = \"1.0.0\"\nname = \"disc\"\n[[target]]\n"
                          "game_id = \"SLUS-00001\"\n[[feature]]\nid = \"main\"\nname = \"Main\"\n"
                          "default_enabled = true\n[[patch]]\nfeature = \"main\"\ntarget = \"disc_user\"\noffset = " +
                              std::to_string((uint64_t)lba[3] * 2048 + 100) + "\nexpected = \"" + expected +
                              "\"\nreplace = \"" + hexbytes + "\"\n");
        std::string error;
        // The runtime must know the mods folder before a plan can be committed. A failed assertion
        // leaves only this helper, so the test itself goes on.
        ASSERT_TRUE(QuarrinV4::mod_runtime_initialize(mods, "SLUS-00001", 0x80012000, tmp.file("absent.exe"), error))
            << error;
        ASSERT_TRUE(QuarrinV4::mod_runtime_commit(iso, error, true)) << error;
        // A pack is stored only under a plan with a fingerprint, and an empty one would undermine
        // the cache tests.
        ASSERT_FALSE(QuarrinV4::mod_runtime_fingerprint().empty());
    }

    // The result points into `files`, so this object must outlive it and the list must not grow.
    // Fields not set are zero and mean the defaults: a `keep` of 0 keeps three packs.
    PSXResidentSpec spec(const char* title = "Game", const char* format = "tex") const
    {
        PSXResidentSpec s{};
        s.size = sizeof s;
        s.title = title;
        s.format = format;
        s.files = files.data();
        s.file_count = (uint32_t)files.size();
        return s;
    }

    std::string pack_path(const std::string& title = "Game") const
    {
        // Taken from the report, since the tests do not work out the key in the pack's name
        // themselves.
        return status_of(title)["path"].str;
    }
};

TEST(ResidentPack, FirstPrepareBuildsTheStoredPackAndTheNextVerifiesIt)
{
    PackDisc disc;
    disc.commit();
    const PSXResidentSpec spec = disc.spec();
    // Nothing is cached yet, so this call reads the four files from the mounted disc, builds the
    // pack and stores it.
    const PSXResidentPack* p = psx_resident_prepare(&spec);
    ASSERT_NE(p, nullptr) << status_json();
    qtest::Json st = status_of("Game");
    EXPECT_EQ(st["state"].str, "prepared");
    EXPECT_EQ(st["error"].str, "");
    EXPECT_EQ(counter("resident.prepared"), 1u);

    // A and B share one blob; C's 3,000 bytes are stored as two sectors.
    ASSERT_EQ(psx_resident_file_count(p), 4u);
    uint32_t size = 0, stored = 0;
    const uint8_t* a = psx_resident_file(p, 0, &size, &stored);
    // Equal pointers show that B's bytes are not held a second time.
    EXPECT_EQ(psx_resident_file(p, 1, nullptr, nullptr), a);
    EXPECT_EQ(std::string((const char*)a, size), disc.a);
    // 5,000 bytes take three sectors of 2,048.
    EXPECT_EQ(stored, 6144u);
    const uint8_t* c = psx_resident_file(p, 2, &size, &stored);
    EXPECT_EQ(size, 3000u);
    EXPECT_EQ(stored, 4096u);
    EXPECT_EQ(std::string((const char*)c, 3000), disc.c);
    // The rest of the last sector, 4,096 - 3,000 = 1,096 bytes, is filled with zeros.
    EXPECT_EQ(std::string((const char*)c + 3000, 1096), std::string(1096, '\0'));
    EXPECT_EQ(st["blobs"].num, 3);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(psx_resident_file_lba(p, i), disc.lba[i]);

    // D carries the plan's byte: it is not the stock file.
    const uint8_t* d = psx_resident_file(p, 3, &size, nullptr);
    // Byte 100 is the one the plan replaces, so the pack was read through the mods and not from
    // the bare image.
    EXPECT_EQ(d[100], 0x5a);
    EXPECT_EQ(psx_resident_file_stock(p, 0) + psx_resident_file_stock(p, 1) + psx_resident_file_stock(p, 2), 3u);
    EXPECT_EQ(psx_resident_file_stock(p, 3), 0u);
    EXPECT_EQ(psx_resident_modified_files(p), 1u);
    EXPECT_EQ(st["modified"].num, 1);

    // Lookups by LBA: within C's stored bytes, past them, and below any file
    // (also one whose distance wraps a 32-bit multiply to offset 0).
    uint32_t index = 99;
    // One sector into C is byte 2,048, and 1,000 bytes from there end at 3,048. That is past C's
    // real size of 3,000 but within its stored 4,096, which is the limit that counts.
    EXPECT_EQ(psx_resident_find_lba(p, disc.lba[2] + 1, 1000, &index), c + 2048);
    EXPECT_EQ(index, 2u);
    // 2,048 + 2,049 = 4,097, one byte more than is stored.
    EXPECT_EQ(psx_resident_find_lba(p, disc.lba[2] + 1, 2049, nullptr), nullptr);
    EXPECT_EQ(psx_resident_find_lba(p, disc.lba[0] - 1, 1, nullptr), nullptr);
    // 2^21 sectors of 2,048 bytes are exactly 2^32, so a 32-bit product would be 0 and wrongly
    // look like C's first byte.
    EXPECT_EQ(psx_resident_find_lba(p, disc.lba[2] - (1u << 21), 1, nullptr), nullptr);
    // A length of zero is a valid request and still finds the file.
    EXPECT_EQ(psx_resident_find_lba(p, disc.lba[3], 0, &index), d);
    EXPECT_EQ(index, 3u);

    // The stored file: its exact size and magic.
    const std::string path = disc.pack_path();
    const std::string bytes = qtest::read_file(path);
    // A fixed 96 bytes (a header of 64 and a digest of 32), then 20 for each of four files, 28 for
    // each derived blob (none here), 48 for each of three blobs, and the data.
    EXPECT_EQ(bytes.size(), 96u + 20 * 4 + 28 * 0 + 48 * 3 + (uint64_t)st["bytes"].num);
    EXPECT_EQ(bytes.substr(0, 8), "PSXRES01");
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(disc.cache) / "Game");
    // The name is the format and 32 lower-case hex digits. Pruning relies on this exact shape.
    EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(), std::regex("tex-[0-9a-f]{32}\\.pack")));

    // The same request again: verified from the file, which is unchanged but newer.
    set_mtime(path, 3600);
    // The file was just made an hour old, so a time within the last 5 seconds can only come from
    // this preparation. The margin covers a coarse file clock.
    const auto before = fs::file_time_type::clock::now() - std::chrono::seconds(5);
    const PSXResidentPack* again = psx_resident_prepare(&spec);
    ASSERT_NE(again, nullptr);
    st = status_of("Game");
    EXPECT_EQ(st["state"].str, "verified");
    EXPECT_EQ(st["path"].str, path);
    EXPECT_EQ(counter("resident.verified"), 1u);
    EXPECT_EQ(counter("resident.prepared"), 1u);
    EXPECT_EQ(qtest::read_file(path), bytes);
    EXPECT_GT(fs::last_write_time(path), before);
    EXPECT_EQ(psx_resident_modified_files(again), 1u);
    // Lookups must work the same on a pack read back from the file as on one just built.
    EXPECT_EQ(psx_resident_find_lba(again, disc.lba[2] + 1, 1000, nullptr),
              psx_resident_file(again, 2, nullptr, nullptr) + 2048);
    EXPECT_EQ(std::string((const char*)psx_resident_file(again, 3, nullptr, nullptr), 2100).substr(100, 1), "\x5a");
}

TEST(ResidentPack, InvalidRequestsAndAStrictMismatchFail)
{
    PackDisc disc;
    disc.commit();
    // Must outlive the table below, whose last entry puts a pointer to this text in the request.
    const std::string short_hash(63, 'a');
    // Each entry spoils one field of a request that is otherwise good, so the failure can only
    // come from that field. The titles are ones that would escape the cache folder or name another
    // place if used as a path.
    const std::vector<std::pair<const char*, std::function<void(PSXResidentSpec&, PSXResidentFileSpec&)>>> rows = {
        {"title with a slash", [](PSXResidentSpec& s, PSXResidentFileSpec&) { s.title = "a/b"; }},
        {"title with a dot", [](PSXResidentSpec& s, PSXResidentFileSpec&) { s.title = ".."; }},
        {"title with a colon", [](PSXResidentSpec& s, PSXResidentFileSpec&) { s.title = "c:"; }},
        {"title with a backslash", [](PSXResidentSpec& s, PSXResidentFileSpec&) { s.title = "a\\b"; }},
        {"empty title", [](PSXResidentSpec& s, PSXResidentFileSpec&) { s.title = ""; }},
        {"format with a slash", [](PSXResidentSpec& s, PSXResidentFileSpec&) { s.format = "tex/x"; }},
        {"empty format", [](PSXResidentSpec& s, PSXResidentFileSpec&) { s.format = ""; }},
        {"short structure", [](PSXResidentSpec& s, PSXResidentFileSpec&) { s.size = 71; }},
        {"no files", [](PSXResidentSpec& s, PSXResidentFileSpec&) { s.file_count = 0; }},
        {"strict 2", [](PSXResidentSpec& s, PSXResidentFileSpec&) { s.strict = 2; }},
        {"empty file name", [](PSXResidentSpec&, PSXResidentFileSpec& f) { f.name = ""; }},
        {"63-digit hash", [&](PSXResidentSpec&, PSXResidentFileSpec& f) { f.expected_sha256 = short_hash.c_str(); }},
    };
    uint64_t invalid = 0;
    for (const auto& [what, change] : rows) {
        // A fresh copy for each entry, so that a change to the first file does not carry over to
        // the next.
        std::vector<PSXResidentFileSpec> files = disc.files;
        PSXResidentSpec s = disc.spec("Bad");
        s.files = files.data();
        change(s, files[0]);
        EXPECT_EQ(psx_resident_prepare(&s), nullptr) << what;
        // Each refusal adds exactly one to its own counter, apart from the one for preparations
        // that fail later.
        EXPECT_EQ(counter("resident.invalid_spec"), ++invalid) << what;
    }
    EXPECT_EQ(psx_resident_prepare(nullptr), nullptr);
    EXPECT_EQ(status_json(), "[]") << "an invalid request leaves no record";
    // The checks come before any work on disk, so not even the folder has been made.
    EXPECT_FALSE(fs::exists(disc.cache));

    // Strict mode: D no longer equals the stock hash the request gives.
    PSXResidentSpec strict = disc.spec();
    strict.strict = 1;
    EXPECT_EQ(psx_resident_prepare(&strict), nullptr);
    const qtest::Json st = status_of("Game");
    EXPECT_EQ(st["state"].str, "failed");
    // The first three files pass, so the error names D, the only one the plan touches. Nothing is
    // kept of the files already read.
    EXPECT_EQ(st["error"].str, "DATA/D.BIN: differs from the original disc");
    EXPECT_EQ(st["files"].num, 0);
    EXPECT_EQ(counter("resident.prepare_failed"), 1u);

    // A file without an expected hash counts as modified, and strict mode lets it be.
    std::vector<PSXResidentFileSpec> files = disc.files;
    // Without a hash there is nothing to compare D with, so strict mode can no longer object to
    // it.
    files[3].expected_sha256 = nullptr;
    files[0].expected_size = 4999;  // the hash is not checked when the size differs
    strict.files = files.data();
    const PSXResidentPack* p = psx_resident_prepare(&strict);
    ASSERT_EQ(p, nullptr) << "A's size differs from the one expected, so it is not stock";
    EXPECT_EQ(status_of("Game")["error"].str, "DATA/A.BIN: differs from the original disc");
    // The request points at this list, so the change is seen without setting the pointer again.
    files[0].expected_size = 5000;
    p = psx_resident_prepare(&strict);
    ASSERT_NE(p, nullptr) << status_json();
    // The one modified file is D, counted because it has no hash to match.
    EXPECT_EQ(psx_resident_modified_files(p), 1u);
    EXPECT_EQ(psx_resident_file_stock(p, 3), 0u);
}

TEST(ResidentPack, DamagedCacheFilesAreRejectedRebuiltAndReplaced)
{
    PackDisc disc;
    disc.commit();
    const PSXResidentSpec spec = disc.spec();
    ASSERT_NE(psx_resident_prepare(&spec), nullptr);
    const std::string path = disc.pack_path();
    const std::string good = qtest::read_file(path);
    // The tables end at 64 + 80 + 144 = 288. Their digest fills bytes 288 to 319, and the data
    // begin at 320.
    const size_t tables = 64 + 20 * 4 + 48 * 3;
    // Overwrites four bytes, low byte first, as the file stores its numbers.
    auto put32 = [](std::string& b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = (char)(v >> (8 * i));
    };
    // The damage goes from lengths through digests to counts. The wrapping blob count, 0x55555558
    // * 48, is 0x1000000080, which 32 bits would cut to a harmless-looking 128. S is a 64-bit
    // value at byte 56, so filling its upper half brings it near 2^64.
    const std::vector<std::pair<const char*, std::function<void(std::string&)>>> rows = {
        {"cut short", [](std::string& b) { b.resize(b.size() - 1); }},
        {"cut to the header", [](std::string& b) { b.resize(40); }},
        {"a data byte flipped", [&](std::string& b) { b[tables + 32 + 5000] ^= 1; }},
        {"the table digest wrong", [&](std::string& b) { b[tables + 3] ^= 0x80; }},
        {"another key", [](std::string& b) { b[30] ^= 1; }},
        {"a count of more records than the file holds", [&](std::string& b) { put32(b, 16, 0xFFFFFFFFu); }},
        {"blob count wrapping the size formula", [&](std::string& b) { put32(b, 20, 0x55555558u); }},
        {"S larger than the file", [&](std::string& b) { put32(b, 56, (uint32_t)b.size() + 1); }},
        {"S near 2^64", [&](std::string& b) { put32(b, 60, 0xFFFFFFFFu); }},
        {"a blob past the data (digest made to match)",
         [&](std::string& b) {
             // Skips the header, four file records and the record of blob 0, then 4 bytes to reach
             // the upper half of blob 1's offset.
             put32(b, 64 + 80 + 48 + 4, 0x40000000u);  // offset high word of blob 1
             uint8_t digest[32];
             // The digest is made to match again, so only a check of the offset itself can refuse
             // this file.
             psx_sha256_compute(b.data(), tables, digest);
             b.replace(tables, 32, (const char*)digest, 32);
         }},
        {"empty", [](std::string& b) { b.clear(); }},
    };
    uint64_t rejected = 0;
    for (const auto& [what, damage] : rows) {
        // Damage starts from the good bytes again, so the cases do not add up.
        std::string bad = good;
        damage(bad);
        qtest::write_file(path, bad);
        const PSXResidentPack* p = psx_resident_prepare(&spec);
        ASSERT_NE(p, nullptr) << what;
        EXPECT_EQ(status_of("Game")["state"].str, "prepared") << what;
        EXPECT_EQ(counter("resident.cache_rejected"), ++rejected) << what;
        // The same disc and plan give the same bytes, so the rebuilt file can be compared with the
        // first one as a whole.
        EXPECT_EQ(qtest::read_file(path), good) << what << ": rebuilt and replaced";
    }
    // A link in the pack's place is not followed; the pack replaces it.
    fs::remove(path);
    // The link points to a file that does not exist. Writing through it would create that file,
    // which is checked for below.
    fs::create_symlink(disc.tmp.file("elsewhere.pack"), path);
    ASSERT_NE(psx_resident_prepare(&spec), nullptr);
    // A link counts as a rejected cache file, just as damaged bytes do.
    EXPECT_EQ(counter("resident.cache_rejected"), ++rejected);
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_FALSE(fs::exists(disc.tmp.file("elsewhere.pack")));
    EXPECT_EQ(status_of("Game")["state"].str, "prepared");
}

TEST(ResidentPack, AnotherPlanAnotherPackAndPruningKeepsOtherFormats)
{
    PackDisc disc;
    disc.commit(0x5a);
    PSXResidentSpec spec = disc.spec();
    ASSERT_NE(psx_resident_prepare(&spec), nullptr);
    const std::string first = disc.pack_path();
    disc.commit(0x6b);
    ASSERT_NE(psx_resident_prepare(&spec), nullptr);
    const std::string second = disc.pack_path();
    // The two plans differ in one replaced byte, and that is enough for a different key and so a
    // different name.
    EXPECT_NE(first, second);
    EXPECT_EQ(psx_resident_file(psx_resident_prepare(&spec), 3, nullptr, nullptr)[100], 0x6b);

    // Packs of a format that only starts like this one, and names that are
    // not exactly a pack's, stay whatever their age.
    const std::string folder = fs::path(first).parent_path().string();
    // A complete and proper name for format `tex-hd` that also starts with `tex-`, so a plain
    // prefix test would take it for one of ours.
    const std::string hd = folder + "/tex-hd-0123456789abcdef0123456789abcdef.pack";
    const std::vector<std::string> strangers = {hd, folder + "/tex-notes.pack",
                                                folder + "/tex-0123456789ABCDEF0123456789ABCDEF.pack",
                                                folder + "/tex-0123456789abcdef0123456789abcdef.pack.old"};
    for (const auto& s : strangers) {
        qtest::write_file(s, "x");
        // Older than any real pack here, so these files would be the first to go if they were
        // counted.
        set_mtime(s, 90000);
    }
    // Set after the last preparation, because verifying a pack makes its file new again.
    set_mtime(first, 5000);
    set_mtime(second, 4000);
    // Two more requests of format "tex" (keep 3): the fourth removes the oldest.
    spec.max_file_bytes = 1 << 20;
    ASSERT_NE(psx_resident_prepare(&spec), nullptr);
    const std::string third = disc.pack_path();
    // Explicit ages keep the order clear: first 5,000, second 4,000 and third 3,000 seconds old.
    set_mtime(third, 3000);
    // Three packs are within the limit of three, so none goes yet.
    EXPECT_TRUE(fs::exists(first));
    spec.max_file_bytes = 1 << 21;
    ASSERT_NE(psx_resident_prepare(&spec), nullptr);
    const std::string fourth = disc.pack_path();
    // The new pack brings the count to four, and the oldest has to go.
    EXPECT_FALSE(fs::exists(first));
    for (const auto& p : {second, third, fourth}) EXPECT_TRUE(fs::exists(p)) << p;
    for (const auto& s : strangers) EXPECT_TRUE(fs::exists(s)) << s;

    // Keep 1 with format "tex-hd": only its own pack counts.
    PSXResidentSpec hd_spec = disc.spec("Game", "tex-hd");
    hd_spec.keep = 1;
    ASSERT_NE(psx_resident_prepare(&hd_spec), nullptr);
    // What was a stranger to `tex` is an old pack of this format, and with a limit of one it makes
    // way for the new pack.
    EXPECT_FALSE(fs::exists(hd));
    for (const auto& p : {second, third, fourth, disc.pack_path()}) EXPECT_TRUE(fs::exists(p)) << p;
}

TEST(ResidentPack, WithoutAPlanOrACacheFolder)
{
    PackDisc disc;
    disc.commit();
    const PSXResidentSpec spec = disc.spec();

    // No cache folder this host can name.
    unsetenv("PSX_RESIDENT_CACHE");
    // The override, the cache home and the home folder are all gone, so no place is left to derive
    // a folder from.
    unsetenv("XDG_CACHE_HOME");
    unsetenv("HOME");
    EXPECT_EQ(psx_resident_prepare(&spec), nullptr);
    qtest::Json st = status_of("Game");
    EXPECT_EQ(st["state"].str, "failed");
    EXPECT_EQ(st["error"].str, "no cache directory");
    EXPECT_EQ(counter("resident.prepare_failed"), 1u);

    // Where the folder goes otherwise: the user's cache home.
    struct Row {
        // One environment and the folder it must lead to. An empty or relative cache home is
        // passed over in favour of the home folder, and an empty home counts as none.
        const char* xdg;  // null: unset
        std::string home;
        std::string folder;  // empty: none can be named
    };
    const std::string t = disc.tmp.path();
    const std::string xdg = t + "/xdg";
    const Row rows[] = {
        {nullptr, "", ""},
        {"relative/cache", "", ""},
        {"", t, t + "/.cache/quarrin/Game/seamless"},
        {"relative/cache", t, t + "/.cache/quarrin/Game/seamless"},
        {xdg.c_str(), t, t + "/xdg/quarrin/Game/seamless"},
    };
    for (const Row& r : rows) {
        // A null must unset the variable, because an empty value is a case of its own in the
        // table.
        r.xdg ? setenv("XDG_CACHE_HOME", r.xdg, 1) : unsetenv("XDG_CACHE_HOME");
        setenv("HOME", r.home.c_str(), 1);
        const PSXResidentPack* p = psx_resident_prepare(&spec);
        st = status_of("Game");
        if (r.folder.empty()) {
            // A plan is in effect, so without a folder the request fails; it does not fall back to
            // a pack in memory.
            EXPECT_EQ(p, nullptr);
            EXPECT_EQ(st["error"].str, "no cache directory");
            continue;
        }
        ASSERT_NE(p, nullptr) << st["error"].str;
        EXPECT_EQ(fs::path(st["path"].str).parent_path().string(), r.folder);
        EXPECT_TRUE(fs::exists(st["path"].str));
        struct stat info;
        // Looks at the folder itself and does not follow a link.
        ASSERT_EQ(lstat(r.folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u) << r.folder;
    }

    // No plan in effect (the disc stays mounted): built, never stored, and
    // no cache folder is needed.
    unsetenv("HOME");
    unsetenv("XDG_CACHE_HOME");
    std::string error;
    // Drops the plan but leaves the disc mounted, so the files can still be read, now with their
    // stock bytes.
    ASSERT_TRUE(QuarrinV4::mod_runtime_clear_for_netplay(error));
    ASSERT_TRUE(QuarrinV4::mod_runtime_fingerprint().empty());
    const uint64_t prepared = counter("resident.prepared");
    const PSXResidentPack* p = psx_resident_prepare(&spec);
    ASSERT_NE(p, nullptr) << status_json();
    st = status_of("Game");
    EXPECT_EQ(st["state"].str, "prepared (uncached: no mod plan)");
    EXPECT_EQ(st["path"].str, "");
    // An uncached build counts as prepared, not as failed.
    EXPECT_EQ(counter("resident.prepared"), prepared + 1);
    EXPECT_EQ(psx_resident_file_stock(p, 3), 1u) << "without the plan D is the stock file";
    // Now a folder is available again, so only the missing plan can keep the pack from being
    // stored.
    setenv("PSX_RESIDENT_CACHE", disc.cache.c_str(), 1);
    // Counts entries in the whole tree before and after, which would also show a stray temporary
    // or a new folder.
    const size_t before = std::distance(fs::recursive_directory_iterator(t), fs::recursive_directory_iterator());
    ASSERT_NE(psx_resident_prepare(&spec), nullptr);
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(t), fs::recursive_directory_iterator()), (long)before)
        << "nothing written";
}

TEST(ResidentPack, TheCacheFolderIsThisUsersAlone)
{
    PackDisc disc;
    disc.commit();
    const PSXResidentSpec spec = disc.spec();
    const std::string folder = disc.cache + "/Game";
    ASSERT_NE(psx_resident_prepare(&spec), nullptr);
    struct stat info;
    ASSERT_EQ(lstat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << "made private";
    const std::string path = disc.pack_path();
    // Kept to show that the refused cases leave the stored file as it was.
    const std::string pack = qtest::read_file(path);

    // A folder that is not this user's alone, with a good pack in it, is
    // neither read nor written: the pack is built and kept in memory.
    const std::string real = disc.tmp.file("real");
    // `arrange` changes what the case before it left behind, so the order of the cases matters.
    // `why` must match the end of the reported state word for word.
    struct Case {
        const char* what;
        std::function<bool()> arrange;  // false: cannot be arranged here
        std::string why;
    };
    const std::vector<Case> cases = {
        {"a link to a private folder",
         [&] {
             // The real folder keeps its owner and its private mode, so the link alone is the
             // reason for the refusal.
             fs::rename(folder, real);
             fs::create_symlink(real, folder);
             return true;
         },
         "a link or not a folder"},
        {"writable by others",
         [&] {
             // Removes only the link and moves the real folder back, pack included, before opening
             // it to others.
             fs::remove(folder);
             fs::rename(real, folder);
             return chmod(folder.c_str(), 0777) == 0;
         },
         "the folder is writable by group or others"},
        {"another owner",
         [&] { return chmod(folder.c_str(), 0700) == 0 && geteuid() == 0 && chown(folder.c_str(), 12345, 12345) == 0; },
         "the folder is owned by another user"},
    };
    uint64_t memory_only = 0;
    for (const Case& c : cases) {
        if (!c.arrange()) {
            std::printf("skipped: %s (needs root to give the folder away)\n", c.what);
            continue;
        }
        const PSXResidentPack* p = psx_resident_prepare(&spec);
        ASSERT_NE(p, nullptr) << c.what;
        const qtest::Json st = status_of("Game");
        EXPECT_EQ(st["state"].str, "prepared (memory only: cache folder " + folder + " refused: " + c.why + ")")
            << c.what;
        // A refused folder is counted as a failed write although the pack itself is usable.
        // Skipped cases do not raise the expected total.
        EXPECT_EQ(counter("resident.cache_write_failed"), ++memory_only);
        EXPECT_EQ(psx_resident_file_count(p), 4u);
        EXPECT_EQ(qtest::read_file(path), pack) << c.what;
    }
    // A good pack lay in the folder each time, so a single verified or rejected count would mean
    // that it had been read.
    EXPECT_EQ(counter("resident.verified"), 0u);
    EXPECT_EQ(counter("resident.cache_rejected"), 0u);
}

// Two derived blobs per file, with keys and values.
int derive_two(PSXResidentSink* sink, uint32_t file, const uint8_t* bytes, uint32_t length, uint32_t stock, void*)
{
    // Keys run from file * 16 upwards, so four files use 0 to 63 without overlap, and a key given
    // to the wrong file would show.
    uint8_t key[16];
    for (int i = 0; i < 16; ++i) key[i] = (uint8_t)(file * 16 + i);
    // Depends on the file's own bytes, so the reader can compare it with the pack: D's 2,100 bytes
    // give 1,050.
    const std::string half((const char*)bytes, length / 2);
    const std::string tag = "file " + std::to_string(file) + (stock ? " stock" : " modified");
    // Returns 1 only if both blobs were taken. The second is emitted without a key to check what
    // is then stored.
    return psx_resident_emit(sink, file, 100 + file, key, half.data(), (uint32_t)half.size()) &&
           psx_resident_emit(sink, file, 200 + file, nullptr, tag.data(), (uint32_t)tag.size());
}

TEST(ResidentPack, DerivedBlobsAreKeptAndReadBack)
{
    PackDisc disc;
    disc.commit();
    PSXResidentSpec spec = disc.spec();
    spec.derive = derive_two;
    // Run once on the pack just built and once on the one read from the file, so both must give
    // the same answers.
    auto check = [&](const PSXResidentPack* p) {
        ASSERT_EQ(psx_resident_derived_count(p), 8u);
        for (uint32_t i = 0; i < 8; ++i) {
            uint32_t file = 99, value = 0, size = 0;
            uint8_t key[16];
            const uint8_t* blob = psx_resident_derived(p, i, &file, &value, key, &size);
            ASSERT_NE(blob, nullptr);
            // Blobs come out in the order they were emitted, two for each file, so blob 5 belongs
            // to file 2.
            EXPECT_EQ(file, i / 2);
            if (i % 2 == 0) {
                EXPECT_EQ(value, 100 + file);
                for (int k = 0; k < 16; ++k) EXPECT_EQ(key[k], (uint8_t)(file * 16 + k));
                uint32_t fsize = 0;
                const uint8_t* bytes = psx_resident_file(p, file, &fsize, nullptr);
                EXPECT_EQ(std::string((const char*)blob, size), std::string((const char*)bytes, fsize / 2));
            } else {
                EXPECT_EQ(value, 200 + file);
                // A missing key reads back as 16 zero bytes.
                EXPECT_EQ(std::string((const char*)key, 16), std::string(16, '\0'));
                EXPECT_EQ(std::string((const char*)blob, size),
                          "file " + std::to_string(file) + (file == 3 ? " modified" : " stock"));
            }
        }
        EXPECT_EQ(psx_resident_derived(p, 8, nullptr, nullptr, nullptr, nullptr), nullptr);
    };
    check(psx_resident_prepare(&spec));
    check(psx_resident_prepare(&spec));
    EXPECT_EQ(status_of("Game")["state"].str, "verified");
    EXPECT_EQ(status_of("Game")["derived"].num, 8);

    // Failures of the callback, each with its text.
    struct Row {
        // The callback to run and the exact error it must lead to.
        PSXResidentDeriveFn fn;
        std::string error;
    };
    const Row rows[] = {
        {[](PSXResidentSink* s, uint32_t file, const uint8_t*, uint32_t, uint32_t, void*) {
             // Names the next file in place of its own: file 0 emits for file 1, so preparation
             // stops at A.
             return psx_resident_emit(s, (file + 1) % 4, 0, nullptr, "x", 1);
         },
         "DATA/A.BIN: derived blob names another file"},
        {[](PSXResidentSink*, uint32_t file, const uint8_t*, uint32_t, uint32_t, void*) { return file == 2 ? 0 : 1; },
         "DATA/C.BIN: derive failed"},
        {[](PSXResidentSink*, uint32_t, const uint8_t*, uint32_t, uint32_t, void*) -> int {
             // The exception must not leave the preparation: it becomes the error text, here
             // without a file name in front.
             throw std::runtime_error("plug-in threw");
         },
         "plug-in threw"},
    };
    for (const Row& r : rows) {
        // A title of its own, so the failures do not overwrite the record checked above.
        PSXResidentSpec bad = disc.spec("Other");
        bad.derive = r.fn;
        EXPECT_EQ(psx_resident_prepare(&bad), nullptr) << r.error;
        const qtest::Json st = status_of("Other");
        EXPECT_EQ(st["state"].str, "failed");
        EXPECT_EQ(st["error"].str, r.error);
    }

    // The writer refuses what it cannot add, without touching the pack.
    PSXResidentSpec probe = disc.spec("Probe");
    // Returns 1 only if all four answers are right. A null sink, file 4 of files 0 to 3, and one
    // byte from a null pointer are refused, while no bytes from a null pointer are accepted.
    probe.derive = [](PSXResidentSink* s, uint32_t file, const uint8_t*, uint32_t, uint32_t, void*) {
        return (int)(psx_resident_emit(nullptr, file, 0, nullptr, "x", 1) == 0 &&
                     psx_resident_emit(s, 4, 0, nullptr, "x", 1) == 0 &&
                     psx_resident_emit(s, file, 0, nullptr, nullptr, 1) == 0 &&
                     psx_resident_emit(s, file, 7, nullptr, nullptr, 0) == 1);
    };
    const PSXResidentPack* p = psx_resident_prepare(&probe);
    ASSERT_NE(p, nullptr) << status_json();
    // One accepted blob from each of the four files; the refused calls left nothing behind.
    EXPECT_EQ(psx_resident_derived_count(p), 4u);
    uint32_t size = 1, value = 0;
    // A blob of no bytes still gives a pointer, so null keeps its meaning of no such blob.
    EXPECT_NE(psx_resident_derived(p, 0, nullptr, &value, nullptr, &size), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(value, 7u);
}

TEST(ResidentPack, AccessorsRefuseANullPackAndIndexesOutOfRange)
{
    // Set to 5 so that the last check can tell an untouched output from one cleared to 0.
    uint32_t size = 5, stored = 5;
    EXPECT_EQ(psx_resident_file_count(nullptr), 0u);
    EXPECT_EQ(psx_resident_file(nullptr, 0, &size, &stored), nullptr);
    EXPECT_EQ(psx_resident_file_lba(nullptr, 0), 0u);
    EXPECT_EQ(psx_resident_file_stock(nullptr, 0), 0u);
    EXPECT_EQ(psx_resident_modified_files(nullptr), 0u);
    EXPECT_EQ(psx_resident_derived_count(nullptr), 0u);
    EXPECT_EQ(psx_resident_derived(nullptr, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(psx_resident_find_lba(nullptr, 0, 0, nullptr), nullptr);
    // Not null, but without files or blobs, so index 0 is already out of range.
    PSXResidentPack empty;
    EXPECT_EQ(psx_resident_file(&empty, 0, &size, &stored), nullptr);
    EXPECT_EQ(psx_resident_file_lba(&empty, 3), 0u);
    EXPECT_EQ(psx_resident_find_lba(&empty, 20, 1, nullptr), nullptr);
    EXPECT_EQ(size, 5u);
}

TEST(ResidentPack, GuestRangesMatchTheirSha256)
{
    // The digest comes from another program, so an error in this code's own SHA-256 cannot hide
    // itself.
    const std::string python = qtest::on_path("python3");
    if (python.empty()) GTEST_SKIP() << "python3 is not installed";
    qtest::TempDir tmp;
    qtest::boot_memory(tmp);
    const std::string one = pattern(700, 9), two = pattern(5, 10);
    for (size_t i = 0; i < one.size(); ++i) psx_mod_write_byte(0x80010000u + (uint32_t)i, (uint8_t)one[i]);
    for (size_t i = 0; i < two.size(); ++i) psx_mod_write_byte(0x80020000u + (uint32_t)i, (uint8_t)two[i]);
    std::string hexbytes;
    // Unsigned, so that bytes above 0x7f print as two digits. The ranges are hashed as one run of
    // 705 bytes in the order given.
    for (unsigned char c : one + two) {
        char h[3];
        std::snprintf(h, sizeof h, "%02x", c);
        hexbytes += h;
    }
    const qtest::RunResult r = qtest::run_program(
        python, {"-c", "import hashlib,sys; print(hashlib.sha256(bytes.fromhex(sys.argv[1])).hexdigest(), end='')",
                 hexbytes});
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_EQ(r.output.size(), 64u) << r.output;
    // The end address is exclusive: 700 and 5 bytes.
    const PSXResidentRange ranges[] = {{0x80010000u, 0x80010000u + 700}, {0x80020000u, 0x80020005u}};
    EXPECT_EQ(psx_resident_guest_ranges_match(ranges, 2, r.output.c_str()), 1);
    std::string other = r.output;
    // One changed digit, still valid hex, so the comparison and not the format check has to refuse
    // it.
    other[0] = other[0] == '0' ? '1' : '0';
    EXPECT_EQ(psx_resident_guest_ranges_match(ranges, 2, other.c_str()), 0);
    EXPECT_EQ(psx_resident_guest_ranges_match(ranges, 1, r.output.c_str()), 0);
    // No ranges never match, unlike a single empty range, which is checked at the end.
    EXPECT_EQ(psx_resident_guest_ranges_match(ranges, 0, r.output.c_str()), 0);
    EXPECT_EQ(psx_resident_guest_ranges_match(nullptr, 2, r.output.c_str()), 0);
    EXPECT_EQ(psx_resident_guest_ranges_match(ranges, 2, nullptr), 0);
    // The second range ends before it starts. It is refused and not taken as a huge length.
    const PSXResidentRange backwards[] = {{0x80010000u, 0x80010000u + 700}, {0x80020005u, 0x80020000u}};
    EXPECT_EQ(psx_resident_guest_ranges_match(backwards, 2, r.output.c_str()), 0);
    // An empty range adds nothing: the digest of no bytes.
    const PSXResidentRange none[] = {{0x80030000u, 0x80030000u}};
    EXPECT_EQ(psx_resident_guest_ranges_match(none, 1, QuarrinV4::sha256_hex("").c_str()), 1);
}

TEST(ResidentPack, ReportsAreValidJsonWhateverBytesTheirTextsHold)
{
    PackDisc disc;
    disc.commit();
    // A file name with a quote, a backslash, a control byte and a byte that is not UTF-8.
    const std::string name = "Q\"B\\C\x01N\xff\xc3\xa9";
    std::vector<PSXResidentFileSpec> files = {{name.c_str(), 0, nullptr}};
    // The title ends in a sequence cut off after two of its three bytes, so each of the two must
    // be escaped by itself.
    PSXResidentSpec spec = disc.spec("T\xe2\x82", "f");
    spec.files = files.data();
    spec.file_count = 1;
    EXPECT_EQ(psx_resident_prepare(&spec), nullptr);
    std::string text = status_json();
    const std::string path = disc.cache + "/T\\u00e2\\u0082/f-";
    // The whole record is matched, field order included. Only the path and the elapsed time may
    // vary. The valid two-byte sequence stays as it is, while the stray byte becomes an escape.
    const std::regex shape("\\[\\{\"title\":\"T\\\\u00e2\\\\u0082\",\"format\":\"f\",\"state\":\"failed\","
                           "\"error\":\"Q\\\\\"B\\\\\\\\C\\\\u0001N\\\\u00ff\xc3\xa9: not found on the disc\","
                           "\"path\":\"([^\"]*)\",\"files\":0,\"modified\":0,\"derived\":0,\"blobs\":0,"
                           "\"bytes\":0,\"ms\":[0-9]+\\.[0-9]\\}\\]");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, shape)) << text;
    // The path is captured in its escaped form, so the expected prefix is written with escapes
    // too. The key behind it is not checked.
    EXPECT_EQ(m[1].str().substr(0, path.size()), path);
    qtest::Json st = parsed(text);
    EXPECT_EQ(st[0]["error"].str, "Q\"B\\C\x01N?\xc3\xa9: not found on the disc")
        << "the stray byte is an escape (read back by the kit as '?'), the valid sequence itself";
    // A parser that takes only UTF-8 reads the report, the stray byte as U+00FF.
    if (const std::string python = qtest::on_path("python3"); !python.empty()) {
        qtest::write_file(disc.tmp.file("status.json"), text);
        const qtest::RunResult r = qtest::run_program(
            python, {"-c",
                     "import json,sys; d=json.loads(open(sys.argv[1],'rb').read().decode('utf-8')); "
                     "print(ascii(d[0]['title']), ascii(d[0]['error']), end='')",
                     disc.tmp.file("status.json")});
        EXPECT_EQ(r.output, "'T\\xe2\\x82' 'Q\"B\\\\C\\x01N\\xff\\xe9: not found on the disc'");
    }
    char small[8];
    EXPECT_EQ(psx_resident_status_json(small, sizeof small), 0);
    // When the report does not fit, the buffer holds an empty string and not a cut-off report.
    EXPECT_EQ(small[0], '\0');
    std::vector<char> exact(text.size() + 1);
    EXPECT_EQ(psx_resident_status_json(exact.data(), exact.size()), 1);
    EXPECT_EQ(psx_resident_status_json(exact.data(), text.size()), 0) << "no room for the terminator";

    // Events: the frame window, the maximum, oldest first.
    auto events = [](uint64_t first, uint64_t last, uint32_t max) {
        std::vector<char> buf(1 << 21);
        EXPECT_EQ(psx_resident_events_json(buf.data(), buf.size(), first, last, max), 1);
        return std::string(buf.data());
    };
    EXPECT_EQ(events(0, ~0ull, 10), "{\"total\":0,\"capacity\":8192,\"entries\":[]}");
    // The recorder takes frame and cycle from these globals, so setting them makes the expected
    // text exact.
    s_frame_count = 7;
    psx_cycle_count = 1000;
    psx_resident_record("read", 2, 30, 2048, 1);
    s_frame_count = 8;
    psx_cycle_count = 2000;
    // A null operation is written as a question mark, and a file of -1 is kept as it is.
    psx_resident_record(nullptr, -1, 0, 0, 0);
    // The last argument is 7 but is reported as 1: the field only says whether the read was
    // served.
    psx_resident_record("say \"hi\"\\\n\xfe", 3, 31, 4096, 7);
    const std::string e1 = "{\"seq\":0,\"frame\":7,\"cycle\":1000,\"op\":\"read\",\"file\":2,\"lba\":30,\"bytes\":2048,"
                           "\"served\":1}";
    const std::string e2 = "{\"seq\":1,\"frame\":8,\"cycle\":2000,\"op\":\"?\",\"file\":-1,\"lba\":0,\"bytes\":0,"
                           "\"served\":0}";
    const std::string e3 = "{\"seq\":2,\"frame\":8,\"cycle\":2000,\"op\":\"say \\\"hi\\\"\\\\\\u000a\\u00fe\","
                           "\"file\":3,\"lba\":31,\"bytes\":4096,\"served\":1}";
    const std::string head = "{\"total\":3,\"capacity\":8192,\"entries\":[";
    EXPECT_EQ(events(0, 100, 10), head + e1 + "," + e2 + "," + e3 + "]}");
    // With room for two, the newest two are kept, still oldest first. The total goes on counting
    // all three.
    EXPECT_EQ(events(0, 100, 2), head + e2 + "," + e3 + "]}");
    // The window includes both of its end frames.
    EXPECT_EQ(events(7, 7, 10), head + e1 + "]}");
    EXPECT_EQ(events(9, 100, 10), head + "]}");
    EXPECT_EQ(events(0, 100, 0), head + "]}");
    EXPECT_EQ(parsed(events(0, 100, 10))["entries"][2]["op"].str, "say \"hi\"\\\n?");

    // The ring keeps the newest 8,192 of 8,193 records.
    for (int i = 3; i < 8193; ++i) psx_resident_record("fill", i, 0, 0, 0);
    // Asks for far more than the ring holds, so the ring's size and not the maximum sets the
    // limit.
    const qtest::Json all = parsed(events(0, ~0ull, 100000));
    EXPECT_EQ(all["total"].num, 8193);
    ASSERT_EQ(all["entries"].items.size(), 8192u);
    // Three records and 8,190 more make 8,193, so only number 0 has been overwritten.
    EXPECT_EQ(all["entries"][0]["seq"].num, 1);
    EXPECT_EQ(all["entries"][8191]["seq"].num, 8192);
    EXPECT_EQ(all["entries"][8191]["file"].num, 8192);
}

// The pack's name holds a whole pack or nothing, whenever the writer dies.
TEST(ResidentPack, AKilledWriterLeavesAWholePackOrNone)
{
    // Eight megabytes make the write long enough to be caught part of the way through.
    PackDisc disc(8 << 20);
    disc.commit();
    std::vector<PSXResidentFileSpec> files = disc.files;
    files.push_back({"BIG.BIN", 0, nullptr});
    PSXResidentSpec spec = disc.spec();
    spec.files = files.data();
    spec.file_count = (uint32_t)files.size();
    // The name the pack gets: prepared once here, then removed.
    ASSERT_NE(psx_resident_prepare(&spec), nullptr);
    const std::string path = disc.pack_path();
    const std::string whole = qtest::read_file(path);
    // A temporary is named after the pack, followed by a dot and more text, and ends in `.tmp`.
    const std::string tmp_prefix = fs::path(path).filename().string() + ".";

    // Killed as soon as the temporary appears, when it holds part of the pack, and after it ends.
    const uint64_t kill_at[] = {0, whole.size() / 2, ~0ull};
    for (uint64_t at : kill_at) {
        // The child must have to build and write the pack; with the file in place it would only
        // verify it.
        fs::remove(path);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            psx_resident_prepare(&spec);
            // Leaves at once, without running the parent's clean-up in the child, which could
            // delete the temporary folder still in use.
            _exit(0);
        }
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool reached = false, exited = false;
        while (!reached && !exited && std::chrono::steady_clock::now() < limit) {
            // Does not block. Once it returns the child, that process is gone and must not be
            // waited for or killed again.
            exited = waitpid(child, nullptr, WNOHANG) == child;
            // The writer renames or removes files while the folder is being listed, so errors go
            // here and are not thrown.
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(fs::path(path).parent_path(), ec)) {
                const std::string n = e.path().filename().string();
                // In the last round no temporary is looked for, so the loop runs until the child
                // ends.
                if (at != ~0ull && n.rfind(tmp_prefix, 0) == 0 && n.size() > 4 && n.substr(n.size() - 4) == ".tmp" &&
                    e.file_size(ec) >= at)
                    reached = true;
            }
            if (!reached) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        EXPECT_TRUE(reached || exited) << "round " << at;
        if (!exited) {
            // This signal cannot be handled, so the writer gets no chance to clean up. The wait
            // after it makes sure the child is gone before the folder is looked at.
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        const bool present = fs::exists(path);
        std::printf("round %llu: %s, pack %s\n", (unsigned long long)at,
                    exited ? "the writer had ended" : "killed while writing", present ? "present" : "absent");
        if (present) {
            // The writer may have finished just before the signal, so a pack is allowed in any
            // round, but only a whole one.
            EXPECT_EQ(qtest::read_file(path), whole) << "round " << at;
        }
        if (at == ~0ull) {
            EXPECT_TRUE(present);
        }
        // The next preparation takes the pack as it is or builds it again.
        const uint64_t rejected = counter("resident.cache_rejected");
        ASSERT_NE(psx_resident_prepare(&spec), nullptr);
        EXPECT_EQ(status_of("Game")["state"].str, present ? "verified" : "prepared") << "round " << at;
        // A leftover temporary is not a damaged pack and must not be counted as one.
        EXPECT_EQ(counter("resident.cache_rejected"), rejected);
        EXPECT_EQ(qtest::read_file(path), whole);
        for (const auto& e : fs::directory_iterator(fs::path(path).parent_path()))
            EXPECT_EQ(e.path().string(), path) << "the killed writer's temporary is removed";
    }
}

}  // namespace
