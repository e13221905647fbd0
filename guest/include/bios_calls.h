/* BIOS functions for guest programs that run on a BIOS (guest/lib/bios_calls.s). */
#ifndef QUARRIN_BIOS_CALLS_H
#define QUARRIN_BIOS_CALLS_H

#include "psx_hw.h"

void* bios_memcpy(void* dst, const void* src, s32 n);
void* bios_memset(void* dst, s32 c, s32 n);
s32 bios_puts(const char* s);
s32 bios_printf(const char* fmt, ...);
/* Needed after code is written to RAM and before it is called, since the instruction cache may
   still hold the old words; routine_frame does this between the sector read and the call. */
void bios_flush_cache(void);
/* main passes 0 as the handler because it waits for the event instead of being called back. The
   returned handle is what the enable and wait calls take, and the event has to be enabled before
   the wait. */
u32 bios_open_event(u32 ev_class, u32 spec, u32 mode, u32 (*handler)(void));
u32 bios_close_event(u32 h);
u32 bios_wait_event(u32 h);
u32 bios_test_event(u32 h);
u32 bios_enable_event(u32 h);
u32 bios_disable_event(u32 h);
/* Pad data keeps arriving in these buffers after the call, so they must outlive it; main passes
   static arrays of 34 bytes. pad_buttons wants byte 0 to be 0 and inverts bytes 2 and 3, where a
   clear bit means pressed: FF BF gives 0x4000. */
u32 bios_init_pad(u8* buf1, u32 size1, u8* buf2, u32 size2);
u32 bios_start_pad(void);
u32 bios_stop_pad(void);
u32 bios_change_clear_rcnt(u32 t, u32 flag);
void* bios_strcpy(char* dst, const char* src);
s32 bios_strcmp(const char* a, const char* b);
s32 bios_strlen(const char* s);
void* bios_memmove(void* dst, const void* src, s32 n);
s32 bios_strtol(const char* s, char** end, s32 base);
s32 bios_atoi(const char* s);
s32 bios_open(const char* name, s32 mode);
/* routine_frame passes the name with its ;1 version suffix and takes a result of 0 or less as not
   found. The code starts after the file's header sector, so it reads from lba + 1. */
s32 bios_cd_get_lbn(const char* name);
/* routine_frame asks for one sector and runs what was loaded only if the result is 1. */
s32 bios_cd_read_sector(u32 count, u32 lba, void* dst);
void bios_deliver_event(u32 ev_class, u32 spec);
u32 bios_open_thread(u32 pc, u32 sp, u32 gp);
u32 bios_close_thread(u32 h);
u32 bios_change_thread(u32 h);
void** bios_get_b_table(void);
void** bios_get_c_table(void);
/* Files and devices. */
typedef struct BiosDirEntry {
    /* The fields take 20 + 5 * 4 = 40 bytes with 32-bit pointers. The BIOS works on this layout,
       so their order and sizes must stay. */
    char name[20];
    u32 attr;
    u32 size;
    struct BiosDirEntry* next;
    u32 sector;
    u32 reserved;
} BiosDirEntry;
s32 bios_lseek(s32 fd, s32 offset, s32 whence);
s32 bios_read(s32 fd, void* dst, s32 len);
s32 bios_write(s32 fd, const void* src, s32 len);
s32 bios_close(s32 fd);
s32 bios_isatty(s32 fd);
s32 bios_cd(const char* path);
s32 bios_format(const char* device);
BiosDirEntry* bios_firstfile(const char* pattern, BiosDirEntry* e);
BiosDirEntry* bios_nextfile(BiosDirEntry* e);
s32 bios_rename(const char* from, const char* to);
s32 bios_erase(const char* name);
s32 bios_undelete(const char* name);
u32 bios_get_errno(void);
s32 bios_testdevice(const char* name);
s32 bios_ioctl(s32 fd, u32 cmd, u32 arg);
s32 bios_getchar(void);
char* bios_gets(char* dst);
void bios_print_installed_devices(void);
void bios_kernel_redirect(u32 flag);
/* CD-ROM, asynchronous. */
u32 bios_cd_async_seek_l(const u8* msf);
u32 bios_cd_async_get_status(u8* dst);
/* The call can return before the data has arrived, so dst must stay valid until the read
   completes. */
u32 bios_cd_async_read_sector(u32 count, void* dst, u32 mode);
/* GPU. */
s32 bios_gpu_cw(u32 word);
s32 bios_gpu_cwp(const u32* src, u32 count);
u32 bios_gpu_dw(u32 x, u32 y, u32 w, u32 h, const u32* src);
u32 bios_gpu_status(void);
s32 bios_gpu_sync(void);
/* Events and exceptions. */
u32* bios_reset_entry_int(void);
void bios_hook_entry_int(u32* buf);
void bios_return_from_exception(void);
void bios_undeliver_event(u32 ev_class, u32 spec);
s32 bios_free_evcb_slot(void);
u32 bios_get_error(s32 fd);
/* C library. */
s32 bios_todigit(s32 c);
u32 bios_strtoul(const char* s, char** end, s32 base);
char* bios_atob(const char* s, s32* dst);
/* Control can come back here a second time through bios_longjmp; the attribute keeps the compiler
   from assuming a single return. The calling function must still be active when the jump is made. */
__attribute__((returns_twice)) s32 bios_setjmp(u32* buf);
void bios_longjmp(u32* buf, s32 value);
char* bios_strcat(char* dst, const char* src);
char* bios_strncat(char* dst, const char* src, s32 n);
s32 bios_strncmp(const char* a, const char* b, s32 n);
char* bios_strncpy(char* dst, const char* src, s32 n);
char* bios_strchr(const char* s, s32 c);
char* bios_strrchr(const char* s, s32 c);
char* bios_strpbrk(const char* s, const char* set);
s32 bios_strspn(const char* s, const char* set);
s32 bios_strcspn(const char* s, const char* set);
char* bios_strtok(char* s, const char* set);
char* bios_strstr(const char* s, const char* sub);
s32 bios_toupper(s32 c);
s32 bios_memcmp(const void* a, const void* b, s32 n);
void* bios_memchr(const void* s, s32 c, s32 n);
s32 bios_rand(void);
void bios_srand(u32 seed);
void bios_qsort(void* base, u32 n, u32 width, s32 (*cmp)(const void*, const void*));
void* bios_lsearch(const void* key, void* base, u32 n, u32 width, s32 (*cmp)(const void*, const void*));
/* The array must already be sorted in the order cmp defines; a linear search needs no order. */
void* bios_bsearch(const void* key, void* base, u32 n, u32 width, s32 (*cmp)(const void*, const void*));
/* Heaps. */
void* bios_malloc(u32 size);
void bios_free(void* p);
void* bios_calloc(u32 n, u32 size);
void* bios_realloc(void* p, u32 size);
void bios_init_heap(void* addr, u32 size);
void* bios_alloc_kernel_memory(u32 size);
u32 bios_free_kernel_memory(void* p);
/* Pads. */
u32 bios_pad_init2(u32 type, u32* dst, u32 a2, u32 a3);
u32 bios_pad_dr(void);
u32 bios_change_clear_pad(u32 flag);
/* Memory cards. */
u32 bios_init_card(u32 pad_enable);
u32 bios_start_card(void);
u32 bios_card_write(u32 port, u32 sector, const void* src);
u32 bios_card_read(u32 port, u32 sector, void* dst);
u32 bios_new_card(void);
u32 bios_card_status(u32 slot);
u32 bios_card_wait(u32 slot);
u32 bios_bu_init(void);
u32 bios_card_info(u32 port);
u32 bios_card_load(u32 port);
u32 bios_card_chan(void);
u32 bios_set_card_find_mode(u32 mode);
/* System. */
u32 bios_load_test(const char* name, void* header);
u32 bios_load(const char* name, void* header);
u32 bios_exec(void* header, u32 a0, u32 a1);
u32 bios_set_conf(u32 evcb, u32 tcb, u32 stack);
void bios_get_conf(u32* evcb, u32* tcb, u32* stack);
u32 bios_set_mem(u32 megabytes);
u32 bios_get_system_info(u32 index);
void bios_load_exec(const char* name, u32 stack, u32 offset);
/* Calls this BIOS leaves out. */
u32 bios_b1a(void);
u32 bios_atof(const char* s);

/* A system call with a0 = n. */
void bios_syscall(u32 n);
/* main opens and enables its event between this call and bios_exit_critical, so that no interrupt
   comes in between. */
u32 bios_enter_critical(void);
void bios_exit_critical(void);

#endif
