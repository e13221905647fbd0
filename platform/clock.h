// Monotonic host clock and sleeping.
#pragma once
#include <cstdint>

extern "C" {

// Nanoseconds on the monotonic clock (arbitrary origin, never goes back).
uint64_t host_clock_ns(void);
// Milliseconds on the same clock.
uint64_t host_clock_ms(void);
// Sleeps for at least the given number of nanoseconds (interrupted sleeps resume).
void host_sleep_ns(uint64_t ns);
// Sleeps until the monotonic clock reaches the given nanosecond value.
void host_sleep_until_ns(uint64_t deadline_ns);

}
