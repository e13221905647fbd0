// Guest memory: RAM (8 MiB of storage, 2 or 8 MiB visible), the 1 KiB
// scratchpad, the 512 KiB BIOS ROM, two mod arenas, and the I/O region
// 0x1F801000-0x1F803FFF; the accessors every module uses to reach guest
// memory outside the RAM fast paths, and the decode of every I/O register.
//
// Address decode: at or above 0xC0000000 unmapped (except cache control at
// 0xFFFE0130 for words); otherwise the top three bits are dropped and RAM
// below 0x800000 is masked with g_psx_ram_mask (2 MiB mirrors four times).
// Values are little-endian.
#pragma once
#include <cstdint>

extern "C" {

extern uint8_t* g_psx_ram;      // 8 MiB buffer, of which g_psx_ram_size is visible
extern uint32_t g_psx_ram_mask; // 0x1FFFFF (2 MiB) or 0x7FFFFF (8 MiB)
extern uint32_t g_psx_ram_size;

// --- Initialisation and layout ---
// Resets and fills guest memory; ends the process with status 1 when the BIOS
// file cannot be read or is not exactly 524,288 bytes.
void memory_init(const char* bios_path);
int psx_mod_set_main_ram_8mb(int on);  // request 8 MiB at the next memory_init; returns 1
void psx_ram_reset_size_request(void);
void psx_ram_apply_size_request(void);
int psx_ram_8mb_active(void);
uint32_t memory_get_ram_bytes(void);
// Raw pointers (writes through them bypass every observer).
uint8_t* memory_get_ram_ptr(void);
uint8_t* memory_get_scratchpad_ptr(void);
uint8_t* memory_get_bios_ptr(void);
uint32_t memory_get_bios_checksum(void);  // wrapping sum of the ROM's 131,072 words
// The CPU context's status register (the write paths read its isolate-cache bit).
void memory_set_sr_ptr(uint32_t* sr);
uint32_t memory_get_sr(void);  // 0 before the pointer is set
void memory_clear_low_boot_scratch(void);
// A read without any side effect: RAM, scratchpad and ROM words only (1), else 0.
int psx_peek_word(uint32_t addr, uint32_t* out);

// --- Mod arenas (bump allocators; no free) ---
uint32_t psx_mod_memory_alloc(uint32_t length, uint32_t alignment);          // 0x9F000000 + offset, or 0
uint32_t psx_mod_gpu_dma_memory_alloc(uint32_t length, uint32_t alignment);  // 0x80800000 + offset, or 0
uint32_t psx_mod_gpu_dma_resolve_address(uint32_t addr);

// --- Savestate sections 2 (RAM), 3 (scratchpad), 17 (mod arenas) ---
uint32_t psx_ram_snapshot_bytes(void);
void psx_ram_snapshot_write(void* out);
int psx_ram_snapshot_read(const void* in, uint32_t size);  // exactly the visible RAM size
uint32_t psx_scratchpad_snapshot_bytes(void);
void psx_scratchpad_snapshot_write(void* out);
int psx_scratchpad_snapshot_read(const void* in, uint32_t size);  // exactly 1,024 bytes
uint32_t psx_mod_memory_snapshot_bytes(void);  // 0 when both arenas are empty
void psx_mod_memory_snapshot_write(void* out);
int psx_mod_memory_snapshot_validate(const void* in, uint32_t size);
int psx_mod_memory_snapshot_read(const void* in, uint32_t size);
uint32_t psx_mod_memory_layout_cookie(void);

// --- Guest TTY log ---
void psx_guest_tty_putchar(uint8_t c);
uint64_t psx_guest_tty_snapshot(char* dst, uint64_t capacity, uint64_t* total);
void psx_guest_tty_reset(void);

// --- Accessors (the CPU context carries them) ---
uint32_t psx_read_word(uint32_t addr);
uint32_t psx_read_half(uint32_t addr);
uint32_t psx_read_byte(uint32_t addr);
void psx_write_word(uint32_t addr, uint32_t value);
void psx_write_half(uint32_t addr, uint32_t value);
void psx_write_byte(uint32_t addr, uint32_t value);
uint32_t psx_guest_read_word(uint32_t addr);
uint32_t psx_guest_read_half(uint32_t addr);
uint32_t psx_guest_read_byte(uint32_t addr);

// Writes made on behalf of the host (mods, the front end, the interrupt
// dispatcher): guest-write hooks can tell them apart, and they reach memory
// even while the cache is isolated.
void psx_host_write_word(uint32_t addr, uint32_t value);
void psx_host_write_half(uint32_t addr, uint32_t value);
void psx_host_write_byte(uint32_t addr, uint32_t value);

// Raw paths: the decode without the recorders.
uint32_t psx_read_word_raw(uint32_t addr);
uint32_t psx_read_half_raw(uint32_t addr);
void psx_write_word_raw(uint32_t addr, uint32_t value);
void psx_write_half_raw(uint32_t addr, uint32_t value);
void psx_write_byte_raw(uint32_t addr, uint32_t value);

// --- I/O region (physical addresses) ---
uint32_t mmio_read32(uint32_t addr);
uint32_t mmio_read16(uint32_t addr);
uint32_t mmio_read8(uint32_t addr);
void mmio_write32(uint32_t addr, uint32_t value);
void mmio_write16(uint32_t addr, uint32_t value);
void mmio_write8(uint32_t addr, uint32_t value);
// The I_MASK write: the lanes of value replace those of the mask (11 bits kept).
void interrupt_write_mask_masked(uint32_t value, uint32_t lanes, uint8_t width);

// --- Counters (never reset) ---
extern uint64_t g_kseg2_ignored_reads, g_kseg2_ignored_writes;
extern uint64_t g_io_openbus_reads, g_io_openbus_writes;
extern uint64_t g_mmio_access_count, g_shadow_mmio_hits;
extern uint64_t g_guest_store_count, g_vblank_ack_count;
extern uint64_t g_render_pass_mod_pages;
extern uint64_t g_render_pass_dropped_writes[6];
extern int32_t g_host_store_depth;
extern uint32_t cache_ctrl;  // 0xFFFE0130

// I_MASK write trace.
typedef struct PsxImaskTraceRecord {
    uint32_t old_mask;
    uint32_t new_mask;
    uint32_t func_addr;      // g_debug_current_func_addr
    uint32_t store_pc;       // g_debug_last_store_pc
    uint8_t width_bits;      // 8, 16 or 32
    uint8_t bit7_set;
    uint8_t bit7_cleared;
    uint8_t in_exception;
} PsxImaskTraceRecord;
enum { PSX_IMASK_TRACE_SIZE = 4096 };
const PsxImaskTraceRecord* memory_get_imask_trace(int32_t* index, int32_t* count);
uint32_t memory_get_imask_bit7_set_count(void);
uint32_t memory_get_imask_bit7_clear_count(void);

// Stores into the watched RAM word 0x79D44.
typedef struct PsxD44Record {
    uint64_t seq;
    uint32_t new_value, old_value, store_pc;
    uint32_t dma_depth, dma_ch, dma_madr, dma_bcr;
    uint32_t frame;
} PsxD44Record;
extern PsxD44Record g_d44_ring[32];
extern uint64_t g_d44_seq;

// --- Render-pass stores (every accessor store while a render pass runs) ---
void render_pass_store(uint32_t addr, uint32_t value, uint32_t width);
void render_pass_mmio_write(uint32_t addr, uint32_t value, uint32_t width);
void render_pass_mod_arenas_rollback(void);
uint64_t render_pass_mod_arenas_hash(void);

}  // extern "C"
