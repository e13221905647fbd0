// The modal loops of the save-state menu and the rewind browser, the menu's
// submit, the input guard and the paused picture.
#include "frontend/pause_loops.h"

#include <cstdio>

#include "debug/latency_ring.h"
#include "frontend/frontend_state.h"
#include "frontend/host_frame.h"
#include "frontend/host_keymap.h"
#include "frontend/input_config.h"
#include "frontend/keybinds.h"
#include "frontend/launch_settings.h"
#include "frontend/local_mouse.h"
#include "frontend/netplay.h"
#include "frontend/pad_input.h"
#include "frontend/present.h"
#include "frontend/sdl_compat.h"
#include "frontend/window.h"
#include "gpu/vk_renderer.h"
#include "render_gl/gl_renderer.h"
#include "runtime/idle_skip.h"
#include "savestate/host_osd.h"
#include "savestate/rewind.h"
#include "savestate/savestate.h"

namespace {

// A direction change steps at once; this interval only spaces the repeats after it, in menu_pad.
constexpr uint32_t kStepMs = 160;     // a held direction steps the menu this often
// Raw SDL axes run from -32768 to 32767, so the stick must pass about half its travel. The tests
// are strict: exactly 16000 still counts as centred.
constexpr int16_t kStickEdge = 16000;
constexpr uint32_t kLoopSleepMs = 8;
// The guard holds input back unconditionally for the first 90 ms, then up to 700 ms only while
// something is still held.
constexpr uint32_t kGuardMinMs = 90, kGuardMaxMs = 700;

uint32_t sdl_clock() { return SDL_GetTicks(); }
void sdl_sleep(uint32_t ms) { SDL_Delay(ms); }
// Both pointers can be replaced through pause_loops_set_clock, which puts the SDL defaults back
// for null, so callers need no check.
PauseClockFn s_now = sdl_clock;
PauseSleepFn s_sleep = sdl_sleep;

// The menu's pad navigation: previous button states, the held direction and
// the time of its last step.
struct MenuNav {
    int load = 0, save = 0, cancel = 0, toggle = 0;
    // -1, 0 or 1, as MenuPad::dir gives it; 0 makes the next direction step without waiting.
    int held = 0;
    uint32_t last_step = 0;
} s_nav;

void notice(const char* text, uint32_t ms) { host_osd_push(text, ms); }

bool pad_button(sdl3::Gamepad* g, int b) { return sdl3::GetGamepadButton(g, b); }

void close_menu()
{
    // Clearing the flag is what ends savestate_menu_host_pause_loop; the call after it only
    // updates the displayed menu.
    savestate_menu_open = false;
    psx_savestate_menu_set_state(0, savestate_menu_slot);
    notice("Save states closed", 800);
}

void select_slot(int slot)
{
    // C++ remainders keep the sign, so the count is added and the remainder taken again. Stepping
    // back from slot 0 gives -1, then SAVESTATE_SLOTS - 1, the last slot.
    savestate_menu_slot = (slot % SAVESTATE_SLOTS + SAVESTATE_SLOTS) % SAVESTATE_SLOTS;
    psx_savestate_menu_set_state(1, savestate_menu_slot);
}

// Must be paired with loop_exit, otherwise the freeze heartbeat stays paused after the loop.
void loop_enter()
{
    psx_local_mouse_begin(sdl_window, 0);
    psx_local_mouse_reset();
    freeze_heartbeat_set_paused(1);
}

void loop_exit()
{
    freeze_heartbeat_set_paused(0);
    psx_local_mouse_reset();
    // The press that ended the loop may still be down, so the guard is armed to keep it from
    // reaching the game.
    savestate_input_guard_arm();
}

// The events every loop handles the same way; false when the event is left
// to the loop (a key).
bool common_event(const sdl3::Event& e)
{
    // The mouse code sees each event first; what it consumes never reaches the loop's key
    // handling.
    if (psx_local_mouse_event(&e.raw)) return true;
    switch (e.type) {
    case sdl3::EVENT_QUIT: host_window_close_exit();
    case sdl3::EVENT_GAMEPAD_ADDED: refresh_player_devices(); return true;
    case sdl3::EVENT_GAMEPAD_REMOVED:
        // Everything is closed before the refresh, so no slot keeps a handle to the removed
        // gamepad; the refresh then reopens what the records ask for.
        close_controller();
        refresh_player_devices();
        return true;
    case sdl3::EVENT_KEY_DOWN:
    case sdl3::EVENT_KEY_UP: return false;
    default: return true;
    }
}

// The loops block the main thread, so each round has to draw the picture and feed the watchdog
// itself before sleeping.
void iteration_end()
{
    rewind_pause_present();
    starvation_watchdog_heartbeat();
    s_sleep(kLoopSleepMs);
}

// Follows the number row from left to right: '1' gives slot 0, '9' gives 8, then '0', '-' and '='
// give 9, 10 and 11. -1 means the key picks no slot.
int digit_slot(int32_t key)
{
    if (key >= '1' && key <= '9') return key - '1';
    if (key == '0') return 9;
    if (key == '-') return 10;
    if (key == '=') return 11;
    return -1;
}

}  // namespace

void savestate_menu_key_event(const sdl3::Event& e)
{
    if (e.type == sdl3::EVENT_KEY_UP) {
        if (e.key == savestate_menu_open_key) savestate_menu_open_key = 0;
        return;
    }
    // Key repeat is dropped, so a held Return submits once and a held arrow moves one slot; only
    // the pad repeats while held.
    if (e.repeat) return;
    // The key that opened the menu acts again only once it was let go.
    if (savestate_menu_open_key != 0 && e.key == savestate_menu_open_key) return;
    // Slot keys are tested before the menu hotkey, so a hotkey bound to a digit would select a
    // slot here instead of closing the menu.
    if (const int slot = digit_slot(e.key); slot >= 0) {
        select_slot(slot);
        return;
    }
    if (host_keymap_match_event(HOST_KEY_SAVESTATE_MENU, e.key, e.scancode, e.mod) || e.key == SDLK_ESCAPE ||
        e.key == SDLK_BACKSPACE) {
        close_menu();
        return;
    }
    switch (e.key) {
    case SDLK_LEFT:
    case SDLK_UP: select_slot(savestate_menu_slot - 1); return;
    case SDLK_RIGHT:
    case SDLK_DOWN: select_slot(savestate_menu_slot + 1); return;
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
    // Shift turns the confirm keys from load into save.
    case SDLK_SPACE: savestate_menu_submit((e.mod & KMOD_SHIFT) ? 1 : 0); return;
    case SDLK_l: savestate_menu_submit(0); return;
    case SDLK_s: savestate_menu_submit(1); return;
    default: return;
    }
}

namespace {

struct MenuPad {
    int load, save, cancel, toggle, dir;
};

MenuPad read_menu_pad()
{
    MenuPad p{};
    // Without an open gamepad for player 1 the fields stay 0, which reads as nothing pressed.
    if (sdl3::Gamepad* g = g_players[0].gamepad) {
        p.load = pad_button(g, SDL_CONTROLLER_BUTTON_A);
        p.save = pad_button(g, SDL_CONTROLLER_BUTTON_X);
        p.cancel = pad_button(g, SDL_CONTROLLER_BUTTON_B);
        const int16_t x = sdl3::GetGamepadAxis(g, SDL_CONTROLLER_AXIS_LEFTX);
        if (pad_button(g, SDL_CONTROLLER_BUTTON_DPAD_LEFT) || pad_button(g, SDL_CONTROLLER_BUTTON_DPAD_UP) ||
            x < -kStickEdge)
            p.dir = -1;
        // Tested second, so right or down wins when opposite directions are held together.
        if (pad_button(g, SDL_CONTROLLER_BUTTON_DPAD_RIGHT) || pad_button(g, SDL_CONTROLLER_BUTTON_DPAD_DOWN) ||
            x > kStickEdge)
            p.dir = 1;
    }
    p.toggle = hotkey_pad_binding_down(g_hotkey_pad_save_state_menu);
    return p;
}

void menu_pad(uint32_t now)
{
    const MenuPad p = read_menu_pad();
    // The previous levels are copied and the new ones stored before anything acts, so a button
    // fires only on its 0 to 1 change, whichever path leaves the function.
    const MenuNav before = s_nav;
    s_nav.load = p.load;
    s_nav.save = p.save;
    s_nav.cancel = p.cancel;
    s_nav.toggle = p.toggle;
    // One action per poll: load goes before save, and save before cancel.
    if (p.load && !before.load) savestate_menu_submit(0);
    else if (p.save && !before.save) savestate_menu_submit(1);
    else if (p.cancel && !before.cancel) close_menu();
    // While the flag is set the hotkey cannot close the menu; seeing it released clears the flag,
    // and the next press closes.
    if (savestate_menu_ignore_toggle_release) {
        if (!p.toggle) savestate_menu_ignore_toggle_release = false;
    } else if (p.toggle && !before.toggle && savestate_menu_open) {
        close_menu();
    }
    // An action above may have closed the menu, and select_slot would then mark it as shown again.
    if (!savestate_menu_open) return;
    if (p.dir == 0) {
        s_nav.held = 0;
        return;
    }
    // A direction first seen at 1000 ms steps at once, then again on the first poll at or after
    // 1160. The unsigned difference stays right when the clock wraps.
    if (p.dir != s_nav.held || now - s_nav.last_step >= kStepMs) {
        select_slot(savestate_menu_slot + p.dir);
        s_nav.last_step = now;
    }
    s_nav.held = p.dir;
}

// Something the guard holds game input back for: Return, keypad Enter, Space
// or L, a key bound to player 1's pad, or a button of any connected gamepad.
bool guarded_input_held()
{
    const uint8_t* keys = sdl3::GetKeyboardState(nullptr);
    if (keys && (keys[SDL_SCANCODE_RETURN] || keys[SDL_SCANCODE_KP_ENTER] || keys[SDL_SCANCODE_SPACE] ||
                 keys[SDL_SCANCODE_L]))
        return true;
    // The pad word is active low, so 0xFFFF means no bound key is down.
    if (keys && psx_keybinds_pad_word(keys, 1) != 0xFFFF) return true;
    int count = 0;
    sdl3::JoystickID* ids = sdl3::GetJoysticks(&count);
    bool held = false;
    for (int i = 0; ids && i < count && !held; ++i) {
        if (!sdl3::IsGamepad(ids[i])) continue;
        // SDL counts opens: close only what was opened for this look.
        sdl3::Gamepad* g = sdl3::GetGamepadFromID(ids[i]);
        const bool opened_here = !g;
        if (opened_here) g = sdl3::OpenGamepad(ids[i]);
        // Covers SDL buttons 0 to 25 and stops at the first one held; sticks and triggers are axes
        // and do not count.
        for (int b = 0; g && b <= 25 && !held; ++b) held = sdl3::GetGamepadButton(g, b);
        if (opened_here) sdl3::CloseGamepad(g);
    }
    // The id array belongs to the caller; SDL_free accepts null.
    SDL_free(ids);
    return held;
}

}  // namespace

extern "C" {

void pause_loops_set_clock(PauseClockFn now, PauseSleepFn sleep)
{
    s_now = now ? now : sdl_clock;
    s_sleep = sleep ? sleep : sdl_sleep;
}

uint32_t pause_loops_now(void) { return s_now(); }

// Arming again replaces both deadlines, counting from the current time.
void savestate_input_guard_arm(void)
{
    const uint32_t now = s_now();
    g_savestate_input_guard_min_until = now + kGuardMinMs;
    g_savestate_input_guard_max_until = now + kGuardMaxMs;
}

int savestate_input_guard_active(void)
{
    // A zero maximum marks the guard as not armed.
    if (g_savestate_input_guard_max_until == 0) return 0;
    const uint32_t now = s_now();
    // The signed difference survives clock wrap: now 0xFFFFFFF0 against a deadline of 0x10 gives
    // -32, still before it.
    if ((int32_t)(now - g_savestate_input_guard_min_until) < 0) return 1;
    if ((int32_t)(now - g_savestate_input_guard_max_until) < 0 && guarded_input_held()) return 1;
    // Armed at 5000, the guard holds until 5090, then until 5700 only while input is held. The
    // first check that finds nothing held disarms it, so a later press inside the window passes.
    g_savestate_input_guard_min_until = 0;
    g_savestate_input_guard_max_until = 0;
    return 0;
}

void savestate_menu_submit(int save)
{
    const int slot = savestate_menu_slot;
    const bool netplay = psx_netplay_active() != 0;
    // A netplay client is refused here with the menu left open.
    if (netplay && !psx_netplay_is_host()) {
        notice("Save states are host-only in netplay", 1500);
        return;
    }
    int accepted = 0;
    if (save) {
        accepted = netplay ? psx_netplay_request_save(slot) : savestate_request_save(slot);
    } else {
        // An empty slot also leaves the menu open. Slots count from 0 but are shown from 1, so
        // slot 0 reads "Slot 1 is empty".
        if (!savestate_slot_exists(slot)) {
            char text[32];
            std::snprintf(text, sizeof text, "Slot %d is empty", slot + 1);
            notice(text, 1200);
            return;
        }
        psx_local_mouse_reset();
        savestate_input_guard_arm();
        accepted = netplay ? psx_netplay_request_load(slot) : savestate_request_load(slot);
    }
    // A refused request keeps the menu open, so the player can try again or pick another slot.
    if (!accepted) return;
    // The request runs at the guest's next safe point, so the loop that keeps
    // the guest frozen must end with the menu.
    savestate_menu_open = false;
    psx_savestate_menu_set_state(0, slot);
}

void rewind_pause_present(void)
{
    psx_rewind_present_tick(s_now());
    if (g_gl_active) {
        gl_renderer_set_interpolation_suspended(1);
        gl_renderer_present_hold_last();
    } else if (g_vk_active) {
        // The Vulkan path presents a blank picture, unlike the other two, which show the held one.
        vk_renderer_present_blank();
    } else if (sdl_renderer) {
        SDL_SetRenderDrawColor(sdl_renderer, 0, 0, 0, 255);
        SDL_RenderClear(sdl_renderer);
        // Without a valid held picture and non-empty rectangles the screen stays black, with the
        // on-screen messages still drawn over it.
        if (s_sw_hold_valid && sdl_texture && s_sw_hold_src.w > 0 && s_sw_hold_src.h > 0 && s_sw_hold_dst.w > 0 &&
            s_sw_hold_dst.h > 0)
            psx_sdl_render_copy(sdl_renderer, sdl_texture, &s_sw_hold_src, &s_sw_hold_dst);
        host_osd_draw_sdl(sdl_renderer);
        SDL_RenderPresent(sdl_renderer);
    }
}

void savestate_menu_host_pause_loop(void)
{
    if (!savestate_menu_open) return;
    loop_enter();
    // Buttons already down when the menu opens act only once pressed again.
    const MenuPad start = read_menu_pad();
    // The held direction starts at 0, so unlike the buttons, a direction already down steps on the
    // first poll.
    s_nav = MenuNav{start.load, start.save, start.cancel, start.toggle, 0, s_now()};
    while (savestate_menu_open) {
        sdl3::Event e;
        // The flag is tested again before each event, so once a key closes the menu the remaining
        // events stay queued.
        while (savestate_menu_open && sdl3::PollEvent(&e))
            if (!common_event(e)) savestate_menu_key_event(e);
        if (savestate_menu_open) menu_pad(s_now());
        iteration_end();
    }
    loop_exit();
}

void rewind_host_pause_loop(void)
{
    if (!psx_rewind_is_open()) return;
    loop_enter();
    while (psx_rewind_is_open()) {
        sdl3::Event e;
        while (sdl3::PollEvent(&e)) {
            if (common_event(e)) continue;
            if (e.type == sdl3::EVENT_KEY_DOWN && !e.repeat &&
                host_keymap_match_event(HOST_KEY_REWIND, e.key, e.scancode, e.mod))
                psx_rewind_toggle();
        }
        // Read after the event queue is drained, since polling is what updates SDL's key state.
        const uint8_t* keys = sdl3::GetKeyboardState(nullptr);
        int left = keys[SDL_SCANCODE_LEFT], right = keys[SDL_SCANCODE_RIGHT];
        int confirm = keys[SDL_SCANCODE_RETURN] || keys[SDL_SCANCODE_SPACE];
        int cancel = keys[SDL_SCANCODE_ESCAPE] || keys[SDL_SCANCODE_BACKSPACE];
        const PlayerInput& p = g_players[0];
        // Stays 0xFFFF for a slot without a device, so the bit tests below add nothing.
        uint16_t word = 0xFFFF;  // active low
        // Analog reading leaves the stick out of the word, which is why the left stick is read
        // separately below.
        if (p.device == 2) word = controller_pad_buttons(controller_map_for(p), p.gamepad, true, p.deadzone);
        else if (p.device == 1) word = psx_keybinds_pad_word(keys, 1);
        // A clear bit means pressed: 0xFF7F has 0x0080 clear and gives left.
        left |= !(word & 0x0080);
        right |= !(word & 0x0020);
        confirm |= !(word & 0x4000);
        cancel |= !(word & 0x2000) || !(word & 0x0001) || !(word & 0x0004);
        // The gamepad's own buttons are read as well as the mapped word, so navigation works
        // whatever the map assigns.
        if (sdl3::Gamepad* g = p.gamepad) {
            const int16_t x = sdl3::GetGamepadAxis(g, SDL_CONTROLLER_AXIS_LEFTX);
            left |= pad_button(g, SDL_CONTROLLER_BUTTON_DPAD_LEFT) || x < -kStickEdge;
            right |= pad_button(g, SDL_CONTROLLER_BUTTON_DPAD_RIGHT) || x > kStickEdge;
            confirm |= pad_button(g, SDL_CONTROLLER_BUTTON_A);
            cancel |= pad_button(g, SDL_CONTROLLER_BUTTON_B) || pad_button(g, SDL_CONTROLLER_BUTTON_BACK) ||
                      pad_button(g, SDL_CONTROLLER_BUTTON_RIGHTSTICK);
        }
        // These are held levels, not new presses; they go in with the time on each round.
        psx_rewind_nav_held(left ? 1 : 0, right ? 1 : 0, confirm ? 1 : 0, cancel ? 1 : 0, s_now());
        iteration_end();
    }
    loop_exit();
}

}  // extern "C"
