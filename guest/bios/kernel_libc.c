/* The kernel's C library (A-functions 0x08..0x3F): memory and string
   functions, character classes, number parsing, sorting and searching,
   rand, and the character I/O over file descriptors 0 and 1 with printf.

   Refusals follow the console's kernel: a null pointer or a negative length
   does nothing, and the functions return what it returns then. Where the
   console's functions are plainly broken (memmove copying one byte too many,
   memcmp comparing the bytes after the mismatch, strpbrk returning the
   string when nothing matched, strstr not backing up after a partial match)
   these give the correct answer instead. */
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

/* At most n bytes; no terminator when src is n long or longer, zero padding
   up to n otherwise. */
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

/* Appends at most n characters of src and a terminator. */
char* k_strncat(char* dst, const char* src, s32 n)
{
    if (!dst || !src) return NULL;
    char* d = dst + k_strlen(dst);
    for (s32 i = 0; i < n && src[i]; i++) *d++ = src[i];
    *d = 0;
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

/* c = 0 finds the terminator. */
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

static int in_set(char c, const char* set)
{
    for (; *set; set++)
        if (*set == c) return 1;
    return 0;
}

char* k_strpbrk(const char* s, const char* set)
{
    if (!s || !set) return NULL;
    for (; *s; s++)
        if (in_set(*s, set)) return (char*)s;
    return NULL;
}

/* The length of the leading run of characters that are in set. */
s32 k_strspn(const char* s, const char* set)
{
    if (!s || !set) return 0;
    s32 n = 0;
    while (s[n] && in_set(s[n], set)) n++;
    return n;
}

/* The length of the leading run of characters that are not in set. */
s32 k_strcspn(const char* s, const char* set)
{
    if (!s || !set) return 0;
    s32 n = 0;
    while (s[n] && !in_set(s[n], set)) n++;
    return n;
}

/* strtok(s, set): the first call copies s (at most 255 characters) into the
   kernel's own buffer, so the caller's string is never changed. Every
   separator ends a token, so two separators in a row give an empty token;
   with a one-character set a run of separators counts as one (",,A,,B"
   with "," gives "", "A", "B"; with ",." it gives "", "", "A", "", "B"). */
static char s_tok_buf[0x100];
static char* s_tok_next;

char* k_strtok(char* s, const char* set)
{
    if (s) {
        s32 n = 0;
        for (; s[n] && n < (s32)sizeof s_tok_buf - 1; n++) s_tok_buf[n] = s[n];
        s_tok_buf[n] = 0;
        s_tok_next = s_tok_buf;
    }
    if (!s_tok_next || !set) return NULL;
    char* tok = s_tok_next;
    char* p = tok;
    while (*p && !in_set(*p, set)) p++;
    if (!*p) {
        s_tok_next = NULL;
        return tok;
    }
    *p++ = 0;
    if (set[0] && !set[1])
        while (*p == set[0]) p++;
    s_tok_next = p;
    return tok;
}

char* k_strstr(const char* s, const char* sub)
{
    if (!s || !sub) return NULL;
    for (; *s; s++) {
        s32 i = 0;
        while (sub[i] && s[i] == sub[i]) i++;
        if (!sub[i]) return (char*)s;
    }
    return *sub ? NULL : (char*)s;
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

/* A(0Ah) todigit(c): '0'..'9' and letters as digits 0..35, 9999999 for
   anything else. */
s32 k_todigit(s32 c)
{
    c &= 0xFF;
    if (c >= '0' && c <= '9') return c - '0';
    c = k_tolower(c);
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    return 9999999;
}

s32 k_abs(s32 v) { return v < 0 ? -v : v; }

/* strtol's scan: white space, an optional '-' (when allowed), then the
   prefixes "0x", "0b" and "o" that choose the base; zero_octal makes a
   leading 0 octal (atoi). Bases outside 2..36 mean 10. No overflow check, as
   on the console. s = 0 gives 0 and leaves *end alone. */
static u32 scan_number(const char* s, char** end, s32 base, int allow_minus, int zero_octal)
{
    if (!s) return 0;
    while (*s == ' ' || (*s >= 0x09 && *s <= 0x0D)) s++;
    int neg = 0;
    if (allow_minus && *s == '-') {
        neg = 1;
        s++;
    }
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
    } else if (s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
        base = 2;
        s += 2;
    } else if (s[0] == 'o' || s[0] == 'O') {
        base = 8;
        s++;
    } else if (zero_octal && s[0] == '0') {
        base = 8;
    }
    if (base < 2 || base > 36) base = 10;
    u32 r = 0;
    for (;; s++) {
        const s32 d = k_todigit((unsigned char)*s);
        if (d >= base) break;
        r = r * (u32)base + (u32)d;
    }
    if (end) *end = (char*)s;
    return neg ? (u32)-(s32)r : r;
}

u32 k_strtoul(const char* s, char** end, s32 base) { return scan_number(s, end, base, 0, 0); }
s32 k_strtol(const char* s, char** end, s32 base) { return (s32)scan_number(s, end, base, 1, 0); }
/* atoi/atol: base 10, except that a leading 0 means octal. */
s32 k_atoi(const char* s) { return (s32)scan_number(s, NULL, 10, 1, 1); }

/* A(12h) atob(s, dst): strtol base 10 into *dst; the end of the number. */
char* k_atob(const char* s, s32* dst)
{
    char* end = (char*)s;
    const s32 v = k_strtol(s, &end, 10);
    if (dst) *dst = v;
    return end;
}

static u32 s_rand_state = 1;
s32 k_rand(void)
{
    s_rand_state = s_rand_state * 0x41C64E6Du + 0x3039u;
    return (s32)((s_rand_state >> 16) & 0x7FFF);
}
void k_srand(u32 seed) { s_rand_state = seed; }

/* --- Sorting and searching -------------------------------------------------------
   The comparison functions are the program's. */
typedef s32 (*CmpFn)(const void*, const void*);

static void swap_bytes(u8* a, u8* b, u32 n)
{
    for (u32 i = 0; i < n; i++) {
        const u8 t = a[i];
        a[i] = b[i];
        b[i] = t;
    }
}

/* A(31h) qsort(base, n, width, cmp): a Shell sort in place (the elements
   are swapped byte by byte, so it needs no scratch memory). */
void k_qsort(void* base, u32 n, u32 width, CmpFn cmp)
{
    if (!base || !cmp || width == 0 || n < 2) return;
    u8* b = base;
    u32 gap = 1;
    while (gap < n / 3) gap = gap * 3 + 1;
    for (; gap; gap /= 3) {
        for (u32 i = gap; i < n; i++) {
            for (u32 j = i; j >= gap && cmp(b + (j - gap) * width, b + j * width) > 0; j -= gap)
                swap_bytes(b + (j - gap) * width, b + j * width, width);
        }
    }
}

/* A(35h) lsearch(key, base, n, width, cmp): the first element equal to key. */
void* k_lsearch(const void* key, void* base, u32 n, u32 width, CmpFn cmp)
{
    if (!base || !cmp) return NULL;
    for (u32 i = 0; i < n; i++)
        if (cmp(key, (u8*)base + i * width) == 0) return (u8*)base + i * width;
    return NULL;
}

/* A(36h) bsearch(key, base, n, width, cmp) over sorted elements. */
void* k_bsearch(const void* key, void* base, u32 n, u32 width, CmpFn cmp)
{
    if (!base || !cmp) return NULL;
    u32 lo = 0, hi = n;
    while (lo < hi) {
        const u32 mid = lo + (hi - lo) / 2;
        u8* e = (u8*)base + mid * width;
        const s32 r = cmp(key, e);
        if (r == 0) return e;
        if (r < 0) hi = mid;
        else lo = mid + 1;
    }
    return NULL;
}

/* --- Character I/O --------------------------------------------------------------------
   Through the file functions: stdin is fd 0, stdout fd 1, both the TTY. */
s32 k_getc(s32 fd)
{
    u8 c;
    return k_read(fd, &c, 1) == 1 ? (s32)(s8)c : -1;
}

s32 k_putc(s32 c, s32 fd)
{
    const u8 b = (u8)c;
    return k_write(fd, &b, 1);
}

s32 k_getchar(void)
{
    u8 c;
    return k_read(0, &c, 1) == 1 ? (c & 0x7F) : -1;
}

/* TAB becomes spaces up to the next multiple of 8 columns, LF becomes CR LF. */
static u32 s_tty_column;

s32 k_putchar(s32 c)
{
    c &= 0xFF;
    if (c == '\t') {
        do {
            k_putc(' ', 1);
            s_tty_column++;
        } while (s_tty_column & 7);
        return c;
    }
    if (c == '\n') {
        k_putc('\r', 1);
        k_putc('\n', 1);
        s_tty_column = 0;
        return c;
    }
    k_putc(c, 1);
    s_tty_column = (c == '\r') ? 0 : s_tty_column + 1;
    return c;
}

/* No newline appended; "<NULL>" for a null pointer. */
s32 k_puts(const char* s)
{
    if (!s) s = "<NULL>";
    s32 n = 0;
    for (; *s; s++, n++) k_putchar((unsigned char)*s);
    return n;
}

/* A(3Dh) gets(dst): a line from stdin with echo, into at most 125
   characters and a terminator. TAB is stored as a space, BS and DEL take
   the last character back, 0x16 stores the next character as it is, CR or
   LF ends the line; a full line or another control code rings the bell.
   The line also ends when stdin has nothing more to give. */
#define GETS_MAX 125

char* k_gets(char* dst)
{
    if (!dst) return NULL;
    s32 n = 0;
    for (;;) {
        s32 c = k_getchar();
        if (c < 0 || c == '\r' || c == '\n') break;
        if (c == 0x08 || c == 0x7F) {
            if (n > 0) {
                n--;
                k_putchar(0x08);
                k_putchar(' ');
                k_putchar(0x08);
            }
            continue;
        }
        if (c == 0x16) {
            c = k_getchar();
            if (c < 0) break;
        } else if (c == '\t') {
            c = ' ';
        } else if (c < 0x20) {
            k_putchar(0x07);
            continue;
        }
        if (n >= GETS_MAX) {
            k_putchar(0x07);
            continue;
        }
        dst[n++] = (char)c;
        k_putchar(c);
    }
    dst[n] = 0;
    k_putchar('\n');
    return dst;
}

/* --- printf -----------------------------------------------------------------------------
   Conversions c s d i D u U o O x X p n and %%; flags '-', '+', ' ', '#',
   '0'; width and precision as digits or '*'; 'h' takes the argument as 16
   bits, sign-extended (also for the unsigned conversions, as on the
   console), 'l' and 'L' change nothing. No floating point. */
typedef struct Out {
    char* dst; /* 0: through putchar */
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

static void out_pad(Out* o, char c, s32 n)
{
    for (; n > 0; n--) out_char(o, c);
}

typedef struct Spec {
    int left, plus, space, alt, zero;
    s32 width, prec;
} Spec;

static void out_number(Out* o, const Spec* f, u32 v, u32 base, int upper, int neg)
{
    char digits[12];
    int n = 0;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    if (v || f->prec != 0) {
        do {
            digits[n++] = set[v % base];
            v /= base;
        } while (v);
    }
    const char* prefix = "";
    if (neg) prefix = "-";
    else if (f->plus) prefix = "+";
    else if (f->space) prefix = " ";
    if (f->alt && base == 16) prefix = upper ? "0X" : "0x";
    s32 zeros = f->prec > n ? f->prec - n : 0;
    if (f->alt && base == 8 && zeros == 0 && (n == 0 || digits[n - 1] != '0')) zeros = 1;
    const s32 body = (s32)k_strlen(prefix) + zeros + n;
    if (f->zero && !f->left && f->prec < 0) zeros += f->width > body ? f->width - body : 0;
    const s32 total = (s32)k_strlen(prefix) + zeros + n;
    if (!f->left) out_pad(o, ' ', f->width - total);
    for (const char* p = prefix; *p; p++) out_char(o, *p);
    out_pad(o, '0', zeros);
    while (n) out_char(o, digits[--n]);
    if (f->left) out_pad(o, ' ', f->width - total);
}

static s32 format(Out* o, const char* fmt, __builtin_va_list ap)
{
    for (; *fmt; fmt++) {
        if (*fmt != '%') {
            out_char(o, *fmt);
            continue;
        }
        fmt++;
        Spec f = {0, 0, 0, 0, 0, 0, -1};
        for (;; fmt++) {
            if (*fmt == '-') f.left = 1;
            else if (*fmt == '+') f.plus = 1;
            else if (*fmt == ' ') f.space = 1;
            else if (*fmt == '#') f.alt = 1;
            else if (*fmt == '0') f.zero = 1;
            else break;
        }
        if (*fmt == '*') {
            f.width = __builtin_va_arg(ap, s32);
            if (f.width < 0) {
                f.left = 1;
                f.width = -f.width;
            }
            fmt++;
        }
        while (*fmt >= '0' && *fmt <= '9') f.width = f.width * 10 + (*fmt++ - '0');
        if (*fmt == '.') {
            f.prec = 0;
            fmt++;
            if (*fmt == '*') {
                f.prec = __builtin_va_arg(ap, s32);
                if (f.prec < 0) {
                    f.left = 1;
                    f.prec = -f.prec;
                }
                fmt++;
            }
            while (*fmt >= '0' && *fmt <= '9') f.prec = f.prec * 10 + (*fmt++ - '0');
        }
        int half = 0;
        for (;; fmt++) {
            if (*fmt == 'h') half = 1;
            else if (*fmt != 'l' && *fmt != 'L') break;
        }
        switch (*fmt) {
        case 'c':
            out_pad(o, ' ', f.left ? 0 : f.width - 1);
            out_char(o, (char)__builtin_va_arg(ap, s32));
            out_pad(o, ' ', f.left ? f.width - 1 : 0);
            break;
        case 's': {
            const char* s = __builtin_va_arg(ap, const char*);
            if (!s) s = "<NULL>";
            s32 n = k_strlen(s);
            if (f.prec >= 0 && n > f.prec) n = f.prec;
            if (!f.left) out_pad(o, ' ', f.width - n);
            for (s32 i = 0; i < n; i++) out_char(o, s[i]);
            if (f.left) out_pad(o, ' ', f.width - n);
            break;
        }
        case 'd':
        case 'i':
        case 'D': {
            s32 v = __builtin_va_arg(ap, s32);
            if (half && *fmt != 'D') v = (s16)v;
            out_number(o, &f, v < 0 ? (u32)-v : (u32)v, 10, 0, v < 0);
            break;
        }
        case 'u':
        case 'U':
        case 'o':
        case 'O':
        case 'x':
        case 'X':
        case 'p': {
            u32 v = __builtin_va_arg(ap, u32);
            if (half) v = (u32)(s32)(s16)v;
            const u32 base = (*fmt == 'u' || *fmt == 'U') ? 10 : (*fmt == 'o' || *fmt == 'O') ? 8 : 16;
            f.plus = f.space = 0;
            out_number(o, &f, v, base, *fmt == 'X', 0);
            break;
        }
        case 'n': {
            s32* at = __builtin_va_arg(ap, s32*);
            if (at) *at = (s32)o->len;
            break;
        }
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

/* The kernel's own messages go to the TTY port whatever the program did to
   its standard output, on a line of their own. */
void k_log(const char* fmt, ...)
{
    char line[160];
    __builtin_va_list ap;
    __builtin_va_start(ap, fmt);
    k_vsnprintf(line, sizeof line, fmt, ap);
    __builtin_va_end(ap);
    if (s_tty_column) {
        tty_port_out('\r');
        tty_port_out('\n');
        s_tty_column = 0;
    }
    for (const char* p = line; *p; p++) {
        if (*p == '\n') tty_port_out('\r');
        tty_port_out((u8)*p);
    }
}
