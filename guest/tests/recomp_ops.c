/* A battery of integer work that the compiler turns into most of the CPU's
   instruction classes: ALU and shifts, set-on-less-than, multiply and divide
   (signed and unsigned, 64-bit products), byte/halfword/word loads and stores
   with both extensions, unaligned words (LWL/LWR/SWL/SWR), a switch compiled
   to a jump table, calls through function pointers, recursion and loops.
   main returns a checksum of everything.

   Portable C on purpose: the tests compile this file for the host too
   (QRECOMP_HOST) and compare the checksums. Inputs come from volatile data so
   that the compiler cannot fold the work away. */
#ifdef QRECOMP_HOST
#define main qrecomp_host_main
#endif

typedef unsigned int u32;
typedef int s32;
typedef unsigned short u16;
typedef short s16;
typedef unsigned char u8;
typedef signed char s8;

static volatile u32 seeds[16] = {
    0x00000001u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0x12345678u, 0x9ABCDEF0u, 0x00000007u, 0xFFFFFFF9u,
    0x0000FFFFu, 0xFFFF0000u, 0x55AA55AAu, 0x00800000u, 0x3u,        0xDEADBEEFu, 0x0BADF00Du, 0x1000u,
};

static u32 mix(u32 h, u32 v) { return (h ^ v) * 0x01000193u + (h >> 7); }

static __attribute__((noinline)) u32 alu(u32 a, u32 b)
{
    u32 h = 0;
    h = mix(h, a + b);
    h = mix(h, a - b);
    h = mix(h, a & b);
    h = mix(h, a | b);
    h = mix(h, a ^ b);
    h = mix(h, ~(a | b));
    h = mix(h, (s32)a < (s32)b);
    h = mix(h, a < b);
    h = mix(h, (s32)a < 100);
    h = mix(h, a < 100u);
    h = mix(h, a << (b & 31));
    h = mix(h, a >> (b & 31));
    h = mix(h, (u32)((s32)a >> (b & 31)));
    h = mix(h, a << 3);
    h = mix(h, a >> 17);
    h = mix(h, (u32)((s32)a >> 9));
    h = mix(h, a + 0x7FF0u);
    h = mix(h, a & 0xF0F0u);
    h = mix(h, a | 0x8001u);
    h = mix(h, a ^ 0xFFFFu);
    return h;
}

static __attribute__((noinline)) u32 muldiv(u32 a, u32 b)
{
    u32 h = 0;
    const long long sp = (long long)(s32)a * (long long)(s32)b;
    const unsigned long long up = (unsigned long long)a * b;
    h = mix(h, (u32)sp);
    h = mix(h, (u32)((unsigned long long)sp >> 32));
    h = mix(h, (u32)up);
    h = mix(h, (u32)(up >> 32));
    h = mix(h, a * b);
    if (b != 0) {
        h = mix(h, a / b);
        h = mix(h, a % b);
        if (!((s32)a == (s32)0x80000000 && (s32)b == -1)) {
            h = mix(h, (u32)((s32)a / (s32)b));
            h = mix(h, (u32)((s32)a % (s32)b));
        }
    }
    return h;
}

static union {
    u8 b[64];
    u16 h[32];
    u32 w[16];
} buf;

static __attribute__((noinline)) u32 memory(u32 a, u32 b)
{
    u32 h = 0;
    for (int i = 0; i < 64; i++) buf.b[i] = (u8)(a * (u32)i + b);
    for (int i = 0; i < 64; i++) h = mix(h, (u32)(s32)(s8)buf.b[i]);
    for (int i = 0; i < 64; i++) h = mix(h, buf.b[i]);
    for (int i = 0; i < 32; i++) h = mix(h, buf.h[i] + (u32)(s32)(s16)buf.h[i]);
    for (int i = 0; i < 16; i++) buf.w[i] ^= h + (u32)i;
    for (int i = 0; i < 16; i++) h = mix(h, buf.w[i]);
    return h;
}

struct __attribute__((packed)) Packed {
    u8 tag;
    u32 word;
    u16 half;
    u32 word2;
};

static struct Packed packed[4];

static __attribute__((noinline)) u32 unaligned(u32 a, u32 b)
{
    u32 h = 0;
    for (int i = 0; i < 4; i++) {
        packed[i].tag = (u8)i;
        packed[i].word = a + (u32)i * b;
        packed[i].half = (u16)(b >> i);
        packed[i].word2 = a ^ (b << i);
    }
    for (int i = 0; i < 4; i++) {
        h = mix(h, packed[i].word);
        h = mix(h, packed[i].half);
        h = mix(h, packed[i].word2 + packed[i].tag);
    }
    return h;
}

static __attribute__((noinline)) u32 dispatch(u32 op, u32 x)
{
    switch (op & 15) {
    case 0: return x + 1;
    case 1: return x * 3;
    case 2: return x ^ 0xA5A5A5A5u;
    case 3: return x >> 3;
    case 4: return x << 5;
    case 5: return ~x;
    case 6: return x - 77;
    case 7: return (x & 0xFF) * (x >> 24);
    case 8: return x | 0x10001u;
    case 9: return 0u - x;
    case 10: return x + (x >> 16);
    default: return x * x;
    }
}

typedef u32 (*Fn)(u32, u32);
static const Fn fns[4] = {alu, muldiv, memory, unaligned};

static __attribute__((noinline)) u32 fib(u32 n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

volatile u32 recomp_ops_result;

int main(void)
{
    u32 h = 0x811C9DC5u;
    for (int i = 0; i < 16; i++) {
        const u32 a = seeds[i], b = seeds[(i * 7 + 3) & 15];
        for (int k = 0; k < 4; k++) h = mix(h, fns[k](a, b));
        h = mix(h, dispatch(a + (u32)i, b));
        h = mix(h, dispatch((u32)i, a));
    }
    h = mix(h, fib(12 + (seeds[0] & 1)));
    recomp_ops_result = h;
    return (int)h;
}
