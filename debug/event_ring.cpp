// The hardware event ring. One writer, the emulation thread, which also runs
// the dumps: no lock, and the append is a handful of stores into static
// memory (the ring's pages are touched only as records reach them) with two
// calls, for the cycle count and the overlay in progress.
#include "debug/event_ring.h"

#include <cstring>

#include "cpu/dirty_ram_dispatch.h"
#include "runtime/translated_unit.h"

namespace {

EventRingRecord s_ring[EVENT_RING_CAPACITY];
uint64_t s_seq = 0;

// The execution context: native overlay code, else the interpreter, else
// translated static code. The flag read is what dirty_ram_interp_is_active
// answers; reading it here keeps the append free of a call.
uint8_t mode_of(uint32_t overlay_in_progress)
{
    if (overlay_in_progress) return 2;
    return g_dirty_interp_active ? 3 : 1;
}

const char* kind_name(uint16_t kind)
{
    static const char* const names[] = {"NONE",     "IRQ_DELIVER", "IRQ_GATE", "ISTAT_RAISE", "ISTAT_CHANGE", "DMA_KICK",
                                        "DMA_DONE", "MODE",        "DMA_SCHED", "ENQ",        "DEQ"};
    return kind < sizeof names / sizeof names[0] ? names[kind] : "NONE";
}

const char* mode_name(uint8_t mode)
{
    switch (mode) {
    case 1: return "STATIC";
    case 2: return "NATIVE_OVERLAY";
    case 3: return "INTERP";
    default: return "UNKNOWN";
    }
}

// One record as text into a 512-byte buffer; returns its length.
int record_text(const EventRingRecord& r, char (&out)[512])
{
    const int n = std::snprintf(out, sizeof out,
                                "{\"seq\":%llu,\"cycle\":%llu,\"kind\":\"%s\",\"mode\":\"%s\",\"pc\":\"0x%08X\","
                                "\"func\":\"0x%08X\",\"ovl\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\","
                                "\"detail\":%u,\"aux\":\"0x%08X\"}",
                                (unsigned long long)r.seq, (unsigned long long)r.cycle, kind_name(r.kind),
                                mode_name(r.mode), r.pc, r.func, r.ovl, r.istat, r.imask, (unsigned)r.detail, r.aux);
    return n < 0 ? 0 : (n < (int)sizeof out ? n : (int)sizeof out - 1);
}

}  // namespace

extern "C" {

void event_ring_record_aux(uint16_t kind, uint8_t detail, uint32_t aux)
{
    // The calls first, then the record in one piece.
    const uint64_t cycle = psx_get_cycle_count();
    const uint32_t ovl = overlay_loader_get_inprogress();
    const uint64_t s = s_seq;
    s_seq = s + 1;
    s_ring[s % EVENT_RING_CAPACITY] = EventRingRecord{s,      cycle,  g_debug_last_store_pc, g_debug_current_func_addr,
                                                      ovl,    i_stat, i_mask,                aux,
                                                      kind,   mode_of(ovl), detail};
}

void event_ring_record(uint16_t kind, uint8_t detail) { event_ring_record_aux(kind, detail, 0); }

void event_ring_clear(void)
{
    s_seq = 0;
    std::memset(s_ring, 0, sizeof s_ring);
}

uint64_t event_ring_total(void) { return s_seq; }

const EventRingRecord* event_ring_at(uint64_t seq) { return &s_ring[seq % EVENT_RING_CAPACITY]; }

int event_ring_dump_stream(FILE* out)
{
    const uint64_t total = s_seq;
    const uint64_t first = total > EVENT_RING_CAPACITY ? total - EVENT_RING_CAPACITY : 0;
    char text[512];
    std::fputc('[', out);
    for (uint64_t s = first; s < total; ++s) {
        if (s != first) std::fputs(",\n", out);
        std::fwrite(text, 1, (size_t)record_text(*event_ring_at(s), text), out);
    }
    std::fputs("]\n", out);
    return (int)(total - first);
}

int event_ring_dump_file(const char* path)
{
    FILE* f = std::fopen(path ? path : "event_ring.json", "w");
    if (!f) return -1;
    const int n = event_ring_dump_stream(f);
    std::fclose(f);
    return n;
}

int event_ring_dump_json(char* buf, int size, int n)
{
    if (!buf || size <= 0) return 0;
    if (n < 1) n = 256;
    const uint64_t total = s_seq;
    const uint64_t start = total >= (uint64_t)n ? total - (uint64_t)n : 0;
    int len = std::snprintf(buf, (size_t)size, "{\"total\":%llu,\"events\":[", (unsigned long long)total);
    if (len < 0 || len >= size) return len < 0 ? 0 : size - 1;
    char text[512];
    for (uint64_t s = start; s < total && len < size - 600; ++s) {
        const int t = record_text(*event_ring_at(s), text);
        if (s != start) buf[len++] = ',';
        std::memcpy(buf + len, text, (size_t)t);
        len += t;
    }
    const int tail = std::snprintf(buf + len, (size_t)(size - len), "]}");
    return tail > 0 && tail < size - len ? len + tail : size - 1;
}

}
