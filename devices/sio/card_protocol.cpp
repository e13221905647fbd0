// The memory card's side of a card transfer: read ('R'), write ('W') and get-ID
// ('S') commands, one state per byte. A write that arrives whole with a good
// checksum goes to the image and the card file at once.
#include <cstring>

#include "debug/debug_server.h"
#include "devices/sio/memcard.h"
#include "devices/sio/sio.h"
#include "devices/sio/sio_diag.h"
#include "devices/sio/sio_internal.h"
#include "runtime/cycles.h"

using namespace sio;

namespace {

// Plays the card's half of a serial transfer as a state machine that takes one byte from the
// console and prepares one reply. The first byte latches the slot, the second picks the command,
// and the state then walks through the read, write or get-ID sequence until a byte goes
// unacknowledged, which ends the transfer. Sector data passes through the record's own buffer,
// filled from the card store before a read is sent and handed to it once a write's checksum has
// arrived. A separate query tells callers whether a transfer is still making progress.
Port& P = g_port;
CardProtocol& M = g_mc;

constexpr uint8_t kRead = 'R', kGetId = 'S', kWrite = 'W';
constexpr uint64_t kHoldCycles = 5644800;  // ten NTSC frames

bool s_hold_armed = false;
uint32_t s_hold_seq = 0;
uint64_t s_hold_cycle = 0;

// The checksum covers the two sector-number bytes as well as the data, so a frame sent to the
// wrong sector does not match.
uint8_t frame_checksum(const CardRecord& c)
{
    uint8_t x = c.msb ^ c.lsb;
    for (uint8_t d : c.data) x ^= d;
    return x;
}

void read_frame(CardRecord& c)
{
    // A sector that cannot be read is sent as 0xFF bytes and the transfer keeps its full length.
    // The even number of 0xFF bytes cancels out in the checksum: for sector 0x0400 it is 0x04 ^
    // 0x00 = 0x04.
    if (c.msb > 3 || memcard_read_sector(M.slot, c.sector, c.data) != 0) std::memset(c.data, 0xFF, sizeof c.data);
    c.checksum = frame_checksum(c);
    c.data_idx = 0;
}

// The end status of a write: 'G' once the frame is in the image and its file.
uint8_t write_frame(const CardRecord& c, uint8_t sent_checksum)
{
    if (c.sector >= MEMCARD_FRAMES) return 0xFF;
    if (sent_checksum != frame_checksum(c)) return 'N';
    if (memcard_write_sector(M.slot, c.sector, c.data) != 0) return 'N';
    memcard_flush(M.slot);
    return 'G';
}

}  // namespace

namespace sio {

CardProtocol g_mc;

// Only the state is cleared. The flag byte must survive, since it is the reply to the next
// command.
void mc_set_idle(CardRecord& r) { r.state = 0; }

bool mc_any_in_txn(void) { return mc_in_txn(M.live) || mc_in_txn(M.parked[0]) || mc_in_txn(M.parked[1]); }

void mc_protocol_init(void)
{
    M.live = CardRecord{};
    M.live.flag = 0x08;
    M.slot = 0;
    for (CardRecord& r : M.parked) {
        r = CardRecord{};
        r.flag = 0x08;
    }
}

void mc_count_abort(void)
{
    // Records the live state, so it has to run before that state is set to idle.
    M.aborts++;
    M.abort_state = M.live.state;
    M.abort_ctrl = P.ctrl;
}

void mc_process_byte(uint8_t b)
{
    CardRecord& c = M.live;
    bool ack = true;
    uint8_t out = 0x00;
    uint8_t end_kind = 0;
    const uint32_t state = c.state;
    switch (state) {
    case 0:
        M.probes++;
        M.last_caller = g_debug_current_func_addr;
        // The slot is latched here and used for the rest of the transfer, even if the port's
        // selection changes meanwhile.
        M.slot = P.selected_slot;
        out = 0xFF;
        if (memcard_is_present(M.slot)) {
            c.state = 1;
            diag_txn_open(M.slot);
        } else {
            // Without a card there is no acknowledge and no diagnostic transaction is opened, so
            // none is closed below.
            ack = false;
        }
        break;
    case 1:
        M.cmds++;
        if (b == kRead || b == kGetId || b == kWrite) {
            c.cmd = b;
            out = c.flag;
            c.state = 2;
            diag_txn_set(b, 0xFFFF);
        } else {
            out = 0xFF;
            ack = false;
            end_kind = SIO_TXN_BAD_COMMAND;
        }
        break;
    case 2: out = 0x5A; c.state = 3; break;
    case 3: out = 0x5D; c.state = c.cmd == kGetId ? 19 : 4; break;
    case 4: c.msb = b; c.state = 5; break;
    case 5:
        c.lsb = b;
        // The high byte comes first: 0x01 then 0x23 gives sector 0x0123, or 291.
        c.sector = (uint16_t)(c.msb << 8 | c.lsb);
        diag_txn_set(c.cmd, c.sector);
        c.data_idx = 0;
        if (c.cmd == kRead) {
            M.reads_started++;
            // The whole frame and its checksum are taken now, so a change to the card during the
            // transfer cannot mix two versions.
            read_frame(c);
            c.state = 6;
        } else {
            out = c.msb;
            c.state = 13;
        }
        break;
    case 6: out = 0x5C; c.state = 7; break;
    case 7: out = 0x5D; c.state = 8; break;
    case 8: out = c.msb; c.state = 9; break;
    case 9: out = c.lsb; c.data_idx = 0; c.state = 10; break;
    case 10:
        // Keeps the index inside the buffer whatever the record holds.
        if (c.data_idx < 0 || c.data_idx >= 128) c.data_idx = 0;
        out = c.data[c.data_idx++];
        if (c.data_idx == 128) c.state = 11;
        break;
    case 11: out = c.checksum; c.state = 12; break;
    case 12:
        card_read_summary_record((uint8_t)M.slot, c.cmd, c.sector, c.checksum, (uint8_t)c.data_idx, c.data);
        M.reads_done++;
        out = c.sector >= MEMCARD_FRAMES ? 0xFF : 'G';
        ack = false;
        end_kind = SIO_TXN_COMPLETED;
        break;
    case 13:
        // The first data byte arrives while the low sector byte is still being echoed, so state 14
        // collects only the remaining 127.
        c.data[0] = b;
        c.data_idx = 1;
        out = c.lsb;
        c.state = 14;
        break;
    case 14:
        if (c.data_idx < 1 || c.data_idx >= 128) c.data_idx = 1;
        c.data[c.data_idx++] = b;
        if (c.data_idx == 128) c.state = 15;
        break;
    // From here the checksum field holds the write's end status, which state 18 sends.
    case 15: c.checksum = write_frame(c, b); c.state = 16; break;
    case 16: out = 0x5C; c.state = 17; break;
    case 17: out = 0x5D; c.state = 18; break;
    case 18:
        // The flag is cleared whatever the end status was, and stays so until the protocol is
        // initialised again.
        c.flag = 0x00;
        out = c.checksum;
        ack = false;
        end_kind = SIO_TXN_COMPLETED;
        break;
    case 19: out = 0x04; c.state = 20; break;
    case 20: out = 0x00; c.state = 21; break;
    case 21: out = 0x00; c.state = 22; break;
    case 22:
        out = 0x80;
        ack = false;
        end_kind = SIO_TXN_COMPLETED;
        break;
    default:
        out = 0xFF;
        ack = false;
        end_kind = SIO_TXN_ENDED_MIDWAY;
        break;
    }
    // Each ending goes through here, so the next byte is taken as the start of a new transfer.
    if (!ack) c.state = 0;
    if (c.state > M.max_state) M.max_state = c.state;
    if (ack) M.acks++;
    P.rx_data = out;
    if (ack) P.stat |= STAT_ACK;
    P.stat |= STAT_TX_READY | STAT_RX_READY | STAT_TX_DONE;
    // The byte is logged before the close so that the last one still belongs to its transaction.
    diag_txn_byte(b, out, ack);
    if (end_kind) diag_txn_close(end_kind);
}

}  // namespace sio

extern "C" {

int sio_card_protocol_active(void) { return mc_any_in_txn() ? 1 : 0; }

int sio_hold_present_for_card(void)
{
    if (!mc_any_in_txn()) {
        s_hold_armed = false;
        return 0;
    }
    const uint32_t seq = sio_get_seq();
    const uint64_t now = psx_get_cycle_count();
    // Each change of the sequence number restarts the window. If it stands still for kHoldCycles
    // the hold lapses, and stays lapsed until the number moves or the transfer ends.
    if (!s_hold_armed || seq != s_hold_seq) {
        s_hold_armed = true;
        s_hold_seq = seq;
        s_hold_cycle = now;
        return 1;
    }
    return now - s_hold_cycle < kHoldCycles ? 1 : 0;
}

}  // extern "C"

namespace sio {
// Makes the next query open a fresh window rather than measure from an old cycle count.
void diag_hold_reset(void) { s_hold_armed = false; }
}  // namespace sio
