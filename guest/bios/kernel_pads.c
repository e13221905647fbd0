/* Pads: the serial port's byte exchange (shared with the memory cards), the
   pad and card handler that runs at every vblank (chain priority 2), the
   pad buffers of InitPAD2 (B(12h)..B(14h)), the older PAD_init2/PAD_dr
   (B(15h), B(16h)) and ChangeClearPAD (B(5Bh)). */
#include "bios.h"

/* Set while a transfer of the running program (a synchronous card access)
   owns the port: the vblank handler then leaves the port alone. */
volatile u32 g_sio_busy;

void sio_select(u32 port)
{
    SIO_MODE = 0x000D;
    SIO_BAUD = 0x0088;
    SIO_CTRL = 0x0003 | ((port & 1) << 13);
}

void sio_release(void) { SIO_CTRL = 0; }

/* One byte out, one in: 1 when the device acknowledged it (wants the next
   byte), 0 when it did not, -1 when nothing came back. */
int sio_exchange(u8 out, u8* in)
{
    SIO_DATA = out;
    u32 n = 0;
    while (!(SIO_STAT & 0x0002))
        if (++n > 4000) return -1;
    *in = SIO_DATA;
    for (n = 0; n < 300; n++) {
        if (SIO_STAT & 0x0080) {
            SIO_CTRL = SIO_CTRL | 0x0010;
            return 1;
        }
    }
    return 0;
}

/* --- The pad buffers ------------------------------------------------------------
   Byte 0 status (0 ok, 0xFF no answer), byte 1 the pad's id, then its data
   halfwords; never more than the size InitPAD2 was given. */
static u8* s_pad_buf[2];
static u32 s_pad_size[2];
static u32 s_pad_running;
static u32 s_clear_pad = 1;

/* PAD_init2's own buffers and where it puts the buttons at each vblank. */
static u8 s_legacy_buf[2][0x22];
static u32* s_legacy_dst;

static void pad_read(u32 port, u8* buf, u32 size)
{
    u8 reply[0x22];
    u32 len = 0;
    u8 b;
    int ack;

    sio_select(port);
    ack = sio_exchange(0x01, &b);
    if (ack == 1) ack = sio_exchange(0x42, &reply[1]);
    if (ack == 1) ack = sio_exchange(0x00, &b);
    if (ack == 1 && b == 0x5A) {
        u32 halfwords = reply[1] & 0x0F;
        if (halfwords == 0) halfwords = 16;
        len = 2;
        for (u32 i = 0; i < 2 * halfwords && ack == 1; i++) ack = sio_exchange(0x00, &reply[len++]);
        reply[0] = 0x00;
    } else {
        reply[0] = 0xFF;
        reply[1] = 0xFF;
        len = 2;
    }
    sio_release();
    if (size > sizeof reply) size = sizeof reply;
    for (u32 i = 0; i < len && i < size; i++) buf[i] = reply[i];
}

/* One pad's buttons as PAD_dr gives them: the button halfword with its two
   bytes swapped, for digital pads (0x41) and the twist controller (0x23,
   whose analog buttons also count as pressed past 0x10); 0xFFFF for no pad
   or any other kind. */
static u32 pad_word(const u8* b, u32 size)
{
    if (!b || size < 4 || b[0] != 0) return 0xFFFF;
    const u32 v = ((u32)b[2] << 8) | b[3];
    if (b[1] == 0x41) return v;
    if (b[1] == 0x23 && size >= 7) {
        u32 w = v | 0x07C7u;
        if (b[5] > 0x10) w &= ~0x40u;
        if (b[6] > 0x10) w &= ~0x80u;
        return w;
    }
    return 0xFFFF;
}

/* B(16h) PAD_dr(): pad 1 in bits 0..15, pad 2 in bits 16..31. */
u32 k_pad_dr(void) { return pad_word(s_pad_buf[0], s_pad_size[0]) | pad_word(s_pad_buf[1], s_pad_size[1]) << 16; }

/* The vblank's pad and card work: both pads into their buffers, the
   buttons to PAD_init2's word, one step of a memory-card request. */
static u32 pad_card_irq(void)
{
    if (!g_vblank_pending || g_sio_busy) return 0;
    if (s_pad_running) {
        for (u32 p = 0; p < 2; p++)
            if (s_pad_buf[p]) pad_read(p, s_pad_buf[p], s_pad_size[p]);
        if (s_legacy_dst) *s_legacy_dst = k_pad_dr();
    }
    cards_vblank();
    if (s_clear_pad) I_STAT = ~IRQ_VBLANK;
    return 0;
}

static IntrElement s_pad_element;

void pads_install(void)
{
    s_pad_element.first = pad_card_irq;
    s_pad_element.second = NULL;
    k_enqueue_intr(2, &s_pad_element);
}

/* B(12h) InitPAD2(buf1, size1, buf2, size2). The buffers start as "no
   answer" rather than zeros, which would read as a pad with every button
   pressed until the first poll. */
u32 k_init_pad(u8* buf1, u32 size1, u8* buf2, u32 size2)
{
    s_pad_buf[0] = buf1;
    s_pad_size[0] = size1;
    s_pad_buf[1] = buf2;
    s_pad_size[1] = size2;
    s_legacy_dst = NULL;
    for (u32 p = 0; p < 2; p++) {
        if (!s_pad_buf[p]) continue;
        for (u32 i = 0; i < s_pad_size[p]; i++) s_pad_buf[p][i] = 0;
        if (s_pad_size[p] >= 2) s_pad_buf[p][0] = s_pad_buf[p][1] = 0xFF;
    }
    return 2;
}

/* B(13h) StartPAD2(). */
u32 k_start_pad(void)
{
    s_pad_running = 1;
    I_MASK = I_MASK | IRQ_VBLANK;
    return 1;
}

/* B(14h) StopPAD2(): the memory cards stop with the pads. */
u32 k_stop_pad(void)
{
    s_pad_running = 0;
    k_stop_card();
    return 1;
}

/* B(15h) PAD_init2(type, dst, ..): the older interface: the kernel's own
   buffers, polled at every vblank, the buttons (PAD_dr's word) stored to
   *dst. type must be 0x20000000 or 0x20000001; 2, or 0 for another type. */
u32 k_pad_init2(u32 type, u32* dst)
{
    if (type != 0x20000000u && type != 0x20000001u) return 0;
    k_init_pad(s_legacy_buf[0], sizeof s_legacy_buf[0], s_legacy_buf[1], sizeof s_legacy_buf[1]);
    s_legacy_dst = dst;
    k_start_pad();
    return 2;
}

/* B(5Bh) ChangeClearPAD(flag): whether the pad handler acknowledges the
   vblank interrupt itself; the old setting. */
u32 k_change_clear_pad(u32 flag)
{
    const u32 old = s_clear_pad;
    s_clear_pad = flag;
    return old;
}
