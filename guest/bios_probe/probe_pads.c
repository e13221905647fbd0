/* The pad calls with a button held on a pad in port 1 (the test holds it
   from the start): the InitPAD2 buffers after vblanks, a buffer smaller
   than the pad's answer, PAD_dr, the older PAD_init2 and its word, and
   ChangeClearPAD's old settings. */
#include "bios_calls.h"
#include "probe_slots.h"

#define R ((volatile u32*)PROBE_RESULTS)

static u8 s_buf1[0x22], s_buf2[0x22];
static u8 s_small[4];
static volatile u32 s_word;

/* PAD_init2 called with a2, a3 = 0xA2A2A2A2, 0xA3A3A3A3 from a frame whose
   argument area is then read back (probe_args.s). */
u32 probe_pad_init2_args(u32 type, volatile u32* dst);

static u32 s_vblank;

static void wait_vblanks(u32 n)
{
    for (u32 i = 0; i < n; i++) bios_wait_event(s_vblank);
}

static u32 le(const u8* p, u32 n)
{
    u32 v = 0;
    for (u32 i = 0; i < n; i++) v |= (u32)p[i] << (8 * i);
    return v;
}

int main(void)
{
    for (u32 i = 0; i < PROBE_SLOTS; i++) R[i] = 0xDEADBEEFu;
    bios_enter_critical();
    s_vblank = bios_open_event(0xF2000003u, 0x0002, 0x2000, 0);
    bios_enable_event(s_vblank);
    bios_exit_critical();

    bios_init_pad(s_buf1, sizeof s_buf1, s_buf2, sizeof s_buf2);
    bios_start_pad();
    wait_vblanks(3);
    R[PADS_BUF1] = le(s_buf1, 4);
    R[PADS_BUF2] = le(s_buf2, 2);
    R[PADS_DR] = bios_pad_dr();

    /* A buffer of 3 bytes: the pad's answer is cut to it. */
    s_small[3] = 0x5A;
    bios_init_pad(s_small, 3, s_buf2, sizeof s_buf2);
    wait_vblanks(2);
    R[PADS_SMALL] = le(s_small, 3);
    R[PADS_GUARD] = s_small[3];

    R[PADS_BAD_TYPE] = bios_pad_init2(0x12345678u, (u32*)&s_word, 0, 0);
    s_word = 0;
    R[PADS_INIT2] = probe_pad_init2_args(0x20000000u, &s_word);
    R[PADS_ARGS] = R[PADS_INIT2] >> 8;
    R[PADS_INIT2] &= 0xFF;
    wait_vblanks(2);
    R[PADS_WORD] = s_word;

    const u32 first = bios_change_clear_pad(0);
    const u32 second = bios_change_clear_pad(1);
    R[PADS_CLEAR] = (first << 4) | second;

    R[PROBE_DONE] = PROBE_DONE_MAGIC;
    for (;;) wait_vblanks(1);
    return 0;
}
