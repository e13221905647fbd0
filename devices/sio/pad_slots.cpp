// The pad slot state and the multitap settings.
#include "devices/sio/pad_slots.h"

#include <cstring>

#include "devices/sio/sio_internal.h"

namespace sio {

// Holds the shared state that the byte-by-byte pad protocol reads and updates, and the calls that
// feed it from outside. Setters store input, mode and connection per slot; the protocol builds its
// replies from them and writes back motor values, configuration mode and mode locks. Multitap
// settings decide which slots sit behind the tap, and so which may be analog or configurable. That
// permission is checked when a setter runs, so the multitap settings belong before the per-slot
// ones.
PadProtocol g_pad;
PadSlotState g_slots;
int32_t g_multitap_enabled = 0;
int32_t g_multitap_port = 0;
int32_t g_multitap_analog = 0;

int pad_tap_port(void) { return g_multitap_enabled ? (g_multitap_port == 1 ? 1 : 0) : -1; }
// Meaningful only while the multitap is on; it does not check that itself, so callers test the
// setting first.
int pad_direct_slot(void) { return g_multitap_port == 1 ? 0 : 4; }

// With all three cleared, the next poll of the tap gets the first pad's ordinary reply, and the
// exchange of modes starts again from there.
void pad_mtap_modes_clear(void)
{
    for (int p = 0; p < 2; p++) {
        g_pad.mtap_next_mode[p] = 0;
        g_pad.mtap_req_this[p] = 0;
        g_pad.mtap_returned[p] = 0;
    }
}

// Abandons the transfer but keeps the multitap modes, because a mode chosen at the end of one poll
// selects the reply to the next.
void pad_protocol_reset(void)
{
    g_pad.state = 0;
    g_pad.len = g_pad.idx = g_pad.cmd = 0;
}

void pad_slots_init(void)
{
    PadSlotState& s = g_slots;
    for (int n = 0; n < 5; n++) {
        s.buttons[n] = 0xFFFF;
        std::memset(s.stick[n], 0x80, 4);
        s.analog[n] = s.in_config[n] = s.analog_locked[n] = 0;
        s.type_req[n] = -1;
        s.supports_config[n] = 1;
        s.rumble_small[n] = s.rumble_large[n] = 0;
        // 0xFF is neither 0 nor 1, so poll bytes drive no motor until the game maps them with
        // command 0x4D.
        std::memset(s.rumble_map[n], 0xFF, 6);
    }
    s.connected = 0;
    // The whole record is replaced below, so the legacy setting is carried across by hand.
    const int32_t legacy = g_pad.legacy_cfg;
    g_pad = PadProtocol{};
    g_pad.legacy_cfg = legacy;
    g_pad.active_logical = -1;
}

}  // namespace sio

using namespace sio;

namespace {

// Tap on port 1: direct slot 0, so 1-4 match. Tap on port 0: direct slot 4, so 0-3 match.
bool on_tap(uint32_t n) { return g_multitap_enabled && n < 5 && (int)n != pad_direct_slot(); }
bool analog_allowed(uint32_t n) { return !on_tap(n) || g_multitap_analog; }

void stop_motors(uint32_t n)
{
    g_slots.rumble_small[n] = 0;
    g_slots.rumble_large[n] = 0;
}

void set_sticks(uint32_t n, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3)
{
    uint8_t* st = g_slots.stick[n];
    st[0] = b0;
    st[1] = b1;
    st[2] = b2;
    st[3] = b3;
}

}  // namespace

extern "C" {

void sio_set_pad_state(uint16_t buttons) { g_slots.buttons[0] = buttons; }
void sio_set_pad_state_slot(uint32_t n, uint16_t buttons)
{
    if (n < 5) g_slots.buttons[n] = buttons;
}
void sio_set_pad_sticks(uint32_t n, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3)
{
    if (n < 5) set_sticks(n, b0, b1, b2, b3);
}

void sio_set_pad_analog(uint32_t n, int analog, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3)
{
    if (n >= 5) return;
    // A request left pending would override this mode at the next address byte.
    g_slots.type_req[n] = -1;
    if (!analog_allowed(n)) {
        g_slots.analog[n] = 0;
        set_sticks(n, 0x80, 0x80, 0x80, 0x80);
        return;
    }
    g_slots.analog[n] = analog ? 1 : 0;
    set_sticks(n, b0, b1, b2, b3);
}

void sio_set_pad_config_capable(uint32_t n, int capable)
{
    if (n >= 5) return;
    const bool cap = capable && analog_allowed(n);
    g_slots.supports_config[n] = cap ? 1 : 0;
    if (!cap) {
        // Without configuration support the commands that leave this mode go unanswered, so the
        // pad would keep reporting 0xF3.
        g_slots.in_config[n] = 0;
        stop_motors(n);
    }
}

void sio_set_pad_connected(uint32_t n, int on)
{
    if (n >= 5) return;
    if (on) {
        g_slots.connected |= (uint8_t)(1u << n);
    } else {
        g_slots.connected &= (uint8_t)~(1u << n);
        stop_motors(n);
    }
}

void sio_connect_pad(uint32_t n) { sio_set_pad_connected(n, 1); }

void sio_request_pad_type(uint32_t n, int analog)
{
    if (n >= 5) return;
    const int wanted = (analog && analog_allowed(n)) ? 1 : 0;
    // Asking for the current mode also withdraws an earlier request: on a digital pad, analog then
    // digital leaves -1. A pending request waits while the pad is locked or in configuration mode.
    g_slots.type_req[n] = wanted == g_slots.analog[n] ? -1 : (int8_t)wanted;
}

uint16_t sio_get_pad_buttons(void) { return g_slots.buttons[0]; }
// The wider signed result keeps -1 distinct from 0xFFFF, no buttons pressed.
int32_t sio_get_pad_buttons_slot(uint32_t n) { return n < 5 ? g_slots.buttons[n] : -1; }
int sio_get_pad_connected(uint32_t n) { return n < 5 ? (g_slots.connected >> n) & 1 : 0; }
int sio_get_pad_analog(uint32_t n) { return n < 5 ? g_slots.analog[n] : 0; }

void sio_get_pad_sticks(uint32_t n, uint8_t out[4])
{
    if (!out) return;
    if (n < 5)
        std::memcpy(out, g_slots.stick[n], 4);
    else
        std::memset(out, 0x80, 4);
}

uint8_t sio_get_pad_rumble(uint32_t n, uint8_t* small_motor, uint8_t* large_motor)
{
    uint8_t s = 0, l = 0;
    // Also the range check: a slot above 4 counts as unconnected, so the arrays are not indexed.
    if (sio_get_pad_connected(n)) {
        s = g_slots.rumble_small[n];
        l = g_slots.rumble_large[n];
    }
    if (small_motor) *small_motor = s;
    if (large_motor) *large_motor = l;
    return s;
}

void sio_set_multitap(int on)
{
    g_multitap_enabled = on ? 1 : 0;
    if (!on) pad_mtap_modes_clear();
}
int sio_get_multitap(void) { return g_multitap_enabled; }

void sio_set_multitap_port(int port)
{
    g_multitap_port = port == 1 ? 1 : 0;
    pad_mtap_modes_clear();
}
int sio_get_multitap_port(void) { return g_multitap_port; }

void sio_set_multitap_analog(int on) { g_multitap_analog = on ? 1 : 0; }
int sio_get_multitap_analog(void) { return g_multitap_analog; }

int sio_pad_on_multitap(uint32_t n) { return on_tap(n) ? 1 : 0; }

void sio_set_legacy_cfg(int on)
{
    g_pad.legacy_cfg = on ? 1 : 0;
    // Legacy replies never change this flag, so a pad left in configuration mode could not get
    // out.
    std::memset(g_slots.in_config, 0, sizeof g_slots.in_config);
}
int sio_get_legacy_cfg(void) { return g_pad.legacy_cfg; }

void sio_netplay_canonicalize_session_pads(int players)
{
    g_multitap_enabled = players >= 3 ? 1 : 0;
    pad_protocol_reset();
    pad_mtap_modes_clear();
    // The transfer was just reset, so the port must not go on treating a pad as mid-conversation.
    if (g_port.active_device == kPad) g_port.active_device = kNoDevice;

    // Slots 0 and 1 are connected even for one player; four players give 0x0F.
    uint8_t connected = 0x03;
    if (players > 2) connected |= 1u << 2;
    if (players > 3) connected |= 1u << 3;
    if (players > 4) connected |= 1u << 4;
    g_slots.connected = connected;

    for (uint32_t n = 0; n < 5; n++) {
        g_slots.buttons[n] = 0xFFFF;
        g_slots.analog[n] = 0;
        set_sticks(n, 0x80, 0x80, 0x80, 0x80);
        g_slots.in_config[n] = 0;
        g_slots.type_req[n] = -1;
        stop_motors(n);
        if (connected & (1u << n)) {
            g_slots.analog_locked[n] = 0;
            std::memset(g_slots.rumble_map[n], 0xFF, 6);
        }
    }

    const bool few = players < 3, analog = g_multitap_analog != 0;
    // Slot 0 is direct when the tap is on port 1, slot 4 when it is on port 0; slots 1-3 are
    // behind it either way. Five players, port 1, no analog permission: 1, 0, 0, 0, 0.
    g_slots.supports_config[0] = (few || g_multitap_port == 1 || analog) ? 1 : 0;
    g_slots.supports_config[1] = (few || analog) ? 1 : 0;
    for (uint32_t n = 2; n < 4; n++)
        if (connected & (1u << n)) g_slots.supports_config[n] = analog ? 1 : 0;
    if (connected & (1u << 4)) g_slots.supports_config[4] = (analog || g_multitap_port != 1) ? 1 : 0;
}

const PadSlotState* sio_pad_slots(void) { return &g_slots; }

}  // extern "C"
