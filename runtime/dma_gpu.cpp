// DMA channel 2 linked lists: the walker's operations on guest memory and the
// GPU, the start that holds the CPU until the list is drawn, cancels, and the
// statistics of walks and holds.
#include "runtime/dma_gpu.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "cpu/ls_shadow.h"
#include "debug/debug_server.h"
#include "debug/event_ring.h"
#include "debug/gpu_timeline.h"
#include "gpu/gpu.h"
#include "gpu/widescreen.h"
#include "platform/zero_pages.h"
#include "runtime/cycles.h"
#include "runtime/device_schedule.h"
#include "runtime/dma_internal.h"
#include "runtime/interrupts.h"
#include "runtime/memory.h"
#include "runtime/translated_unit.h"

namespace {

DmaGpuOtStats gpu_ot_stats;
uint64_t gpu_ot_start_cycle = 0;
uint32_t gpu_ot_polls_this_walk = 0;
DmaGpuHoldStats s_hold_stats;
DmaGpuHoldRecord* s_hold_ring = nullptr;  // allocated on the first hold

uint32_t ll_resolve_address(void*, uint32_t a) { return psx_mod_gpu_dma_resolve_address(a); }
uint32_t ll_read_word(void*, uint32_t a) { return psx_read_word(a); }
void ll_observe_header(void*, uint32_t a, uint32_t header) { gpu_ws_validate_linked_list_header(a, header); }

int ll_begin_node(void*, uint32_t a, uint32_t words)
{
    gpu_ws_validate_linked_list_node(a, words);
    gpu_set_gp0_linked_list_node(a, words);
    return 1;
}

void ll_emit_word(void*, uint32_t a, uint32_t w)
{
    gpu_set_gp0_source(a);
    gpu_write_gp0(w);
}

// The walk's totals, with the maxima raised.
void note_walk_totals()
{
    const DmaGpuLinkedList& w = gpu_linked_list;
    DmaGpuOtStats& s = gpu_ot_stats;
    s.last_nodes = w.nodes;
    s.last_steps = w.steps;
    s.last_cycles = psx_cycle_count - gpu_ot_start_cycle;
    if (s.last_nodes > s.max_nodes) s.max_nodes = s.last_nodes;
    if (s.last_steps > s.max_steps) s.max_steps = s.last_steps;
    if (s.last_cycles > s.max_cycles) s.max_cycles = s.last_cycles;
}

void ll_complete(void*, int aborted)
{
    gpu_ot_stats.walks_completed++;
    note_walk_totals();
    gpu_timeline_note(5, (int32_t)gpu_linked_list.nodes, (int32_t)gpu_linked_list.steps);
    dma_channels[2].madr = aborted ? gpu_linked_list.node : 0x00FFFFFFu;
    gpu_ws_end_linked_list();
    dma_complete_transfer(2);
}

const DmaGpuLlOps gpu_ll_ops = {ll_resolve_address, ll_read_word, ll_observe_header,
                                ll_begin_node,      ll_emit_word, ll_complete};

uint32_t sat32(uint64_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)v; }

// A cycle of the hold that made no step of a running walk ends the hold.
uint32_t s_steps_before = 0;
bool s_stalled = false;
bool walk_progressed() { return !gpu_linked_list.active || gpu_linked_list.steps != s_steps_before; }
int walk_goes_on()
{
    if (!walk_progressed()) {
        s_stalled = true;
        return 0;
    }
    s_steps_before = gpu_linked_list.steps;
    return dma_gpu_walk_runs() ? 1 : 0;
}

// Up to n held cycles of empty ordering-table entries in RAM, one a cycle, each
// as the walker's header step and the run's progress check take it. Stops
// before a node that has words, ends the list, lies outside RAM or meets the
// node limit, and does nothing while a read would be observed (replay, a RAM
// read watch): the walker takes those. A RAM node address the walk set is
// already resolved, so resolving it again keeps it. The walk's counts stay
// in registers until the run ends (the node hooks take what they need as
// arguments); without validation hooks the run's ordering-table rank is
// counted once at its end.
uint32_t empty_nodes_run(uint32_t n)
{
    DmaGpuLinkedList& w = gpu_linked_list;
    if (n == 0 || w.state != DMA_GPU_LL_HEADER || w.countdown != 1 || g_ls_mode == 2 || g_ram_read_watch_active)
        return 0;
    const uint32_t ram = g_psx_ram_mask & 0x7FFFFCu;
    const uint8_t* const mem = g_psx_ram;
    const uint32_t limit = w.node_limit;
    const bool hooks = gpu_ws_validates_linked_lists() != 0;
    uint32_t node = w.node, nodes = w.nodes, last = 0, next = 0, k = 0;
    while (k < n && nodes < limit && (node & ram) == node) {
        uint32_t header;
        std::memcpy(&header, mem + node, 4);
        if ((header >> 24) != 0 || (header & 0xFFFFFFu) == 0xFFFFFFu) break;
        next = header & 0xFFFFFFu;
        if (hooks) {
            gpu_ws_validate_linked_list_header(node, header);
            gpu_ws_validate_linked_list_node(node, 0);
            gpu_set_gp0_linked_list_node(node, 0);
        }
        last = node;
        node = (next & 0x800000u) ? psx_mod_gpu_dma_resolve_address(next) : next & ram;
        ++nodes;
        ++k;
    }
    if (k == 0) return 0;
    if (!hooks) gpu_note_empty_linked_list_nodes(k);
    psx_cycle_count += k;
    g_dma_cur_madr = last;
    w.words = 0;
    w.index = 0;
    w.next = next;
    w.nodes = nodes;
    w.steps += k;
    w.empty_nodes += (int32_t)k;
    w.emit = 1;
    w.node = node;
    s_steps_before = w.steps;
    return k;
}

// Up to n held cycles of a node's words in RAM, each as the walker's word step
// and the run's progress check take it: stops before the list's last word
// (its completion is the walker's), a word outside RAM and while a read would
// be observed. *stop when the walk no longer runs after a word.
uint32_t node_words_run(uint32_t n, bool* stop)
{
    DmaGpuLinkedList& w = gpu_linked_list;
    if (n == 0 || w.state != DMA_GPU_LL_WORD || !w.emit || g_ls_mode == 2 || g_ram_read_watch_active) return 0;
    const uint32_t ram = g_psx_ram_mask & 0x7FFFFCu;
    auto resolve = [ram](uint32_t a) { return (a & 0x800000u) ? psx_mod_gpu_dma_resolve_address(a) : a & ram; };
    uint32_t k = 0;
    while (k < n && w.state == DMA_GPU_LL_WORD && w.countdown == 1) {
        if (w.index + 1 >= w.words && w.next == 0xFFFFFFu) break;
        const uint32_t a = resolve(w.node + 4 * w.index + 4);
        if (a >= 0x800000u) break;
        ++psx_cycle_count;
        g_dma_cur_madr = w.node;
        w.countdown = 0;
        uint32_t word;
        std::memcpy(&word, g_psx_ram + a, 4);
        gpu_set_gp0_source(a);
        gpu_write_gp0(word);
        w.index++;
        w.steps++;
        w.countdown = 1;
        if (w.index >= w.words) {
            w.state = DMA_GPU_LL_HEADER;
            w.node = resolve(w.next);
        }
        ++k;
        s_steps_before = w.steps;
        if (!dma_gpu_walk_runs()) {
            *stop = true;
            break;
        }
    }
    return k;
}

// Held cycles while DMA only walks the list: with no other channel or delayed
// completion (the walk's own completion schedules none), dma_advance(1) comes
// to the walk's share, stepped here with the channel's globals set once.
// Stops after a cycle in which the walk made no step or stopped running. The
// run's last cycle is always the walker's (its progress is not checked).
uint32_t walk_cycles(uint32_t n)
{
    g_dma_exec_depth++;
    g_dma_cur_ch = 2;
    g_dma_cur_bcr = dma_channels[2].bcr;
    g_dma_initiator_pc = s_dma_ch_initiator_pc[2];
    uint32_t k = 0;
    for (;;) {
        bool stop = false;
        for (;;) {
            const uint32_t e = empty_nodes_run(n - k - 1);
            const uint32_t words = node_words_run(n - k - e - 1, &stop);
            k += e + words;
            if (stop || e + words == 0) break;
        }
        if (stop) break;
        ++psx_cycle_count;
        g_dma_cur_madr = gpu_linked_list.node;
        dma_gpu_ll_advance(&gpu_linked_list, 1, &gpu_ll_ops, nullptr);
        if (++k == n || !walk_goes_on()) break;
    }
    g_dma_cur_ch = -1;
    g_dma_exec_depth--;
    return k;
}

// The CPU waits for the list: guest time runs by the walker's own countdown.
void hold_until_walk_ends()
{
    const uint64_t cycle0 = psx_cycle_count;
    const auto host0 = std::chrono::steady_clock::now();
    const uint32_t steps0 = gpu_linked_list.steps;
    uint32_t iterations = 0;
    while (dma_gpu_walk_runs()) {
        s_steps_before = gpu_linked_list.steps;
        s_stalled = false;
        const uint32_t n = dma_gpu_ll_cycles_to_event(&gpu_linked_list);
        const uint32_t ran = n == 1 ? psx_devices_hold_run(walk_cycles) : 0;
        if (ran) {
            iterations += ran;
            if (s_stalled || !walk_progressed()) break;
            continue;
        }
        if (!psx_devices_hold_cycle(n)) {
            psx_advance_cycles(n);
            psx_devices_service_to_now();
        }
        iterations++;
        if (!walk_progressed()) break;  // no progress: let time pass
    }
    psx_devices_hold_end();
    const uint64_t us =
        (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - host0)
            .count();
    const uint64_t cycles = psx_cycle_count - cycle0;
    const uint32_t steps = gpu_linked_list.steps - steps0;
    const bool in_exc = psx_get_in_exception() != 0;
    if (!s_hold_ring)
        s_hold_ring = static_cast<DmaGpuHoldRecord*>(
            Quarrin::alloc_zero_pages((size_t)DMA_GPU_HOLD_RING_SIZE * sizeof(DmaGpuHoldRecord)));
    if (s_hold_ring) {
        DmaGpuHoldRecord& r = s_hold_ring[s_hold_stats.holds & (DMA_GPU_HOLD_RING_SIZE - 1)];
        r = DmaGpuHoldRecord{s_hold_stats.holds, cycle0, sat32(cycles), steps, iterations, sat32(us),
                             (uint32_t)s_frame_count, g_debug_last_store_pc, dma_channels[2].madr,
                             (uint8_t)in_exc, gpu_linked_list.active};
    }
    s_hold_stats.holds++;
    s_hold_stats.cycles += cycles;
    s_hold_stats.host_us += us;
    s_hold_stats.steps += steps;
    s_hold_stats.iterations += iterations;
    if (in_exc) {
        s_hold_stats.exc_holds++;
        s_hold_stats.exc_cycles += cycles;
        s_hold_stats.exc_host_us += us;
    }
}

}  // namespace

void dma_gpu_ll_begin(void)
{
    if (!gpu_linked_list.active) {
        const uint32_t start = psx_mod_gpu_dma_resolve_address(dma_channels[2].madr);
        gpu_ws_begin_linked_list();
        gpu_ws_prepass_linked_list(start);
        dma_gpu_ll_start(&gpu_linked_list, start, DMA_GPU_LL_NODE_LIMIT);
        gpu_timeline_note(4, (int32_t)start, 0);
        event_ring_record_aux(8, 2, (int32_t)dma_channels[2].chcr);
        gpu_ot_stats.walks_started++;
        gpu_ot_start_cycle = psx_cycle_count;
        gpu_ot_polls_this_walk = 0;
    } else {
        gpu_ot_stats.starts_while_active++;
    }
    while (g_psx_render_pass_active && gpu_linked_list.active)
        dma_gpu_ll_advance(&gpu_linked_list, 0xFFFFFFFFu, &gpu_ll_ops, nullptr);
    if (!psx_in_device_service && !g_ls_replay_active && !g_psx_guest_time_frozen) hold_until_walk_ends();
}

void dma_gpu_ll_service(uint32_t cycles)
{
    g_dma_cur_ch = 2;
    g_dma_cur_madr = gpu_linked_list.node;
    g_dma_cur_bcr = dma_channels[2].bcr;
    g_dma_initiator_pc = s_dma_ch_initiator_pc[2];
    dma_gpu_ll_advance(&gpu_linked_list, cycles, &gpu_ll_ops, nullptr);
}

void dma_gpu_ll_cancel_walk(void)
{
    note_walk_totals();
    DmaGpuOtStats& s = gpu_ot_stats;
    DmaGpuOtCancel& c = s.cancels[s.cancel_pos & 7];
    c = DmaGpuOtCancel{g_debug_last_store_pc, dma_channels[2].chcr, s.last_nodes, s.last_steps,
                       sat32(s.last_cycles), gpu_ot_polls_this_walk};
    s.cancel_pos++;
    s.walks_cancelled++;
    gpu_ws_end_linked_list();
    dma_gpu_ll_cancel(&gpu_linked_list);
}

void dma_gpu_ll_note_chcr_read(void)
{
    gpu_ot_stats.chcr_reads++;
    if (gpu_linked_list.active) {
        gpu_ot_stats.chcr_reads_during_walk++;
        gpu_ot_polls_this_walk++;
    }
}

extern "C" {

void dma_debug_get_gpu_ot_stats(DmaGpuOtStats* out)
{
    if (!out) return;
    *out = gpu_ot_stats;
    out->walk_active = gpu_linked_list.active;
    out->initiator_pc = s_dma_ch_initiator_pc[2];
}

void dma_debug_get_gpu_hold(DmaGpuHoldStats* out, const DmaGpuHoldRecord** ring)
{
    if (out) *out = s_hold_stats;
    if (ring) *ring = s_hold_ring;
}

}  // extern "C"
