// Guest memory: the RAM buffer, its mask, and the accessors every module uses
// to reach guest memory outside the RAM fast paths.
#pragma once
#include <cstdint>

extern "C" {

extern uint8_t* g_psx_ram;     // 8 MiB buffer, of which g_psx_ram_size is visible
extern uint32_t g_psx_ram_mask; // 0x1FFFFF (2 MiB) or 0x7FFFFF (8 MiB)
extern uint32_t g_psx_ram_size;

uint32_t psx_read_word(uint32_t addr);
uint32_t psx_read_half(uint32_t addr);
uint32_t psx_read_byte(uint32_t addr);
void psx_write_word(uint32_t addr, uint32_t value);
void psx_write_half(uint32_t addr, uint32_t value);
void psx_write_byte(uint32_t addr, uint32_t value);

// Writes made on behalf of the host (mods, the front end, the interrupt
// dispatcher): guest-write hooks can tell them apart.
void psx_host_write_word(uint32_t addr, uint32_t value);
void psx_host_write_half(uint32_t addr, uint32_t value);
void psx_host_write_byte(uint32_t addr, uint32_t value);

// The CPU context's status register (the write paths read its isolate-cache bit).
void memory_set_sr_ptr(uint32_t* sr);

}
