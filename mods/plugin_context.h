// What the mod runtime's plug-in modules share inside mods/: the committed
// plan (when one is in effect), the current plug-in context that every
// plug-in call runs under, and the one way a plug-in entry is called.
#pragma once
#include <cstdint>

#include "mods/mod_plan.h"

struct CPUState;

namespace QuarrinV4 {

class ModPackageManager;

// The committed plan while the runtime is initialised and the plan is ok;
// null otherwise (no plug-in runs, no option can be read).
const ModResolution* mod_runtime_plan_in_effect();
const ModPackageManager& mod_runtime_manager();

// Saved and restored around every plug-in call. `plugin` points into the
// committed plan; `cpu` is the hooked call's context (null for activation,
// vblank, savestate and instruction handlers).
struct PluginContext {
    const ModResolution::Plugin* plugin = nullptr;
    CPUState* cpu = nullptr;
    bool finish_requested = false;
};
PluginContext& plugin_context();

// Empties the run-time hook tables and closes the three gates.
void mod_runtime_clear_hook_tables();
// True only while activation entries run (disc extents may be appended then).
bool mod_runtime_activation_open();

// Calls `fn` under the plug-in `p` with context cpu, restoring the previous
// context afterwards. An exception never leaves a handler: the context and
// the handler depth are put back and the run halts with
// "quarrin: plug-in <id> threw: <what>".
template <class Fn>
void call_plugin(const ModResolution::Plugin& p, CPUState* cpu, Fn&& fn);

// The halt of a handler that threw (the current exception).
[[noreturn]] void plugin_threw(const ModResolution::Plugin& p);

class PluginContextScope {
public:
    PluginContextScope(const ModResolution::Plugin* p, CPUState* cpu) : saved_(plugin_context())
    {
        plugin_context() = PluginContext{p, cpu, false};
    }
    ~PluginContextScope() { plugin_context() = saved_; }
    PluginContextScope(const PluginContextScope&) = delete;
    PluginContextScope& operator=(const PluginContextScope&) = delete;

private:
    PluginContext saved_;
};

template <class Fn>
void call_plugin(const ModResolution::Plugin& p, CPUState* cpu, Fn&& fn)
{
    try {
        PluginContextScope scope(&p, cpu);
        fn();
    } catch (...) {
        plugin_threw(p);
    }
}

}  // namespace QuarrinV4
