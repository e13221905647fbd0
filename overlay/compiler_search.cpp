// Whether the host has a C++ compiler on PATH: asked once, the answer kept.
#include <atomic>

#include "overlay/autocompile.h"
#include "platform/child_process.h"

extern "C" int autocompile_toolchain_available(void)
{
    static std::atomic<int> s_known{-1};
    int v = s_known.load();
    if (v < 0) {
        v = 0;
        for (const char* name : {"c++", "g++", "clang++"})
            if (!Quarrin::find_program_on_path(name).empty()) v = 1;
        s_known.store(v);
    }
    return v;
}
