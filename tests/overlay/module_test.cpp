// Modules the build made from guest blocks: their manifests pass the
// runtime's reader and checks and pair with their libraries, and their code
// run on the guest program's bytes ends where the interpreter ends.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xxhash.h>

#include "cdrom/crc32.h"
#include "overlay/native_calls.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/overlay_runtime_id.h"
#include "runtime/cycles.h"
#include "runtime/icache.h"
#include "runtime/interrupts.h"
#include "runtime/memory.h"
#include "runtime/timers.h"
#include "tests/kit/paths.h"
#include "tests/overlay/module_kit.h"
#include "tests/recomp/guest_run.h"
#include "tests/recomp/same_end.h"

namespace {

struct BadEntry {
    uint32_t owner, pc;
};
std::vector<BadEntry> g_bad_entries;

void record_bad_entry(CPUState*, uint32_t owner, uint32_t pc) { g_bad_entries.push_back({owner, pc}); }

// The host table of these tests: block exits commit the batch and check
// interrupts as translated game code does (the charging exit is the
// loader's: it also tells the code when the exit was quiet); bad entries
// are recorded.
OverlayCallbacks* host_table()
{
    static OverlayCallbacks t{};
    t.slot[OVERLAY_CB_CI_AT] = reinterpret_cast<void*>(&psx_block_exit_check);
    t.slot[OVERLAY_CB_CI_AT_CHARGE] = reinterpret_cast<void*>(&overlay_ci_at_charge_wrapper);
    t.slot[OVERLAY_CB_BAD_ENTRY] = reinterpret_cast<void*>(&record_bad_entry);
    return &t;
}

void init_module(const qovl::Module& m)
{
    auto init = m.symbol<void (*)(OverlayCallbacks*)>(OVERLAY_EXPORT_INIT);
    ASSERT_NE(init, nullptr);
    init(host_table());
}

// While set, dispatches that no BIOS table runs go to the module's functions
// first, as the overlay loader would send them; what the module does not
// cover (or refuses as a bad entry) goes on to the interpreter.
const qovl::Module* g_native = nullptr;
uint64_t g_native_runs = 0, g_interpreted = 0;
qovl::InterpretedDispatches g_dispatches = {};

}  // namespace

qovl::InterpretedDispatches qovl::interpreted_dispatches() { return g_dispatches; }

extern "C" int __real_dirty_ram_dispatch(CPUState* ctx, uint32_t pc, uint32_t ret);
extern "C" int __wrap_dirty_ram_dispatch(CPUState* ctx, uint32_t pc, uint32_t ret)
{
    g_dispatches.seen++;
    if (g_overlay_native_calls_on != (overlay_loader_active() && overlay_loader_get_native_exec()))
        g_dispatches.stale_native_flag++;
    if (g_native) {
        if (OverlayFunctionFn fn = g_native->find(pc)) {
            const size_t bad = g_bad_entries.size();
            const uint32_t before = ctx->pc;
            ctx->pc = pc;
            fn(ctx);
            if (g_bad_entries.size() == bad) {
                g_native_runs++;
                return 1;
            }
            EXPECT_EQ(ctx->pc, pc) << "a bad entry leaves pc as it was";
            ctx->pc = before;
        }
        g_interpreted++;
    }
    return __real_dirty_ram_dispatch(ctx, pc, ret);
}

namespace {

qrecomp::GuestProgram program(const std::string& name)
{
    qrecomp::GuestProgram prog;
    const std::string error = qrecomp::load_psx_exe(qtest::guest_path(name + ".exe"), &prog);
    EXPECT_EQ(error, "");
    return prog;
}

}  // namespace

TEST(OverlayModules, BuiltManifestsPassTheReaderAndPairWithTheirLibraries)
{
    const std::vector<std::string> libs = qovl::built_modules();
    ASSERT_FALSE(libs.empty());
    for (const std::string& lib : libs) {
        SCOPED_TRACE(lib);
        const std::string name = lib.substr(lib.rfind('/') + 1);
        const std::string dir = lib.substr(0, lib.rfind('/'));
        const std::string seg_dir = dir.substr(dir.rfind('/') + 1);
        auto m = qovl::Module::open(lib);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->segment, seg_dir == "seg-kuseg" ? 0u : seg_dir == "seg-kseg1" ? 0xA0000000u : 0x80000000u);
        EXPECT_EQ(m->has_pair, 1);
        EXPECT_EQ(m->provenance, OVERLAY_PROVENANCE_HOSTED);
        for (const OverlayManifestFunction& f : m->fns) EXPECT_EQ(man_structurally_valid(&f), 1) << std::hex << f.entry;
        ASSERT_EQ(m->symbol<OverlayAbiFn>(OVERLAY_EXPORT_ABI)(), OVERLAY_MODULE_ABI);
        EXPECT_EQ(m->symbol<OverlayPairIdFn>(OVERLAY_EXPORT_PAIR_ID)(), m->pair);
        EXPECT_EQ(m->symbol<OverlayRuntimeIdFn>(OVERLAY_EXPORT_RUNTIME_ID)(), QUARRIN_OVERLAY_RUNTIME_ID);
        EXPECT_NE(m->symbol<void*>(OVERLAY_EXPORT_INIT), nullptr);
        EXPECT_NE(m->symbol<void*>(OVERLAY_EXPORT_FLUSH_CYCLES), nullptr);
        for (size_t k = 0; k < m->fns.size(); k++) EXPECT_NE(m->code[k], nullptr) << std::hex << m->fns[k].entry;
        // The name: region base, then two CRCs, as the cache index reads it.
        unsigned region = 0, crc = 0, third = 0;
        char suffix[8] = {};
        ASSERT_EQ(std::sscanf(name.c_str(), "%8X_%8X_%8X%7s", &region, &crc, &third, suffix), 4);
        EXPECT_EQ(name.size(), 26 + std::strlen(suffix));
        uint32_t lowest = 0xFFFFFFFFu;
        for (const OverlayManifestFunction& f : m->fns)
            for (int r = 0; r < f.range_count; r++) lowest = std::min(lowest, f.range_start[r] & 0x1FFFFFFFu);
        EXPECT_EQ(region & 0xFFFu, 0u);
        EXPECT_LE(region, lowest);
        EXPECT_LT(lowest - region, 0x10000u) << "the region base is where the block begins";
    }
}

// The modules of the guest test programs hash what the program's EXE puts in RAM.
TEST(OverlayModules, CrcsCoverTheGuestBytes)
{
    for (const char* p : {"recomp_ops", "recomp_flow"}) {
        SCOPED_TRACE(p);
        const qrecomp::GuestProgram prog = program(p);
        auto m = qovl::Module::open(qovl::module_of(std::string("ovl_") + p));
        ASSERT_TRUE(m);
        for (const OverlayManifestFunction& f : m->fns) {
            uint32_t crc = 0xFFFFFFFFu;
            for (int r = 0; r < f.range_count; r++) {
                const uint32_t off = (f.range_start[r] & 0x1FFFFFFFu) - (prog.text_addr & 0x1FFFFFFFu);
                ASSERT_LE(off + f.range_length[r], prog.text.size());
                crc = crc32_update(crc, prog.text.data() + off, f.range_length[r]);
            }
            EXPECT_EQ(~crc, f.crc) << std::hex << f.entry;
        }
    }
}

namespace {

// The credits, credit index, last and pending targets and the commit credit.
std::vector<uint32_t> load_timing(const CPUState& c)
{
    std::vector<uint32_t> v(c.load_credit, c.load_credit + sizeof c.load_credit);
    v.insert(v.end(), {c.load_credit_index, c.load_last_target, c.load_pending_target, c.load_commit_credit});
    return v;
}

}  // namespace

// Each guest program, run through the dispatcher with its module's functions
// taking every dispatch they cover, ends as the interpreter alone ends it.
TEST(OverlayModules, RunsEndAsTheInterpreterEnds)
{
    if (!qrecomp::interpreter_available()) GTEST_SKIP() << "no interpreter in this build";
    struct Run {
        const char* target;
        const char* program;
    };
    const Run runs[] = {{"ovl_recomp_ops", "recomp_ops"},
                        {"ovl_recomp_ops_cps", "recomp_ops"},
                        {"ovl_recomp_ops_seeded", "recomp_ops"},
                        {"ovl_recomp_flow", "recomp_flow"},
                        {"ovl_recomp_flow_cps", "recomp_flow"},
                        {"ovl_recomp_timing", "recomp_timing"},
                        {"ovl_recomp_timing_cps", "recomp_timing"}};
    // With the cache model off as well: no fetch misses, so the code that
    // follows a RAM load keeps to the way it takes while nothing calls out.
    for (const bool cache_model : {true, false}) {
        SCOPED_TRACE(cache_model ? "cache model on" : "cache model off");
        for (const Run& run : runs) {
            const char* target = run.target;
            SCOPED_TRACE(target);
            const qrecomp::GuestProgram prog = program(run.program);
            CPUState c;
            qrecomp::boot_with_program(&c, prog, qrecomp::Mode::Interpreted);
            timers_init();  // root counter 0 from 0 in both runs
            if (!cache_model) g_psx_icache_active = 0;
            const qrecomp::GuestState ref = qrecomp::run_booted(&c, prog);
            ASSERT_EQ(ref.error, "");
            const std::vector<uint32_t> ref_loads = load_timing(c);

            auto m = qovl::Module::open(qovl::module_of(target));
            ASSERT_TRUE(m);
            init_module(*m);
            qrecomp::reload_program(&c, prog);
            timers_init();
            if (!cache_model) g_psx_icache_active = 0;
            g_bad_entries.clear();
            g_native_runs = g_interpreted = 0;
            g_native = m.get();
            const qrecomp::GuestState nat = qrecomp::run_booted(&c, prog);
            g_native = nullptr;
            g_psx_icache_active = -1;
            ASSERT_EQ(nat.error, "");
            qrecomp::expect_same_end(ref, nat);
            EXPECT_EQ(load_timing(c), ref_loads) << "the load-timing state";
            EXPECT_GT(g_native_runs, 10u) << "the module ran";
            std::printf("%s: %llu native dispatches, %llu interpreted, %zu bad entries\n", target,
                        (unsigned long long)g_native_runs, (unsigned long long)g_interpreted, g_bad_entries.size());
        }
    }
}

// A call at no entry and no resume address reaches the host's bad-entry slot
// and runs nothing: registers, guest time, RAM and pc stay as they were.
TEST(OverlayModules, ACallAtNoEntryRunsNothing)
{
    const qrecomp::GuestProgram prog = program("recomp_ops");
    CPUState c;
    qrecomp::boot_with_program(&c, prog, qrecomp::Mode::Interpreted);
    auto m = qovl::Module::open(qovl::module_of("ovl_recomp_ops"));
    ASSERT_TRUE(m);
    init_module(*m);
    const OverlayManifestFunction& f = m->fns[0];
    ASSERT_GE(f.range_length[0], 8u);
    for (uint32_t pc : {f.entry + 4, 0x80123450u, f.entry | 1u}) {
        SCOPED_TRACE(pc);
        g_bad_entries.clear();
        c.pc = pc;
        c.gpr[2] = 0x5A5A5A5Au;
        CPUState before = c;
        psx_cyc_batch_flush();
        const uint64_t cycles = psx_get_cycle_count();
        const uint64_t ram = XXH64(memory_get_ram_ptr(), memory_get_ram_bytes(), 0);
        m->code[0](&c);
        ASSERT_EQ(g_bad_entries.size(), 1u);
        EXPECT_EQ(g_bad_entries[0].owner, f.entry);
        EXPECT_EQ(g_bad_entries[0].pc, pc);
        EXPECT_EQ(c.pc, pc);
        EXPECT_EQ(std::memcmp(c.gpr, before.gpr, sizeof c.gpr), 0);
        EXPECT_EQ(c.hi, before.hi);
        EXPECT_EQ(c.lo, before.lo);
        psx_cyc_batch_flush();
        EXPECT_EQ(psx_get_cycle_count(), cycles);
        EXPECT_EQ(XXH64(memory_get_ram_ptr(), memory_get_ram_bytes(), 0), ram);
    }
    // pc 0 and the entry itself start the function.
    for (uint32_t pc : {0u, f.entry}) {
        g_bad_entries.clear();
        qrecomp::reload_program(&c, prog);
        c.pc = pc;
        m->code[0](&c);
        EXPECT_TRUE(g_bad_entries.empty()) << pc;
    }
}
