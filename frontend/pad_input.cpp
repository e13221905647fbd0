/*
 * Turns keyboard, gamepad, mouse and mod input into the pad state handed to the emulated serial
 * port. refresh_player_devices opens and closes gamepads to match g_players and sets up the slots;
 * sample_pad_into_sio then reads the offline slots through pad_ext_resolve, which chooses between
 * a mod's source and op_capture_local. Button words are active low, so sources are combined with a
 * bitwise and, and a stick rests at 0x80. A controller policy may change the mode before the final
 * buttons are read. Gamepad handles live in g_players or s_extra_pads, and close_controller
 * releases both.
 */
#include "frontend/pad_input.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "devices/sio/pad_slots.h"
#include "frontend/input_config.h"
#include "frontend/keybinds.h"
#include "frontend/local_mouse.h"
#include "frontend/mod_controller_source.h"
#include "frontend/pause_loops.h"
#include "frontend/runtime_files.h"
#include "frontend/start_trace.h"
#include "savestate/selfcheck.h"

// Only the first entry is set here; the other four keep PlayerInput's own defaults. The code below
// reads device 1 as the keyboard, 2 as a gamepad and 0 as none.
PlayerInput g_players[5] = {[] {
    PlayerInput p;
    p.device = 1;  // player 1 plays on the keyboard by default
    return p;
}()};

int32_t g_offline_pad_count = 1;
int32_t controller_anti_deadzone = 0;
// Codes above 1000 are chords, read by hotkey_pad_binding_down as 1000 plus a button mask: 2040 -
// 1000 = 1040 = 1024 + 16, so buttons 10 and 4 must be held together. 0 leaves a hotkey unbound.
int32_t g_hotkey_pad_save_state_menu = 2040;
int32_t g_hotkey_pad_rewind = 1272;
int32_t g_hotkey_pad_fast_forward = 1528;
int32_t g_hotkey_pad_fast_forward_toggle = 0;
ModControllerPolicy g_mod_controller_policy[5];

namespace {

enum { KIND_BUTTON = 1, KIND_AXIS_POS = 2, KIND_AXIS_NEG = 3 };
// Row numbers in the button map. Up, down, left, right must stay in this order: plain_stick_layout
// and gamepad_stick reach the other rows as up + 1, + 2 and + 3.
enum { ROW_LS_UP = 16, ROW_LS_DOWN, ROW_LS_LEFT, ROW_LS_RIGHT, ROW_RS_UP, ROW_RS_DOWN, ROW_RS_LEFT,
       ROW_RS_RIGHT };
constexpr uint16_t kStartBit = 0x0008;
constexpr uint16_t kDpadBits = 0x00F0;

// Gamepads that only the any-device switch opened (player 1 listening to all).
struct ExtraPad {
    sdl3::JoystickID id;
    sdl3::Gamepad* pad;
};
std::vector<ExtraPad> s_extra_pads;

const uint8_t* keyboard() { return sdl3::GetKeyboardState(nullptr); }

// 0 or less means the player has no value of their own, and the common controller_deadzone
// applies.
int effective_deadzone(int deadzone) { return deadzone > 0 ? deadzone : controller_deadzone; }

bool source_active(sdl3::Gamepad* g, const ControllerSource& s, int threshold)
{
    switch (s.kind) {
    case KIND_BUTTON: return sdl3::GetGamepadButton(g, s.index);
    case KIND_AXIS_POS: return sdl3::GetGamepadAxis(g, s.index) > threshold;
    case KIND_AXIS_NEG: return sdl3::GetGamepadAxis(g, s.index) < -threshold;
    default: return false;
    }
}

bool row_active(sdl3::Gamepad* g, const PsxButtonMap& row, int threshold)
{
    for (const ControllerSource& s : row.sources)
        if (source_active(g, s, threshold)) return true;
    return false;
}

// The slot sits behind a multitap that does not allow analog pads.
bool multitap_digital_only(int slot) { return sio_pad_on_multitap(slot) && !sio_get_multitap_analog(); }

bool policy_installed(int slot) { return g_mod_controller_policy[slot].callback != nullptr; }

bool open_elsewhere(int slot, sdl3::JoystickID id)
{
    for (int s = 0; s < 5; ++s)
        if (s != slot && g_players[s].gamepad && g_players[s].instance_id == id) return true;
    return false;
}

void stop_and_close(PlayerInput& p)
{
    if (p.gamepad) {
        // Rumble is stopped before the close, since afterwards there is no handle left to send the
        // stop through.
        if (p.rumble.small || p.rumble.large) sdl3::RumbleGamepad(p.gamepad, 0, 0, 0);
        sdl3::CloseGamepad(p.gamepad);
        p.gamepad = nullptr;
        p.instance_id = -1;
    }
}

void copy_guid(PlayerInput& p, const std::string& guid)
{
    std::strncpy(p.guid, guid.c_str(), sizeof p.guid - 1);
    p.guid[sizeof p.guid - 1] = '\0';
}

// Looks for the pad the player had before, by GUID, and otherwise takes the first gamepad no other
// slot holds. With none free, or on a failed open, the slot stays without a handle and
// refresh_player_devices tries again when it next runs.
void open_for_slot(int slot)
{
    PlayerInput& p = g_players[slot];
    sdl3::JoystickID chosen = -1, first = -1;
    for (int i = 0;; ++i) {
        int n = 0;
        sdl3::JoystickID* ids = sdl3::GetJoysticks(&n);
        if (!ids || i >= n) {
            SDL_free(ids);
            break;
        }
        const sdl3::JoystickID id = ids[i];
        SDL_free(ids);
        if (!sdl3::IsGamepad(id) || open_elsewhere(slot, id)) continue;
        if (p.guid[0] && sdl3::GetJoystickGUIDStringForID(id) == p.guid) {
            chosen = id;
            break;
        }
        if (first < 0) first = id;
    }
    if (chosen < 0) chosen = first;
    if (chosen < 0) return;
    sdl3::Gamepad* g = sdl3::OpenGamepad(chosen);
    if (!g) return;
    p.gamepad = g;
    p.instance_id = sdl3::GetGamepadID(g);
    // The GUID of the pad in use replaces the wanted one, so after a fallback the next open looks
    // for this pad.
    copy_guid(p, sdl3::GetGamepadGUIDString(g));
    const char* name = sdl3::GetGamepadName(g);
    std::printf("quarrin runtime: opened controller for slot: %s\n", name && *name ? name : "(unnamed)");
    p.rumble.valid = 0;
    p.rumble.reported = 0;
}

// Every connected gamepad, opened when needed (the player's own handles are
// reused; others stay open in s_extra_pads). Handles of removed pads are closed.
std::vector<sdl3::Gamepad*> all_connected_gamepads()
{
    std::vector<sdl3::Gamepad*> out;
    int n = 0;
    sdl3::JoystickID* ids = sdl3::GetJoysticks(&n);
    std::vector<sdl3::JoystickID> present(ids ? ids : nullptr, ids ? ids + n : nullptr);
    SDL_free(ids);
    // The index advances only when an entry is kept; after an erase the next entry has moved into
    // the same place.
    for (size_t i = 0; i < s_extra_pads.size();) {
        bool still = false;
        for (sdl3::JoystickID id : present) still |= id == s_extra_pads[i].id;
        if (still) {
            ++i;
            continue;
        }
        sdl3::CloseGamepad(s_extra_pads[i].pad);
        s_extra_pads.erase(s_extra_pads.begin() + (long)i);
    }
    for (sdl3::JoystickID id : present) {
        if (!sdl3::IsGamepad(id)) continue;
        sdl3::Gamepad* g = nullptr;
        // A handle is looked for among the players, then among the extras, and only then is the
        // pad opened, so repeated calls do not open the same pad again.
        for (const PlayerInput& p : g_players)
            if (p.gamepad && p.instance_id == id) g = p.gamepad;
        for (const ExtraPad& e : s_extra_pads)
            if (!g && e.id == id) g = e.pad;
        if (!g && (g = sdl3::OpenGamepad(id))) s_extra_pads.push_back({id, g});
        if (g) out.push_back(g);
    }
    return out;
}

// True when each of the four rows has exactly one source, the matching half of the expected axis,
// with negative Y as up. One extra or remapped source makes it false, and the stick turns digital.
bool plain_stick_layout(const PsxButtonMapTable& map, int up, int axis_y, int axis_x)
{
    auto single = [&](int row, int kind, int axis) {
        const auto& s = map[row].sources;
        return s.size() == 1 && s[0].kind == kind && s[0].index == axis;
    };
    return single(up, KIND_AXIS_NEG, axis_y) && single(up + 1, KIND_AXIS_POS, axis_y) &&
           single(up + 2, KIND_AXIS_NEG, axis_x) && single(up + 3, KIND_AXIS_POS, axis_x);
}

// One stick of a gamepad player: analog from its axes when the map uses the
// plain layout, otherwise driven digitally by the four rows.
void gamepad_stick(const PsxButtonMapTable& map, sdl3::Gamepad* g, int up_row, int axis_x,
                   int axis_y, int deadzone, uint8_t* x, uint8_t* y)
{
    if (plain_stick_layout(map, up_row, axis_y, axis_x)) {
        psx_stick_to_dualshock(sdl3::GetGamepadAxis(g, axis_x), sdl3::GetGamepadAxis(g, axis_y),
                               deadzone, controller_anti_deadzone, x, y);
        return;
    }
    // An idle direction writes nothing, so the caller must have preset 0x80. With opposite rows
    // held, right beats left and down beats up, because they are written later.
    if (row_active(g, map[up_row + 2], deadzone)) *x = 0;
    if (row_active(g, map[up_row + 3], deadzone)) *x = 255;
    if (row_active(g, map[up_row], deadzone)) *y = 0;
    if (row_active(g, map[up_row + 1], deadzone)) *y = 255;
}

// The distance is radial: with a deadzone of 8000, x = y = 6000 gives about 8485 and counts as
// moved, though neither axis passes alone.
bool left_stick_beyond(sdl3::Gamepad* g, int deadzone)
{
    const double x = sdl3::GetGamepadAxis(g, 0), y = sdl3::GetGamepadAxis(g, 1);
    return std::sqrt(x * x + y * y) > deadzone;
}

uint32_t ask_policy(int slot, int player_number, int mode, uint32_t stick_active,
                    uint32_t dpad_active, uint16_t word, const uint8_t sticks[4])
{
    PSXModControllerPolicyQuery q{};
    q.struct_size = sizeof q;
    q.player = (uint32_t)player_number;
    q.player_index = (uint32_t)slot;
    q.requested_mode = mode == 2 ? 2 : 1;
    q.requested_mode_copy = q.requested_mode;
    q.stick_active = stick_active;
    q.dpad_active = dpad_active;
    q.buttons = word;
    for (int i = 0; i < 4; ++i) q.sticks[i] = sticks[i];
    const uint32_t r = g_mod_controller_policy[slot].callback(&q);
    // Only 1 and 2 are accepted from the callback; any other answer is reported and the mode
    // passed in stays.
    if (r == 1 || r == 2) return r;
    std::fprintf(stderr, "quarrin: mod controller policy returned invalid mode %u (player %u)\n", r,
                 (unsigned)player_number);
    return (uint32_t)mode;
}

// ---- pad-extension operations of the offline capture --------------------------
int op_guard_active(void*) { return savestate_input_guard_active(); }

// Reads one slot's own devices in two passes: the first, with the stick axes left out of the
// buttons, feeds the policy; the second uses the mode that came back. Returns 0 for a slot with no
// device to read, leaving pad neutral and not valid.
int op_capture_local(void*, int slot, PsxNetPad* pad)
{
    *pad = PsxNetPad{0xFFFF, {0x80, 0x80, 0x80, 0x80}, 0, 0};
    PlayerInput& p = g_players[slot];
    const int number = slot + 1;
    const bool any = dev_any_input_enabled() && slot == 0;
    if (p.device == 0 && !any) return 0;

    const int mode = multitap_digital_only(slot) ? 2 : p.pad_mode;
    uint8_t sticks[4] = {0x80, 0x80, 0x80, 0x80};
    // With a policy the sticks are read even in a digital mode, because the query carries them and
    // the answer may be analog.
    if (mode == 1 || policy_installed(slot)) pad_sticks_for(p, number, sticks);

    const uint8_t* keys = keyboard();
    uint16_t probe = 0xFFFF;
    if (p.device == 2) probe = controller_pad_buttons(controller_map_for(p), p.gamepad, true, p.deadzone);
    else if (p.device == 1) probe = psx_keybinds_pad_word(keys, number);
    const PadSources src{(uint8_t)(p.device != 0), 1, (uint8_t)any};
    const bool analog = controller_policy_resolve_mode(slot, number, mode, src, p, probe, sticks) == 1;

    // While the guard is up the pad is still reported valid, but with nothing pressed, so held
    // buttons do not reach the game.
    if (savestate_input_guard_active()) {
        *pad = PsxNetPad{0xFFFF, {0x80, 0x80, 0x80, 0x80}, (uint8_t)analog, 1};
        return 1;
    }
    uint16_t buttons = 0xFFFF;
    if (p.device == 2) buttons = controller_pad_buttons(controller_map_for(p), p.gamepad, analog, p.deadzone);
    else if (p.device == 1) buttons = psx_keybinds_pad_word(keys, number);
    // And-ing active-low words joins the presses: 0xFFFE & 0xFFF7 = 0xFFF6, both buttons down.
    buttons &= psx_keybinds_pad_word(keys, number);  // every player also answers its own keys

    std::vector<sdl3::Gamepad*> others;
    if (any) {
        others = all_connected_gamepads();
        for (sdl3::Gamepad* g : others)
            buttons &= controller_pad_buttons(controller_map_for_guid(sdl3::GetGamepadGUIDString(g)), g,
                                              analog, controller_deadzone);
    }
    if (analog) {
        psx_keybinds_sticks(keys, number, &sticks[0], &sticks[1], &sticks[2], &sticks[3]);
        for (sdl3::Gamepad* g : others)
            for (int s = 0; s < 2; ++s) {
                uint8_t x = 0x80, y = 0x80;
                psx_stick_to_dualshock(sdl3::GetGamepadAxis(g, 2 * s), sdl3::GetGamepadAxis(g, 2 * s + 1),
                                       controller_deadzone, controller_anti_deadzone, &x, &y);
                // A centred pad is skipped, so that an idle one does not wipe out a stick another
                // has moved. Among several moved pads the last in the list wins, both axes at
                // once.
                if (x != 0x80 || y != 0x80) {
                    sticks[2 * s] = x;
                    sticks[2 * s + 1] = y;
                }
            }
    } else {
        // Digital mode sends centred sticks, discarding what was read for the policy.
        std::memset(sticks, 0x80, sizeof sticks);
    }
    pad->buttons = buttons;
    std::memcpy(pad->sticks, sticks, 4);
    pad->analog = analog ? 1 : 0;
    pad->valid = 1;
    return 1;
}

void op_mouse_reset(void*) { psx_local_mouse_reset(); }
void op_mouse_fold(void*, PsxNetPad* pad)
{
    psx_local_mouse_pad(pad->valid, pad->analog, pad->buttons, &pad->sticks[2], &pad->sticks[3]);
}

}  // namespace

bool dev_any_input_enabled()
{
    static const bool on = [] {
        const char* v = std::getenv("PSX_DEV_INPUT");
        if (!v) return false;
        const std::string s = lower_copy(trim_copy(v));
        return s == "1" || s == "on" || s == "yes" || s == "true";
    }();
    return on;
}

// Brings handles and slots in line with g_players, so it has to run after a device or mode there
// changes. Handles already open for gamepad players are kept.
void refresh_player_devices()
{
    psx_local_mouse_reset();
    const bool netplay = psx_netplay_active() != 0;
    for (int slot = 0; slot < 5; ++slot) {
        PlayerInput& p = g_players[slot];
        if (p.device != 2) {
            stop_and_close(p);
            p.rumble = PlayerRumble{};
        } else if (!p.gamepad) {
            open_for_slot(slot);
        }
        // During netplay the handles are still updated, but the port's slots are left alone.
        if (netplay) continue;
        sio_set_pad_connected(slot, p.device != 0 || (slot == 0 && dev_any_input_enabled()));
        const ModControllerPolicy& pol = g_mod_controller_policy[slot];
        // A policy's mode comes first, then the multitap's digital limit, then the player's own
        // choice.
        const int mode = pol.callback ? pol.mode : multitap_digital_only(slot) ? 2 : p.pad_mode;
        sio_set_pad_analog(slot, mode == 1, 0x80, 0x80, 0x80, 0x80);
        sio_set_pad_config_capable(slot, pol.callback ? pol.config_capable != 0 : mode != 2);
    }
}

void close_controller()
{
    for (PlayerInput& p : g_players) stop_and_close(p);
    for (PlayerInput& p : g_players) p.rumble = PlayerRumble{};
    for (const ExtraPad& e : s_extra_pads) sdl3::CloseGamepad(e.pad);
    s_extra_pads.clear();
}

uint16_t controller_pad_buttons(const PsxButtonMapTable& map, sdl3::Gamepad* gamepad, bool analog,
                                int deadzone)
{
    if (!gamepad) return 0xFFFF;
    const int threshold = effective_deadzone(deadzone);
    uint16_t word = 0xFFFF;
    for (const PsxButtonMap& row : map) {
        bool pressed = false;
        for (const ControllerSource& s : row.sources) {
            // Axes 0 to 3 are the sticks. In analog mode they travel as stick bytes, and counting
            // them here would press buttons as well; triggers, on higher axes, still count.
            if (analog && s.kind != KIND_BUTTON && s.index >= 0 && s.index <= 3) continue;
            if (source_active(gamepad, s, threshold)) {
                pressed = true;
                break;
            }
        }
        // A pressed row clears its bits. In digital mode dpad_mask is cleared too, which lets a
        // stick row act as a direction.
        if (pressed) word &= (uint16_t)~(analog ? row.mask : (row.mask | row.dpad_mask));
    }
    return word;
}

void pad_sticks_for(const PlayerInput& player, int player_number, uint8_t sticks[4])
{
    std::memset(sticks, 0x80, 4);
    if (player.device == 1) {
        psx_keybinds_sticks(keyboard(), player_number, &sticks[0], &sticks[1], &sticks[2], &sticks[3]);
    } else if (player.device == 2 && player.gamepad) {
        const PsxButtonMapTable& map = controller_map_for(player);
        const int dz = effective_deadzone(player.deadzone);
        gamepad_stick(map, player.gamepad, ROW_LS_UP, 0, 1, dz, &sticks[0], &sticks[1]);
        gamepad_stick(map, player.gamepad, ROW_RS_UP, 2, 3, dz, &sticks[2], &sticks[3]);
    }
}

// Below 1000, Back must be held as well: 1 to 26 is button code - 1, and 100 to 111 is one half of
// an axis. Above 1000, the rest is a mask of buttons that must all be held. Only player 1's own
// pad is read.
int hotkey_pad_binding_down(int code)
{
    sdl3::Gamepad* g = g_players[0].gamepad;
    if (code == 0 || !g) return 0;
    if (code < 1000) {
        if (!sdl3::GetGamepadButton(g, sdl3::GAMEPAD_BUTTON_BACK)) return 0;
        if (code >= 1 && code <= 26) return sdl3::GetGamepadButton(g, code - 1) ? 1 : 0;
        if (code >= 100 && code <= 111) {
            // Two codes per axis, even for the negative half and odd for the positive: 103 gives
            // (103 - 100) / 2 = axis 1, pressed above 16000.
            const int v = sdl3::GetGamepadAxis(g, (code - 100) / 2);
            return (code & 1) ? v > 16000 : v < -16000;
        }
        return 0;
    }
    const uint32_t mask = (uint32_t)(code - 1000);
    // An empty mask would pass the loop below with no button held, so it is refused here, as are
    // bits above 25.
    if (mask == 0 || (mask >> 26) != 0) return 0;  // no such buttons
    for (int b = 0; b < 26; ++b)
        if (((mask >> b) & 1) && !sdl3::GetGamepadButton(g, b)) return 0;
    return 1;
}

// Collects whether the left stick or the d-pad is in use on the sources the caller allows, then
// returns the policy's choice. Without a policy it returns mode unchanged, before any pad is read.
int controller_policy_resolve_mode(int slot, int player_number, int mode, PadSources sources,
                                   const PlayerInput& player, uint16_t word, const uint8_t sticks[4])
{
    if (slot < 0 || slot > 4 || !policy_installed(slot)) return mode;
    uint32_t stick = 0, dpad = 0;
    const bool own = sources.device && player.device == 2 && player.gamepad;
    if (own) {
        stick = left_stick_beyond(player.gamepad, effective_deadzone(player.deadzone));
        const uint16_t w = controller_pad_buttons(controller_map_for(player), player.gamepad, true,
                                                  player.deadzone);
        dpad = (w & kDpadBits) != kDpadBits;
    }
    if (sources.any_device)
        for (sdl3::Gamepad* g : all_connected_gamepads()) {
            stick |= left_stick_beyond(g, controller_deadzone);
            const uint16_t w = controller_pad_buttons(controller_map_for_guid(sdl3::GetGamepadGUIDString(g)),
                                                      g, true, controller_deadzone);
            dpad |= (w & kDpadBits) != kDpadBits;
        }
    if (sources.keyboard) dpad |= psx_keybinds_dpad_active(keyboard(), player_number) != 0;
    return (int)ask_policy(slot, player_number, mode, stick, dpad, word, sticks);
}

void apply_input_override_to_sio(uint16_t word)
{
    sio_set_pad_state_slot(0, word);
    const PlayerInput& p = g_players[0];
    int mode = p.device == 0 && dev_any_input_enabled() ? 1 : p.pad_mode;
    if (policy_installed(0)) {
        const uint8_t rest[4] = {0x80, 0x80, 0x80, 0x80};
        mode = (int)ask_policy(0, 1, mode, 0, (word & kDpadBits) != kDpadBits, word, rest);
    }
    uint8_t s[4] = {0x80, 0x80, 0x80, 0x80};
    if (mode == 1) {
        // In analog mode the d-pad also drives the left stick: 0xFFDF has bit 0x0020 clear, so x =
        // 255 while y stays 0x80. Right and down win over their opposites.
        s[0] = !(word & 0x0020) ? 255 : !(word & 0x0080) ? 0 : 0x80;
        s[1] = !(word & 0x0040) ? 255 : !(word & 0x0010) ? 0 : 0x80;
    }
    sio_set_pad_sticks(0, s[0], s[1], s[2], s[3]);
    sio_request_pad_type(0, mode == 1);
    psx_selfcheck_note_pad(0, word, s[0], s[1], s[2], s[3], mode == 1);
}

void sample_pad_into_sio()
{
    uint16_t mash = 0xFFFF;
    // The override replaces the whole sample: only slot 0 is written, and no device is read for
    // the others.
    if (psx_selfcheck_mash_override(&mash)) {
        psx_local_mouse_reset();
        apply_input_override_to_sio(mash);
        return;
    }
    const int n = g_offline_pad_count < 1 ? 1 : g_offline_pad_count > 5 ? 5 : g_offline_pad_count;
    const bool consumer = psx_start_consumer_enabled() != 0;
    const uint32_t frame = consumer ? psx_start_consumer_offline_frame() : 0;
    PadExtOps ops{};
    ops.guard_active = op_guard_active;
    ops.capture_local = op_capture_local;
    ops.source_sample = pad_ext_source_sample;
    ops.source_release = pad_ext_source_release;
    ops.source_resolve = pad_ext_source_resolve;
    ops.mouse_reset = op_mouse_reset;
    ops.mouse_fold = op_mouse_fold;
    for (int slot = 0; slot < n; ++slot) {
        PsxNetPad pad{};
        // A slot with nothing to report gets no update in this pass.
        if (!pad_ext_resolve(&ops, slot, &pad)) continue;
        if (multitap_digital_only(slot)) sio_set_pad_config_capable(slot, 0);
        sio_set_pad_state_slot(slot, pad.buttons);
        sio_set_pad_sticks(slot, pad.sticks[0], pad.sticks[1], pad.sticks[2], pad.sticks[3]);
        sio_request_pad_type(slot, pad.analog);
        psx_selfcheck_note_pad(slot, pad.buttons, pad.sticks[0], pad.sticks[1], pad.sticks[2],
                               pad.sticks[3], pad.analog);
        if (consumer) psx_start_consumer_note(slot, frame, pad.buttons);
        if (slot == 0 && psx_start_bisect_enabled()) {
            const PlayerInput& p = g_players[0];
            int host_start = 0;
            if (p.device == 2) host_start = sdl3::GetGamepadButton(p.gamepad, sdl3::GAMEPAD_BUTTON_START);
            else if (p.device == 1) host_start = !(psx_keybinds_pad_word(keyboard(), 1) & kStartBit);
            const int cap = !(pad.buttons & kStartBit);
            // Read back after the update, so the log can set the host's Start beside the captured
            // and the stored one. A negative answer counts as not pressed.
            const int32_t back = sio_get_pad_buttons_slot(0);
            psx_start_bisect_log("offline", frame, host_start, cap, cap, back >= 0 && !(back & kStartBit),
                                 1, 0, 0);
        }
    }
}

extern "C" {

// Scales by the stick's distance from the centre, so its direction is kept. Inside the deadzone
// both bytes are 0x80; past it the output length grows from anti_deadzone to full. x = 20000, y =
// 0 with deadzone 8000 and no anti-deadzone gives t = 0.4845, value 15876 and byte 62 + 128 = 190.
int psx_stick_to_dualshock(int16_t x, int16_t y, int deadzone, int anti_deadzone, uint8_t* out_x,
                           uint8_t* out_y)
{
    const int anti = anti_deadzone < 0 ? 0 : anti_deadzone > 32767 ? 32767 : anti_deadzone;
    const int dz = deadzone < 0 ? 0 : deadzone;
    uint8_t bx = 0x80, by = 0x80;
    const double m = std::sqrt((double)x * x + (double)y * y);
    // A deadzone of 32767 or more is turned away here, as the divisor below would be zero or
    // negative.
    if (dz < 32767 && m > dz && (x != 0 || y != 0)) {
        double t = ((m < 32767.0 ? m : 32767.0) - dz) / (32767.0 - dz);
        t = t < 0.0 ? 0.0 : t > 1.0 ? 1.0 : t;
        const double s = ((32767.0 - anti) * t + anti) / m;
        auto to_byte = [](double v) {
            long r = std::lround(v);  // halves away from zero
            r = r < -32768 ? -32768 : r > 32767 ? 32767 : r;
            // The shift maps -32768..32767 to -128..127, and adding 128 gives 0..255.
            return (uint8_t)((r >> 8) + 128);
        };
        bx = to_byte(x * s);
        by = to_byte(y * s);
    }
    if (out_x) *out_x = bx;
    if (out_y) *out_y = by;
    return 0;
}

// Works through the callbacks alone. Returns 1 when pad was filled and 0 when the slot has nothing
// to report. A mod source comes first, and local presses are joined to its buttons.
int pad_ext_resolve(const PadExtOps* ops, int slot, PsxNetPad* pad)
{
    const int guard = ops->guard_active ? ops->guard_active(ops->user) : 0;
    PSXModControllerState state{};
    int released = 0;
    if (ops->source_sample && ops->source_sample(ops->user, slot, &state, &released) == 1) {
        // A released source ends the slot's sample at once: local input is not read in that pass
        // and the mouse is not folded in.
        if (released) {
            ops->source_release(ops->user, slot, pad);
            if (slot == 0) ops->mouse_reset(ops->user);
            return 1;
        }
        PsxNetPad local{};
        const int has_local = ops->capture_local(ops->user, slot, &local);
        pad->buttons = (uint16_t)state.buttons;
        if (has_local) pad->buttons &= local.buttons;
        ops->source_resolve(ops->user, slot, &state, guard, pad);
    } else if (!ops->capture_local(ops->user, slot, pad)) {
        if (slot == 0) ops->mouse_reset(ops->user);
        return 0;
    }
    // The mouse belongs to slot 0 alone, and under the guard it is reset instead of added to the
    // pad.
    if (slot == 0) {
        if (guard) ops->mouse_reset(ops->user);
        else ops->mouse_fold(ops->user, pad);
    }
    return 1;
}

}  // extern "C"
