// State shared by the serial port's files: the registers and pacing, the pad
// protocol, the card protocol, and the hooks into the diagnostics.
#pragma once
#include <cstdint>

#include "devices/sio/pad_slots.h"

namespace sio {

constexpr int32_t kShiftCycles = 1088;
constexpr int32_t kAckDelay = 170;
constexpr int32_t kImmediateAckDelay = 1258;

enum Device : int32_t { kNoDevice = 0, kPad = 1, kCard = 2 };

enum : uint16_t {
    STAT_TX_READY = 1u << 0,
    STAT_RX_READY = 1u << 1,
    STAT_TX_DONE = 1u << 2,
    STAT_ACK = 1u << 7,
    STAT_IRQ = 1u << 9,
};
enum : uint16_t {
    CTRL_TX_ENABLE = 1u << 0,
    CTRL_SELECT = 1u << 1,
    CTRL_ACK = 1u << 4,
    CTRL_RESET = 1u << 6,
    CTRL_ACK_IRQ = 1u << 12,
    CTRL_PORT = 1u << 13,
};

struct Port {
    uint8_t tx_data, rx_data;
    uint16_t stat, mode, ctrl, baud;
    int32_t active_device;
    uint32_t selected_slot;

    uint32_t shift_active;
    uint8_t shift_byte;
    int32_t shift_remaining;
    uint32_t shift_ack_irq_en;
    uint32_t tx_buffered;
    uint8_t tx_buffer;
    uint32_t tx_buffer_ack_irq_en;
    uint32_t pending_ack;
    int32_t ack_remaining;
    uint32_t pending_ack_irq_en;
    int32_t ack_visible_reads;
    uint32_t bus_owner;       // 1 card (0x81), 2 pad (0x01), 3 other
    uint32_t bus_byte_index;  // bytes sent in this transfer
    uint32_t timing_active;   // a shift or acknowledge is in flight
    uint32_t irq_pending;     // byte-done interrupt counted in ticks (restored savestates only)
    int32_t irq_countdown;

    // The last acknowledge interrupt scheduled (savestate diagnostics).
    uint8_t last_irq_source;  // 1 card, 2 pad
    uint8_t last_irq_port;
    uint8_t last_irq_delay;   // 170
    uint8_t last_irq_card_state;
};
extern Port g_port;

struct PadProtocol {
    uint32_t state;  // 0 idle, 1 addressed, 2 answering
    uint8_t response[36];
    uint8_t len, idx, cmd;
    int32_t active_logical;  // addressed slot, -1 none
    uint8_t mtap_addr;       // 1 plain pad or the tap's first pad, 2-4 the tap's others
    int32_t mtap_next_mode[2];  // by port: 0 single, 1 all four pads, 2 short
    int32_t mtap_req_this[2];
    int32_t mtap_returned[2];
    int32_t legacy_cfg;
};
extern PadProtocol g_pad;
extern PadSlotState g_slots;
extern int32_t g_multitap_enabled;
extern int32_t g_multitap_port;
extern int32_t g_multitap_analog;

struct CardRecord {
    uint32_t state;  // 0 idle, 1-22 inside a transaction
    uint8_t cmd;
    uint16_t sector;
    uint8_t msb, lsb;
    uint8_t data[128];
    int32_t data_idx;
    uint8_t checksum;  // checksum of a read, end status of a write
    uint8_t flag;
};

struct CardProtocol {
    CardRecord live;
    uint32_t slot;  // slot of the live transaction
    CardRecord parked[2];
    uint32_t probes, acks, cmds, reads_started, reads_done;
    uint32_t aborts, abort_state, abort_ctrl, max_state, last_caller;
};
extern CardProtocol g_mc;

// Pad and card protocols: answer in rx_data, ACK request in STAT bit 7,
// STAT bits 0-2 set.
void pad_process_byte(uint8_t b);
void pad_protocol_reset(void);  // idle, keeps the multitap reply modes
void pad_slots_init(void);
void pad_mtap_modes_clear(void);
uint8_t pad_id(int slot);
int pad_tap_port(void);  // the multitap's port, -1 when it is off
int pad_direct_slot(void);

void mc_process_byte(uint8_t b);
void mc_protocol_init(void);
void mc_set_idle(CardRecord& r);
inline bool mc_in_txn(const CardRecord& r) { return r.state != 0; }
bool mc_any_in_txn(void);

// Counts an abort of the live card transaction (state and CTRL are recorded).
void mc_count_abort(void);

// Pacing.
void sio_pace_drop(void);

// Routing of one exchanged byte.
void sio_process_byte(uint8_t b);

// Diagnostics hooks (sio_diag.cpp).
void diag_exchange(uint8_t sent, uint8_t answered, uint8_t card_before, uint8_t device_before,
                   uint32_t aborts_before);
void diag_irq(uint8_t source, uint8_t port, uint8_t delay_class, uint32_t istat_before);
void diag_txn_open(uint32_t port);
void diag_txn_byte(uint8_t sent, uint8_t answered, bool ack);
void diag_txn_set(uint8_t command, uint16_t sector);
void diag_txn_close(uint8_t end_kind);
bool diag_txn_is_open(void);
void diag_txn_forget(void);
void diag_handoff(uint8_t kind, uint8_t value);
void diag_handoff_arm(void);
void diag_pace_buffered(void);
void diag_pace_dropped(void);
void diag_pace_promoted(bool card_traffic);
void diag_tx_write(uint32_t ctrl, bool gated);
void diag_advance(bool with_work);
uint32_t diag_exchange_seq(void);
void diag_set_exchange_seq(uint32_t seq);
void diag_hold_reset(void);

}  // namespace sio
