// Stores made while a render pass runs: the mod arenas are journaled page by
// page so the pass can be rolled back; everything else goes to the renderer's
// target description.
#include <cstdlib>
#include <cstring>

#include "cpu/ls_shadow.h"
#include "runtime/dma.h"
#include "runtime/icache.h"
#include "runtime/memory.h"
#include "runtime/memory_internal.h"
#include "render_gl/render_pass.h"

extern "C" {

uint64_t g_render_pass_mod_pages = 0;
uint64_t g_render_pass_dropped_writes[6];

}

namespace {

struct JournalEntry {
    uint8_t* page;
    uint32_t number;
    uint8_t bytes[4096];
};

JournalEntry* s_rp_mod_log = nullptr;
uint32_t s_rp_mod_n = 0;
uint32_t s_rp_mod_cap = 0;
uint32_t s_rp_mod_bits[(256 + 2048) / 32];

// Saves the page before its first change in this pass; false when the journal cannot grow.
bool journal_page(uint8_t* page, uint32_t number)
{
    uint32_t& word = s_rp_mod_bits[number / 32];
    const uint32_t bit = 1u << (number % 32);
    if (word & bit) return true;
    if (s_rp_mod_n == s_rp_mod_cap) {
        const uint32_t cap = s_rp_mod_cap ? s_rp_mod_cap * 2 : 64;
        void* grown = std::realloc(s_rp_mod_log, sizeof(JournalEntry) * cap);
        if (!grown) return false;
        s_rp_mod_log = static_cast<JournalEntry*>(grown);
        s_rp_mod_cap = cap;
    }
    word |= bit;
    JournalEntry& e = s_rp_mod_log[s_rp_mod_n++];
    e.page = page;
    e.number = number;
    std::memcpy(e.bytes, page, 4096);
    g_render_pass_mod_pages++;
    return true;
}

// A store into the used part of an arena: journal its pages, then store.
void arena_store(uint8_t* base, uint32_t off, uint32_t first_page_number, uint32_t value, uint32_t width)
{
    for (uint32_t pg = off / 4096; pg <= (off + width - 1) / 4096; pg++)
        if (!journal_page(base + pg * 4096, first_page_number + pg)) return;
    for (uint32_t i = 0; i < width; i++) base[off + i] = (uint8_t)(value >> (8 * i));
}

}  // namespace

extern "C" {

void render_pass_store(uint32_t addr, uint32_t value, uint32_t width)
{
    // The store bypasses the lockstep trace: a shadow recording cannot be replayed.
    if (g_ls_mode == 1) ls_shadow_record_unreplayable();
    if (addr < 0xC0000000u) {
        const uint32_t p = psx_mem_phys(addr);
        const PsxRegion r = psx_mem_region(p, width);
        if (r == PSX_REGION_GPU_ARENA) return arena_store(psx_mem_mod_gpu, p - 0x800000, 256, value, width);
        if (r == PSX_REGION_MOD_ARENA) return arena_store(psx_mem_mod, p - 0x1F000000, 0, value, width);
    }
    PsxRenderPassTarget t = {psx_mem_ram, g_psx_ram_size, psx_mem_scratchpad, 0x400, 0, render_pass_mmio_write};
    if (psx_mem_sr_ptr && (*psx_mem_sr_ptr & 0x10000) && g_dma_exec_depth == 0 && g_host_store_depth == 0) {
        psx_icache_isc_store(cache_ctrl, addr, value);
        if ((cache_ctrl & 0x81) == 0x80)
            for (uint32_t i = 0; i < width; i++) psx_mem_scratchpad[(addr + i) & 0x3FF] = (uint8_t)(value >> (8 * i));
        t.cache_isolated = 1;
    }
    const int reason = render_pass_store_to(&t, addr, value, width);
    if (reason >= 0 && reason < 6) g_render_pass_dropped_writes[reason]++;
}

void render_pass_mmio_write(uint32_t addr, uint32_t value, uint32_t width)
{
    if (width == 4)
        mmio_write32(addr, value);
    else if (width == 2)
        mmio_write16(addr, value);
    else
        mmio_write8(addr, value);
}

void render_pass_mod_arenas_rollback(void)
{
    for (uint32_t i = s_rp_mod_n; i-- > 0;) {
        const JournalEntry& e = s_rp_mod_log[i];
        std::memcpy(e.page, e.bytes, 4096);
        s_rp_mod_bits[e.number / 32] &= ~(1u << (e.number % 32));
    }
    s_rp_mod_n = 0;
}

uint64_t render_pass_mod_arenas_hash(void)
{
    uint64_t h = 0x14650FB0739D0383ull;
    const auto feed = [&h](const uint8_t* p, uint32_t n) {
        for (uint32_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001B3ull;
    };
    feed(psx_mem_mod, psx_mem_mod_used);
    feed(psx_mem_mod_gpu, psx_mem_mod_gpu_used);
    return h;
}

}  // extern "C"
