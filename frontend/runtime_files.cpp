/*
 * Finds files relative to the executable, remembers the player's selections and reports start-up
 * problems. The executable's directory is the common base: the lookups fall back to it, and a
 * remembered path is stored relative to it and anchored on it again when read. The lookups pass an
 * error_code to the filesystem calls, so a failing query leads to a fallback or an empty path.
 * Dialogs and message boxes are skipped in headless and hidden-window runs, leaving standard error
 * as the channel.
 */
#include "frontend/runtime_files.h"

#include "config/host_path.h"
#include "frontend/frontend_state.h"
#include "frontend/sdl_compat.h"
#include "platform/atomic_file.h"
#include "platform/exe_path.h"
#include "platform/file_dialog.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;
using QuarrinV4::host_path_is_absolute;

namespace {

// Existence that never throws: a failing status query counts as absent.
bool exists_quietly(const fs::path& p)
{
    std::error_code ec;
    return fs::exists(p, ec) && !ec;
}

// The parent of the value's absolute form; empty when the value is empty or
// cannot be made absolute.
fs::path parent_of_absolute(const char* value)
{
    if (!value || !*value) return {};
    fs::path p = value;
    if (!host_path_is_absolute(p)) {
        std::error_code ec;
        p = fs::absolute(p, ec);
        if (ec) return {};
    }
    return p.parent_path();
}

// When the absolute form cannot be made, the path comes back unchanged, so a file that was found
// is not lost.
fs::path absolute_or_self(const fs::path& p)
{
    if (host_path_is_absolute(p)) return p;
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    return ec ? p : a;
}

} // namespace

// Takes the first source that yields a directory: the platform's own answer, then APPIMAGE, which
// the AppImage runtime sets to the image file's path, then argv0, and finally ".". A relative
// argv0 is resolved against the current directory of the moment.
fs::path exe_dir_from_argv(const char* argv0)
{
    const std::string self = Quarrin::platform_executable_path();
    if (!self.empty()) {
        fs::path dir = fs::path(self).parent_path();
        if (!dir.empty()) return dir;
    }
    if (fs::path dir = parent_of_absolute(std::getenv("APPIMAGE")); !dir.empty()) return dir;
    if (fs::path dir = parent_of_absolute(argv0); !dir.empty()) return dir;
    return ".";
}

fs::path anchor_on_exe_dir(const char* argv0, const fs::path& p)
{
    // Empty stays empty, so that a caller can tell "no path" from the executable's directory
    // itself.
    if (p.empty()) return {};
    return QuarrinV4::host_resolve(exe_dir_from_argv(argv0), p);
}

fs::path find_upward(const fs::path& start, const fs::path& rel)
{
    fs::path dir = start;
    if (!host_path_is_absolute(dir)) {
        std::error_code ec;
        dir = fs::absolute(dir, ec);
        if (ec) dir = fs::current_path(ec);
    }
    std::error_code ec;
    // A start that is a file, or does not exist, begins the search at its parent.
    if (!fs::is_directory(dir, ec)) dir = dir.parent_path();
    for (;;) {
        // Returns the directory and not the match, so the caller joins `rel` again: from
        // /opt/game/bin, looking for "bios" with only /opt/bios present, the result is /opt.
        if (exists_quietly(dir / rel)) return dir;
        fs::path parent = dir.parent_path();
        // The root is its own parent; without this test the loop would never end.
        if (parent.empty() || parent == dir) return {};
        dir = parent;
    }
}

fs::path resolve_existing_runtime_path(const char* name, const char* argv0)
{
    if (!name || !*name) return {};
    const fs::path p = name;
    if (exists_quietly(p)) return absolute_or_self(p);
    // Joining an absolute path onto a directory gives the same absolute path again, so the
    // remaining places cannot help.
    if (host_path_is_absolute(p)) return {};
    const fs::path exe_dir = exe_dir_from_argv(argv0);
    if (exists_quietly(exe_dir / p)) return absolute_or_self(exe_dir / p);
    const fs::path found = find_upward(exe_dir, p);
    if (!found.empty()) return absolute_or_self(found / p);
    return {};
}

fs::path sidecar_cfg_path(const char* argv0, const char* file_name) { return exe_dir_from_argv(argv0) / file_name; }

// Only the first line counts; a missing file or a blank first line gives an empty path. Carriage
// returns are stripped, so a file saved with Windows line ends works too.
fs::path read_cached_path(const char* argv0, const char* file_name)
{
    std::ifstream in(sidecar_cfg_path(argv0, file_name), std::ios::binary);
    if (!in) return {};
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.empty()) return {};
    return anchor_on_exe_dir(argv0, fs::path(line));
}

void write_cached_path(const char* argv0, const char* file_name, const fs::path& p)
{
    const fs::path exe_dir = exe_dir_from_argv(argv0);
    std::string text = QuarrinV4::relative_to_folder(p, exe_dir).string();
    // Forward slashes are understood on Windows and elsewhere, so discs\a.cue is stored as
    // discs/a.cue.
    for (char& c : text)
        if (c == '\\') c = '/';
    text += '\n';
    Quarrin::atomic_write_file((exe_dir / file_name).string(), text);
}

// `out` is assigned only after a successful choice; on a cancelled dialog or a headless run the
// caller's value stays as it was.
bool pick_runtime_file(const std::string& title, const char* filters, fs::path& out, const char* option)
{
    if (g_headless || g_hidden_window) {
        std::fprintf(stderr,
                     "quarrin: headless \xE2\x80\x94 cannot prompt for '%s'.\n  Supply it on the command line:  %s "
                     "<path>   (or set it in game.toml).\n",
                     title.c_str(), option);
        return false;
    }
    std::string chosen;
    if (!Quarrin::platform_open_file_dialog(title, filters, chosen)) return false;
    out = fs::path(chosen);
    return true;
}

bool pick_disc_image(fs::path& out)
{
    // The last NUL written out ends the final pattern, and the literal's own terminator is the
    // extra NUL that closes the list. Both are needed, or the dialog would read past the end.
    static const char kFilters[] =
        "PS1 Disc Images (*.cue;*.bin;*.img;*.iso;*.car;*.chd)\0*.cue;*.bin;*.img;*.iso;*.car;*.chd\0"
        "All Files (*.*)\0*.*\0";
    return pick_runtime_file("Select " + s_picker_game_name + " disc image (.cue / .bin / .img / .iso / .car / .chd)",
                             kFilters, out, "--disc");
}

bool pick_bios_image(fs::path& out, const std::string& accepted_images)
{
    static const char kFilters[] = "PlayStation BIOS (*.bin)\0*.bin\0All Files (*.*)\0*.*\0";
    return pick_runtime_file(
        s_picker_game_name + " \xE2\x80\x94 Step 1 of 2: select PlayStation BIOS (" + accepted_images + ")", kFilters,
        out, "--bios");
}

void launcher_report(LauncherIcon icon, const char* title, const char* message)
{
    // Written and flushed before the box opens, because the box blocks until the player closes it.
    std::fprintf(stderr, "%s: %s\n", title, message);
    std::fflush(stderr);
    if (g_headless || g_hidden_window) return;
    const Uint32 flags = icon == LauncherIcon::Error     ? SDL_MESSAGEBOX_ERROR
                         : icon == LauncherIcon::Warning ? SDL_MESSAGEBOX_WARNING
                                                         : SDL_MESSAGEBOX_INFORMATION;
    compat_show_simple_message_box(flags, title, message);
}

void launcher_warning(const char* title, const char* message) { launcher_report(LauncherIcon::Warning, title, message); }

std::string trim_copy(const std::string& s)
{
    // The casts matter, since isspace is undefined for negative char values. "  a b " stops at b =
    // 2 and e = 5 and gives "a b"; text of only white space ends with b equal to e and gives an
    // empty string.
    size_t b = 0, e = s.size();
    while (b < e && std::isspace((unsigned char)s[b])) ++b;
    while (e > b && std::isspace((unsigned char)s[e - 1])) --e;
    return s.substr(b, e - b);
}

std::string lower_copy(std::string s)
{
    for (char& c : s) c = (char)std::tolower((unsigned char)c);
    return s;
}
