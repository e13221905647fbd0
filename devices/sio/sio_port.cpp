// SIO0 registers, the paced byte exchange and its acknowledge, the routing of
// each byte to the pad or memory-card protocol, and the CTRL strobes.
//
// A byte written to DATA shifts for 1088 cycles; then the device's answer lands
// in RX, and a device that wants the next byte gets its /ACK 170 cycles later,
// which interrupts when the captured or current CTRL bit 12 is set. One more byte
// may wait behind the one shifting; a third is dropped.
#include <climits>
#include <cstdlib>

#include "debug/debug_server.h"
#include "debug/event_ring.h"
#include "devices/sio/memcard.h"
#include "devices/sio/sio.h"
#include "devices/sio/sio_diag.h"
#include "devices/sio/sio_internal.h"
#include "runtime/interrupts.h"
#include "runtime/device_schedule.h"

namespace sio {
// Moves bytes between the CPU-side registers and the emulated devices. A DATA write starts or
// queues a shift; sio_advance() or sio_tick() uses up cycles in pace_walk(), which finishes the
// shift through sio_process_byte() and route(), and later fires the acknowledge. The port's state
// sits in g_port, and g_mc holds the card record in use along with one parked for each port.
// timing_active tells sio_advance() whether there is anything to walk, so code that starts or
// drops pacing must keep it in step. sio_init() must run first, because it sets the idle register
// values.
Port g_port;
}

using namespace sio;

namespace {

enum : uint32_t {
    REG_DATA = 0x1F801040,
    REG_STAT = 0x1F801044,
    REG_MODE = 0x1F801048,
    REG_CTRL = 0x1F80104A,
    REG_BAUD = 0x1F80104E,
};

uint32_t s_access_count = 0;

Port& P = g_port;

// PSX_SIO_PAD_SYNC_RX: pad bytes are exchanged at once (only when it begins with '1').
bool immediate_pad_exchange()
{
    static const bool on = [] {
        const char* v = std::getenv("PSX_SIO_PAD_SYNC_RX");
        return v && v[0] == '1';
    }();
    return on;
}

void count_access()
{
    if ((++s_access_count & 1023) == 0) debug_server_poll();
}

uint32_t port_from_ctrl() { return (P.ctrl & CTRL_PORT) ? 1u : 0u; }

void raise_line7(uint8_t source, uint8_t delay_class, int32_t event_value)
{
    // Must be read before the raise, so that the log shows I_STAT on both sides of it.
    const uint32_t before = i_stat;
    psx_irq_raise(7, 1);
    diag_irq(source, (uint8_t)P.selected_slot, delay_class, before);
    event_ring_record_aux(10, 28, event_value);
}

// Recorded when the acknowledge is scheduled, because the active device and slot may differ by the
// time it fires.
void note_ack_source()
{
    P.last_irq_source = P.active_device == kCard ? 1 : 2;
    P.last_irq_port = (uint8_t)P.selected_slot;
    P.last_irq_delay = (uint8_t)kAckDelay;
    P.last_irq_card_state = (uint8_t)g_mc.live.state;
}

bool card_traffic() { return P.active_device == kCard || P.bus_owner == 1; }

void shift_start(uint8_t b, uint32_t irq_en)
{
    P.shift_active = 1;
    P.shift_byte = b;
    P.shift_remaining = kShiftCycles;
    P.shift_ack_irq_en = irq_en;
}

void ack_fire()
{
    P.pending_ack = 0;
    P.ack_remaining = 0;
    P.stat |= STAT_ACK;
    // Bit 7 stays visible for two STAT reads: each returns the bit, and the second clears it
    // afterwards.
    P.ack_visible_reads = 2;
    if (P.pending_ack_irq_en || (P.ctrl & CTRL_ACK_IRQ)) {
        P.stat |= STAT_IRQ;
        raise_line7(P.last_irq_source, P.last_irq_delay, 0);
        if (card_traffic()) diag_handoff(SIO_HANDOFF_ACK_IRQ, 0);
        if (!P.shift_active && !P.tx_buffered) P.timing_active = 0;
    }
}

void shift_complete()
{
    P.shift_active = 0;
    P.shift_remaining = 0;
    // Cleared first, so that the test below sees this byte's request and not an earlier
    // acknowledge.
    P.stat &= (uint16_t)~STAT_ACK;
    sio_process_byte(P.shift_byte);
    if (P.stat & STAT_ACK) {
        // An acknowledge due on this very cycle goes out before the new one replaces it.
        if (P.pending_ack && P.ack_remaining <= 0) ack_fire();
        P.pending_ack = 1;
        P.ack_remaining = kAckDelay;
        P.pending_ack_irq_en = P.shift_ack_irq_en;
        P.timing_active = 1;
        note_ack_source();
    }
    if (P.tx_buffered) {
        P.tx_buffered = 0;
        shift_start(P.tx_buffer, P.tx_buffer_ack_irq_en);
        diag_pace_promoted(card_traffic());
        // The request now lives in pending_ack, so bit 7 is hidden until ack_fire() sets it.
        P.stat = (uint16_t)((P.stat & ~STAT_ACK) | STAT_RX_READY | STAT_TX_DONE);
    } else {
        P.stat = (uint16_t)((P.stat & ~STAT_ACK) | STAT_TX_READY | STAT_RX_READY | STAT_TX_DONE);
        if (!P.pending_ack) P.timing_active = 0;
    }
}

// Events due within the budget, in time order (a shift before an acknowledge
// of the same cycle); an event already due is handled even with no budget.
void pace_walk(uint32_t budget)
{
    // With a shift just started, a second byte waiting and a budget of 1300, the shift uses 1088
    // and leaves 212. If the device asks for more, its acknowledge uses 170 and leaves 42, and the
    // call ends with the second shift at 1088 - 170 - 42 = 876 cycles to go.
    for (;;) {
        const bool shifting = P.shift_active != 0, acking = P.pending_ack != 0;
        if (!shifting && !acking) return;
        int32_t next = INT32_MAX;
        if (shifting) next = P.shift_remaining;
        if (acking && P.ack_remaining < next) next = P.ack_remaining;
        if (next < 0) next = 0;
        if ((uint32_t)next > budget) {
            if (shifting) P.shift_remaining -= (int32_t)budget;
            if (acking) P.ack_remaining -= (int32_t)budget;
            return;
        }
        budget -= (uint32_t)next;
        if (shifting) P.shift_remaining -= next;
        if (acking) P.ack_remaining -= next;
        if (shifting && P.shift_remaining <= 0)
            shift_complete();
        else if (acking && P.ack_remaining <= 0)
            ack_fire();
    }
}

void no_device()
{
    P.rx_data = 0xFF;
    P.stat |= STAT_TX_READY | STAT_TX_DONE;
}

// Picks the protocol for one byte. An active device keeps its bytes, except a card whose
// transaction has ended. Otherwise the first byte chooses: 0x81 the card, 0x01 the pad, and
// another value can only continue a parked card transaction on the same port.
void route(uint8_t b)
{
    CardRecord& live = g_mc.live;
    if (P.active_device == kCard) {
        if (mc_in_txn(live) || b == 0x81) {
            mc_process_byte(b);
            return;
        }
        P.selected_slot = port_from_ctrl();
        if (b == 0x01) {
            P.active_device = kPad;
            pad_process_byte(b);
        } else {
            P.active_device = kNoDevice;
            no_device();
        }
        return;
    }
    if (P.active_device == kPad) {
        pad_process_byte(b);
        return;
    }

    // First byte of a transfer.
    P.selected_slot = port_from_ctrl();
    const uint32_t port = P.selected_slot;
    if (b == 0x81) {
        const bool log_open = diag_txn_is_open();
        live = g_mc.parked[port];
        if (mc_in_txn(live)) {
            // A new 0x81 cuts off the parked transaction. Counting and closing must come before
            // the reset, because both record the state that mc_set_idle() wipes.
            mc_count_abort();
            if (log_open) diag_txn_close(SIO_TXN_ABORTED_BY_PROBE);
            mc_set_idle(live);
        } else if (log_open) {
            diag_txn_close(SIO_TXN_ENDED_MIDWAY);
        }
        P.active_device = kCard;
        g_mc.slot = port;
        mc_process_byte(b);
        return;
    }
    if (b == 0x01) {
        // Parks the unfinished card transaction so that a later byte on the same port can resume
        // it; the slot test keeps the index inside the two records.
        if (mc_in_txn(live) && g_mc.slot <= 1) g_mc.parked[g_mc.slot] = live;
        P.active_device = kPad;
        pad_process_byte(b);
        return;
    }
    const bool resumable = mc_in_txn(g_mc.parked[port]);
    live = g_mc.parked[port];
    if (resumable && g_mc.slot == port) {
        P.active_device = kCard;
        mc_process_byte(b);
        return;
    }
    if (resumable && diag_txn_is_open()) diag_txn_close(SIO_TXN_RESUMED_ELSEWHERE);
    mc_set_idle(live);
    no_device();
}

// Answers at once but delays the acknowledge by 1258 cycles, which is the 1088 of a shift plus the
// usual 170, so the interrupt comes when a paced byte's would.
void immediate_exchange(uint8_t b)
{
    const uint32_t before = P.stat;
    sio_pace_drop();
    P.timing_active = 0;
    P.stat &= (uint16_t)~STAT_ACK;
    sio_process_byte(b);
    const bool armed = (P.stat & STAT_ACK) && (P.ctrl & CTRL_ACK_IRQ);
    if (armed) {
        P.stat &= (uint16_t)~(STAT_TX_READY | STAT_TX_DONE | STAT_ACK);
        P.pending_ack = 1;
        P.ack_remaining = kImmediateAckDelay;
        P.pending_ack_irq_en = 1;
        P.timing_active = 1;
        note_ack_source();
        event_ring_record_aux(9, 28, kImmediateAckDelay);
    } else {
        P.stat |= STAT_TX_READY | STAT_TX_DONE;
    }
    sio_card_arm_audit_record(P.active_device, P.ctrl, before, P.stat, armed ? 1 : 0,
                              armed ? (uint32_t)kImmediateAckDelay : 0u);
}

void data_write(uint8_t b)
{
    P.tx_data = b;
    const bool gated = !(P.ctrl & CTRL_TX_ENABLE);
    diag_tx_write(P.ctrl, gated);
    if (gated) return;
    // Arming comes before the log call below, so the 0x81 that first arms the log is also its
    // first entry.
    if ((P.ctrl & CTRL_SELECT) && b == 0x81) diag_handoff_arm();
    if (b == 0x81 || b == 0x52 || b == 0x53 || b == 0x57) diag_handoff(SIO_HANDOFF_CARD_BYTE, b);

    // The first byte names the owner for the whole transfer; a later 0x81 or 0x01 may be plain
    // data and must not change it.
    if (P.bus_byte_index == 0) P.bus_owner = b == 0x81 ? 1 : b == 0x01 ? 2 : 3;
    P.bus_byte_index++;

    if (immediate_pad_exchange() && P.active_device != kCard && (b == 0x01 || P.active_device == kPad)) {
        immediate_exchange(b);
        return;
    }
    if (P.shift_active) {
        if (P.tx_buffered) {
            diag_pace_dropped();
            return;
        }
        P.tx_buffered = 1;
        P.tx_buffer = b;
        P.tx_buffer_ack_irq_en = (P.ctrl & CTRL_ACK_IRQ) ? 1 : 0;
        P.stat &= (uint16_t)~STAT_TX_DONE;
        diag_pace_buffered();
        return;
    }
    shift_start(b, (P.ctrl & CTRL_ACK_IRQ) ? 1 : 0);
    P.stat &= (uint16_t)~(STAT_TX_READY | STAT_TX_DONE);
    P.timing_active = 1;
}

void end_transfer_state()
{
    P.active_device = kNoDevice;
    sio_pace_drop();
    P.bus_owner = 0;
    P.bus_byte_index = 0;
    // sio_pace_drop() leaves timing_active alone, so it is cleared here to stop sio_advance() from
    // walking.
    P.timing_active = 0;
}

void port_reset()
{
    // Done before the registers are cleared and the records set idle, because the abort and the
    // log entry store the state and CTRL of this moment.
    if (mc_in_txn(g_mc.live)) mc_count_abort();
    if (diag_txn_is_open()) diag_txn_close(SIO_TXN_PORT_RESET);
    P.stat = STAT_TX_READY | STAT_TX_DONE;
    P.mode = P.ctrl = P.baud = 0;
    P.ack_visible_reads = 0;
    pad_protocol_reset();
    mc_set_idle(g_mc.live);
    mc_set_idle(g_mc.parked[0]);
    mc_set_idle(g_mc.parked[1]);
    P.irq_pending = 0;
    P.irq_countdown = 0;
    end_transfer_state();
}

void deselect()
{
    if (P.active_device == kCard) {
        if (diag_txn_is_open()) diag_txn_close(SIO_TXN_ENDED_MIDWAY);
        // route() begins the next card transaction by copying the parked record over the live one,
        // so the flag has to be handed over here or the copy would bring back an old one.
        if (g_mc.slot <= 1) g_mc.parked[g_mc.slot].flag = g_mc.live.flag;
        mc_set_idle(g_mc.live);
        mc_set_idle(g_mc.parked[0]);
        mc_set_idle(g_mc.parked[1]);
    }
    pad_protocol_reset();
    end_transfer_state();
    P.stat |= STAT_TX_READY | STAT_TX_DONE;
}

void ctrl_write(uint16_t v)
{
    const uint16_t old = P.ctrl;
    if (v & CTRL_ACK) {
        P.stat &= (uint16_t)~(STAT_IRQ | STAT_ACK);
        P.ack_visible_reads = 0;
    }
    if (v & CTRL_RESET) {
        port_reset();
        return;
    }
    P.ctrl = v;
    if (!(old & CTRL_SELECT) && (v & CTRL_SELECT)) {
        P.bus_owner = 0;
        P.bus_byte_index = 0;
    }
    // Turning TX off abandons what is in flight, so a byte still shifting does not reach a device.
    if ((old & CTRL_TX_ENABLE) && !(v & CTRL_TX_ENABLE) && (P.shift_active || P.tx_buffered || P.pending_ack)) {
        sio_pace_drop();
        if (!(v & CTRL_SELECT)) {
            P.bus_owner = 0;
            P.bus_byte_index = 0;
        }
        P.timing_active = 0;
        P.stat |= STAT_TX_READY | STAT_TX_DONE;
    }
    if ((old & CTRL_SELECT) && !(v & CTRL_SELECT)) deselect();
}

}  // namespace

namespace sio {

void sio_pace_drop(void)
{
    P.shift_active = 0;
    P.shift_remaining = 0;
    P.tx_buffered = 0;
    P.pending_ack = 0;
    P.ack_remaining = 0;
}

void sio_process_byte(uint8_t b)
{
    const uint8_t card_before = (uint8_t)g_mc.live.state;
    const uint8_t device_before = (uint8_t)P.active_device;
    const uint32_t aborts_before = g_mc.aborts;
    route(b);
    diag_exchange(b, P.rx_data, card_before, device_before, aborts_before);
}

}  // namespace sio

extern "C" {

void sio_init(void)
{
    psx_devices_schedule_changed(PSX_SERVICE_SIO);
    if (diag_txn_is_open()) diag_txn_forget();
    P = Port{};
    P.rx_data = 0xFF;
    P.stat = STAT_TX_READY | STAT_TX_DONE;
    pad_slots_init();
    mc_protocol_init();
    diag_hold_reset();
}

uint32_t sio_read(uint32_t addr)
{
    // The tick comes first, so a restored interrupt that falls due on this access already shows in
    // the value returned.
    sio_tick(0);
    count_access();
    switch (addr) {
    case REG_DATA: {
        const uint8_t v = P.rx_data;
        P.stat &= (uint16_t)~STAT_RX_READY;
        const uint32_t st = g_mc.live.state;
        // In these card states the returned byte is watched for, so that the guest's store of it
        // to RAM can be logged.
        if (P.active_device == kCard && st >= 10 && st <= 12)
            card_data_writes_arm(v, st, g_mc.live.data_idx, g_mc.slot);
        return v;
    }
    case REG_STAT: {
        const uint32_t v = P.stat;
        if (P.ack_visible_reads > 0 && --P.ack_visible_reads == 0) P.stat &= (uint16_t)~STAT_ACK;
        return v;
    }
    case REG_MODE: return P.mode;
    case REG_CTRL: return P.ctrl;
    case REG_BAUD: return P.baud;
    default: return 0;
    }
}

void sio_write(uint32_t addr, uint32_t value)
{
    count_access();
    debug_server_log_sio_write(addr);
    switch (addr) {
    case REG_DATA: data_write((uint8_t)value); break;
    case REG_MODE: P.mode = (uint16_t)value; break;
    case REG_CTRL: ctrl_write((uint16_t)value); break;
    case REG_BAUD: P.baud = (uint16_t)value; break;
    default: break;
    }
    sio_tick(0);
}

void sio_advance(uint32_t cycles)
{
    diag_advance(P.timing_active != 0);
    if (P.timing_active) pace_walk(cycles);
}

uint32_t sio_cycles_to_irq(uint32_t mask)
{
    if (!(mask & 0x80)) return 0xFFFFFFFFu;
    uint32_t best = 0xFFFFFFFFu;
    auto consider = [&best](int32_t v) {
        if (v > 0 && (uint32_t)v < best) best = (uint32_t)v;
    };
    if (P.irq_pending) consider(P.irq_countdown);
    if (P.timing_active) {
        if (P.pending_ack) consider(P.ack_remaining);
        // A shift raises no interrupt itself, but its end may schedule an acknowledge, so that end
        // also bounds the wait.
        if (P.shift_active) consider(P.shift_remaining);
    }
    return best;
}

void sio_tick(int32_t cycles)
{
    if (cycles > 0) pace_walk((uint32_t)cycles);
    if (!P.irq_pending) return;
    // Drops by one per call whatever the cycle count. A countdown of 1 reaches 0 and fires within
    // the same call.
    if (P.irq_countdown > 0) P.irq_countdown--;
    if (P.irq_countdown > 0) return;
    P.irq_pending = 0;
    P.irq_countdown = 0;
    // 0x285 is 0x200 + 0x80 + 0x04 + 0x01: interrupt, acknowledge, TX done and TX ready.
    P.stat |= 0x285;
    P.ack_visible_reads = 2;
    raise_line7(0, 0, 1);
}

void sio_tick_quantum(void) { sio_tick(64); }
int sio_tick_irq_pending(void) { return P.irq_pending ? 1 : 0; }
// True when the next access neither moves a restored countdown nor polls the debug server. At a
// count of 1023 the next access is number 1024, which polls, so the result is 0.
int sio_status_read_settled(void) { return !P.irq_pending && ((s_access_count + 1) & 1023) != 0; }
int sio_status_read_repeatable(void) { return P.ack_visible_reads <= 0; }
uint32_t sio_access_count(void) { return s_access_count; }
// Raises the count without polling the debug server, even when it passes a multiple of 1024.
void sio_access_count_add(uint32_t n) { s_access_count += n; }

uint32_t sio_peek_stat(void) { return P.stat; }
uint32_t sio_peek_ctrl(void) { return P.ctrl; }
uint32_t sio_peek_rx_data(void) { return P.rx_data; }

}  // extern "C"
