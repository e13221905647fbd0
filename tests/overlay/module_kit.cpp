/*
 * Finds the libraries the build made, opens them and looks up their functions by guest address.
 * The build leaves small text files whose first line is a library's path, and such a path is what
 * Module::open takes. It reads the manifest first, then loads the library and resolves one
 * function per record, and find searches those two parallel lists. run_output stands apart: it
 * runs a command and collects what it prints.
 */
#include "tests/overlay/module_kit.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

extern char** environ;

namespace qovl {

namespace {
std::string first_line(const std::string& path)
{
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);
    return line;
}
}  // namespace

std::vector<std::string> built_modules()
{
    std::vector<std::string> out;
    std::ifstream list(QOVL_MODULE_LIST);
    std::string path_file;
    while (std::getline(list, path_file))
        if (!path_file.empty()) out.push_back(first_line(path_file));
    return out;
}

std::string module_of(const std::string& target) { return first_line(std::string(QOVL_MODULE_DIR "/") + target + ".module"); }

std::string run_output(const std::vector<std::string>& argv)
{
    int fds[2];
    if (pipe(fds) != 0) return "";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its own write end, or the read loop would never see the end of the
    // output.
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while (rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    // Waits only once the pipe is drained; a child with more output than the pipe holds would
    // otherwise block for good.
    if (rc == 0) waitpid(pid, &status, 0);
    EXPECT_TRUE(rc == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << argv[0] << " failed";
    return out;
}

std::unique_ptr<Module> Module::open(const std::string& library)
{
    auto m = std::make_unique<Module>();
    m->path = library;
    const std::string ranges = library.substr(0, library.rfind('.')) + ".ranges";
    int count = 0;
    OverlayManifestFunction* fns =
        parse_manifest(ranges.c_str(), &count, &m->pair, &m->has_pair, &m->provenance, &m->segment);
    if (!fns) {
        ADD_FAILURE() << ranges << " is refused by the reader";
        return nullptr;
    }
    m->fns.assign(fns, fns + count);
    std::free(fns);
    m->handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m->handle) {
        ADD_FAILURE() << "dlopen: " << dlerror();
        return nullptr;
    }
    for (const OverlayManifestFunction& f : m->fns) {
        char name[16];
        std::snprintf(name, sizeof name, OVERLAY_EXPORT_FUNCTION_FORMAT, f.entry);
        // A missing symbol is stored as null, which keeps code[k] matched to fns[k].
        m->code.push_back(m->symbol<OverlayFunctionFn>(name));
    }
    return m;
}

Module::~Module()
{
    // Like the runtime, never unloaded: code may still be referred to.
}

OverlayFunctionFn Module::find(uint32_t pc) const
{
    if ((pc & 0xE0000000u) != segment) return nullptr;
    const uint32_t p = pc & 0x1FFFFFFFu;
    // Exact entries are tried in all records first, because one function's entry may lie inside
    // another's range.
    for (size_t k = 0; k < fns.size(); k++)
        if ((fns[k].entry & 0x1FFFFFFFu) == p) return code[k];
    for (size_t k = 0; k < fns.size(); k++)
        for (int r = 0; r < fns[k].range_count; r++) {
            const uint32_t s = fns[k].range_start[r] & 0x1FFFFFFFu;
            // Subtracting avoids overflow in s + length. With 8 bytes from 0x10000, 0x10004 gives
            // 4 and is held, 0x10008 gives 8 and isn't.
            if (p >= s && p - s < fns[k].range_length[r]) return code[k];
        }
    return nullptr;
}

}  // namespace qovl
