// The host's monotonic millisecond clock and precise sleeps.
#pragma once
#include <cstdint>

extern "C" {

// Milliseconds of a monotonic clock (arbitrary origin, never goes back).
uint64_t psx_host_mono_ms(void);
// Sleeps at least that many microseconds; 0 returns at once.
void psx_host_sleep_micros(uint32_t micros);
// Sleeps min(ms, 1,000,000) milliseconds; 0 returns at once.
void psx_host_sleep_ms(uint32_t ms);
// The microseconds psx_host_sleep_ms(ms) sleeps.
uint32_t psx_host_sleep_ms_micros(uint32_t ms);

}
