// The host's monotonic clock and sleeps, in the units the runtime uses.
#pragma once
#include <cstdint>

extern "C" {

// Milliseconds of a monotonic clock (arbitrary origin).
uint64_t psx_host_mono_ms(void);
// 0 returns at once.
void psx_host_sleep_micros(uint32_t micros);
// 0 returns at once; longer requests are cut to 1,000,000 ms.
void psx_host_sleep_ms(uint32_t ms);

}
