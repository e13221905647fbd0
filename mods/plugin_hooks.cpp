// Plug-ins at run time: activation of the committed plan's plug-ins, their
// vblank entries, and the three hook paths the guest's execution paths call
// (function entry, guest-function replacement, instruction). The hook tables
// are built once per session at activation, sorted by the low 29 address
// bits so that KUSEG, KSEG0 and KSEG1 views of one location match, and each
// path is closed by a count that costs one load while its table is empty.
#include "mods/plugin_context.h"

#include "cpu/entry_hook_pages.h"
#include "cpu/pgxp.h"
#include "gpu/widescreen.h"
#include "mods/dispatch_hooks.h"
#include "mods/guest_calls.h"
#include "mods/interp_hooks.h"
#include "mods/mod_runtime.h"
#include "mods/plugin_hooks.h"
#include "mods/plugin_registry.h"
#include "mods/runtime_state.h"
#include "render_gl/gl_renderer.h"
#include "runtime/cpu_state.h"
#include "runtime/fatal.h"
#include "runtime/memory.h"
#include "textures/hd_textures.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <typeinfo>
#include <vector>

extern "C" {
// Each count mirrors the size of one hook table. build_tables sets it only after that table is
// sorted, and the hook paths return on 0 before they search, so a table and its count must change
// together.
int32_t g_psx_mod_function_entry_hooks = 0;
int32_t g_psx_mod_guest_functions = 0;
int32_t g_psx_mod_instruction_hooks = 0;
// Counts every vblank, also while no plan is in effect; activation does not reset it.
uint64_t g_mod_vblanks = 0;
}

namespace QuarrinV4 {

namespace {

// Serves both function tables. When `entry` is set it is called and `filter` is ignored; guest
// functions carry a null filter. `plugin` points into the plan's plug-in list, so an entry must
// not outlive that plan.
struct ActiveFunctionEntryHook {
    uint32_t address;  // low 29 bits
    ModFunctionHookFn entry;
    ModFunctionFilterFn filter;
    const ModResolution::Plugin* plugin;
};

struct ActiveInstructionHook {
    uint32_t address;  // low 29 bits, word-aligned
    uint32_t instruction;
    ModFunctionHookFn handler;
    const ModResolution::Plugin* plugin;
};

struct HookTables {
    std::vector<ActiveFunctionEntryHook> function_entry;
    std::vector<ActiveFunctionEntryHook> guest_functions;
    std::vector<ActiveInstructionHook> instructions;
    // Stays above zero while function-entry handlers run, nested ones included. Clearing the
    // tables leaves it alone.
    int function_entry_depth = 0;
    bool activation_open = false;
};

HookTables& tables()
{
    static HookTables t;
    return t;
}

// Binary search, so the table must already be sorted. Without a match the result is the next
// higher entry or the end: with addresses 0x100, 0x100, 0x200, key 0x100 gives the first entry and
// key 0x180 the third. Callers therefore test for the end and compare the address.
template <class Hook>
typename std::vector<Hook>::const_iterator first_at(const std::vector<Hook>& v, uint32_t key)
{
    return std::lower_bound(v.begin(), v.end(), key, [](const Hook& h, uint32_t k) { return h.address < k; });
}

// The sort is stable so that hooks on one address keep plan order, then the registry's order. That
// order decides which handler runs first, and which guest function wins.
template <class Hook>
void sort_by_address(std::vector<Hook>& v)
{
    std::stable_sort(v.begin(), v.end(), [](const Hook& a, const Hook& b) { return a.address < b.address; });
}

// One function-entry handler call: the handler depth is raised for exactly
// as long as the handler runs, also when it throws.
class DepthScope {
public:
    DepthScope() { ++tables().function_entry_depth; }
    ~DepthScope() { --tables().function_entry_depth; }
    DepthScope(const DepthScope&) = delete;
    DepthScope& operator=(const DepthScope&) = delete;
};

// Appends without clearing, so the tables must be empty on entry.
void build_tables(const ModResolution& plan)
{
    HookTables& t = tables();
    for (const ModResolution::Plugin& p : plan.plugins)
        for (const ModFunctionEntryHook& h : mod_function_entry_hooks(p.id))
            t.function_entry.push_back({h.address & 0x1FFFFFFFu, h.entry, h.filter, &p});
    sort_by_address(t.function_entry);
    for (const ActiveFunctionEntryHook& h : t.function_entry) psx_entry_hook_pages_mark(h.address);
    g_psx_mod_function_entry_hooks = (int32_t)t.function_entry.size();

    // These addresses are stored as the registry gives them, without the mask applied above.
    // Dispatch looks them up by a masked key, so they must already be in low-29-bit form to be
    // found.
    for (const ModResolution::Plugin& p : plan.plugins)
        for (const ModFunctionEntryHook& h : mod_guest_functions(p.id))
            t.guest_functions.push_back({h.address, h.entry, nullptr, &p});
    sort_by_address(t.guest_functions);
    g_psx_mod_guest_functions = (int32_t)t.guest_functions.size();

    for (const ModResolution::Plugin& p : plan.plugins)
        for (const ModInstructionHook& h : mod_instruction_hooks(p.id))
            t.instructions.push_back({h.address, h.instruction, h.handler, &p});
    sort_by_address(t.instructions);
    g_psx_mod_instruction_hooks = (int32_t)t.instructions.size();
}

}  // namespace

PluginContext& plugin_context()
{
    static PluginContext c;
    return c;
}

// Must be called from inside a catch block: the bare `throw` rethrows the exception being handled
// to learn its text, and with none active it would terminate the program.
void plugin_threw(const ModResolution::Plugin& p)
{
    std::string what = "an exception of an unknown type";
    try {
        throw;
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    const std::string reason = "plug-in " + p.id + " threw: " + what;
    std::fprintf(stderr, "quarrin: %s\n", reason.c_str());
    std::fflush(stderr);
    psx_fatal_halt(reason.c_str());
}

void mod_runtime_clear_hook_tables()
{
    HookTables& t = tables();
    t.function_entry.clear();
    t.guest_functions.clear();
    t.instructions.clear();
    psx_entry_hook_pages_clear();
    g_psx_mod_function_entry_hooks = 0;
    g_psx_mod_guest_functions = 0;
    g_psx_mod_instruction_hooks = 0;
}

bool mod_runtime_activation_open() { return tables().activation_open; }

}  // namespace QuarrinV4

using namespace QuarrinV4;

extern "C" {

// The resets come before the plan is looked at, so a session without a plan also drops earlier
// settings. Hook tables are built only after the activation entries have run, from the plan that
// is in effect by then.
void mod_runtime_activate_plugins(void)
{
    // What plug-ins of an earlier session may have set up.
    psx_projection_reset_session();
    gpu_ws_set_native_scene_predicate(nullptr);
    psx_ram_reset_size_request();
    gpu_hd_textures_shutdown();
    clear_disc_appends(runtime_mods());

    const ModResolution* plan = mod_runtime_plan_in_effect();
    if (!plan) return;
    HookTables& t = tables();
    t.activation_open = true;
    for (const ModResolution::Plugin& p : plan->plugins)
        call_plugin(p, nullptr, [&] { mod_invoke_activation_plugin(p.id); });
    t.activation_open = false;

    mod_runtime_clear_hook_tables();
    plan = mod_runtime_plan_in_effect();
    if (plan) build_tables(*plan);
}

void mod_runtime_on_vblank(void)
{
    // Counted before the entries run, so on the first vblank they already see 1.
    ++g_mod_vblanks;
    const ModResolution* plan = mod_runtime_plan_in_effect();
    if (!plan) return;
    for (const ModResolution::Plugin& p : plan->plugins)
        call_plugin(p, nullptr, [&] { mod_invoke_vblank_plugin(p.id); });
}

// Returns 1 when a handler finished the function, with pc already at the return address, and 0
// when the guest function should still run. Handlers on one address run in table order until one
// finishes. The iterator lives across the calls, so the tables must not change meanwhile.
int psx_mod_function_entry(CPUState* c, uint32_t a)
{
    if (!c || g_psx_mod_function_entry_hooks == 0) return 0;
    const std::vector<ActiveFunctionEntryHook>& v = tables().function_entry;
    // Example: 0x80012340 and 0xA0012340 both give 0x00012340. The handler still receives the
    // unmasked address.
    const uint32_t key = a & 0x1FFFFFFFu;
    for (auto it = first_at(v, key); it != v.end() && it->address == key; ++it) {
        bool finished = false;
        try {
            // Written out instead of using call_plugin because the finish request has to be read
            // before the scope restores the previous context. On a throw both scopes unwind before
            // the catch block runs.
            PluginContextScope scope(it->plugin, c);
            DepthScope depth;
            if (it->entry) {
                it->entry(c, a);
                finished = plugin_context().finish_requested;
            } else if (it->filter) {
                finished = it->filter(c, a) != 0;
            }
        } catch (...) {
            plugin_threw(*it->plugin);
        }
        if (finished) {
            c->pc = c->gpr[PSX_REG_RA];
            return 1;
        }
    }
    return 0;
}

// Accepts only the CPUState the current handler was called with. Activation, vblank and
// instruction handlers run with a null one, so they get 0. Only entry handlers have the flag read
// afterwards; a filter answers by its return value.
int psx_mod_finish_function(CPUState* c)
{
    PluginContext& ctx = plugin_context();
    if (!c || c != ctx.cpu || !ctx.plugin) return 0;
    ctx.finish_requested = true;
    return 1;
}

int psx_mod_dispatch_guest_function(CPUState* c, uint32_t a)
{
    // Without the range test, masking would make 0xC0001000 match a hook at 0x00001000.
    if (a > 0xBFFFFFFFu || !c || g_psx_mod_guest_functions == 0) return 0;
    const std::vector<ActiveFunctionEntryHook>& v = tables().guest_functions;
    const uint32_t key = a & 0x1FFFFFFFu;
    const auto it = first_at(v, key);
    if (it == v.end() || it->address != key) return 0;
    // Only the first entry for an address is called, unlike entry hooks, which run in turn.
    call_plugin(*it->plugin, c, [&] { it->entry(c, a); });
    // Read after the handler, so a return address it changed is the one used.
    c->pc = c->gpr[PSX_REG_RA];
    return 1;
}

void psx_mod_instruction(CPUState* c, uint32_t a, uint32_t w)
{
    if (a > 0xBFFFFFFFu || !c || g_psx_mod_instruction_hooks == 0) return;
    const std::vector<ActiveInstructionHook>& v = tables().instructions;
    const uint32_t key = a & 0x1FFFFFFFu;
    for (auto it = first_at(v, key); it != v.end() && it->address == key; ++it) {
        // Only while the code the hook was written for is still in memory.
        if (it->instruction != w || psx_read_word(a) != w) continue;
        // An instruction handler may change registers but not the flow of control; pc is compared
        // after the call and a change aborts the run.
        const uint32_t pc = c->pc;
        call_plugin(*it->plugin, nullptr, [&] { it->handler(c, a); });
        if (c->pc != pc) {
            std::fprintf(stderr, "quarrin: plug-in %s changed pc in an instruction hook at 0x%08X\n",
                         it->plugin->id.c_str(), a);
            std::fflush(stderr);
            std::abort();
        }
        // Register 0 reads as zero on MIPS, so a handler's write to it is undone before the next
        // handler or guest instruction sees it.
        c->gpr[0] = 0;
    }
}

int psx_mod_function_entry_active(void) { return tables().function_entry_depth != 0 ? 1 : 0; }

// Saves the depth and the current plug-in only; the context's `cpu` and finish request are not
// part of the snapshot.
void mod_runtime_function_entry_context_save(ModFunctionEntryContext* out)
{
    if (!out) return;
    out->function_entry_depth = tables().function_entry_depth;
    out->current_plugin = plugin_context().plugin;
}

void mod_runtime_function_entry_context_restore(const ModFunctionEntryContext* in)
{
    if (!in) return;
    tables().function_entry_depth = in->function_entry_depth;
    // The pointer leads into the plan, so a snapshot is valid only as long as the plan it was
    // taken under.
    plugin_context().plugin = static_cast<const ModResolution::Plugin*>(in->current_plugin);
}

int psx_mod_register_function_entry_plugin(const char* id, uint32_t address, ModFunctionHookFn fn)
{
    if (!id || address == 0 || !fn) return 0;
    return mod_register_function_entry_plugin(id, address, fn) ? 1 : 0;
}

int psx_mod_register_function_filter_plugin(const char* id, uint32_t address, ModFunctionFilterFn fn)
{
    if (!id || address == 0 || !fn) return 0;
    return mod_register_function_filter_plugin(id, address, fn) ? 1 : 0;
}

// Only the id is checked here; address and handler go on to the registry, whose answer becomes 1
// or 0.
int psx_mod_register_guest_function_plugin(const char* id, uint32_t address, ModFunctionHookFn fn)
{
    if (!id) return 0;
    return mod_register_guest_function_plugin(id, address, fn) ? 1 : 0;
}

int psx_mod_register_instruction_plugin(const char* id, uint32_t address, uint32_t instruction, ModFunctionHookFn fn)
{
    if (!id) return 0;
    return mod_register_instruction_plugin(id, address, instruction, fn) ? 1 : 0;
}

}
