// The accessors, the host writes and the raw read and write paths with their
// observers and store guards. The I/O region is decoded in io_decode.cpp.
#include <cstdlib>
#include <cstring>

#include "cpu/ls_shadow.h"
#include "debug/debug_server.h"
#include "devices/sio/sio.h"
#include "overlay/data_shard.h"
#include "overlay/overlay_loader.h"
#include "runtime/bios_image.h"
#include "runtime/cycles.h"
#include "runtime/dirty_ram.h"
#include "runtime/dirty_ram_internal.h"
#include "runtime/dma.h"
#include "runtime/fntrace.h"
#include "runtime/icache.h"
#include "runtime/interrupts.h"
#include "runtime/memory.h"
#include "runtime/memory_internal.h"
#include "runtime/translated_unit.h"

extern "C" {

uint64_t g_kseg2_ignored_reads = 0, g_kseg2_ignored_writes = 0;
uint64_t g_guest_store_count = 0;
int32_t g_host_store_depth = 0;
uint32_t cache_ctrl = 0;
PsxD44Record g_d44_ring[32];
uint64_t g_d44_seq = 0;

}

namespace {

// Set while a recorded access runs its raw path, so accessor calls made from inside it are not
// recorded as accesses of their own.
uint8_t s_ls_op_active = 0;
int32_t s_velm_protect = -1;  // PSX_VELM_CARD_EVCB_PROTECT

bool ls_recording_applies()
{
    return g_ls_mode == 1 && !s_ls_op_active && g_ls_suppress_record == 0 && g_dma_exec_depth <= 0;
}

// --- Raw reads ---

template <uint32_t W>
uint32_t load(const uint8_t* p)
{
    if constexpr (W == 4) return psx_mem_rd32(p);
    if constexpr (W == 2) return psx_mem_rd16(p);
    return *p;
}

// Decodes and reads without the recorders. Narrow values come back zero-extended. Unmapped
// addresses read 0 and are counted, except a word read of cache control, which must be tested
// first because it lies in the same range.
template <uint32_t W>
uint32_t read_raw(uint32_t addr)
{
    if (addr >= 0xC0000000u) {
        if (W == 4 && addr == 0xFFFE0130u) return cache_ctrl;
        g_kseg2_ignored_reads++;
        return 0;
    }
    const uint32_t p = psx_mem_phys(addr);
    switch (psx_mem_region(p, W)) {
    case PSX_REGION_RAM: {
        const uint32_t v = load<W>(psx_mem_ram + p);
        if (W == 4 && g_ram_read_watch_active) debug_server_trace_ram_read_watch(p, v);
        return v;
    }
    // The region test covers only the allocated part of an arena. Past it, the GPU arena decodes
    // as PSX_REGION_NONE and reads 0, while the other arena falls through to PSX_REGION_EXP1 and
    // reads all ones.
    case PSX_REGION_GPU_ARENA: return load<W>(psx_mem_mod_gpu + (p - 0x800000));
    case PSX_REGION_MOD_ARENA: return load<W>(psx_mem_mod + (p - 0x1F000000));
    case PSX_REGION_EXP1: return W == 4 ? 0xFFFFFFFFu : (W == 2 ? 0xFFFFu : 0xFFu);
    case PSX_REGION_SCRATCH: return load<W>(psx_mem_scratchpad + (p - 0x1F800000));
    case PSX_REGION_IO: return W == 4 ? mmio_read32(p) : (W == 2 ? mmio_read16(p) : mmio_read8(p));
    case PSX_REGION_BIOS: return load<W>(psx_mem_bios + (p - 0x1FC00000));
    case PSX_REGION_NONE: break;
    }
    return 0;
}

// Picks the path by mode: in mode 2 the hook supplies the value and memory is not read here; in
// mode 1 the raw read runs first and its result is then recorded; otherwise the raw read stands
// alone. Accesses made inside an exception are carried out but not recorded.
template <uint32_t W>
uint32_t read_accessor(uint32_t addr)
{
    if (g_ls_mode == 2) return ls_read_hook(addr, W, 0);
    if (W != 1 && g_ds_recording && g_dma_exec_depth == 0 && !psx_get_in_exception()) ds_note_read(addr, W);
    if (ls_recording_applies()) {
        s_ls_op_active = 1;
        const uint32_t v = read_raw<W>(addr);
        s_ls_op_active = 0;
        if (!psx_get_in_exception()) ls_read_hook(addr, W, v);
        return v;
    }
    return read_raw<W>(addr);
}

// --- Store guards (SCPH-1001 kernel and game sites) ---

uint32_t ram_word(uint32_t off) { return psx_mem_rd32(psx_mem_ram + off); }
// Some guards compare a RAM word with its ROM counterpart, so they act only while the expected
// code is still at that address. The RAM word at 0x56EB4, for example, pairs with ROM offset
// 0x3EEB4, 0x18000 lower.
uint32_t rom_word(uint32_t off) { return psx_mem_rd32(psx_mem_bios + off); }

bool velm_protect_on()
{
    if (s_velm_protect < 0) {
        const char* v = std::getenv("PSX_VELM_CARD_EVCB_PROTECT");
        // Off unless the value begins with "1".
        s_velm_protect = (v && v[0] == '1') ? 1 : 0;
    }
    return s_velm_protect != 0;
}

// True when a word store to RAM offset `off` must be dropped.
bool store_guarded(uint32_t off, uint32_t value)
{
    if (psx_bios_image.crc32 != PSX_BIOS_SCPH1001_CRC32 || !fntrace_is_game_started()) return false;
    const uint32_t pc = g_debug_last_store_pc;
    // Covers the first 16 bytes of RAM, but only for a store from 0xF00 whose code still matches
    // the ROM.
    if (off <= 0xF && pc == 0x00000F00u && ram_word(0xF00) == rom_word(0x10A00)) return true;
    if (off == 0) {
        switch (pc) {
        // These sites are matched by program counter alone; the ones below also need their code
        // word to match the ROM.
        case 0x80012434u: case 0x800125ACu: case 0xBFC04E90u:
        case 0xBFC04EF0u: case 0xBFC05164u: case 0xBFC0D634u:
            return true;
        case 0x80056EB4u: return ram_word(0x56EB4) == rom_word(0x3EEB4);
        case 0x800585E4u: return ram_word(0x585E4) == rom_word(0x405E4);
        case 0x80058788u: return ram_word(0x58788) == rom_word(0x40788);
        case 0x80059C50u: return ram_word(0x59C50) == rom_word(0x41C50);
        default: break;
        }
    }
    // A memory-card event control block's status word (class 0xF0000011,
    // status 0x4000, mode 0x2000) set to 0x2000 by the routine at 0x1CE4.
    if (pc == 0x00001CE4u && off >= 4 && off <= 0x7FFFF7 && value == 0x2000 && velm_protect_on() &&
        ram_word(0x1CE4) == rom_word(0x117E4) && ram_word(off - 4) == 0xF0000011u && ram_word(off) == 0x4000 &&
        ram_word(off + 8) == 0x2000) {
        // The range test on off keeps the neighbouring reads inside the storage: at 0x7FFFF7 the
        // word at off + 8 ends at 0x800002, within the slack after RAM.
        const uint32_t kind = ram_word(off + 4);
        return kind == 4 || kind == 0x100 || kind == 0x200 || kind == 0x2000 || kind == 0x8000;
    }
    return false;
}

void d44_note(uint32_t old_value, uint32_t new_value)
{
    // The ring keeps the last 32 stores. The sequence number picks the slot, so record 33
    // overwrites slot 1.
    PsxD44Record& r = g_d44_ring[g_d44_seq & 31];
    r.seq = g_d44_seq;
    r.new_value = new_value;
    r.old_value = old_value;
    r.store_pc = g_debug_last_store_pc;
    r.dma_depth = (uint32_t)g_dma_exec_depth;
    r.dma_ch = g_dma_cur_ch;
    r.dma_madr = g_dma_cur_madr;
    r.dma_bcr = g_dma_cur_bcr;
    r.frame = (uint32_t)s_frame_count;
    g_d44_seq++;
}

template <uint32_t W>
void store(uint8_t* p, uint32_t v)
{
    if constexpr (W == 4) psx_mem_wr32(p, v);
    if constexpr (W == 2) psx_mem_wr16(p, (uint16_t)v);
    if constexpr (W == 1) *p = (uint8_t)v;
}

// --- Raw writes ---

template <uint32_t W>
void write_raw(uint32_t addr, uint32_t value)
{
    // Counted before any decision, so stores that are later dropped, guarded or sent to the
    // isolated cache count as well.
    g_guest_store_count++;
    // DMA and host writes pass by the isolated cache. Until the status register pointer is set,
    // the cache counts as not isolated.
    if (psx_mem_sr_ptr && (*psx_mem_sr_ptr & 0x10000) && g_dma_exec_depth == 0 && g_host_store_depth == 0) {
        // Isolated cache: the store reaches the cache tags (and, in scratchpad
        // mode, the scratchpad), never RAM or I/O.
        if (g_ls_mode == 1) ls_shadow_record_unreplayable();
        psx_icache_isc_store(cache_ctrl, addr, value);
        // Each byte address wraps within the 1 KiB scratchpad: a word at offset 0x3FE fills 0x3FE,
        // 0x3FF, 0 and 1, lowest byte first.
        if ((cache_ctrl & 0x81) == 0x80)
            for (uint32_t i = 0; i < W; i++) psx_mem_scratchpad[(addr + i) & 0x3FF] = (uint8_t)(value >> (8 * i));
        return;
    }
    // Must come before the unmapped test, which would swallow this address. Halfword and byte
    // stores here are ignored and counted.
    if (W == 4 && addr == 0xFFFE0130u) {
        cache_ctrl = value;
        return;
    }
    if (addr >= 0xC0000000u) {
        g_kseg2_ignored_writes++;
        return;
    }
    const uint32_t p = psx_mem_phys(addr);
    // Only word stores are guarded. A dropped one reaches neither RAM nor the observers below.
    if (W == 4 && p <= 0x7FFFFF && store_guarded(p, value)) return;
    switch (psx_mem_region(p, W)) {
    case PSX_REGION_RAM: {
        if (W == 4 && p == 0x79D44) d44_note(psx_mem_rd32(psx_mem_ram + p), value);
        // A store made by a DMA is put down to the code that started the transfer, when that is
        // known.
        const uint32_t pc =
            (g_dma_exec_depth > 0 && g_dma_initiator_pc != 0) ? g_dma_initiator_pc : g_debug_last_store_pc;
        // The observers run before the bytes change, so RAM still holds the old contents while
        // they look.
        parity_trace_note_write(p, W, pc);
        card_data_writes_check(p, value, (uint8_t)W);
        psx_note_ram_store(p, value, W);
        store<W>(psx_mem_ram + p, value);
        return;
    }
    case PSX_REGION_GPU_ARENA: store<W>(psx_mem_mod_gpu + (p - 0x800000), value); return;
    case PSX_REGION_MOD_ARENA: store<W>(psx_mem_mod + (p - 0x1F000000), value); return;
    case PSX_REGION_SCRATCH: store<W>(psx_mem_scratchpad + (p - 0x1F800000), value); return;
    case PSX_REGION_IO:
        if (W == 4) mmio_write32(p, value);
        else if (W == 2) mmio_write16(p, value);
        else mmio_write8(p, value);
        return;
    case PSX_REGION_EXP1:
    case PSX_REGION_BIOS:
    case PSX_REGION_NONE: return;
    }
}

// Routes one store. The value is cut to its width first, so hooks and recorders see just what
// memory would receive. A render pass or mode 2 takes the store over completely, and nothing after
// that branch runs.
template <uint32_t W>
void write_accessor(uint32_t addr, uint32_t value)
{
    value &= W == 4 ? 0xFFFFFFFFu : (W == 2 ? 0xFFFFu : 0xFFu);
    // Runs ahead of every branch below, so pending cycles are flushed whichever path the store
    // takes.
    if (g_overlay_flush_pending_cycles) g_overlay_flush_pending_cycles();
    if (g_psx_render_pass_active) {
        render_pass_store(addr, value, W);
        return;
    }
    if (g_ls_mode == 2) {
        ls_write_hook(addr, W, value);
        return;
    }
    if (W != 1 && g_ds_recording) {
        // Unlike reads, stores made by a DMA are noted too, through a call of their own. Byte
        // stores are not noted here.
        if (g_dma_exec_depth > 0)
            ds_note_dma_write(addr, W);
        else if (!psx_get_in_exception())
            ds_note_write(addr, W);
    }
    if (ls_recording_applies()) {
        // The store is recorded before it is carried out, since its value is already known; a read
        // has to wait for its result.
        if (!psx_get_in_exception()) ls_write_hook(addr, W, value);
        s_ls_op_active = 1;
        write_raw<W>(addr, value);
        s_ls_op_active = 0;
        return;
    }
    write_raw<W>(addr, value);
}

}  // namespace

extern "C" {

uint32_t psx_read_word(uint32_t a) { return read_accessor<4>(a); }
uint32_t psx_read_half(uint32_t a) { return read_accessor<2>(a); }
uint32_t psx_read_byte(uint32_t a) { return read_accessor<1>(a); }
// These take the same path as the psx_read_ functions above.
uint32_t psx_guest_read_word(uint32_t a) { return read_accessor<4>(a); }
uint32_t psx_guest_read_half(uint32_t a) { return read_accessor<2>(a); }
uint32_t psx_guest_read_byte(uint32_t a) { return read_accessor<1>(a); }
void psx_write_word(uint32_t a, uint32_t v) { write_accessor<4>(a, v); }
void psx_write_half(uint32_t a, uint32_t v) { write_accessor<2>(a, v); }
void psx_write_byte(uint32_t a, uint32_t v) { write_accessor<1>(a, v); }

// The depth is a counter, not a flag, so a host write nested in another leaves the outer one still
// marked. The store goes through the full accessor, so recorders and the render pass still apply
// to it.
void psx_host_write_word(uint32_t a, uint32_t v)
{
    g_host_store_depth++;
    psx_write_word(a, v);
    g_host_store_depth--;
}
void psx_host_write_half(uint32_t a, uint32_t v)
{
    g_host_store_depth++;
    psx_write_half(a, v);
    g_host_store_depth--;
}
void psx_host_write_byte(uint32_t a, uint32_t v)
{
    g_host_store_depth++;
    psx_write_byte(a, v);
    g_host_store_depth--;
}

uint32_t psx_read_word_raw(uint32_t a) { return read_raw<4>(a); }
uint32_t psx_read_half_raw(uint32_t a) { return read_raw<2>(a); }
void psx_write_word_raw(uint32_t a, uint32_t v) { write_raw<4>(a, v); }
// The raw path does not narrow the value itself, and the store observers receive it as passed, so
// it is masked here.
void psx_write_half_raw(uint32_t a, uint32_t v) { write_raw<2>(a, v & 0xFFFF); }
void psx_write_byte_raw(uint32_t a, uint32_t v) { write_raw<1>(a, v & 0xFF); }

}  // extern "C"
