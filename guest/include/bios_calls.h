/* BIOS functions for guest programs that run on a BIOS (guest/lib/bios_calls.s). */
#ifndef QUARRIN_BIOS_CALLS_H
#define QUARRIN_BIOS_CALLS_H

#include "psx_hw.h"

void* bios_memcpy(void* dst, const void* src, s32 n);
void* bios_memset(void* dst, s32 c, s32 n);
s32 bios_puts(const char* s);
s32 bios_printf(const char* fmt, ...);
void bios_flush_cache(void);
u32 bios_open_event(u32 ev_class, u32 spec, u32 mode, u32 (*handler)(void));
u32 bios_close_event(u32 h);
u32 bios_wait_event(u32 h);
u32 bios_test_event(u32 h);
u32 bios_enable_event(u32 h);
u32 bios_disable_event(u32 h);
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
s32 bios_cd_get_lbn(const char* name);
s32 bios_cd_read_sector(u32 count, u32 lba, void* dst);
void bios_deliver_event(u32 ev_class, u32 spec);
u32 bios_open_thread(u32 pc, u32 sp, u32 gp);
u32 bios_close_thread(u32 h);
u32 bios_change_thread(u32 h);
void** bios_get_b_table(void);
void** bios_get_c_table(void);
/* A system call with a0 = n. */
void bios_syscall(u32 n);
u32 bios_enter_critical(void);
void bios_exit_critical(void);

#endif
