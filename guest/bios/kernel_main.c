/* Boot: kernel tables, devices, the shell (intro), then the boot executable
   named by SYSTEM.CNF on the disc. */
#include "bios.h"

static const char s_version[] = "Quarrin BIOS 1.0";

/* A(44h): the flush itself runs from ROM, outside the cache it clears. */
void k_flush_cache(void)
{
    const u32 sr = cop0_get_sr();
    cop0_set_sr(sr & ~0x401u);
    void (*flush)(void) = (void (*)(void))(((u32)rom_flush_cache & 0x1FFFFFFFu) | 0xA0000000u);
    flush();
    cop0_set_sr(sr);
}

/* "lui r, hi; addiu r, r, lo; jr r; nop" to target, r = k0 or t0. */
static void write_jump_stub(u32 addr, u32 target, u32 reg)
{
    volatile u32* p = (volatile u32*)(0xA0000000u | addr);
    p[0] = 0x3C000000u | (reg << 16) | ((target + 0x8000u) >> 16);
    p[1] = 0x24000000u | (reg << 21) | (reg << 16) | (target & 0xFFFFu);
    p[2] = 0x00000008u | (reg << 21);
    p[3] = 0;
}

static void kernel_tables_init(void)
{
    KCELL(0x60) = 2; /* RAM size in MiB */
    KCELL(0x64) = 0;
    KCELL(0x68) = 0xFF;
    for (u32 a = 0x100; a < 0x200; a += 4) KCELL(a) = 0;
    tables_init();
    write_jump_stub(0xA0, (u32)a0_dispatch, 8);
    write_jump_stub(0xB0, (u32)b0_dispatch, 8);
    write_jump_stub(0xC0, (u32)c0_dispatch, 8);
    write_jump_stub(0x80, (u32)exception_handler, 26);
    write_jump_stub(0x00, (u32)exception_handler, 26);
    events_init(DEFAULT_EVCBS, DEFAULT_TCBS);
}

/* Every device to a quiet state: no DMA, no timer interrupts, the SPU
   silent, the GPU reset with its display off, the serial port reset. */
static void devices_reset(void)
{
    I_MASK = 0;
    I_STAT = 0;
    DMA_DPCR = 0x07654321u;
    DMA_DICR = 0;
    for (u32 ch = 0; ch < 7; ch++) DMA_CHCR(ch) = 0;
    for (u32 t = 0; t < 3; t++) {
        TIMER_MODE(t) = 0;
        TIMER_TARGET(t) = 0;
        TIMER_COUNT(t) = 0;
    }
    SPU_CTRL = 0;
    SPU_MAIN_VOL_L = 0;
    SPU_MAIN_VOL_R = 0;
    SPU_REVERB_VOL_L = 0;
    SPU_REVERB_VOL_R = 0;
    SPU_KEY_OFF_LO = 0xFFFF;
    SPU_KEY_OFF_HI = 0x00FF;
    SPU_CD_VOL_L = 0;
    SPU_CD_VOL_R = 0;
    SIO_CTRL = 0x0040;
    SIO_MODE = 0x000D;
    SIO_BAUD = 0x0088;
    SIO_CTRL = 0;
    GPU_GP1 = 0x00000000u;
    GPU_GP1 = 0x03000001u;
}

/* --- Error screen ---------------------------------------------------------------
   Shown when the boot cannot go on; waits for vblanks for ever. Interrupts
   stay off: it may be reached from inside an exception. */
void system_error(const char* title, const char* detail)
{
    k_printf("BIOS: %s: %s\n", title, detail ? detail : "");
    cop0_set_sr(cop0_get_sr() & ~0x401u);
    screen_init();
    screen_clear(0x400010u);
    screen_fill(0, 64, 320, 4, 0x2020C0u);
    screen_text(24, 84, 3, 0xFFFFFFu, title);
    if (detail) screen_text(24, 130, 2, 0xC0C0C0u, detail);
    screen_fill(0, 176, 320, 4, 0x2020C0u);
    screen_text(24, 200, 1, 0x8080A0u, s_version);
    I_MASK = 0;
    for (;;) {
        while (!(I_STAT & IRQ_VBLANK)) {
        }
        I_STAT = ~IRQ_VBLANK;
    }
}

void k_system_error_call(u32 type, u32 code)
{
    char detail[40];
    k_snprintf(detail, sizeof detail, "TYPE %c CODE %X", (char)type, code);
    system_error("SYSTEM ERROR", detail);
}

u32 k_system_error_unresolved(void)
{
    system_error("SYSTEM ERROR", "UNRESOLVED EXCEPTION");
    return 0;
}

/* A(43h) Exec(header, arg0, arg1): clears the memfill area, sets the stack
   from the header (0 keeps the caller's) and runs the program; 1 when it
   returns. */
u32 k_exec(ExeHeader* h, u32 a0, u32 a1)
{
    if (h->b_size && !(h->b_addr & 3)) {
        u32* p = (u32*)h->b_addr;
        for (u32 n = h->b_size / 4; n; n--) *p++ = 0;
    }
    const u32 sp = h->s_addr ? h->s_addr + h->s_size : 0;
    k_flush_cache();
    return k_exec_call(h, sp, a0, a1);
}

/* --- SYSTEM.CNF ---------------------------------------------------------------------- */
typedef struct BootConf {
    char boot[64];
    u32 tcb, event, stack;
} BootConf;

static const char* skip_spaces(const char* s)
{
    while (*s == ' ' || *s == '\t') s++;
    return s;
}

/* Whether the line at s starts with key (any case) followed by "=". */
static const char* conf_value(const char* s, const char* key)
{
    for (; *key; s++, key++)
        if (k_toupper((unsigned char)*s) != *key) return NULL;
    s = skip_spaces(s);
    if (*s != '=') return NULL;
    return skip_spaces(s + 1);
}

static void parse_system_cnf(const char* text, u32 len, BootConf* c)
{
    const char* end = text + len;
    for (const char* line = text; line < end;) {
        const char* eol = line;
        while (eol < end && *eol != '\n' && *eol != '\r' && *eol) eol++;
        char buf[200];
        u32 n = (u32)(eol - line);
        if (n >= sizeof buf) n = sizeof buf - 1;
        k_memcpy(buf, line, (s32)n);
        buf[n] = 0;
        const char* l = skip_spaces(buf);
        const char* v;
        if ((v = conf_value(l, "BOOT"))) {
            u32 i = 0;
            while (v[i] && v[i] != ' ' && v[i] != '\t' && i < sizeof c->boot - 1) {
                c->boot[i] = v[i];
                i++;
            }
            c->boot[i] = 0;
            /* The rest of the line is the program's argument text. */
            const char* args = skip_spaces(v + i);
            k_strncpy((char*)KERNEL_ARGS, args, 0x80);
            ((char*)KERNEL_ARGS)[0x7F] = 0;
        } else if ((v = conf_value(l, "TCB"))) {
            c->tcb = k_strtoul(v, NULL, 16);
        } else if ((v = conf_value(l, "EVENT"))) {
            c->event = k_strtoul(v, NULL, 16);
        } else if ((v = conf_value(l, "STACK"))) {
            c->stack = k_strtoul(v, NULL, 16);
        }
        line = eol;
        while (line < end && (*line == '\n' || *line == '\r' || !*line)) line++;
    }
}

static ExeHeader s_boot_header;

static void boot_from_cd(void)
{
    k_printf("BIOS: starting the CD-ROM drive\n");
    if (!cd_init()) system_error("NO DISC", "INSERT A GAME DISC");

    BootConf conf;
    k_strcpy(conf.boot, "cdrom:\\PSX.EXE;1");
    conf.tcb = DEFAULT_TCBS;
    conf.event = DEFAULT_EVCBS;
    conf.stack = DEFAULT_STACK;
    ((char*)KERNEL_ARGS)[0] = 0;
    u32 lba, size;
    if (cd_find_file("\\SYSTEM.CNF;1", &lba, &size) && size && cd_read_sectors(lba, 1, g_cd_sector_buf)) {
        static char text[2049];
        const u32 n = size < 2048 ? size : 2048;
        k_memcpy(text, g_cd_sector_buf, (s32)n);
        text[n] = 0;
        parse_system_cnf(text, n, &conf);
    }
    if (conf.tcb < 1 || conf.tcb > 16) conf.tcb = DEFAULT_TCBS;
    if (conf.event < 1 || conf.event > 64) conf.event = DEFAULT_EVCBS;
    k_set_conf(conf.event, conf.tcb, conf.stack);
    k_printf("BIOS: boot %s\n", conf.boot);

    const int r = cd_load_exe(conf.boot, &s_boot_header);
    if (r == 0) system_error("NO BOOT FILE", conf.boot);
    if (r == -1) system_error("NOT AN EXECUTABLE", conf.boot);
    if (r == -2) system_error("BAD EXECUTABLE", conf.boot);
    if (r < 0) system_error("DISC READ ERROR", conf.boot);

    /* The boot executable gets the configured stack, not its header's. */
    s_boot_header.s_addr = g_conf_stack;
    s_boot_header.s_size = 0;
    k_exit_critical();
    k_exec(&s_boot_header, 1, 0);
    system_error("THE PROGRAM HAS ENDED", conf.boot);
}

void kernel_main(void)
{
    devices_reset();
    kernel_tables_init();
    cop0_set_sr(0x00000400u); /* RAM vectors, interrupts still off */
    k_printf("%s\n", s_version);

    /* The intro: a call the boot can skip. */
    I_MASK = IRQ_VBLANK;
    k_exit_critical();
    const u32 result = ((u32(*)(void))SHELL_ENTRY)();
    *(volatile u32*)SHELL_RESULT_CELL = result;
    k_enter_critical();

    boot_from_cd();
}
