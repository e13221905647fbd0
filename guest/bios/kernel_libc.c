/* The kernel's C library functions (A-functions 0x0A..0x3F) and TTY output.
   Refusals follow the console's kernel: a null pointer or a negative length
   does nothing. */
#include "bios.h"

void* k_memcpy(void* dst, const void* src, s32 n)
{
    if (!dst || n < 0) return dst;
    u8* d = dst;
    const u8* s = src;
    if ((((u32)d | (u32)s | (u32)n) & 3) == 0) {
        u32* dw = (u32*)d;
        const u32* sw = (const u32*)s;
        for (s32 i = 0; i < n / 4; i++) dw[i] = sw[i];
        return dst;
    }
    for (s32 i = 0; i < n; i++) d[i] = s[i];
    return dst;
}

void* k_memset(void* dst, s32 c, s32 n)
{
    if (!dst || n <= 0) return n == 0 ? NULL : dst;
    u8* d = dst;
    for (s32 i = 0; i < n; i++) d[i] = (u8)c;
    return dst;
}

/* Copies correctly in both directions (the original's backward path copies
   one byte too many). */
void* k_memmove(void* dst, const void* src, s32 n)
{
    if (!dst || n < 0) return dst;
    u8* d = dst;
    const u8* s = src;
    if (d > s && d < s + n) {
        for (s32 i = n - 1; i >= 0; i--) d[i] = s[i];
    } else {
        for (s32 i = 0; i < n; i++) d[i] = s[i];
    }
    return dst;
}

/* The difference of the first bytes that differ (the original reports the
   bytes one position after the mismatch). */
s32 k_memcmp(const void* a, const void* b, s32 n)
{
    if (!a || !b) return 0;
    const u8* x = a;
    const u8* y = b;
    for (s32 i = 0; i < n; i++)
        if (x[i] != y[i]) return (s32)x[i] - (s32)y[i];
    return 0;
}

void* k_memchr(const void* s, s32 c, s32 n)
{
    if (!s || n < 0) return NULL;
    const u8* p = s;
    for (s32 i = 0; i < n; i++)
        if (p[i] == (u8)c) return (void*)(p + i);
    return NULL;
}

void* k_bcopy(const void* src, void* dst, s32 n)
{
    if (!src) return NULL;
    k_memcpy(dst, src, n);
    return (void*)src;
}

void* k_bzero(void* dst, s32 n) { return k_memset(dst, 0, n); }
s32 k_bcmp(const void* a, const void* b, s32 n) { return k_memcmp(a, b, n); }

char* k_strcpy(char* dst, const char* src)
{
    if (!dst || !src) return NULL;
    char* d = dst;
    while ((*d++ = *src++)) {
    }
    return dst;
}

char* k_strncpy(char* dst, const char* src, s32 n)
{
    if (!dst || !src) return NULL;
    s32 i = 0;
    for (; i < n && src[i]; i++) dst[i] = src[i];
    for (; i < n; i++) dst[i] = 0;
    return dst;
}

char* k_strcat(char* dst, const char* src)
{
    if (!dst || !src) return NULL;
    k_strcpy(dst + k_strlen(dst), src);
    return dst;
}

s32 k_strcmp(const char* a, const char* b)
{
    if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
    for (;; a++, b++) {
        if (*a != *b) return (s32)(s8)*a - (s32)(s8)*b;
        if (!*a) return 0;
    }
}

s32 k_strncmp(const char* a, const char* b, s32 n)
{
    if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
    for (s32 i = 0; i < n; i++) {
        if (a[i] != b[i]) return (s32)(s8)a[i] - (s32)(s8)b[i];
        if (!a[i]) return 0;
    }
    return 0;
}

s32 k_strlen(const char* s)
{
    if (!s) return 0;
    s32 n = 0;
    while (s[n]) n++;
    return n;
}

char* k_strchr(const char* s, s32 c)
{
    if (!s) return NULL;
    for (;; s++) {
        if (*s == (char)c) return (char*)s;
        if (!*s) return NULL;
    }
}

char* k_strrchr(const char* s, s32 c)
{
    if (!s) return NULL;
    const char* found = NULL;
    for (;; s++) {
        if (*s == (char)c) found = s;
        if (!*s) return (char*)found;
    }
}

s32 k_toupper(s32 c)
{
    c &= 0xFF;
    return (c >= 'a' && c <= 'z') ? c - 0x20 : c;
}

s32 k_tolower(s32 c)
{
    c &= 0xFF;
    return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
}

s32 k_abs(s32 v) { return v < 0 ? -v : v; }

static s32 digit_value(s32 c)
{
    if (c >= '0' && c <= '9') return c - '0';
    c = k_tolower(c);
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    return 99;
}

u32 k_strtoul(const char* s, char** end, s32 base)
{
    if (!s) return 0;
    while (*s == ' ' || (*s >= 0x09 && *s <= 0x0D)) s++;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
    } else if (s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
        base = 2;
        s += 2;
    } else if (s[0] == 'o' || s[0] == 'O') {
        base = 8;
        s++;
    }
    if (base < 2 || base > 36) base = 10;
    u32 r = 0;
    for (;; s++) {
        const s32 d = digit_value((unsigned char)*s);
        if (d >= base) break;
        r = r * (u32)base + (u32)d;
    }
    if (end) *end = (char*)s;
    return r;
}

s32 k_strtol(const char* s, char** end, s32 base)
{
    if (!s) return 0;
    while (*s == ' ' || (*s >= 0x09 && *s <= 0x0D)) s++;
    if (*s == '-') return -(s32)k_strtoul(s + 1, end, base);
    return (s32)k_strtoul(s, end, base);
}

s32 k_atoi(const char* s) { return k_strtol(s, NULL, 10); }

static u32 s_rand_state = 1;
s32 k_rand(void)
{
    s_rand_state = s_rand_state * 0x41C64E6Du + 0x3039u;
    return (s32)((s_rand_state >> 16) & 0x7FFF);
}
void k_srand(u32 seed) { s_rand_state = seed; }

/* --- TTY ---------------------------------------------------------------------
   Characters go to the expansion port's serial console (channel A transmit
   register); without one the writes are lost, like the console's dummy TTY. */
static u32 s_tty_column;

static void tty_out(u8 c) { IO8(0x2023) = c; }

s32 k_putchar(s32 c)
{
    c &= 0xFF;
    if (c == '\t') {
        do {
            tty_out(' ');
            s_tty_column++;
        } while (s_tty_column & 7);
        return c;
    }
    if (c == '\n') {
        tty_out('\r');
        tty_out('\n');
        s_tty_column = 0;
        return c;
    }
    tty_out((u8)c);
    s_tty_column = (c == '\r') ? 0 : s_tty_column + 1;
    return c;
}

s32 k_puts(const char* s)
{
    if (!s) s = "<NULL>";
    s32 n = 0;
    for (; *s; s++, n++) k_putchar((unsigned char)*s);
    return n;
}

/* --- printf ----------------------------------------------------------------------
   Conversions c s d i u x X p o and %%, with '-', '0', width and precision. */
typedef struct Out {
    char* dst;
    u32 cap;
    u32 len;
} Out;

static void out_char(Out* o, char c)
{
    if (o->dst) {
        if (o->len + 1 < o->cap) o->dst[o->len] = c;
    } else {
        k_putchar((unsigned char)c);
    }
    o->len++;
}

static void out_number(Out* o, u32 v, u32 base, int upper, int neg, s32 width, int zero, int left, s32 prec)
{
    char buf[12];
    int n = 0;
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    do {
        buf[n++] = digits[v % base];
        v /= base;
    } while (v);
    while (n < prec && n < 11) buf[n++] = '0';
    s32 total = n + (neg ? 1 : 0);
    if (!left && !zero)
        for (; total < width; width--) out_char(o, ' ');
    if (neg) out_char(o, '-');
    if (!left && zero)
        for (; total < width; width--) out_char(o, '0');
    while (n) out_char(o, buf[--n]);
    if (left)
        for (; total < width; width--) out_char(o, ' ');
}

static s32 format(Out* o, const char* fmt, __builtin_va_list ap)
{
    for (; *fmt; fmt++) {
        if (*fmt != '%') {
            out_char(o, *fmt);
            continue;
        }
        fmt++;
        int left = 0, zero = 0;
        s32 width = 0, prec = -1;
        for (;; fmt++) {
            if (*fmt == '-') left = 1;
            else if (*fmt == '0') zero = 1;
            else break;
        }
        if (*fmt == '*') {
            width = __builtin_va_arg(ap, s32);
            if (width < 0) {
                left = 1;
                width = -width;
            }
            fmt++;
        }
        while (*fmt >= '0' && *fmt <= '9') width = width * 10 + (*fmt++ - '0');
        if (*fmt == '.') {
            prec = 0;
            fmt++;
            while (*fmt >= '0' && *fmt <= '9') prec = prec * 10 + (*fmt++ - '0');
        }
        while (*fmt == 'l' || *fmt == 'h' || *fmt == 'L') fmt++;
        switch (*fmt) {
        case 'c':
            out_char(o, (char)__builtin_va_arg(ap, s32));
            break;
        case 's': {
            const char* s = __builtin_va_arg(ap, const char*);
            if (!s) s = "<NULL>";
            s32 n = k_strlen(s);
            if (prec >= 0 && n > prec) n = prec;
            if (!left)
                for (s32 w = n; w < width; w++) out_char(o, ' ');
            for (s32 i = 0; i < n; i++) out_char(o, s[i]);
            if (left)
                for (s32 w = n; w < width; w++) out_char(o, ' ');
            break;
        }
        case 'd':
        case 'i':
        case 'D': {
            const s32 v = __builtin_va_arg(ap, s32);
            out_number(o, v < 0 ? (u32)-v : (u32)v, 10, 0, v < 0, width, zero, left, prec);
            break;
        }
        case 'u':
        case 'U':
            out_number(o, __builtin_va_arg(ap, u32), 10, 0, 0, width, zero, left, prec);
            break;
        case 'o':
        case 'O':
            out_number(o, __builtin_va_arg(ap, u32), 8, 0, 0, width, zero, left, prec);
            break;
        case 'x':
        case 'p':
            out_number(o, __builtin_va_arg(ap, u32), 16, 0, 0, width, zero, left, prec);
            break;
        case 'X':
            out_number(o, __builtin_va_arg(ap, u32), 16, 1, 0, width, zero, left, prec);
            break;
        case '%':
            out_char(o, '%');
            break;
        case 0:
            fmt--;
            break;
        default:
            out_char(o, '%');
            out_char(o, *fmt);
            break;
        }
    }
    return (s32)o->len;
}

s32 k_printf(const char* fmt, ...)
{
    __builtin_va_list ap;
    __builtin_va_start(ap, fmt);
    Out o = {NULL, 0, 0};
    const s32 n = fmt ? format(&o, fmt, ap) : 0;
    __builtin_va_end(ap);
    return n;
}

s32 k_vsnprintf(char* dst, u32 cap, const char* fmt, __builtin_va_list ap)
{
    Out o = {dst, cap, 0};
    format(&o, fmt, ap);
    if (cap) dst[o.len < cap ? o.len : cap - 1] = 0;
    return (s32)o.len;
}

s32 k_snprintf(char* dst, u32 cap, const char* fmt, ...)
{
    __builtin_va_list ap;
    __builtin_va_start(ap, fmt);
    const s32 n = k_vsnprintf(dst, cap, fmt, ap);
    __builtin_va_end(ap);
    return n;
}
