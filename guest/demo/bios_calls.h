/* The BIOS functions the demo calls (bios_calls.s). */
#ifndef QUARRIN_DEMO_BIOS_CALLS_H
#define QUARRIN_DEMO_BIOS_CALLS_H

#include "psx_hw.h"

void* bios_memcpy(void* dst, const void* src, s32 n);
void* bios_memset(void* dst, s32 c, s32 n);
s32 bios_puts(const char* s);
s32 bios_printf(const char* fmt, ...);
void bios_flush_cache(void);
/* The handle returned here is what the wait, test, enable, disable and close calls take. */
u32 bios_open_event(u32 ev_class, u32 spec, u32 mode, u32 (*handler)(void));
u32 bios_close_event(u32 h);
u32 bios_wait_event(u32 h);
u32 bios_test_event(u32 h);
u32 bios_enable_event(u32 h);
u32 bios_disable_event(u32 h);
/* Sizes are in bytes; probe_pads expects an answer longer than its buffer to be cut. */
u32 bios_init_pad(u8* buf1, u32 size1, u8* buf2, u32 size2);
u32 bios_start_pad(void);
u32 bios_stop_pad(void);
u32 bios_change_clear_rcnt(u32 t, u32 flag);
/* The probes open and enable events between this and bios_exit_critical. */
u32 bios_enter_critical(void);
void bios_exit_critical(void);

#endif
