/*
 * Holds the handlers that built-in code offers to mods, one record per text id, and hands them out
 * or calls them on request. Registration checks its arguments first and then adds to the record;
 * the first handler for a slot or location stays, and a later one is refused. Readers look an id
 * up without creating it and get copies of the hook lists, or have a single-slot handler called.
 * Media preparers and built-in resolvers sit in two maps of their own. The C entry points at the
 * end only add a null check before the same path.
 */
#include "mods/plugin_registry.h"

#include "mods/builtin_plugins.h"
#include "mods/mod_helpers.h"
#include "runtime/game_mods.h"

namespace QuarrinV4 {

namespace {

// The plug-ins built into the program register from static initialisers in
// their own files; naming a function of each here links those files into
// every program that carries the registry.
[[gnu::used]] void (*const k_builtin_units[])(void) = {psx_register_builtin_speed_plugins, register_tesk_mods};

// Created on first use, which is normally during static initialisation.
std::map<std::string, RegisteredPlugin>& registered_plugins()
{
    // A function-local static is built by the first call, so registrations from static
    // initialisers in other files work whatever order those files are initialised in.
    static std::map<std::string, RegisteredPlugin> plugins;
    return plugins;
}

const RegisteredPlugin* find_plugin(const std::string& id)
{
    // Uses find, not operator[], so asking about an unknown id leaves no empty record behind. Map
    // nodes do not move, so the pointer survives later registrations.
    auto it = registered_plugins().find(id);
    return it == registered_plugins().end() ? nullptr : &it->second;
}

// The KUSEG, KSEG0 and KSEG1 views of one location share these bits.
constexpr uint32_t kMirrorMask = 0x1FFFFFFF;

// The member pointer picks which of the record's slots is filled, so the activation, vblank and
// savestate forms share one set of checks.
bool register_slot(const std::string& id, ModActivationFn fn, ModActivationFn RegisteredPlugin::*slot)
{
    if (!valid_mod_id(id) || !fn) return false;
    // operator[] may create the record here, but a new record has an empty slot, so the refusal
    // below happens only for an id that already existed.
    ModActivationFn& s = registered_plugins()[id].*slot;
    if (s) return false;
    s = fn;
    return true;
}

bool register_function_hook(const std::string& id, uint32_t address, const ModFunctionEntryHook& hook)
{
    if (!valid_mod_id(id) || address == 0) return false;
    RegisteredPlugin& p = registered_plugins()[id];
    // Both sides are masked: with 0x80012340 registered, 0xA0012340 also reduces to 0x00012340 and
    // is refused, even when one is an entry hook and the other a filter. Other ids are not
    // searched, so two plug-ins may hook one function.
    for (const ModFunctionEntryHook& h : p.function_hooks)
        if ((h.address & kMirrorMask) == (address & kMirrorMask)) return false;
    p.function_hooks.push_back(hook);
    return true;
}

template <typename Fn>
bool register_callable(std::map<std::string, Fn>& map, const std::string& id, Fn fn)
{
    if (!valid_mod_id(id) || !fn) return false;
    // emplace leaves an existing entry alone and reports false in second, which becomes the
    // refusal of a duplicate id.
    return map.emplace(id, std::move(fn)).second;
}

}  // namespace

bool mod_register_activation_plugin(const std::string& id, ModActivationFn fn)
{
    return register_slot(id, fn, &RegisteredPlugin::activation);
}
bool mod_register_vblank_plugin(const std::string& id, ModActivationFn fn)
{
    return register_slot(id, fn, &RegisteredPlugin::vblank);
}
bool mod_register_savestate_plugin(const std::string& id, ModActivationFn fn)
{
    return register_slot(id, fn, &RegisteredPlugin::savestate);
}

bool mod_register_function_entry_plugin(const std::string& id, uint32_t address, ModFunctionHookFn fn)
{
    // The handler is tested here because register_function_hook does not look at it.
    return fn && register_function_hook(id, address, {address, fn, nullptr});
}

bool mod_register_function_filter_plugin(const std::string& id, uint32_t address, ModFunctionFilterFn fn)
{
    return fn && register_function_hook(id, address, {address, nullptr, fn});
}

bool mod_register_guest_function_plugin(const std::string& id, uint32_t address, ModFunctionHookFn fn)
{
    if (!valid_mod_id(id) || !fn) return false;
    const uint32_t reduced = address & kMirrorMask;
    // The upper limit is tested on the full address, since masking would let 0xCF000000 pass as
    // 0x0F000000. An accepted 0x8F001230 is stored as 0x0F001230.
    if (address > 0xBFFFFFFFu || address % 4 != 0 || reduced < 0x0F000000u || reduced > 0x0FFFFFFFu) return false;
    // Searches the records of every id, because an address can have one replacement only. It runs
    // before operator[] below, so a refusal creates no record.
    for (const auto& [other, p] : registered_plugins())
        for (const ModFunctionEntryHook& h : p.guest_functions)
            if (h.address == reduced) return false;
    registered_plugins()[id].guest_functions.push_back({reduced, fn, nullptr});
    return true;
}

bool mod_register_instruction_plugin(const std::string& id, uint32_t address, uint32_t instruction,
                                     ModFunctionHookFn fn)
{
    if (!valid_mod_id(id) || !fn) return false;
    const uint32_t reduced = address & 0x1FFFFFFCu;
    // Address 0x80100004 becomes 0x00100004 and passes; 0x80800000 becomes 0x00800000, the first
    // byte past main RAM, and is refused.
    if (address % 4 != 0 || address > 0xBFFFFFFFu || reduced >= 0x800000u) return false;
    RegisteredPlugin& p = registered_plugins()[id];
    for (const ModInstructionHook& h : p.instruction_hooks)
        if (h.address == reduced) return false;
    p.instruction_hooks.push_back({reduced, instruction, fn});
    return true;
}

bool mod_register_media_preparer(const std::string& id, ModMediaPreparerFn fn)
{
    return register_callable(media_preparers(), id, std::move(fn));
}

bool mod_register_builtin_resolver(const std::string& id, ModBuiltinResolverFn fn)
{
    return register_callable(builtin_resolvers(), id, std::move(fn));
}

bool mod_plugin_registered(const std::string& id)
{
    const RegisteredPlugin* p = find_plugin(id);
    // Any one slot or hook is enough. An id known only as a media preparer or built-in resolver
    // does not count, as those maps are not consulted.
    return p && (p->savestate || p->activation || p->vblank || !p->function_hooks.empty() ||
                 !p->guest_functions.empty() || !p->instruction_hooks.empty());
}

std::vector<std::string> mod_registered_plugin_ids()
{
    std::vector<std::string> ids;
    for (const auto& [id, p] : registered_plugins())
        if (p.activation || p.vblank || !p.function_hooks.empty() || !p.guest_functions.empty()) ids.push_back(id);
    return ids;
}

std::vector<ModFunctionEntryHook> mod_function_entry_hooks(const std::string& id)
{
    const RegisteredPlugin* p = find_plugin(id);
    return p ? p->function_hooks : std::vector<ModFunctionEntryHook>();
}

std::vector<ModFunctionEntryHook> mod_guest_functions(const std::string& id)
{
    const RegisteredPlugin* p = find_plugin(id);
    return p ? p->guest_functions : std::vector<ModFunctionEntryHook>();
}

std::vector<ModInstructionHook> mod_instruction_hooks(const std::string& id)
{
    const RegisteredPlugin* p = find_plugin(id);
    return p ? p->instruction_hooks : std::vector<ModInstructionHook>();
}

void mod_invoke_activation_plugin(const std::string& id)
{
    const RegisteredPlugin* p = find_plugin(id);
    if (p && p->activation) p->activation();
}

void mod_invoke_vblank_plugin(const std::string& id)
{
    const RegisteredPlugin* p = find_plugin(id);
    if (p && p->vblank) p->vblank();
}

void mod_invoke_savestate_plugin(const std::string& id)
{
    const RegisteredPlugin* p = find_plugin(id);
    if (p && p->savestate) p->savestate();
}

std::map<std::string, ModMediaPreparerFn>& media_preparers()
{
    static std::map<std::string, ModMediaPreparerFn> preparers;
    return preparers;
}

std::map<std::string, ModBuiltinResolverFn>& builtin_resolvers()
{
    static std::map<std::string, ModBuiltinResolverFn> resolvers;
    return resolvers;
}

// Static initialisers run once per process, so built-in registrations do not come back by
// themselves after this.
void mod_clear_plugins_for_tests() { registered_plugins().clear(); }
void mod_clear_builtin_resolvers_for_tests() { builtin_resolvers().clear(); }

}  // namespace QuarrinV4

extern "C" {

int psx_mod_register_activation_plugin(const char* id, QuarrinV4::ModActivationFn fn)
{
    // The null test must come first: building a std::string from a null pointer is undefined.
    return id && QuarrinV4::mod_register_activation_plugin(id, fn);
}
int psx_mod_register_vblank_plugin(const char* id, QuarrinV4::ModActivationFn fn)
{
    return id && QuarrinV4::mod_register_vblank_plugin(id, fn);
}
int psx_mod_register_savestate_plugin(const char* id, QuarrinV4::ModActivationFn fn)
{
    return id && QuarrinV4::mod_register_savestate_plugin(id, fn);
}

}
