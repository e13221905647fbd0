/* The heaps: the program's (InitHeap, malloc, free, calloc, realloc) over the
   area the program gives, and the kernel's own at 0xE000..0xFFFF for the
   control blocks (B(00h)/B(01h)).

   Every block is preceded by one header word: the block's size in bytes (a
   multiple of 4) with bit 0 set while the block is free. free() only sets
   that bit, as the console's kernel does; neighbouring free blocks are
   joined when malloc walks over them. The walk never leaves the heap's
   area: a header that claims more than the area holds ends the walk, so a
   program that overwrote a header loses blocks, never memory outside its
   heap. */
#include "bios.h"

#define HDR(p) (*(u32*)((u8*)(p) - 4))
#define FREE_BIT 1u

static Heap s_user_heap;
static Heap s_kernel_heap;
static u32 s_kernel_heap_addr = KERNEL_HEAP, s_kernel_heap_size = KERNEL_HEAP_SIZE;

void heap_init(Heap* h, u32 addr, u32 size)
{
    const u32 lo = (addr + 3) & ~3u;
    /* An area that wraps the address space ends at its top. */
    const u32 end = addr + size < addr ? 0xFFFFFFFCu : (addr + size) & ~3u;
    if (end < lo || end - lo < 8) {
        h->lo = h->hi = 0;
        return;
    }
    h->lo = lo;
    h->hi = end;
    *(u32*)lo = (end - lo - 4) | FREE_BIT;
}

void* heap_alloc(Heap* h, u32 size)
{
    if (h->hi == 0 || size > 0x7FFFFFF0u) return NULL;
    size = size ? (size + 3) & ~3u : 4;
    for (u32 at = h->lo; h->hi - at >= 8;) {
        u32* hdr = (u32*)at;
        u32 len = *hdr & ~3u;
        if (len > h->hi - at - 4) return NULL; /* a damaged header ends the heap */
        if (*hdr & FREE_BIT) {
            /* Join the free blocks that follow. */
            for (;;) {
                const u32 next = at + 4 + len;
                if (h->hi - next < 8) break;
                const u32 nh = *(u32*)next;
                const u32 nlen = nh & ~3u;
                if (!(nh & FREE_BIT) || nlen > h->hi - next - 4) break;
                len += 4 + nlen;
            }
            *hdr = len | FREE_BIT;
            if (len >= size) {
                if (len - size >= 8) {
                    *(u32*)(at + 4 + size) = (len - size - 4) | FREE_BIT;
                    len = size;
                }
                *hdr = len;
                return (void*)(at + 4);
            }
        }
        at += 4 + len;
    }
    return NULL;
}

void heap_free(void* p)
{
    if (p) HDR(p) |= FREE_BIT;
}

/* A(39h) InitHeap(addr, size): a new heap; whatever the old one held is gone. */
void k_init_heap(u32 addr, u32 size) { heap_init(&s_user_heap, addr, size); }

/* A(33h) malloc(size): a 4-aligned block of at least size bytes, or 0. */
void* k_malloc(u32 size) { return heap_alloc(&s_user_heap, size); }

/* A(34h) free(p). */
void k_free(void* p) { heap_free(p); }

/* A(37h) calloc(n, size): malloc(n * size) cleared; 0 when the product does
   not fit 32 bits. */
void* k_calloc(u32 n, u32 size)
{
    if (size && n > 0xFFFFFFFFu / size) return NULL;
    void* p = k_malloc(n * size);
    if (p) k_memset(p, 0, (s32)(n * size));
    return p;
}

/* A(38h) realloc(p, size): p = 0 is malloc, size = 0 is free (and 0);
   otherwise a new block with the old contents, as far as both blocks go. A
   failed allocation keeps the old block and returns 0. */
void* k_realloc(void* p, u32 size)
{
    if (!p) return k_malloc(size);
    if (size == 0) {
        k_free(p);
        return NULL;
    }
    void* q = k_malloc(size);
    if (!q) return NULL;
    const u32 old = HDR(p) & ~3u;
    k_memcpy(q, p, (s32)(old < size ? old : size));
    k_free(p);
    return q;
}

/* B(00h)/B(01h): the kernel heap. */
void* k_alloc_kernel_memory(u32 size) { return heap_alloc(&s_kernel_heap, size); }

u32 k_free_kernel_memory(void* p)
{
    heap_free(p);
    return 1;
}

/* The kernel heap emptied (SetConf allocates the control blocks again). */
void kernel_heap_reset(void) { heap_init(&s_kernel_heap, s_kernel_heap_addr, s_kernel_heap_size); }

u32 kernel_heap_bytes(void) { return s_kernel_heap_size; }

/* C(08h) SysInitMemory(addr, size): where the kernel heap lies. */
u32 k_sys_init_memory(u32 addr, u32 size)
{
    s_kernel_heap_addr = addr;
    s_kernel_heap_size = size;
    kernel_heap_reset();
    return 0;
}
