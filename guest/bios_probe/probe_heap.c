/* The heaps: InitHeap over an area with guard words on both sides, malloc,
   free and reuse, exhaustion, calloc, realloc, and the kernel's own heap. */
#include "bios_calls.h"
#include "probe_slots.h"

#define R ((volatile u32*)PROBE_RESULTS)
#define AREA_BYTES 0x1000u
#define GUARD 0x6A09E667u

/* Four guard words, the area's 1024 words, then four more guard words, so a write just past either
   end of the area changes a guard. */
static u32 s_space[4 + AREA_BYTES / 4 + 4];

int main(void)
{
    /* Any slot the run never reaches keeps 0xDEADBEEF, which tells it apart from a real result of
       0. */
    for (u32 i = 0; i < PROBE_SLOTS; i++) R[i] = 0xDEADBEEFu;
    for (u32 i = 0; i < 4; i++) s_space[i] = s_space[4 + AREA_BYTES / 4 + i] = GUARD;
    u8* area = (u8*)&s_space[4];
    const u32 lo = (u32)area, hi = lo + AREA_BYTES;
    bios_init_heap(area, AREA_BYTES);
    R[HEAP_AREA] = lo;

    u32 aligned = 1;
    u8* a = bios_malloc(100);
    u8* b = bios_malloc(200);
    R[HEAP_FIRST] = (u32)a - lo;
    R[HEAP_SECOND] = (u32)b - lo;
    bios_memset(a, 0x11, 100);
    bios_memset(b, 0x22, 200);
    bios_free(a);
    u8* c = bios_malloc(60);
    R[HEAP_REUSED] = (u32)c - lo;

    /* Exhaustion: blocks of 256 until there is no room, all in the area. */
    void* blocks[32];
    /* With b and c still held, fewer than 16 blocks of 256 fit in the 4096 bytes, so the limit of
       32 only protects blocks[] if malloc never gives 0. */
    u32 n = 0, inside = 1;
    while (n < 32 && (blocks[n] = bios_malloc(256)) != NULL) {
        const u32 p = (u32)blocks[n];
        if (p < lo || p + 256 > hi) inside = 0;
        if (p & 3) aligned = 0;
        bios_memset(blocks[n], 0x33, 256);
        n++;
    }
    R[HEAP_COUNT] = n;
    R[HEAP_TOO_BIG] = (u32)bios_malloc(AREA_BYTES);

    /* Everything freed: the free blocks join into one again. */
    for (u32 i = 0; i < n; i++) bios_free(blocks[i]);
    bios_free(b);
    bios_free(c);
    u8* whole = bios_malloc(AREA_BYTES - 16);
    R[HEAP_WHOLE] = whole ? (u32)whole - lo : 0xFFFFFFFFu;
    if (whole) bios_memset(whole, 0x44, AREA_BYTES - 16);
    bios_free(whole);

    u8* z = bios_calloc(10, 30);
    u32 zero = z != NULL;
    for (u32 i = 0; z && i < 300; i++)
        if (z[i]) zero = 0;
    R[HEAP_CALLOC] = zero;
    bios_memset(z, 0x55, 300);
    u8* y = bios_realloc(z, 600);
    u32 kept = y != NULL;
    for (u32 i = 0; y && i < 300; i++)
        if (y[i] != 0x55) kept = 0;
    R[HEAP_REALLOC] = kept;
    /* The product is 0x100010000, which a 32-bit multiply would cut to 0x10000. */
    R[HEAP_OVERFLOW] = (u32)bios_calloc(0x10000, 0x10001);
    if (((u32)a | (u32)b | (u32)c | (u32)z | (u32)y) & 3) aligned = 0;
    R[HEAP_ALIGNED] = aligned;
    R[HEAP_INSIDE] = inside && (u32)y >= lo && (u32)y + 600 <= hi;

    u32 guards = 1;
    for (u32 i = 0; i < 4; i++)
        if (s_space[i] != GUARD || s_space[4 + AREA_BYTES / 4 + i] != GUARD) guards = 0;
    R[HEAP_GUARDS] = guards;

    void* k = bios_alloc_kernel_memory(64);
    /* Dropping the top three bits turns a cached or uncached address into the physical one:
       0x8000E000 becomes 0xE000. */
    const u32 kp = (u32)k & 0x1FFFFFFFu;
    R[HEAP_KERNEL] = kp >= 0xE000u && kp + 64 <= 0x10000u;
    bios_free_kernel_memory(k);

    /* Stored after all other slots, so a reader that sees the magic finds the results complete. */
    R[PROBE_DONE] = PROBE_DONE_MAGIC;
    for (;;) {
    }
    return 0;
}
