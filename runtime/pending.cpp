// Placeholders for the parts of the guest execution core that are not built
// yet, so that the modules calling them link. Each function here is replaced
// by the module that implements it.
#include <cstdio>
#include <cstdlib>

#include "runtime/cycles.h"
#include "runtime/fatal.h"
#include "runtime/interrupts.h"
#include "runtime/memory.h"

extern "C" {

uint32_t i_stat = 0;
uint32_t i_mask = 0;
void psx_irq_raise(uint32_t irq, int) { i_stat |= 1u << (irq & 31); }
int psx_get_in_exception(void) { return 0; }

uint64_t psx_cycle_count = 0;
uint64_t psx_get_cycle_count(void) { return psx_cycle_count; }

void psx_fatal_halt(const char* reason)
{
    std::fprintf(stderr, "quarrin: FATAL: %s\n", reason ? reason : "(null)");
    std::exit(1);
}

uint8_t* g_psx_ram = nullptr;
uint32_t g_psx_ram_mask = 0x1FFFFF;
uint32_t g_psx_ram_size = 0x200000;
uint32_t psx_read_word(uint32_t) { return 0; }
uint32_t psx_read_half(uint32_t) { return 0; }
uint32_t psx_read_byte(uint32_t) { return 0; }
void psx_write_word(uint32_t, uint32_t) {}
void psx_write_half(uint32_t, uint32_t) {}
void psx_write_byte(uint32_t, uint32_t) {}
void psx_host_write_word(uint32_t, uint32_t) {}
void psx_host_write_half(uint32_t, uint32_t) {}
void psx_host_write_byte(uint32_t, uint32_t) {}

}
