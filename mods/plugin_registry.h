// The plug-in registry: code built into the program, known by a text id,
// that a mod package names. A plug-in does nothing by being registered; it
// runs only when a committed mod plan lists its id. Registrations happen
// from static initialisers before main and are only read afterwards (no lock).
//
// Every registration checks the id (1 to 96 bytes of a-z, 0-9, '-', '.', '_',
// not beginning or ending with '.') and its handler, and returns false with
// nothing stored when either is refused.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mods/mod_plan.h"

struct CPUState;

namespace QuarrinV4 {

struct ModPrepareContext;
struct ModBuiltinResolverContext;

using ModActivationFn = void (*)();
using ModFunctionHookFn = void (*)(CPUState* ctx, uint32_t address);
// Non-zero finishes the hooked guest function.
using ModFunctionFilterFn = int (*)(CPUState* ctx, uint32_t address);
using ModMediaPreparerFn = std::function<bool(const ModPrepareContext& context,
                                              std::map<std::string, std::filesystem::path>& outputs, std::string& error)>;
using ModBuiltinResolverFn =
    std::function<bool(const ModPackage& package, const ModSelection& selection, const ModBuiltinResolverContext& context,
                       std::vector<ModResolution::Write>& writes, std::vector<std::string>& diagnostics)>;

// A function-entry or filter hook (address as given), or a guest-function
// replacement (address reduced to its low 29 bits). Exactly one handler is set.
struct ModFunctionEntryHook {
    uint32_t address = 0;
    ModFunctionHookFn entry = nullptr;
    ModFunctionFilterFn filter = nullptr;
};

struct ModInstructionHook {
    uint32_t address = 0;      // main RAM, low 29 bits, word-aligned
    uint32_t instruction = 0;  // the word the hook was written for
    ModFunctionHookFn handler = nullptr;
};

// Everything registered under one id. A slot once set is never replaced.
struct RegisteredPlugin {
    ModActivationFn savestate = nullptr;
    ModActivationFn activation = nullptr;
    ModActivationFn vblank = nullptr;
    std::vector<ModFunctionEntryHook> function_hooks;  // entry and filter hooks, in registration order
    std::vector<ModFunctionEntryHook> guest_functions;
    std::vector<ModInstructionHook> instruction_hooks;
};

bool mod_register_activation_plugin(const std::string& id, ModActivationFn fn);
bool mod_register_vblank_plugin(const std::string& id, ModActivationFn fn);
bool mod_register_savestate_plugin(const std::string& id, ModActivationFn fn);
// Address not 0; within one id no two function hooks share the low 29 bits
// (the KUSEG, KSEG0 and KSEG1 views of one location).
bool mod_register_function_entry_plugin(const std::string& id, uint32_t address, ModFunctionHookFn fn);
bool mod_register_function_filter_plugin(const std::string& id, uint32_t address, ModFunctionFilterFn fn);
// A word-aligned address whose low 29 bits lie in 0x0F000000..0x0FFFFFFF
// (no guest memory there; guest code calls it), at most 0xBFFFFFFF, not
// replaced by any other id yet.
bool mod_register_guest_function_plugin(const std::string& id, uint32_t address, ModFunctionHookFn fn);
// A word of the 8 MiB of main RAM (any segment up to 0xBFFFFFFF), once per id.
bool mod_register_instruction_plugin(const std::string& id, uint32_t address, uint32_t instruction,
                                     ModFunctionHookFn fn);
// The first registration of an id stays.
bool mod_register_media_preparer(const std::string& id, ModMediaPreparerFn fn);
bool mod_register_builtin_resolver(const std::string& id, ModBuiltinResolverFn fn);

// Registered with any slot or hook (resolution refuses plug-ins that are not).
bool mod_plugin_registered(const std::string& id);
// Ascending ids with an activation or vblank entry, or function hooks or
// guest functions; an id with only a savestate entry or instruction hooks is
// not listed. Every plug-in compiled into the program that a package can run.
std::vector<std::string> mod_registered_plugin_ids();
// Copies in registration order; empty for an id that is not registered.
std::vector<ModFunctionEntryHook> mod_function_entry_hooks(const std::string& id);
std::vector<ModFunctionEntryHook> mod_guest_functions(const std::string& id);
std::vector<ModInstructionHook> mod_instruction_hooks(const std::string& id);
// Call the id's entry when it has one; otherwise nothing.
void mod_invoke_activation_plugin(const std::string& id);
void mod_invoke_vblank_plugin(const std::string& id);
void mod_invoke_savestate_plugin(const std::string& id);

// Read directly by resource preparation and by resolution.
std::map<std::string, ModMediaPreparerFn>& media_preparers();
std::map<std::string, ModBuiltinResolverFn>& builtin_resolvers();

void mod_clear_plugins_for_tests();
void mod_clear_builtin_resolvers_for_tests();

// What the audit found: the manifests read, the plug-in ids they declare
// (ascending, once each), one error per unreadable manifest or unusable
// root, and the registered ids that no manifest declares (they can never run).
struct ModPluginAudit {
    size_t manifest_count = 0;
    std::vector<std::string> declared_ids;
    std::vector<std::string> manifest_errors;
    std::vector<std::string> undeclared_ids;
};

// Reads every "manifest.toml" below each root (directory links not followed).
ModPluginAudit mod_audit_registered_plugins(const std::vector<std::filesystem::path>& roots);

}  // namespace QuarrinV4

extern "C" {
// For plug-ins written in C: 1 when registered, 0 when refused or the id is null.
int psx_mod_register_activation_plugin(const char* id, QuarrinV4::ModActivationFn fn);
int psx_mod_register_vblank_plugin(const char* id, QuarrinV4::ModActivationFn fn);
int psx_mod_register_savestate_plugin(const char* id, QuarrinV4::ModActivationFn fn);
}
