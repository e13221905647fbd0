/* Quarrin BIOS: the kernel's internal interface, file by file.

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

/* Open files (FCB, 0x2C bytes) and devices (DCB, 0x50 bytes). */
struct Dcb;
typedef struct Fcb {
    u32 status;     /* 0 free, else the mode it was opened with */
    u32 port;       /* CD: the disc's id once open; card: 0x00 or 0x10 */
    u32 xfer_addr;  /* for the device's in/out function */
    u32 xfer_len;
    u32 pos;
    u32 dev_flags;
    u32 error;
    struct Dcb* dcb;
    u32 size;
    u32 first;      /* CD: first sector; card: first block */
    u32 number;     /* fd, 0xFF for a borrowed one */
} Fcb;

/* What firstfile2/nextfile fill in (0x28 bytes). */
typedef struct DirEntry {
    char name[20];
    u32 attr;
    u32 size;
    struct DirEntry* next;
    u32 sector;
    u32 reserved;
} DirEntry;

typedef struct Dcb {
    const char* name;
    u32 flags;
    u32 sector_size;
    const char* desc;
    s32 (*init)(void);
    s32 (*open)(Fcb* f, const char* path, u32 mode);
    s32 (*in_out)(Fcb* f, u32 cmd);
    s32 (*close)(Fcb* f);
    s32 (*ioctl)(Fcb* f, u32 cmd, u32 arg);
    s32 (*read)(Fcb* f, void* dst, s32 len);
    s32 (*write)(Fcb* f, const void* src, s32 len);
    s32 (*erase)(Fcb* f, const char* path);
    s32 (*undelete)(Fcb* f, const char* path);
    DirEntry* (*firstfile)(Fcb* f, const char* path, DirEntry* d);
    DirEntry* (*nextfile)(Fcb* f, DirEntry* d);
    s32 (*format)(Fcb* f);
    s32 (*cd)(Fcb* f, const char* path);
    s32 (*rename)(Fcb* f1, const char* p1, Fcb* f2, const char* p2);
    s32 (*remove)(void);
    s32 (*testdevice)(Fcb* f, const char* path);
} Dcb;

#define FCB_COUNT 16
#define DCB_COUNT 10

/* File error numbers (B(54h), B(55h)). */
#define ERR_NOT_FOUND 0x02u
#define ERR_BAD_PORT 0x06u
#define ERR_BAD_HANDLE 0x09u
#define ERR_GENERAL 0x10u
#define ERR_EXISTS 0x11u
#define ERR_CROSS_DEVICE 0x12u
#define ERR_UNKNOWN_DEVICE 0x13u
#define ERR_INVALID 0x16u
#define ERR_NO_HANDLE 0x18u
#define ERR_NO_BLOCKS 0x1Cu

/* The TTY's in/out commands. */
#define TTY_IN 1u
#define TTY_OUT 2u

/* kernel_vectors.s */
void exception_handler(void);
void return_from_exception(void);
extern u8 k_exception_stack_top[];
void a0_dispatch(void);
void b0_dispatch(void);
void c0_dispatch(void);
u32 k_enter_critical(void);
void k_exit_critical(void);
u32 k_change_thread_sys(Tcb* tcb);
int k_setjmp(u32* buf);
void k_longjmp(u32* buf, int value);
u32 k_exec_call(ExeHeader* h, u32 sp, u32 a0, u32 a1);
void k_get_conf(u32* evcb, u32* tcb, u32* stack);
u32 k_pad_init2_entry(u32 type, u32* dst, u32 a2, u32 a3);
u32 k_gpu_dw_entry(u32 x, u32 y, u32 w, u32 h, const u32* src);
void k_boot(void);
void k_a_unimplemented(void);
void k_b_unimplemented(void);
void k_c_unimplemented(void);

/* rom_reset.s (runs uncached from ROM) */
void rom_flush_cache(void);

/* kernel_main.c: boot */
void kernel_main(void);
void kernel_warm_boot(void);
extern const char g_bios_version[];

/* kernel_system.c: executables, system errors, system information, the
   vectors and tables */
void k_flush_cache(void);
void system_error(const char* title, const char* detail);
int load_exe(const char* path, ExeHeader* h);
u32 k_exec(ExeHeader* h, u32 a0, u32 a1);
void write_jump_stub(u32 addr, u32 target, u32 reg);
void k_init_vectors(void);
void k_install_exception_handlers(void);

/* kernel_heap.c */
typedef struct Heap {
    u32 lo, hi;
} Heap;
void heap_init(Heap* h, u32 addr, u32 size);
void* heap_alloc(Heap* h, u32 size);
void heap_free(void* p);
void k_init_heap(u32 addr, u32 size);
void* k_malloc(u32 size);
void k_free(void* p);
void* k_calloc(u32 n, u32 size);
void* k_realloc(void* p, u32 size);
void* k_alloc_kernel_memory(u32 size);
u32 k_free_kernel_memory(void* p);
u32 k_sys_init_memory(u32 addr, u32 size);
void kernel_heap_reset(void);
u32 kernel_heap_bytes(void);

/* kernel_events.c: events, threads, interrupt chains, root counters,
   exceptions */
void events_init(u32 n_evcb, u32 n_tcb);
u32 k_open_event(u32 ev_class, u32 spec, u32 mode, u32 (*handler)(void));
u32 k_close_event(u32 h);
u32 k_wait_event(u32 h);
u32 k_test_event(u32 h);
u32 k_enable_event(u32 h);
u32 k_disable_event(u32 h);
void k_deliver_event(u32 ev_class, u32 spec);
void k_undeliver_event(u32 ev_class, u32 spec);
s32 k_free_evcb_slot(void);
s32 k_free_tcb_slot(void);
u32 k_open_thread(u32 pc, u32 sp, u32 gp);
u32 k_close_thread(u32 h);
u32 k_change_thread(u32 h);
u32 k_exception(u32 cause);
u32 k_enqueue_intr(u32 prio, IntrElement* e);
u32 k_dequeue_intr(u32 prio, IntrElement* e);
u32 k_enqueue_rcnt_irqs(u32 prio);
u32 k_enqueue_syscall_handler(u32 prio);
u32 k_init_def_int(u32 prio);
u32 k_set_irq_auto_ack(u32 irq, u32 flag);
u32 k_change_clear_rcnt(u32 t, u32 flag);
u32 k_init_timer(u32 t, u32 reload, u32 flags);
u32 k_get_timer(u32 t);
u32 k_enable_timer_irq(u32 t);
u32 k_disable_timer_irq(u32 t);
u32 k_restart_timer(u32 t);
u32 k_set_conf(u32 evcb, u32 tcb, u32 stack);
u32 conf_stack(void);
u32* k_reset_entry_int(void);
void k_hook_entry_int(u32* buf);
Tcb* current_tcb(void);
extern volatile u32 g_vblank_count;
extern u32 g_vblank_pending;

/* kernel_pads.c: the serial port, pads, the vblank pad and card handler */
extern volatile u32 g_sio_busy;
void sio_select(u32 port);
void sio_release(void);
int sio_exchange(u8 out, u8* in);
void pads_install(void);
u32 k_init_pad(u8* buf1, u32 size1, u8* buf2, u32 size2);
u32 k_start_pad(void);
u32 k_stop_pad(void);
u32 k_pad_init2(u32 type, u32* dst);
u32 k_pad_dr(void);
u32 k_change_clear_pad(u32 flag);

/* kernel_cards.c: the card driver, its requests and the "bu" device */
void cards_vblank(void);
u32 k_init_card(u32 pad_enable);
u32 k_start_card(void);
u32 k_stop_card(void);
u32 k_card_write(u32 port, u32 sector, const void* src);
u32 k_card_read(u32 port, u32 sector, void* dst);
u32 k_card_info_subfunc(u32 port);
u32 k_card_info(u32 port);
u32 k_card_load(u32 port);
u32 k_card_write_test(u32 port);
u32 k_card_auto(u32 flag);
u32 k_new_card(void);
u32 k_card_chan(void);
u32 k_card_status(u32 slot);
u32 k_card_wait(u32 slot);
u32 k_set_card_find_mode(u32 mode);
u32 k_get_card_find_mode(void);
void k_card_cb_done(void);
void k_card_cb_error(void);
void k_card_cb_busy(void);
void k_card_cb_ejected(void);
u32 k_add_card_device(void);
u32 k_bu_init(void);
s32 dev_card_open(Fcb* f, const char* path, u32 mode);
s32 dev_card_read(Fcb* f, void* dst, s32 len);
s32 dev_card_write(Fcb* f, const void* src, s32 len);
s32 dev_card_close(Fcb* f);
DirEntry* dev_card_firstfile(Fcb* f, const char* path, DirEntry* d);
DirEntry* dev_card_nextfile(Fcb* f, DirEntry* d);
s32 dev_card_erase(Fcb* f, const char* path);
s32 dev_card_undelete(Fcb* f, const char* path);
s32 dev_card_format(Fcb* f);
s32 dev_card_rename(Fcb* f1, const char* from, Fcb* f2, const char* to);
u32 dev_card_clear_error(Fcb* f);

/* kernel_files.c: devices, open files, the TTY */
s32 k_open(const char* name, u32 mode);
s32 k_lseek(s32 fd, s32 offset, s32 whence);
s32 k_read(s32 fd, void* dst, s32 len);
s32 k_write(s32 fd, const void* src, s32 len);
s32 k_close(s32 fd);
s32 k_ioctl(s32 fd, u32 cmd, u32 arg);
s32 k_isatty(s32 fd);
s32 k_cd(const char* path);
s32 k_format(const char* device);
DirEntry* k_firstfile(const char* pattern, DirEntry* entry);
DirEntry* k_nextfile(DirEntry* entry);
s32 k_rename(const char* from, const char* to);
s32 k_erase(const char* name);
s32 k_undelete(const char* name);
s32 k_testdevice(const char* name);
u32 k_get_errno(void);
u32 k_get_error(s32 fd);
u32 file_size(s32 fd);
u32 k_add_drv(const Dcb* info);
u32 k_del_drv(const char* name);
void k_print_installed_devices(void);
u32 k_add_console_tty(void);
u32 k_add_dummy_tty(void);
void k_flush_std_in_out(void);
void k_kernel_redirect(u32 flag);
void k_install_devices(u32 ttyflag);
s32 fcb_fail(Fcb* f, u32 err);
int name_match(const char* pattern, const char* name, u32 name_len);
void tty_port_out(u8 c);
s32 dev_tty_init(void);
s32 dev_tty_open(Fcb* f, const char* path, u32 mode);
s32 dev_tty_in_out(Fcb* f, u32 cmd);
s32 dev_tty_ioctl(Fcb* f, u32 cmd, u32 arg);

/* kernel_cdrom.c: the drive, ISO9660, the "cdrom" device */
int cd_init(void);
int cd_read_sectors(u32 lba, u32 count, void* dst);
int cd_read_buf(u32 lba);
int cd_find_file(const char* path, u32* lba, u32* size);
s32 k_cd_read_sector(u32 count, u32 lba, void* dst);
s32 k_cd_get_lbn(const char* name);
s32 k_cd_get_status(void);
u32 k_cd_async_seek_l(const u8* msf);
u32 k_cd_async_get_status(u8* dst);
u32 k_cd_async_set_mode(u32 mode);
u32 k_cd_async_read_sector(u32 count, void* dst, u32 mode);
u32 k_cd_get_int5_code(u8* status, u8* code);
u32 k_cd_enqueue_intr(void);
u32 k_cd_dequeue_intr(void);
u32 k_96_init(void);
u32 k_cd_init_sub(void);
u32 k_96_remove(void);
u32 k_add_cdrom_device(void);
s32 dev_cd_open(Fcb* f, const char* path, u32 mode);
s32 dev_cd_read(Fcb* f, void* dst, s32 len);
s32 dev_cd_close(Fcb* f);
DirEntry* dev_cd_firstfile(Fcb* f, const char* path, DirEntry* d);
DirEntry* dev_cd_nextfile(Fcb* f, DirEntry* d);
s32 dev_cd_chdir(Fcb* f, const char* path);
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
char* k_strncat(char* dst, const char* src, s32 n);
s32 k_strcmp(const char* a, const char* b);
s32 k_strncmp(const char* a, const char* b, s32 n);
s32 k_strlen(const char* s);
char* k_strchr(const char* s, s32 c);
char* k_strrchr(const char* s, s32 c);
char* k_strpbrk(const char* s, const char* set);
s32 k_strspn(const char* s, const char* set);
s32 k_strcspn(const char* s, const char* set);
char* k_strtok(char* s, const char* set);
char* k_strstr(const char* s, const char* sub);
s32 k_toupper(s32 c);
s32 k_tolower(s32 c);
s32 k_todigit(s32 c);
s32 k_abs(s32 v);
s32 k_strtol(const char* s, char** end, s32 base);
u32 k_strtoul(const char* s, char** end, s32 base);
s32 k_atoi(const char* s);
char* k_atob(const char* s, s32* dst);
s32 k_rand(void);
void k_srand(u32 seed);
void k_qsort(void* base, u32 n, u32 width, s32 (*cmp)(const void*, const void*));
void* k_lsearch(const void* key, void* base, u32 n, u32 width, s32 (*cmp)(const void*, const void*));
void* k_bsearch(const void* key, void* base, u32 n, u32 width, s32 (*cmp)(const void*, const void*));
s32 k_getc(s32 fd);
s32 k_putc(s32 c, s32 fd);
s32 k_getchar(void);
s32 k_putchar(s32 c);
char* k_gets(char* dst);
s32 k_puts(const char* s);
s32 k_printf(const char* fmt, ...);
s32 k_vsnprintf(char* dst, u32 cap, const char* fmt, __builtin_va_list ap);
s32 k_snprintf(char* dst, u32 cap, const char* fmt, ...);
void k_log(const char* fmt, ...);

/* kernel_gpu.c: the kernel's screen and the GPU functions A(46h)..A(4Eh) */
void screen_init(void);
void screen_clear(u32 rgb);
void screen_text(s32 x, s32 y, s32 scale, u32 rgb, const char* text);
void screen_fill(s32 x, s32 y, s32 w, s32 h, u32 rgb);
void gp0(u32 word);
u32 gp_rgb(u32 rgb);
void gpu_wait_idle(void);
u32 k_gpu_dw(u32 x, u32 y, u32 w, u32 h, const u32* src);
u32 k_gpu_send_dma(u32 x, u32 y, u32 w, u32 h, const u32* src);
void k_send_gp1(u32 word);
s32 k_gpu_cw(u32 word);
s32 k_gpu_cwp(const u32* src, u32 count);
void k_gpu_send_list(const u32* src);
u32 k_gpu_abort_dma(void);
u32 k_gpu_status(void);
s32 k_gpu_sync(void);

/* kernel_tables.c */
/* The A table lives at 0x200 (filled from k_a_functions_init at boot); the C
   table is directly followed by the B table, so C(80h) and up reach B(00h) on. */
extern const void* const k_a_functions_init[0xC0];
void tables_init(void);
extern void* k_cb_tables[0x80 + 0x100];
#define K_C_TABLE (&k_cb_tables[0])
#define K_B_TABLE (&k_cb_tables[0x80])

/* Shared with the shell. */
extern volatile u32 g_vblank_count;

#endif
