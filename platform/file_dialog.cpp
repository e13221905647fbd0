/*
 * Shows a file chooser by running zenity as a child process and reading the chosen path from its
 * standard output. It first checks that a display is set and that the program is on PATH, then
 * turns the filter list into arguments, spawns the child with a pipe, reads to the end and waits
 * for it. A failed step, a nonzero exit status or empty output gives false, and the caller's
 * string is written only on success.
 */
#include "platform/file_dialog.h"

#include "platform/host.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace Quarrin {

namespace {

bool env_set(const char* name)
{
    const char* v = std::getenv(name);
    // A variable set to the empty string counts as unset.
    return v && *v;
}

// The first executable `name` on PATH, or empty.
std::string find_on_path(const char* name)
{
    const char* path = std::getenv("PATH");
    if (!path) return "";
    const std::string all = path;
    size_t start = 0;
    // The <= lets the entry after the last separator be looked at; start then moves past the size
    // and ends the loop.
    while (start <= all.size()) {
        size_t end = all.find(QUARRIN_HOST_PATH_LIST_SEP, start);
        if (end == std::string::npos) end = all.size();
        const std::string dir = all.substr(start, end - start);
        // An empty PATH entry is skipped, not taken as the current directory.
        if (!dir.empty()) {
            const std::string candidate = dir + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return "";
}

// File names are case-sensitive here but the patterns are meant the way the
// desktop dialogs of other hosts read them: "*.cue" also matches "GAME.CUE",
// and "*.*" means every file.
std::string host_pattern(const std::string& pattern)
{
    if (pattern == "*.*") return "*";
    std::string out;
    for (char c : pattern) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter) {
            out += c;
            continue;
        }
        out += '[';
        // ASCII letters differ between cases only in bit 0x20, so 'C' gives "[cC]" and "*.cue"
        // becomes "*.[cC][uU][eE]".
        out += (char)(c | 0x20);
        out += (char)(c & ~0x20);
        out += ']';
    }
    return out;
}

// One "--file-filter=Description | *.a *.b" argument per description/pattern pair.
std::vector<std::string> filter_args(const char* filters)
{
    std::vector<std::string> out;
    // Each pass takes two NUL-ended strings; the extra NUL at the end of the list, or a null list,
    // stops it. "Discs", "*.cue;*.bin" gives "--file-filter=Discs | *.[cC][uU][eE]
    // *.[bB][iI][nN]".
    for (const char* p = filters; p && *p;) {
        std::string desc = p;
        p += desc.size() + 1;
        // A description with no pattern after it is dropped.
        if (!*p) break;
        std::string patterns = p;
        p += patterns.size() + 1;
        for (char& c : desc)
            if (c == '|') c = '/';  // the dialog's own separator
        std::string globs;
        size_t start = 0;
        while (start <= patterns.size()) {
            size_t end = patterns.find(';', start);
            if (end == std::string::npos) end = patterns.size();
            // Empty pieces, as in "*.a;;*.b", add nothing.
            if (end > start) globs += (globs.empty() ? "" : " ") + host_pattern(patterns.substr(start, end - start));
            start = end + 1;
        }
        out.push_back("--file-filter=" + desc + " | " + globs);
    }
    return out;
}

} // namespace

bool platform_open_file_dialog(const std::string& title, const char* filters, std::string& chosen)
{
    if (!env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY")) return false;
    const std::string zenity = find_on_path("zenity");
    if (zenity.empty()) return false;

    std::vector<std::string> args = {zenity, "--file-selection", "--title=" + title};
    for (std::string& f : filter_args(filters)) args.push_back(std::move(f));
    std::vector<char*> argv;
    // These pointers lead into the strings of args, so args must not change or go away before the
    // spawn.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    // Close-on-exec keeps both pipe ends out of the child, apart from the copy that dup2 makes as
    // its standard output.
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, zenity.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write end, or the read loop below would never see end of file.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return false;
    }
    std::string text;
    char buf[4096];
    // Reading comes before waiting: a child blocked on a full pipe could not exit.
    for (;;) {
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n > 0)
            text.append(buf, (size_t)n);
        else if (n == 0 || errno != EINTR)
            break;
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) return false;
    chosen = text;
    return true;
}

} // namespace Quarrin
