// Storage and helpers shared by the memory modules; not for other modules
// (they use the accessors or the raw pointers of runtime/memory.h).
#pragma once
#include <cstdint>
#include <cstring>

#include "runtime/memory.h"

enum : uint32_t {
    PSX_RAM_STORAGE = 0x800000,
    PSX_MOD_ARENA_BYTES = 0x100000,      // guest physical 0x1F000000
    PSX_MOD_GPU_ARENA_BYTES = 0x800000,  // guest physical 0x00800000
};

extern uint8_t psx_mem_ram[];
extern uint8_t psx_mem_scratchpad[];
extern uint8_t psx_mem_bios[];
extern uint8_t psx_mem_mod[];
extern uint8_t psx_mem_mod_gpu[];
extern uint32_t psx_mem_mod_used;
extern uint32_t psx_mem_mod_gpu_used;
extern uint32_t psx_mem_ctrl[16];      // 0x1F801000-0x1F80103F
extern uint32_t psx_mem_ram_size_reg;  // 0x1F801060
extern uint32_t* psx_mem_sr_ptr;

static inline uint32_t psx_mem_rd32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
static inline uint16_t psx_mem_rd16(const uint8_t* p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
static inline void psx_mem_wr32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
static inline void psx_mem_wr16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// Where a physical address (top bits already dropped, RAM already masked) lands.
enum PsxRegion {
    PSX_REGION_RAM,
    PSX_REGION_GPU_ARENA,
    PSX_REGION_MOD_ARENA,
    PSX_REGION_EXP1,     // the rest of expansion region 1: reads all ones
    PSX_REGION_SCRATCH,
    PSX_REGION_IO,
    PSX_REGION_BIOS,
    PSX_REGION_NONE,
};

// The decode shared by every path: width w bytes at physical p'.
static inline PsxRegion psx_mem_region(uint32_t p, uint32_t w)
{
    if (p <= 0x7FFFFF) return PSX_REGION_RAM;
    if ((p & 0x1F800000) == 0x800000) {
        if (psx_mem_mod_gpu_used <= PSX_MOD_GPU_ARENA_BYTES && p + w <= 0x800000 + psx_mem_mod_gpu_used)
            return PSX_REGION_GPU_ARENA;
        return PSX_REGION_NONE;
    }
    if (p >= 0x1F000000 && p + w <= 0x1F000000 + psx_mem_mod_used) return PSX_REGION_MOD_ARENA;
    if ((p & 0x1F800000) == 0x1F000000) return PSX_REGION_EXP1;
    if ((p & 0x1FFFFC00) == 0x1F800000) return PSX_REGION_SCRATCH;
    if (p >= 0x1F801000 && p <= 0x1F803FFF) return PSX_REGION_IO;
    if ((p & 0x1FF80000) == 0x1FC00000) return PSX_REGION_BIOS;
    return PSX_REGION_NONE;
}

// Physical address with the RAM mirror applied.
static inline uint32_t psx_mem_phys(uint32_t addr)
{
    const uint32_t p = addr & 0x1FFFFFFF;
    return p < 0x800000 ? (p & g_psx_ram_mask) : p;
}
