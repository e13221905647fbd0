// Savestate section 12: the DMA registers, the asynchronous transfers, the
// linked-list walk and the delayed completions (253 bytes, little-endian).
#include <cstdint>
#include <initializer_list>

#include "gpu/widescreen.h"
#include "runtime/dma_internal.h"
#include "runtime/le_bytes.h"
#include "runtime/device_schedule.h"

namespace {

// Saves the live DMA state as a fixed run of bytes and loads it back. Writing goes straight from
// the globals to the buffer. Loading decodes the bytes into a local Section, checks that, and only
// then replaces the globals, so a refused section leaves the DMA state as it was. Writer and
// decoder must list the same fields in the same order, since the bytes carry no tags. After a
// load, the widescreen engine is told about the walk that was replaced and the one that takes its
// place.
constexpr uint32_t kSectionBytes = 253;

struct Section {
    DmaChannel channels[7];
    uint32_t dpcr, dicr;
    DmaMdecAsync mdec[2];
    DmaCdromAsync cdrom;
    DmaGpuLinkedList walker;
    DmaDelayed delayed[7];
};

// Fields go out one at a time because the struct has padding after its two bytes: the record takes
// 18 bytes here but usually 20 in memory.
void put_mdec(psxle::Writer& w, const DmaMdecAsync& m)
{
    w.u8(m.active);
    w.u8(m.setup);
    w.u32(m.total);
    w.u32(m.remaining);
    w.u32(m.budget);
    w.u32(m.reserved);
}

DmaMdecAsync get_mdec(psxle::Reader& r)
{
    DmaMdecAsync m;
    m.active = r.u8();
    m.setup = r.u8();
    m.total = r.u32();
    m.remaining = r.u32();
    m.budget = r.u32();
    m.reserved = r.u32();
    return m;
}

// Does not check the length; the caller must have made sure that all 253 bytes are there.
Section decode(const uint8_t* p)
{
    psxle::Reader r{p};
    Section s;
    for (DmaChannel& c : s.channels) {
        c.madr = r.u32();
        c.bcr = r.u32();
        c.chcr = r.u32();
    }
    s.dpcr = r.u32();
    s.dicr = r.u32();
    s.mdec[0] = get_mdec(r);
    s.mdec[1] = get_mdec(r);
    s.cdrom.active = r.u8();
    s.cdrom.reserved = r.u8();
    s.cdrom.total = r.u32();
    s.cdrom.remaining = r.u32();
    s.cdrom.budget = r.u32();
    s.cdrom.start = r.u32();
    DmaGpuLinkedList& w = s.walker;
    w.active = r.u8();
    w.state = r.u8();
    w.emit = r.u8();
    w.aborted = r.u8();
    w.start = r.u32();
    w.node = r.u32();
    w.next = r.u32();
    w.words = r.u32();
    w.index = r.u32();
    w.countdown = r.u32();
    w.nodes = r.u32();
    w.node_limit = r.u32();
    w.steps = r.u32();
    w.empty_nodes = (int32_t)r.u32();
    for (DmaDelayed& d : s.delayed) {
        d.pending = r.u8();
        d.words = r.u32();
        d.cycles_left = r.u32();
    }
    return s;
}

// Everything a restored state could use unsafely later.
bool valid(const Section& s)
{
    // An index equal to words is valid: after the last word of a 2-word node both are 2 while the
    // walker waits to read the next header.
    if (s.walker.index > s.walker.words || s.walker.state >= 4) return false;
    // The CD-ROM record's start address is a RAM offset that later points into RAM.
    if (s.cdrom.active && ((s.cdrom.start & 3) || s.cdrom.start >= 0x800000)) return false;
    // An MDEC budget gains only the slices in which the decoder filled up, far
    // below two seconds of guest time; a larger one would move that many words
    // into an idle decoder, which takes each as a command, in one step.
    constexpr uint32_t kMaxMdecBudget = 1u << 26;
    if (s.mdec[0].budget > kMaxMdecBudget || s.mdec[1].budget > kMaxMdecBudget) return false;
    return true;
}

}  // namespace

extern "C" {

// The sum is 84 for the channels, 8 for DPCR and DICR, 36 for MDEC, 18 for the CD-ROM, 44 for the
// walker and 63 for the delayed completions. A new field changes it and the layout.
uint32_t dma_snapshot_bytes(void) { return kSectionBytes; }

void dma_snapshot_write(void* out)
{
    psxle::Writer w{static_cast<uint8_t*>(out)};
    for (const DmaChannel& c : dma_channels) {
        w.u32(c.madr);
        w.u32(c.bcr);
        w.u32(c.chcr);
    }
    w.u32(dma_dpcr);
    w.u32(dma_dicr);
    put_mdec(w, mdec_async[0]);
    put_mdec(w, mdec_async[1]);
    w.u8(cdrom_async.active);
    w.u8(cdrom_async.reserved);
    w.u32(cdrom_async.total);
    w.u32(cdrom_async.remaining);
    w.u32(cdrom_async.budget);
    w.u32(cdrom_async.start);
    const DmaGpuLinkedList& g = gpu_linked_list;
    w.u8(g.active);
    w.u8(g.state);
    w.u8(g.emit);
    w.u8(g.aborted);
    for (uint32_t v : {g.start, g.node, g.next, g.words, g.index, g.countdown, g.nodes, g.node_limit, g.steps})
        w.u32(v);
    // Kept out of the list above, whose elements must share one type. A rank of -1 is stored as
    // 0xFFFFFFFF and the decoder's cast turns it back.
    w.u32((uint32_t)g.empty_nodes);
    for (const DmaDelayed& d : delayed_complete) {
        w.u8(d.pending);
        w.u32(d.words);
        w.u32(d.cycles_left);
    }
}

int dma_snapshot_validate(const void* in, uint32_t size)
{
    // The order of the tests matters: decode runs only once the pointer and the size have passed.
    return in && size == kSectionBytes && valid(decode(static_cast<const uint8_t*>(in))) ? 1 : 0;
}

int dma_snapshot_read(const void* in, uint32_t size)
{
    psx_devices_schedule_changed(PSX_SERVICE_DMA);
    if (!dma_snapshot_validate(in, size)) return 0;
    const Section s = decode(static_cast<const uint8_t*>(in));
    // Noted now because the restored walker overwrites the flag before the old walk is ended
    // below.
    const bool walk_before = gpu_linked_list.active;
    for (int n = 0; n < 7; n++) dma_channels[n] = s.channels[n];
    dma_dpcr = s.dpcr;
    // Bit 31 is the interrupt summary that the hardware derives from the other DICR bits, so a
    // stored copy is dropped.
    dma_dicr = s.dicr & 0x7FFFFFFF;
    mdec_async[0] = s.mdec[0];
    mdec_async[1] = s.mdec[1];
    cdrom_async = s.cdrom;
    gpu_linked_list = s.walker;
    // Goes through delayed_set so that delayed_pending_mask is rebuilt too; a plain copy would
    // keep the bits of the replaced state.
    for (int n = 0; n < 7; n++) delayed_set(n, s.delayed[n]);
    if (walk_before) gpu_ws_end_linked_list();
    if (gpu_linked_list.active) {
        gpu_ws_begin_linked_list();
        gpu_ws_prepass_linked_list(gpu_linked_list.start);
        // Hands over the rank reached at the save: a walk that had passed three empty nodes counts
        // from -1 to 2.
        gpu_ws_restore_linked_list_rank(gpu_linked_list.empty_nodes);
    }
    return 1;
}

}  // extern "C"
