// DMA controller: registers, the channels' transfers, the asynchronous MDEC
// and CD-ROM transfers, delayed completions, the host CD write and the rings.
#include "runtime/dma.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cdrom/cdrom.h"
#include "debug/debug_server.h"
#include "debug/event_ring.h"
#include "devices/mdec/mdec.h"
#include "devices/spu/audio_trace.h"
#include "devices/spu/spu.h"
#include "gpu/gpu.h"
#include "gpu/widescreen.h"
#include "overlay/overlay_capture.h"
#include "platform/zero_pages.h"
#include "runtime/cycles.h"
#include "runtime/dirty_ram.h"
#include "runtime/dma_internal.h"
#include "runtime/fatal.h"
#include "runtime/interrupts.h"
#include "runtime/memory.h"
#include "runtime/translated_unit.h"
#include "runtime/device_schedule.h"

extern "C" {

// Emulates the seven-channel DMA controller. A register write that sets a start bit leads through
// write_chcr to try_execute, which checks the length and calls the channel's start function. GPU
// block, SPU, PIO and ordering-table transfers move their data right there, the first two usually
// reporting completion after a delay; MDEC and CD-ROM transfers are only set up there and are
// moved by dma_advance as cycles pass and the device is ready. Normal completion goes through
// dma_complete_transfer, which clears the start bit and may raise the interrupt. The cycle queries
// tell a scheduler when the next change is due, and the debug rings record the activity.
int32_t g_dma_exec_depth = 0;
uint32_t g_dma_initiator_pc = 0;
int32_t g_dma_cur_ch = -1;
uint32_t g_dma_cur_madr = 0;
uint32_t g_dma_cur_bcr = 0;

}  // extern "C"

DmaChannel dma_channels[7];
uint32_t dma_dpcr = 0x07654321;
uint32_t dma_dicr = 0;
DmaMdecAsync mdec_async[2];
DmaCdromAsync cdrom_async;
DmaDelayed delayed_complete[7];
// The loops below take a set bit n to mean that delayed_complete[n] holds a running countdown, so
// the mask and the array have to change together.
uint8_t delayed_pending_mask = 0;
DmaGpuLinkedList gpu_linked_list;
// Kept per channel because CD-ROM words can move well after the store that started them;
// advance_cdrom copies its entry back into g_dma_initiator_pc.
uint32_t s_dma_ch_initiator_pc[7];

namespace {

enum : uint32_t {
    kDpcrReset = 0x07654321,
    kDpcr = 0x1F8010F0,
    kDicr = 0x1F8010F4,
    kBase = 0x1F801080,
    kLastChannelReg = 0x1F8010EF,
    kInsaneLength = 0x80001,
    kCdLogSize = 65536,
    kEndMarker = 0x00FFFFFF,
};

enum Mode : uint32_t { kManual = 0, kBlock = 1, kLinkedList = 2 };

struct CdDmaLogRecord {
    int32_t lba;
    uint32_t addr, len;
};

// Rings: allocated on first use, never saved.
DmaTraceRecord* dma_trace = nullptr;
uint64_t dma_trace_seq = 0;
CdromDmaHistoryRecord* cdrom_dma_history = nullptr;
uint64_t cdrom_dma_history_seq = 0;
// Points into the history ring while cdrom_dma_history_active is 1 and is null otherwise, so test
// the flag before using it.
CdromDmaHistoryRecord* cdrom_dma_active_entry = nullptr;
uint8_t cdrom_dma_history_active = 0;
CdDmaLogRecord* cd_dma_log = nullptr;
// Sixteen bits wrap at 65536, exactly kCdLogSize, so the increment in cd_log needs no bounds
// check. Changing the ring size breaks that.
uint16_t cd_dma_log_head = 0;
uint32_t cd_dma_log_total = 0;
uint32_t s_mdec_start[2];  // start addresses for the MDEC end notes

template <typename T>
T* lazy_ring(T*& ring, size_t n)
{
    // If the allocation yields null the pointer stays null: the callers drop their record, and the
    // next call tries again.
    if (!ring) ring = static_cast<T*>(Quarrin::alloc_zero_pages((size_t)n * sizeof(T)));
    return ring;
}

bool irq_out(uint32_t dicr)
{
    // The per-channel enable bits are not consulted here; dma_complete_transfer already tested
    // them when it set the flag.
    return (dicr & DMA_DICR_FORCE) || ((dicr & DMA_DICR_MASTER) && (dicr & DMA_DICR_FLAGS));
}

// Bit 31 is worked out from the current state on each read instead of being taken from dma_dicr,
// so it drops as soon as the last flag is acknowledged, unless the force bit is set.
uint32_t dicr_read_form() { return (dma_dicr & 0x7FFFFFFF) | (irq_out(dma_dicr) ? 0x80000000u : 0); }

uint32_t mode_of(uint32_t chcr) { return (chcr >> 9) & 3; }

// A wrapped unsigned sum is smaller than a. Sticking at the maximum keeps a huge budget from
// turning into a tiny one.
uint32_t sat_add(uint32_t a, uint32_t b) { return a + b < a ? 0xFFFFFFFFu : a + b; }

// Folds an address onto installed RAM and aligns it to a word: with a RAM mask of 0x1FFFFF,
// 0x80210006 becomes 0x10004.
uint32_t ram_addr(uint32_t madr) { return madr & g_psx_ram_mask & 0x7FFFFC; }
uint32_t next_addr(uint32_t a, uint32_t chcr)
{
    // Adding 0xFFFFFFFC is a step of -4 in 32-bit arithmetic. The mask then wraps both ways:
    // stepping back from 0 lands on the last word of RAM.
    const uint32_t step = (chcr & DMA_CHCR_STEP_BACK) ? 0xFFFFFFFCu : 4u;
    return (a + step) & g_psx_ram_mask & 0x7FFFFC;
}
uint32_t ram_bytes_left(uint32_t a) { return a < g_psx_ram_size ? g_psx_ram_size - a : 0; }
// The kernel's own CD buffers are never offered for overlay capture.
bool in_kernel_cd_window(uint32_t a) { return a >= 0x1C0000 && a <= 0x1FFFFF; }

void trace(uint32_t kind, int32_t ch, uint32_t words, uint32_t reg, uint32_t value, uint32_t lanes,
           uint32_t dicr_before, uint32_t istat_before)
{
    DmaTraceRecord* ring = lazy_ring(dma_trace, DMA_TRACE_SIZE);
    if (!ring) return;
    // Masking the sequence number picks the slot, which needs DMA_TRACE_SIZE to be a power of two.
    // The oldest record is overwritten once the ring is full.
    DmaTraceRecord& r = ring[dma_trace_seq & (DMA_TRACE_SIZE - 1)];
    // The slot may hold an old record, and events without a channel skip the channel fields below,
    // so it is emptied first.
    r = DmaTraceRecord{};
    r.seq = dma_trace_seq++;
    r.frame = (uint32_t)s_frame_count;
    r.kind = kind;
    r.channel = ch;
    r.words = words;
    r.reg_addr = reg;
    r.value = value;
    r.lanes = lanes;
    if (ch >= 0) {
        r.madr = dma_channels[ch].madr;
        r.bcr = dma_channels[ch].bcr;
        r.chcr = dma_channels[ch].chcr;
    }
    r.dpcr = dma_dpcr;
    r.dicr_before = dicr_before;
    r.dicr_after = dicr_read_form();
    r.istat_before = istat_before;
    r.istat_after = i_stat;
    r.func = g_debug_current_func_addr;
    r.store_pc = g_debug_last_store_pc;
}

// Words the channel moves (its nominal length aside).
uint64_t transfer_length(int n)
{
    const DmaChannel& c = dma_channels[n];
    const uint32_t size = c.bcr & 0xFFFF, count = c.bcr >> 16;
    // A size field of 0 stands for 0x10000 words and a count of 0 for one block. On channel 0 in
    // block mode, size 0x20 with count 0x10 gives 0x200 words.
    const uint64_t size1 = size ? size : 0x10000, count1 = count ? count : 1;
    const bool block = mode_of(c.chcr) == kBlock;
    switch (n) {
    // Block mode uses the raw fields here, so a zero size or count really moves nothing instead of
    // being read as 0x10000 or 1.
    case 2: return block ? (uint64_t)size * count : size1;
    case 3:
        // With no size given, the drive's current sector decides the length, in any mode.
        if (size == 0) return cdrom_dma_sector_word_count();
        return block ? size * count1 : size;
    case 6: return size1;
    default: return block ? size1 * count1 : size1;
    }
}

// Used for the trace and the length check. It differs from transfer_length on channel 2, where a
// zero field still counts as 0x10000 or 1, and on channel 6, where block mode multiplies by the
// count although only the size is moved.
uint64_t nominal_length(int n)
{
    const DmaChannel& c = dma_channels[n];
    const uint32_t size = c.bcr & 0xFFFF, count = c.bcr >> 16;
    if (n == 3 && size == 0) return cdrom_dma_sector_word_count();
    const uint64_t size1 = size ? size : 0x10000, count1 = count ? count : 1;
    return mode_of(c.chcr) == kBlock ? size1 * count1 : size1;
}

void schedule_completion(int n, uint32_t words, uint32_t cycles)
{
    // Finishes at once during a render pass or when there is no delay to count; otherwise the
    // start bit stays set until dma_advance has used up the cycles.
    if (g_psx_render_pass_active || cycles == 0) {
        dma_complete_transfer(n);
        return;
    }
    delayed_set(n, {1, words, cycles});
    event_ring_record_aux(8, (uint8_t)n, (int32_t)dma_channels[n].chcr);
}

// --- CD-ROM DMA history ---

// The drive's delays (irq, response, read) and its pending flag, last command and read state.
void keep_drive_state(uint32_t words[3], uint8_t bytes[3])
{
    CdromDebugState s;
    cdrom_debug_snapshot(&s);
    words[0] = (uint32_t)s.irq_present_left;
    words[1] = (uint32_t)s.pending_left;
    words[2] = (uint32_t)s.read_delay;
    bytes[0] = (uint8_t)s.pending_active;
    bytes[1] = s.pending_cmd;
    bytes[2] = (uint8_t)s.reading;
}

void history_open(uint32_t start, uint32_t words)
{
    CdromDmaHistoryRecord* ring = lazy_ring(cdrom_dma_history, CDROM_DMA_HISTORY_SIZE);
    if (!ring) return;
    CdromDmaHistoryRecord& r = ring[cdrom_dma_history_seq & (CDROM_DMA_HISTORY_SIZE - 1)];
    r = CdromDmaHistoryRecord{};
    r.seq = cdrom_dma_history_seq++;
    r.frame_start = (uint32_t)s_frame_count;
    r.start_addr = r.cur_addr = start;
    r.words_planned = words;
    r.bcr = dma_channels[3].bcr;
    r.chcr = dma_channels[3].chcr;
    r.dpcr = dma_dpcr;
    r.dicr_start = dicr_read_form();
    r.istat_start = i_stat;
    r.func = g_debug_current_func_addr;
    r.store_pc = g_debug_last_store_pc;
    keep_drive_state(r.cd_start_u32, r.cd_start_u8);
    cdrom_dma_active_entry = &r;
    cdrom_dma_history_active = 1;
}

void history_word(uint32_t a, uint32_t w)
{
    if (!cdrom_dma_history_active) return;
    CdromDmaHistoryRecord& r = *cdrom_dma_active_entry;
    // The first 16 words stay as they arrived while the last 16 slide: from the 17th word on the
    // array moves down one slot and the new word goes at the end. After 20 words, counted from 0,
    // the first array holds 0 to 15 and the last one 4 to 19.
    if (r.first_kept < 16) r.first_words[r.first_kept++] = w;
    if (r.last_kept < 16)
        r.last_words[r.last_kept++] = w;
    else {
        std::memmove(r.last_words, r.last_words + 1, sizeof r.last_words - 4);
        r.last_words[15] = w;
    }
    r.words_moved++;
    r.cur_addr = a;
}

void history_close(bool completed)
{
    // Without an open record there is nothing to close, so cancel_async_transfer can call this
    // whether or not a transfer was running.
    if (!cdrom_dma_history_active) return;
    CdromDmaHistoryRecord& r = *cdrom_dma_active_entry;
    r.frame_end = (uint32_t)s_frame_count;
    r.dicr_end = dicr_read_form();
    r.istat_end = i_stat;
    keep_drive_state(r.cd_end_u32, r.cd_end_u8);
    r.completed = completed ? 1 : 0;
    cdrom_dma_history_active = 0;
    cdrom_dma_active_entry = nullptr;
}

void cd_log(int32_t lba, uint32_t addr, uint32_t len)
{
    // Negative sectors leave no entry, which lets cd_dma_log_get_entry use -1 to mean that there
    // is no such entry.
    if (lba < 0) return;
    CdDmaLogRecord* ring = lazy_ring(cd_dma_log, kCdLogSize);
    if (!ring) return;
    ring[cd_dma_log_head++] = {lba, addr, len};
    cd_dma_log_total++;
}

// --- Channel actions at a start ---

void start_mdec(int n, uint32_t len)
{
    DmaMdecAsync& m = mdec_async[n];
    // Setting the start bit again during a transfer must not reset its progress. Clearing the bit
    // cancels the transfer, and a new start then begins afresh.
    if (m.active) return;
    m = DmaMdecAsync{1, 1, len, len, 0, 0};
    s_mdec_start[n] = ram_addr(dma_channels[n].madr);
    if (n == 0)
        mdec_debug_dma_in_start(s_mdec_start[n]);
    else
        mdec_debug_dma_out_start(s_mdec_start[n]);
}

void start_gpu(uint32_t len)
{
    DmaChannel& c = dma_channels[2];
    const uint32_t mode = mode_of(c.chcr);
    // Bit 0 is the direction and bits 9 and 10 the mode, so 0x401 means mode 2 (linked list)
    // towards the GPU. The walk follows the list itself and ignores len.
    if ((c.chcr & 0x601) == 0x401) {
        dma_gpu_ll_begin();
        return;
    }
    if (!(c.chcr & DMA_CHCR_TO_DEVICE) && mode != kBlock) {  // nothing to read back
        dma_complete_transfer(2);
        return;
    }
    uint32_t a = ram_addr(c.madr);
    for (uint32_t i = 0; i < len; i++) {
        if (c.chcr & DMA_CHCR_TO_DEVICE) {
            const uint32_t w = psx_read_word(a);
            gpu_set_gp0_source(a);
            gpu_write_gp0(w);
        } else {
            psx_write_word(a, gpu_read_gpuread());
        }
        a = next_addr(a, c.chcr);
    }
    c.madr = a;
    // The data has already moved, but the channel stays busy for one cycle per word. A length of 0
    // completes immediately.
    schedule_completion(2, len, len);
}

void start_cdrom(uint32_t len)
{
    DmaChannel& c = dma_channels[3];
    if (c.chcr & DMA_CHCR_TO_DEVICE) {  // the drive takes nothing: the channel just stops
        // dma_complete_transfer is not called on this path, so no flag is set and no interrupt is
        // raised.
        c.chcr &= ~(DMA_CHCR_START | DMA_CHCR_TRIGGER);
        return;
    }
    if (cdrom_async.active) return;
    const uint32_t start = ram_addr(c.madr);
    cdrom_async = DmaCdromAsync{1, 0, len, len, 0, start};
    history_open(start, len);
    // With no words to move, the record is closed and the completion reported here instead of
    // waiting for the drive to become ready.
    if (len == 0) {
        history_close(true);
        cdrom_async = DmaCdromAsync{};
        dma_complete_transfer(3);
    }
}

void start_spu(uint32_t len)
{
    DmaChannel& c = dma_channels[4];
    const uint32_t start = ram_addr(c.madr);
    uint32_t a = start;
    const bool to_spu = c.chcr & DMA_CHCR_TO_DEVICE;
    for (uint32_t i = 0; i < len; i++) {
        if (to_spu)
            spu_dma_write(psx_read_word(a));
        else
            psx_write_word(a, spu_dma_read());
        a = next_addr(a, c.chcr);
    }
    audio_trace_event(to_spu ? AUDIO_EV_DMA_TO_SPU : AUDIO_EV_DMA_FROM_SPU, (int32_t)len, (int32_t)start);
    c.madr = a;
    // Each word costs 48 cycles, so 512 words finish 24576 cycles after the start. The product is
    // formed in 64 bits and capped below, because a large length would overflow 32 bits.
    const uint64_t cycles = (uint64_t)len * 48;
    schedule_completion(4, len, cycles > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)cycles);
}

void start_pio(uint32_t len)
{
    DmaChannel& c = dma_channels[5];
    uint32_t a = ram_addr(c.madr);
    for (uint32_t i = 0; i < len; i++) {
        if (c.chcr & DMA_CHCR_TO_DEVICE)
            (void)psx_read_word(a);
        else
            psx_write_word(a, 0);
        a = next_addr(a, c.chcr);
    }
    c.madr = a;
    dma_complete_transfer(5);
}

// Ordering-table clear: each entry points at the one below it, the last ends the list.
void start_otc(uint32_t len)
{
    uint32_t a = dma_channels[6].madr & g_psx_ram_mask & 0x7FFFFF;
    // Writes len - 1 links and leaves the last entry to the end marker. From 0x100 with len 4,
    // 0x100 points to 0xFC, 0xFC to 0xF8 and 0xF8 to 0xF4, and 0xF4 gets the marker. The length is
    // at least 1 because a size of 0 was turned into 0x10000.
    for (uint32_t i = 0; i + 1 < len; i++) {
        psx_write_word(a & 0x7FFFFC, (a - 4) & 0xFFFFFC);
        a -= 4;
    }
    psx_write_word(a & 0x7FFFFC, kEndMarker);
    dma_complete_transfer(6);
}

void cancel_async_transfer(int n)
{
    // Stops whatever the channel has under way without completing it: no flag is set and no
    // interrupt raised. Words already moved stay in place, and a CD-ROM history record is closed
    // as not completed.
    if (n == 0 || n == 1) mdec_async[n] = DmaMdecAsync{};
    if (n == 3) {
        history_close(false);
        cdrom_async = DmaCdromAsync{};
    }
    if (n == 2 && gpu_linked_list.active) dma_gpu_ll_cancel_walk();
    delayed_clear(n);
}

void try_execute(int n)
{
    DmaChannel& c = dma_channels[n];
    // A start needs both the channel's start bit and its enable; otherwise nothing is traced or
    // moved.
    if (!(c.chcr & DMA_CHCR_START) || !dma_channel_enabled(n)) return;
    c.chcr &= ~DMA_CHCR_TRIGGER;
    const uint64_t nominal = nominal_length(n);
    // Sampled before the transfer runs, so that the trace shows the interrupt state the start
    // found.
    const uint32_t istat = i_stat, dicr = dicr_read_form();
    trace('S', n, (uint32_t)nominal, kBase + 16 * n + 8, c.chcr, 0xFFFFFFFFu, dicr, istat);
    event_ring_record_aux(5, (uint8_t)n, (int32_t)c.chcr);
    event_ring_record_aux(9, (uint8_t)(n + 1), (int32_t)nominal);
    const bool linked = n == 2 && mode_of(c.chcr) == kLinkedList;
    const uint64_t len = transfer_length(n);
    // Channel 2 is judged by what it moves: a block transfer with a zero
    // size or count moves nothing and is harmless.
    const uint64_t judged = n == 2 ? len : nominal;
    // 0x80000 words still pass and 0x80001 halts. Linked lists have no length to judge, and
    // outside block mode the size field alone cannot exceed 0x10000 words.
    if (!linked && mode_of(c.chcr) == kBlock && judged >= kInsaneLength) {
        char msg[160];
        std::snprintf(msg, sizeof msg, "DMA ch%d insane transfer length 0x%X words (MADR=0x%08X BCR=0x%08X CHCR=0x%08X)",
                      n, (unsigned)judged, c.madr, c.bcr, c.chcr);
        psx_fatal_halt(msg);
    }
    s_dma_ch_initiator_pc[n] = g_dma_initiator_pc = g_debug_last_store_pc;
    g_dma_exec_depth++;
    g_dma_cur_ch = n;
    g_dma_cur_madr = c.madr;
    g_dma_cur_bcr = c.bcr;
    // The largest field values in block mode give 0xFFFF * 0xFFFF, which still fits in 32 bits,
    // but a size of 0 read as 0x10000 can exceed them, so the value is capped instead of
    // truncated.
    const uint32_t words = len > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)len;
    switch (n) {
    case 0:
    case 1: start_mdec(n, words); break;
    case 2: start_gpu(words); break;
    case 3: start_cdrom(words); break;
    case 4: start_spu(words); break;
    case 5: start_pio(words); break;
    default: start_otc(words); break;
    }
    g_dma_exec_depth--;
    g_dma_cur_ch = -1;
}

// --- Asynchronous progress ---

void finish_async_mdec_transfer(int n)
{
    if (n == 0)
        mdec_debug_dma_in_end(s_mdec_start[0], mdec_async[0].total);
    else
        mdec_debug_dma_out_end(s_mdec_start[1], mdec_async[1].total);
    // Reset only after the end note has read the total, and before the completion, so the channel
    // already counts as idle when the interrupt is raised.
    mdec_async[n] = DmaMdecAsync{};
    delayed_clear(n);
    dma_complete_transfer(n);
}

// Comparing the masked value with 1 works because the direction is bit 0 of chcr. Channel 0 must
// feed the MDEC and channel 1 must read from it.
bool mdec_wrong_direction(int n) { return (dma_channels[n].chcr & DMA_CHCR_TO_DEVICE) != (n == 0 ? 1u : 0u); }
bool mdec_runs(int n) { return mdec_async[n].active && dma_channel_started(n) && dma_channel_enabled(n); }

void advance_mdec_channel(int n, uint32_t cycles)
{
    if (!mdec_runs(n)) return;
    DmaMdecAsync& m = mdec_async[n];
    DmaChannel& c = dma_channels[n];
    // A transfer set up against the channel's direction moves no words; it is simply completed on
    // its first step.
    if (mdec_wrong_direction(n)) {
        finish_async_mdec_transfer(n);
        return;
    }
    // Returning before the budget grows means that time spent waiting for the MDEC is not saved up
    // for a later burst.
    if (!(n == 0 ? mdec_dma_write_ready() : mdec_dma_read_ready())) return;
    const uint32_t cost = n == 0 ? 1 : 14;
    m.budget = sat_add(m.budget, cycles);
    // Input costs 1 cycle a word and output 14. With 30 cycles, output may move 2 words, and the 2
    // cycles left over stay in the budget for the next step.
    uint32_t allowed = m.budget / cost;
    if (allowed > m.remaining) allowed = m.remaining;
    uint32_t a = ram_addr(c.madr);
    uint32_t moved = 0;
    if (n == 1) {
        while (moved < allowed && mdec_dma_read_ready()) {
            g_dma_cur_ch = 1;
            g_dma_cur_madr = a;
            psx_write_word(a, mdec_dma_read_word());
            a = next_addr(a, c.chcr);
            moved++;
        }
    } else if (!(c.chcr & DMA_CHCR_STEP_BACK)) {
        while (moved < allowed && mdec_dma_write_ready()) {
            uint32_t chunk = allowed - moved;
            // The words are read straight from host memory, so a run must stop at the end of RAM;
            // the address then wraps and the loop goes on from the start. Backward transfers
            // cannot use runs and go word by word below.
            const uint32_t left = ram_bytes_left(a) / 4;
            if (chunk > left) chunk = left;
            if (chunk == 0) break;
            const uint32_t took =
                mdec_dma_write_words(reinterpret_cast<const uint32_t*>(memory_get_ram_ptr() + a), chunk);
            // The MDEC may take fewer words than offered. Taking none ends the step, since the
            // loop would otherwise make no progress.
            if (took == 0) break;
            a = (a + 4 * took) & g_psx_ram_mask & 0x7FFFFC;
            moved += took;
        }
    } else {
        while (moved < allowed && mdec_dma_write_ready()) {
            mdec_dma_write_word(psx_read_word(a));
            a = next_addr(a, c.chcr);
            moved++;
        }
    }
    // Only moved words are paid for, so the budget keeps what a device that stopped early did not
    // use.
    m.budget -= moved * cost;
    m.remaining -= moved;
    // Stored before a possible completion, so the register and the completion trace show the
    // address after the last word.
    c.madr = a;
    if (m.remaining == 0) finish_async_mdec_transfer(n);
}

bool cdrom_runs()
{
    return cdrom_async.active && dma_channel_started(3) && !(dma_channels[3].chcr & DMA_CHCR_TO_DEVICE) &&
           dma_channel_enabled(3);
}

void advance_cdrom(uint32_t cycles)
{
    // As with the MDEC, cycles that pass while the drive has no data ready are not added to the
    // budget.
    if (!cdrom_runs() || !cdrom_dma_ready()) return;
    DmaCdromAsync& cd = cdrom_async;
    DmaChannel& c = dma_channels[3];
    g_dma_cur_ch = 3;
    g_dma_cur_bcr = c.bcr;
    g_dma_initiator_pc = s_dma_ch_initiator_pc[3];
    cd.budget = sat_add(cd.budget, cycles);
    uint32_t a = ram_addr(c.madr);
    // True only until the first word has moved: the capture has to see the old contents before
    // they are overwritten. The length is cut at the end of RAM.
    if (cd.remaining == cd.total && !in_kernel_cd_window(cd.start)) {
        const uint64_t want = (uint64_t)cd.remaining * 4;
        const uint32_t left = ram_bytes_left(a);
        overlay_capture_before_dma(a, want < left ? (uint32_t)want : left);
    }
    uint32_t moved = 0;
    // A word costs one cycle. Readiness is asked again for each, as the drive can run out in the
    // middle of a step; the rest waits for a later call.
    while (moved < cd.budget && moved < cd.remaining && cdrom_dma_ready()) {
        const uint32_t w = cdrom_dma_read();
        g_dma_cur_madr = a;
        psx_write_word(a, w);
        history_word(a, w);
        dirty_ram_mark_executable_range(a, 4);
        a = next_addr(a, c.chcr);
        moved++;
    }
    cd.budget -= moved;
    cd.remaining -= moved;
    c.madr = a;
    if (cd.remaining) return;
    history_close(true);
    // The log and the capture describe a block going up from the start address, which a backward
    // transfer does not fill, so that case is left out.
    if (!(c.chcr & DMA_CHCR_STEP_BACK) && cd.total && !in_kernel_cd_window(cd.start)) {
        const uint64_t want = (uint64_t)cd.total * 4;
        const uint32_t left = ram_bytes_left(cd.start);
        const uint32_t len = want < left ? (uint32_t)want : left;
        cd_log(cdrom_get_setloc_lba(), cd.start, len);
        overlay_capture_on_dma(cd.start, len, memory_get_ram_ptr() + cd.start);
    }
    cdrom_async = DmaCdromAsync{};
    delayed_clear(3);
    dma_complete_transfer(3);
}

uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

bool deliverable_channel(int n) { return (dma_dicr & DMA_DICR_MASTER) && (dma_dicr & (1u << (16 + n))); }

// Cycles to the completions: the async transfers' words left, the walk, the delayed ones.
uint32_t cycles_to_completion(bool deliverable_only)
{
    uint32_t e = 0xFFFFFFFFu;
    // With deliverable_only set, channels whose completion would not set a flag are left out, so
    // the answer is 0xFFFFFFFF when no other channel is active.
    auto take = [&](int n, uint32_t v) {
        if (!deliverable_only || deliverable_channel(n)) e = min_u32(e, v);
    };
    for (int n = 0; n < 2; n++) {
        const DmaMdecAsync& m = mdec_async[n];
        if (m.active) take(n, m.remaining > m.budget ? m.remaining - m.budget : 0);
    }
    // At one word a cycle, 512 words left with a budget of 100 need at least 412 more cycles.
    // Waiting for the drive can only make it later.
    if (cdrom_async.active)
        take(3, cdrom_async.remaining > cdrom_async.budget ? cdrom_async.remaining - cdrom_async.budget : 0);
    if (gpu_linked_list.active) take(2, dma_gpu_ll_cycles_to_event(&gpu_linked_list));
    for (uint32_t m = delayed_pending_mask; m; m &= m - 1) {
        const int n = __builtin_ctz(m);
        take(n, delayed_complete[n].cycles_left);
    }
    return e;
}

void write_chcr(int n, uint32_t value, uint32_t lanes)
{
    DmaChannel& c = dma_channels[n];
    c.chcr = (c.chcr & ~lanes) | (value & lanes);
    // A narrow store that does not cover the start bit changes the other bits but neither starts
    // nor cancels anything.
    if (!(lanes & DMA_CHCR_START)) return;
    if (!(value & DMA_CHCR_START))
        cancel_async_transfer(n);
    else if (c.chcr & DMA_CHCR_START)
        try_execute(n);
}

void write_dicr(uint32_t value, uint32_t lanes)
{
    const uint32_t old = dma_dicr, before = dicr_read_form(), istat = i_stat;
    // The mask leaves out bits 24 to 30, the flags, which a store cannot set, and bit 31, which is
    // computed on reading.
    const uint32_t m = lanes & 0x00FF807F;
    uint32_t v = (old & ~m) | (value & m);
    // Writing 1 to a flag clears it: with flags 0x0A000000 pending, writing 0x08000000 leaves
    // 0x02000000.
    v &= ~(value & lanes & DMA_DICR_FLAGS);
    dma_dicr = v;
    const bool was_low = !irq_out(old);
    // The interrupt is raised only when the output goes from low to high. Compared with the old
    // register, a store that keeps it high raises nothing new.
    if (was_low && (((value & lanes) & DMA_DICR_FORCE) || ((v & DMA_DICR_MASTER) && (v & DMA_DICR_FLAGS))))
        psx_irq_raise(3, (int)((v >> 24) & 0x7F));
    trace('W', -1, 0, kDicr, value, lanes, before, istat);
}

void clear_rings()
{
    dma_debug_clear_trace();
    dma_debug_clear_cdrom_history();
    // The entries themselves are kept; a total of 0 already makes cd_dma_log_get_entry refuse
    // every index.
    cd_dma_log_head = 0;
    cd_dma_log_total = 0;
}

// Nothing under way on any channel: no transfer moves, no completion counts
// down, and DMA has no event of its own.
bool dma_idle()
{
    // dma_advance and dma_cycles_to_internal_event return early on this answer, so a new kind of
    // pending work must be added here or it would never progress on its own.
    return !(mdec_async[0].active | mdec_async[1].active | cdrom_async.active | gpu_linked_list.active |
             delayed_pending_mask);
}

}  // namespace

void dma_complete_transfer(int n)
{
    DmaChannel& c = dma_channels[n];
    const uint32_t before = dicr_read_form(), istat = i_stat;
    c.chcr &= ~(DMA_CHCR_START | DMA_CHCR_TRIGGER);
    if (deliverable_channel(n)) {
        // While another flag holds the output high, the new flag is only added and no second
        // interrupt is raised. Channel 3, for example, tests enable bit 19 and sets flag bit 27;
        // flags of channels that are not enabled stay unset.
        const bool was_low = !irq_out(dma_dicr);
        dma_dicr |= 1u << (24 + n);
        if (was_low) psx_irq_raise(3, (int)((dma_dicr >> 24) & 0x7F));
    }
    trace('C', n, 0, kBase + 16 * n + 8, c.chcr, 0, before, istat);
    event_ring_record_aux(6, (uint8_t)n, (int32_t)c.chcr);
    event_ring_record_aux(10, (uint8_t)(n + 1), (int32_t)c.chcr);
}

extern "C" {

void dma_init(void)
{
    psx_devices_schedule_changed(PSX_SERVICE_DMA);
    for (DmaChannel& c : dma_channels) c = DmaChannel{};
    dma_dpcr = kDpcrReset;
    dma_dicr = 0;
    mdec_async[0] = mdec_async[1] = DmaMdecAsync{};
    cdrom_async = DmaCdromAsync{};
    for (int n = 0; n < 7; n++) delayed_clear(n);
    gpu_linked_list = DmaGpuLinkedList{};
    for (uint32_t& pc : s_dma_ch_initiator_pc) pc = 0;
    g_dma_exec_depth = 0;
    g_dma_cur_ch = -1;
    g_dma_cur_madr = g_dma_cur_bcr = g_dma_initiator_pc = 0;
    // Runs last and empties the rings without freeing them, so pointers handed out earlier by the
    // debug getters still refer to the same memory.
    clear_rings();
}

uint32_t dma_read(uint32_t addr)
{
    if (addr == kDpcr) return dma_dpcr;
    if (addr == kDicr) return dicr_read_form();
    // Each channel has 16 bytes: 0x1F8010A8 lies 0x28 past the base, which gives channel 2 and
    // register 2, its chcr. Unaligned addresses are counted as open bus.
    if (addr >= kBase && addr <= kLastChannelReg && !(addr & 3)) {
        const DmaChannel& c = dma_channels[(addr - kBase) >> 4];
        switch ((addr & 0xF) >> 2) {
        case 0: return c.madr;
        case 1: return c.bcr;
        case 2:
            // The linked-list walk is told when its control register is read; no other channel has
            // such a hook.
            if (&c == &dma_channels[2]) dma_gpu_ll_note_chcr_read();
            return c.chcr;
        default: return 0;
        }
    }
    g_io_openbus_reads++;
    return 0;
}

void dma_write(uint32_t addr, uint32_t value) { dma_write_masked(addr, value, 0xFFFFFFFFu); }

void dma_write_masked(uint32_t addr, uint32_t value, uint32_t lanes)
{
    if (addr == kDpcr) {
        dma_dpcr = (dma_dpcr & ~lanes) | (value & lanes);
        return;
    }
    if (addr == kDicr) {
        write_dicr(value, lanes);
        return;
    }
    if (addr >= kBase && addr <= kLastChannelReg && !(addr & 3)) {
        const int n = (int)((addr - kBase) >> 4);
        DmaChannel& c = dma_channels[n];
        switch ((addr & 0xF) >> 2) {
        // MDEC and CD-ROM transfers reload madr at each step, so a new address moves a running
        // transfer. Their length was fixed at the start and does not follow bcr.
        case 0: c.madr = (c.madr & ~lanes) | (value & lanes); return;
        case 1: c.bcr = (c.bcr & ~lanes) | (value & lanes); return;
        case 2: write_chcr(n, value, lanes); return;
        default: return;
        }
    }
    g_io_openbus_writes++;
}

void dma_advance(uint32_t cycles)
{
    if (cycles == 0) return;
    if (dma_idle()) {
        g_dma_cur_ch = -1;
        return;
    }
    g_dma_exec_depth++;
    // Idle channels are passed over here rather than called: the held CPU's
    // list walk steps this a cycle at a time with only the walk running.
    if (mdec_async[0].active) advance_mdec_channel(0, cycles);
    if (mdec_async[1].active) advance_mdec_channel(1, cycles);
    if (dma_gpu_walk_runs()) dma_gpu_ll_service(cycles);
    if (cdrom_async.active) advance_cdrom(cycles);
    // In channel order, each bit read afresh: a completion may schedule one
    // of a later channel, which this step then counts down as well.
    for (uint32_t m = delayed_pending_mask; m; m = delayed_pending_mask & ~((2u << __builtin_ctz(m)) - 1)) {
        const int n = __builtin_ctz(m);
        DmaDelayed& d = delayed_complete[n];
        if (d.cycles_left <= cycles) {
            // The countdown is ended before the completion is announced, so the channel no longer
            // counts as pending when the interrupt is raised.
            delayed_clear(n);
            dma_complete_transfer(n);
        } else {
            d.cycles_left -= cycles;
        }
    }
    g_dma_cur_ch = -1;
    g_dma_exec_depth--;
}

uint32_t dma_cycles_to_internal_event(void)
{
    uint32_t e = 0xFFFFFFFFu;
    if (dma_idle()) return e;
    for (int n = 0; n < 2; n++) {
        const DmaMdecAsync& m = mdec_async[n];
        // Paused channels and devices that are not ready add no event, because advancing them
        // would change nothing. MDEC output with 2 cycles in its budget is 12 short of its next
        // word, while input and a wrong direction can act after a single cycle.
        if (!mdec_runs(n) || !m.remaining) continue;
        if (mdec_wrong_direction(n))
            e = 1;
        else if (n == 0 && mdec_dma_write_ready())
            e = 1;
        else if (n == 1 && mdec_dma_read_ready())
            e = min_u32(e, m.budget >= 14 ? 1 : 14 - m.budget);
    }
    if (cdrom_runs() && cdrom_async.remaining && cdrom_dma_ready()) e = 1;
    if (dma_gpu_walk_runs()) e = min_u32(e, dma_gpu_ll_cycles_to_event(&gpu_linked_list));
    for (uint32_t m = delayed_pending_mask; m; m &= m - 1)
        e = min_u32(e, delayed_complete[__builtin_ctz(m)].cycles_left);
    return e;
}

// Bit 3 of the mask is the line that psx_irq_raise(3) uses; without it no DMA interrupt matters to
// the caller. This form also counts channels whose interrupt is not enabled.
uint32_t dma_cycles_to_irq(uint32_t mask) { return (mask & 8) ? cycles_to_completion(false) : 0xFFFFFFFFu; }

uint32_t dma_cycles_to_deliverable_irq(uint32_t mask)
{
    return (mask & 8) ? cycles_to_completion(true) : 0xFFFFFFFFu;
}

uint32_t dma_get_dicr(void) { return dicr_read_form(); }
uint32_t dma_get_dpcr(void) { return dma_dpcr; }
int dma_gpu_linked_list_active(void) { return gpu_linked_list.active; }

int dma_only_the_gpu_walk_runs(void)
{
    return dma_gpu_walk_runs() && !mdec_async[0].active && !mdec_async[1].active && !cdrom_async.active &&
           delayed_pending_mask == 0;
}

int dma_cdrom_transfer_active(void)
{
    const uint32_t chcr = dma_channels[3].chcr;
    return cdrom_async.active && (chcr & DMA_CHCR_START) && !(chcr & DMA_CHCR_TO_DEVICE) && dma_channel_enabled(3);
}

int dma_host_cdrom_write(uint32_t address, const void* bytes, uint32_t n, int32_t lba)
{
    psx_devices_schedule_changed(PSX_SERVICE_DMA);
    if ((address & 3) || (n & 3) || (!bytes && n > 0)) return 0;
    const uint32_t o = ram_addr(address);
    if (n == 0) return o < g_psx_ram_size ? 1 : 0;
    // The checks come before the first store, so a refused write leaves RAM unchanged. A block may
    // end exactly at the end of RAM but does not wrap.
    if (n > ram_bytes_left(o)) return 0;
    // Saved and put back at the end, so a call made while another transfer is current does not
    // lose that transfer's channel, address and count.
    const int32_t saved_ch = g_dma_cur_ch;
    const uint32_t saved_madr = g_dma_cur_madr, saved_bcr = g_dma_cur_bcr;
    g_dma_exec_depth++;
    g_dma_cur_ch = 3;
    g_dma_cur_bcr = n / 4;
    const bool captured = !in_kernel_cd_window(o);
    // The old contents are captured before the stores and the new ones after them; swapping the
    // order would show the same bytes twice.
    if (captured) overlay_capture_before_dma(o, n);
    const uint8_t* src = static_cast<const uint8_t*>(bytes);
    for (uint32_t i = 0; i < n; i += 4) {
        g_dma_cur_madr = o + i;
        // Assembled from single bytes, lowest first, so the source buffer needs no alignment and
        // the host's byte order does not matter.
        const uint32_t w = src[i] | src[i + 1] << 8 | src[i + 2] << 16 | (uint32_t)src[i + 3] << 24;
        psx_write_word(o + i, w);
    }
    dirty_ram_mark_executable_range(o, n);
    if (captured) {
        cd_log(lba, o, n);
        overlay_capture_on_dma(o, n, memory_get_ram_ptr() + o);
    }
    g_dma_cur_ch = saved_ch;
    g_dma_cur_madr = saved_madr;
    g_dma_cur_bcr = saved_bcr;
    g_dma_exec_depth--;
    return 1;
}

void dma_debug_get_state(DmaDebugState* out)
{
    if (!out) return;
    out->dpcr = dma_dpcr;
    out->dicr = dicr_read_form();
    for (int n = 0; n < 7; n++) {
        DmaDebugChannel& d = out->ch[n];
        const DmaChannel& c = dma_channels[n];
        d.madr = c.madr;
        d.bcr = c.bcr;
        d.chcr = c.chcr;
        const DmaDelayed& del = delayed_complete[n];
        d.busy = del.pending;
        d.count = del.words;
        d.counter = del.cycles_left;
        // A transfer in progress replaces the values taken from the delayed completion, and
        // counter then means the unspent budget instead of the cycles left.
        if (n < 2 && mdec_async[n].active) {
            d.busy = 1;
            d.count = mdec_async[n].remaining;
            d.counter = mdec_async[n].budget;
        } else if (n == 3 && cdrom_async.active) {
            d.busy = 1;
            d.count = cdrom_async.remaining;
            d.counter = cdrom_async.budget;
        } else if (n == 2 && gpu_linked_list.active) {
            d.busy = 1;
            d.count = gpu_linked_list.words - gpu_linked_list.index;
            d.counter = gpu_linked_list.countdown;
        }
    }
}

uint64_t dma_debug_get_trace(const DmaTraceRecord** ring)
{
    // The ring is null until something has been recorded. The returned number is the count since
    // the last clear, not the number of records still held.
    if (ring) *ring = dma_trace;
    return dma_trace_seq;
}

void dma_debug_clear_trace(void)
{
    dma_trace_seq = 0;
    if (dma_trace) std::memset(dma_trace, 0, sizeof(DmaTraceRecord) * DMA_TRACE_SIZE);
}

uint64_t dma_debug_get_cdrom_history(const CdromDmaHistoryRecord** ring)
{
    if (ring) *ring = cdrom_dma_history;
    return cdrom_dma_history_seq;
}

void dma_debug_clear_cdrom_history(void)
{
    cdrom_dma_history_seq = 0;
    // Forgetting the open record matters during a transfer: its remaining words and its end go
    // unrecorded instead of being written into the emptied ring.
    cdrom_dma_active_entry = nullptr;
    cdrom_dma_history_active = 0;
    if (cdrom_dma_history) std::memset(cdrom_dma_history, 0, sizeof(CdromDmaHistoryRecord) * CDROM_DMA_HISTORY_SIZE);
}

uint32_t cd_dma_log_get_total(void) { return cd_dma_log_total; }

void cd_dma_log_get_entry(uint32_t index, int32_t* lba, uint32_t* addr, uint32_t* len)
{
    const uint32_t total = cd_dma_log_total;
    // Only the newest 65536 entries survive. With a total of 65540, indices 4 to 65539 are valid,
    // and 65536 is found in slot 0.
    const bool valid = cd_dma_log && index < total && (total < kCdLogSize || index >= total - kCdLogSize);
    if (!valid) {
        // Only lba is written for an invalid index, so callers must test it for -1 before using
        // addr or len.
        if (lba) *lba = -1;
        return;
    }
    const CdDmaLogRecord& r = cd_dma_log[index & (kCdLogSize - 1)];
    if (lba) *lba = r.lba;
    if (addr) *addr = r.addr;
    if (len) *len = r.len;
}

}  // extern "C"
