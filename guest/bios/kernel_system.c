/* System functions: loading and running executables (A(41h)..A(43h),
   A(51h)), exit, the system-error screen (A(40h), A(A1h)), the cache flush,
   the call vectors and tables (A(45h), C(07h), C(1Ch), B(56h), B(57h)),
   SetMem, GetSystemInfo, warm boot and the I/O abort. */
#include "bios.h"

/* A(44h) FlushCache(): the flush itself runs from ROM, outside the cache it
   clears. */
void k_flush_cache(void)
{
    const u32 sr = cop0_get_sr();
    cop0_set_sr(sr & ~0x401u);
    void (*flush)(void) = (void (*)(void))(((u32)rom_flush_cache & 0x1FFFFFFFu) | 0xA0000000u);
    flush();
    cop0_set_sr(sr);
}

/* "lui r, hi; addiu r, r, lo; jr r; nop" to target, r = k0 or t0. */
void write_jump_stub(u32 addr, u32 target, u32 reg)
{
    volatile u32* p = (volatile u32*)(0xA0000000u | addr);
    p[0] = 0x3C000000u | (reg << 16) | ((target + 0x8000u) >> 16);
    p[1] = 0x24000000u | (reg << 21) | (reg << 16) | (target & 0xFFFFu);
    p[2] = 0x00000008u | (reg << 21);
    p[3] = 0;
}

/* A(45h) init_a0_b0_c0_vectors(): the three call stubs. */
void k_init_vectors(void)
{
    write_jump_stub(0xA0, (u32)a0_dispatch, 8);
    write_jump_stub(0xB0, (u32)b0_dispatch, 8);
    write_jump_stub(0xC0, (u32)c0_dispatch, 8);
}

/* C(07h) InstallExceptionHandlers(): the vector at 0x80 and its copy at 0. */
void k_install_exception_handlers(void)
{
    write_jump_stub(0x80, (u32)exception_handler, 26);
    write_jump_stub(0x00, (u32)exception_handler, 26);
}

/* C(1Ch) AdjustA0Table(): the file and character functions of the A table
   made the B table's. */
void k_adjust_a0_table(void)
{
    void** a = (void**)KERNEL_A_TABLE;
    for (u32 i = 0; i < 10; i++) a[i] = K_B_TABLE[0x32 + i];
    for (u32 i = 0; i < 4; i++) a[0x3B + i] = K_B_TABLE[0x3C + i];
}

/* C(09h) SysInitKernelVariables(): the kernel's variables are set up once,
   at boot; later calls change nothing (on the console the boot code
   overwrites this function, so it only works once). */
u32 k_sys_init_kernel_vars(void) { return 0; }

void* k_get_c_table(void) { return K_C_TABLE; }
void* k_get_b_table(void) { return K_B_TABLE; }

/* --- Error screen ---------------------------------------------------------------
   Shown when the boot cannot go on; waits for vblanks for ever. Interrupts
   stay off: it may be reached from inside an exception. */
void system_error(const char* title, const char* detail)
{
    k_log("BIOS: %s: %s\n", title, detail ? detail : "");
    cop0_set_sr(cop0_get_sr() & ~0x401u);
    screen_init();
    screen_clear(0x400010u);
    screen_fill(0, 64, 320, 4, 0x2020C0u);
    screen_text(24, 84, 3, 0xFFFFFFu, title);
    if (detail) screen_text(24, 130, 2, 0xC0C0C0u, detail);
    screen_fill(0, 176, 320, 4, 0x2020C0u);
    screen_text(24, 200, 1, 0x8080A0u, g_bios_version);
    I_MASK = 0;
    for (;;) {
        while (!(I_STAT & IRQ_VBLANK)) {
        }
        I_STAT = ~IRQ_VBLANK;
    }
}

/* A(A1h) SystemError(type, code). */
void k_system_error_call(u32 type, u32 code)
{
    char detail[40];
    k_snprintf(detail, sizeof detail, "TYPE %c CODE %X", (char)type, code);
    system_error("SYSTEM ERROR", detail);
}

/* A(40h) SystemErrorUnresolvedException(). */
u32 k_system_error_unresolved(void)
{
    system_error("SYSTEM ERROR", "UNRESOLVED EXCEPTION");
    return 0;
}

/* A(06h) exit(code), A(3Ah) _exit(code): the program is over. */
void k_exit(s32 code)
{
    char detail[32];
    k_snprintf(detail, sizeof detail, "EXIT CODE %d", code);
    system_error("THE PROGRAM HAS ENDED", detail);
}

/* A(B2h) ioabort_raw(param) and C(19h) _ioabort(text1, text2): the file
   functions of this kernel report their failures as error returns and never
   arm an abort, so an abort has nowhere to go back to: it ends on the
   system-error screen. */
void k_ioabort_raw(u32 param)
{
    char detail[32];
    k_snprintf(detail, sizeof detail, "I/O ABORT %u", param);
    system_error("SYSTEM ERROR", detail);
}

void k_ioabort(const char* text1, const char* text2)
{
    k_printf("%s\n%s\n", text1 ? text1 : "", text2 ? text2 : "");
    k_ioabort_raw(1);
}

/* --- Executables ------------------------------------------------------------------
   A PS-X EXE: the header's image must lie in user RAM and within the file,
   its entry in user RAM; a header that fails is refused before anything of
   the image is read, so a bad file never overwrites the kernel. */
static int in_user_ram(u32 addr, u32 size)
{
    const u32 phys = addr & 0x1FFFFFFFu;
    return phys >= 0x10000u && phys <= 0x200000u && size <= 0x200000u - phys;
}

/* Returns 1, or 0 (not found), -1 (not an executable), -2 (bad layout),
   -3 (read error). */
int load_exe(const char* path, ExeHeader* h)
{
    const s32 fd = k_open(path, 1);
    if (fd < 0) return 0;
    u8 head[0x4C];
    int r = 1;
    const u32 size = file_size(fd);
    if (size < 0x800 || k_read(fd, head, sizeof head) != (s32)sizeof head) {
        r = -3;
    } else if (k_memcmp(head, "PS-X EXE", 8) != 0) {
        r = -1;
    } else {
        k_memcpy(h, head + 0x10, 0x3C);
        if ((h->t_addr & 3) || !in_user_ram(h->t_addr, h->t_size) || h->t_size > size - 0x800 ||
            !in_user_ram(h->pc0, 4) || (h->pc0 & 3))
            r = -2;
        else if (k_lseek(fd, 0x800, 0) != 0x800 ||
                 (h->t_size && k_read(fd, (void*)h->t_addr, (s32)h->t_size) != (s32)h->t_size))
            r = -3;
    }
    k_close(fd);
    return r;
}

/* A(41h) LoadTest(name, header): the header alone; its entry point, or 0. */
u32 k_load_test(const char* name, ExeHeader* h)
{
    const s32 fd = k_open(name, 1);
    if (fd < 0) return 0;
    u8 head[0x4C];
    const int ok = k_read(fd, head, sizeof head) == (s32)sizeof head && k_memcmp(head, "PS-X EXE", 8) == 0;
    k_close(fd);
    if (!ok) return 0;
    k_memcpy(h, head + 0x10, 0x3C);
    return h->pc0;
}

/* A(42h) Load(name, header): header and image; 1, or 0. */
u32 k_load(const char* name, ExeHeader* h)
{
    if (!name || !h || load_exe(name, h) != 1) return 0;
    k_flush_cache();
    return 1;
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

/* A(51h) LoadExec(name, stack, offset): the name made as the kernel takes
   it (the device as written, the rest upper case, ";1" when it has no
   version; at most 31 characters), loaded and run with interrupts on. When
   it returns, or cannot be loaded, the boot executable runs again. */
static ExeHeader s_loadexec_header;

void k_load_exec(const char* name, u32 stack, u32 offset)
{
    char path[32];
    u32 n = 0;
    const char* colon = name ? k_strchr(name, ':') : NULL;
    for (const char* p = name; p && *p && n < 28; p++, n++)
        path[n] = (colon && p <= colon) ? *p : (char)k_toupper((u8)*p);
    path[n] = 0;
    if (!k_strchr(path, ';')) k_strcat(path, ";1");
    k_exit_critical();
    if (k_load(path, &s_loadexec_header)) {
        s_loadexec_header.s_addr = stack;
        s_loadexec_header.s_size = offset;
        k_exec(&s_loadexec_header, 1, 0);
    } else {
        k_log("BIOS: LoadExec: cannot load %s\n", path);
    }
    k_boot();
}

/* --- System information --------------------------------------------------------------
   A(B4h) GetSystemInfo(index): the kernel's date (that of the common kernel
   whose conventions this one keeps), flags, the version text, the RAM size
   in KiB and the fixed values after it. */
u32 k_get_system_info(u32 index)
{
    static const u16 fixed[9] = {0, 0x400, 0, 0x200, 0, 0, 1, 1, 1};
    switch (index) {
    case 0: return 0x19951204u;
    case 1: return 3;
    case 2: return (u32)g_bios_version;
    case 5: return KCELL(0x60) << 10;
    default: return index >= 6 && index <= 0x0E ? fixed[index - 6] : 0;
    }
}

/* A(9Fh) SetMem(megabytes): 2 or 8, the RAM window and the size word at
   0x60; 1, or 0 (nothing changed) for another size. */
u32 k_set_mem(u32 megabytes)
{
    if (megabytes != 2 && megabytes != 8) return 0;
    MC_RAM_SIZE = (MC_RAM_SIZE & ~0x0E00u) | (megabytes == 2 ? 0x0800u : 0x0A00u);
    KCELL(0x60) = megabytes;
    return 1;
}
