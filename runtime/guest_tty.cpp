// The guest TTY: the last 64 KiB of characters guest code printed, and the
// line being assembled (printed to standard error as "tty: ..." lines).
#include <cstdio>
#include <cstring>

#include "runtime/memory.h"

namespace {

uint8_t s_guest_tty_ring[65536];
uint64_t s_guest_tty_total = 0;
char s_guest_tty_line[257];
uint32_t s_guest_tty_line_len = 0;

void flush_line()
{
    s_guest_tty_line[s_guest_tty_line_len] = 0;
    std::fprintf(stderr, "tty: %s\n", s_guest_tty_line);
    s_guest_tty_line_len = 0;
}

}  // namespace

extern "C" {

void psx_guest_tty_putchar(uint8_t c)
{
    s_guest_tty_ring[s_guest_tty_total & 0xFFFF] = c;
    s_guest_tty_total++;
    if (c == 0x0A || s_guest_tty_line_len >= 256) {
        flush_line();
        if (c == 0x0A) return;
    }
    if (c == 0x0D) return;
    s_guest_tty_line[s_guest_tty_line_len++] = (char)c;
}

uint64_t psx_guest_tty_snapshot(char* dst, uint64_t capacity, uint64_t* total)
{
    uint64_t n = capacity < s_guest_tty_total ? capacity : s_guest_tty_total;
    if (n > 65536) n = 65536;
    if (total) *total = s_guest_tty_total;
    if (dst && n) {
        const uint64_t start = s_guest_tty_total - n;
        for (uint64_t i = 0; i < n; i++) dst[i] = (char)s_guest_tty_ring[(start + i) & 0xFFFF];
    }
    return n;
}

void psx_guest_tty_reset(void)
{
    s_guest_tty_total = 0;
    s_guest_tty_line_len = 0;
}

}  // extern "C"
