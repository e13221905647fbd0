// The five pad slots the front end, start-up, netplay and input replay feed, and
// the multitap and pad-configuration settings. Slot numbers above 4 are ignored,
// or answered with the neutral value noted.
//
// Multitap on the second port (port 1): slot 0 is direct on the first port and
// slots 1-4 sit on the tap. On the first port (port 0): slots 0-3 on the tap and
// slot 4 direct on the second port.
#pragma once
#include <cstdint>

extern "C" {

// Slot state. Buttons are active-low (bit clear = pressed), sent low byte first;
// sticks are stored left X, left Y, right X, right Y.
typedef struct PadSlotState {
    uint16_t buttons[5];        // 0xFFFF
    uint8_t stick[5][4];        // 0x80
    uint8_t analog[5];          // in analog mode
    uint8_t in_config[5];       // in configuration mode
    uint8_t analog_locked[5];   // the game locked the mode
    int8_t type_req[5];         // mode change for the next poll: -1 none, 0 digital, 1 analog
    uint8_t supports_config[5]; // answers the configuration commands
    uint8_t rumble_small[5];
    uint8_t rumble_large[5];
    uint8_t rumble_map[5][6];   // poll byte j+3 -> 0 small motor, 1 large motor, else none
    uint8_t connected;          // bit n: slot n has a pad
} PadSlotState;

void sio_set_pad_state(uint16_t buttons);  // slot 0
void sio_set_pad_state_slot(uint32_t slot, uint16_t buttons);
void sio_set_pad_sticks(uint32_t slot, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3);
// Mode and sticks; cancels a pending type request. A slot on the multitap
// without multitap analog permission becomes digital with centred sticks.
void sio_set_pad_analog(uint32_t slot, int analog, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3);
// Configuration support only off the multitap or with multitap analog
// permission; without it the slot leaves configuration mode and its motors stop.
void sio_set_pad_config_capable(uint32_t slot, int capable);
void sio_set_pad_connected(uint32_t slot, int on);  // disconnecting stops both motors
void sio_connect_pad(uint32_t slot);
// The wanted mode (analog only where allowed) becomes pending for the next poll,
// or nothing is pending when it equals the current mode.
void sio_request_pad_type(uint32_t slot, int analog);

uint16_t sio_get_pad_buttons(void);  // slot 0
int32_t sio_get_pad_buttons_slot(uint32_t slot);  // -1 beyond 4
int sio_get_pad_connected(uint32_t slot);
int sio_get_pad_analog(uint32_t slot);
void sio_get_pad_sticks(uint32_t slot, uint8_t out[4]);  // 0x80 x 4 beyond 4
// Motor values last sent by the game; both 0 for a slot without a pad. Returns small.
uint8_t sio_get_pad_rumble(uint32_t slot, uint8_t* small_motor, uint8_t* large_motor);

// Turning the multitap off, or moving it, clears its reply modes.
void sio_set_multitap(int on);
int sio_get_multitap(void);
void sio_set_multitap_port(int port);  // 1 = second port, anything else the first
int sio_get_multitap_port(void);
void sio_set_multitap_analog(int on);  // pads on the tap may be analog and configurable
int sio_get_multitap_analog(void);
// The multitap is on and the slot sits behind it.
int sio_pad_on_multitap(uint32_t slot);

// Legacy configuration behaviour (fixed replies, no configuration mode); setting
// it takes every pad out of configuration mode.
void sio_set_legacy_cfg(int on);
int sio_get_legacy_cfg(void);

// The canonical pad layout of a netplay session of `players` players.
void sio_netplay_canonicalize_session_pads(int players);

// Read-only view of the slots.
const PadSlotState* sio_pad_slots(void);

}
