/* The CD-ROM drive's commands by polling its interrupt flags, for guest
   programs that keep the drive's interrupt masked (guest/lib/cd_poll.c). */
#ifndef QUARRIN_CD_POLL_H
#define QUARRIN_CD_POLL_H

#include "psx_hw.h"

/* One response: its interrupt type (1..5, 0 after the time-out) and bytes. */
typedef struct CdResponse {
    u32 type;
    u32 len;
    u8 bytes[16];
} CdResponse;

/* Acknowledges every interrupt of the drive (and its line at I_STAT). */
void cdp_ack(void);
/* Waits for the next interrupt, collects its response and acknowledges it. */
u32 cdp_wait(CdResponse* r);
/* Sends a command; its first response (a sector still arriving from a read
   being stopped is passed over). An interrupt nobody waited for is
   acknowledged first, so that the command runs at once. */
u32 cdp_command(u8 cmd, const u8* params, u32 n, CdResponse* r);
/* A command with a second response: 2 when it completed. */
u32 cdp_command2(u8 cmd, const u8* params, u32 n, CdResponse* r);

#endif
