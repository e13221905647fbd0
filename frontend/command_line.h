// The program's command line: where the BIOS, the game file, the disc and the
// memory cards are, the renderer, the window title, the headless modes and
// the netplay parameters; and the plug-in audit mode, which checks mod
// manifests against the plug-ins compiled in and exits. Nothing here checks
// values (ranges, reachable paths): the start-up steps that use them do.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "frontend/netplay.h"

struct LaunchOptions {
    const char* bios_arg = "bios/OpenBIOS.BIN";
    bool bios_explicit = false;         // --bios, a positional argument, or settings.toml
    bool bios_on_command_line = false;  // --bios or a positional argument
    const char* game_file = nullptr;
    const char* disc_arg = nullptr;
    const char* memcard_dir = nullptr;
    int32_t renderer = -1;  // -1 none, 0 software, 1 OpenGL, 2 Vulkan
    const char* window_title = nullptr;
    // The debug server runs only with --debug-server; --debug-port alone (a
    // launcher may pass it) starts nothing.
    bool debug_server = false;
    int32_t debug_port = 0;            // --debug-port; 0 keeps the default
    const char* debug_out = nullptr;   // --debug-out: its private output folder
    bool debug_control = false;        // --debug-control: commands may change guest state
};

// Parses argv[1..argc-1] in order; a later option replaces an earlier one.
// Missing values and unknown options are ignored. File values are copied
// into `owned`, whose capacity must already hold argc strings so that the
// pointers handed out never move. Sets g_headless, g_headless_opengl and
// g_hidden_window; netplay options also enable netplay in `net`.
void parse_command_line(int argc, char** argv, std::vector<std::string>& owned, LaunchOptions& out,
                        PsxNetplayConfig& net);

// True when some argument after the program name is exactly "--audit-mod-plugins".
bool command_line_wants_audit(int argc, char** argv);
// Runs the audit over the mods roots that follow the option (up to the first
// argument beginning with "--") and prints its report; 0 when it passed.
int run_plugin_audit(int argc, char** argv);
