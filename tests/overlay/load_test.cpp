// Loading one shard: every refusal step with its exact message and nothing of
// the module run, the candidates a good module registers, shared pairs, the
// shortfall, publication, and the host table.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cpu/exec_phase.h"
#include "cpu/gte.h"
#include "cpu/gte_enhance.h"
#include "cpu/pgxp.h"
#include "cpu/precise_slice.h"
#include "gpu/widescreen.h"
#include "gpu/ws_sites.h"
#include "mods/interp_hooks.h"
#include "overlay/loader_internal.h"
#include "overlay/native_call.h"
#include "overlay/overlay_module_abi.h"
#include "overlay/overlay_runtime_id.h"
#include "runtime/cycles.h"
#include "runtime/dirty_ram_internal.h"
#include "runtime/dispatch.h"
#include "runtime/exception.h"
#include "runtime/game_code.h"
#include "runtime/icache.h"
#include "runtime/load_timing.h"
#include "runtime/memory.h"
#include "runtime/stalls.h"
#include "runtime/traps.h"
#include "runtime/translated_unit.h"
#include "runtime/unknown_dispatch.h"
#include "tests/overlay/cache_kit.h"

using qcache::fixture;
using qcache::fixture_fns;
using qcache::manifest;

namespace {


// Formats a 64-bit id the way the loader's messages print it: 0x and sixteen upper-case digits,
// padded with zeros, so that 0 gives 0x0000000000000000. That is 18 characters and a terminator,
// which fit the 20-byte buffer.
std::string rid_hex(uint64_t v)
{
    char b[20];
    std::snprintf(b, sizeof b, "0x%016llX", (unsigned long long)v);
    return b;
}

// One refusal of load_one_dll: nothing registered, nothing of the module ran.
struct Refusal {
    // Shown by SCOPED_TRACE when the row fails.
    const char* what;
    std::string lib;       // placed as the shard
    std::string text;      // its manifest ("" none)
    std::string message;   // the exact log line ("%P" the path, "%M" the manifest path)
    bool prefix = false;   // the line starts with the message
};

// Fills the markers in an expected message, %P before %M, and repeats until none is left. Each
// search starts again at the front of the string, so a path must not itself contain a marker.
std::string expand(std::string m, const std::string& path)
{
    for (size_t p; (p = m.find("%P")) != std::string::npos;) m.replace(p, 2, path);
    for (size_t p; (p = m.find("%M")) != std::string::npos;) m.replace(p, 2, qcache::manifest_path(path));
    return m;
}

}  // namespace

// Each row breaks one thing and keeps the rest good, so the exact message shows which check
// stopped the load. The fixture's overlay_init adds 1 to qovl_fixture_calls and each of its
// functions adds 100, so a count of 0 proves that neither ran.
TEST(OverlayLoad, EveryRefusalRunsNothingAndRegistersNothing)
{
    qcache::Cache cache;
    cache.init();
    // fixture_fns takes its CRCs from what RAM holds at this moment, so the manifests can only be
    // built once the Cache has set up guest memory.
    const std::string good = manifest(fixture_fns(2));
    // Both the functions and the segment line name 0xA0000000, so this manifest agrees with itself
    // and is wrong only for the kseg0 folder it is placed in.
    const std::string kseg1 = manifest(fixture_fns(2, 0xA0000000u), "", 0xA0000000u);
    const std::string with_p = manifest(fixture_fns(2), "000000001234ABCD");
    // Differs from with_p in the last digit alone (ABCE against ABCD), so the pair ids have to be
    // compared in full.
    const std::string other_p = manifest(fixture_fns(2), "000000001234ABCE");
    const std::string text_file = cache.tmp.file("not_elf.txt");
    qtest::write_file(text_file, "not a library\n");
    const std::string rid = rid_hex(QUARRIN_OVERLAY_RUNTIME_ID);
    // The expected lines follow from what each fixture variant leaves out or alters. A stale
    // runtime id is the real one with its lowest bit flipped, and a module with no such export is
    // reported as id zero. Where P and the pair id disagree, the message is the same whether one
    // of them is absent or both are there and differ.
    const std::vector<Refusal> cases = {
        {"no manifest", fixture("good"), "", "no/empty manifest %M \xE2\x80\x94 DLL left to interpreter"},
        {"empty manifest", fixture("good"), "# quarrin overlay provenance hosted-v1\n",
         "no/empty manifest %M \xE2\x80\x94 DLL left to interpreter"},
        {"another segment", fixture("good"), kseg1,
         "manifest %M names segment 0xA0000000, not its directory's 0x80000000 -- DLL left to interpreter"},
        {"not a library", text_file, good, "dlopen(%P) failed: ", true},
        {"stale ABI", fixture("bad_abi"), good,
         "ABI/flavor mismatch in %P: dll=0x2001D runtime=0x2001E \xE2\x80\x94 rejecting without pathname deletion"},
        {"stale runtime id", fixture("stale_rid"), good,
         "runtime mismatch in %P: module " + rid_hex(QUARRIN_OVERLAY_RUNTIME_ID ^ 1) + ", runtime " + rid +
             " -- rejecting without pathname deletion"},
        {"no runtime id", fixture("no_rid"), good,
         "runtime mismatch in %P: module 0x0000000000000000, runtime " + rid +
             " -- rejecting without pathname deletion"},
        {"pair id without P", fixture("pair"), good,
         "DLL/manifest pair mismatch in %P -- rejecting without deleting (publication may be in progress)"},
        {"P without pair id", fixture("good"), with_p,
         "DLL/manifest pair mismatch in %P -- rejecting without deleting (publication may be in progress)"},
        {"another pair id", fixture("pair"), other_p,
         "DLL/manifest pair mismatch in %P -- rejecting without deleting (publication may be in progress)"},
        {"no overlay_init", fixture("no_init"), good, "no overlay_init in %P"},
        {"a listed function not exported", fixture("one"), good,
         "manifest/export mismatch in %P: missing func_80100010 -- rejecting whole DLL"},
        {"no cycle flush", fixture("no_flush"), good, "no ABI-v11 cycle flush export in %P"},
    };
    int n = 0;
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        char name[64];
        // Gives each row a file name of its own, from 00100000_C0DE0000.so for the first to
        // 00100000_C0DE000C.so for the thirteenth, so no row can meet a path that an earlier one
        // used.
        std::snprintf(name, sizeof name, "00100000_%08X.so", 0xC0DE0000u + (unsigned)n++);
        const std::string path = qcache::place(cache.dir(), name, c.lib, c.text);
        qcache::log_lines().clear();
        EXPECT_EQ(load_one_dll(path.c_str(), nullptr), 0);
        const std::string want = expand(c.message, path);
        // The dlopen row fixes only the start of its line, because the reason that follows is not
        // part of what is tested; the other rows must match to the last character.
        if (c.prefix)
            EXPECT_EQ(std::string(overlay_loader_last_msg()).rfind(want, 0), 0u) << overlay_loader_last_msg();
        else
            EXPECT_EQ(overlay_loader_last_msg(), want);
        EXPECT_EQ(overlay_loader_candidate_count(), 0);
        EXPECT_EQ(overlay_loader_path_loaded(path.c_str()), 0);
        // The counter is not reset between rows, so a zero here also covers the rows before this
        // one.
        EXPECT_EQ(qovl_fixture_calls, 0) << "module code ran";
    }

    // Tables that are full: loaded paths, owners.
    const std::string path = qcache::place(cache.dir(), "00100000_0000F00D.so", fixture("good"), good);
    // The counters are set to their limit by hand instead of loading thousands of modules. The
    // shard itself is good, so only the full table can be the reason for the refusal.
    ovl::g_loaded_count = OVERLAY_MAX_LOADED;
    EXPECT_EQ(load_one_dll(path.c_str(), nullptr), 0);
    EXPECT_EQ(overlay_loader_last_msg(), "*** LOADED-DLL TABLE FULL (4096): refusing " + path +
                                             " -- its region stays interpreted. Raise MAX_LOADED_DLLS.");
    // Has to go back to zero first: otherwise the next load would stop at the loaded-path table
    // again and not reach the owner table.
    ovl::g_loaded_count = 0;
    ovl::g_ndlls = OVERLAY_MAX_LOADED;
    EXPECT_EQ(load_one_dll(path.c_str(), nullptr), 0);
    EXPECT_EQ(overlay_loader_last_msg(), "overlay DLL owner table full for " + path);
    // These counters are globals of the loader, so neither is left at its limit.
    ovl::g_ndlls = 0;
    EXPECT_EQ(overlay_loader_candidate_count(), 0);
    EXPECT_EQ(qovl_fixture_calls, 0);
}

// Files that anyone but this user could have changed are never read or loaded.
TEST(OverlayLoad, UnsafeFilesAreRefusedBeforeTheirCodeIsMapped)
{
    qcache::Cache cache;
    cache.init();
    const std::string good = manifest(fixture_fns(2));
    const std::string d = cache.dir();
    const std::string shared = qcache::place(d, "00100000_00000001.so", fixture("good"), good);
    // Mode 0664 opens the library to its group only; that one bit is enough for a refusal.
    chmod(shared.c_str(), 0664);
    const std::string shared_man = qcache::place(d, "00100000_00000002.so", fixture("good"), good);
    // Here the library keeps its mode and only the manifest is opened up, so the refusal must name
    // the manifest.
    chmod(qcache::manifest_path(shared_man).c_str(), 0666);
    // Serves twice: as the target of the link below, and as the control that must still load at
    // the end.
    const std::string real = qcache::place(d, "00100000_00000003.so", fixture("good"), good);
    const std::string link = d + "/00100000_00000004.so";
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    // The link gets a real manifest of its own, which leaves the library being a link as the only
    // thing wrong.
    qcache::copy_file(qcache::manifest_path(real), qcache::manifest_path(link));
    // The folder is next to the cache root inside the same temporary folder, so the file is good
    // in all but its place.
    const std::string outside = qcache::place(cache.tmp.path() + "/elsewhere", "00100000_00000005.so", fixture("good"), good);
    const std::string open_dir = cache.root + "/" + qcache::kGame + "/open";
    const std::string in_open = qcache::place(open_dir, "00100000_00000006.so", fixture("good"), good);
    // The file's own mode stays as it was. A writable folder matters because whoever can write to
    // it can swap the files inside, whatever modes those files have.
    chmod(open_dir.c_str(), 0777);
    struct Case {
        std::string path, line;
    } cases[] = {
        {shared, "refusing " + shared + ": the file is writable by group or others"},
        {shared_man, "refusing " + qcache::manifest_path(shared_man) + ": the file is writable by group or others"},
        {link, "refusing " + link + ": a link"},
        {outside, "refusing " + outside + ": outside the cache root"},
        {in_open, "refusing " + in_open + ": the folder is writable by group or others"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(load_one_dll(c.path.c_str(), nullptr), 0);
        EXPECT_EQ(overlay_loader_last_msg(), c.line);
    }
    EXPECT_EQ(overlay_loader_candidate_count(), 0);
    EXPECT_EQ(qovl_fixture_calls, 0);
    // The same file through a private path loads.
    EXPECT_EQ(load_one_dll(real.c_str(), nullptr), 2);
}

// A good module: one candidate per listed export, valid against RAM, watched,
// entered in the exact-entry bitmap; the same module over other bytes is
// registered stale.
TEST(OverlayLoad, RegistersCandidatesAgainstLiveRam)
{
    qcache::Cache cache;
    cache.init();
    const std::string path = qcache::place(cache.dir(), "00100000_00000001.so", fixture("good"), manifest(fixture_fns(2)));
    EXPECT_EQ(load_one_dll(path.c_str(), nullptr), 2);
    // func_00000000, func_8010000 and func_801000000 are no functions;
    // func_80200000 is one the manifest does not list.
    EXPECT_EQ(overlay_loader_last_msg(), "loaded " + path + " -> 2 candidates (1 no-manifest)");
    EXPECT_EQ(qovl_fixture_calls, 1) << "overlay_init ran once, no function ran";
    EXPECT_EQ(overlay_loader_valid_count(), 2);
    EXPECT_EQ(overlay_loader_path_loaded(path.c_str()), 1);
    // RTLD_NOLOAD gives a handle only when the library is already in the process, so this asks
    // whether it stayed loaded without loading it. A successful call also adds a reference, which
    // the dlclose below gives back.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(h, nullptr) << "the library stays loaded";
    // fx_host_table returns the pointer that overlay_init stored, so comparing it with the
    // loader's table shows what the module was handed.
    auto host = reinterpret_cast<OverlayCallbacks* (*)(void)>(dlsym(h, "fx_host_table"));
    EXPECT_EQ(host(), overlay_loader_callbacks());
    for (int k = 0; k < 2; k++) {
        // Candidates are keyed by physical address: k = 1 gives 0x00100010, while the segment is
        // kept apart in the candidate. The export name needs both, hence func_80100010 below.
        const uint32_t a = 0x00100000u + 0x10u * (uint32_t)k;
        const int ci = overlay_loader_first_candidate(a);
        ASSERT_GE(ci, 0);
        const OverlayCandidate* c = overlay_loader_candidate(ci);
        char name[16];
        std::snprintf(name, sizeof name, "func_%08X", 0x80000000u | a);
        EXPECT_EQ(reinterpret_cast<void*>(c->fn), dlsym(h, name));
        EXPECT_EQ(c->address, a);
        EXPECT_EQ(c->segment, 0x80000000u);
        // State 0 is a candidate whose bytes matched RAM; the stale one further down has state 1.
        EXPECT_EQ(c->state, 0);
        EXPECT_EQ(c->priority, 2);
        EXPECT_EQ(c->range_count, 1);
        EXPECT_EQ(c->range_start[0], a);
        // -1 ends the chain of candidates that share an address, so this one is alone.
        EXPECT_EQ(c->next, -1);
        EXPECT_TRUE(overlay_loader_is_candidate(a));
        EXPECT_TRUE(psx_page_bit(psx_overlay_watch_bitmap, a / 4096)) << "its range is watched";
    }
    // This address lies inside the first function's 16 bytes but is not its entry, so it must not
    // count.
    EXPECT_FALSE(overlay_loader_is_candidate(0x00100004));
    // The module does export func_80200000, but the manifest does not list it, and an export alone
    // makes no candidate.
    EXPECT_FALSE(overlay_loader_is_candidate(0x00200000));
    dlclose(h);

    // A second copy, now over other bytes: registered, stale, never valid.
    const std::string old_crcs = manifest(fixture_fns(2));
    // Must come after old_crcs is built: those CRCs describe the earlier bytes, and the refill is
    // what makes them wrong for the second copy.
    qcache::fill_fixture_ram(7);
    const std::string path2 = qcache::place(cache.dir(), "00100000_00000002.so", fixture("good"), old_crcs);
    EXPECT_EQ(load_one_dll(path2.c_str(), nullptr), 2);
    EXPECT_EQ(overlay_loader_candidate_count(), 4);
    // Four candidates and still two valid: the load compares the new ones with RAM and leaves the
    // state of the earlier ones as it was.
    EXPECT_EQ(overlay_loader_valid_count(), 2);
    const OverlayCandidate* newest = overlay_loader_candidate(overlay_loader_first_candidate(0x00100000));
    EXPECT_EQ(newest->state, 1);
    EXPECT_GE(newest->next, 0) << "both candidates of the address are listed, the newest first";
    // One overlay_init for each of the two modules, so a module whose candidates are all stale is
    // initialised too.
    EXPECT_EQ(qovl_fixture_calls, 2);
}

// Ranges the manifest may name but RAM does not hold are a mismatch, and no
// byte past the active RAM is read for them.
TEST(OverlayLoad, RangesBeyondTheActiveRamNeverMatch)
{
    qcache::Cache cache;
    cache.init();
    ASSERT_EQ(g_psx_ram_size, 0x200000u);
    // Bytes past the 2 MiB of RAM, in the buffer's unused 8 MiB tail.
    const uint32_t beyond = 0x300000;
    // Writes eight different words, 0x24020000 up to 0x2402001C, so that the area has definite
    // contents for the CRC below.
    for (uint32_t o = 0; o < 0x20; o += 4) {
        const uint32_t w = 0x24020000u | o;
        std::memcpy(g_psx_ram + beyond + o, &w, 4);
    }
    // The first range is ordinary RAM and the second starts at 0x300000, above the 0x200000 bytes
    // in use. One bad range must be enough to fail the whole function.
    qcache::Fn f{0x80100000u, {{0x80100000u, 0x10}, {0x80000000u | beyond, 0x20}}, 0};
    // Because this CRC would match if the loader did read those bytes, a stale result can come
    // only from its check of the RAM size.
    f.crc = qcache::ram_crc(f.ranges);  // what reading past RAM would find
    // The second function keeps its normal range and must come out valid, which shows that the
    // mismatch is judged per function and not per module.
    std::vector<qcache::Fn> fns = {f, fixture_fns(2)[1]};
    const std::string path = qcache::place(cache.dir(), "00100000_00000001.so", fixture("good"), manifest(fns));
    EXPECT_EQ(load_one_dll(path.c_str(), nullptr), 2);
    EXPECT_EQ(overlay_loader_candidate(overlay_loader_first_candidate(0x00100000))->state, 1);
    EXPECT_EQ(overlay_loader_candidate(overlay_loader_first_candidate(0x00100010))->state, 0);
    EXPECT_EQ(overlay_loader_valid_count(), 1);
    // Asks the comparison directly, with the two ranges as registered and the CRC that the bytes
    // past RAM would satisfy.
    EXPECT_FALSE(ovl::ranges_crc_matches(overlay_loader_candidate(0)->range_start,
                                          overlay_loader_candidate(0)->range_length, 2, f.crc));
}

// ranges_delay_slots_hashed must return 1 only if each branch in the ranges has the word after it,
// its delay slot, inside them as well. The slot runs together with the branch, so a slot outside
// the hashed bytes could change in RAM without the CRC noticing.
TEST(OverlayLoad, DelaySlotTest)
{
    qcache::Cache cache;
    // The top six bits of a MIPS word select the operation: 0x10000002 gives 4 (beq), 0x08040000
    // gives 2 (j) and 0x50000002 gives 20 (beql). The REGIMM word has operation 1 and 4 in the
    // field that selects the condition, where bltz has 0 and bgez has 1.
    constexpr uint32_t kNop = 0, kBeq = 0x10000002u, kJ = 0x08040000u, kBeql = 0x50000002u, kBc1f = 0x45000002u,
                       kRegimmBad = 0x04040001u, kJr = 0x03E00008u;
    // In the row with the branch last, the range covers 8 bytes, a nop and the beq; its slot is in
    // RAM as the third word but outside the range, so the answer is 0. With jr in one 4-byte range
    // and its slot in the adjoining one, the answer is 1, since the ranges count together.
    struct Case {
        const char* what;
        std::vector<uint32_t> words;  // at 0x00100000
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
        int want;
    } cases[] = {
        {"straight code", {kNop, kNop}, {{0x80100000, 8}}, 1},
        {"a branch with its slot", {kBeq, kNop}, {{0x80100000, 8}}, 1},
        {"a branch as the last word", {kNop, kBeq, kNop}, {{0x80100000, 8}}, 0},
        {"its slot in the next range", {kJr, kNop}, {{0x80100000, 4}, {0x80100004, 4}}, 1},
        {"a jump in a delay slot", {kBeq, kJ, kNop}, {{0x80100000, 12}}, 0},
        {"branch-likely", {kBeql, kNop}, {{0x80100000, 8}}, 0},
        {"coprocessor branch", {kBc1f, kNop}, {{0x80100000, 8}}, 0},
        {"unknown REGIMM", {kRegimmBad, kNop}, {{0x80100000, 8}}, 0},
        {"a range past the RAM", {kNop}, {{0x80300000, 4}}, 0},
        {"a short range", {kNop}, {{0x80100000, 2}}, 0},
        {"an unaligned start", {kNop}, {{0x80100002, 4}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::memcpy(g_psx_ram + 0x100000, c.words.data(), c.words.size() * 4);
        // The function takes starts and lengths as two parallel arrays, so the pairs are split
        // here.
        std::vector<uint32_t> s, l;
        for (const auto& r : c.ranges) {
            s.push_back(r.first);
            l.push_back(r.second);
        }
        EXPECT_EQ(ranges_delay_slots_hashed(s.data(), l.data(), (int)s.size()), c.want);
    }
}

// Two shards with the same P and records under one tier and provenance: the
// second reuses the first one's candidates.
TEST(OverlayLoad, DuplicatePairsShareOneCandidateBundle)
{
    qcache::Cache cache;
    const std::string text = manifest(fixture_fns(2), "000000001234ABCD");
    // The two shards have the same library and manifest text and differ only in file name, and
    // both are in place before the loader starts.
    const std::string a = qcache::place(cache.dir(), "00100000_00000001.so", fixture("pair"), text);
    const std::string b = qcache::place(cache.dir(), "00100000_00000002.so", fixture("pair"), text);
    cache.init();
    EXPECT_EQ(load_one_dll(a.c_str(), nullptr), 2);
    // -1 sets a reused duplicate apart from a refusal, which returns 0.
    EXPECT_EQ(load_one_dll(b.c_str(), nullptr), -1);
    EXPECT_EQ(overlay_loader_last_msg(),
              "validated duplicate overlay pair in " + b + " -- reusing canonical candidate bundle");
    EXPECT_EQ(overlay_loader_candidate_count(), 2);
    EXPECT_EQ(overlay_loader_path_loaded(b.c_str()), 1) << "the duplicate counts as loaded";
    EXPECT_EQ(qovl_fixture_calls, 1) << "the duplicate's overlay_init never ran";
}

// With 32,760 candidates registered, a shard of 10 functions does not fit and
// is refused whole: inside the index it is suppressed before it is opened.
TEST(OverlayLoad, AShardThatDoesNotFitIsRefusedWhole)
{
    // The table has 32768 slots, so 32760 entries leave 8 for a shard that needs 10. Taking the 8
    // that fit would leave the module half registered. The shard is tried from a tier folder and
    // from a loose folder below the root, and the two paths give different messages.
    for (bool indexed : {false, true}) {
        SCOPED_TRACE(indexed ? "indexed" : "outside the index");
        // The block runs in a child process, so the filled table never reaches the other tests.
        // The exit code names the step that failed: 3 filling the table, 4 the load result, 5 the
        // message, 6 the candidate count or module code having run, 7 the index entry not marked
        // suppressed.
        EXPECT_EXIT(
            {
                qcache::Cache cache;
                const std::string text = manifest(fixture_fns(10));
                const std::string dir = indexed ? cache.dir() : cache.root + "/loose";
                const std::string p = qcache::place(dir, "00100000_00000001.so", fixture("ten"), text);
                cache.init();
                OverlayManifestFunction rec{};
                rec.valid = 1;
                rec.range_count = 1;
                rec.range_length[0] = 4;
                for (uint32_t k = 0; k < 32760; k++) {
                    // One word per record, from 0x80200000 to 0x8021FFDC, so the entries all
                    // differ and stay clear of the fixture's functions at 0x80100000.
                    rec.entry = rec.range_start[0] = 0x80200000u + 4 * k;
                    // The function pointer is null because these records only take up slots and
                    // are not called.
                    if (!ovl::cand_register(rec.entry & 0x1FFFFFFFu, nullptr, &rec, 0, 2)) std::_Exit(3);
                }
                if (load_one_dll(p.c_str(), nullptr) != 0) std::_Exit(4);
                const std::string want =
                    indexed ? "*** CANDIDATE TABLE SHORTFALL (32768): suppressing " + p +
                                  " (10 manifest candidates, 8 slots remain); native coverage is falling back to the "
                                  "interpreter"
                            : "*** CANDIDATE TABLE SHORTFALL (32768): rejecting complete " + p +
                                  " pair (10 manifest candidates); native coverage is falling back to the interpreter";
                if (overlay_loader_last_msg() != want) std::_Exit(5);
                if (overlay_loader_candidate_count() != 32760 || qovl_fixture_calls != 0) std::_Exit(6);
                if (indexed && !overlay_loader_cache_entry(0)->suppressed) std::_Exit(7);
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "");
    }
}

// A published shard is taken only from inside the cache root, under a shard
// name, from a file no one else could have written; the file loaded is the
// one that was checked.
TEST(OverlayLoad, PublicationLoadsTheFileItChecked)
{
    qcache::Cache cache;
    cache.init();
    const std::string text = manifest(fixture_fns(2));
    const std::string d = cache.dir();
    const std::string good = qcache::place(d, "00100000_00000001.so", fixture("good"), text);
    const std::string outside = qcache::place(cache.tmp.path() + "/out", "00100000_00000002.so", fixture("good"), text);
    const std::string via_link = d + "/00100000_00000002.so";
    // The name and folder are right for a shard, but the file behind the link lies outside the
    // root.
    ASSERT_EQ(symlink(outside.c_str(), via_link.c_str()), 0);
    // Begins with the cache folder's own path and then climbs out of it, so comparing the start of
    // the text would not be enough to refuse it.
    const std::string dotdot = d + "/../../../../../out/00100000_00000002.so";
    // Good in content, place and mode; only the name lacks the address_hash form of a shard.
    const std::string named = qcache::place(d, "module.so", fixture("good"), text);
    const std::string shared = qcache::place(d, "00100000_00000003.so", fixture("good"), text);
    chmod(shared.c_str(), 0666);
    for (const std::string& p : {via_link, dotdot, named, shared}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(overlay_loader_prepare_published(p.c_str()), nullptr);
    }

    // Replaced after the check: the checked file is what loads.
    OverlayPublished* pub = overlay_loader_prepare_published(good.c_str());
    ASSERT_NE(pub, nullptr);
    const std::string tmp = d + "/replacement.tmp";
    qcache::copy_file(fixture("bad_abi"), tmp);
    // rename puts a different file under the name and leaves the checked one untouched, whereas
    // writing over it would have changed the checked file itself. The replacement has a stale ABI
    // and would be refused, so a result of 2 proves that it was not the one loaded.
    ASSERT_EQ(rename(tmp.c_str(), good.c_str()), 0);
    EXPECT_EQ(overlay_loader_commit_published(pub), 2) << overlay_loader_last_msg();
    EXPECT_EQ(qovl_fixture_calls, 1);

    // Already loaded: not committed again.
    qcache::copy_file(fixture("good"), good);
    // Preparing checks the file only, so it succeeds again; it is the commit that finds the path
    // already loaded and returns 0.
    pub = overlay_loader_prepare_published(good.c_str());
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(overlay_loader_commit_published(pub), 0);
    EXPECT_EQ(overlay_loader_candidate_count(), 2);
    // A prepared shard that is not committed is handed back through discard. The two committed
    // above are not discarded as well, not even the one whose commit returned 0.
    overlay_loader_discard_prepared(overlay_loader_prepare_published(good.c_str()));
}

// The root may appear after start-up (the compiler makes it): a failed
// resolution is not remembered.
TEST(OverlayLoad, ACacheRootMadeLaterStillValidates)
{
    qcache::Cache cache;
    const std::string root = cache.root + "/later";
    // The folder does not exist yet at this point, and the loader is not initialised again later
    // in the test.
    overlay_loader_init(root.c_str(), qcache::kGame, 0);
    char canon[768];
    EXPECT_EQ(published_path_valid((root + "/00100000_00000001.so").c_str(), canon, sizeof canon), 0);
    EXPECT_EQ(overlay_loader_last_msg(), "publication rejected: cache root " + root + " does not canonicalize");
    // Placing the shard creates the root along with the tier folder, so the same check can now
    // resolve it.
    const std::string p = qcache::place(qcache::tier_dir(root, 0), "00100000_00000001.so", fixture("good"),
                                        manifest(fixture_fns(2)));
    EXPECT_EQ(published_path_valid(p.c_str(), canon, sizeof canon), 1);
    // The path has no links or dot parts to resolve, so its canonical form is the path itself.
    EXPECT_EQ(std::string(canon), p);
}

// Modules reach the host by slot number alone, as the dispatcher's fixture does for its interrupt
// checks through slot 2, so an operation that moved to another slot would make them call the wrong
// thing. The list below is therefore in slot order.
TEST(OverlayLoad, HostTableHoldsTheNamedOperations)
{
    const OverlayCallbacks* t = overlay_loader_callbacks();
    // Brings functions of different signatures and the addresses of variables to one pointer type,
    // since the table holds both.
    auto p = [](auto f) { return reinterpret_cast<const void*>(f); };
    // Too many entries would not compile. Too few would leave null at the end, which the loop
    // reports for any slot that the host has filled.
    const void* want[OVERLAY_CALLBACK_SLOTS] = {
        p(overlay_dispatch_call_probed), p(overlay_ci_wrapper), p(overlay_ci_at_wrapper), p(psx_advance_cycles),
        p(gte_execute), p(psx_syscall), p(psx_unknown_dispatch), p(overlay_ci_at_charge_wrapper),
        p(psx_restore_state_escape), p(&g_psx_call_bail), p(&g_psx_bail_first), p(&g_psx_bail_resolved),
        p(psx_ws_backdrop_x),
        p(psx_ws_x_margin), p(psx_ws_sprite_tag), p(psx_ws_backdrop_value), p(psx_native_bad_entry),
        p(psx_cyc_load_word_slow), p(psx_cyc_load_half_slow), p(psx_cyc_load_byte), p(psx_cyc_lwc2_read),
        p(psx_icache_fetch_fn), p(psx_muldiv_set), p(psx_muldiv_stall), p(psx_mult_latency_s),
        p(psx_mult_latency_u), p(psx_gte_stall), p(psx_gte_read), p(psx_slice_block_impl), p(gte_read_data),
        p(gte_read_ctrl), p(gte_write_data), p(gte_write_ctrl), p(psx_rfe_mark_escape), p(psx_ws_player_x_bound),
        p(gte_precision_store_word), p(psx_ws_depth_bound), p(psx_ws_plane_nx), p(psx_ws_xclip_bound),
        p(psx_ws_cull_keep_result), p(psx_ws_aspect_cone_result), p(psx_ws_angle_widen),
        p(psx_game_text_native_ok), p(&pgxp_hooks_table), p(psx_ws_screen_x_bound), p(psx_mod_function_entry),
        p(&g_debug_last_store_pc), p(psx_ws_masked_reject), p(psx_ws_nclip_branch), p(psx_ws_cull_scale),
        p(gte_nclip_exact_sign), p(psx_mod_instruction), p(overlay_native_call)};
    for (int s = 0; s < OVERLAY_CALLBACK_SLOTS; s++) EXPECT_EQ(t->slot[s], want[s]) << "slot " << s;
}
