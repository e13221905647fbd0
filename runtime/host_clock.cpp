/*
 * Forwards to the platform clock; millisecond sleeps become microseconds, then nanoseconds.
 */
#include "runtime/host_clock.h"

#include "platform/clock.h"

extern "C" {

uint64_t psx_host_mono_ms(void) { return host_clock_ms(); }

void psx_host_sleep_micros(uint32_t micros)
{
    if (micros) host_sleep_ns((uint64_t)micros * 1000u);
}

// The cap keeps the product at 1,000,000,000, within 32 bits.
uint32_t psx_host_sleep_ms_micros(uint32_t ms) { return (ms < 1000000u ? ms : 1000000u) * 1000u; }

void psx_host_sleep_ms(uint32_t ms) { psx_host_sleep_micros(psx_host_sleep_ms_micros(ms)); }

}
