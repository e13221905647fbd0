// The serial port's savestate section. One field list serves the writer, the
// reader and the byte count, so the three cannot drift apart. A read goes into a
// staging copy that is checked whole before any of it becomes the port's state.
#include "devices/sio/sio_snapshot.h"

#include <cstring>
#include <type_traits>

#include "devices/sio/sio_internal.h"
#include "runtime/device_schedule.h"

using namespace sio;

namespace {

// Packs the port, pad, slot and card globals into one byte section and restores them from it.
// capture copies the globals into a State, and emit walks that State in a fixed order, with a
// Writer filling the buffer or a Reader filling the State. On the way in, parse checks the length
// before a byte is read and state_ok checks the values afterwards; apply touches the globals only
// when both pass. The emit order is the byte layout, so moving a field changes how existing
// sections are read.
constexpr uint32_t kEnds[5] = {10, 50, 487, 545, 593};
// Given to each slot's rumble map when a 553-byte section, which carries no maps, is loaded.
constexpr uint8_t kLegacyRumbleMap[6] = {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};

// Everything the section holds.
struct State {
    Port port;
    PadProtocol pad;
    PadSlotState slots;
    // Held as 16 bits because the section spends two bytes on each entry; apply narrows them back
    // to int8_t.
    int16_t type_req[5];
    CardRecord live;
    uint32_t mc_slot;
    CardRecord parked[2];
    uint32_t exchange_seq;
};

State capture()
{
    State s;
    s.port = g_port;
    s.pad = g_pad;
    s.slots = g_slots;
    for (int n = 0; n < 5; n++) s.type_req[n] = g_slots.type_req[n];
    s.live = g_mc.live;
    s.mc_slot = g_mc.slot;
    s.parked[0] = g_mc.parked[0];
    s.parked[1] = g_mc.parked[1];
    s.exchange_seq = diag_exchange_seq();
    return s;
}

class Writer {
public:
    explicit Writer(uint8_t* out) : p_(out) {}
    void bytes(uint8_t* v, size_t n)
    {
        std::memcpy(p_ + pos_, v, n);
        pos_ += n;
    }
    // Stores an integer low byte first, whatever the host's byte order. make_unsigned_t rejects
    // bool and floating types, so such a field would not compile here.
    template <class T>
    void le(T& v)
    {
        using U = std::make_unsigned_t<T>;
        // Going through the unsigned type gives negative values a fixed pattern: an int16_t of -2
        // is written as 0xFE, 0xFF.
        const U u = (U)v;
        for (size_t i = 0; i < sizeof(T); i++) p_[pos_++] = (uint8_t)(u >> (8 * i));
    }
    size_t pos() const { return pos_; }

private:
    uint8_t* p_;
    size_t pos_ = 0;
};

// Mirrors Writer call for call, so the same emit templates accept either. It has no bounds check
// of its own and relies on parse having matched the size first.
class Reader {
public:
    explicit Reader(const uint8_t* in) : p_(in) {}
    void bytes(uint8_t* v, size_t n)
    {
        std::memcpy(v, p_ + pos_, n);
        pos_ += n;
    }
    template <class T>
    void le(T& v)
    {
        using U = std::make_unsigned_t<T>;
        U u = 0;
        // The bytes 0x34, 0x12 give 0x1234; 0xFF, 0xFF read into an int16_t give -1.
        for (size_t i = 0; i < sizeof(T); i++) u |= (U)((U)p_[pos_++] << (8 * i));
        v = (T)u;
    }
    size_t pos() const { return pos_; }

private:
    const uint8_t* p_;
    size_t pos_ = 0;
};

template <class IO>
void emit_regs(IO& io, State& s)
{
    Port& p = s.port;
    io.le(p.tx_data);
    io.le(p.rx_data);
    io.le(p.stat);
    io.le(p.mode);
    io.le(p.ctrl);
    io.le(p.baud);
}

template <class IO>
void emit_pads(IO& io, State& s)
{
    io.bytes(s.slots.analog, 5);
    io.le(s.slots.connected);
    io.le(s.pad.state);
    io.le(s.port.selected_slot);
    io.bytes(s.pad.response, 8);
    io.le(s.pad.len);
    io.le(s.pad.idx);
    io.le(s.pad.cmd);
    io.bytes(s.slots.in_config, 5);
    for (int16_t& t : s.type_req) io.le(t);
}

template <class IO>
void emit_card_fields(IO& io, CardRecord& r, uint32_t* slot)
{
    io.le(r.state);
    // The slot number sits between state and cmd, and in the live record alone; the parked records
    // pass null and go without it.
    if (slot) io.le(*slot);
    io.le(r.cmd);
    io.le(r.sector);
    io.le(r.msb);
    io.le(r.lsb);
    io.bytes(r.data, sizeof r.data);
    io.le(r.data_idx);
    io.le(r.checksum);
    io.le(r.flag);
}

template <class IO>
void emit_card(IO& io, State& s)
{
    emit_card_fields(io, s.live, &s.mc_slot);
    emit_card_fields(io, s.parked[0], nullptr);
    emit_card_fields(io, s.parked[1], nullptr);
    // A port field, yet its bytes close the card block that ends at offset 487.
    io.le(s.port.active_device);
}

template <class IO>
void emit_pacing(IO& io, State& s)
{
    Port& p = s.port;
    io.le(p.timing_active);
    io.le(p.shift_active);
    io.le(p.shift_byte);
    io.le(p.shift_remaining);
    io.le(p.tx_buffered);
    io.le(p.tx_buffer);
    io.le(p.shift_ack_irq_en);
    io.le(p.tx_buffer_ack_irq_en);
    io.le(p.pending_ack);
    io.le(p.ack_remaining);
    io.le(p.pending_ack_irq_en);
    io.le(p.bus_owner);
    io.le(p.bus_byte_index);
    io.le(p.irq_pending);
    io.le(p.irq_countdown);
    io.le(p.ack_visible_reads);
}

template <class IO>
void emit_tail(IO& io, State& s, bool with_rumble)
{
    Port& p = s.port;
    io.le(p.last_irq_source);
    io.le(p.last_irq_port);
    io.le(p.last_irq_delay);
    io.le(p.last_irq_card_state);
    io.le(s.exchange_seq);
    // The older layout stops here. The rumble block is 5 maps of 6 bytes plus two runs of 5, so
    // 593 - 40 = 553.
    if (!with_rumble) return;
    for (auto& map : s.slots.rumble_map) io.bytes(map, 6);
    io.bytes(s.slots.rumble_small, 5);
    io.bytes(s.slots.rumble_large, 5);
}

template <class IO>
void emit(IO& io, State& s, bool with_rumble)
{
    emit_regs(io, s);
    emit_pads(io, s);
    emit_card(io, s);
    emit_pacing(io, s);
    emit_tail(io, s, with_rumble);
}

bool is_command(uint8_t c) { return c == 'R' || c == 'S' || c == 'W'; }

// A card record the protocol can be in: a known state with its command, the
// sector its two bytes name, and a data index inside the frame.
bool card_record_ok(const CardRecord& r)
{
    // The unsigned copy lets one upper bound do: a negative value would wrap to far above 22.
    const uint32_t st = r.state;
    if (st > 22) return false;
    if (r.data_idx < 0 || r.data_idx > 128) return false;
    // States 0 and 1 accept any command byte. From 2 on, the command must match the range of
    // states it leads through: 6 to 12 for 'R', 13 to 18 for 'W', 19 to 22 for 'S'.
    if ((st == 2 || st == 3) && !is_command(r.cmd)) return false;
    if (st >= 4 && st <= 5 && r.cmd != 'R' && r.cmd != 'W') return false;
    if (st >= 6 && st <= 12 && r.cmd != 'R') return false;
    if (st >= 13 && st <= 18 && r.cmd != 'W') return false;
    if (st >= 19 && r.cmd != 'S') return false;
    // With msb 0x01 and lsb 0x23 the sector must be 0x0123.
    if (st >= 6 && st <= 18 && r.sector != (uint16_t)(r.msb << 8 | r.lsb)) return false;
    // An index of 128 is allowed elsewhere as one past the last byte, but states 10 and 14 need
    // one below it, and 14 also needs at least 1.
    if (st == 10 && r.data_idx >= 128) return false;
    if (st == 14 && (r.data_idx < 1 || r.data_idx >= 128)) return false;
    return true;
}

bool state_ok(const State& s)
{
    const Port& p = s.port;
    if (p.selected_slot > 1 || s.mc_slot > 1) return false;
    if (p.active_device < kNoDevice || p.active_device > kCard) return false;
    if (p.bus_owner > 3) return false;
    if (p.shift_remaining < 0 || p.ack_remaining < 0 || p.irq_countdown < 0 || p.ack_visible_reads < 0)
        return false;
    // One bit for each of the five slots; a value such as 0x20 is refused.
    if (s.slots.connected & ~0x1Fu) return false;
    // idx may equal len, but len may not exceed the response array.
    if (s.pad.state > 2 || s.pad.len > sizeof s.pad.response || s.pad.idx > s.pad.len) return false;
    for (int16_t t : s.type_req)
        if (t < -1 || t > 1) return false;
    return card_record_ok(s.live) && card_record_ok(s.parked[0]) && card_record_ok(s.parked[1]);
}

bool parse(const void* in, uint32_t size, State& s)
{
    if (!in || (size != SIO_SNAPSHOT_BYTES && size != SIO_SNAPSHOT_LEGACY_BYTES)) return false;
    const bool with_rumble = size == SIO_SNAPSHOT_BYTES;
    // Starting from the current port gives a defined value to the members that emit does not
    // carry, so apply writes those back unchanged.
    s = capture();
    Reader r(static_cast<const uint8_t*>(in));
    emit(r, s, with_rumble);
    // Catches a field list whose byte count no longer agrees with the declared sizes.
    if (r.pos() != size) return false;
    if (!with_rumble) {
        // Without these defaults the rumble settings in use before the load would survive from
        // capture.
        for (auto& map : s.slots.rumble_map) std::memcpy(map, kLegacyRumbleMap, 6);
        std::memset(s.slots.rumble_small, 0, 5);
        std::memset(s.slots.rumble_large, 0, 5);
    }
    return state_ok(s);
}

void apply(State& s)
{
    g_port = s.port;
    g_pad = s.pad;
    // emit filled s.type_req, while s.slots.type_req still holds the captured values, so this must
    // come before s.slots is copied out. state_ok has limited the entries to -1..1, so the cast
    // loses nothing.
    for (int n = 0; n < 5; n++) s.slots.type_req[n] = (int8_t)s.type_req[n];
    g_slots = s.slots;
    g_mc.live = s.live;
    g_mc.slot = s.mc_slot;
    g_mc.parked[0] = s.parked[0];
    g_mc.parked[1] = s.parked[1];
    diag_set_exchange_seq(s.exchange_seq);

    // The addressed pad follows from the port; only eight answer bytes are
    // saved, so a longer answer cannot be resumed.
    const int port = (int)g_port.selected_slot;
    const int tap = pad_tap_port();
    // With the tap on port 0, selecting port 1 gives the direct slot and selecting port 0 gives 0.
    // With no tap (a negative value) the port number itself is used.
    g_pad.active_logical = (tap >= 0 && port != tap) ? pad_direct_slot() : port;
    g_pad.mtap_addr = 1;
    if (g_pad.len > 8) pad_protocol_reset();
}

}  // namespace

extern "C" {

uint32_t sio_snapshot_bytes(void) { return SIO_SNAPSHOT_BYTES; }

// Always writes the 593-byte layout, so the caller's buffer must hold that many bytes. A null
// buffer is left alone.
void sio_snapshot_write(void* out)
{
    if (!out) return;
    State s = capture();
    Writer w(static_cast<uint8_t*>(out));
    emit(w, s, true);
}

int sio_snapshot_validate(const void* in, uint32_t size)
{
    State s;
    return parse(in, size, s) ? 1 : 0;
}

int sio_snapshot_read(const void* in, uint32_t size)
{
    // Sent before the section is parsed, so a refused section raises it too.
    psx_devices_schedule_changed(PSX_SERVICE_SIO);
    State s;
    if (!parse(in, size, s)) return 0;
    apply(s);
    return 1;
}

void sio_snapshot_section_ends(uint32_t out[5])
{
    // These offsets are kept by hand: a field added to an emit function moves its own block's end
    // and every later one.
    if (out) std::memcpy(out, kEnds, sizeof kEnds);
}

}  // extern "C"
