// Controller protocol: digital pads (ID 0x41), analog pads (0x73) with a
// configuration mode (0xF3) and two motors, and a four-pad multitap on one port.
// Each call answers one byte of a pad transfer; the first answer byte goes out
// with the command byte.
#include <cstring>

#include "devices/sio/sio_internal.h"

using namespace sio;

namespace {

Port& P = g_port;
PadProtocol& D = g_pad;
PadSlotState& S = g_slots;

// Fixed configuration-mode replies (the first byte goes with the command).
constexpr uint8_t kReply44[8] = {0xF3, 0x5A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
constexpr uint8_t kReply46[8] = {0xF3, 0x5A, 0x00, 0x00, 0x01, 0x02, 0x00, 0x0A};
constexpr uint8_t kReply47[8] = {0xF3, 0x5A, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00};
constexpr uint8_t kReply4C[8] = {0xF3, 0x5A, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00};
constexpr uint8_t kReply4F[8] = {0xF3, 0x5A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

bool connected(int slot) { return slot >= 0 && slot < 5 && ((S.connected >> slot) & 1); }

int port_index() { return P.selected_slot <= 1 ? (int)P.selected_slot : -1; }

// This transfer is the multitap's first-pad poll on the multitap's port.
bool tap_poll()
{
    const int port = port_index();
    return port >= 0 && port == pad_tap_port() && D.mtap_addr == 1 && D.cmd == 0x42;
}

void put(const uint8_t* bytes, int n)
{
    std::memcpy(D.response, bytes, (size_t)n);
    D.len = (uint8_t)n;
}

// Sticks go out right X, right Y, left X, left Y.
uint8_t* put_sticks(uint8_t* p, int slot)
{
    const uint8_t* st = S.stick[slot];
    *p++ = st[2];
    *p++ = st[3];
    *p++ = st[0];
    *p++ = st[1];
    return p;
}

// ID 5A buttons [sticks]
void put_pad_read(int slot, bool sticks)
{
    uint8_t* p = D.response;
    *p++ = pad_id(slot);
    *p++ = 0x5A;
    *p++ = (uint8_t)S.buttons[slot];
    *p++ = (uint8_t)(S.buttons[slot] >> 8);
    if (sticks) p = put_sticks(p, slot);
    D.len = (uint8_t)(p - D.response);
}

// First slot of the tap: 1 on the second port, 0 on the first.
int tap_first_slot() { return pad_tap_port() == 1 ? 1 : 0; }

void put_tap_all()
{
    uint8_t* p = D.response;
    *p++ = 0x80;
    *p++ = 0x5A;
    for (int k = 0; k < 4; k++) {
        const int slot = tap_first_slot() + k;
        if (!connected(slot)) {
            std::memset(p, 0xFF, 8);
            p += 8;
            continue;
        }
        *p++ = pad_id(slot);
        *p++ = 0x5A;
        *p++ = (uint8_t)S.buttons[slot];
        *p++ = (uint8_t)(S.buttons[slot] >> 8);
        if (S.analog[slot] || S.in_config[slot]) {
            p = put_sticks(p, slot);
        } else {
            std::memset(p, 0xFF, 4);
            p += 4;
        }
    }
    D.len = (uint8_t)(p - D.response);
}

void put_tap_short()
{
    const int slot = tap_first_slot();
    const uint8_t r[3] = {0x80, 0x5A, connected(slot) ? pad_id(slot) : (uint8_t)0xFF};
    put(r, 3);
}

void reset_answer()
{
    pad_protocol_reset();
    P.rx_data = 0xFF;
}

void apply_type_requests()
{
    for (int n = 0; n < 5; n++) {
        if (S.type_req[n] < 0 || S.in_config[n] || S.analog_locked[n]) continue;
        S.analog[n] = S.type_req[n] ? 1 : 0;
        S.type_req[n] = -1;
    }
}

void transfer_ended()
{
    if (!tap_poll()) return;
    const int port = port_index();
    D.mtap_next_mode[port] = !D.mtap_req_this[port] ? 0 : D.mtap_returned[port] == 1 ? 2 : 1;
}

// State 0: the address byte. Returns whether a pad answers.
bool on_address(uint8_t b)
{
    apply_type_requests();
    const int port = port_index();
    const int tap = pad_tap_port();
    int slot = -1;
    uint8_t addr = 1;
    if (b == 0x01 && port >= 0) {
        if (tap < 0)
            slot = connected(port) ? port : -1;
        else if (port != tap)
            slot = connected(pad_direct_slot()) ? pad_direct_slot() : -1;
        else
            slot = port;  // the tap answers; a missing pad shows at the command
    } else if (b >= 0x02 && b <= 0x04 && tap >= 0 && port == tap) {
        slot = tap == 1 ? b : b - 1;
        addr = b;
    }
    if (slot < 0) return false;
    D.active_logical = slot;
    D.mtap_addr = addr;
    D.state = 1;
    P.rx_data = 0xFF;
    return true;
}

// State 1: the command byte. Builds the reply; returns whether it answers.
bool on_command(uint8_t c)
{
    const int port = port_index();
    D.cmd = c;
    D.idx = 1;
    if (port >= 0) D.mtap_req_this[port] = 0;

    if (tap_poll()) {
        const int mode = D.mtap_next_mode[port];
        if (mode == 1 || mode == 2) {
            if (mode == 1)
                put_tap_all();
            else
                put_tap_short();
            D.mtap_returned[port] = mode;
            return true;
        }
        D.mtap_returned[port] = 0;
    }

    const int s = D.active_logical;
    if (!connected(s)) return false;
    const bool analog = S.analog[s] != 0, config = S.in_config[s] != 0;
    if (c == 0x42) {
        put_pad_read(s, analog || config);
        return true;
    }
    if (!S.supports_config[s]) return false;
    if (c == 0x43) {
        if (D.legacy_cfg || config) {
            put(kReply44, 8);  // F3 5A and six zeros
        } else {
            put_pad_read(s, analog);
        }
        return true;
    }
    const bool table = D.legacy_cfg ? (c == 0x45 || c == 0x46 || c == 0x47 || c == 0x4C || c == 0x4D)
                                    : config && (c == 0x44 || c == 0x45 || c == 0x46 || c == 0x47 ||
                                                 c == 0x4C || c == 0x4D || c == 0x4F);
    if (!table) return false;
    switch (c) {
    case 0x44: put(kReply44, 8); break;
    case 0x45: {
        const uint8_t r[8] = {0xF3, 0x5A, 0x03, (uint8_t)(analog ? 1 : 0), 0x01, 0x02, 0x01, 0x00};
        put(r, 8);
        break;
    }
    case 0x46: put(kReply46, 8); break;
    case 0x47: put(kReply47, 8); break;
    case 0x4C: put(kReply4C, 8); break;
    case 0x4D:
        put(kReply44, 8);
        if (!D.legacy_cfg) std::memcpy(D.response + 2, S.rumble_map[s], 6);
        break;
    default: put(kReply4F, 8); break;
    }
    return true;
}

// State 2: byte b arrives while answer byte idx is due. Returns whether to ACK.
bool on_answer(uint8_t b)
{
    const int i = D.idx;
    const int port = port_index();
    if (i == 1 && tap_poll()) D.mtap_req_this[port] = b == 0x01;
    const int s = D.active_logical;
    if (s >= 0 && s < 5) {
        if (i >= 2 && i <= 7) {
            uint8_t& m = S.rumble_map[s][i - 2];
            if (D.cmd == 0x42) {
                if (m == 1)
                    S.rumble_large[s] = b;
                else if (m == 0)
                    S.rumble_small[s] = b;
            } else if (D.cmd == 0x4D) {
                m = b;
            }
        }
        if (!D.legacy_cfg) {
            if (D.cmd == 0x43 && i == 2) S.in_config[s] = b == 0x01;
            if (D.cmd == 0x44 && i == 2) {
                S.analog[s] = b == 0x01;
                S.type_req[s] = -1;
            }
            if (D.cmd == 0x44 && i == 3) {
                if (b == 0x02) S.analog_locked[s] = 0;
                if (b == 0x03) S.analog_locked[s] = 1;
            }
        }
    }
    if (i >= D.len) {
        transfer_ended();
        reset_answer();
        return false;
    }
    P.rx_data = D.response[i];
    D.idx = (uint8_t)(i + 1);
    if (D.idx < D.len) return true;
    transfer_ended();
    D.state = 0;
    return false;
}

}  // namespace

namespace sio {

uint8_t pad_id(int slot)
{
    if (S.in_config[slot]) return 0xF3;
    return S.analog[slot] ? 0x73 : 0x41;
}

void pad_process_byte(uint8_t b)
{
    bool ack = false;
    switch (D.state) {
    case 0:
        ack = on_address(b);
        if (!ack) reset_answer();
        break;
    case 1:
        ack = on_command(b);
        if (ack) {
            P.rx_data = D.response[0];
            D.state = 2;
        } else {
            reset_answer();
        }
        break;
    default:
        ack = on_answer(b);
        break;
    }
    if (ack) P.stat |= STAT_ACK;
    P.stat |= STAT_TX_READY | STAT_RX_READY | STAT_TX_DONE;
}

}  // namespace sio
