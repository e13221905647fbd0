// The serial port's diagnostic records and counters.
#include "devices/sio/sio_diag.h"

#include <cstdlib>
#include <cstring>

#include "debug/debug_server.h"
#include "devices/sio/sio.h"
#include "devices/sio/sio_internal.h"
#include "platform/zero_pages.h"
#include "runtime/cpu_state.h"
#include "runtime/cycles.h"
#include "runtime/interrupts.h"
#include "runtime/memory.h"
#include "runtime/translated_unit.h"

// Records what the serial port does without changing the port: the diag_ hooks copy registers,
// protocol state and CPU context into rings, fixed tables and counters, and the getters hand these
// to a reader. A large ring pairs a sequence number with a power-of-two size, so the slot is the
// low bits of the sequence. A card transaction is gathered in one working record and enters its
// ring when closed. The hand-off log stays silent until armed, and the data-write watch disarms
// itself on its first match. The records are plain globals with no locking, so callers must stay
// on one thread.
static_assert(sizeof(SioTraceEntry) == 28, "trace entry layout");
static_assert(sizeof(SioIrqEntry) == 40, "interrupt log entry layout");
// Five 32-bit fields take 20 bytes, the small fields 10, the two byte arrays 512 and the explicit
// padding 2, which gives 544.
static_assert(sizeof(SioCardTxn) == 544, "transaction log entry layout");
static_assert(sizeof(SioCardHandoff) == 32, "hand-off entry layout");
static_assert(sizeof(SioCardDataWrite) == 40, "data-write entry layout");

using namespace sio;

extern "C" {
uint8_t g_card_data_writes_armed = 0;
}

namespace {

// Large rings take memory only once something is recorded.
template <class T>
T* ring_of(T*& ring, size_t entries)
{
    // If the allocation yields null the pointer stays null, so callers must test the result, and
    // the next record tries again. At full size the exchange trace takes 1,048,576 entries of 28
    // bytes, or 28 MiB, and the memory is not released.
    if (!ring) ring = static_cast<T*>(Quarrin::alloc_zero_pages((size_t)entries * sizeof(T)));
    return ring;
}

SioTraceEntry* s_trace_buf = nullptr;
// Counts exchanges even when the ring has no memory, because sio_get_seq() reports it as progress.
// Wrapping at 32 bits keeps the slots in order, since the ring size divides 2^32.
uint32_t s_trace_seq = 0;

SioIrqEntry* s_irq_buf = nullptr;
uint32_t s_irq_seq = 0;

SioCardTxn* s_txn_buf = nullptr;
uint32_t s_txn_seq = 0;
bool s_txn_open = false;
SioCardTxn s_txn_cur;

SioCardHandoff s_card_handoff[SIO_HANDOFF_ENTRIES];
uint32_t s_card_handoff_idx = 0;
uint32_t s_card_handoff_count = 0;
bool s_card_handoff_armed = false;

SioCardReadSummary s_summary[SIO_READ_SUMMARY_ENTRIES];
uint32_t s_summary_count = 0;
uint64_t s_summary_seq = 0;

SioCardDataWrite* s_dw_buf = nullptr;
uint64_t s_dw_total = 0;
uint8_t s_dw_byte = 0, s_dw_idx = 0, s_dw_port = 0;
uint16_t s_dw_state = 0;

uint32_t s_tx_writes = 0, s_tx_gated = 0, s_last_ctrl_on_tx = 0;
uint64_t s_advance_called = 0, s_advance_with_work = 0;
uint64_t s_bytes_buffered = 0, s_dropped_busy = 0, s_promoted = 0, s_promoted_card = 0;
uint64_t s_pad_during_card_read = 0;

SioCardArmAudit s_arm_audit[3];
uint32_t s_arm_countdown_after = 0;

uint8_t ram_7514() { return g_psx_ram ? g_psx_ram[0x7514] : 0; }
uint32_t cop0_sr() { return debug_cpu_ptr ? debug_cpu_ptr->cop0[PSX_COP0_SR] : 0; }

}  // namespace

namespace sio {

uint32_t diag_exchange_seq(void) { return s_trace_seq; }
// Moves the ring's write position together with the count, since both come from the same number;
// entries already stored stay where they are.
void diag_set_exchange_seq(uint32_t seq) { s_trace_seq = seq; }

// Runs after the byte has been routed, so the live state read here is the one after it, and the
// caller must pass in what held before.
void diag_exchange(uint8_t sent, uint8_t answered, uint8_t card_before, uint8_t device_before,
                   uint32_t aborts_before)
{
    const CardRecord& live = g_mc.live;
    if (g_port.active_device == kPad && live.cmd == 'R' && live.state >= 10 && live.state <= 12)
        s_pad_during_card_read++;
    const uint32_t seq = s_trace_seq++;
    SioTraceEntry* ring = ring_of(s_trace_buf, SIO_TRACE_ENTRIES);
    if (!ring) return;
    SioTraceEntry& e = ring[seq & (SIO_TRACE_ENTRIES - 1)];
    e.seq = seq;
    e.sent = sent;
    e.answered = answered;
    e.card_state_before = card_before;
    e.card_state_after = (uint8_t)live.state;
    e.device_before = device_before;
    e.device_after = (uint8_t)g_port.active_device;
    e.ctrl = g_port.ctrl;
    e.func = g_debug_current_func_addr;
    e.aborted = g_mc.aborts != aborts_before;
    // Saturates instead of cutting off high bits: a countdown of 300 is stored as 255, not 44.
    e.tick_countdown = g_port.irq_pending ? (uint8_t)(g_port.irq_countdown > 255 ? 255 : g_port.irq_countdown) : 0;
    e.in_exception = psx_get_in_exception() ? 1 : 0;
    e.ram_7514 = ram_7514();
    e.cop0_sr = cop0_sr();
    e.parked_state[0] = (uint8_t)g_mc.parked[0].state;
    e.parked_state[1] = (uint8_t)g_mc.parked[1].state;
}

// Must follow the raise: the caller passes I_STAT from before it, and the value after it is read
// here.
void diag_irq(uint8_t source, uint8_t port, uint8_t delay_class, uint32_t istat_before)
{
    const uint32_t seq = s_irq_seq++;
    SioIrqEntry* ring = ring_of(s_irq_buf, SIO_IRQ_ENTRIES);
    if (!ring) return;
    SioIrqEntry& e = ring[seq & (SIO_IRQ_ENTRIES - 1)];
    e.seq = seq;
    // The number the next traced exchange will get. An interrupt raised after exchange 41
    // therefore stores 42.
    e.exchange_seq = s_trace_seq;
    e.istat_before = istat_before;
    e.istat_after = i_stat;
    e.card_state = g_mc.live.state;
    e.device = (uint32_t)g_port.active_device;
    e.ctrl = g_port.ctrl;
    e.func = g_debug_current_func_addr;
    e.ram_7514 = ram_7514();
    e.source = source;
    e.port = port;
    e.delay_class = delay_class;
}

bool diag_txn_is_open(void) { return s_txn_open; }
void diag_txn_forget(void) { s_txn_open = false; }

void diag_txn_open(uint32_t port)
{
    // A transaction still open is filed first as ended midway, because the memset below would
    // erase it.
    if (s_txn_open) diag_txn_close(SIO_TXN_ENDED_MIDWAY);
    std::memset(&s_txn_cur, 0, sizeof s_txn_cur);
    s_txn_cur.seq = s_txn_seq;
    s_txn_cur.first_exchange = s_trace_seq;
    s_txn_cur.last_exchange = s_trace_seq;
    s_txn_cur.func_start = g_debug_current_func_addr;
    s_txn_cur.port = (uint8_t)port;
    s_txn_cur.sector = 0xFFFF;
    s_txn_open = true;
}

void diag_txn_byte(uint8_t sent, uint8_t answered, bool ack)
{
    if (!s_txn_open) return;
    SioCardTxn& t = s_txn_cur;
    // The arrays keep the first 256 bytes while the count goes on to 65535 and stops there. After
    // 300 bytes, the count is 300 and the last 44 values are not kept, so readers must limit their
    // index to 256.
    if (t.bytes < 256) {
        t.sent[t.bytes] = sent;
        t.answered[t.bytes] = answered;
    }
    if (t.bytes < 0xFFFF) t.bytes++;
    if (ack && t.acks < 0xFFFF) t.acks++;
    t.last_exchange = s_trace_seq;
}

void diag_txn_set(uint8_t command, uint16_t sector)
{
    if (!s_txn_open) return;
    s_txn_cur.command = command;
    s_txn_cur.sector = sector;
}

// Files the working record and does nothing when none is open, so a second close cannot add a
// duplicate.
void diag_txn_close(uint8_t end_kind)
{
    if (!s_txn_open) return;
    s_txn_open = false;
    SioCardTxn& t = s_txn_cur;
    // Read from the live card record, so callers close the transaction before they set that record
    // idle.
    t.end_state = (uint8_t)g_mc.live.state;
    t.end_kind = end_kind;
    t.func_end = g_debug_current_func_addr;
    if (t.command == 'R' && t.bytes == 3) diag_handoff(SIO_HANDOFF_READ_ENDED, end_kind);
    SioCardTxn* ring = ring_of(s_txn_buf, SIO_TXN_ENTRIES);
    const uint32_t seq = s_txn_seq++;
    if (ring) ring[seq & (SIO_TXN_ENTRIES - 1)] = t;
}

void diag_handoff_arm(void) { s_card_handoff_armed = true; }

void diag_handoff(uint8_t kind, uint8_t value)
{
    if (!s_card_handoff_armed) return;
    SioCardHandoff& e = s_card_handoff[s_card_handoff_idx];
    s_card_handoff_idx = (s_card_handoff_idx + 1) & (SIO_HANDOFF_ENTRIES - 1);
    s_card_handoff_count++;
    e.kind = kind;
    e.value = value;
    // Keeps the low 11 bits, one for each interrupt line from 0 to 10.
    e.imask = (uint16_t)(i_mask & 0x7FF);
    e.last_store_pc = g_debug_last_store_pc;
    e.func = g_debug_current_func_addr;
    e.ctrl = g_port.ctrl;
    e.stat = g_port.stat;
    e.card_state = g_mc.live.state;
    e.cycle = psx_get_cycle_count();
}

void diag_pace_buffered(void) { s_bytes_buffered++; }
void diag_pace_dropped(void) { s_dropped_busy++; }
void diag_pace_promoted(bool card_traffic)
{
    s_promoted++;
    if (card_traffic) s_promoted_card++;
}

void diag_tx_write(uint32_t ctrl, bool gated)
{
    s_tx_writes++;
    s_last_ctrl_on_tx = ctrl;
    if (gated) s_tx_gated++;
}

void diag_advance(bool with_work)
{
    s_advance_called++;
    if (with_work) s_advance_with_work++;
}

}  // namespace sio

extern "C" {

uint32_t sio_get_seq(void) { return s_trace_seq; }

uint32_t sio_get_trace(const SioTraceEntry** ring, uint32_t* index)
{
    if (ring) *ring = s_trace_buf;
    // The slot the next entry will take, so the newest entry sits one before it. After 1,048,577
    // exchanges the index is 1, the newest entry is in slot 0 and slot 1 holds the oldest.
    if (index) *index = s_trace_seq & (SIO_TRACE_ENTRIES - 1);
    return s_trace_seq;
}

uint32_t sio_get_irq_ring(const SioIrqEntry** ring, uint32_t* index)
{
    if (ring) *ring = s_irq_buf;
    if (index) *index = s_irq_seq & (SIO_IRQ_ENTRIES - 1);
    return s_irq_seq;
}

uint32_t sio_get_card_txns(const SioCardTxn** ring, uint32_t* index, int* open)
{
    if (ring) *ring = s_txn_buf;
    if (index) *index = s_txn_seq & (SIO_TXN_ENTRIES - 1);
    if (open) *open = s_txn_open ? 1 : 0;
    return s_txn_seq;
}

const SioCardTxn* sio_get_card_txn_live(void) { return s_txn_open ? &s_txn_cur : nullptr; }

const SioCardHandoff* sio_get_card_handoff(uint32_t* index, uint32_t* count)
{
    if (index) *index = s_card_handoff_idx;
    if (count) *count = s_card_handoff_count;
    return s_card_handoff;
}

uint32_t sio_card_handoff_cap(void) { return SIO_HANDOFF_ENTRIES; }
int sio_card_handoff_armed(void) { return s_card_handoff_armed ? 1 : 0; }

void sio_card_handoff_on_imask(uint32_t old_mask, uint32_t new_mask)
{
    if (!s_card_handoff_armed) return;
    // Only a change of bit 7 is logged: 0x08 to 0x88 counts as unmasked, while 0x88 to 0x8C logs
    // nothing.
    const bool was = old_mask & 0x80, now = new_mask & 0x80;
    if (!was && now) diag_handoff(SIO_HANDOFF_UNMASKED, 0);
    if (was && !now) diag_handoff(SIO_HANDOFF_MASKED, 0);
}

uint32_t sio_get_mc_probe_count(void) { return g_mc.probes; }
uint32_t sio_get_mc_ack_count(void) { return g_mc.acks; }
uint32_t sio_get_mc_cmd_count(void) { return g_mc.cmds; }
uint32_t sio_get_mc_read_count(void) { return g_mc.reads_started; }
uint32_t sio_get_mc_read_done(void) { return g_mc.reads_done; }
uint32_t sio_get_mc_last_caller(void) { return g_mc.last_caller; }
uint32_t sio_get_mc_abort_count(void) { return g_mc.aborts; }
uint32_t sio_get_mc_abort_state(void) { return g_mc.abort_state; }
uint32_t sio_get_mc_abort_ctrl(void) { return g_mc.abort_ctrl; }
uint32_t sio_get_mc_max_state(void) { return g_mc.max_state; }
uint32_t sio_get_tx_writes(void) { return s_tx_writes; }
uint32_t sio_get_tx_gated(void) { return s_tx_gated; }
uint32_t sio_get_last_ctrl_on_tx(void) { return s_last_ctrl_on_tx; }
uint64_t sio_get_advance_called(void) { return s_advance_called; }
uint64_t sio_get_advance_with_work(void) { return s_advance_with_work; }

void sio_get_freeze_diag(uint32_t* irq_pending, int32_t* countdown, uint32_t* stat, uint32_t* ctrl,
                         uint32_t* card_active)
{
    if (irq_pending) *irq_pending = g_port.irq_pending;
    if (countdown) *countdown = g_port.irq_countdown;
    if (stat) *stat = g_port.stat;
    if (ctrl) *ctrl = g_port.ctrl;
    if (card_active) *card_active = mc_any_in_txn() ? 1 : 0;
}

void sio_get_pace_state(uint64_t out[16])
{
    if (!out) return;
    const Port& p = g_port;
    // Readers index this array by position, so the order must stay. Remaining cycles are clamped
    // at 0 because the cast would turn -1 into 2^64 - 1.
    const uint64_t v[16] = {1,
                            64,
                            p.shift_active,
                            (uint64_t)(p.shift_remaining > 0 ? p.shift_remaining : 0),
                            p.tx_buffered,
                            p.pending_ack,
                            (uint64_t)(p.ack_remaining > 0 ? p.ack_remaining : 0),
                            p.bus_owner,
                            p.bus_byte_index,
                            s_bytes_buffered,
                            s_dropped_busy,
                            0,
                            s_promoted,
                            s_promoted_card,
                            s_pad_during_card_read,
                            0};
    std::memcpy(out, v, sizeof v);
}

void sio_get_burst_stats(uint8_t out[80])
{
    if (out) std::memset(out, 0, 80);
}

void sio_card_arm_audit_record(int device, uint32_t ctrl, uint32_t stat_before, uint32_t stat_after, int armed,
                               uint32_t countdown)
{
    SioCardArmAudit& a = s_arm_audit[device == kCard ? 0 : device == kPad ? 1 : 2];
    a.exchanges++;
    // An armed exchange has had its ACK bit taken out of STAT by the caller, so the bit is tested
    // only here. Set means the device acknowledged while CTRL bit 12 was off; clear means it did
    // not acknowledge.
    if (!armed) {
        if (stat_after & STAT_ACK)
            a.ack_without_irq++;
        else
            a.without_ack++;
    }
    a.last_ctrl = ctrl;
    a.last_stat_before = stat_before;
    a.last_stat_after = stat_after;
    a.last_countdown = countdown;
    s_arm_countdown_after = countdown;
}

void sio_get_card_arm_audit(SioCardArmAudit out[3])
{
    if (out) std::memcpy(out, s_arm_audit, sizeof s_arm_audit);
}

uint32_t sio_get_card_arm_countdown_after(void) { return s_arm_countdown_after; }

void card_read_summary_record(uint8_t port, uint8_t command, uint16_t sector, uint8_t checksum, uint8_t data_idx,
                              const uint8_t* data)
{
    // Keeps the first 32 reads and ignores later ones, unlike the rings, until
    // card_read_summary_reset() makes room.
    if (s_summary_count >= SIO_READ_SUMMARY_ENTRIES) return;
    SioCardReadSummary& r = s_summary[s_summary_count++];
    std::memset(&r, 0, sizeof r);
    r.seq = s_summary_seq++;
    r.cycle = psx_get_cycle_count();
    r.func = g_debug_current_func_addr;
    r.last_store_pc = g_debug_last_store_pc;
    r.sector = sector;
    r.port = port;
    r.command = command;
    r.checksum = checksum;
    r.data_idx = data_idx;
    // The source must have at least 16 readable bytes; with a null pointer the bytes stay zero
    // from the memset.
    if (data) std::memcpy(r.data, data, sizeof r.data);
}

uint32_t card_read_summary_get(SioCardReadSummary out[SIO_READ_SUMMARY_ENTRIES])
{
    if (out) std::memcpy(out, s_summary, s_summary_count * sizeof s_summary[0]);
    return s_summary_count;
}

void card_read_summary_reset(void)
{
    s_summary_count = 0;
    s_summary_seq = 0;
}

void card_read_summary_set_dest(uint32_t address)
{
    if (s_summary_count) s_summary[s_summary_count - 1].dest = address;
}

// Arming again before a match replaces the earlier watch, so the most recent byte is the one
// looked for.
void card_data_writes_arm(uint8_t byte, uint32_t card_state, int32_t data_idx, uint32_t port)
{
    g_card_data_writes_armed = true;
    s_dw_byte = byte;
    s_dw_state = (uint16_t)card_state;
    s_dw_idx = (uint8_t)data_idx;
    s_dw_port = (uint8_t)port;
}

void card_data_writes_check(uint32_t ram_offset, uint32_t value, uint8_t width)
{
    // Matches by value and not by address: with 0x34 armed, a store of 0x1234 counts wherever it
    // goes. An unrelated store of the same byte can therefore be the one recorded.
    if (!g_card_data_writes_armed || (value & 0xFF) != s_dw_byte) return;
    g_card_data_writes_armed = false;
    SioCardDataWrite* ring = ring_of(s_dw_buf, SIO_DATA_WRITES_ENTRIES);
    const uint64_t seq = s_dw_total++;
    if (!ring) return;
    SioCardDataWrite& e = ring[seq & (SIO_DATA_WRITES_ENTRIES - 1)];
    e.seq = seq;
    e.cycle = psx_get_cycle_count();
    e.addr = ram_offset;
    e.last_store_pc = g_debug_last_store_pc;
    e.func = g_debug_current_func_addr;
    e.value = value;
    e.card_state = s_dw_state;
    e.data_idx = s_dw_idx;
    e.width = width;
    e.port = s_dw_port;
}

uint32_t card_data_writes_get(const SioCardDataWrite** ring, uint64_t* total, uint32_t* index)
{
    if (ring) *ring = s_dw_buf;
    if (total) *total = s_dw_total;
    if (index) *index = (uint32_t)(s_dw_total & (SIO_DATA_WRITES_ENTRIES - 1));
    // The number of entries that can be read. With a total of 5000 this is 4096, and the next slot
    // is 5000 - 4096 = 904.
    return (uint32_t)(s_dw_total < SIO_DATA_WRITES_ENTRIES ? s_dw_total : (uint64_t)SIO_DATA_WRITES_ENTRIES);
}

void card_data_writes_reset(void)
{
    // The ring keeps its memory and old entries; the zero total is what hides them and restarts
    // writing at slot 0.
    s_dw_total = 0;
    g_card_data_writes_armed = false;
}

}  // extern "C"
