// The cache scan over tier folders: which files are indexed, which the ABI
// preflight drops, where flag files go, the lazy index, resident shards,
// rescans and the image warm-up.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cdrom/crc32.h"

#include "overlay/loader_internal.h"
#include "runtime/dirty_ram_internal.h"
#include "overlay/overlay_module_abi.h"
#include "platform/host.h"
#include "tests/overlay/cache_kit.h"

using qcache::fixture;
using qcache::fixture_fns;
using qcache::manifest;

namespace {

// Uses lstat, so a link counts as present by itself, whatever it points to.
bool exists(const std::string& p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// The ABI value is part of the flag's name, so a build with another ABI looks for a different file
// and does not take this folder as checked.
std::string flag_in(const std::string& dir)
{
    char name[32];
    std::snprintf(name, sizeof name, "/.abi_%08x.ok", OVERLAY_MODULE_ABI);
    return dir + name;
}

// A set of bare file names: the same name in two tier folders shows up once, so compare
// overlay_loader_cache_count() where the number of entries matters.
std::set<std::string> indexed_names()
{
    std::set<std::string> out;
    for (int i = 0; i < overlay_loader_cache_count(); i++) {
        const char* p = overlay_loader_cache_entry(i)->path;
        out.insert(std::strrchr(p, '/') + 1);
    }
    return out;
}

// Returns the first match in index order, or null. Give shards of one test different names, or an
// entry from another folder may answer.
const OverlayCacheEntry* entry_named(const std::string& name)
{
    for (int i = 0; i < overlay_loader_cache_count(); i++) {
        const OverlayCacheEntry* e = overlay_loader_cache_entry(i);
        if (name == std::strrchr(e->path, '/') + 1) return e;
    }
    return nullptr;
}

// The first line of a module's .module file: its library.
std::string built(const std::string& target)
{
#ifdef QOVL_MODULE_DIR
    // If the file can't be opened, getline leaves the string empty, which the caller takes as "not
    // built" and skips on.
    std::ifstream f(std::string(QOVL_MODULE_DIR "/") + target + ".module");
    std::string line;
    std::getline(f, line);
    return line;
#else
    (void)target;
    return "";
#endif
}

}  // namespace

TEST(OverlayCache, ShardNames)
{
    // Accepted names are eight hex digits, an underscore, eight more, an optional third field of
    // eight, then a lower-case .so. Hex digits may be of either case. "0001000_006FE56A2.so" has
    // the right total length of 20 but its underscore one place early, so a length check alone
    // would let it through.
    struct Case {
        const char* name;
        int ok;
        uint32_t region, crc;
    } cases[] = {
        {"00010000_06FE56A2.so", 1, 0x00010000, 0x06FE56A2},
        {"00010000_06fe56a2_5A8Ee42F.so", 1, 0x00010000, 0x06FE56A2},
        {"00010000_06FE56A2.SO", 0, 0, 0},
        {"00010000_06FE56A2_5A8EX42F.so", 0, 0, 0},
        {"00010000_06FE56A2_5A8EE42F.dll", 0, 0, 0},
        {"0001000_006FE56A2.so", 0, 0, 0},
        {"00010000-06FE56A2.so", 0, 0, 0},
        {"00010000_06FE56A2.so.tmp", 0, 0, 0},
        {"00010000_06FE56A2_.so", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t r = 0, k = 0;
        EXPECT_EQ(psx_overlay_cache_name_parse(c.name, &r, &k), c.ok);
        // The outputs are compared only for accepted names; what a refused name leaves in them is
        // not fixed by this test.
        if (c.ok) {
            EXPECT_EQ(r, c.region);
            EXPECT_EQ(k, c.crc);
        }
    }
}

TEST(OverlayCache, GameIdBecomesOneFolderName)
{
    qcache::Cache cache;
    // Replacement goes byte by byte: the two-byte UTF-8 é turns into two underscores, and in "a
    // b/../c" the space and both slashes are replaced while the dots stay. An empty id, "." and
    // ".." can't name a folder of their own below the root, so they share UNKNOWN.
    struct Case {
        const char* id;
        const char* folder;
    } cases[] = {{"SLUS-00123", "SLUS-00123"}, {"a b/../c", "a_b_.._c"}, {"", "UNKNOWN"}, {".", "UNKNOWN"},
                 {"..", "UNKNOWN"}, {"\xC3\xA9t\xC3\xA9", "__t__"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        overlay_loader_init(cache.root.c_str(), c.id, 0x1234ABCD);
        char dir[768];
        // Tier 1 and segment 0xA0000000 pick the tcc and seg-kseg1 parts of the path; the hash
        // given to init shows up in the tag as gc1234abcd.
        ASSERT_EQ(overlay_loader_tier_dir(1, 0xA0000000u, dir, sizeof dir), 1);
        EXPECT_EQ(std::string(dir), cache.root + "/" + c.folder + "/tcc/" QUARRIN_HOST_PLATFORM_TAG "/" +
                                        qcache::tag(0x1234ABCD) + "/seg-kseg1");
    }
}

// A tree of the build's own modules and fixture modules in every shape the
// scan must tell apart.
TEST(OverlayCache, ScanIndexesPreflightsAndFlags)
{
    const std::string kseg0_lib = built("ovl_recomp_ops"), kseg1_lib = built("ovl_recomp_ops_kseg1");
    if (kseg0_lib.empty()) GTEST_SKIP() << "no guest modules in this build";
    qcache::Cache cache;
    const std::string gcc = cache.dir(0), kseg1 = cache.dir(0, "seg-kseg1"), kuseg = cache.dir(0, "seg-kuseg");
    const std::string tcc = cache.dir(1);
    const std::string kseg0_man = qtest::read_file(qcache::manifest_path(kseg0_lib));
    const std::string kseg1_man = qtest::read_file(qcache::manifest_path(kseg1_lib));
    const std::string fx_man = manifest(fixture_fns(2));
    // The module's own file name is kept, so the scan also meets a name made by the build and not
    // only hand-written ones.
    const std::string name = std::strrchr(kseg0_lib.c_str(), '/') + 1;
    qcache::place(gcc, name, kseg0_lib, kseg0_man);
    qcache::place(gcc, "00010000_0000AAAA.so", kseg0_lib, kseg0_man);          // 20 characters
    qcache::place(gcc, "00010000_0000BBBB.SO", kseg0_lib, kseg0_man);          // upper-case suffix
    qcache::place(gcc, "00010000_0000CCCC_0000XXXX.so", kseg0_lib, kseg0_man);  // third field not hex
    qcache::place(gcc, "00100000_0000DDDD.so", fixture("bad_abi"), fx_man);
    qcache::place(gcc, "00100000_0000EEEE.so", fixture("stale_rid"), fx_man);
    const std::string shared = qcache::place(gcc, "00100000_0000FFFF.so", fixture("good"), fx_man);
    // Has to come after place, which sets the copy to 0644. The library itself is a good one, so
    // its mode is the only ground for refusing it.
    chmod(shared.c_str(), 0664);
    const std::string link = gcc + "/00010000_00001111.so";
    ASSERT_EQ(symlink((gcc + "/" + name).c_str(), link.c_str()), 0);
    // The link gets a manifest of its own under its own name, so being a link is the only thing
    // that sets it apart from the module it points to.
    qcache::copy_file(qcache::manifest_path(kseg0_lib), qcache::manifest_path(link));
    qcache::place(kseg1, std::strrchr(kseg1_lib.c_str(), '/') + 1, kseg1_lib, kseg1_man);
    qcache::place(kuseg, "00010000_00002222.so", kseg0_lib, kseg0_man);  // a kseg0 manifest in seg-kuseg
    qcache::make_dirs(tcc);                                             // empty

    setenv("PSX_OVERLAY_CACHE_INVENTORY", "1", 1);
    // The inventory is printed to stderr and does not pass through the log sink, hence the capture
    // around init. The variable is unset before the first check, so a failed assertion can't leave
    // it set for later tests.
    testing::internal::CaptureStderr();
    cache.init();
    const std::string inventory = testing::internal::GetCapturedStderr();
    unsetenv("PSX_OVERLAY_CACHE_INVENTORY");

    const std::string kseg1_name = std::strrchr(kseg1_lib.c_str(), '/') + 1;
    // Two refusals are of different depth here. A file the preflight drops has no cache entry at
    // all, while the kuseg shard with the wrong manifest keeps its entry and only has no functions
    // indexed.
    EXPECT_EQ(indexed_names(), (std::set<std::string>{name, "00010000_0000AAAA.so", kseg1_name, "00010000_00002222.so"}))
        << qcache::log_text();
    // Six files in this folder have valid shard names. The bad_abi and stale_rid fixtures, the
    // group-writable copy and the link are rejected, which leaves the build's module and its
    // 0000AAAA copy. The .SO file and the one with XXXX are not shards by name, so they enter
    // neither number.
    EXPECT_TRUE(qcache::logged("abi preflight: rejected 4 stale DLL(s), kept 2 in " + gcc)) << qcache::log_text();
    EXPECT_TRUE(qcache::logged("refusing " + shared + ": the file is writable by group or others"));
    EXPECT_TRUE(qcache::logged("refusing " + link + ": a link"));
    EXPECT_TRUE(qcache::logged("manifest " + kuseg + "/00010000_00002222.ranges names segment 0x80000000, its "
                               "directory 0x00000000 -- left to the interpreter"));
    EXPECT_FALSE(exists(flag_in(gcc))) << "something was rejected there";
    EXPECT_TRUE(exists(flag_in(kseg1)));
    EXPECT_TRUE(exists(flag_in(kuseg)));
    EXPECT_TRUE(exists(flag_in(tcc))) << "an empty folder is flagged";
    EXPECT_FALSE(exists(flag_in(cache.dir(1, "seg-kuseg")))) << "a missing folder is not made";
    EXPECT_TRUE(exists(gcc + "/00100000_0000DDDD.so")) << "nothing is deleted";

    const OverlayCacheEntry* k0 = entry_named("00010000_0000AAAA.so");
    const OverlayCacheEntry* k1 = entry_named(kseg1_name);
    const OverlayCacheEntry* ku = entry_named("00010000_00002222.so");
    ASSERT_TRUE(k0 && k1 && ku);
    EXPECT_EQ(k0->region, 0x00010000u);
    EXPECT_EQ(k0->content_crc, 0x0000AAAAu);
    EXPECT_EQ(k0->segment, 0x80000000u);
    EXPECT_EQ(k0->priority, 2);
    EXPECT_EQ(k0->indexed, 1);
    EXPECT_GT(k0->function_count, 0);
    EXPECT_EQ(k0->registered_count, k0->function_count);
    EXPECT_EQ(k1->segment, 0xA0000000u);
    EXPECT_EQ(k1->indexed, 1);
    EXPECT_EQ(ku->segment, 0x00000000u);
    EXPECT_EQ(ku->indexed, 0);
    // The build's module and its 0000AAAA copy carry the same manifest, so each kseg0 function is
    // counted twice. The kseg1 functions count once and the kuseg shard adds none, since its
    // indexed field is 0.
    EXPECT_EQ(overlay_loader_lazy_count(), k0->function_count * 2 + k1->function_count);
    EXPECT_TRUE(overlay_loader_is_candidate(0x00010000)) << "the entry's exact bit";

    char head[128];
    std::snprintf(head, sizeof head, "overlay cache scan: %d shared library file(s) indexed [arch=%s]\n", 4,
                  QUARRIN_HOST_PLATFORM_TAG);
    EXPECT_NE(inventory.find(head), std::string::npos) << inventory;
    char row[256];
    std::snprintf(row, sizeof row, "] 00010000_0000AAAA.so (region=0x00010000, functions=%d)\n", k0->function_count);
    EXPECT_NE(inventory.find(row), std::string::npos) << inventory;

    // A flagged folder is not preflighted again, even with a stale shard in it.
    qcache::place(kseg1, "00100000_00003333.so", fixture("bad_abi"), manifest(fixture_fns(2, 0xA0000000u), "", 0xA0000000u));
    // Cleared so the search below sees only what the rescan logs. The stale shard being indexed is
    // the proof that the flag was believed: without the flag, the preflight would have dropped it
    // as it did in the gcc folder.
    qcache::log_lines().clear();
    overlay_loader_rescan();
    EXPECT_TRUE(indexed_names().count("00100000_00003333.so"));
    // The preflight's summary ends with the folder path, so matching up to the newline finds that
    // folder's line and not one for a longer path.
    EXPECT_EQ(qcache::log_text().find("in " + kseg1 + "\n"), std::string::npos) << qcache::log_text();
}

TEST(OverlayCache, NamesAShardTagTheBuildDoesNotRead)
{
    qcache::Cache cache;
    // Cache::init passes hash 0, so a tag made with any other hash names a sibling folder that the
    // scan does not read.
    const std::string other = qcache::tier_dir(cache.root, 1, "", 0xDEADBEEF);
    qcache::place(other, "00100000_00000001.so", fixture("good"), manifest(fixture_fns(2)));
    qcache::make_dirs(qcache::tier_dir(cache.root, 0, "", 0xFEEDFACE));  // no shards: not named
    cache.init();
    EXPECT_EQ(overlay_loader_cache_count(), 0);
    // Two foreign tags exist, one in each tier, yet one line is expected: the gcc one holds no
    // shards and must stay silent.
    EXPECT_EQ(qcache::log_lines().size(), 1u) << qcache::log_text();
    const std::string line =
        "*** OVERLAY CACHE HASH MISMATCH: this build reads tcc/" + qcache::tag(0) + " but shards exist under tcc/" +
        qcache::tag(0xDEADBEEF) +
        ". The autocompile is writing to a DIFFERENT codegen/config hash than this runtime reads -> ALL overlays run "
        "INTERPRETED (slow). Fix overlay_autocompile_cmd's --recompiler/--runtime-include to match THIS build's "
        "framework.";
    // The log line buffer holds 256 characters with its terminator.
    EXPECT_TRUE(qcache::logged(line.substr(0, 255))) << qcache::log_text();
}

// Shards with the same entry both get lazy entries (the later first in the
// bucket); a rescan keeps what is loaded and indexes what is new.
TEST(OverlayCache, RescanKeepsLoadedShardsAndRebuildsTheLazyIndex)
{
    qcache::Cache cache;
    const std::string text = manifest(fixture_fns(2));
    const std::string a = qcache::place(cache.dir(0), "00100000_00000001.so", fixture("good"), text);
    const std::string b = qcache::place(cache.dir(1), "00100000_00000002.so", fixture("good"), text);
    cache.init();
    ASSERT_EQ(overlay_loader_lazy_count(), 4);
    // The manifest's entry is 0x80100000, but the bucket is found by the address without its
    // segment bits. Both shards hold that entry, so their two lazy entries are chained in one
    // bucket.
    const int32_t head = ovl::g_lazy_bucket_head[ovl::entry_hash(0x00100000)];
    ASSERT_GE(head, 0);
    // The tcc folder is indexed after the gcc one and new entries go in at the head, so the chain
    // runs from b to a. Lookup order depends on this.
    EXPECT_EQ(std::string(overlay_loader_cache_entry(ovl::g_lazy[head].cache_index)->path), b) << "the later first";
    EXPECT_GE(ovl::g_lazy[head].next_in_bucket, 0);
    EXPECT_EQ(std::string(overlay_loader_cache_entry(ovl::g_lazy[ovl::g_lazy[head].next_in_bucket].cache_index)->path), a);

    ASSERT_EQ(load_one_dll(a.c_str(), nullptr), 2);
    qcache::place(cache.dir(0), "00100000_00000003.so", fixture("ten"), manifest(fixture_fns(10)));
    overlay_loader_rescan();
    EXPECT_EQ(overlay_loader_cache_count(), 3);
    // 2 + 2 + 10: the shard that is already loaded keeps its lazy entries through the rescan as
    // well.
    EXPECT_EQ(overlay_loader_lazy_count(), 14);
    EXPECT_EQ(overlay_loader_path_loaded(a.c_str()), 1);
    // Still the two functions registered by the explicit load. The rescan neither registers them
    // twice nor loads the new shard, which is only indexed.
    EXPECT_EQ(overlay_loader_candidate_count(), 2);
    // The tenth function: 0x00100000 + 0x10 * 9. Only the "ten" shard's manifest reaches that far.
    EXPECT_TRUE(overlay_loader_is_candidate(0x00100090)) << "a new shard's entry";
    EXPECT_TRUE(overlay_loader_is_candidate(0x00100000));

    // With the load freeze on, a rescan does nothing.
    qcache::place(cache.dir(0), "00100000_00000004.so", fixture("good"), text);
    // The freeze is loader-wide state, so it is lifted again at the end for the tests that follow.
    // The fourth shard is on disk by now, and the count staying at 3 shows that the rescan did not
    // look.
    overlay_loader_set_load_freeze(1);
    overlay_loader_rescan();
    EXPECT_EQ(overlay_loader_cache_count(), 3);
    overlay_loader_set_load_freeze(0);
}

// A rescan re-reads a manifest only when its file changed: one rewritten or
// opened to others since is read (or refused) again, never taken from before.
TEST(OverlayCache, ARescanRereadsOnlyChangedManifests)
{
    qcache::Cache cache;
    const std::string lib = qcache::place(cache.dir(), "00100000_00000001.so", fixture("good"), manifest(fixture_fns(2)));
    const std::string man = qcache::manifest_path(lib);
    cache.init();
    ASSERT_EQ(overlay_loader_lazy_count(), 2);
    // Changes only the mode, not a byte of the text. A check that compared content alone would
    // keep the earlier reading and miss that the file must now be refused.
    ASSERT_EQ(chmod(man.c_str(), 0666), 0);
    overlay_loader_rescan();
    EXPECT_EQ(overlay_loader_lazy_count(), 0) << "a manifest others can write is refused";
    ASSERT_EQ(chmod(man.c_str(), 0644), 0);
    overlay_loader_rescan();
    EXPECT_EQ(overlay_loader_lazy_count(), 2);
    // Rewritten in place with one function fewer.
    qtest::write_file(man, manifest(fixture_fns(1)));
    overlay_loader_rescan();
    EXPECT_EQ(overlay_loader_lazy_count(), 1);
    // The function count comes from the new text too, so the cache entry has to be refreshed along
    // with the lazy index.
    EXPECT_EQ(overlay_loader_cache_entry(0)->function_count, 1);
}

namespace {

// Everything a scan leaves in the loader's index, the RAM watch included.
std::string index_digest()
{
    // Cache entries go in as readable text and the tables as separate CRCs, so a failed comparison
    // shows which table differs.
    std::string out;
    char line[256];
    for (int i = 0; i < overlay_loader_cache_count(); i++) {
        const OverlayCacheEntry* e = overlay_loader_cache_entry(i);
        std::snprintf(line, sizeof line, "%s fc %d rc %d ix %d res %u\n", std::strrchr(e->path, '/') + 1,
                      e->function_count, e->registered_count, e->indexed, e->resident);
        out += line;
    }
    using namespace ovl;
    uint32_t lazy = 0xFFFFFFFFu;
    for (int li = 0; li < g_lazy_count; li++) {
        const LazyEntry& e = g_lazy[li];
        // The fields are copied out one by one, which keeps struct padding out of the CRC. Of the
        // range arrays only the first range_count items are taken, as leftovers beyond them may
        // differ between two equal indexes.
        const uint32_t fields[] = {(uint32_t)e.cache_index, e.fn.entry, e.fn.crc, (uint32_t)e.fn.valid,
                                   (uint32_t)e.fn.range_count, e.pagegen_sum, e.state, (uint32_t)e.next_in_bucket,
                                   (uint32_t)e.next_in_shard};
        lazy = crc32_update(lazy, fields, sizeof fields);
        lazy = crc32_update(lazy, e.fn.range_start, 4 * (size_t)e.fn.range_count);
        lazy = crc32_update(lazy, e.fn.range_length, 4 * (size_t)e.fn.range_count);
    }
    std::snprintf(line, sizeof line,
                  "lazy %d %08X links %d %08X overflow %d buckets %08X %08X shards %08X pages %08X %08X bits %08X "
                  "watch %08X\n",
                  g_lazy_count, lazy, g_lazy_page_link_count,
                  crc32_compute(g_lazy_page_links, sizeof(PageLink) * (size_t)g_lazy_page_link_count),
                  g_lazy_man_overflow, crc32_compute(g_lazy_bucket_head, sizeof g_lazy_bucket_head),
                  crc32_compute(g_lazy_bucket_first, sizeof g_lazy_bucket_first),
                  crc32_compute(g_lazy_shard_head, sizeof g_lazy_shard_head),
                  crc32_compute(g_lazy_page_head, sizeof g_lazy_page_head),
                  crc32_compute(g_lazy_page_tail, sizeof g_lazy_page_tail),
                  crc32_compute(g_exact_entry_bits, sizeof g_exact_entry_bits),
                  crc32_compute(psx_overlay_watch_bitmap, sizeof psx_overlay_watch_bitmap));
    return out + line;
}

}  // namespace

// A rescan keeps the lazy index it can and enters only what is new after it:
// after every kind of change the index, the entries, the watch and the log
// lines are those of a scan that reads every manifest and builds it whole.
TEST(OverlayCache, AKeptIndexIsTheOneARebuildMakes)
{
    qcache::Cache cache;
    const std::string text = manifest(fixture_fns(2));
    const std::string first = qcache::place(cache.dir(0), "00100000_00000001.so", fixture("good"), text);
    qcache::place(cache.dir(1), "00100000_00000002.so", fixture("good"), text);
    cache.init();
    ASSERT_EQ(overlay_loader_lazy_count(), 4);
    // One shard is loaded before the steps begin, so every comparison also covers an index that
    // has live code registered beside it.
    ASSERT_EQ(load_one_dll(first.c_str(), nullptr), 2);
    const std::string kseg1 = cache.dir(0, "seg-kseg1");
    // Names are handed out in order, and the last check of this test relies on it: the first step
    // takes 10, the second 11 and 12, and the kseg1 shard of the next step gets 13. A step that
    // adds a shard before that one shifts the number.
    int serial = 0x10;
    auto add = [&](const std::string& dir, const std::string& man) {
        char name[32];
        std::snprintf(name, sizeof name, "00100000_%08X.so", serial++);
        return qcache::place(dir, name, fixture("good"), man);
    };
    // The steps are cumulative: each one changes the tree that the step before left behind, so
    // their order is part of the test.
    const struct {
        const char* change;
        std::function<void()> make;
    } steps[] = {
        {"nothing", [] {}},
        {"a new shard", [&] { add(cache.dir(0), manifest(fixture_fns(1))); }},
        {"new shards in two folders", [&] {
             add(cache.dir(1), text);
             add(cache.dir(0, "seg-kuseg"), manifest(fixture_fns(2, 0), "", 0));
         }},
        {"a manifest naming another segment", [&] { add(kseg1, text); }},
        {"a manifest rewritten", [&] { qtest::write_file(qcache::manifest_path(first), manifest(fixture_fns(1))); }},
        {"a shard without its manifest", [&] { add(cache.dir(0), ""); }},
        {"a resident tag", [&] { qtest::write_file(cache.dir(1) + "/00100000_00000002.resident", "quarrin bios resident shard v1\n"); }},
        {"a manifest removed", [&] { unlink(qcache::manifest_path(first).c_str()); }},
        {"a manifest opened to others", [&] { chmod(qcache::manifest_path(cache.dir(1) + "/00100000_00000002.so").c_str(), 0666); }},
        {"a folder opened to others", [&] { chmod(cache.dir(0).c_str(), 0770); }},
        {"the folder private again", [&] { chmod(cache.dir(0).c_str(), 0700); }},
        {"a manifest as a link", [&] {
             // An empty text makes place write no manifest, which leaves the name free for the
             // link.
             const std::string lib = add(cache.dir(0), "");
             symlink(qcache::manifest_path(first).c_str(), qcache::manifest_path(lib).c_str());
         }},
        {"nothing again", [] {}},
    };
    // What the scans log (a resident shard's load comes after the first only).
    auto scan_log = [] {
        std::string out;
        // A prefix test, done with rfind at position 0. Load lines are dropped because the
        // resident shard is loaded by the first of the two rescans and is already there for the
        // second, so the logs would differ for a reason that is not the index.
        for (const std::string& line : qcache::log_lines())
            if (line.rfind("loaded ", 0) != 0 && line.rfind("preloaded ", 0) != 0) out += line + "\n";
        return out;
    };
    // What lookups and the RAM watch left: a scan starts every function's check afresh and watches its ranges.
    auto used = [] {
        for (int li = 0; li < ovl::g_lazy_count; li++) {
            // Dirties the fields that a scan must reset and empties the watch, before both scans
            // alike. Without this, values left by the scan before would hide a kept entry that was
            // not reset, or a range that was not watched again.
            ovl::g_lazy[li].state = 0;
            ovl::g_lazy[li].pagegen_sum = 7;
        }
        std::memset(psx_overlay_watch_bitmap, 0, sizeof psx_overlay_watch_bitmap);
    };
    for (const auto& step : steps) {
        step.make();
        used();
        qcache::log_lines().clear();
        overlay_loader_rescan();
        const std::string kept = index_digest(), kept_log = scan_log();
        // The digest of the kept index has to be taken before this call. Forgetting makes the next
        // rescan read every manifest and build from nothing, and that result is the reference for
        // the same tree.
        ovl::lazy_index_forget();
        used();
        qcache::log_lines().clear();
        overlay_loader_rescan();
        EXPECT_EQ(kept, index_digest()) << step.change;
        EXPECT_EQ(kept_log, scan_log()) << step.change;
        // Two indexes that are both empty would compare equal, so the entry must also still be
        // known after each step.
        EXPECT_TRUE(overlay_loader_is_candidate(0x00100000)) << step.change;
    }
    // The log was last cleared before the final rebuild, so this line comes from that scan: the
    // refusal is logged again each time and not only when the shard first appears.
    EXPECT_TRUE(qcache::logged("manifest " + kseg1 + "/00100000_00000013.ranges names segment 0x80000000, its "
                               "directory 0xA0000000 -- left to the interpreter"))
        << qcache::log_text();
}

// The preflight takes a library loaded before as checked only while its file
// is the one that was loaded: one rewritten since (here with a stale ABI) is
// loaded and asked again.
TEST(OverlayCache, ThePreflightTrustsALoadedLibraryOnlyWhileItsFileIsTheSame)
{
    qcache::Cache cache;
    cache.init();  // no folder yet, so none is flagged
    const std::string text = manifest(fixture_fns(2));
    const std::string same = qcache::place(cache.dir(0), "00100000_00000001.so", fixture("good"), text);
    const std::string changed = qcache::place(cache.dir(0), "00100000_00000002.so", fixture("good"), text);
    // Both libraries are loaded by path without a scan of the folder, so the only thing the
    // preflight can know of them later is that they were loaded.
    ASSERT_EQ(load_one_dll(same.c_str(), nullptr), 2);
    ASSERT_EQ(load_one_dll(changed.c_str(), nullptr), 2);
    // Replaced as a compiler publishes (never rewritten under the loaded image).
    qcache::copy_file(fixture("bad_abi"), changed + ".new");
    // The rename puts a new file at the path while the loaded image keeps the old one; writing
    // into the mapped file could damage running code. The .new ending also keeps the half-made
    // copy from being a shard name.
    ASSERT_EQ(rename((changed + ".new").c_str(), changed.c_str()), 0);
    qcache::log_lines().clear();
    overlay_loader_rescan();
    EXPECT_TRUE(qcache::logged("abi preflight: rejected 1 stale DLL(s), kept 1 in " + cache.dir(0))) << qcache::log_text();
    // Having been loaded does not keep the changed library in the index: its entry goes, while the
    // untouched one stays.
    EXPECT_EQ(indexed_names(), (std::set<std::string>{"00100000_00000001.so"}));
}

TEST(OverlayCache, FullyRegisteredShardsStillInRamHaveTheirCrc)
{
    qcache::Cache cache;
    qcache::place(cache.dir(), "00100000_0000ABCD.so", fixture("good"), manifest(fixture_fns(2)));
    cache.init();
    // Both numbers are those of the file name, 00100000_0000ABCD; the second is a label there and
    // not a CRC of what RAM holds. One digit off, as in the next check, finds nothing.
    EXPECT_EQ(overlay_loader_has_cached_crc(0x00100000, 0x0000ABCD), 1);
    EXPECT_EQ(overlay_loader_has_cached_crc(0x00100000, 0x0000ABCE), 0);
    // Salt 3 turns the first word from 0x24020000 into 0x24020003 and shifts the others likewise.
    // The file and its name are unchanged, but the manifest's CRCs no longer match RAM, so the
    // shard stops counting as cached.
    qcache::fill_fixture_ram(3);
    EXPECT_EQ(overlay_loader_has_cached_crc(0x00100000, 0x0000ABCD), 0);
}

TEST(OverlayCache, ResidentShardsLoadAtInit)
{
    qcache::Cache cache;
    const std::string p = qcache::place(cache.dir(), "00100000_00000001.so", fixture("good"), manifest(fixture_fns(2)));
    const std::string other = qcache::place(cache.dir(), "00100000_00000002.so", fixture("good"), manifest(fixture_fns(2)));
    qtest::write_file(cache.dir() + "/00100000_00000001.resident", "quarrin bios resident shard v1\n");
    // The tag is judged by its text, not by being there: this file exists but does not make its
    // shard resident.
    qtest::write_file(cache.dir() + "/00100000_00000002.resident", "something else\n");
    cache.init();
    EXPECT_EQ(overlay_loader_path_loaded(p.c_str()), 1);
    EXPECT_EQ(overlay_loader_path_loaded(other.c_str()), 0);
    EXPECT_TRUE(qcache::logged("preloaded 1 exact-guarded BIOS resident shard(s), 2 candidates")) << qcache::log_text();
    // overlay_init adds 1 and a fixture function 100, so 1 means that one module was initialised
    // and no guest function was run.
    EXPECT_EQ(qovl_fixture_calls, 1);
}

// The warm-up only brings images into memory: a main-thread load cancels a
// queued one, and takes over (and frees) one that finished.
TEST(OverlayCache, WarmUpIsCancelledByAMainThreadLoad)
{
    qcache::Cache cache;
    const std::string p = qcache::place(cache.dir(), "00010000_00000001.so", fixture("good"), manifest(fixture_fns(2)));
    // The Cache constructor set this to "0", so it has to be unset after construction and before
    // init, which queues the images.
    unsetenv("PSX_OVERLAY_IMAGE_WARM");
    // Ten minutes, far longer than the test runs, so the image is surely still queued when the
    // main thread asks for it.
    overlay_loader_set_warm_delay_ms(600000);
    cache.init();
    int pending = 0;
    overlay_loader_warm_counts(&pending, nullptr);
    EXPECT_EQ(pending, 1);
    EXPECT_EQ(overlay_loader_warm_state(0), 1);
    EXPECT_EQ(load_one_dll(p.c_str(), nullptr), 2);
    EXPECT_EQ(overlay_loader_warm_state(0), 3) << "cancelled";
}

TEST(OverlayCache, AFinishedWarmUpIsTakenOverAndFreed)
{
    qcache::Cache cache;
    const std::string p = qcache::place(cache.dir(), "00010000_00000001.so", fixture("good"), manifest(fixture_fns(2)));
    unsetenv("PSX_OVERLAY_IMAGE_WARM");
    overlay_loader_set_warm_delay_ms(0);
    cache.init();
    int completed = 0;
    // Waits for the background thread for at most 2000 * 5 ms, ten seconds, and leaves as soon as
    // the image is in.
    for (int k = 0; k < 2000 && completed < 1; k++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        overlay_loader_warm_counts(nullptr, &completed);
    }
    ASSERT_EQ(completed, 1);
    EXPECT_EQ(overlay_loader_warm_state(0), 2);
    EXPECT_NE(ovl::g_warm_handle[0].load(), nullptr);
    EXPECT_EQ(qovl_fixture_calls, 0) << "the warm-up runs none of the module's code";
    EXPECT_EQ(load_one_dll(p.c_str(), nullptr), 2);
    // The state goes from 2 back to 0 because the load used up the warmed image; a cancelled one
    // ends at 3 instead.
    EXPECT_EQ(overlay_loader_warm_state(0), 0);
    EXPECT_EQ(ovl::g_warm_handle[0].load(), nullptr) << "its handle was freed";
    // Initialisation ran once, in the main-thread load: taking over the image must neither skip
    // overlay_init nor repeat it.
    EXPECT_EQ(qovl_fixture_calls, 1);
}
