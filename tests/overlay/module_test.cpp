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
#include "overlay/native_call.h"
#include "overlay/native_calls.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/overlay_runtime_id.h"
#include "devices/sio/sio.h"
#include "devices/sio/sio_diag.h"
#include "runtime/cycles.h"
#include "runtime/dirty_ram_internal.h"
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
// are recorded. The guest call is the loader's too: with no native dispatch
// of its own under way it makes none, and the code leaves for the dispatcher.
OverlayCallbacks* host_table()
{
    static OverlayCallbacks t{};
    t.slot[OVERLAY_CB_NATIVE_CALL] = reinterpret_cast<void*>(&overlay_native_call);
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

// A store that an observer sees (the card watch, which notes guest time; a
// page of overlay or dirty-RAM code; kernel RAM; the game text's reference
// copy) reaches it as the interpreter's store does, with the cycles counted
// before it charged; one that none sees leaves the same guest time, RAM and
// load state.
TEST(OverlayModules, AStoreReachesEveryObserverThatSeesIt)
{
    if (!qrecomp::interpreter_available()) GTEST_SKIP() << "no interpreter in this build";
    static uint8_t text_copy[16] = {};
    struct Row {
        const char* name;
        uint32_t addr;  // of the stored word
        void (*arm)();
        void (*disarm)();
    } rows[] = {
        {"nothing sees it", 0x80180000u, [] {}, [] {}},
        {"the card watch on its low byte", 0x80180000u, [] { card_data_writes_arm(0x5A, 0, 0, 0); }, [] {}},
        {"its page watched as overlay code", 0x80180000u, [] { overlay_watch_set_range(0x180000u, 0x1000); },
         [] { overlay_watch_clear_range(0x180000u, 0x1000); }},
        {"its page holding dirty-RAM code", 0x80180000u, [] { psx_page_set(g_dirty_ram_exec_page_bitmap, 0x180); },
         [] { psx_page_clear(g_dirty_ram_exec_page_bitmap, 0x180); }},
        {"kernel RAM", 0x8000F000u, [] {}, [] {}},
        {"the game text's reference copy", 0x80180000u,
         [] { dirty_ram_register_text_image(0x180000u, text_copy, sizeof text_copy); },
         [] {
             psx_text_ref_image = nullptr;
             psx_text_ref_lo = psx_text_ref_hi = 0;
         }},
    };
    const qrecomp::GuestProgram prog = program("recomp_timing");
    const std::string elf = qtest::guest_path("recomp_timing.elf");
    const uint32_t fn = qrecomp::elf_symbol(elf, "t_stores");
    ASSERT_NE(fn, 0u);
    auto m = qovl::Module::open(qovl::module_of("ovl_recomp_timing"));
    ASSERT_TRUE(m);
    ASSERT_NE(m->find(fn), nullptr);
    init_module(*m);
    struct After {
        uint64_t cycles, stores, card_writes, card_cycle;
        uint32_t card_addr, card_pc, gen, page_bit, kernel_dirty, text_modified, word, half;
        std::vector<uint32_t> gpr, loads;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const uint32_t o = row.addr & 0x1FFFFFu;
        After got[2];
        for (int native = 0; native < 2; native++) {
            CPUState c;
            qrecomp::boot_with_program(&c, prog, qrecomp::Mode::Interpreted);
            card_data_writes_reset();
            row.arm();
            c.gpr[4] = qrecomp::elf_symbol(elf, "timing_data");
            c.gpr[5] = row.addr;
            c.gpr[31] = 0;
            psx_cyc_batch_flush();
            const uint64_t cycles = psx_get_cycle_count(), stores = g_guest_store_count;
            const uint32_t gen = overlay_watch_pagegen_sum(o, 8);
            g_native_runs = 0;
            g_native = native ? m.get() : nullptr;
            c.pc = 0;
            uint32_t at = fn;
            for (int n = 0; at != 0 && n < 16; n++) {
                ASSERT_EQ(dirty_ram_dispatch(&c, at, 0), 1);
                at = c.pc;
                c.pc = 0;
            }
            g_native = nullptr;
            ASSERT_EQ(at, 0u);
            psx_cyc_batch_flush();
            const SioCardDataWrite* ring = nullptr;
            uint64_t card_total = 0;
            card_data_writes_get(&ring, &card_total, nullptr);
            const bool card = card_total && ring;
            got[native] = {psx_get_cycle_count() - cycles,
                           g_guest_store_count - stores,
                           card_total,
                           card ? ring[0].cycle - cycles : 0,
                           card ? ring[0].addr : 0,
                           card ? ring[0].last_store_pc : 0,
                           overlay_watch_pagegen_sum(o, 8) - gen,
                           psx_page_bit(g_dirty_ram_exec_page_bitmap, o / 4096),
                           dirty_ram_get_bitmap_word(0),
                           dirty_ram_text_modified_bitmap_word(o / 4096 / 32),
                           psx_read_word(row.addr),
                           psx_read_word(row.addr + 4),
                           std::vector<uint32_t>(c.gpr, c.gpr + 32),
                           load_timing(c)};
            row.disarm();
            card_data_writes_reset();
            if (native) {
                EXPECT_EQ(g_native_runs, 1u) << "the module ran the function";
            }
        }
        EXPECT_EQ(got[1].cycles, got[0].cycles) << "guest time";
        EXPECT_EQ(got[1].stores, got[0].stores);
        EXPECT_EQ(got[1].card_writes, got[0].card_writes);
        EXPECT_EQ(got[1].card_cycle, got[0].card_cycle) << "the guest time the card watch noted";
        EXPECT_EQ(got[1].card_addr, got[0].card_addr);
        EXPECT_EQ(got[1].card_pc, got[0].card_pc);
        EXPECT_EQ(got[1].gen, got[0].gen) << "stores onto watched overlay code";
        EXPECT_EQ(got[1].page_bit, got[0].page_bit) << "the dirty-RAM code page told of the store";
        EXPECT_EQ(got[1].kernel_dirty, got[0].kernel_dirty) << "kernel RAM marked";
        EXPECT_EQ(got[1].text_modified, got[0].text_modified) << "the game text's copy told of the store";
        EXPECT_EQ(got[1].word, got[0].word);
        EXPECT_EQ(got[1].half, got[0].half);
        EXPECT_EQ(got[1].gpr, got[0].gpr);
        EXPECT_EQ(got[1].loads, got[0].loads) << "the load-timing state";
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
