/* Memory cards: the card driver (frames of 128 bytes through the serial
   port), the asynchronous requests the vblank handler serves one frame at a
   time (B(4Ah)..B(50h), B(58h), B(5Ch), B(5Dh), A(ABh)..A(AFh)) with their
   events, and the "bu00:"/"bu10:" device: the card's file system.

   The card's file system: frame 0 of block 0 says "MC"; frames 1..15 are
   the directory, one entry per data block 1..15 (state 0x51 first block of
   a file, 0x52 middle, 0x53 last, 0xA0 free, 0xA1..0xA3 deleted; the size
   in the first entry; the next block minus 1, or 0xFFFF; the name; an XOR
   check byte). A file is a chain of blocks of 0x2000 bytes.

   Everything on a card is outside input: an entry whose check byte is wrong
   is not trusted, a chain that loops, runs out of the directory, meets a
   block of the wrong state or is shorter than the size it claims makes the
   file unreadable (error 0x10), and no copy goes past the length the
   program asked for. Changes are written so that a write cut short leaves
   the card readable: a new file's other blocks before its first entry, a
   deleted file's first entry before the others; blocks that no file's
   chain reaches count as free. */
#include "bios.h"

#define FRAME 128u
#define BLOCK 0x2000u
#define FRAMES_PER_BLOCK 64u
#define ENTRIES 15u

/* --- The driver ----------------------------------------------------------------------- */
enum { CARD_OK, CARD_NONE, CARD_NEW, CARD_BAD };

static u32 s_last_flag[2];

/* One frame read or written in a single transfer; the card's flag byte is
   kept. Write: 128 bytes from buf; read: into buf (only up to 128 bytes). */
static u32 card_frame(u32 slot, int write, u32 frame, u8* buf)
{
    u8 in = 0, flag;
    u32 r = CARD_BAD;
    sio_select(slot);
    if (sio_exchange(0x81, &in) != 1) {
        sio_release();
        return CARD_NONE;
    }
    if (sio_exchange(write ? 'W' : 'R', &flag) != 1) goto out;
    s_last_flag[slot] = flag;
    if (sio_exchange(0, &in) != 1 || in != 0x5A) goto out;
    if (sio_exchange(0, &in) != 1 || in != 0x5D) goto out;
    const u8 msb = (u8)(frame >> 8), lsb = (u8)frame;
    if (sio_exchange(msb, &in) != 1 || sio_exchange(lsb, &in) != 1) goto out;
    u8 sum = msb ^ lsb;
    if (write) {
        for (u32 i = 0; i < FRAME; i++) {
            if (sio_exchange(buf[i], &in) != 1) goto out;
            sum ^= buf[i];
        }
        if (sio_exchange(sum, &in) != 1) goto out;
        if (sio_exchange(0, &in) != 1 || in != 0x5C) goto out;
        if (sio_exchange(0, &in) != 1 || in != 0x5D) goto out;
        sio_exchange(0, &in);
        if (in == 'G') r = CARD_OK;
    } else {
        if (sio_exchange(0, &in) != 1 || in != 0x5C) goto out;
        if (sio_exchange(0, &in) != 1 || in != 0x5D) goto out;
        u8 cm, cl;
        if (sio_exchange(0, &cm) != 1 || sio_exchange(0, &cl) != 1 || cm != msb || cl != lsb) goto out;
        sum = cm ^ cl;
        for (u32 i = 0; i < FRAME; i++) {
            if (sio_exchange(0, &in) != 1) goto out;
            buf[i] = in;
            sum ^= in;
        }
        u8 check;
        if (sio_exchange(0, &check) != 1) goto out;
        sio_exchange(0, &in);
        if (check == sum && in == 'G') r = CARD_OK;
    }
out:
    sio_release();
    return r;
}

/* The flag byte alone (the start of a read, given up after it). */
static u32 card_probe(u32 slot)
{
    u8 in, flag;
    sio_select(slot);
    u32 r = CARD_NONE;
    if (sio_exchange(0x81, &in) == 1) {
        r = CARD_BAD;
        if (sio_exchange('R', &flag) == 1) {
            s_last_flag[slot] = flag;
            r = (flag & 0x08) ? CARD_NEW : (flag & 0x04) ? CARD_BAD : CARD_OK;
        }
    }
    sio_release();
    return r;
}

static int slot_of(u32 port, u32* slot)
{
    if (port != 0x00 && port != 0x10) return 0;
    *slot = port >> 4;
    return 1;
}

/* --- Requests served at vblank ----------------------------------------------------------
   One per slot; each vblank serves one frame of one slot (the slots take
   turns). A request ends with an event of its class: spec 0x0004 done,
   0x0100 no card, 0x2000 a new card (or an unformatted one), 0x8000 an
   error. */
enum { JOB_NONE, JOB_READ, JOB_WRITE, JOB_INFO, JOB_LOAD, JOB_TEST };

typedef struct CardJob {
    u32 kind;
    u32 frame;      /* the first frame (a file's: its index in the file) */
    u32 left;       /* frames still to go */
    u8* buf;
    u32 ev_class;   /* F0000011 (driver) or F4000001 (file system) */
    u32 fd;         /* a file's request: fd + 1 */
    u8 blocks[ENTRIES];
    u8 nblocks;     /* 0: absolute frames */
} CardJob;

static CardJob s_job[2];
static u32 s_status[2] = {0x01, 0x01};
static u32 s_cards_running = 1;
static u32 s_new_card_ok;
static u32 s_last_chan;
static u32 s_turn;
static u32 s_auto_format;
static u32 s_find_mode;

static u32 spec_of(u32 r) { return r == CARD_OK ? 0x0004 : r == CARD_NONE ? 0x0100 : r == CARD_NEW ? 0x2000 : 0x8000; }

static void job_end(u32 slot, u32 r)
{
    CardJob* j = &s_job[slot];
    const u32 spec = spec_of(r);
    const u32 ev_class = j->ev_class, fd = j->fd;
    j->kind = JOB_NONE;
    s_status[slot] = r == CARD_OK || r == CARD_NEW ? 0x01 : r == CARD_NONE ? 0x11 : 0x21;
    s_last_chan = slot << 4;
    if (fd) k_deliver_event(fd - 1, spec);
    k_deliver_event(ev_class, spec);
}

static u32 job_frame(const CardJob* j)
{
    if (!j->nblocks) return j->frame;
    return (u32)j->blocks[j->frame / FRAMES_PER_BLOCK] * FRAMES_PER_BLOCK + j->frame % FRAMES_PER_BLOCK;
}

static void dir_parse_frame(u32 slot, u32 n, const u8* f);
static void dir_forget(u32 slot);
static int dir_formatted(u32 slot);
/* Frames of the vblank's requests and of the running program's file
   functions, apart: one may interrupt the other. */
static u8 s_job_buf[FRAME];
static u8 s_frame_buf[FRAME];

/* One frame of a slot's request. */
static void job_step(u32 slot)
{
    CardJob* j = &s_job[slot];
    u32 r;
    switch (j->kind) {
    case JOB_INFO:
        job_end(slot, card_probe(slot));
        return;
    case JOB_TEST:
        /* The frame read, then written back: the write clears the card's
           "new card" flag. */
        if (j->left == 2) {
            r = card_frame(slot, 0, 0x3F, s_job_buf);
        } else {
            r = card_frame(slot, 1, 0x3F, s_job_buf);
        }
        if (r != CARD_OK || --j->left == 0) job_end(slot, r);
        return;
    case JOB_LOAD:
        r = card_frame(slot, 0, j->frame, s_job_buf);
        if (r == CARD_OK) dir_parse_frame(slot, j->frame, s_job_buf);
        j->frame++;
        if (r != CARD_OK || --j->left == 0) {
            if (r == CARD_OK && !dir_formatted(slot)) r = CARD_NEW;
            if (r != CARD_OK) dir_forget(slot);
            job_end(slot, r);
        }
        return;
    case JOB_READ:
    case JOB_WRITE: {
        const int write = j->kind == JOB_WRITE;
        const u32 frame = job_frame(j);
        /* A program that writes the directory itself: the kernel's copy is
           read again before the next file function. */
        if (write && frame <= ENTRIES) dir_forget(slot);
        r = card_frame(slot, write, frame, j->buf);
        /* A driver request reports a card that was changed, unless
           _new_card said to let it pass once. */
        if (r == CARD_OK && !j->fd && (s_last_flag[slot] & 0x08)) {
            if (s_new_card_ok) s_new_card_ok = 0;
            else r = CARD_NEW;
        }
        j->frame++;
        j->buf += FRAME;
        if (r != CARD_OK || --j->left == 0) job_end(slot, r);
        return;
    }
    default:
        return;
    }
}

/* From the vblank handler. */
void cards_vblank(void)
{
    if (!s_cards_running) return;
    for (u32 k = 0; k < 2; k++) {
        const u32 slot = (s_turn + k) & 1;
        if (s_job[slot].kind == JOB_NONE) continue;
        job_step(slot);
        s_turn = slot ^ 1;
        return;
    }
}

/* A request; a file's also names its fd (+ 1) and its blocks. 0 when the
   slot is busy. */
static u32 job_start_file(u32 slot, u32 kind, u32 frame, u32 left, u8* buf, u32 ev_class, u32 fd, const u8* blocks,
                          u32 nblocks)
{
    CardJob* j = &s_job[slot];
    if (j->kind != JOB_NONE) return 0;
    j->frame = frame;
    j->left = left;
    j->buf = buf;
    j->ev_class = ev_class;
    j->fd = fd;
    j->nblocks = (u8)nblocks;
    for (u32 i = 0; i < nblocks; i++) j->blocks[i] = blocks[i];
    s_status[slot] = kind == JOB_READ || kind == JOB_LOAD ? 0x02 : kind == JOB_INFO ? 0x08 : 0x04;
    j->kind = kind; /* last: the vblank handler may pick it up from here */
    return 1;
}

/* Finishes a slot's request on the spot (the port taken meanwhile). */
static void job_drain(u32 slot)
{
    while (s_job[slot].kind != JOB_NONE) job_step(slot);
}

/* A request of the driver's or the file system's own on a port; 0 for a
   port without a card slot. */
static u32 job_start(u32 port, u32 kind, u32 frame, u32 left, u8* buf, u32 ev_class)
{
    u32 slot = 0;
    return slot_of(port, &slot) && job_start_file(slot, kind, frame, left, buf, ev_class, 0, NULL, 0);
}

/* A synchronous frame transfer of the running program: the port is taken
   from the vblank handler meanwhile, and the slot's own request finishes
   first. */
static u32 card_sync(u32 slot, int write, u32 frame, u8* buf)
{
    g_sio_busy = 1;
    job_drain(slot);
    const u32 r = card_frame(slot, write, frame, buf);
    g_sio_busy = 0;
    return r;
}

#define EV_CARD_DRIVER 0xF0000011u
#define EV_CARD_FS 0xF4000001u

/* B(4Ah) InitCARD2(pad_enable), B(4Bh) StartCARD2(), B(4Ch) StopCARD2(). */
u32 k_init_card(u32 pad_enable)
{
    (void)pad_enable;
    s_job[0].kind = s_job[1].kind = JOB_NONE;
    s_status[0] = s_status[1] = 0x01;
    return 0;
}

u32 k_start_card(void)
{
    s_cards_running = 1;
    I_MASK = I_MASK | IRQ_VBLANK;
    return 1;
}

u32 k_stop_card(void)
{
    s_cards_running = 0;
    return 1;
}

/* B(4Eh) _card_write(port, sector, src), B(4Fh) _card_read(port, sector,
   dst): one frame, asynchronous; 1, or 0 (bad port or sector, or the slot
   busy). */
u32 k_card_write(u32 port, u32 sector, const void* src)
{
    return sector < 0x400 && src && job_start(port, JOB_WRITE, sector, 1, (u8*)src, EV_CARD_DRIVER);
}

u32 k_card_read(u32 port, u32 sector, void* dst)
{
    return sector < 0x400 && dst && job_start(port, JOB_READ, sector, 1, dst, EV_CARD_DRIVER);
}

/* B(4Dh) _card_info_subfunc(port) and A(ABh) _card_info(port): whether a
   card answers and was changed, by the driver's or the file system's
   events. */
u32 k_card_info_subfunc(u32 port) { return job_start(port, JOB_INFO, 0, 1, NULL, EV_CARD_DRIVER); }
u32 k_card_info(u32 port) { return job_start(port, JOB_INFO, 0, 1, NULL, EV_CARD_FS); }

/* A(ACh) _card_load(port): the directory read into the kernel. */
u32 k_card_load(u32 port) { return job_start(port, JOB_LOAD, 0, 16, NULL, EV_CARD_FS); }

/* A(AFh) card_write_test(port): a write to frame 0x3F (of what it holds). */
u32 k_card_write_test(u32 port) { return job_start(port, JOB_TEST, 0x3F, 2, NULL, EV_CARD_DRIVER); }

/* A(ADh) _card_auto(flag): format a card without "MC" when it is opened. */
u32 k_card_auto(u32 flag)
{
    s_auto_format = flag;
    return 0;
}

/* B(50h) _new_card(): the next driver access passes a changed card. */
u32 k_new_card(void)
{
    s_new_card_ok = 1;
    return 0;
}

/* B(58h) _card_chan(): the port of the last request that ended. */
u32 k_card_chan(void) { return s_last_chan; }

/* B(5Ch) _card_status(slot): 0x01 ready, 0x02 reading, 0x04 writing, 0x08
   asking, 0x11 no card, 0x21 failed. B(5Dh) _card_wait(slot) once it is
   not busy. */
u32 k_card_status(u32 slot)
{
    if (slot > 1) return 0x21;
    return s_status[slot];
}

u32 k_card_wait(u32 slot)
{
    if (slot > 1) return 0x21;
    g_sio_busy = 1;
    job_drain(slot);
    g_sio_busy = 0;
    return s_status[slot];
}

/* C(1Ah) set_card_find_mode(mode), C(1Dh) get_card_find_mode(): 1 makes
   firstfile2/nextfile list deleted files. */
u32 k_set_card_find_mode(u32 mode)
{
    s_find_mode = mode;
    return 0;
}

u32 k_get_card_find_mode(void) { return s_find_mode; }

/* A(A7h)..A(AAh), A(AEh): the file system's completion callbacks. */
void k_card_cb_done(void) { k_deliver_event(EV_CARD_FS, 0x0004); }
void k_card_cb_error(void) { k_deliver_event(EV_CARD_FS, 0x8000); }
void k_card_cb_busy(void) { k_deliver_event(EV_CARD_FS, 0x0100); }
void k_card_cb_ejected(void) { k_deliver_event(EV_CARD_FS, 0x2000); }

/* --- The directory ----------------------------------------------------------------------- */
typedef struct Entry {
    u8 state;
    u8 ok;     /* the check byte is right */
    u16 next;  /* next block - 1, or 0xFFFF */
    u32 size;
    char name[21];
} Entry;

static struct {
    u32 loaded;
    u32 formatted;
    Entry e[ENTRIES]; /* e[i] for block i + 1 */
} s_dir[2];

static void dir_forget(u32 slot) { s_dir[slot].loaded = 0; }
static int dir_formatted(u32 slot) { return s_dir[slot].formatted; }

static u8 xor_of(const u8* f)
{
    u8 x = 0;
    for (u32 i = 0; i < FRAME - 1; i++) x ^= f[i];
    return x;
}

static void dir_parse_frame(u32 slot, u32 n, const u8* f)
{
    if (n == 0) {
        s_dir[slot].formatted = f[0] == 'M' && f[1] == 'C';
        return;
    }
    if (n > ENTRIES) return;
    Entry* e = &s_dir[slot].e[n - 1];
    e->state = f[0];
    e->ok = xor_of(f) == f[FRAME - 1];
    e->size = f[4] | (f[5] << 8) | (f[6] << 16) | ((u32)f[7] << 24);
    e->next = (u16)(f[8] | (f[9] << 8));
    /* At most 20 characters, whatever the frame holds. */
    u32 i = 0;
    for (; i < 20 && f[0x0A + i]; i++) e->name[i] = (char)f[0x0A + i];
    e->name[i] = 0;
    if (n == ENTRIES) s_dir[slot].loaded = 1;
}

static s32 format_card(Fcb* f, u32 slot);

/* The directory before a file function (synchronously): the header frame
   is read every time, as the console's kernel does; the entries again only
   when the card says it is a new card (its flag stays so until something
   writes to it) or the kernel does not hold them. -1 with the error set. */
static s32 dir_load(Fcb* f, u32 slot)
{
    if (card_sync(slot, 0, 0, s_frame_buf) != CARD_OK) {
        dir_forget(slot);
        return fcb_fail(f, ERR_GENERAL);
    }
    dir_parse_frame(slot, 0, s_frame_buf);
    if (!s_dir[slot].formatted) {
        dir_forget(slot);
        if (!s_auto_format || format_card(f, slot) < 0) return fcb_fail(f, ERR_GENERAL);
        return 0;
    }
    if (s_dir[slot].loaded && !(s_last_flag[slot] & 0x08)) return 0;
    s_dir[slot].loaded = 0;
    for (u32 n = 1; n <= ENTRIES; n++) {
        if (card_sync(slot, 0, n, s_frame_buf) != CARD_OK) return fcb_fail(f, ERR_GENERAL);
        dir_parse_frame(slot, n, s_frame_buf);
    }
    return 0;
}

/* The chain of the file whose first entry is block first (1..15): its
   blocks in order. `deleted` walks a deleted file's chain instead. 0 when
   the chain is damaged. */
static u32 chain_of(u32 slot, u32 first, int deleted, u8* blocks)
{
    const u8 want_first = deleted ? 0xA1 : 0x51, want_mid = deleted ? 0xA2 : 0x52, want_last = deleted ? 0xA3 : 0x53;
    u32 seen = 0, n = 0, b = first;
    for (;;) {
        if (b < 1 || b > ENTRIES || (seen & (1u << b))) return 0;
        seen |= 1u << b;
        const Entry* e = &s_dir[slot].e[b - 1];
        if (!e->ok) return 0;
        if (n == 0 ? e->state != want_first : e->state != (e->next == 0xFFFF ? want_last : want_mid)) return 0;
        blocks[n++] = (u8)b;
        if (e->next == 0xFFFF) break;
        b = (u32)e->next + 1;
    }
    const u32 size = s_dir[slot].e[first - 1].size;
    if (size == 0 || size > n * BLOCK || (size % FRAME)) return 0;
    return n;
}

/* Blocks that belong to a live file. */
static u32 used_blocks(u32 slot)
{
    u32 used = 0;
    u8 blocks[ENTRIES];
    for (u32 b = 1; b <= ENTRIES; b++) {
        if (s_dir[slot].e[b - 1].state != 0x51) continue;
        const u32 n = chain_of(slot, b, 0, blocks);
        for (u32 i = 0; i < n; i++) used |= 1u << blocks[i];
    }
    return used;
}

/* A block is free when no live file reaches it and its entry can be
   trusted to say what it is. */
static int block_free(u32 slot, u32 used, u32 b)
{
    const Entry* e = &s_dir[slot].e[b - 1];
    if (used & (1u << b)) return 0;
    return e->ok && (e->state == 0xA0 || (e->state >= 0xA1 && e->state <= 0xA3) || e->state == 0x52 ||
                     e->state == 0x53);
}

static int valid_name(const char* name)
{
    const s32 n = k_strlen(name);
    if (n < 1 || n > 20) return 0;
    for (s32 i = 0; i < n; i++)
        if ((u8)name[i] < 0x20 || name[i] == '*' || name[i] == '?') return 0;
    return 1;
}

/* The first block of the live (or, deleted = 1, deleted) file of that
   name, 0 when there is none. */
static u32 find_file(u32 slot, const char* name, int deleted)
{
    const u8 want = deleted ? 0xA1 : 0x51;
    for (u32 b = 1; b <= ENTRIES; b++) {
        const Entry* e = &s_dir[slot].e[b - 1];
        if (e->ok && e->state == want && k_strcmp(e->name, name) == 0) return b;
    }
    return 0;
}

/* Writes block b's directory entry and keeps the cached copy in step. */
static s32 write_entry(Fcb* f, u32 slot, u32 b, u8 state, u32 size, u32 next, const char* name)
{
    u8* fr = s_frame_buf;
    k_memset(fr, 0, FRAME);
    fr[0] = state;
    fr[4] = (u8)size;
    fr[5] = (u8)(size >> 8);
    fr[6] = (u8)(size >> 16);
    fr[7] = (u8)(size >> 24);
    fr[8] = (u8)next;
    fr[9] = (u8)(next >> 8);
    if (name)
        for (u32 i = 0; i < 20 && name[i]; i++) fr[0x0A + i] = (u8)name[i];
    fr[FRAME - 1] = xor_of(fr);
    if (card_sync(slot, 1, b, fr) != CARD_OK) {
        dir_forget(slot);
        return fcb_fail(f, ERR_GENERAL);
    }
    dir_parse_frame(slot, b, fr);
    return 0;
}

/* A chain's entries rewritten with the states of `live` or deleted files:
   every block but the first, then the first (making a file appear), or
   the first, then the rest (making it disappear). */
static s32 write_chain(Fcb* f, u32 slot, const u8* blocks, u32 n, int live, u32 size, const char* name)
{
    const u8 first = live ? 0x51 : 0xA1, mid = live ? 0x52 : 0xA2, last = live ? 0x53 : 0xA3;
    if (!live && write_entry(f, slot, blocks[0], first, size, n > 1 ? blocks[1] - 1u : 0xFFFF, name) < 0)
        return -1;
    for (u32 i = n; i-- > 1;) {
        const u32 next = i + 1 < n ? blocks[i + 1] - 1u : 0xFFFF;
        if (write_entry(f, slot, blocks[i], i + 1 < n ? mid : last, 0, next, NULL) < 0) return -1;
    }
    if (live && write_entry(f, slot, blocks[0], first, size, n > 1 ? blocks[1] - 1u : 0xFFFF, name) < 0) return -1;
    return 0;
}

/* The slot a bu FCB addresses; -1 with error 0x06 for another port. */
static s32 fcb_slot(Fcb* f, u32* slot) { return slot_of(f->port, slot) ? 0 : fcb_fail(f, ERR_BAD_PORT); }

/* --- The "bu" device ---------------------------------------------------------------------- */
s32 dev_card_open(Fcb* f, const char* path, u32 mode)
{
    u32 slot = 0;
    if (fcb_slot(f, &slot) < 0 || dir_load(f, slot) < 0) return -1;
    if (!valid_name(path)) return fcb_fail(f, ERR_NOT_FOUND);
    u32 b = find_file(slot, path, 0);
    u8 blocks[ENTRIES];
    u32 n;
    if (mode & 0x200) {
        if (b) return fcb_fail(f, ERR_EXISTS);
        n = mode >> 16;
        if (n == 0) n = 1;
        if (n > ENTRIES) return fcb_fail(f, ERR_NO_BLOCKS);
        /* Free blocks, those never used before first. */
        const u32 used = used_blocks(slot);
        u32 got = 0;
        for (int pass = 0; pass < 2 && got < n; pass++)
            for (u32 k = 1; k <= ENTRIES && got < n; k++) {
                const int fresh = s_dir[slot].e[k - 1].state == 0xA0;
                int taken = 0;
                for (u32 i = 0; i < got; i++) taken |= blocks[i] == k;
                if (!taken && block_free(slot, used, k) && (pass == 1 || fresh)) blocks[got++] = (u8)k;
            }
        if (got < n) return fcb_fail(f, ERR_NO_BLOCKS);
        if (write_chain(f, slot, blocks, n, 1, n * BLOCK, path) < 0) return -1;
        b = blocks[0];
    } else {
        if (!b) return fcb_fail(f, ERR_NOT_FOUND);
        if (!chain_of(slot, b, 0, blocks)) return fcb_fail(f, ERR_GENERAL);
    }
    f->port = slot << 4;
    f->first = b;
    f->size = s_dir[slot].e[b - 1].size;
    f->pos = 0;
    return 0;
}

/* Reads or writes whole frames at a frame-aligned position, never past the
   end of the file. An asynchronous file (opened with mode bit 15) hands
   the work to the vblank handler and ends with its events. */
static s32 card_rw(Fcb* f, u8* buf, s32 len, int write)
{
    u32 slot = 0;
    if (fcb_slot(f, &slot) < 0) return -1;
    if ((f->pos % FRAME) || (len % FRAME) || f->pos >= f->size) return fcb_fail(f, ERR_INVALID);
    const u32 n = (u32)len < f->size - f->pos ? (u32)len : f->size - f->pos;
    u8 blocks[ENTRIES];
    const u32 nb = chain_of(slot, f->first, 0, blocks);
    if (!nb || f->size > nb * BLOCK) return fcb_fail(f, ERR_GENERAL);
    const u32 first = f->pos / FRAME, count = n / FRAME;
    if (f->status & 0x8000) {
        g_sio_busy = 1;
        job_drain(slot);
        g_sio_busy = 0;
        job_start_file(slot, write ? JOB_WRITE : JOB_READ, first, count, buf, EV_CARD_FS, f->number + 1, blocks, nb);
        f->pos += n;
        return (s32)n;
    }
    for (u32 i = 0; i < count; i++) {
        const u32 k = first + i;
        const u32 frame = (u32)blocks[k / FRAMES_PER_BLOCK] * FRAMES_PER_BLOCK + k % FRAMES_PER_BLOCK;
        if (card_sync(slot, write, frame, buf + i * FRAME) != CARD_OK) return fcb_fail(f, ERR_GENERAL);
        f->pos += FRAME;
    }
    return (s32)n;
}

s32 dev_card_read(Fcb* f, void* dst, s32 len) { return card_rw(f, dst, len, 0); }
s32 dev_card_write(Fcb* f, const void* src, s32 len) { return card_rw(f, (u8*)src, len, 1); }

/* An asynchronous file's last request finishes before it is closed. */
s32 dev_card_close(Fcb* f)
{
    u32 slot = 0;
    if (fcb_slot(f, &slot) < 0) return -1;
    if (s_job[slot].fd == f->number + 1) {
        g_sio_busy = 1;
        job_drain(slot);
        g_sio_busy = 0;
    }
    return 0;
}

/* firstfile/nextfile over the directory: live files (deleted ones in find
   mode 1) whose name matches. */
static struct {
    u32 slot, next;
    char pattern[24];
} s_search;

static DirEntry* search_next(DirEntry* d)
{
    const int deleted = s_find_mode == 1;
    u8 blocks[ENTRIES];
    while (s_search.next <= ENTRIES) {
        const u32 b = s_search.next++;
        const Entry* e = &s_dir[s_search.slot].e[b - 1];
        if (e->state != (deleted ? 0xA1 : 0x51) || !chain_of(s_search.slot, b, deleted, blocks)) continue;
        if (!name_match(s_search.pattern, e->name, (u32)k_strlen(e->name))) continue;
        /* The name fills the entry's 20 bytes at most. */
        const u32 len = (u32)k_strlen(e->name);
        k_memcpy(d->name, e->name, (s32)len);
        if (len < sizeof d->name) d->name[len] = 0;
        d->attr = deleted ? 0xA0 : 0x50;
        d->size = e->size;
        d->next = NULL;
        d->sector = b * FRAMES_PER_BLOCK;
        d->reserved = 0;
        return d;
    }
    return NULL;
}

DirEntry* dev_card_firstfile(Fcb* f, const char* path, DirEntry* d)
{
    u32 slot = 0;
    if (fcb_slot(f, &slot) < 0 || dir_load(f, slot) < 0) return NULL;
    s_search.slot = slot;
    s_search.next = 1;
    k_strncpy(s_search.pattern, *path ? path : "*", sizeof s_search.pattern - 1);
    s_search.pattern[sizeof s_search.pattern - 1] = 0;
    return search_next(d);
}

DirEntry* dev_card_nextfile(Fcb* f, DirEntry* d)
{
    (void)f;
    return search_next(d);
}

s32 dev_card_erase(Fcb* f, const char* path)
{
    u32 slot = 0;
    if (fcb_slot(f, &slot) < 0 || dir_load(f, slot) < 0) return -1;
    const u32 b = find_file(slot, path, 0);
    u8 blocks[ENTRIES];
    const u32 n = b ? chain_of(slot, b, 0, blocks) : 0;
    if (!b) return fcb_fail(f, ERR_NOT_FOUND);
    if (!n) return fcb_fail(f, ERR_GENERAL);
    return write_chain(f, slot, blocks, n, 0, s_dir[slot].e[b - 1].size, s_dir[slot].e[b - 1].name);
}

/* A deleted file comes back when its chain is still whole and no live
   file has its name. */
s32 dev_card_undelete(Fcb* f, const char* path)
{
    u32 slot = 0;
    if (fcb_slot(f, &slot) < 0 || dir_load(f, slot) < 0) return -1;
    const u32 b = find_file(slot, path, 1);
    u8 blocks[ENTRIES];
    const u32 n = b ? chain_of(slot, b, 1, blocks) : 0;
    if (!b) return fcb_fail(f, ERR_NOT_FOUND);
    if (!n) return fcb_fail(f, ERR_GENERAL);
    if (find_file(slot, path, 0)) return fcb_fail(f, ERR_EXISTS);
    return write_chain(f, slot, blocks, n, 1, s_dir[slot].e[b - 1].size, s_dir[slot].e[b - 1].name);
}

s32 dev_card_rename(Fcb* f1, const char* from, Fcb* f2, const char* to)
{
    (void)f2;
    u32 slot = 0;
    if (fcb_slot(f1, &slot) < 0 || dir_load(f1, slot) < 0) return -1;
    const u32 b = find_file(slot, from, 0);
    u8 blocks[ENTRIES];
    if (!b) return fcb_fail(f1, ERR_NOT_FOUND);
    const u32 n = chain_of(slot, b, 0, blocks);
    if (!n) return fcb_fail(f1, ERR_GENERAL);
    if (!valid_name(to)) return fcb_fail(f1, ERR_NOT_FOUND);
    if (find_file(slot, to, 0)) return fcb_fail(f1, ERR_EXISTS);
    const Entry* e = &s_dir[slot].e[b - 1];
    return write_entry(f1, slot, b, 0x51, e->size, e->next, to);
}

/* A blank card: the directory's free entries, an empty bad-frame list, the
   header last (so a format cut short does not look like a formatted card). */
static s32 format_card(Fcb* f, u32 slot)
{
    u8* fr = s_frame_buf;
    for (u32 n = 63; n >= 1; n--) {
        k_memset(fr, 0, FRAME);
        if (n <= ENTRIES) {
            fr[0] = 0xA0;
            fr[8] = fr[9] = 0xFF;
        } else if (n <= 35) {
            k_memset(fr, 0xFF, 4);
            fr[8] = fr[9] = 0xFF;
        } else if (n == 63) {
            fr[0] = 'M';
            fr[1] = 'C';
        }
        if (n <= 35 || n == 63) fr[FRAME - 1] = xor_of(fr);
        if (card_sync(slot, 1, n, fr) != CARD_OK) return fcb_fail(f, ERR_GENERAL);
        dir_parse_frame(slot, n, fr);
    }
    k_memset(fr, 0, FRAME);
    fr[0] = 'M';
    fr[1] = 'C';
    fr[FRAME - 1] = xor_of(fr);
    if (card_sync(slot, 1, 0, fr) != CARD_OK) return fcb_fail(f, ERR_GENERAL);
    dir_parse_frame(slot, 0, fr);
    return 0;
}

s32 dev_card_format(Fcb* f)
{
    u32 slot = 0;
    if (fcb_slot(f, &slot) < 0) return -1;
    return format_card(f, slot);
}

/* Whether a card answers in the slot. */
static s32 dev_card_testdevice(Fcb* f, const char* path)
{
    (void)path;
    u32 slot = 0;
    if (fcb_slot(f, &slot) < 0) return -1;
    g_sio_busy = 1;
    job_drain(slot);
    const u32 r = card_probe(slot);
    g_sio_busy = 0;
    return r == CARD_NONE ? fcb_fail(f, ERR_GENERAL) : 0;
}

/* A(6Fh): the file's error cleared. */
u32 dev_card_clear_error(Fcb* f)
{
    if (f) f->error = 0;
    return 0;
}

static const Dcb s_card_dcb = {
    "bu", 0x14, FRAME, "MEMORY CARD", NULL, dev_card_open, NULL, dev_card_close, NULL, dev_card_read,
    dev_card_write, dev_card_erase, dev_card_undelete, dev_card_firstfile, dev_card_nextfile, dev_card_format,
    NULL, dev_card_rename, NULL, dev_card_testdevice,
};

/* A(97h) AddMemCardDevice(). */
u32 k_add_card_device(void) { return k_add_drv(&s_card_dcb); }

/* A(55h)/A(70h) _bu_init(): the file system starts afresh (no automatic
   format, live files listed). */
u32 k_bu_init(void)
{
    dir_forget(0);
    dir_forget(1);
    s_auto_format = 0;
    s_find_mode = 0;
    return 0;
}
