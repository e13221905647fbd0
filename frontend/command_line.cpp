/*
 * Walks the arguments once, left to right, and writes what it recognises into LaunchOptions, the
 * netplay settings and the headless globals. Options that name files go through take_file_value,
 * which may consume several arguments and keeps the text alive in the caller's vector, while other
 * text options point straight into argv. The plug-in audit is a separate path with its own scan of
 * the arguments, which turns its findings into an exit code.
 */
#include "frontend/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "frontend/frontend_state.h"
#include "frontend/launch_settings.h"
#include "mods/plugin_registry.h"

namespace fs = std::filesystem;

namespace {

// For an empty argument the first test fails on the terminator, so a[1] is not read.
bool starts_with_dashes(const char* a) { return a[0] == '-' && a[1] == '-'; }

// Any kind of entry, a dangling link included; an error counts as "not there".
bool entry_exists(const std::string& name)
{
    std::error_code ec;
    return fs::symlink_status(name, ec).type() != fs::file_type::not_found && !ec;
}

// The value of a file option at index i: a caller that did not quote a path
// with blanks split it, so the longest run of following arguments whose
// blank-joined text names an existing entry is taken. Returns the index of
// the last argument consumed.
int take_file_value(int argc, char** argv, int i, std::vector<std::string>& owned, const char** value)
{
    const int first = i + 1;
    int end = first;
    std::string best = argv[first];
    if (!starts_with_dashes(argv[first])) {
        std::string text = argv[first];
        // A hit does not end the loop, so a longer existing name wins. For "My", "Games", "a.cue"
        // the texts tried are "My Games" and "My Games a.cue"; if neither exists, "My" alone is
        // taken unchecked.
        for (int j = first + 1; j < argc && !starts_with_dashes(argv[j]); ++j) {
            text += ' ';
            text += argv[j];
            if (entry_exists(text)) {
                best = text;
                end = j;
            }
        }
    }
    // A short string may keep its characters inside the object, so a reallocation of the vector
    // would break even the pointers handed out earlier.
    owned.push_back(best);
    *value = owned.back().c_str();
    return end;
}

void copy_address(char (&dst)[64], const char* src)
{
    // Keeps at most 63 characters and the terminator; a longer address is cut short.
    std::snprintf(dst, sizeof dst, "%.63s", src);
}

}  // namespace

void parse_command_line(int argc, char** argv, std::vector<std::string>& owned, LaunchOptions& out,
                        PsxNetplayConfig& net)
{
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        // A value option in last place fails its own test and drops to the branch for unknown
        // options.
        const bool has_next = i + 1 < argc;
        if (std::strcmp(a, "--bios") == 0 && has_next) {
            // i becomes the last argument consumed, and the loop's own increment steps past it.
            i = take_file_value(argc, argv, i, owned, &out.bios_arg);
            out.bios_explicit = out.bios_on_command_line = true;
        } else if (std::strcmp(a, "--game") == 0 && has_next) {
            i = take_file_value(argc, argv, i, owned, &out.game_file);
        } else if (std::strcmp(a, "--disc") == 0 && has_next) {
            i = take_file_value(argc, argv, i, owned, &out.disc_arg);
        } else if (std::strcmp(a, "--memcard-dir") == 0 && has_next) {
            i = take_file_value(argc, argv, i, owned, &out.memcard_dir);
        } else if (std::strcmp(a, "--renderer") == 0 && has_next) {
            const char* v = argv[++i];
            // An unknown name is consumed but leaves the earlier choice standing.
            if (std::strcmp(v, "software") == 0) out.renderer = 0;
            else if (std::strcmp(v, "opengl") == 0) out.renderer = 1;
            else if (std::strcmp(v, "vulkan") == 0) out.renderer = 2;
        } else if (std::strcmp(a, "--window-title") == 0 && has_next) {
            out.window_title = argv[++i];
        } else if (std::strcmp(a, "--debug-server") == 0) {
            out.debug_server = true;
        } else if (std::strcmp(a, "--debug-port") == 0 && has_next) {
            // atoi gives 0 for text that is no number, which here means the default port.
            out.debug_port = std::atoi(argv[++i]);
        } else if (std::strcmp(a, "--debug-out") == 0 && has_next) {
            out.debug_out = argv[++i];
        } else if (std::strcmp(a, "--debug-control") == 0) {
            out.debug_control = true;
        } else if (std::strcmp(a, "--netplay-query") == 0 && has_next) {
            ++i;  // accepted for a launcher; nothing uses the value
        } else if (std::strcmp(a, "--headless-opengl") == 0) {
            g_headless = 1;
            g_headless_opengl = 1;
        } else if (std::strcmp(a, "--headless") == 0) {
            g_headless = 1;
        } else if (std::strcmp(a, "--hidden-window") == 0) {
            g_hidden_window = 1;
        } else if (std::strcmp(a, "--netplay") == 0) {
            net.enabled = 1;
        } else if (std::strcmp(a, "--net-slot") == 0 && has_next) {
            net.slot = std::atoi(argv[++i]);
            net.enabled = 1;
        } else if (std::strcmp(a, "--net-input-player") == 0 && has_next) {
            net.input_player = std::atoi(argv[++i]);
            net.enabled = 1;
        } else if (std::strcmp(a, "--net-delay") == 0 && has_next) {
            net.input_delay = std::atoi(argv[++i]);
            net.enabled = 1;
        } else if (std::strcmp(a, "--net-session-id") == 0 && has_next) {
            // Read as decimal only; text that does not begin with a number becomes 0.
            net.session_id = (uint32_t)std::strtoul(argv[++i], nullptr, 10);
            net.enabled = 1;
        } else if (std::strcmp(a, "--net-bind") == 0 && has_next) {
            copy_address(net.bind, argv[++i]);
            net.enabled = 1;
        } else if (std::strcmp(a, "--net-peer") == 0 && has_next) {
            copy_address(net.peer, argv[++i]);
            net.enabled = 1;
        } else if (a[0] == '-') {
            // Unknown options (and options without their value) are ignored.
        } else if (!out.bios_on_command_line) {
            // Only the first positional argument can name the BIOS, and only if --bios has not
            // come before it. A later --bios still replaces it, because that branch does not look
            // at the flag.
            owned.push_back(a);
            out.bios_arg = owned.back().c_str();
            out.bios_explicit = out.bios_on_command_line = true;
        } else {
            std::fprintf(stderr, "quarrin: ignoring unexpected positional argument after BIOS selection: %s\n", a);
        }
    }
}

bool command_line_wants_audit(int argc, char** argv)
{
    // Runs over every argument, so the option counts even where it stands as another option's
    // value.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--audit-mod-plugins") == 0) return true;
    return false;
}

int run_plugin_audit(int argc, char** argv)
{
    std::vector<fs::path> roots;
    int i = 1;
    while (i < argc && std::strcmp(argv[i], "--audit-mod-plugins") != 0) ++i;
    // Starts after the option; without the option i has reached argc and no root is collected.
    for (++i; i < argc && !starts_with_dashes(argv[i]); ++i) roots.emplace_back(argv[i]);

    const QuarrinV4::ModPluginAudit audit = QuarrinV4::mod_audit_registered_plugins(roots);
    const std::vector<std::string> registered = QuarrinV4::mod_registered_plugin_ids();
    std::printf("mod plugin audit: %zu manifest(s), %zu declared id(s), %zu registered id(s)\n",
                audit.manifest_count, audit.declared_ids.size(), registered.size());
    for (const std::string& e : audit.manifest_errors) std::printf(" manifest error: %s\n", e.c_str());
    for (const std::string& id : audit.undeclared_ids) std::printf(" UNDECLARED (can never run): %s\n", id.c_str());
    // Naming no root is a failure: an audit that looked at nothing must not pass.
    const bool pass = !roots.empty() && audit.manifest_errors.empty() && audit.undeclared_ids.empty();
    std::printf("mod plugin audit: %s\n", pass ? "PASS" : "FAIL");
    std::fflush(stdout);
    return pass ? 0 : 1;
}
