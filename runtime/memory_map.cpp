// Storage behind the guest's physical address space, its initialisation, the
// mod arenas, the side-effect-free peek and the savestate payloads.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cpu/dirty_ram_dispatch.h"
#include "platform/zero_pages.h"
#include "runtime/dirty_ram.h"
#include "runtime/interrupts.h"
#include "runtime/memory.h"
#include "runtime/memory_internal.h"

// Every store keeps 4 bytes of slack past the visible end, so an access that
// starts in the last bytes of a region never leaves the storage.
alignas(64) uint8_t psx_mem_ram[PSX_RAM_STORAGE + 4];
alignas(64) uint8_t psx_mem_scratchpad[0x400 + 4];
alignas(64) uint8_t psx_mem_bios[0x80000 + 4];
alignas(64) uint8_t psx_mem_mod[PSX_MOD_ARENA_BYTES + 4];
alignas(64) uint8_t psx_mem_mod_gpu[PSX_MOD_GPU_ARENA_BYTES + 4];
// Bytes handed out from each arena. Region decoding, snapshots and the layout cookie all take
// these totals as the arena's end.
uint32_t psx_mem_mod_used = 0;
uint32_t psx_mem_mod_gpu_used = 0;
uint32_t psx_mem_ctrl[16];
uint32_t psx_mem_ram_size_reg = 0;
uint32_t* psx_mem_sr_ptr = nullptr;

namespace {

// Only a request: the visible size changes when psx_ram_apply_size_request runs.
int32_t s_ram_8mb_requested = 0;
uint32_t s_bios_checksum = 0;

// Rounds the next free offset up to the alignment, zeroes the block and moves the end past it.
// With 0x15 bytes used and alignment 16, the block starts at 0x20; a length of 0x30 then leaves
// used at 0x50. Failure is UINT32_MAX because 0 is a valid offset, and it leaves the arena
// unchanged.
uint32_t arena_alloc(uint8_t* base, uint32_t& used, uint32_t capacity, uint32_t length, uint32_t alignment)
{
    if (length == 0 || alignment > 4096) return UINT32_MAX;
    if (alignment == 0) alignment = 1;
    // The rounding below works only for powers of two.
    if (alignment & (alignment - 1)) return UINT32_MAX;
    const uint64_t start = ((uint64_t)used + alignment - 1) & ~(uint64_t)(alignment - 1);
    // The first test must come first: it keeps capacity - start from going below zero.
    if (start > capacity || length > capacity - start) return UINT32_MAX;
    std::memset(base + start, 0, length);
    used = (uint32_t)(start + length);
    return (uint32_t)start;
}

void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

}  // namespace

extern "C" {

uint8_t* g_psx_ram = psx_mem_ram;
// Mask and size belong together: the mask is always size - 1, which makes 2 MiB repeat through the
// 8 MiB window.
uint32_t g_psx_ram_mask = 0x1FFFFF;
uint32_t g_psx_ram_size = 0x200000;

int psx_mod_set_main_ram_8mb(int on)
{
    s_ram_8mb_requested = on ? 1 : 0;
    return 1;
}

void psx_ram_reset_size_request(void) { s_ram_8mb_requested = 0; }

void psx_ram_apply_size_request(void)
{
    g_psx_ram_size = s_ram_8mb_requested ? 0x800000 : 0x200000;
    g_psx_ram_mask = g_psx_ram_size - 1;
}

int psx_ram_8mb_active(void) { return g_psx_ram_size > 0x200000 ? 1 : 0; }
uint32_t memory_get_ram_bytes(void) { return g_psx_ram_size; }
uint8_t* memory_get_ram_ptr(void) { return psx_mem_ram; }
uint8_t* memory_get_scratchpad_ptr(void) { return psx_mem_scratchpad; }
uint8_t* memory_get_bios_ptr(void) { return psx_mem_bios; }
uint32_t memory_get_bios_checksum(void) { return s_bios_checksum; }
void memory_set_sr_ptr(uint32_t* sr) { psx_mem_sr_ptr = sr; }
uint32_t memory_get_sr(void) { return psx_mem_sr_ptr ? *psx_mem_sr_ptr : 0; }
void memory_clear_low_boot_scratch(void) { std::memset(psx_mem_ram, 0, 16); }

// Applies the requested RAM size, clears guest memory and the interrupt registers, then loads and
// sums the ROM. The mod arenas are not touched, so blocks already allocated keep their place and
// contents.
void memory_init(const char* bios_path)
{
    psx_ram_apply_size_request();
    // Clears the whole storage, not just the visible part.
    Quarrin::zero_fill(psx_mem_ram, sizeof psx_mem_ram);
    std::memset(psx_mem_scratchpad, 0, sizeof psx_mem_scratchpad);
    std::memset(psx_mem_ctrl, 0, sizeof psx_mem_ctrl);
    psx_mem_ram_size_reg = 0;
    i_stat = 0;
    i_mask = 0;

    dirty_ram_reset_for_boot();
    psx_kernel_bless_reset_for_boot();

    FILE* f = bios_path ? std::fopen(bios_path, "rb") : nullptr;
    if (!f) {
        std::fprintf(stderr, "FATAL: cannot open BIOS file: %s\n", bios_path ? bios_path : "(null)");
        std::exit(1);
    }
    size_t n = std::fread(psx_mem_bios, 1, 0x80000, f);
    // A file longer than the ROM is as wrong as a short one.
    if (n == 0x80000 && std::fgetc(f) != EOF) {
        // The real length replaces n, so the check below rejects the file and its message gives
        // the true size.
        std::fseek(f, 0, SEEK_END);
        const long len = std::ftell(f);
        n = len > 0 ? (size_t)len : n;
    }
    std::fclose(f);
    if (n != 0x80000) {
        std::fprintf(stderr, "FATAL: BIOS file %s is %zu bytes (expected %d)\n", bios_path, n, 524288);
        std::exit(1);
    }
    uint32_t sum = 0;
    for (uint32_t i = 0; i < 0x80000; i += 4) sum += psx_mem_rd32(psx_mem_bios + i);
    s_bios_checksum = sum;
}

int psx_peek_word(uint32_t addr, uint32_t* out)
{
    // Unaligned and unmapped addresses are refused. I/O and the mod arenas are refused further
    // down, so no device register is ever read.
    if (addr >= 0xC0000000u || (addr & 3)) return 0;
    uint32_t p = addr & 0x1FFFFFFC;
    const uint8_t* src = nullptr;
    if (p < 0x800000) {
        // Applies the mirror: with 2 MiB, 0x80200010 reads offset 0x10.
        p &= g_psx_ram_mask;
        if (p + 4 > g_psx_ram_size) return 0;
        src = psx_mem_ram + p;
    } else if ((p & 0x1FFFFC00) == 0x1F800000) {
        src = psx_mem_scratchpad + (p - 0x1F800000);
    } else if ((p & 0x1FF80000) == 0x1FC00000) {
        src = psx_mem_bios + (p - 0x1FC00000);
    } else {
        return 0;
    }
    // out may be null when the caller only wants to know whether the address can be read.
    if (out) *out = psx_mem_rd32(src);
    return 1;
}

uint32_t psx_mod_memory_alloc(uint32_t length, uint32_t alignment)
{
    const uint32_t s = arena_alloc(psx_mem_mod, psx_mem_mod_used, PSX_MOD_ARENA_BYTES, length, alignment);
    // Zero is free to mean failure because every valid address carries the base. Offsets stay
    // below 0x100000, so the OR adds them without touching its bits.
    return s == UINT32_MAX ? 0 : (s | 0x9F000000u);
}

uint32_t psx_mod_gpu_dma_memory_alloc(uint32_t length, uint32_t alignment)
{
    const uint32_t s = arena_alloc(psx_mem_mod_gpu, psx_mem_mod_gpu_used, PSX_MOD_GPU_ARENA_BYTES, length, alignment);
    return s == UINT32_MAX ? 0 : 0x80800000u + s;
}

// Turns a DMA address into a word-aligned physical one. With 0x100 arena bytes used, 0x8000F8 is
// returned as it is, but 0x800100 lies past the end and falls back to RAM, offset 0x100 with 2
// MiB.
uint32_t psx_mod_gpu_dma_resolve_address(uint32_t a)
{
    const uint32_t off = a & 0xFFFFFC;
    if (psx_mem_mod_gpu_used <= PSX_MOD_GPU_ARENA_BYTES && (a & 0x800000) && off >= 0x800000 &&
        off - 0x800000 + 4 <= psx_mem_mod_gpu_used)
        return off;
    return a & g_psx_ram_mask & 0x7FFFFC;
}

uint32_t psx_ram_snapshot_bytes(void) { return g_psx_ram_size; }
void psx_ram_snapshot_write(void* out) { std::memcpy(out, psx_mem_ram, g_psx_ram_size); }

int psx_ram_snapshot_read(const void* in, uint32_t size)
{
    // A state saved with the other RAM size is refused before anything is copied.
    if (!in || size != g_psx_ram_size) return 0;
    std::memcpy(psx_mem_ram, in, size);
    // The copy goes past the store observers, so the whole range is reported here instead.
    psx_kernel_bless_note_range(0, size);
    return 1;
}

uint32_t psx_scratchpad_snapshot_bytes(void) { return 0x400; }
void psx_scratchpad_snapshot_write(void* out) { std::memcpy(out, psx_mem_scratchpad, 0x400); }

int psx_scratchpad_snapshot_read(const void* in, uint32_t size)
{
    if (!in || size != 0x400) return 0;
    std::memcpy(psx_mem_scratchpad, in, 0x400);
    return 1;
}

uint32_t psx_mod_memory_snapshot_bytes(void)
{
    if (psx_mem_mod_used == 0 && psx_mem_mod_gpu_used == 0) return 0;
    return 16 + psx_mem_mod_used + psx_mem_mod_gpu_used;
}

// Writes a 16-byte header of two fixed words and the two totals, then both arenas back to back.
// The header is written even if both are empty, when the size function returns 0, so call this
// only for a non-zero size.
void psx_mod_memory_snapshot_write(void* out)
{
    uint8_t* p = static_cast<uint8_t*>(out);
    put32(p, 1);
    put32(p + 4, 0x00800000);
    put32(p + 8, psx_mem_mod_used);
    put32(p + 12, psx_mem_mod_gpu_used);
    std::memcpy(p + 16, psx_mem_mod, psx_mem_mod_used);
    std::memcpy(p + 16 + psx_mem_mod_used, psx_mem_mod_gpu, psx_mem_mod_gpu_used);
}

// Accepts a payload only if its totals equal the present ones, so the same amounts must be
// allocated before a state is loaded. With both arenas empty nothing passes.
int psx_mod_memory_snapshot_validate(const void* in, uint32_t size)
{
    const uint8_t* p = static_cast<const uint8_t*>(in);
    return p && size >= 16 && size == psx_mod_memory_snapshot_bytes() && psx_mem_rd32(p) == 1 &&
           psx_mem_rd32(p + 4) == 0x00800000 && psx_mem_rd32(p + 8) == psx_mem_mod_used &&
           psx_mem_rd32(p + 12) == psx_mem_mod_gpu_used;
}

int psx_mod_memory_snapshot_read(const void* in, uint32_t size)
{
    // Checked before the first copy, so a refused payload leaves both arenas as they were. The
    // totals already match and need no restoring.
    if (!psx_mod_memory_snapshot_validate(in, size)) return 0;
    const uint8_t* p = static_cast<const uint8_t*>(in);
    std::memcpy(psx_mem_mod, p + 16, psx_mem_mod_used);
    std::memcpy(psx_mem_mod_gpu, p + 16 + psx_mem_mod_used, psx_mem_mod_gpu_used);
    return 1;
}

uint32_t psx_mod_memory_layout_cookie(void)
{
    if (psx_mem_mod_used == 0 && psx_mem_mod_gpu_used == 0) return 0;
    // Depends on the two totals alone, not on how they were split into blocks. Multiplying one of
    // them keeps the two from simply cancelling when they are equal.
    return (psx_mem_mod_used * 16777619u) ^ psx_mem_mod_gpu_used ^ 0x4D4F4402u;
}

}  // extern "C"
