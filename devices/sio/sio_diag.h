// Diagnostic records of the serial port, read by the debug server on the
// emulation thread: an exchange trace, an interrupt log, a memory-card
// transaction log, a card hand-off log, a card read summary, a watch over guest
// stores of card data, and counters. Rings are written at sequence AND
// (size - 1), allocated on first use, and never cleared except where noted.
#pragma once
#include <cstdint>

extern "C" {

enum {
    SIO_TRACE_ENTRIES = 1 << 20,
    SIO_IRQ_ENTRIES = 1 << 20,
    SIO_TXN_ENTRIES = 1 << 16,
    SIO_HANDOFF_ENTRIES = 256,
    SIO_READ_SUMMARY_ENTRIES = 32,
    SIO_DATA_WRITES_ENTRIES = 4096,
};

typedef struct SioTraceEntry {  // 28 bytes
    uint32_t seq;
    uint8_t sent, answered;
    uint8_t card_state_before, card_state_after;
    uint8_t device_before, device_after;
    uint16_t ctrl;
    uint32_t func;
    uint8_t aborted;         // an abort happened during the exchange
    uint8_t tick_countdown;  // capped at 255
    uint8_t in_exception;
    uint8_t ram_7514;
    uint32_t cop0_sr;
    uint8_t parked_state[2];
    uint8_t pad_[2];
} SioTraceEntry;

typedef struct SioIrqEntry {  // 40 bytes
    uint32_t seq;
    uint32_t exchange_seq;
    uint32_t istat_before, istat_after;
    uint32_t card_state, device, ctrl, func, ram_7514;
    uint8_t source;  // 0 tick interrupt, 1 card, 2 pad
    uint8_t port;
    uint8_t delay_class;
    uint8_t pad_;
} SioIrqEntry;

enum {
    SIO_TXN_COMPLETED = 1,
    SIO_TXN_ABORTED_BY_PROBE = 2,
    SIO_TXN_PORT_RESET = 3,
    SIO_TXN_RESUMED_ELSEWHERE = 4,
    SIO_TXN_BAD_COMMAND = 5,
    SIO_TXN_ENDED_MIDWAY = 6,
};

typedef struct SioCardTxn {  // 544 bytes
    uint32_t seq;
    uint32_t first_exchange, last_exchange;
    uint32_t func_start, func_end;
    uint8_t port, command;
    uint16_t sector;  // 0xFFFF until known
    uint16_t acks;
    uint8_t end_state, end_kind;
    uint16_t bytes;
    uint8_t sent[256];
    uint8_t answered[256];
    uint8_t pad_[2];
} SioCardTxn;

enum {
    SIO_HANDOFF_READ_ENDED = 1,
    SIO_HANDOFF_UNMASKED = 2,
    SIO_HANDOFF_MASKED = 3,
    SIO_HANDOFF_CARD_BYTE = 4,
    SIO_HANDOFF_ACK_IRQ = 5,
};

typedef struct SioCardHandoff {  // 32 bytes
    uint8_t kind, value;
    uint16_t imask;
    uint32_t last_store_pc, func, ctrl, stat, card_state;
    uint64_t cycle;
} SioCardHandoff;

typedef struct SioCardReadSummary {
    uint64_t seq, cycle;
    uint32_t func, last_store_pc;
    uint16_t sector;
    uint8_t port, command, checksum, data_idx;
    uint32_t dest;
    uint8_t data[16];
} SioCardReadSummary;

typedef struct SioCardDataWrite {  // 40 bytes
    uint64_t seq, cycle;
    uint32_t addr, last_store_pc, func, value;
    uint16_t card_state;
    uint8_t data_idx, width, port;
    uint8_t pad_[3];
} SioCardDataWrite;

// Per device of an immediate exchange (0 card, 1 pad, 2 none).
typedef struct SioCardArmAudit {
    uint32_t exchanges;
    uint32_t ack_without_irq;
    uint32_t without_ack;
    uint32_t last_ctrl, last_stat_before, last_stat_after, last_countdown;
} SioCardArmAudit;

// Rings: pointer and next index (null before the first entry); result = sequence.
uint32_t sio_get_trace(const SioTraceEntry** ring, uint32_t* index);
uint32_t sio_get_irq_ring(const SioIrqEntry** ring, uint32_t* index);
uint32_t sio_get_card_txns(const SioCardTxn** ring, uint32_t* index, int* open);
const SioCardTxn* sio_get_card_txn_live(void);  // null when none is open
const SioCardHandoff* sio_get_card_handoff(uint32_t* index, uint32_t* count);
uint32_t sio_card_handoff_cap(void);  // 256
int sio_card_handoff_armed(void);

// Counters.
uint32_t sio_get_mc_probe_count(void);
uint32_t sio_get_mc_ack_count(void);
uint32_t sio_get_mc_cmd_count(void);
uint32_t sio_get_mc_read_count(void);
uint32_t sio_get_mc_read_done(void);
uint32_t sio_get_mc_last_caller(void);
uint32_t sio_get_mc_abort_count(void);
uint32_t sio_get_mc_abort_state(void);
uint32_t sio_get_mc_abort_ctrl(void);
uint32_t sio_get_mc_max_state(void);
uint32_t sio_get_tx_writes(void);
uint32_t sio_get_tx_gated(void);  // DATA writes with TX disabled
uint32_t sio_get_last_ctrl_on_tx(void);
uint64_t sio_get_advance_called(void);
uint64_t sio_get_advance_with_work(void);

// For freeze dumps; every output is optional.
void sio_get_freeze_diag(uint32_t* irq_pending, int32_t* countdown, uint32_t* stat, uint32_t* ctrl,
                         uint32_t* card_active);
// 1, 64, shifting, shift cycles left, byte buffered, acknowledge pending,
// acknowledge cycles left, bus owner, byte count, bytes buffered, bytes dropped
// busy, 0, buffered bytes promoted, of them during card traffic, pad bytes
// exchanged while a card read was sending data, 0.
void sio_get_pace_state(uint64_t out[16]);
void sio_get_burst_stats(uint8_t out[80]);  // zeros

void sio_card_arm_audit_record(int device, uint32_t ctrl, uint32_t stat_before, uint32_t stat_after, int armed,
                               uint32_t countdown);
void sio_get_card_arm_audit(SioCardArmAudit out[3]);
uint32_t sio_get_card_arm_countdown_after(void);

// The first 32 card reads.
void card_read_summary_record(uint8_t port, uint8_t command, uint16_t sector, uint8_t checksum, uint8_t data_idx,
                              const uint8_t* data);
uint32_t card_read_summary_get(SioCardReadSummary out[SIO_READ_SUMMARY_ENTRIES]);  // count
void card_read_summary_reset(void);
void card_read_summary_set_dest(uint32_t address);

// Watch for the guest store of a card data byte it just read.
void card_data_writes_arm(uint8_t byte, uint32_t card_state, int32_t data_idx, uint32_t port);
uint32_t card_data_writes_get(const SioCardDataWrite** ring, uint64_t* total, uint32_t* index);
void card_data_writes_reset(void);

}
