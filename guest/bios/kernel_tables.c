/* The A, B and C function tables, and the functions this kernel leaves out.

   A number without a function of its own (an empty slot of the console's
   tables, or a function left out here) prints "BIOS: B(0x15) not
   implemented" (its own letter and number) on the TTY the first time it is
   called, and returns its failure value: 0, or -1 where the function's
   failure is -1. */
#include "bios.h"

u32 k_exec(ExeHeader* h, u32 a0, u32 a1);
void k_system_error_call(u32 type, u32 code);
u32 k_system_error_unresolved(void);
void k_exit(s32 code);
void k_ioabort_raw(u32 param);
void k_ioabort(const char* text1, const char* text2);
u32 k_load_test(const char* name, ExeHeader* h);
u32 k_load(const char* name, ExeHeader* h);
void k_load_exec(const char* name, u32 stack, u32 offset);
u32 k_get_system_info(u32 index);
u32 k_set_mem(u32 megabytes);
void k_adjust_a0_table(void);
u32 k_sys_init_kernel_vars(void);
void* k_get_c_table(void);
void* k_get_b_table(void);

/* One bit per number: A 0x000..0x0FF, B 0x100..0x1FF, C 0x200..0x27F;
   anything above a table's end shares its last bit. */
static u32 s_reported[(0x280 + 31) / 32];

static u32 report_missing(u32 vector, u32 number)
{
    const u32 base = vector == 0xA0 ? 0x000 : vector == 0xB0 ? 0x100 : 0x200;
    const u32 span = vector == 0xC0 ? 0x80 : 0x100;
    const u32 bit = base + (number < span ? number : span - 1);
    if (s_reported[bit / 32] & (1u << (bit % 32))) return 0;
    s_reported[bit / 32] |= 1u << (bit % 32);
    k_log("BIOS: %c(0x%02X) not implemented\n", vector == 0xA0 ? 'A' : vector == 0xB0 ? 'B' : 'C', number);
    return 0;
}

/* From the dispatchers and the unimplemented stubs (t1 = the number). */
u32 k_bad_call(u32 vector, u32 number) { return report_missing(vector, number); }

/* Left out with a failure value other than 0. B(51h)/B(53h): the ROM's
   character sets are the console's and not in this ROM. C(17h): the
   development TTY's input ring does not exist here. */
static s32 k_krom2_raw_add(u32 sjis)
{
    (void)sjis;
    report_missing(0xB0, 0x51);
    return -1;
}

static s32 k_krom2_offset(u32 sjis)
{
    (void)sjis;
    report_missing(0xB0, 0x53);
    return -1;
}

static s32 k_circgetc(void* circ)
{
    (void)circ;
    report_missing(0xC0, 0x17);
    return -1;
}

static u32 k_labs(s32 v) { return (u32)k_abs(v); }

#define A(n, f) [n] = (void*)(f)
/* Read once, when the A table at 0x200 is filled: it stays in ROM. */
__attribute__((section(".romdata"))) const void* const k_a_functions_init[0xC0] = {
    /* files */
    A(0x00, k_open), A(0x01, k_lseek), A(0x02, k_read), A(0x03, k_write), A(0x04, k_close), A(0x05, k_ioctl),
    A(0x06, k_exit), A(0x07, k_isatty), A(0x08, k_getc), A(0x09, k_putc),
    /* C library */
    A(0x0A, k_todigit), A(0x0C, k_strtoul), A(0x0D, k_strtol), A(0x0E, k_abs), A(0x0F, k_labs), A(0x10, k_atoi),
    A(0x11, k_atoi), A(0x12, k_atob), A(0x13, k_setjmp), A(0x14, k_longjmp), A(0x15, k_strcat),
    A(0x16, k_strncat), A(0x17, k_strcmp), A(0x18, k_strncmp), A(0x19, k_strcpy), A(0x1A, k_strncpy),
    A(0x1B, k_strlen), A(0x1C, k_strchr), A(0x1D, k_strrchr), A(0x1E, k_strchr), A(0x1F, k_strrchr),
    A(0x20, k_strpbrk), A(0x21, k_strspn), A(0x22, k_strcspn), A(0x23, k_strtok), A(0x24, k_strstr),
    A(0x25, k_toupper), A(0x26, k_tolower), A(0x27, k_bcopy), A(0x28, k_bzero), A(0x29, k_bcmp),
    A(0x2A, k_memcpy), A(0x2B, k_memset), A(0x2C, k_memmove), A(0x2D, k_memcmp), A(0x2E, k_memchr),
    A(0x2F, k_rand), A(0x30, k_srand), A(0x31, k_qsort), A(0x35, k_lsearch), A(0x36, k_bsearch),
    /* heap */
    A(0x33, k_malloc), A(0x34, k_free), A(0x37, k_calloc), A(0x38, k_realloc), A(0x39, k_init_heap),
    /* character I/O */
    A(0x3A, k_exit), A(0x3B, k_getchar), A(0x3C, k_putchar), A(0x3D, k_gets), A(0x3E, k_puts),
    A(0x3F, k_printf),
    /* system */
    A(0x40, k_system_error_unresolved), A(0x41, k_load_test), A(0x42, k_load), A(0x43, k_exec),
    A(0x44, k_flush_cache), A(0x45, k_init_vectors), A(0x51, k_load_exec), A(0x9C, k_set_conf),
    A(0x9D, k_get_conf), A(0x9F, k_set_mem), A(0xA0, k_boot), A(0xA1, k_system_error_call),
    A(0xB2, k_ioabort_raw), A(0xB4, k_get_system_info),
    /* GPU */
    A(0x46, k_gpu_dw_entry), A(0x47, k_gpu_send_dma), A(0x48, k_send_gp1), A(0x49, k_gpu_cw), A(0x4A, k_gpu_cwp),
    A(0x4B, k_gpu_send_list), A(0x4C, k_gpu_abort_dma), A(0x4D, k_gpu_status), A(0x4E, k_gpu_sync),
    /* devices */
    A(0x5B, dev_tty_init), A(0x5C, dev_tty_open), A(0x5D, dev_tty_in_out), A(0x5E, dev_tty_ioctl),
    A(0x5F, dev_cd_open), A(0x60, dev_cd_read), A(0x61, dev_cd_close), A(0x62, dev_cd_firstfile),
    A(0x63, dev_cd_nextfile), A(0x64, dev_cd_chdir), A(0x65, dev_card_open), A(0x66, dev_card_read),
    A(0x67, dev_card_write), A(0x68, dev_card_close), A(0x69, dev_card_firstfile), A(0x6A, dev_card_nextfile),
    A(0x6B, dev_card_erase), A(0x6C, dev_card_undelete), A(0x6D, dev_card_format), A(0x6E, dev_card_rename),
    A(0x6F, dev_card_clear_error), A(0x96, k_add_cdrom_device), A(0x97, k_add_card_device),
    A(0x98, k_add_console_tty), A(0x99, k_add_dummy_tty),
    /* CD-ROM */
    A(0x54, k_96_init), A(0x56, k_96_remove), A(0x71, k_96_init), A(0x72, k_96_remove),
    A(0x78, k_cd_async_seek_l), A(0x7C, k_cd_async_get_status), A(0x7E, k_cd_async_read_sector),
    A(0x81, k_cd_async_set_mode), A(0x94, k_cd_get_int5_code), A(0x95, k_cd_init_sub), A(0xA2, k_cd_enqueue_intr),
    A(0xA3, k_cd_dequeue_intr), A(0xA4, k_cd_get_lbn), A(0xA5, k_cd_read_sector), A(0xA6, k_cd_get_status),
    /* memory cards */
    A(0x55, k_bu_init), A(0x70, k_bu_init), A(0xA7, k_card_cb_done), A(0xA8, k_card_cb_error),
    A(0xA9, k_card_cb_busy), A(0xAA, k_card_cb_ejected), A(0xAB, k_card_info), A(0xAC, k_card_load),
    A(0xAD, k_card_auto), A(0xAE, k_card_cb_error), A(0xAF, k_card_write_test),
};

void* k_cb_tables[0x80 + 0x100] = {
    /* C-functions */
    A(0x00, k_enqueue_rcnt_irqs), A(0x01, k_enqueue_syscall_handler), A(0x02, k_enqueue_intr),
    A(0x03, k_dequeue_intr), A(0x04, k_free_evcb_slot), A(0x05, k_free_tcb_slot), A(0x06, exception_handler),
    A(0x07, k_install_exception_handlers), A(0x08, k_sys_init_memory), A(0x09, k_sys_init_kernel_vars),
    A(0x0A, k_change_clear_rcnt), A(0x0C, k_init_def_int), A(0x0D, k_set_irq_auto_ack),
    A(0x12, k_install_devices), A(0x13, k_flush_std_in_out), A(0x17, k_circgetc), A(0x19, k_ioabort),
    A(0x1A, k_set_card_find_mode), A(0x1B, k_kernel_redirect), A(0x1C, k_adjust_a0_table),
    A(0x1D, k_get_card_find_mode),
    /* B-functions, from 0x80 on */
#define B(n, f) [0x80 + (n)] = (void*)(f)
    B(0x00, k_alloc_kernel_memory), B(0x01, k_free_kernel_memory), B(0x02, k_init_timer), B(0x03, k_get_timer),
    B(0x04, k_enable_timer_irq), B(0x05, k_disable_timer_irq), B(0x06, k_restart_timer), B(0x07, k_deliver_event),
    B(0x08, k_open_event), B(0x09, k_close_event), B(0x0A, k_wait_event), B(0x0B, k_test_event),
    B(0x0C, k_enable_event), B(0x0D, k_disable_event), B(0x0E, k_open_thread), B(0x0F, k_close_thread),
    B(0x10, k_change_thread), B(0x12, k_init_pad), B(0x13, k_start_pad), B(0x14, k_stop_pad),
    B(0x15, k_pad_init2_entry), B(0x16, k_pad_dr), B(0x17, return_from_exception), B(0x18, k_reset_entry_int),
    B(0x19, k_hook_entry_int), B(0x20, k_undeliver_event),
    B(0x32, k_open), B(0x33, k_lseek), B(0x34, k_read), B(0x35, k_write), B(0x36, k_close), B(0x37, k_ioctl),
    B(0x38, k_exit), B(0x39, k_isatty), B(0x3A, k_getc), B(0x3B, k_putc), B(0x3C, k_getchar),
    B(0x3D, k_putchar), B(0x3E, k_gets), B(0x3F, k_puts),
    B(0x40, k_cd), B(0x41, k_format), B(0x42, k_firstfile), B(0x43, k_nextfile), B(0x44, k_rename),
    B(0x45, k_erase), B(0x46, k_undelete), B(0x47, k_add_drv), B(0x48, k_del_drv),
    B(0x49, k_print_installed_devices), B(0x4A, k_init_card), B(0x4B, k_start_card), B(0x4C, k_stop_card),
    B(0x4D, k_card_info_subfunc), B(0x4E, k_card_write), B(0x4F, k_card_read), B(0x50, k_new_card),
    B(0x51, k_krom2_raw_add), B(0x53, k_krom2_offset), B(0x54, k_get_errno), B(0x55, k_get_error),
    B(0x56, k_get_c_table), B(0x57, k_get_b_table), B(0x58, k_card_chan), B(0x59, k_testdevice),
    B(0x5B, k_change_clear_pad), B(0x5C, k_card_status), B(0x5D, k_card_wait),
#undef B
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
