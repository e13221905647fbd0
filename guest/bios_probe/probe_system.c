/* System and C-library calls: GetSystemInfo, SetMem, Load/LoadTest/Exec of a
   child program on the disc, GetConf's words through its first two
   instructions, the C library's documented behaviour (strtok, atoi's octal,
   strtol's prefixes, todigit, sorting and searching, rand, setjmp), a
   printf line with flags for the TTY, isatty and the TTY device, the GPU
   functions drawing on a display of its own, a call this BIOS leaves out,
   and last LoadExec of the child, after which the kernel starts this
   program again. */
#include "bios_calls.h"
#include "probe_display.h"
#include "probe_slots.h"

#define R ((volatile u32*)PROBE_RESULTS)

typedef struct Header {
    u32 pc0, gp0, t_addr, t_size, d_addr, d_size, b_addr, b_size, s_addr, s_size;
    u32 saved[5];
} Header;

static Header s_child, s_tested;
static u32 s_jmp[12];

static int same(const char* a, const char* b) { return a && b && bios_strcmp(a, b) == 0; }

static int tokens(const char* text, const char* set, const char* const* want, u32 n)
{
    char copy[40];
    bios_strcpy(copy, text);
    char* t = bios_strtok(copy, set);
    for (u32 i = 0; i < n; i++) {
        if (!same(t, want[i])) return 0;
        t = bios_strtok(NULL, set);
    }
    return t == NULL && same(copy, text);
}

static s32 cmp_int(const void* a, const void* b) { return *(const s32*)a - *(const s32*)b; }

static u32 libc(void)
{
    u32 ok = 0;
    static const char* const one[] = {"", "TEXT", "END"};
    static const char* const two[] = {"", "", "TEXT", "", "", "END"};
    if (tokens(",,TEXT,,,END", ",", one, 3)) ok |= 1u << 0;
    if (tokens(",,TEXT,,,END", ",.", two, 6)) ok |= 1u << 1;
    if (bios_atoi("010") == 8 && bios_atoi("0x10") == 16 && bios_atoi("-7") == -7) ok |= 1u << 2;
    char* end = NULL;
    const char* plus = "+5";
    if (bios_strtol("  -0b101", &end, 10) == -5 && *end == 0 && bios_strtoul("o17", NULL, 10) == 15 &&
        bios_strtol(plus, &end, 10) == 0 && end == plus && bios_strtol("z", NULL, 36) == 35)
        ok |= 1u << 3;
    if (bios_todigit('7') == 7 && bios_todigit('Z') == 35 && bios_todigit('#') == 9999999) ok |= 1u << 4;
    s32 v = 0;
    const char* num = "123x";
    if (bios_atob(num, &v) == num + 3 && v == 123) ok |= 1u << 5;
    const char* aaab = "aaab";
    if (bios_strstr(aaab, "aab") == aaab + 1 && bios_strstr(aaab, "abc") == NULL) ok |= 1u << 6;
    const char* hello = "hello";
    if (bios_strpbrk(hello, "xyz") == NULL && bios_strpbrk(hello, "lo") == hello + 2) ok |= 1u << 7;
    if (bios_strspn("aabbc", "ab") == 4 && bios_strcspn(hello, "l") == 2) ok |= 1u << 8;
    char buf[16];
    bios_strcpy(buf, "ab");
    if (same(bios_strncat(buf, "cdef", 2), "abcd")) ok |= 1u << 9;
    bios_memset(buf, 'x', sizeof buf);
    bios_strncpy(buf, "abc", 5);
    const int padded = buf[3] == 0 && buf[4] == 0 && buf[5] == 'x';
    bios_memset(buf, 'x', sizeof buf);
    bios_strncpy(buf, "abcdef", 3);
    if (padded && buf[2] == 'c' && buf[3] == 'x') ok |= 1u << 10;
    if (bios_memcmp("abc", "abd", 3) == -1 && bios_memchr(hello, 'l', 5) == hello + 2 &&
        bios_memchr(hello, 'z', 5) == NULL)
        ok |= 1u << 11;
    s32 arr[8] = {42, -3, 17, 0, 99, 5, 17, -8};
    bios_qsort(arr, 8, 4, cmp_int);
    int sorted = 1;
    for (int i = 1; i < 8; i++)
        if (arr[i - 1] > arr[i]) sorted = 0;
    const s32 key = 42, none = 43;
    if (sorted && bios_bsearch(&key, arr, 8, 4, cmp_int) == &arr[6] && !bios_bsearch(&none, arr, 8, 4, cmp_int) &&
        bios_lsearch(&key, arr, 8, 4, cmp_int) == &arr[6])
        ok |= 1u << 12;
    bios_srand(1);
    if (bios_rand() == 0x41C6) ok |= 1u << 13;
    volatile u32 jumped = 0;
    const s32 r = bios_setjmp(s_jmp);
    if (r == 0 && !jumped) {
        jumped = 1;
        bios_longjmp(s_jmp, 5);
    }
    if (r == 5 && jumped) ok |= 1u << 14;
    if (bios_toupper('a') == 'A' && bios_toupper(0x1E1) == 0xE1 && bios_toupper('{') == '{') ok |= 1u << 15;
    if (bios_strchr(hello, 0) == hello + 5 && bios_strrchr(hello, 'l') == hello + 3 && !bios_strchr(hello, 'q'))
        ok |= 1u << 16;
    if (bios_memset(buf, 0, 0) == NULL && bios_strlen(NULL) == 0) ok |= 1u << 17;
    return ok;
}

/* GetConf's first instructions: "lui rX, hi" and "lw rY, lo+8(rX)". */
static u32 conf_through_code(void)
{
    const u32* fn = (const u32*)((u32*)0x80000200u)[0x9D];
    const u32 w0 = fn[0], w1 = fn[1];
    if ((w0 >> 26) != 0x0F || (w1 >> 26) != 0x23 || ((w1 >> 21) & 31) != ((w0 >> 16) & 31)) return 0;
    const u32* words = (const u32*)((w0 << 16) + (u32)(s32)(s16)w1 - 8);
    u32 ev, tc, st;
    bios_get_conf(&ev, &tc, &st);
    return words[0] == tc && words[1] == ev && words[2] == st;
}

/* A blue screen, a red 16x16 square at 0,0 sent by GPU_dw. */
static u32 s_square[16 * 16 / 2];

static void gpu(void)
{
    probe_display_init();
    static const u32 fill[3] = {0x02FF0000u, 0, (240u << 16) | 320u};
    bios_gpu_cwp(fill, 3);
    for (u32 i = 0; i < sizeof s_square / 4; i++) s_square[i] = 0x001F001Fu;
    R[SYS_GPU_DW] = bios_gpu_dw(0, 0, 16, 16, s_square) == (u32)(s_square + 128);
    R[SYS_GPU_SYNC] = (u32)bios_gpu_sync();
}

/* Standard output through the TTY device, the dummy console, stdin. */
static void stdio(void)
{
    bios_write(1, "tty-write\n", 10);
    bios_kernel_redirect(0);
    bios_printf("hidden\n");
    bios_kernel_redirect(1);
    bios_printf("shown\n");
    bios_print_installed_devices();
    char line[8] = "x";
    R[SYS_STDIO] = (bios_ioctl(1, 0, 0) == -1) | (bios_getchar() == -1) << 1 |
                   (bios_gets(line) == line && line[0] == 0) << 2;
}

int main(void)
{
    /* Started again after LoadExec's child returned. */
    if (*(volatile u32*)CHILD_RESULT == (CHILD_MAGIC | 1)) {
        R[SYS_LOADEXEC] = 1;
        R[PROBE_DONE] = PROBE_DONE_MAGIC;
        for (;;) {
        }
    }
    for (u32 i = 0; i < PROBE_SLOTS; i++) R[i] = 0xDEADBEEFu;
    R[SYS_DATE] = bios_get_system_info(0);
    R[SYS_VERSION] = *(const u32*)bios_get_system_info(2);
    R[SYS_RAM] = bios_get_system_info(5);
    const u32 m8 = bios_set_mem(8);
    R[SYS_RAM_CELL] = *(volatile u32*)0x80000060u;
    const u32 m2 = bios_set_mem(2);
    const u32 m3 = bios_set_mem(3);
    R[SYS_SETMEM] = (m8 << 2) | (m2 << 1) | m3;

    R[SYS_LOAD] = bios_load("cdrom:\\CHILD.EXE;1", &s_child);
    R[SYS_LOAD_TEST] = bios_load_test("cdrom:\\CHILD.EXE;1", &s_tested) == s_child.pc0 && s_child.pc0 != 0;
    *(volatile u32*)CHILD_RESULT = 0;
    s_child.s_addr = 0; /* the child runs on this program's stack */
    R[SYS_EXEC] = bios_exec(&s_child, 0x1234, 0);
    R[SYS_CHILD] = *(volatile u32*)CHILD_RESULT;
    R[SYS_LOAD_MISSING] = bios_load("cdrom:\\NOPE.EXE;1", &s_tested);
    R[SYS_CONF] = conf_through_code();

    R[SYS_LIBC] = libc();
    R[SYS_PRINTF] = (u32)bios_printf("P:%+d|%-4s|%05x|%#o|%#x|%hd|%c|%3.1s|%%\n", 7, "ab", 0x1F, 8, 255, 0x18000, 'Z',
                                     "xyz");
    R[SYS_ISATTY] = (u32)bios_isatty(1);
    bios_atof("1.5");
    R[SYS_BAD_CALL] = bios_atof("2.5");
    stdio();
    gpu();

    /* The child's first argument is 1 when LoadExec starts it. */
    bios_load_exec("cdrom:\\child.exe", 0, 0);
    R[SYS_LOADEXEC] = 0; /* not reached */
    for (;;) {
    }
    return 0;
}
