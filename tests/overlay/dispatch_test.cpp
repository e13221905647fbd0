// Overlay dispatch with a hand-written module (tests/overlay/dispatch_module.cpp):
// lazy loading, the fast path and re-hashing after every kind of RAM writer,
// the self-modification blacklist, segments, the delay-slot test, the load
// freeze, restore re-validation, resume by range and bad entries, the
// switches and their log lines, the interrupt gates and the reports.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cpu/dirty_ram_dispatch.h"
#include "overlay/loader_internal.h"
#include "overlay/native_calls.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/remembered_dispatch.h"
#include "runtime/cpu_state.h"
#include "runtime/dirty_ram.h"
#include "runtime/game_text.h"
#include "runtime/dma.h"
#include "runtime/idle_skip.h"
#include "runtime/interrupts_internal.h"
#include "runtime/interrupts.h"
#include "runtime/memory.h"
#include "runtime/translated_unit.h"
#include "tests/kit/json.h"
#include "tests/overlay/cache_kit.h"

using qcache::manifest;

namespace {

// Placed in ra before a call. The fixture's functions finish by copying ra to pc, so pc equal to
// this value after a dispatch shows that the function ran to its end instead of being declined or
// refusing its entry.
constexpr uint32_t kRa = 0x80001230u;

// Masks the address down to an offset in the 2 MB of RAM, so 0x80100014 reads offset 0x100014 and
// a kseg1 address would read the same word. It takes the bytes straight from the backing array,
// without a guest load.
uint32_t ram_word(uint32_t a)
{
    uint32_t w;
    std::memcpy(&w, g_psx_ram + (a & 0x1FFFFF), 4);
    return w;
}

// A cache holding the dispatch fixture as one shard at 0x00100000 with its
// five functions, the guest's registers ready for a call.
struct Fixture {
    qcache::Cache cache;
    CPUState ctx;
    std::string path;
    // Only places the shard and sets up the registers; the loader starts in init(). The gap
    // between the two lets a test patch RAM, set environment variables or place a second shard
    // before the cache is indexed. The variant picks the module build, the segment the addresses
    // in the manifest.
    explicit Fixture(const std::string& variant = "dispatch", uint32_t segment = 0x80000000u,
                     const std::string& seg_dir = "")
    {
        // The manifest lists five functions, k0 to k4, so the module's sixth has no candidate
        // here. It is made from what RAM holds at this moment: a test that wants it to describe
        // patched code must place the shard again after patching.
        path = qcache::place(cache.dir(0, seg_dir), "00100000_00000001.so", qcache::fixture(variant),
                             manifest(qcache::fixture_fns(5, segment), "", segment));
        psx_cpu_state_init(&ctx);
        ctx.gpr[31] = kRa;
    }
    void init() { cache.init(); }
    // Clears v0 and pc first, so that a mark or return address seen afterwards comes from this
    // call and not from an earlier one. The other registers stay, which lets a test pass a0 to k3.
    // The result is 1 when native code ran and 0 when the loader declined.
    int dispatch(uint32_t addr)
    {
        ctx.gpr[2] = 0;
        ctx.pc = 0;
        return overlay_loader_dispatch(&ctx, addr);
    }
    // The running total since the loader started, so tests compare differences or start from a
    // fresh loader. The getter takes null for each output that is not wanted, and the position
    // picks the counter: the fourth is native runs.
    uint64_t native() const
    {
        uint64_t n = 0;
        overlay_loader_get_counters(nullptr, nullptr, nullptr, &n, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr);
        return n;
    }
    uint64_t invalidations() const
    {
        uint64_t n = 0;
        overlay_loader_get_counters(nullptr, &n, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr);
        return n;
    }
};

// Counts how often code was hashed again. A difference of zero across a dispatch is how the tests
// prove that it was answered from the fast path or from a recorded miss.
uint64_t rehashes()
{
    uint64_t n = 0;
    overlay_loader_get_reload_debug(nullptr, nullptr, nullptr, nullptr, nullptr, &n, nullptr, nullptr);
    return n;
}

}  // namespace

// Follows k1 through its life: not loaded, loaded by its first dispatch, served without hashing,
// stale after a write, and valid again once the bytes return. The steps build on each other's
// state, so their order matters.
TEST(OverlayDispatch, LoadsLazilyRunsNativelyAndRehashesOnlyAfterWrites)
{
    Fixture f;
    f.init();
    EXPECT_EQ(overlay_loader_loaded_count(), 0) << "nothing is loaded before its code is dispatched";
    ASSERT_EQ(f.dispatch(0x80100010u), 1) << overlay_loader_last_msg();
    EXPECT_EQ(f.ctx.gpr[2], 0x110u);
    EXPECT_EQ(f.ctx.pc, kRa);
    EXPECT_EQ(overlay_loader_loaded_count(), 1);
    EXPECT_EQ(f.native(), 1u);
    int regions = 0;
    uint32_t bases[4] = {};
    int found = 0;
    overlay_loader_get_status(nullptr, nullptr, &regions, nullptr, 0, nullptr, 0, bases, 4, nullptr, &found);
    EXPECT_EQ(regions, 1);
    EXPECT_EQ(bases[0], 0x00100000u);
    EXPECT_EQ(found, 1);

    // Unchanged pages: no hashing.
    const uint64_t fast = overlay_loader_gen_fastpath(), hashed = rehashes();
    // No page was written since the last dispatch, so the generation test alone answers: the
    // fast-path count rises by one and the hash count stays where it was.
    ASSERT_EQ(f.dispatch(0x80100010u), 1);
    EXPECT_EQ(overlay_loader_gen_fastpath(), fast + 1);
    EXPECT_EQ(rehashes(), hashed);

    // Another overlay over the code: interpreted; the original back: native
    // again from the same library.
    const uint32_t old = ram_word(0x80100014u);
    // The exclusive-or flips the low 16 bits, so the word differs whatever it held before.
    // 0x80100014 lies inside k1's 16 bytes, 0x80100010 to 0x8010001F, which is what makes k1's
    // hash fail.
    psx_write_word(0x80100014u, old ^ 0xFFFF);
    EXPECT_EQ(f.dispatch(0x80100010u), 0);
    EXPECT_EQ(f.invalidations(), 1u);
    EXPECT_EQ(f.dispatch(0x80100010u), 0) << "still stale, no rehash needed";
    // With the old word back the hash matches again. The library stayed open while its code was
    // stale, so the candidate becomes valid without another load, and the registered count stays
    // at the manifest's five.
    psx_write_word(0x80100014u, old);
    ASSERT_EQ(f.dispatch(0x80100010u), 1);
    EXPECT_EQ(overlay_loader_loaded_count(), 1) << "valid again without a second load";
    EXPECT_EQ(overlay_loader_registered_count(), 5);

    // A miss stays a miss without a lookup until something changes.
    EXPECT_EQ(f.dispatch(0x80100400u), 0);
    const uint64_t before = rehashes();
    EXPECT_EQ(f.dispatch(0x80100400u), 0);
    EXPECT_EQ(rehashes(), before);
}

// The dynamic loader knows a library by the name it was opened under, and
// the loader opens each through its descriptor: the second of two shards
// opened under a reused descriptor number is its own library all the same.
TEST(OverlayDispatch, ShardsLoadedOneAfterAnotherRunTheirOwnCode)
{
    Fixture f;
    // This build's k4 returns 0x141 where the plain one returns 0x140, so v0 tells which library
    // ran. It goes into the cache's other tier directory, and both shards cover the same
    // addresses.
    const std::string wrong = qcache::place(f.cache.dir(1), "00100000_00000002.so", qcache::fixture("dispatch_wrong"),
                                            manifest(qcache::fixture_fns(5)));
    f.init();
    // Loads both shards directly, in a fixed order, because a lazy load would leave it to the
    // loader which is opened and when.
    ASSERT_EQ(load_one_dll(f.path.c_str(), nullptr), 5) << overlay_loader_last_msg();
    ASSERT_EQ(load_one_dll(wrong.c_str(), nullptr), 5) << overlay_loader_last_msg();
    const int first = overlay_loader_first_candidate(0x00100040u);
    ASSERT_GE(first, 0);
    // Candidates for the same physical address form a chain through next. Had the second open
    // handed back the first library, both entries would hold the same function pointer, and the
    // comparison below would fail.
    const int second = overlay_loader_candidate(first)->next;
    ASSERT_GE(second, 0);
    EXPECT_NE(overlay_loader_candidate(first)->fn, overlay_loader_candidate(second)->fn);
    ASSERT_EQ(f.dispatch(0x80100040u), 1);
    EXPECT_EQ(f.ctx.gpr[2], 0x140u) << "the gcc tier's module, not the tcc one's";
}

// A dispatch remembers the candidate it chose; a better one registered later
// at the same address is taken at the next dispatch.
TEST(OverlayDispatch, ACandidateLoadedLaterAtARememberedAddressIsTakenAtOnce)
{
    Fixture f;
    const std::string tcc = qcache::place(f.cache.dir(1), "00100000_00000002.so", qcache::fixture("dispatch_wrong"),
                                          manifest(qcache::fixture_fns(5)));
    f.init();
    ASSERT_EQ(load_one_dll(tcc.c_str(), nullptr), 5) << overlay_loader_last_msg();
    // The first turn makes the choice and the second takes the remembered one, so the record is
    // certain to be in use when the better candidate is loaded below.
    for (int n = 0; n < 2; n++) {
        ASSERT_EQ(f.dispatch(0x80100040u), 1);
        EXPECT_EQ(f.ctx.gpr[2], 0x141u) << "the only candidate: the tcc tier's";
    }
    ASSERT_EQ(load_one_dll(f.path.c_str(), nullptr), 5) << overlay_loader_last_msg();
    ASSERT_EQ(f.dispatch(0x80100040u), 1);
    EXPECT_EQ(f.ctx.gpr[2], 0x140u) << "the gcc tier's, of higher priority";
}

// Remembered choices answer exactly as the full lookup: one script of
// dispatches and the events that change their answers, run in two processes
// (choices remembered and not), gives the same results and counters step by
// step, the fast-path count of range dispatches included.
TEST(OverlayDispatch, RememberedChoicesKeepEveryResultAndCounter)
{
    Fixture f;
    // Runs in a child process, once for each setting. The choice memory is set before the loader
    // starts, and the script then makes 33 dispatches. An added or removed step shifts the step
    // numbers that the checks at the end use.
    auto script = [&f](bool remember) {
        ovl::choice_memory_put(remember ? 1 : 0);
        f.init();
        std::vector<uint64_t> out;
        // Appends 15 values for each dispatch: address, result, v0, pc, fast-path count, would-run
        // count, valid count and probe hits at 0 to 7, then seven counters at 8 to 14.
        // Invalidations are at 8 and native runs at 9; the checks below index by these positions.
        auto step = [&](uint32_t addr) {
            const int ran = f.dispatch(addr);
            uint64_t c[8] = {};
            int valid = 0;
            overlay_loader_get_counters(nullptr, &c[0], nullptr, &c[1], &c[2], &c[3], nullptr, nullptr, nullptr,
                                        nullptr, &c[4]);
            overlay_loader_get_reload_debug(&valid, nullptr, nullptr, nullptr, nullptr, &c[5], &c[6], nullptr);
            uint64_t hits = 0;
            overlay_loader_cps_probe_get(nullptr, &hits, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
            out.insert(out.end(), {addr, (uint64_t)ran, f.ctx.gpr[2], f.ctx.pc, overlay_loader_gen_fastpath(),
                                   overlay_loader_would_run(), (uint64_t)valid, hits});
            out.insert(out.end(), c, c + 7);
        };
        const uint32_t word = ram_word(0x80100018u);
        // A miss recorded at a resume address (resume by range off), the
        // address then outside the overlay area (the region floor above it)
        // and found by range, then inside it again: the miss record answers.
        g_psx_cps_mode = 0;
        step(0x80100028u);
        const uint32_t floor = g_overlay_region_floor;
        // Raising the floor to 0x200000 puts physical address 0x00100028 below the overlay area.
        // The dispatch then finds k2 by range even though a miss was recorded for the same address
        // one step before.
        g_overlay_region_floor = 0x200000u;
        g_psx_cps_mode = 1;
        step(0x80100028u);
        g_overlay_region_floor = floor;
        step(0x80100028u);
        for (int n = 0; n < 3; n++) step(0x80100010u);
        g_psx_cps_mode = 1;
        for (const uint32_t a : {0x80100020u, 0x80100028u, 0x80100028u, 0x80100020u, 0x80100028u}) step(a);
        // Any other value would do: 0x80100018 is inside k1, so its hash no longer matches. The
        // two dispatches that follow cover both the discovery of the stale code and the repeated
        // answer while it stays stale.
        psx_write_word(0x80100018u, word + 1);  // k1's code changes...
        step(0x80100010u);
        step(0x80100010u);
        psx_write_word(0x80100018u, word);  // ...and comes back
        for (int n = 0; n < 2; n++) step(0x80100010u);
        overlay_loader_resync_validation_after_restore();
        for (const uint32_t a : {0x80100010u, 0x80100028u, 0x80100010u, 0x80100028u}) step(a);
        // Probe hits are counted only for the address set here. The two dispatches below bring the
        // count to 2 in step 20; clearing the probe lets the next one run k2 unobserved.
        overlay_loader_cps_probe_set(0x80100028u);
        for (int n = 0; n < 2; n++) step(0x80100028u);
        overlay_loader_cps_probe_set(0);
        step(0x80100028u);
        // The first run of k0 stores into its own range and is blacklisted for it, so the second
        // dispatch is declined. k1 then shows that its neighbour is unaffected.
        for (const uint32_t a : {0x80100000u, 0x80100000u, 0x80100010u}) step(a);  // k0 blacklists itself
        overlay_loader_set_native_exec(0);
        step(0x80100010u);
        overlay_loader_set_native_exec(1);
        for (const uint32_t a : {0x80100010u, 0x80100400u, 0x80100400u, 0x80100028u}) step(a);
        // A range resume address remembered, then missed with resume by
        // range off: the miss record answers once it is on again.
        step(0x80100028u);
        g_psx_cps_mode = 0;
        step(0x80100028u);
        g_psx_cps_mode = 1;
        step(0x80100028u);
        return out;
    };
    // Forks so that both runs start from the same RAM, the same cache on disk and a loader that
    // has not been started, which one process could not offer twice. The values come back through
    // a pipe. If the pipe cannot be made the result is empty, and the size check below fails.
    auto in_child = [&script](bool remember) {
        int fd[2];
        if (pipe(fd) != 0) return std::vector<uint64_t>{};
        const pid_t pid = fork();
        if (pid == 0) {
            const std::vector<uint64_t> v = script(remember);
            // 33 steps of 15 eight-byte values make 3960 bytes. A short write turns into a nonzero
            // exit status, which the parent reports, so a cut-off result cannot pass for a
            // complete one.
            const ssize_t n = write(fd[1], v.data(), v.size() * sizeof(uint64_t));
            // _exit rather than exit: the child must not run the exit handlers inherited from the
            // test program, nor write out its copy of buffered output a second time.
            _exit(n == (ssize_t)(v.size() * sizeof(uint64_t)) ? 0 : 1);
        }
        // The parent has to close its own copy of the write end. While that is open, read() does
        // not report the end of the data after the child exits, and the loop below would wait
        // forever.
        close(fd[1]);
        std::vector<uint64_t> v;
        uint64_t x;
        while (read(fd[0], &x, sizeof x) == (ssize_t)sizeof x) v.push_back(x);
        close(fd[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return v;
    };
    const std::vector<uint64_t> full = in_child(false), remembered = in_child(true);
    // Asserted before anything is indexed: the loop and the position checks below rely on exactly
    // 33 blocks of 15 values, and a child that failed early leaves fewer.
    ASSERT_EQ(full.size(), 33u * 15u);
    ASSERT_EQ(remembered.size(), full.size());
    for (size_t i = 0; i < full.size(); i += 15) {
        SCOPED_TRACE(testing::Message() << "step " << i / 15 << " at 0x" << std::hex << full[i]);
        EXPECT_EQ(std::vector<uint64_t>(remembered.begin() + i, remembered.begin() + i + 15),
                  std::vector<uint64_t>(full.begin() + i, full.begin() + i + 15));
    }
    // The script does what it is for: native runs by entry and by range, a
    // stale and a blacklisted candidate, probe hits.
    const size_t last = full.size() - 15;
    EXPECT_GE(full[last + 9], 15u) << "native dispatches";
    EXPECT_GE(full[last + 8], 1u) << "invalidations";
    // Step 20 is the second of the two probed dispatches, and position 7 of its block is the
    // probe's hit count.
    EXPECT_EQ(full[20 * 15 + 7], 2u) << "probe hits after the two probed dispatches";
    const auto ran = [&full](size_t step) { return full[step * 15 + 1]; };
    EXPECT_EQ(std::vector<uint64_t>({ran(0), ran(1), ran(2)}), std::vector<uint64_t>({0, 1, 0}))
        << "a miss, the range run outside the overlay area, the miss again";
    EXPECT_EQ(std::vector<uint64_t>({ran(30), ran(31), ran(32)}), std::vector<uint64_t>({1, 0, 0}))
        << "the range run, the miss without resume by range, the miss again";
}

// Each writer changes a word inside k1 and puts it back. The changed word must cost exactly one
// invalidation and a declined dispatch. The restored word must make k1 run again, which also
// leaves it valid for the next writer.
TEST(OverlayDispatch, EveryRamWriterMakesTheNextDispatchRehash)
{
    struct Writer {
        const char* what;
        void (*write)(uint32_t addr, uint32_t value);
    };
    const Writer writers[] = {
        {"guest store", [](uint32_t a, uint32_t v) { psx_write_word(a, v); }},
        {"host store", [](uint32_t a, uint32_t v) { psx_host_write_word(a, v); }},
        {"CD-ROM DMA", [](uint32_t a, uint32_t v) { ASSERT_EQ(dma_host_cdrom_write(a, &v, 4, 16), 1); }},
        {"savestate restore",
         [](uint32_t a, uint32_t v) {
             // Copying into the array goes round the store functions and leaves the write watch
             // unaware, as a restore does. The call after it is what makes the loader distrust its
             // earlier hashes; without it the changed word would go unnoticed.
             std::memcpy(g_psx_ram + (a & 0x1FFFFF), &v, 4);
             overlay_watch_invalidate_after_ram_restore();
         }},
    };
    Fixture f;
    f.init();
    ASSERT_EQ(f.dispatch(0x80100010u), 1);
    const uint32_t old = ram_word(0x80100018u);
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.what);
        const uint64_t inv = f.invalidations();
        w.write(0x80100018u, old + 1);
        EXPECT_EQ(f.dispatch(0x80100010u), 0);
        EXPECT_EQ(f.invalidations(), inv + 1);
        w.write(0x80100018u, old);
        EXPECT_EQ(f.dispatch(0x80100010u), 1);
    }
}

// The program indexes its cache before the boot resets the RAM watch: a shard
// whose code arrives later (by CD-ROM DMA, over other code that ran first)
// still loads lazily.
TEST(OverlayDispatch, ShardsIndexedBeforeTheBootStillNoticeCodeLoadedLater)
{
    Fixture f;
    // Read after the constructor has made the manifest from the real code and before the word is
    // overwritten. The same word arrives again by DMA later and has to match that manifest.
    const uint32_t code = ram_word(0x80100018u);
    std::memcpy(g_psx_ram + 0x100018, "\xFF\xFF\xFF\xFF", 4);  // what the disc's first overlay holds there
    f.init();
    // Resets the watch after the shards were indexed, which is the order under test. The dispatch
    // after it sees the wrong word and misses, so the DMA write must still be noticed for the miss
    // to be given up.
    dirty_ram_reset_for_boot();
    EXPECT_EQ(f.dispatch(0x80100010u), 0);
    ASSERT_EQ(dma_host_cdrom_write(0x80100018u, &code, 4, 16), 1);
    EXPECT_EQ(f.dispatch(0x80100010u), 1) << overlay_loader_last_msg();
    EXPECT_EQ(overlay_loader_loaded_count(), 1);
}

// k0 writes back the word it just read, so its bytes never change: the store itself, made while
// the function runs, is what blacklists it. The hash could not tell, as it would still match.
TEST(OverlayDispatch, AStoreIntoARunningFunctionBlacklistsItAlone)
{
    Fixture f;
    f.init();
    ASSERT_EQ(f.dispatch(0x80100000u), 1) << "the run that stores into itself still completes";
    EXPECT_EQ(f.ctx.gpr[2], 0x100u);
    EXPECT_TRUE(qcache::logged("blacklist self-mod entry 0x00100000 (write 0x00100008)")) << qcache::log_text();
    // State 2 is the blacklisted state. It belongs to this one candidate, not to the library,
    // which is why k1 from the same shard still runs below.
    EXPECT_EQ(overlay_loader_candidate(overlay_loader_first_candidate(0x00100000u))->state, 2);
    uint32_t pc = 1, addr = 0, size = 0;
    overlay_loader_get_counters(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &pc, &addr, &size, nullptr,
                                nullptr);
    EXPECT_EQ(addr, 0x00100008u);
    EXPECT_EQ(size, 4u);
    // The module adds 100 to this count on each run, so an unchanged value shows that k0 was not
    // entered at all, which the dispatch result alone would not prove.
    const int before = qovl_fixture_calls;
    EXPECT_EQ(f.dispatch(0x80100000u), 0) << "never run natively again";
    EXPECT_EQ(qovl_fixture_calls, before);
    EXPECT_EQ(f.dispatch(0x80100010u), 1) << "its sibling still runs";
    // A store outside any running function blacklists nothing.
    psx_write_word(0x80100018u, ram_word(0x80100018u));
    EXPECT_EQ(f.dispatch(0x80100010u), 1);
}

// All three addresses used here have the physical address 0x00100010, so only the segment can tell
// them apart. The first dispatch comes before the library is loaded and the later kseg0 one after
// it, and both must be declined.
TEST(OverlayDispatch, AKseg1ShardServesKseg1DispatchesOnly)
{
    Fixture f("dispatch_kseg1", 0xA0000000u, "seg-kseg1");
    f.init();
    EXPECT_EQ(f.dispatch(0x80100010u), 0) << "no kseg0 candidate";
    ASSERT_EQ(f.dispatch(0xA0100010u), 1) << overlay_loader_last_msg();
    EXPECT_EQ(f.ctx.gpr[2], 0x110u);
    EXPECT_EQ(overlay_loader_segment_native(), 1u);
    EXPECT_EQ(f.dispatch(0x80100010u), 0);
    EXPECT_EQ(f.dispatch(0xC0100010u), 0) << "kseg2 is no segment";
    EXPECT_GE(overlay_loader_segment_alias_interp(), 0u);
}

TEST(OverlayDispatch, ABranchWhoseDelaySlotLeavesTheRangesIsNeverValid)
{
    Fixture f;
    // k1's last word becomes "jr ra": its delay slot is outside the range.
    const uint32_t jr_ra = 0x03E00008u;
    // A MIPS jump executes the word after it before control moves. With the jump in k1's last
    // word, at 0x10001C, that word is at 0x100020, which belongs to k2 and is not covered by k1's
    // hash.
    std::memcpy(g_psx_ram + 0x10001C, &jr_ra, 4);
    // Replaces the shard under the same name so that the manifest matches the patched word.
    // Otherwise k1 would be refused for a wrong hash, and the delay-slot test would not be
    // reached.
    f.path = qcache::place(f.cache.dir(), "00100000_00000001.so", qcache::fixture("dispatch"),
                           manifest(qcache::fixture_fns(5)));
    f.init();
    EXPECT_EQ(f.dispatch(0x80100010u), 0) << "the CRC matches, the delay slot is not covered";
    EXPECT_EQ(f.dispatch(0x80100000u), 1) << "the other functions load and run";
}

TEST(OverlayDispatch, TheLoadFreezeLoadsAndRescansNothing)
{
    Fixture f;
    f.init();
    // Set after the loader has started, so the shard is already indexed. With the freeze on,
    // neither a dispatch that needs the library nor an explicit rescan may open it.
    overlay_loader_set_load_freeze(1);
    EXPECT_EQ(f.dispatch(0x80100010u), 0);
    EXPECT_EQ(overlay_loader_loaded_count(), 0);
    overlay_loader_rescan();
    EXPECT_EQ(overlay_loader_loaded_count(), 0);
    overlay_loader_set_load_freeze(0);
    // The dispatch made during the freeze was a miss. Its record is dropped here along with the
    // freeze, so that the next dispatch looks again and loads the library.
    overlay_loader_clear_lazy_miss();
    EXPECT_EQ(f.dispatch(0x80100010u), 1);
}

TEST(OverlayDispatch, ARamRestoreRehashesEveryCandidateOnce)
{
    Fixture f;
    f.init();
    ASSERT_EQ(f.dispatch(0x80100010u), 1);
    ASSERT_EQ(f.dispatch(0x80100020u), 1);
    // Both functions were valid before this call. Afterwards each must be hashed on its next
    // dispatch, which makes two more hashes in all, and then return to the fast path: the third
    // dispatch adds none.
    overlay_loader_resync_validation_after_restore();
    const uint64_t before = rehashes();
    EXPECT_EQ(f.dispatch(0x80100010u), 1);
    EXPECT_EQ(f.dispatch(0x80100020u), 1);
    EXPECT_EQ(rehashes(), before + 2);
    EXPECT_EQ(f.dispatch(0x80100010u), 1);
    EXPECT_EQ(rehashes(), before + 2) << "once each";
}

TEST(OverlayDispatch, ResumeByRangeAndBadEntries)
{
    Fixture f;
    f.init();
    g_psx_cps_mode = 1;
    // The probe watches only the resume address, so the dispatch at k2's start is not counted and
    // the hit count is 1 after the second dispatch.
    overlay_loader_cps_probe_set(0x80100028u);
    ASSERT_EQ(f.dispatch(0x80100020u), 1);
    // A block start inside the function resumes there natively.
    ASSERT_EQ(f.dispatch(0x80100028u), 1);
    EXPECT_EQ(f.ctx.gpr[2], 0x128u);
    uint64_t hits = 0;
    int outcome = 0, containing = 0, matched = 0;
    overlay_loader_cps_probe_get(nullptr, &hits, nullptr, nullptr, nullptr, &matched, &outcome, &containing);
    EXPECT_EQ(hits, 1u);
    EXPECT_EQ(outcome, 2);
    EXPECT_EQ(matched, 1);
    EXPECT_EQ(containing, 1);
    // Any other address inside it: the module reports a bad entry, nothing ran.
    const uint64_t native = f.native();
    const int runs = qovl_fixture_calls;
    // 0x80100024 is within k2's 16 bytes, so the range search picks k2. The module's own entry
    // test accepts only 0, 0x80100020 and 0x80100028, so it calls the bad-entry slot and returns
    // without a mark. The loader answers 0 with pc at the address asked for, and neither run count
    // moves.
    EXPECT_EQ(f.dispatch(0x80100024u), 0);
    EXPECT_EQ(qovl_fixture_calls, runs);
    EXPECT_EQ(f.native(), native);
    EXPECT_EQ(f.ctx.pc, 0x80100024u);
    uint32_t owner = 0, pc = 0;
    uint64_t count = 0;
    overlay_loader_bad_entry_stats(&owner, &pc, &count);
    // The owner is the start address the module passed with its report, and pc is the entry it
    // refused, so together they name the function and the bad address.
    EXPECT_EQ(owner, 0x80100020u);
    EXPECT_EQ(pc, 0x80100024u);
    EXPECT_EQ(count, 1u);
    // Without resume-by-range mode the interior is no entry at all.
    g_psx_cps_mode = 0;
    EXPECT_EQ(f.dispatch(0x80100028u), 0);
}

// A remembered choice knows whether its address lies outside the game's row
// index and text window (what the dirty-RAM dispatch's route would test), for
// exact and resume-by-range choices alike; the route then runs it natively.
TEST(OverlayDispatch, ARememberedChoiceKnowsItsAddressOutsideTheGamesText)
{
    Fixture f;
    f.init();
    g_psx_cps_mode = 1;
    // The first two are function starts and are chosen exactly; the third lies inside k2 and is
    // chosen by range, which is why resume by range is switched on above.
    for (const uint32_t a : {0x80100010u, 0x80100020u, 0x80100028u}) {
        SCOPED_TRACE(testing::Message() << std::hex << a);
        for (int n = 0; n < 2; n++) ASSERT_EQ(f.dispatch(a), 1) << "the first loads the library";
        // The slot is found from the physical address, 0x00100010 for the first case, but the
        // record keeps the full address. It is checked before the flag is read, since the slot
        // could hold a choice made for a different address.
        const ovl::ChoiceRecord& ch = ovl::choice_slot(a & 0x1FFFFFFFu);
        ASSERT_EQ(ch.addr, a) << "remembered";
        EXPECT_EQ(ch.outside_game, !psx_game_index_holds(a) && !psx_game_text_window_holds(a) ? 1 : 0);
        EXPECT_EQ(ch.outside_game, 1) << "the overlay area lies outside this image's text";
        const uint64_t before = f.native();
        f.ctx.pc = 0;
        EXPECT_EQ(dirty_ram_dispatch(&f.ctx, a, kRa), 1);
        EXPECT_EQ(f.native(), before + 1);
        EXPECT_EQ(f.ctx.pc, kRa);
    }
    // The mode is a global of the runtime. It is put back so that tests which run later in this
    // process do not find interior addresses accepted as entries.
    g_psx_cps_mode = 0;
}

TEST(OverlayDispatch, NativeOffAndTheBlockListKeepCandidatesInterpreted)
{
    Fixture f;
    // Set before the loader starts, because the list is read then. The text mixes commas, spaces
    // and a tab, repeats an address, holds a zero and gives one address in physical form. Two
    // entries remain: the repeat and the zero add nothing.
    setenv("PSX_NATIVE_BLOCK", "0x80100010, 0x80100010\t0 0x00100020", 1);
    f.init();
    EXPECT_TRUE(qcache::logged("PSX_NATIVE_BLOCK seeded 2 native-block entries from '0x80100010, 0x80100010\t0 "
                               "0x00100020'"))
        << qcache::log_text();
    uint32_t list[4] = {};
    EXPECT_EQ(overlay_loader_native_block_list(list, 4), 2);
    EXPECT_EQ(list[0], 0x00100010u) << "stored as the physical address";
    EXPECT_EQ(f.dispatch(0x80100010u), 0);
    EXPECT_EQ(f.dispatch(0x80100020u), 0);
    EXPECT_EQ(f.dispatch(0x80100000u), 1) << "the others run natively";
    EXPECT_EQ(overlay_loader_native_block_hits(), 2u);
    EXPECT_EQ(overlay_loader_would_run(), 2u);
    overlay_loader_set_native_exec(0);
    EXPECT_EQ(f.dispatch(0x80100000u), 0);
    overlay_loader_set_native_exec(1);
    overlay_loader_native_block_clear();
    EXPECT_EQ(overlay_loader_native_block_hits(), 0u);
    EXPECT_EQ(f.dispatch(0x80100010u), 1);
    // The list was cleared above, so each new address returns the count after it was added, 1 for
    // the first and 64 for the last, which fills the list.
    for (uint32_t k = 0; k < 64; k++) EXPECT_EQ(overlay_loader_native_block_add(0x80200000u + 4 * k), (int)k + 1);
    EXPECT_EQ(overlay_loader_native_block_add(0x80300000u), -1) << "a 65th address changes nothing";
    // 0x00200000 is the physical form of 0x80200000, the first address added. An address that is
    // already listed returns the current count even when the list is full; only a new one gets -1.
    EXPECT_EQ(overlay_loader_native_block_add(0x00200000u), 64) << "one listed already";
    // The return value is the length of the whole list, not the number of entries copied: only
    // four fit in the array passed here.
    EXPECT_EQ(overlay_loader_native_block_list(list, 4), 64);
}

// Through the dirty-RAM dispatch (which runs a remembered choice in line),
// native execution off and the block list still keep a candidate whose
// choice is remembered interpreted, and let it run natively again after.
TEST(OverlayDispatch, TheSwitchesHoldOverARememberedChoiceInEveryWayIn)
{
    Fixture f;
    const uint32_t jr_ra = 0x03E00008u, nop = 0;
    // These two words replace the start of k2, so its code no longer matches its manifest. That
    // does no harm here, since only k1 is dispatched in this test.
    std::memcpy(g_psx_ram + 0x100020, &jr_ra, 4);  // k1's interpreted run returns after its four words
    std::memcpy(g_psx_ram + 0x100024, &nop, 4);
    f.init();
    // The loader returns without running anything when it declines, while the dirty-RAM dispatch
    // goes on to interpret the code. The flag tells the check below whether registers can be
    // expected to change without a native run.
    const struct {
        const char* way;
        void (*run)(CPUState*, uint32_t);
        bool interprets;  // what the loader declines
    } ways[] = {
        {"loader", [](CPUState* c, uint32_t a) { overlay_loader_dispatch(c, a); }, false},
        {"dirty-RAM dispatch", [](CPUState* c, uint32_t a) { dirty_ram_dispatch(c, a, kRa); }, true},
    };
    const struct {
        const char* what;
        void (*on)();
        void (*off)();
    } switches[] = {
        {"native execution off", [] { overlay_loader_set_native_exec(0); }, [] { overlay_loader_set_native_exec(1); }},
        {"the block list", [] { overlay_loader_native_block_add(0x80100010u); },
         [] { overlay_loader_native_block_clear(); }},
    };
    for (const auto& w : ways)
        for (const auto& sw : switches) {
            SCOPED_TRACE(testing::Message() << w.way << ", " << sw.what);
            // Makes one dispatch from clean registers and returns how many native runs it caused.
            // v0 separates the outcomes: 0x110 is the module's mark, 7 is what k1's guest words
            // leave when interpreted. A dispatch that the loader declined has nothing to check.
            auto native_runs = [&f, &w] {
                const uint64_t before = f.native();
                f.ctx.gpr[2] = 0;
                f.ctx.gpr[31] = kRa;
                f.ctx.pc = 0;
                w.run(&f.ctx, 0x80100010u);
                const uint64_t ran = f.native() - before;
                if (ran || w.interprets) {
                    EXPECT_EQ(f.ctx.pc, kRa);
                    EXPECT_EQ(f.ctx.gpr[2], ran ? 0x110u : 7u) << "the module's result, or k1's words interpreted";
                }
                return ran;
            };
            // The first run makes or renews the choice and the second uses it, so the switch below
            // acts while a remembered choice exists. After the switch is undone, one native run
            // must follow at once.
            for (int n = 0; n < 2; n++) EXPECT_EQ(native_runs(), 1u) << "the second from the remembered choice";
            sw.on();
            EXPECT_EQ(native_runs(), 0u);
            sw.off();
            EXPECT_EQ(native_runs(), 1u);
        }
}

// Settings read at start-up, each with its line.
TEST(OverlaySwitches, SettingsAndTheirLines)
{
    struct Case {
        std::vector<std::pair<const char*, const char*>> env;
        std::vector<std::string> lines;
        int on;
        uint32_t rate;
    };
    // Besides each setting alone, the table fixes some rules: a suppress value of 0 sets nothing,
    // but "yes" counts as set; a rate of 0 becomes 1; suppression beats a rate limit given with
    // it, leaving rate 0 and only its own line; and 0x100 is read as hexadecimal, 256 cycles.
    const Case cases[] = {
        {{{"PSX_OVERLAY_IRQ_SUPPRESS", "1"}},
         {"PSX_OVERLAY_IRQ_SUPPRESS set: native overlay IRQ checks suppressed from boot"}, 1, 0},
        {{{"PSX_OVERLAY_IRQ_SUPPRESS", "0"}}, {}, 0, 0},
        {{{"PSX_OVERLAY_IRQ_RATELIMIT", "3"}},
         {"PSX_OVERLAY_IRQ_RATELIMIT set: native overlay IRQ checks every 3 call(s)"}, 1, 3},
        {{{"PSX_OVERLAY_IRQ_RATELIMIT", "0"}},
         {"PSX_OVERLAY_IRQ_RATELIMIT set: native overlay IRQ checks every 1 call(s)"}, 1, 1},
        {{{"PSX_OVERLAY_IRQ_SUPPRESS", "yes"}, {"PSX_OVERLAY_IRQ_RATELIMIT", "3"}},
         {"PSX_OVERLAY_IRQ_SUPPRESS set: native overlay IRQ checks suppressed from boot"}, 1, 0},
        {{{"PSX_OVERLAY_IRQ_BUDGET", "0x100"}},
         {"PSX_OVERLAY_IRQ_BUDGET set: native overlay IRQ checks every 256 guest cycle(s)"}, 0, 0},
        {{{"PSX_OVERLAY_NATIVE_OFF", "1"},
          {"PSX_OVERLAY_IRQ_NO_CDROM", "1"},
          {"PSX_OVERLAY_IRQ_DEFER_CDROM", "1"},
          {"PSX_OVERLAY_IRQ_POST_PUMP", "1"}},
         {"PSX_OVERLAY_NATIVE_OFF set: native overlay exec OFF from boot",
          "PSX_OVERLAY_IRQ_NO_CDROM set: native overlay CDROM-only IRQ checks suppressed",
          "PSX_OVERLAY_IRQ_DEFER_CDROM set: native overlay CDROM IRQ delivery deferred",
          "PSX_OVERLAY_IRQ_POST_PUMP set: native overlay dispatch-return IRQ pump enabled"},
         0, 0},
        {{{"PSX_NATIVE_BLOCK", "0x80100010"}},
         {"PSX_NATIVE_BLOCK seeded 1 native-block entry from '0x80100010'"}, 0, 0},
    };
    for (const Case& c : cases) {
        // Set in the parent and inherited by the child that the exit test starts. Each child
        // starts its own loader, so a setting read once at start-up is read afresh for every case.
        for (const auto& [k, v] : c.env) setenv(k, v, 1);
        EXPECT_EXIT(
            {
                qcache::Cache cache;
                cache.init();
                std::vector<std::string> got;
                for (const std::string& l : qcache::log_lines())
                    if (l.rfind("PSX_", 0) == 0) got.push_back(l);
                int on = -1;
                uint32_t rate = 99;
                overlay_loader_get_irq_suppress(&on, &rate, nullptr);
                const bool ok = got == c.lines && on == c.on && rate == c.rate;
                if (!ok) {
                    // The child can report only its exit status, so on a mismatch it prints the
                    // lines and values it got, which then appear with the failed exit test.
                    for (const std::string& l : got) std::fprintf(stderr, "%s\n", l.c_str());
                    std::fprintf(stderr, "on %d rate %u\n", on, rate);
                }
                std::exit(ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << c.env[0].first;
        // Without this, a later case would inherit the setting and see lines it does not expect.
        for (const auto& [k, v] : c.env) unsetenv(k);
    }
}

// The interpreter's in-place calls test the loader's "native calls on" as a
// flag: after each change of the loader's activity or its native-execution
// switch, from every writer a test can reach (the shadow's own switching is
// watched by the shadow tests), the flag says what the loader's state does.
namespace {
void native_calls_flag_steps()
{
    struct Step {
        const char* what;
        int native;  // overlay_loader_set_native_exec's argument; -1 (re)start the loader instead, -2 neither
        int diff;    // overlay_loader_set_diff_mode's argument, -1 none
        int block;   // 1 an address added to the block list, 0 the list cleared, -1 neither
        int memory = -1;  // ovl::choice_memory_put's argument, -1 none
        bool hot = false;  // a native run's hot-table note (the first reads its setting)
    };
    // Each step acts on the state left by those before it, and the flags are checked after every
    // one. The first two switch native execution while the loader is inactive, when the flag must
    // stay off whatever the switch says.
    const Step steps[] = {{"off while inactive", 0, -1, -1},
                          {"on while inactive", 1, -1, -1},
                          {"made active", -1, -1, -1},
                          {"the hot table's setting read", -2, -1, -1, -1, true},
                          {"off", 0, -1, -1},
                          {"on", 1, -1, -1},
                          {"off again", 0, -1, -1},
                          {"made active again", -1, -1, -1},
                          {"on again", 1, -1, -1},
                          {"shadow diff on", -2, 1, -1},
                          {"off with the diff on", 0, -1, -1},
                          {"on with the diff on", 1, -1, -1},
                          {"shadow diff off", -2, 0, -1},
                          {"an address blocked", -2, -1, 1},
                          {"another blocked", -2, -1, 1},
                          {"the block list cleared", -2, -1, 0},
                          {"blocked while off", 0, -1, 1},
                          {"on with a blocked address", 1, -1, -1},
                          {"the block list cleared again", -2, -1, 0},
                          {"choices not remembered", -2, -1, -1, 0},
                          {"off without choices", 0, -1, -1},
                          {"on without choices", 1, -1, -1},
                          {"choices remembered again", -2, -1, -1, 1}};
    qcache::Cache cache;
    int blocked = 0, memory = 1;
    // Works out both flags from the loader's own answers and from what the steps have done so far.
    // Running in line asks for more than native calls do: no shadow diff, an empty block list,
    // remembered choices, no pump after dispatch, and a hot-table setting that has been read as
    // off. The step that notes a hot run is there for that last condition.
    auto expect_flag = [&blocked, &memory](const char* step, int diff) {
        const int on = overlay_loader_active() && overlay_loader_get_native_exec() ? 1 : 0;
        EXPECT_EQ(g_overlay_native_calls_on, on) << step;
        EXPECT_EQ(overlay_loader_native_calls_on(), on) << step;
        EXPECT_EQ(ovl::g_inline_runs_on,
                  on && !diff && !blocked && memory && ovl::g_hot_on == 0 && !ovl::g_irq_post_pump ? 1 : 0)
            << step;
    };
    int diff = 0;
    expect_flag("inactive", diff);
    for (const Step& s : steps) {
        if (s.native == -1)
            cache.init();
        else if (s.native >= 0)
            overlay_loader_set_native_exec(s.native);
        if (s.diff >= 0) overlay_loader_set_diff_mode(diff = s.diff);
        // Every addition uses a new address, 0x80100010, then 0x80100014 and so on, so that
        // blocked matches the list's length. Clearing the list sets it back to zero.
        if (s.block == 1) overlay_loader_native_block_add(0x80100010u + 4 * (uint32_t)blocked++);
        if (s.block == 0) {
            overlay_loader_native_block_clear();
            blocked = 0;
        }
        if (s.memory >= 0) ovl::choice_memory_put(memory = s.memory);
        if (s.hot) ovl::hot_note(0x80100010u);
        expect_flag(s.what, diff);
    }
}
}  // namespace

TEST(OverlaySwitches, TheNativeCallsFlagFollowsTheLoader)
{
    // The steps run once without a setting, once with native execution off from the start and once
    // with the pump enabled. Each runs in its own child, which inherits the variable. A failed
    // check counts only inside the child, so it is passed on as the exit status.
    for (const char* setting : {"", "PSX_OVERLAY_NATIVE_OFF", "PSX_OVERLAY_IRQ_POST_PUMP"}) {
        SCOPED_TRACE(*setting ? setting : "no setting");
        if (*setting) setenv(setting, "1", 1);
        EXPECT_EXIT(
            {
                native_calls_flag_steps();
                std::exit(::testing::Test::HasFailure() ? 1 : 0);
            },
            ::testing::ExitedWithCode(0), "");
        if (*setting) unsetenv(setting);
    }
}

// The gates of native interrupt checks, counted where they stop.
TEST(OverlaySwitches, InterruptChecksFromNativeCodePassTheGatesInOrder)
{
    Fixture f;
    f.init();
    auto skips = [] {
        std::vector<uint64_t> v(6);
        overlay_loader_get_ci_skip_diag(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
        return v;
    };
    // k3 makes as many interrupt checks as a0 says. Each check stops at one gate, so the six
    // differences add up to the number asked for and show where the checks ended.
    auto run = [&](uint32_t checks) {
        const std::vector<uint64_t> before = skips();
        f.ctx.gpr[4] = checks;
        EXPECT_EQ(f.dispatch(0x80100030u), 1);
        std::vector<uint64_t> after = skips();
        for (size_t i = 0; i < after.size(); i++) after[i] -= before[i];
        return after;  // unit, suppress, none, status, delivery, enter
    };
    i_mask = 0;
    EXPECT_EQ(run(4), (std::vector<uint64_t>{0, 0, 4, 0, 0, 0})) << "nothing pending";
    // From here on a line is pending and enabled in the interrupt registers, so checks get past
    // the first case's gate and are stopped by the status register, which is 0.
    i_stat = 1;
    i_mask = 1;
    f.ctx.cop0[PSX_COP0_SR] = 0;
    EXPECT_EQ(run(2), (std::vector<uint64_t>{0, 0, 0, 2, 0, 0})) << "masked by the status register";
    // With a rate of 3, nine checks let three through and suppress six. The three are not
    // delivered: they go on to the status gate and are counted there, which shows the order of the
    // two gates.
    overlay_loader_set_irq_suppress(1, 3);
    EXPECT_EQ(run(9), (std::vector<uint64_t>{0, 6, 0, 3, 0, 0})) << "every third passes the suppression gate";
    overlay_loader_set_irq_suppress(1, 0);
    EXPECT_EQ(run(5), (std::vector<uint64_t>{0, 5, 0, 0, 0, 0})) << "rate 0 suppresses every check";
    overlay_loader_set_irq_suppress(0, 0);
    // A deferred unit call from the interpreter: skipped as unit calls, even
    // with suppression off.
    f.ctx.gpr[4] = 3;
    const std::vector<uint64_t> before = skips();
    f.ctx.pc = 0;
    ASSERT_EQ(overlay_loader_call_native(&f.ctx, 0x80100030u), 1);
    EXPECT_EQ(skips()[0] - before[0], 3u);
    EXPECT_EQ(overlay_loader_call_unit_depth(), 0);
    // The pending line is a global of the runtime and would otherwise still be raised for the
    // tests that follow.
    i_stat = 0;
}

// The wrapper runs the runtime's block-exit check with its leaf case in line:
// from the same state both commit the same time and take the same path of
// the check, in line or not.
TEST(OverlaySwitches, TheWrappersBlockExitCheckIsTheRuntimes)
{
    Fixture f;
    f.init();
    struct Case {
        const char* name;
        uint32_t batch;
        bool service_due;
        uint32_t maintenance, sr, cause, istat;
        int frozen;
        bool idle_setting_unread;
    };
    // An sr of 0x401 has interrupts enabled and the hardware line unmasked; 0x100 unmasks a
    // software line but leaves the enable bit clear. A maintenance count of 5 is far from the
    // polls, while 0x3FFF makes them due on the next check.
    const Case cases[] = {
        {"nothing pending", 0, false, 5, 0x401, 0, 0, 0, false},
        {"a batch committed", 7, false, 5, 0x401, 0, 0, 0, false},
        {"a batch whose service is due", 7, true, 5, 0x401, 0, 0, 0, false},
        {"the polls fall due", 7, false, 0x3FFF, 0x401, 0, 0, 0, false},
        {"a software line masked by IEc", 7, false, 5, 0x100, 0x100, 0, 0, false},
        {"a pending line masked", 7, false, 5, 0, 0, 1, 0, false},
        {"guest time frozen", 7, false, 5, 0x401, 0, 0, 1, false},
        {"the idle-skip setting not read yet", 7, false, 5, 0x401, 0, 0, 0, true},
    };
    constexpr uint32_t kResume = 0x80100014u;
    // Rebuilds the whole state and makes one check, by the wrapper or by the runtime's own
    // function, so that the two results can be compared. The path counters run on from earlier
    // checks, and so their differences are returned.
    auto run = [&](const Case& k, bool wrapper) {
        psx_cyc_batch_flush();
        g_idle_skip_enabled = 0;
        if (k.idle_setting_unread) psx_irq_idle_skip_setting_changed();
        psx_cycle_count = 100000;
        // Due means a deadline one cycle ahead: a batch of 7 takes the time from 100000 to 100007,
        // past 100001. Otherwise the deadline is a million cycles away and cannot be reached.
        psx_next_service_cycle = k.service_due ? psx_cycle_count + 1 : psx_cycle_count + 1000000;
        g_psx_cyc_batch = k.batch;
        s_fast_maintenance = k.maintenance;
        f.ctx.cop0[PSX_COP0_SR] = k.sr;
        f.ctx.cop0[PSX_COP0_CAUSE] = k.cause;
        i_stat = i_mask = k.istat;
        g_psx_guest_time_frozen = k.frozen;
        std::vector<uint64_t> path(5), after(5);
        psx_interrupt_check_path_diag(&path[0], &path[1], &path[2], &path[3], &path[4], nullptr);
        if (wrapper)
            overlay_ci_at_wrapper(&f.ctx, kResume);
        else
            psx_block_exit_check(&f.ctx, kResume);
        psx_interrupt_check_path_diag(&after[0], &after[1], &after[2], &after[3], &after[4], nullptr);
        for (size_t i = 0; i < path.size(); i++) path[i] = after[i] - path[i];
        std::vector<uint64_t> seen = {psx_cycle_count, g_psx_cyc_batch, psx_interrupt_fast_maintenance(),
                                      psx_last_irq_check_pc()};
        seen.insert(seen.end(), path.begin(), path.end());
        g_psx_guest_time_frozen = 0;
        i_stat = i_mask = 0;
        return seen;  // cycles, batch, maintenance, last pc; entry, fast sr, fast none, checks, evaluated
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::vector<uint64_t> runtime = run(k, false), wrapper = run(k, true);
        EXPECT_EQ(wrapper, runtime);
    }
    // The in-line case itself: the batch committed, one fast pass counted.
    const std::vector<uint64_t> committed = run(cases[1], true);
    // 100000 plus the batch of 7. Position 6 is the count of checks that ended early because
    // nothing was pending, so the comparison above was made on the in-line path and not on a
    // fallback.
    EXPECT_EQ(committed[0], 100007u);
    EXPECT_EQ(committed[1], 0u);
    EXPECT_EQ(committed[6], 1u);
}

// The exit slot that takes the code's uncharged cycles does what charging
// them and then taking the plain exit slot does, on every path of either:
// the same time committed, the same batch, accumulator, check path and
// counters. It says "quiet" exactly when the commit was all that ran.
TEST(OverlaySwitches, TheChargingExitIsTheChargeThenThePlainExit)
{
    Fixture f;
    f.init();
    struct Case {
        const char* name;
        uint32_t n, batch;
        int32_t defer;
        bool due_with_n, pending, local_acc, in_service, conservative, suppress, frozen, polls_due, soft_line, quiet;
    };
    // The first three cases are the only quiet ones. Each of the others changes one condition from
    // the third, so a condition the charging exit fails to test shows up under its own name.
    const Case cases[] = {
        {"nothing counted", 0, 7, 1, false, false, false, false, false, false, false, false, false, true},
        {"counted, batch empty", 9, 0, 1, false, false, false, false, false, false, false, false, false, true},
        {"counted onto a batch", 9, 7, 1, false, false, false, false, false, false, false, false, false, true},
        {"the count reaches the deadline", 9, 7, 1, true, false, false, false, false, false, false, false, false,
         false},
        {"the count overflows the batch", 9, 0xFFFFFFFCu, 1, false, false, false, false, false, false, false, false,
         false, false},
        {"outside translated functions", 9, 7, 0, false, false, false, false, false, false, false, false, false, false},
        {"a line pending and enabled", 9, 7, 1, false, true, false, false, false, false, false, false, false, false},
        {"a local accumulator", 9, 7, 1, false, false, true, false, false, false, false, false, false, false},
        {"in device service", 9, 7, 1, false, false, false, true, false, false, false, false, false, false},
        {"conservative stepping", 9, 7, 1, false, false, false, false, true, false, false, false, false, false},
        {"checks suppressed", 9, 7, 1, false, false, false, false, false, true, false, false, false, false},
        {"guest time frozen", 9, 7, 1, false, false, false, false, false, false, true, false, false, false},
        {"the polls fall due", 9, 7, 1, false, false, false, false, false, false, false, true, false, false},
        {"a software line enabled", 9, 7, 1, false, false, false, false, false, false, false, false, true, false},
    };
    constexpr uint32_t kResume = 0x80100014u;
    int quiet = -1;
    // Sets up one case and leaves the code either through the charging exit or by charging first
    // and taking the plain exit. It returns all the state that the two ways must agree on. The
    // quiet answer is stored outside, because only the charging exit gives one.
    auto run = [&](const Case& k, bool charging) {
        psx_cyc_batch_flush();
        g_idle_skip_enabled = 0;
        psx_cycle_count = 100000;
        // In the due case the deadline is exactly batch plus count ahead: 7 and 9 make 100016,
        // which is reached only if both are committed. In the overflow case 0xFFFFFFFC plus 9
        // wraps to 5 in 32 bits, so a sum taken without care would look small.
        psx_next_service_cycle = psx_cycle_count + (k.due_with_n ? k.batch + k.n : 1000000);
        g_psx_cyc_batch = k.batch;
        s_fast_maintenance = k.polls_due ? 0x3FFF : 5;
        f.ctx.cop0[PSX_COP0_SR] = 0x401 | (k.soft_line ? 0x100 : 0);
        f.ctx.cop0[PSX_COP0_CAUSE] = k.soft_line ? 0x100 : 0;
        i_stat = i_mask = k.pending ? 1 : 0;
        in_exception = 0;  // what a delivery in the run before left
        post_exception_cooldown_until = 0;
        uint32_t acc = 3;
        // Points the runtime at a variable of this call. The pointer must be cleared before
        // returning, as is done below, or later charges would write to a dead stack slot. The
        // start value of 3 lets a charge show up as a change.
        g_psx_cyc_local_acc = k.local_acc ? &acc : nullptr;
        g_psx_cyc_bb_defer = k.defer;
        psx_in_device_service = k.in_service;
        g_event_step_conservative = k.conservative;
        overlay_loader_set_irq_suppress(k.suppress, 0);
        g_psx_guest_time_frozen = k.frozen;
        std::vector<uint64_t> path(5), after(5), skip(6), skip_after(6);
        psx_interrupt_check_path_diag(&path[0], &path[1], &path[2], &path[3], &path[4], nullptr);
        overlay_loader_get_ci_skip_diag(&skip[0], &skip[1], &skip[2], &skip[3], &skip[4], &skip[5]);
        if (charging) {
            quiet = overlay_ci_at_charge_wrapper(&f.ctx, kResume, k.n);
        } else {
            // A count of zero makes no charge at all, so the plain way skips the call and the
            // charging exit has to match that.
            if (k.n) psx_cyc_charge(k.n);
            overlay_ci_at_wrapper(&f.ctx, kResume);
        }
        psx_interrupt_check_path_diag(&after[0], &after[1], &after[2], &after[3], &after[4], nullptr);
        overlay_loader_get_ci_skip_diag(&skip_after[0], &skip_after[1], &skip_after[2], &skip_after[3],
                                        &skip_after[4], &skip_after[5]);
        std::vector<uint64_t> seen = {psx_cycle_count, g_psx_cyc_batch,  g_psx_cyc_batch_limit,
                                      acc,             f.ctx.pc,         psx_last_irq_check_pc(),
                                      psx_interrupt_fast_maintenance()};
        for (size_t i = 0; i < path.size(); i++) seen.push_back(after[i] - path[i]);
        for (size_t i = 0; i < skip.size(); i++) seen.push_back(skip_after[i] - skip[i]);
        g_psx_guest_time_frozen = 0;
        overlay_loader_set_irq_suppress(0, 0);
        g_event_step_conservative = 0;
        psx_in_device_service = 0;
        g_psx_cyc_bb_defer = 0;
        g_psx_cyc_local_acc = nullptr;
        i_stat = i_mask = 0;
        // Commits whatever this case left in the batch, after the conditions above are back to
        // normal, so that nothing carries over into the next run.
        psx_cyc_batch_flush();
        return seen;  // cycles, batch, its limit, accumulator, pc, last check pc, poll countdown; check paths;
                      // wrapper's skip counters
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::vector<uint64_t> plain = run(k, false), charging = run(k, true);
        EXPECT_EQ(charging, plain);
        EXPECT_EQ(quiet, k.quiet ? 1 : 0);
    }
    // The folded case itself: the count and the batch committed at once.
    const std::vector<uint64_t> folded = run(cases[2], true);
    // 100000 plus the batch of 7 and the count of 9. The empty batch after it shows that both were
    // committed together.
    EXPECT_EQ(folded[0], 100016u);
    EXPECT_EQ(folded[1], 0u);
}

TEST(OverlayReports, DumpsParseInEveryBufferSize)
{
    Fixture f;
    f.init();
    ASSERT_EQ(f.dispatch(0x80100010u), 1);
    ASSERT_EQ(f.dispatch(0x80100000u), 1);
    using Dump = int (*)(char*, size_t);
    // The two dumps that take an address are wrapped in lambdas without captures, which convert to
    // the plain function pointer the table holds.
    const std::pair<const char*, Dump> dumps[] = {
        {"shadow", overlay_loader_dump_shadow},
        {"detail", overlay_loader_dump_shadow_detail},
        {"ring", overlay_loader_dump_native_ring},
        {"candidates", overlay_loader_dump_candidates},
        {"at", [](char* t, size_t n) { return overlay_loader_dump_candidates_at(0x80100010u, t, n); }},
        {"lazy", [](char* t, size_t n) { return overlay_loader_dump_lazy_at(0x80100010u, t, n); }},
    };
    for (const auto& [name, dump] : dumps) {
        // The small sizes force the dumps to leave entries out. The text must still be complete
        // JSON then, not cut off in the middle.
        for (size_t size : {64u, 100u, 200u, 333u, 1000u, 65536u}) {
            SCOPED_TRACE(std::string(name) + " in " + std::to_string(size));
            // The filler is neither zero nor JSON text, so the terminator found at position n must
            // have been written by the dump. The length has to stay below the size to leave room
            // for it.
            std::string buf(size, '\x7f');
            const int n = dump(buf.data(), size);
            ASSERT_GE(n, 2);
            ASSERT_LT((size_t)n, size);
            EXPECT_EQ(buf[(size_t)n], '\0');
            const std::string text = buf.substr(0, (size_t)n);
            qtest::Json v;
            EXPECT_TRUE(qtest::json_parse(text, &v, nullptr)) << text;
        }
    }
    char big[65536];
    overlay_loader_dump_native_ring(big, sizeof big);
    qtest::Json ring;
    ASSERT_TRUE(qtest::json_parse(big, &ring, nullptr));
    // One entry for each of the two dispatches above. k0 was dispatched last, so the newest entry
    // has address 0x00100000.
    ASSERT_EQ(ring["recent"].items.size(), 2u);
    EXPECT_EQ(ring["recent"][0]["addr"].str, "0x00100000") << "newest first";
    EXPECT_EQ(ring["recent"][0]["returned"].num, 1);
    EXPECT_EQ(ring["calls_total"].num, 2);
    overlay_loader_dump_candidates_at(0x80100010u, big, sizeof big);
    qtest::Json at;
    ASSERT_TRUE(qtest::json_parse(big, &at, nullptr));
    ASSERT_EQ(at.items.size(), 1u);
    EXPECT_EQ(at[0]["match"].num, 1);
    EXPECT_EQ(at[0]["seg"].str, "0x80000000");
}

TEST(OverlayReports, EmptyRingAndEmptyFingerprintFile)
{
    // A bare cache without any shard: the reports must be well formed even when nothing was loaded
    // or run.
    qcache::Cache cache;
    cache.init();
    char text[512];
    overlay_loader_dump_native_ring(text, sizeof text);
    EXPECT_STREQ(text, "{\"native_exec\":1,\"calls_total\":0,\"would_run\":0,\"in_progress\":\"0x00000000\",\"recent\":[]}");
    const std::string path = cache.tmp.file("fp.json");
    // The return value is the number of records written, so 0 is a success with an empty list. A
    // file that cannot be created gives -1 instead.
    EXPECT_EQ(overlay_loader_write_fp_file(path.c_str()), 0);
    EXPECT_EQ(qtest::read_file(path), "[]\n");
    EXPECT_EQ(overlay_loader_write_fp_file((cache.tmp.path() + "/no/such/dir/fp.json").c_str()), -1);
}

// Each way into a native run logs its fingerprint: a call from translated
// code and a dispatch through the dirty-RAM dispatch.
TEST(OverlayReports, FingerprintsOfNativeRuns)
{
    // Must be set before the loader starts below, so that the log is on for the first native run.
    setenv("PSX_OVERLAY_FP_LOG", "1", 1);
    Fixture f;
    f.init();
    const std::string path = f.cache.tmp.file("fp.json");
    const struct {
        const char* way;
        int (*run)(CPUState*, uint32_t);
    } ways[] = {
        {"call", overlay_loader_call_native},
        {"dispatch", [](CPUState* c, uint32_t a) { return dirty_ram_dispatch(c, a, kRa); }},
    };
    // The log grows over both ways, and each write puts out the whole of it: one record after the
    // call, two after the dispatch. The record to check is therefore the last one, unlike in the
    // native ring, where the newest comes first.
    size_t logged = 0;
    for (const auto& w : ways) {
        SCOPED_TRACE(w.way);
        // A marker in register 5 that k1 does not touch. Finding it at index 5 of the recorded
        // input shows that registers are stored in their own order and taken before the run.
        f.ctx.gpr[5] = 0x55;
        f.ctx.gpr[31] = kRa;
        f.ctx.pc = 0;
        ASSERT_EQ(w.run(&f.ctx, 0x80100010u), 1);
        ASSERT_EQ(overlay_loader_write_fp_file(path.c_str()), (int)++logged);
        qtest::Json v;
        ASSERT_TRUE(qtest::json_parse(qtest::read_file(path), &v, nullptr));
        ASSERT_EQ(v.items.size(), logged);
        const qtest::Json& r = v[logged - 1];
        EXPECT_EQ(r["addr"].str, "0x80100010");
        EXPECT_EQ(r["native"].num, 1);
        EXPECT_EQ(r["in_regs"].items.size(), 34u);
        EXPECT_EQ(r["in_regs"][5].str, "0x00000055");
        EXPECT_EQ(r["out_regs"][2].str, "0x00000110");
        OverlayRegsSnap snap;
        // Nothing has run since the native call, so the context still holds the registers it left.
        // Their checksum, computed here on its own, must be the one recorded as the result.
        overlay_regs_snap(&snap, &f.ctx);
        char want[16];
        std::snprintf(want, sizeof want, "0x%08X", overlay_regs_crc(&snap));
        EXPECT_EQ(r["out"].str, want);
    }
    unsetenv("PSX_OVERLAY_FP_LOG");
}
