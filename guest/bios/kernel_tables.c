/* The A, B and C function tables. Numbers without a function report the
   call on the TTY and return 0 (k_bad_call). */
#include "bios.h"

u32 k_exec(ExeHeader* h, u32 a0, u32 a1);
void k_system_error_call(u32 type, u32 code);
u32 k_system_error_unresolved(void);

static u32 k_labs(s32 v) { return (u32)k_abs(v); }

static u32 k_get_gpu_status(void) { return GPU_STAT; }

static void* k_get_c_table(void) { return K_C_TABLE; }
static void* k_get_b_table(void) { return K_B_TABLE; }

/* Root counters (B(02h)..B(06h)); counter 3 is the vblank. */
static u32 k_init_timer(u32 t, u32 reload, u32 flags)
{
    if (t > 2) return 0;
    TIMER_MODE(t) = 0;
    TIMER_TARGET(t) = reload & 0xFFFF;
    u32 mode = (flags & 0x10) ? 0x49 : 0x48;
    if (!(flags & 1)) mode |= 0x100;
    if (flags & 0x1000) mode |= 0x10;
    TIMER_MODE(t) = mode;
    return 1;
}

static u32 k_get_timer(u32 t) { return t <= 2 ? (TIMER_COUNT(t) & 0xFFFF) : 0; }

static u32 k_enable_timer_irq(u32 t)
{
    if (t <= 2) {
        I_MASK = I_MASK | (IRQ_TIMER0 << t);
        return 1;
    }
    if (t == 3) I_MASK = I_MASK | IRQ_VBLANK;
    return 0;
}

static u32 k_disable_timer_irq(u32 t)
{
    if (t <= 2) I_MASK = I_MASK & ~(IRQ_TIMER0 << t);
    else if (t == 3) I_MASK = I_MASK & ~IRQ_VBLANK;
    return 1;
}

static u32 k_restart_timer(u32 t)
{
    if (t > 2) return 0;
    TIMER_COUNT(t) = 0;
    return 1;
}

#define A(n, f) [n] = (void*)(f)
const void* const k_a_functions_init[0xC0] = {
    A(0x0C, k_strtoul),   A(0x0D, k_strtol),   A(0x0E, k_abs),      A(0x0F, k_labs),     A(0x10, k_atoi),
    A(0x11, k_atoi),      A(0x13, k_setjmp),   A(0x14, k_longjmp),  A(0x15, k_strcat),   A(0x17, k_strcmp),
    A(0x18, k_strncmp),   A(0x19, k_strcpy),   A(0x1A, k_strncpy),  A(0x1B, k_strlen),   A(0x1C, k_strchr),
    A(0x1D, k_strrchr),   A(0x1E, k_strchr),   A(0x1F, k_strrchr),  A(0x25, k_toupper),  A(0x26, k_tolower),
    A(0x27, k_bcopy),     A(0x28, k_bzero),    A(0x29, k_bcmp),     A(0x2A, k_memcpy),   A(0x2B, k_memset),
    A(0x2C, k_memmove),   A(0x2D, k_memcmp),   A(0x2E, k_memchr),   A(0x2F, k_rand),     A(0x30, k_srand),
    A(0x3C, k_putchar),   A(0x3E, k_puts),     A(0x3F, k_printf),   A(0x40, k_system_error_unresolved),
    A(0x43, k_exec),      A(0x44, k_flush_cache), A(0x4D, k_get_gpu_status), A(0x9C, k_set_conf),
    A(0x9D, k_get_conf),  A(0xA1, k_system_error_call), A(0xA4, k_cd_get_lbn), A(0xA5, k_cd_read_sector),
};

void* k_cb_tables[0x80 + 0x100] = {
    /* C-functions */
    A(0x02, k_enqueue_intr),
    A(0x03, k_dequeue_intr),
    A(0x06, exception_handler),
    A(0x0A, k_change_clear_rcnt),
    /* B-functions, from 0x80 on */
    A(0x80 + 0x00, k_alloc_kernel_memory),
    A(0x80 + 0x01, k_free_kernel_memory),
    A(0x80 + 0x02, k_init_timer),
    A(0x80 + 0x03, k_get_timer),
    A(0x80 + 0x04, k_enable_timer_irq),
    A(0x80 + 0x05, k_disable_timer_irq),
    A(0x80 + 0x06, k_restart_timer),
    A(0x80 + 0x07, k_deliver_event),
    A(0x80 + 0x08, k_open_event),
    A(0x80 + 0x09, k_close_event),
    A(0x80 + 0x0A, k_wait_event),
    A(0x80 + 0x0B, k_test_event),
    A(0x80 + 0x0C, k_enable_event),
    A(0x80 + 0x0D, k_disable_event),
    A(0x80 + 0x0E, k_open_thread),
    A(0x80 + 0x0F, k_close_thread),
    A(0x80 + 0x10, k_change_thread),
    A(0x80 + 0x12, k_init_pad),
    A(0x80 + 0x13, k_start_pad),
    A(0x80 + 0x14, k_stop_pad),
    A(0x80 + 0x17, return_from_exception),
    A(0x80 + 0x20, k_undeliver_event),
    A(0x80 + 0x3C, k_putchar),
    A(0x80 + 0x3F, k_puts),
    A(0x80 + 0x56, k_get_c_table),
    A(0x80 + 0x57, k_get_b_table),
    A(0x80 + 0x5B, k_change_clear_pad),
};
#undef A

/* Empty slots get the reporting stubs; the A table goes to 0x200. */
void tables_init(void)
{
    void** a = (void**)KERNEL_A_TABLE;
    for (u32 i = 0; i < 0xC0; i++) a[i] = k_a_functions_init[i] ? (void*)k_a_functions_init[i] : (void*)k_a_unimplemented;
    for (u32 i = 0; i < 0x80; i++)
        if (!k_cb_tables[i]) k_cb_tables[i] = (void*)k_c_unimplemented;
    for (u32 i = 0x80; i < 0x180; i++)
        if (!k_cb_tables[i]) k_cb_tables[i] = (void*)k_b_unimplemented;
}

u32 k_bad_call(u32 vector, u32 number)
{
    k_printf("BIOS: %c(%02Xh) is not implemented\n", vector == 0xA0 ? 'A' : vector == 0xB0 ? 'B' : 'C', number);
    return 0;
}
