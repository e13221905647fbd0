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
    std::string game_file;
};

void overlay_cache_startup_worker(const OverlayCacheInputs& in);
