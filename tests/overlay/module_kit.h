// Modules the build made (tests/overlay/CMakeLists.txt), opened as the
// runtime opens them, with their manifests read by the runtime's reader.
#pragma once
#include <dlfcn.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "overlay/overlay_module_abi.h"
#include "overlay/overlay_loader.h"

namespace qovl {

// Paths of every module library the build made.
std::vector<std::string> built_modules();
// The library of one module target of this folder (ovl_<name>).
std::string module_of(const std::string& target);
// Standard output of a command run without a shell.
std::string run_output(const std::vector<std::string>& argv);

struct Module {
    std::string path;
    void* handle = nullptr;
    std::vector<OverlayManifestFunction> fns;
    std::vector<OverlayFunctionFn> code;  // func_<entry> of each record, in order
    uint64_t pair = 0;
    int has_pair = 0, provenance = 0;
    uint32_t segment = 0;

    // dlopen (RTLD_NOW | RTLD_LOCAL) and the manifest beside it; null with a
    // test failure when either is refused.
    static std::unique_ptr<Module> open(const std::string& library);
    ~Module();
    template <typename T>
    T symbol(const char* name) const
    {
        return reinterpret_cast<T>(dlsym(handle, name));
    }
    // The function dispatch would pick for pc: the one entered exactly there,
    // else the one whose ranges hold it (null: none).
    OverlayFunctionFn find(uint32_t pc) const;
};

// Dispatches into interpreted code this binary made (it wraps the dispatch),
// and those of them that found the interpreter's copy of
// overlay_loader_native_calls_on() other than the loader's state says.
struct InterpretedDispatches {
    uint64_t seen, stale_native_flag;
};
InterpretedDispatches interpreted_dispatches();

}  // namespace qovl
