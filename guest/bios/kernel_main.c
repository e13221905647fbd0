/* Boot: kernel tables, devices, the shell (intro), then the boot executable
   named by SYSTEM.CNF on the disc. */
#include "bios.h"

const char g_bios_version[] = "Quarrin BIOS 1.0";

static void kernel_tables_init(void)
{
    KCELL(0x60) = 2; /* RAM size in MiB */
    KCELL(0x64) = 0;
    KCELL(0x68) = 0xFF;
    for (u32 a = 0x100; a < 0x200; a += 4) KCELL(a) = 0;
    tables_init();
    k_init_vectors();
    k_install_exception_handlers();
    k_reset_entry_int();
    k_sys_init_memory(KERNEL_HEAP, KERNEL_HEAP_SIZE);
    events_init(DEFAULT_EVCBS, DEFAULT_TCBS);
    k_install_devices(1);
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

/* --- SYSTEM.CNF ---------------------------------------------------------------------- */
typedef struct BootConf {
    char boot[64];
    u32 tcb, event, stack;
} BootConf;

static BootConf s_conf;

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

/* The BOOT path as the file functions take it: the device name is matched
   without regard to case on the console, and they want it lower case. */
static void lower_device(char* path)
{
    char* colon = k_strchr(path, ':');
    for (char* p = path; colon && p < colon; p++) *p = (char)k_tolower((u8)*p);
}

static ExeHeader s_boot_header;

/* Loads and starts the boot executable with the configured stack. */
static void run_boot_exe(void)
{
    k_set_conf(s_conf.event, s_conf.tcb, s_conf.stack);
    k_log("BIOS: boot %s\n", s_conf.boot);

    const int r = load_exe(s_conf.boot, &s_boot_header);
    if (r == 0) system_error("NO BOOT FILE", s_conf.boot);
    if (r == -1) system_error("NOT AN EXECUTABLE", s_conf.boot);
    if (r == -2) system_error("BAD EXECUTABLE", s_conf.boot);
    if (r < 0) system_error("DISC READ ERROR", s_conf.boot);

    /* The boot executable gets the configured stack, not its header's. */
    s_boot_header.s_addr = conf_stack();
    s_boot_header.s_size = 0;
    k_exit_critical();
    k_exec(&s_boot_header, 1, 0);
    system_error("THE PROGRAM HAS ENDED", s_conf.boot);
}

static void boot_from_cd(void)
{
    k_log("BIOS: starting the CD-ROM drive\n");
    if (!cd_init()) system_error("NO DISC", "INSERT A GAME DISC");

    k_strcpy(s_conf.boot, "cdrom:\\PSX.EXE;1");
    s_conf.tcb = DEFAULT_TCBS;
    s_conf.event = DEFAULT_EVCBS;
    s_conf.stack = DEFAULT_STACK;
    ((char*)KERNEL_ARGS)[0] = 0;
    u32 lba, size;
    if (cd_find_file("\\SYSTEM.CNF;1", &lba, &size) && size && cd_read_buf(lba))
        parse_system_cnf((const char*)g_cd_sector_buf, size < 2048 ? size : 2048, &s_conf);
    lower_device(s_conf.boot);
    if (s_conf.tcb < 1 || s_conf.tcb > 16) s_conf.tcb = DEFAULT_TCBS;
    if (s_conf.event < 1 || s_conf.event > 64) s_conf.event = DEFAULT_EVCBS;
    run_boot_exe();
}

/* A(A0h) _boot(): the kernel set up again and the same boot executable
   loaded afresh, without the intro and without reading SYSTEM.CNF again.
   Runs on the boot stack (k_boot switched to it). */
void kernel_warm_boot(void)
{
    cop0_set_sr(0x00000400u);
    devices_reset();
    kernel_tables_init();
    k_log("BIOS: warm boot\n");
    I_MASK = IRQ_VBLANK;
    if (!cd_init()) system_error("NO DISC", "INSERT A GAME DISC");
    run_boot_exe();
}

void kernel_main(void)
{
    devices_reset();
    kernel_tables_init();
    cop0_set_sr(0x00000400u); /* RAM vectors, interrupts still off */
    k_log("%s\n", g_bios_version);

    /* The intro: a call the boot can skip. */
    I_MASK = IRQ_VBLANK;
    k_exit_critical();
    const u32 result = ((u32(*)(void))SHELL_ENTRY)();
    *(volatile u32*)SHELL_RESULT_CELL = result;
    k_enter_critical();

    boot_from_cd();
}
