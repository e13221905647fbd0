/* Quarrin BIOS: the kernel's internal interface.

   Layout of the kernel's RAM (the first 64 KiB):
     0x0000  copy of the exception vector          0x0080  exception vector
     0x00A0  A/B/C call stubs                       0x0100  table of tables
     0x0180  boot argument text                     0x0200  A-function table
     0x0500  kernel code and data (copied from ROM), then its zeroed variables
     0xE000  kernel heap: control blocks (ExCB, PCB, TCB, EvCB)
   The shell (the intro) runs at 0x80030000 before the boot executable loads. */
#ifndef QUARRIN_BIOS_H
#define QUARRIN_BIOS_H

#include "psx_hw.h"

#define KERNEL_HEAP 0x8000E000u
#define KERNEL_HEAP_SIZE 0x2000u
#define KERNEL_ARGS 0x80000180u
#define KERNEL_A_TABLE 0x80000200u
#define SHELL_ENTRY 0x80030000u
#define SHELL_RESULT_CELL 0x8000DFFCu

#define DEFAULT_TCBS 4u
#define DEFAULT_EVCBS 16u
#define DEFAULT_STACK 0x801FFF00u

/* Control blocks, laid out as games expect them. */
typedef struct Tcb {
    u32 status;   /* 0x1000 free, 0x4000 in use */
    u32 mode;
    u32 regs[32]; /* r0..r31 */
    u32 epc;
    u32 hi, lo;
    u32 sr;
    u32 cause;
    u32 unused[9];
} Tcb;

typedef struct Pcb {
    Tcb* current;
} Pcb;

typedef struct EvCB {
    u32 ev_class;
    u32 status;
    u32 spec;
    u32 mode;
    u32 (*handler)(void);
    u32 unused[2];
} EvCB;

typedef struct IntrElement {
    struct IntrElement* next;
    u32 (*second)(void);
    u32 (*first)(void);
    u32 unused;
} IntrElement;

typedef struct ExCB {
    IntrElement* head;
    u32 unused;
} ExCB;

#define TCB_FREE 0x1000u
#define TCB_USED 0x4000u

/* PS-X EXE header as the loader passes it on (file offsets 0x10..0x4B). */
typedef struct ExeHeader {
    u32 pc0, gp0;
    u32 t_addr, t_size;
    u32 d_addr, d_size;
    u32 b_addr, b_size;
    u32 s_addr, s_size;
    u32 saved_ra, saved_sp, saved_fp, saved_gp, saved_s0;
} ExeHeader;

/* kernel_vectors.s */
void exception_handler(void);
void return_from_exception(void);
void a0_dispatch(void);
void b0_dispatch(void);
void c0_dispatch(void);
u32 k_enter_critical(void);
void k_exit_critical(void);
u32 k_change_thread_sys(Tcb* tcb);
int k_setjmp(u32* buf);
void k_longjmp(u32* buf, int value);
u32 k_exec_call(ExeHeader* h, u32 sp, u32 a0, u32 a1);
u32 k_bad_call(u32 vector, u32 number);

/* rom_reset.s (runs uncached from ROM) */
void rom_flush_cache(void);

/* kernel_main.c */
void kernel_main(void);
void k_flush_cache(void);
void system_error(const char* title, const char* detail);

/* kernel_events.c */
void events_init(u32 n_evcb, u32 n_tcb);
u32 k_open_event(u32 ev_class, u32 spec, u32 mode, u32 (*handler)(void));
u32 k_close_event(u32 h);
u32 k_wait_event(u32 h);
u32 k_test_event(u32 h);
u32 k_enable_event(u32 h);
u32 k_disable_event(u32 h);
void k_deliver_event(u32 ev_class, u32 spec);
void k_undeliver_event(u32 ev_class, u32 spec);
u32 k_open_thread(u32 pc, u32 sp, u32 gp);
u32 k_close_thread(u32 h);
u32 k_change_thread(u32 h);
void k_exception(u32 cause);
u32 k_enqueue_intr(u32 prio, IntrElement* e);
u32 k_dequeue_intr(u32 prio, IntrElement* e);
u32 k_init_pad(u8* buf1, u32 size1, u8* buf2, u32 size2);
u32 k_start_pad(void);
u32 k_stop_pad(void);
u32 k_change_clear_pad(u32 flag);
u32 k_change_clear_rcnt(u32 t, u32 flag);
u32 k_alloc_kernel_memory(u32 size);
u32 k_free_kernel_memory(u32 p);
u32 k_get_conf(u32* evcb, u32* tcb, u32* stack);
u32 k_set_conf(u32 evcb, u32 tcb, u32 stack);
extern u32 g_conf_stack;
Tcb* current_tcb(void);

/* kernel_cdrom.c */
int cd_init(void);
int cd_read_sectors(u32 lba, u32 count, void* dst);
int cd_find_file(const char* path, u32* lba, u32* size);
int cd_load_exe(const char* path, ExeHeader* h);
int k_cd_read_sector(u32 count, u32 lba, void* dst);
int k_cd_get_lbn(const char* name);
extern u8 g_cd_sector_buf[2048];

/* kernel_libc.c */
void* k_memcpy(void* dst, const void* src, s32 n);
void* k_memset(void* dst, s32 c, s32 n);
void* k_memmove(void* dst, const void* src, s32 n);
s32 k_memcmp(const void* a, const void* b, s32 n);
void* k_memchr(const void* s, s32 c, s32 n);
void* k_bcopy(const void* src, void* dst, s32 n);
void* k_bzero(void* dst, s32 n);
s32 k_bcmp(const void* a, const void* b, s32 n);
char* k_strcpy(char* dst, const char* src);
char* k_strncpy(char* dst, const char* src, s32 n);
char* k_strcat(char* dst, const char* src);
s32 k_strcmp(const char* a, const char* b);
s32 k_strncmp(const char* a, const char* b, s32 n);
s32 k_strlen(const char* s);
char* k_strchr(const char* s, s32 c);
char* k_strrchr(const char* s, s32 c);
s32 k_toupper(s32 c);
s32 k_tolower(s32 c);
s32 k_abs(s32 v);
s32 k_strtol(const char* s, char** end, s32 base);
u32 k_strtoul(const char* s, char** end, s32 base);
s32 k_atoi(const char* s);
s32 k_rand(void);
void k_srand(u32 seed);
s32 k_putchar(s32 c);
s32 k_puts(const char* s);
s32 k_printf(const char* fmt, ...);
s32 k_vsnprintf(char* dst, u32 cap, const char* fmt, __builtin_va_list ap);
s32 k_snprintf(char* dst, u32 cap, const char* fmt, ...);

/* kernel_gpu.c */
void screen_init(void);
void screen_clear(u32 rgb);
void screen_text(s32 x, s32 y, s32 scale, u32 rgb, const char* text);
void screen_fill(s32 x, s32 y, s32 w, s32 h, u32 rgb);
void gp0(u32 word);
u32 gp_rgb(u32 rgb);
void gpu_wait_idle(void);

/* kernel_tables.c */
/* The A table lives at 0x200 (filled from k_a_functions at boot); the C table
   is directly followed by the B table, so C(80h) and up reach B(00h) on. */
extern const void* const k_a_functions_init[0xC0];
void tables_init(void);
extern void* k_cb_tables[0x80 + 0x100];
#define K_C_TABLE (&k_cb_tables[0])
#define K_B_TABLE (&k_cb_tables[0x80])
void k_a_unimplemented(void);
void k_b_unimplemented(void);
void k_c_unimplemented(void);

/* Shared with the shell. */
extern volatile u32 g_vblank_count;

#endif
