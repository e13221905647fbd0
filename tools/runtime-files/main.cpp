// runtime-files: shows where the program finds the files it keeps beside its
// executable, as seen from this tool's own location.
//   runtime-files exe-dir          the executable's directory
//   runtime-files find NAME        the runtime file NAME (empty line: not found)
//   runtime-files read CFG         the path remembered in CFG (disc.cfg, bios.cfg)
//   runtime-files write CFG PATH   remember PATH in CFG
#include "frontend/runtime_files.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    const char* cmd = argc > 1 ? argv[1] : "";
    if (!std::strcmp(cmd, "exe-dir") && argc == 2) {
        std::printf("%s\n", exe_dir_from_argv(argv[0]).string().c_str());
    } else if (!std::strcmp(cmd, "find") && argc == 3) {
        std::printf("%s\n", resolve_existing_runtime_path(argv[2], argv[0]).string().c_str());
    } else if (!std::strcmp(cmd, "read") && argc == 3) {
        std::printf("%s\n", read_cached_path(argv[0], argv[2]).string().c_str());
    } else if (!std::strcmp(cmd, "write") && argc == 4) {
        write_cached_path(argv[0], argv[2], argv[3]);
    } else {
        std::fprintf(stderr, "usage: runtime-files exe-dir | find NAME | read CFG | write CFG PATH\n");
        return 2;
    }
    return 0;
}
