// Start-up's overlay-cache worker: connects the native-overlay loader to this
// installation's cache, capture store and compiler toolchain. Runs on a thread
// of its own, joined at once; an exception it raises is raised again on the
// main thread.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "config/runtime_config.h"

struct OverlayCacheInputs {
    const char* argv0 = nullptr;
    std::filesystem::path project_root;
    std::string game_id;
    uint32_t codegen_hash = 0;
    const QuarrinV4::RuntimeConfig* runtime = nullptr;  // the [runtime] overlay keys
    std::string game_file;     // empty without one
    std::filesystem::path exe_dir;  // empty: the running executable's folder (tests name their own)
};

void overlay_cache_startup_worker(const OverlayCacheInputs& in);
// Runs the worker on a thread of its own and joins it; an exception it
// raised prints "quarrin: overlay cache init failed: <what>" and gives false.
bool run_overlay_cache_worker_thread(const OverlayCacheInputs& in);
