/*
 * Reads CLOCK_MONOTONIC as one nanosecond count, and builds the relative sleep on the absolute one
 * by adding the current time.
 */
#include "platform/clock.h"

#include <cerrno>
#include <ctime>

extern "C" {

uint64_t host_clock_ns(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

uint64_t host_clock_ms(void) { return host_clock_ns() / 1000000ull; }

void host_sleep_until_ns(uint64_t deadline_ns)
{
    timespec ts;
    // Splits the deadline into seconds and the rest: 2500000000 becomes 2 s and 500000000 ns.
    ts.tv_sec = (time_t)(deadline_ns / 1000000000ull);
    ts.tv_nsec = (long)(deadline_ns % 1000000000ull);
    // An absolute deadline makes a signal-interrupted sleep resume exactly.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

void host_sleep_ns(uint64_t ns)
{
    if (ns == 0) return;
    host_sleep_until_ns(host_clock_ns() + ns);
}

}
