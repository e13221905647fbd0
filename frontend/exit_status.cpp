/*
 * Holds one process status that starts at 0 and keeps the first non-zero value raised. The memory
 * card flush raises it when a card is still dirty afterwards, and the final handler then ends the
 * process with it in place of the code given to exit(). Since atexit handlers run in reverse order
 * of registration, the install call must precede the registration of handlers that may raise a
 * status.
 */
#include "frontend/exit_status.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "devices/sio/memcard.h"
#include "frontend/frontend_state.h"
#include "frontend/sdl_compat.h"

namespace {

int s_status = PSX_EXIT_OK;
bool s_installed = false;
bool s_card_reported[2] = {false, false};

void final_exit_handler()
{
    if (s_status == PSX_EXIT_OK) return;
    // _exit does not flush stdio, so buffered output would be lost without these calls. It also
    // skips handlers registered earlier and static destructors.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(s_status);
}

}  // namespace

void exit_status_install_final_handler()
{
    if (s_installed) return;
    s_installed = true;
    std::atexit(final_exit_handler);
}

void exit_status_raise(int status)
{
    if (s_status == PSX_EXIT_OK) s_status = status;
}

int exit_status_pending() { return s_status; }

int memcard_flush_and_report()
{
    memcard_flush_all();
    int unsaved = 0;
    for (uint32_t slot = 0; slot < 2; ++slot) {
        char path[1024] = {};
        int present = 0, dirty = 0;
        // A card still dirty after the flush is one whose write did not succeed.
        if (memcard_debug_info(slot, path, sizeof path, nullptr, &present, &dirty) != 0 || !dirty) continue;
        // Counting and raising come before the reported check, so a second call still returns the
        // right number without repeating the messages.
        ++unsaved;
        exit_status_raise(PSX_EXIT_CARD_NOT_SAVED);
        if (s_card_reported[slot]) continue;
        s_card_reported[slot] = true;
        const char* where = path[0] ? path : "(no file)";
        std::fprintf(stderr,
                     "quarrin: ERROR: memory card %u could not be written to %s; the saves made on it since it was "
                     "last written are lost\n",
                     slot + 1, where);
        std::fflush(stderr);
        if (g_headless || g_hidden_window) continue;
        // Large enough for the longest path the 1024-byte buffer can hold plus the fixed text.
        char text[1300];
        std::snprintf(text, sizeof text,
                      "Memory card %u could not be written to:\n%s\n\nThe saves made on it since it was last "
                      "written are lost. Check that the folder exists and can be written, and that the disk is not "
                      "full.",
                      slot + 1, where);
        compat_show_simple_message_box(SDL_MESSAGEBOX_ERROR, "Memory Card Not Saved", text);
    }
    return unsaved;
}

void memcard_flush_at_exit() { memcard_flush_and_report(); }
