// The vblank query's native replacement against the translated routine
// (guest/tests/vsync_query.s, translated into this program's game image),
// both called through the game dispatcher. Runs whose end states are compared
// each take a fresh process:
//
//   test_vsync_query_hle --vq-run translated|replaced [horizon TIMER CD SITE]
// boots the program, sets the call up (optionally a CD-ROM read in progress,
// root counter 0 due in TIMER cycles, the drive's next interrupt CD cycles
// ahead (0: as the read has it), SITE listed or not), calls
// vsync_query(-1) once and prints its end state as one line.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xxhash.h>

#include "cdrom/cdrom.h"
#include "cpu/interpreter.h"
#include "runtime/cycles.h"
#include "runtime/game_code.h"
#include "runtime/icache.h"
#include "runtime/interrupts.h"
#include "runtime/memory.h"
#include "runtime/translated_unit.h"
#include "runtime/timers.h"
#include "runtime/vsync_hle.h"
#include "tests/kit/cdrom_harness.h"
#include "tests/kit/disc_kit.h"
#include "tests/kit/json.h"
#include "tests/kit/paths.h"
#include "tests/recomp/guest_run.h"

namespace {

// The path this program was started by, set in main; run_child starts the same program again
// through it for each run that needs a fresh process.
std::string g_self;

constexpr uint32_t kSite = 0x80012340;       // the caller's return address, listed
constexpr uint32_t kExtraSite = 0x80012380;  // listed among the extra sites only
constexpr uint32_t kOtherSite = 0x800123C0;  // listed nowhere
// Bit 4 is root counter 0's place in both the interrupt mask (i_mask) and the interrupt status
// (i_stat).
constexpr uint32_t kTimer0Line = 1u << 4;

struct Symbols {
    uint32_t func, counter, gpustat_ptr, timer1_ptr, timer1_cache;
};

// The result is filled by position, so the order of the lookups has to match the order of the
// fields in Symbols.
Symbols symbols()
{
    const std::string elf = qtest::guest_path("vsync_query.elf");
    auto s = [&](const char* n) { return qrecomp::elf_symbol(elf, n); };
    return {s("vsync_query"), s("vsync_counter"), s("vsync_gpustat_ptr"), s("vsync_timer1_ptr"),
            s("vsync_timer1_cache")};
}

// Until this has been called the translated routine runs and no call is counted, so leaving it out
// is what makes a "translated" run.
void configure(const Symbols& y)
{
    psx_vsync_query_hle_configure(y.func, y.counter, y.gpustat_ptr, y.timer1_ptr, y.timer1_cache);
}

// The program in RAM and the context at the call: a0 = -1, the return
// address, saved registers with values of their own, interrupts off.
void boot(CPUState* c, const Symbols& y)
{
    qrecomp::GuestProgram p;
    ASSERT_EQ(qrecomp::load_psx_exe(qtest::guest_path("vsync_query.exe"), &p), "");
    qrecomp::boot_with_program(c, p);
    timers_init();
    interrupts_init();
    psx_irq_set_cause_ptr(&c->cop0[PSX_COP0_CAUSE]);
    // Each register gets a value of its own (r5 holds 0x05050505), so one that is lost or swapped
    // shows up in the comparison. The argument, stack pointer and return address are set
    // afterwards because this loop writes over them.
    for (int r = 1; r < 32; r++) c->gpr[r] = 0x01010101u * (uint32_t)r;
    c->gpr[4] = 0xFFFFFFFFu;
    c->gpr[29] = 0x801FFF00u;
    c->gpr[31] = kSite;
    // 1234 is the count the routine must return; the first test looks for it in r2.
    c->write32(y.counter, 1234);
    c->write32(y.timer1_cache, 77);
}

uint32_t call(CPUState* c, const Symbols& y)
{
    // Cleared first, so the address returned here was written by this call and is not left from an
    // earlier one. Callers compare it with the return address they set.
    c->pc = 0;
    EXPECT_EQ(psx_dispatch_game_compiled(c, y.func), 1);
    return c->pc;
}

// Root counter 0 on the system clock, interrupting at its target `ahead`
// cycles from now; only its line enabled.
void timer0_due_in(uint32_t ahead)
{
    // The target goes in before the mode: the mode write restarts the count, which then runs from
    // its start towards a target already in place.
    psx_write_word(0x1F801108, ahead);
    psx_write_word(0x1F801104, 0x0010);  // interrupt at the target; the write restarts the count
    i_mask = kTimer0Line;
    psx_cyc_batch_flush();
}

// A ReadN in progress (its INT3 acknowledged), then guest time moved on until
// the drive's next interrupt is `cd_ahead` cycles away (0: as the read has it).
struct Load {
    // Declared before the drive and so destroyed after it: the disc image the drive was started on
    // lies in this directory.
    qtest::TempDir dir;
    qtest::cd::Drive drive;
    explicit Load(uint32_t cd_ahead)
    {
        const std::string path = dir.file("data.bin");
        qtest::write_file(path, qtest::disc::encode_mode2_form1(qtest::disc::kit_data_track(), 0));
        drive.init(path);
        // Sector 16 plus the 150 frames (two seconds) before the first one gives 166, sent as
        // minute, second and frame: 166 / 4500 = 0, 166 / 75 = 2, 166 % 75 = 16, so 00:02:16, each
        // in BCD.
        const int a = 16 + 150;
        drive.exchange(0x02, {qtest::cd::bcd(a / 4500), qtest::cd::bcd(a % 4500 / 75), qtest::cd::bcd(a % 75)});
        drive.exchange(0x0E, {0x80});
        EXPECT_EQ(drive.exchange(0x06).flag, 3);
        EXPECT_EQ(cdrom_load_in_progress(), 1);
        const uint32_t next = cdrom_cycles_to_irq(0xFFFFFFFFu);
        if (cd_ahead) {
            // The subtraction below is unsigned, so the interrupt has to be further away than
            // cd_ahead. With 5000 asked for, time moves on by next - 5000 and the drive is then
            // 5000 cycles from its interrupt.
            EXPECT_GT(next, cd_ahead);
            psx_advance_cycles(next - cd_ahead);
            EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), cd_ahead);
        }
    }
};

// What a child process reports, read back from the one line it prints: the machine's digest, a
// hash of the instruction-cache tags, the interrupt status and the statistics as a JSON object.
struct EndState {
    qrecomp::GuestState s;
    uint64_t icache = 0;
    uint32_t istat = 0;
    std::string stats;
};

// The body of a child process. Its exit status tells the parent how it went: 0 for a good run, 3
// when the call did not come back to its return address, 4 when an expectation failed on the way;
// run_child accepts only 0.
int child_run(int argc, char** argv)
{
    const std::string mode = argv[2];
    const Symbols y = symbols();
    static CPUState c;
    boot(&c, y);
    // Declared outside the block below so that the read is still in progress when the routine is
    // called.
    std::unique_ptr<Load> load;
    if (argc == 7 && std::strcmp(argv[3], "horizon") == 0) {
        // The load comes before the timer because it may move guest time on, which would use up
        // part of the timer's distance.
        load = std::make_unique<Load>((uint32_t)std::strtoul(argv[5], nullptr, 0));
        const uint32_t ahead = (uint32_t)std::strtoul(argv[4], nullptr, 0);
        timer0_due_in(ahead);
        EXPECT_EQ(cycles_to_next_event(), ahead);
        c.gpr[31] = (uint32_t)std::strtoul(argv[6], nullptr, 0);
        // It is kSite that gets listed, whatever return address the call has, so a run given
        // another site makes its call from an unlisted one.
        psx_vsync_query_hle_add_event_horizon_site(kSite);
    }
    if (mode == "replaced") configure(y);
    // Read only now, since the horizon setup may have replaced the return address boot gave.
    const uint32_t ra = c.gpr[31];
    if (call(&c, y) != ra) return 3;
    qrecomp::GuestState s = qrecomp::digest(&c);
    s.last_fn_entry = g_psx_last_fn_entry;
    char stats[512];
    psx_vsync_query_hle_stats_json(stats, sizeof stats);
    // run_child finds the parts by the words "state: ", " icache=" and "stats=", so a change here
    // needs one there. The braces make the bare members from the statistics call a JSON object.
    std::printf("state: %s icache=%016" PRIX64 " istat=%08X stats={%s}\n", s.format().c_str(),
                XXH64(g_psx_icache_tv, sizeof g_psx_icache_tv, 0), i_stat, stats);
    return ::testing::Test::HasFailure() ? 4 : 0;
}

EndState run_child(const std::vector<std::string>& args)
{
    std::vector<std::string> a = {"--vq-run"};
    a.insert(a.end(), args.begin(), args.end());
    const qtest::RunResult r = qtest::run_program(g_self, a);
    EndState e;
    EXPECT_EQ(r.status, 0) << r.output;
    // The digest is the text between the two markers; the 7 below is the length of "state: ".
    // Without both markers, or with a digest that does not parse, the test fails with the child's
    // whole output as its message.
    const size_t at = r.output.find("state: ");
    const size_t ic = r.output.find(" icache=");
    if (at == std::string::npos || ic == std::string::npos ||
        !qrecomp::GuestState::parse(r.output.substr(at + 7, ic - at - 7), &e.s)) {
        ADD_FAILURE() << "no state:\n" << r.output;
        return e;
    }
    unsigned long long icache = 0;
    unsigned istat = 0;
    std::sscanf(r.output.c_str() + ic, " icache=%16llX istat=%8X", &icache, &istat);
    e.icache = icache;
    e.istat = istat;
    const size_t st = r.output.find("stats=", ic);
    e.stats = r.output.substr(st + 6, r.output.find('\n', st) - st - 6);
    return e;
}

// A missing member gives the largest 64-bit value instead of 0, so a check for a count of 0 cannot
// pass because a name is absent.
uint64_t stat(const std::string& json, const char* name)
{
    qtest::Json j;
    std::string error;
    EXPECT_TRUE(qtest::json_parse(json, &j, &error)) << error << ": " << json;
    return j.has(name) ? (uint64_t)j[name].num : ~0ull;
}

// Compares what has to agree even when the replacement jumps ahead. Cycles and interrupt status
// are left to the callers, since a jump changes both.
void expect_same_machine(const EndState& t, const EndState& r)
{
    for (int i = 0; i < 32; i++) EXPECT_EQ(r.s.gpr[i], t.s.gpr[i]) << "r" << i;
    EXPECT_EQ(r.s.hi, t.s.hi);
    EXPECT_EQ(r.s.lo, t.s.lo);
    EXPECT_EQ(r.s.pc, t.s.pc);
    EXPECT_EQ(r.s.ram_hash, t.s.ram_hash) << "RAM, the stack frame included";
    EXPECT_EQ(r.icache, t.icache) << "instruction-cache tags";
}

TEST(VsyncQuery, ReplacementEndsExactlyAsTheTranslatedRoutine)
{
    const EndState t = run_child({"translated"});
    const EndState r = run_child({"replaced"});
    expect_same_machine(t, r);
    EXPECT_EQ(r.s.cycles, t.s.cycles);
    EXPECT_EQ(t.s.gpr[2], 1234u) << "the vblank count";
    EXPECT_NE(t.s.last_fn_entry, 0u);
    EXPECT_EQ(stat(t.stats, "calls"), 0u) << "nothing configured counts nothing";
    EXPECT_EQ(stat(r.stats, "calls"), 1u);
    EXPECT_EQ(stat(r.stats, "handled"), 1u);
}

TEST(VsyncQuery, DuringALoadAListedCallFirstJumpsToTheNextEvent)
{
    // jump is the guest time the replaced run must take beyond the translated one. With the next
    // event only 30 cycles ahead the drive's interrupt decides: at 40 there is no jump, at 5000
    // the call jumps 5000, past the nearer event.
    struct Row {
        const char* name;
        uint32_t timer, cd, site;
        uint64_t jump, hits;
    } rows[] = {
        {"next event 10,000 ahead", 10000, 0, kSite, 10000, 1},
        {"next event 30 ahead, the drive's within 64", 30, 40, kSite, 0, 0},
        {"next event 30 ahead, the drive's 5,000", 30, 5000, kSite, 5000, 1},
        {"a site listed nowhere", 10000, 0, kOtherSite, 0, 0},
    };
    for (const Row& w : rows) {
        SCOPED_TRACE(w.name);
        const std::vector<std::string> setup = {"horizon", std::to_string(w.timer), std::to_string(w.cd),
                                                std::to_string(w.site)};
        std::vector<std::string> ta = {"translated"}, ra = {"replaced"};
        ta.insert(ta.end(), setup.begin(), setup.end());
        ra.insert(ra.end(), setup.begin(), setup.end());
        const EndState t = run_child(ta);
        const EndState r = run_child(ra);
        expect_same_machine(t, r);
        EXPECT_EQ(r.s.cycles, t.s.cycles + w.jump);
        EXPECT_EQ(stat(r.stats, "handled"), 1u);
        EXPECT_EQ(stat(r.stats, "horizon_hits"), w.hits);
        EXPECT_EQ(stat(r.stats, "horizon_cycles"), w.jump);
        // Holds for the first row only (10000 and 10000): there the jump ends exactly where the
        // root counter is due, so its interrupt must be pending in the replaced run and not in the
        // translated one.
        if (w.jump == w.timer) {
            EXPECT_NE(r.istat & kTimer0Line, 0u) << "the root counter's interrupt came on its cycle";
            EXPECT_EQ(t.istat & kTimer0Line, 0u) << "not yet when the routine returned";
        }
    }
}

class VsyncQueryInProcess : public ::testing::Test {
protected:
    // Boots the guest again for each test, but makes no call that resets the replacement's
    // switches, site lists or statistics.
    void SetUp() override
    {
        y = symbols();
        boot(&c, y);
    }
    std::string stats()
    {
        char buf[512];
        const int n = psx_vsync_query_hle_stats_json(buf, sizeof buf);
        // The result is the full length even when the text was cut, so equality with the string's
        // length shows that it fitted the buffer.
        EXPECT_EQ(n, (int)std::strlen(buf));
        return std::string("{") + buf + "}";
    }
    // One call from `ra` with a0 as given; whether the translated routine ran.
    bool call_ran_translated(uint32_t a0, uint32_t ra)
    {
        c.gpr[4] = a0;
        c.gpr[31] = ra;
        // Cleared so that the routine's address can only come from this call: the translated
        // routine leaves it here, the replacement does not.
        g_psx_last_fn_entry = 0;
        EXPECT_EQ(call(&c, y), ra);
        return g_psx_last_fn_entry == y.func;
    }
    Symbols y{};
    CPUState c;
};

TEST_F(VsyncQueryInProcess, FallbacksLeaveTheTranslatedRoutineToRun)
{
    EXPECT_TRUE(call_ran_translated(0xFFFFFFFFu, kSite));
    EXPECT_EQ(stat(stats(), "calls"), 0u) << "nothing configured counts nothing";
    configure(y);
    // arrange brings about one reason to fall back, and counter names the statistic that must then
    // rise by one. The lambdas capture nothing, so they convert to plain function pointers.
    struct Row {
        const char* name;
        void (*arrange)(CPUState*, const Symbols&);
        uint32_t a0;
        const char* counter;
    } rows[] = {
        {"a0 = 0", [](CPUState*, const Symbols&) {}, 0, "fallback_mode"},
        {"switched off", [](CPUState*, const Symbols&) { psx_vsync_query_hle_set_enabled(0); }, 0xFFFFFFFFu,
         "fallback_mode"},
        {"precise mode", [](CPUState*, const Symbols&) { g_precise_mode = 1; }, 0xFFFFFFFFu, "fallback_diagnostic"},
        {"GPU status pointer elsewhere",
         [](CPUState* c, const Symbols& y) { c->write32(y.gpustat_ptr, 0x1F801810); }, 0xFFFFFFFFu,
         "fallback_layout"},
        {"root counter pointer elsewhere",
         [](CPUState* c, const Symbols& y) { c->write32(y.timer1_ptr, 0x1F801100); }, 0xFFFFFFFFu,
         "fallback_layout"},
    };
    uint64_t calls = 0;
    for (const Row& w : rows) {
        SCOPED_TRACE(w.name);
        const std::string before = stats();
        w.arrange(&c, y);
        EXPECT_TRUE(call_ran_translated(w.a0, kSite));
        // Every condition a row can arrange is undone here, whichever row it was, so that the next
        // call has a single reason to fall back.
        g_precise_mode = 0;
        psx_vsync_query_hle_set_enabled(1);
        c.write32(y.gpustat_ptr, 0x1F801814);
        c.write32(y.timer1_ptr, 0x1F801110);
        const std::string after = stats();
        // A call that falls back is still counted as a call, so the total grows by one with each
        // row while "handled" stays 0.
        EXPECT_EQ(stat(after, "calls"), ++calls);
        EXPECT_EQ(stat(after, w.counter), stat(before, w.counter) + 1);
        EXPECT_EQ(stat(after, "handled"), 0u);
    }
    // With everything put back the same call is handled, which shows that the arranged conditions
    // caused the fallbacks.
    EXPECT_FALSE(call_ran_translated(0xFFFFFFFFu, kSite));
    EXPECT_EQ(stat(stats(), "handled"), 1u);
}

TEST_F(VsyncQueryInProcess, SiteListsAndSwitchesDecideWhichCallsJump)
{
    configure(y);
    psx_vsync_query_hle_add_event_horizon_site(kSite);
    psx_vsync_query_hle_add_extra_event_horizon_site(kExtraSite);
    // Stays alive through all the rows, since a call jumps only during a load; 0 leaves the
    // drive's interrupt where the read put it.
    Load load(0);
    struct Row {
        const char* name;
        uint32_t ra;
        int extra_on, any, horizon_on;
        bool main_hit, extra_hit;
    } rows[] = {
        {"a listed site", kSite, 1, 0, 1, true, false},
        {"an extra site", kExtraSite, 1, 0, 1, false, true},
        {"an extra site, extra switch off", kExtraSite, 0, 0, 1, false, false},
        {"a site listed nowhere", kOtherSite, 1, 0, 1, false, false},
        {"a site listed nowhere, any site", kOtherSite, 1, 1, 1, true, false},
        {"a listed site, horizon switch off", kSite, 1, 0, 0, false, false},
    };
    for (const Row& w : rows) {
        SCOPED_TRACE(w.name);
        // Passes 7 for "on" and expects 1 back: the switch takes a value other than zero as 1.
        EXPECT_EQ(psx_vsync_query_hle_set_extra_horizon_enabled(w.extra_on * 7), w.extra_on);
        EXPECT_EQ(psx_vsync_query_hle_set_horizon_any(w.any), w.any);
        EXPECT_EQ(psx_vsync_query_hle_set_horizon_enabled(w.horizon_on), w.horizon_on);
        // Set again for every row, because a row that jumps uses up the 10,000 cycles.
        timer0_due_in(10000);
        ASSERT_EQ(cycles_to_next_event(), 10000u);
        const std::string before = stats();
        EXPECT_FALSE(call_ran_translated(0xFFFFFFFFu, w.ra));
        const std::string after = stats();
        EXPECT_EQ(stat(after, "horizon_hits") - stat(before, "horizon_hits"), w.main_hit ? 1u : 0u);
        EXPECT_EQ(stat(after, "horizon_cycles") - stat(before, "horizon_cycles"), w.main_hit ? 10000u : 0u);
        EXPECT_EQ(stat(after, "extra_horizon_hits") - stat(before, "extra_horizon_hits"), w.extra_hit ? 1u : 0u);
        EXPECT_EQ(stat(after, "extra_horizon_cycles") - stat(before, "extra_horizon_cycles"),
                  w.extra_hit ? 10000u : 0u);
    }
    uint64_t hits = 0, cycles = 0;
    psx_vsync_query_hle_horizon_totals(&hits, &cycles);
    // The totals join both lists: rows one and five hit as main sites and row two as an extra one,
    // 10,000 cycles each.
    EXPECT_EQ(hits, 3u);
    EXPECT_EQ(cycles, 30000u);
    // Null for either result has to be accepted.
    psx_vsync_query_hle_horizon_totals(nullptr, nullptr);
}

TEST(VsyncQueryLists, FortyEightSitesEachAndStatisticsInTheirOrder)
{
    // Fifty different addresses are offered, two more than the 48 the list is expected to hold.
    for (uint32_t i = 0; i < 50; i++) psx_vsync_query_hle_add_event_horizon_site(0x80020000u + 4 * i);
    psx_vsync_query_hle_add_event_horizon_site(0x80020000u);  // again
    psx_vsync_query_hle_add_event_horizon_site(0);
    psx_vsync_query_hle_add_extra_event_horizon_site(0x80030000u);
    psx_vsync_query_hle_add_extra_event_horizon_site(0x80030000u);
    char buf[512];
    const int n = psx_vsync_query_hle_stats_json(buf, sizeof buf);
    ASSERT_GT(n, 0);
    ASSERT_LT(n, (int)sizeof buf);
    const std::string members = buf;
    const char* order[] = {"enabled", "horizon_enabled", "extra_horizon_enabled", "horizon_any", "calls", "handled",
                           "fallback_mode", "fallback_diagnostic", "fallback_layout", "horizon_sites",
                           "horizon_hits", "horizon_cycles", "extra_horizon_sites", "extra_horizon_hits",
                           "extra_horizon_cycles"};
    size_t at = 0;
    int count = 0;
    for (const char* name : order) {
        // The opening quote in the search keeps "horizon_hits" from matching inside
        // "extra_horizon_hits", and starting after the previous match is what checks the order.
        const size_t k = members.find(std::string("\"") + name + "\":", at);
        ASSERT_NE(k, std::string::npos) << name << " after offset " << at << " in " << members;
        at = k + 1;
        count++;
    }
    EXPECT_EQ(count, 15);
    // One colon for each member, so a member beyond the fifteen named would show here.
    EXPECT_EQ(std::count(members.begin(), members.end(), ':'), 15) << members;
    const std::string json = "{" + members + "}";
    EXPECT_EQ(stat(json, "horizon_sites"), 48u);
    EXPECT_EQ(stat(json, "extra_horizon_sites"), 1u);
    EXPECT_EQ(stat(json, "enabled"), 1u);
    EXPECT_EQ(stat(json, "extra_horizon_enabled"), 1u);
    EXPECT_EQ(stat(json, "horizon_any"), 0u);
    // A short buffer gets a terminated prefix; the result is still the full length.
    char small[8];
    EXPECT_EQ(psx_vsync_query_hle_stats_json(small, sizeof small), n);
    EXPECT_EQ(std::strlen(small), 7u);
}

}  // namespace

int main(int argc, char** argv)
{
    g_self = argv[0];
    // Decided before GoogleTest is initialised, so a child makes its one run and never starts the
    // tests.
    if (argc >= 3 && std::strcmp(argv[1], "--vq-run") == 0) return child_run(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
