/*
 * Runs drive commands by busy-polling the interrupt flags. Response bytes are collected before the
 * acknowledgement, and waits are bounded by loop passes rather than by a clock. Bank 0 is selected
 * again on return.
 */
#include "cd_poll.h"

#define CD_TIMEOUT 8000000u

void cdp_ack(void)
{
    CD_INDEX = 1;
    CD_REG3 = 0x1F;
    I_STAT = ~IRQ_CDROM;
    CD_INDEX = 0;
}

u32 cdp_wait(CdResponse* r)
{
    r->type = 0;
    r->len = 0;
    CD_INDEX = 1;
    for (u32 n = 0; n < CD_TIMEOUT; n++) {
        const u32 f = CD_REG3 & 7;
        if (!f) continue;
        while ((CD_INDEX & CD_HSTS_RSLRRDY) && r->len < sizeof r->bytes) r->bytes[r->len++] = CD_REG1;
        cdp_ack();
        r->type = f;
        return f;
    }
    CD_INDEX = 0;
    return 0;
}

static u32 wait_response(CdResponse* r)
{
    for (;;) {
        const u32 f = cdp_wait(r);
        if (f != 1) return f;
    }
}

u32 cdp_command(u8 cmd, const u8* params, u32 n, CdResponse* r)
{
    for (u32 w = 0; w < CD_TIMEOUT && (CD_INDEX & CD_HSTS_BUSYSTS); w++) {
    }
    CD_INDEX = 1;
    if (CD_REG3 & 7) cdp_ack();
    CD_INDEX = 0;
    for (u32 i = 0; i < n; i++) CD_REG2 = params[i];
    CD_REG1 = cmd;
    return wait_response(r);
}

u32 cdp_command2(u8 cmd, const u8* params, u32 n, CdResponse* r)
{
    const u32 first = cdp_command(cmd, params, n, r);
    /* Anything but 3, such as 0 after a time-out, is returned at once instead of waiting for a
       second response. */
    if (first != 3) return first;
    return wait_response(r);
}
