/* The CD-ROM: the drive (synchronous commands by polling, with the drive's
   interrupt masked meanwhile; the asynchronous A(78h)..A(81h) driven by the
   drive's interrupt), the ISO9660 file system as these discs use it, and
   the "cdrom:" device over it.

   Everything read from a disc is outside input: the volume descriptor, the
   path table and the directory records give sizes and counts that are
   checked against the sector they lie in before anything is copied, and a
   copy into the program's buffer never goes past the length it asked for. */
#include "bios.h"
#include "cd_poll.h"

#define CD_TIMEOUT 8000000u
#define SECTOR 2048u
#define MAX_DIR_SECTORS 16u

u8 g_cd_sector_buf[SECTOR] __attribute__((aligned(4)));
static int s_cd_ready;
static u8 s_cd_mode;
static u8 s_int5[2];

static u32 bcd(u32 v) { return ((v / 10) << 4) | (v % 10); }
static u32 le16(const u8* p) { return p[0] | (p[1] << 8); }
static u32 le32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((u32)p[3] << 24); }

static void volume_forget(void);

/* A response of the drive: an error response is kept for A(94h); a status
   byte with the shell-open bit means the disc may have changed. */
static u32 note(u32 type, const CdResponse* r)
{
    if (r->len && (r->bytes[0] & 0x10)) volume_forget();
    if (type == 5 && r->len >= 2) {
        s_int5[0] = r->bytes[0];
        s_int5[1] = r->bytes[1];
    }
    return type;
}

static u32 command(u8 cmd, const u8* params, u32 n, CdResponse* r) { return note(cdp_command(cmd, params, n, r), r); }
static u32 command2(u8 cmd, const u8* params, u32 n, CdResponse* r) { return note(cdp_command2(cmd, params, n, r), r); }

/* --- Asynchronous commands ---------------------------------------------------------
   One at a time; each step runs in the drive's interrupt (chain priority 0)
   and the end is delivered as event F0000003 with spec 0x20 (done), 0x10
   (all sectors of a read transferred), 0x80 (end of disc) or 0x8000
   (error). */
enum {
    CDA_IDLE,
    CDA_SEEK_LOC, /* Setloc sent, SeekL next */
    CDA_ACK,      /* waiting for the first response, then done */
    CDA_ACK_DONE, /* waiting for the first response, then the second */
    CDA_DONE,     /* waiting for the second response */
    CDA_STATUS,   /* GetStat sent: the status byte to the caller */
    CDA_READ_MODE,
    CDA_READ_CMD,
    CDA_READ_DATA,
    CDA_PAUSE,
};

static struct {
    u32 state;
    u8* dst;
    u32 count;
    u32 sector_bytes;
    u8 read_cmd;
} s_async;

static IntrElement s_cd_element;

/* Sends a command without waiting for its answer. */
static void send(u8 cmd, const u8* params, u32 n)
{
    for (u32 w = 0; w < CD_TIMEOUT && (CD_INDEX & CD_HSTS_BUSYSTS); w++) {
    }
    CD_INDEX = 0;
    for (u32 i = 0; i < n; i++) CD_REG2 = params[i];
    CD_REG1 = cmd;
}

static void dma_from_drive(void* dst, u32 bytes)
{
    CD_INDEX = 0;
    CD_REG3 = 0x00;
    CD_REG3 = 0x80; /* want the sector's data */
    DMA_DPCR = DMA_DPCR | 0x8000u;
    DMA_MADR(DMA_CDROM) = (u32)dst & 0x00FFFFFFu;
    DMA_BCR(DMA_CDROM) = 0x00010000u | (bytes / 4);
    DMA_CHCR(DMA_CDROM) = 0x11000000u;
    for (u32 n = 0; n < CD_TIMEOUT && (DMA_CHCR(DMA_CDROM) & DMA_BUSY); n++) {
    }
    CD_REG3 = 0x00;
}

static void async_end(u32 spec)
{
    s_async.state = CDA_IDLE;
    k_deliver_event(EV_CLASS_CDROM, spec);
}

static u32 cd_irq(void)
{
    if (s_async.state == CDA_IDLE || !(I_STAT & I_MASK & IRQ_CDROM)) return 0;
    CD_INDEX = 1;
    if (!(CD_REG3 & 7)) {
        I_STAT = ~IRQ_CDROM;
        CD_INDEX = 0;
        return 0;
    }
    CdResponse r;
    const u32 type = note(cdp_wait(&r), &r);
    if (type == 5) {
        async_end(0x8000);
        return 0;
    }
    switch (s_async.state) {
    case CDA_SEEK_LOC:
        if (type != 3) break;
        send(0x15, NULL, 0);
        s_async.state = CDA_ACK_DONE;
        break;
    case CDA_ACK:
        if (type == 3) async_end(0x20);
        break;
    case CDA_ACK_DONE:
        if (type == 3) s_async.state = CDA_DONE;
        break;
    case CDA_DONE:
        if (type == 2) async_end(0x20);
        break;
    case CDA_STATUS:
        if (type != 3) break;
        if (s_async.dst) *s_async.dst = r.bytes[0];
        async_end(0x20);
        break;
    case CDA_READ_MODE:
        if (type != 3) break;
        send(s_async.read_cmd, NULL, 0);
        s_async.state = CDA_READ_CMD;
        break;
    case CDA_READ_CMD:
        if (type == 3) s_async.state = CDA_READ_DATA;
        break;
    case CDA_READ_DATA:
        if (type == 4) {
            async_end(0x80);
            break;
        }
        if (type != 1) break;
        dma_from_drive(s_async.dst, s_async.sector_bytes);
        s_async.dst += s_async.sector_bytes;
        if (--s_async.count == 0) {
            send(0x09, NULL, 0);
            s_async.state = CDA_PAUSE;
            k_deliver_event(EV_CLASS_CDROM, 0x10);
        }
        break;
    case CDA_PAUSE:
        /* A sector still arriving is passed over. */
        if (type == 2) async_end(0x20);
        break;
    }
    return 0;
}

/* Starts an asynchronous command; 0 when one is still running. */
static u32 async_start(u32 state, u8 cmd, const u8* params, u32 n)
{
    if (!s_cd_ready || s_async.state != CDA_IDLE) return 0;
    CD_INDEX = 1;
    CD_REG2 = 0x1F; /* every interrupt type */
    if (CD_REG3 & 7) cdp_ack();
    s_async.state = state;
    send(cmd, params, n);
    I_MASK = I_MASK | IRQ_CDROM;
    return 1;
}

/* A(78h) CdAsyncSeekL(msf): msf points at minute, second, sector (BCD). */
u32 k_cd_async_seek_l(const u8* msf)
{
    if (!msf) return 0;
    return async_start(CDA_SEEK_LOC, 0x02, msf, 3);
}

/* A(7Ch) CdAsyncGetStatus(dst). */
u32 k_cd_async_get_status(u8* dst)
{
    if (!async_start(CDA_STATUS, 0x01, NULL, 0)) return 0;
    s_async.dst = dst;
    return 1;
}

/* A(81h) CdAsyncSetMode(mode). */
u32 k_cd_async_set_mode(u32 mode)
{
    const u8 m = (u8)mode;
    if (!async_start(CDA_ACK, 0x0E, &m, 1)) return 0;
    s_cd_mode = m;
    return 1;
}

/* A(7Eh) CdAsyncReadSector(count, dst, mode): Setmode, then ReadN (mode
   bit 8 clear) or ReadS; 0x918 bytes per sector with mode bit 4, 0x924 with
   bit 5, else 0x800. Reads from the position the last Setloc chose. */
u32 k_cd_async_read_sector(u32 count, void* dst, u32 mode)
{
    if (count == 0 || !dst || ((u32)dst & 3)) return 0;
    const u8 m = (u8)mode;
    if (!async_start(CDA_READ_MODE, 0x0E, &m, 1)) return 0;
    s_cd_mode = m;
    s_async.dst = dst;
    s_async.count = count;
    s_async.sector_bytes = (mode & 0x10) ? 0x918 : (mode & 0x20) ? 0x924 : 0x800;
    s_async.read_cmd = (mode & 0x100) ? 0x1B : 0x06;
    return 1;
}

/* A(94h) CdromGetInt5errCode(dst1, dst2): the first two bytes of the last
   error response. */
u32 k_cd_get_int5_code(u8* status, u8* code)
{
    if (status) *status = s_int5[0];
    if (code) *code = s_int5[1];
    return 0;
}

/* A(A2h) EnqueueCdIntr(), A(A3h) DequeueCdIntr(). */
u32 k_cd_enqueue_intr(void)
{
    k_dequeue_intr(0, &s_cd_element);
    s_cd_element.first = cd_irq;
    s_cd_element.second = NULL;
    return k_enqueue_intr(0, &s_cd_element);
}

u32 k_cd_dequeue_intr(void) { return k_dequeue_intr(0, &s_cd_element); }

/* --- Synchronous commands ------------------------------------------------------------
   The drive's interrupt is masked while they poll; an asynchronous command
   still running is let finish first (or given up when interrupts are off,
   so that it never could). */
static u32 sync_begin(void)
{
    if (s_async.state != CDA_IDLE) {
        const int irqs_on = (cop0_get_sr() & 0x401u) == 0x401u;
        for (u32 n = 0; irqs_on && n < CD_TIMEOUT && s_async.state != CDA_IDLE; n++) {
        }
        s_async.state = CDA_IDLE;
    }
    const u32 mask = I_MASK & IRQ_CDROM;
    I_MASK = I_MASK & ~IRQ_CDROM;
    return mask;
}

static void sync_end(u32 mask)
{
    if (mask) I_MASK = I_MASK | mask;
}

/* Drive start-up: acknowledge everything, Init, Demute, double speed; then
   identify the disc. 1 when a disc can be read. */
int cd_init(void)
{
    CdResponse r;
    const u32 mask = sync_begin();
    s_cd_ready = 0;
    volume_forget();
    cdp_ack();
    CD_INDEX = 1;
    CD_REG3 = 0x40; /* empty the parameter FIFO */
    CD_INDEX = 0;
    CD_REG3 = 0x00;
    MC_COM_DELAY = 0x00001325u;
    command(0x01, NULL, 0, &r);
    command(0x01, NULL, 0, &r);
    int ok = command2(0x0A, NULL, 0, &r) == 2;
    if (ok) command(0x0C, NULL, 0, &r);
    ok = ok && command2(0x1A, NULL, 0, &r) == 2; /* GetID: INT5 without a disc */
    const u8 mode = 0x80;
    ok = ok && command(0x0E, &mode, 1, &r) == 3;
    if (ok) {
        MC_CD_DELAY = 0x00020943u;
        MC_COM_DELAY = 0x0000132Cu;
        s_cd_mode = mode;
        s_cd_ready = 1;
    }
    sync_end(mask);
    return ok;
}

static int dma_reachable(const void* p) { return ((u32)p & 3) == 0 && ((u32)p & 0x1FFFFFFFu) < 0x800000u; }

/* Reads count 2048-byte sectors from lba into dst, which DMA must reach
   (word-aligned RAM). 1 on success. */
int cd_read_sectors(u32 lba, u32 count, void* dst)
{
    if (!s_cd_ready || !dma_reachable(dst)) return 0;
    if (count == 0) return 1;
    const u32 mask = sync_begin();
    CdResponse r;
    int ok = 1;
    if (s_cd_mode != 0x80) {
        const u8 mode = 0x80;
        ok = command(0x0E, &mode, 1, &r) == 3;
        if (ok) s_cd_mode = mode;
    }
    u32 done = 0;
    for (int attempt = 0; ok && attempt < 3 && done < count; attempt++) {
        const u32 a = lba + done + 150;
        const u8 loc[3] = {(u8)bcd(a / 4500), (u8)bcd(a / 75 % 60), (u8)bcd(a % 75)};
        if (command(0x02, loc, 3, &r) != 3) continue;
        if (command(0x06, NULL, 0, &r) != 3) continue;
        u8* p = dst;
        while (done < count) {
            if (note(cdp_wait(&r), &r) != 1) break;
            dma_from_drive(p + done * SECTOR, SECTOR);
            done++;
        }
        command2(0x09, NULL, 0, &r);
    }
    sync_end(mask);
    return done == count;
}

/* A(A5h) CdReadSector(count, lba, dst): count, or -1. */
s32 k_cd_read_sector(u32 count, u32 lba, void* dst)
{
    return cd_read_sectors(lba, count, dst) ? (s32)count : -1;
}

/* A(A6h) CdGetStatus(): the drive's status byte, or -1. */
s32 k_cd_get_status(void)
{
    CdResponse r;
    const u32 mask = sync_begin();
    const u32 t = command(0x01, NULL, 0, &r);
    sync_end(mask);
    return t == 3 && r.len ? r.bytes[0] : -1;
}

/* --- ISO9660 --------------------------------------------------------------------------
   The volume descriptor is read once per disc: the root directory, where
   the path table lies, and the disc's id (a sum over the path table). A
   directory is found through the path table, a file through the records
   of its directory's sectors. */
typedef struct Dir {
    u32 index; /* number in the path table, 1 = root */
    u32 lba;
    u32 sectors;
} Dir;

static struct {
    int ok;
    Dir root;
    u32 pt_lba, pt_size;
    u32 id;
} s_vol;
static Dir s_cwd;

/* The sector the kernel's buffer holds (~0: none, or not known). */
static u32 s_buf_lba = 0xFFFFFFFFu;

static void volume_forget(void)
{
    s_vol.ok = 0;
    s_buf_lba = 0xFFFFFFFFu;
}

static u32 sectors_of(u32 bytes)
{
    const u32 n = (bytes + SECTOR - 1) / SECTOR;
    return n == 0 ? 1 : n > MAX_DIR_SECTORS ? MAX_DIR_SECTORS : n;
}

int cd_read_buf(u32 lba)
{
    s_buf_lba = 0xFFFFFFFFu;
    if (!cd_read_sectors(lba, 1, g_cd_sector_buf)) return 0;
    s_buf_lba = lba;
    return 1;
}

static int volume_load(void)
{
    if (s_vol.ok) return 1;
    if (!cd_read_buf(16)) return 0;
    const u8* p = g_cd_sector_buf;
    if (p[0] != 1 || k_memcmp(p + 1, "CD001", 5) != 0) return 0;
    s_vol.root.index = 1;
    s_vol.root.lba = le32(p + 0x9C + 2);
    s_vol.root.sectors = sectors_of(le32(p + 0x9C + 10));
    s_vol.pt_lba = le32(p + 0x8C);
    s_vol.pt_size = le32(p + 0x84);
    /* The kernel keeps one sector of path table. */
    if (s_vol.pt_size > SECTOR) s_vol.pt_size = SECTOR;
    u32 id = 0;
    if (s_vol.pt_size && cd_read_buf(s_vol.pt_lba))
        for (u32 i = 0; i < s_vol.pt_size; i++) id = (id << 1 | id >> 31) + g_cd_sector_buf[i];
    s_vol.id = id;
    s_vol.ok = 1;
    s_cwd = s_vol.root;
    return 1;
}

/* Whether a path-table or record name equals one path component (any case). */
static int same_name(const u8* name, u32 len, const char* comp, u32 comp_len)
{
    if (len != comp_len) return 0;
    for (u32 i = 0; i < len; i++)
        if (k_toupper(name[i]) != k_toupper((u8)comp[i])) return 0;
    return 1;
}

/* Walks the path table from directory `from` down the components of
   path[0..len) ('\' separated). The table must be in the sector buffer. */
static int path_table_walk(u32 from, const char* path, u32 len, Dir* out)
{
    const u8* pt = g_cd_sector_buf;
    u32 cur = from, cur_lba = 0;
    u32 at = 0;
    while (at < len) {
        while (at < len && (path[at] == '\\' || path[at] == '/')) at++;
        if (at == len) break;
        u32 n = 0;
        while (at + n < len && path[at + n] != '\\' && path[at + n] != '/') n++;
        u32 found = 0;
        u32 off = 0;
        for (u32 num = 1; off + 8 <= s_vol.pt_size; num++) {
            const u32 nlen = pt[off];
            if (nlen == 0 || off + 8 + nlen > s_vol.pt_size) break;
            if (le16(pt + off + 6) == cur && num != cur && same_name(pt + off + 8, nlen, path + at, n)) {
                found = num;
                cur_lba = le32(pt + off + 2);
                break;
            }
            off += 8 + nlen + (nlen & 1);
        }
        if (!found) return 0;
        cur = found;
        at += n;
    }
    if (cur == from) return 0;
    out->index = cur;
    out->lba = cur_lba;
    return 1;
}

/* The directory that path names: absolute from the root when it starts
   with '\', else from the current directory. */
static int find_dir(const char* path, u32 len, Dir* out)
{
    if (!volume_load()) return 0;
    const Dir base = (len && (path[0] == '\\' || path[0] == '/')) ? s_vol.root : s_cwd;
    u32 i = 0;
    while (i < len && (path[i] == '\\' || path[i] == '/')) i++;
    if (i == len) {
        *out = base;
        return 1;
    }
    if (!s_vol.pt_size || !cd_read_buf(s_vol.pt_lba)) return 0;
    if (!path_table_walk(base.index, path, len, out)) return 0;
    /* The size is in the directory's own first record. */
    if (!cd_read_buf(out->lba)) return 0;
    const u8* rec = g_cd_sector_buf;
    out->sectors = rec[0] >= 34 ? sectors_of(le32(rec + 10)) : 1;
    return 1;
}

/* A record of a directory sector at off, checked against the sector. */
static const u8* record_at(u32 off, u32* len)
{
    if (off + 34 > SECTOR) return NULL;
    const u8* rec = g_cd_sector_buf + off;
    const u32 n = rec[0];
    if (n < 34 || off + n > SECTOR || 33u + rec[32] > n || rec[32] == 0) return NULL;
    *len = n;
    return rec;
}

/* Iterates over the records of a directory. */
typedef struct DirWalk {
    Dir dir;
    u32 sector, off;
} DirWalk;

/* The next record, or 0 at the end (or when the disc cannot be read). */
static const u8* dir_next(DirWalk* w)
{
    while (w->sector < w->dir.sectors) {
        const u32 lba = w->dir.lba + w->sector;
        if (s_buf_lba != lba && !cd_read_buf(lba)) return NULL;
        u32 len;
        const u8* rec = record_at(w->off, &len);
        if (!rec) {
            /* A zero length (or a record that does not fit) ends the sector. */
            w->sector++;
            w->off = 0;
            continue;
        }
        w->off += len;
        return rec;
    }
    return NULL;
}

/* The directory part and the last component of a path. */
static void split_path(const char* path, u32* dir_len, const char** name)
{
    const char* last = path;
    for (const char* p = path; *p; p++)
        if (*p == '\\' || *p == '/') last = p + 1;
    *dir_len = (u32)(last - path);
    *name = last;
}

/* Finds a file (or a directory) by its path. */
static int iso_lookup(const char* path, u32* lba, u32* size, u32* is_dir)
{
    u32 dir_len;
    const char* name;
    split_path(path, &dir_len, &name);
    const u32 name_len = (u32)k_strlen(name);
    if (name_len == 0) return 0;
    DirWalk w = {{0, 0, 0}, 0, 0};
    if (!find_dir(path, dir_len, &w.dir)) return 0;
    for (const u8* rec; (rec = dir_next(&w));) {
        const u8* n = rec + 33;
        const u32 nlen = rec[32];
        /* A name without ";" matches any version. */
        u32 cmp = nlen;
        if (!k_memchr(name, ';', (s32)name_len))
            for (u32 i = 0; i < nlen; i++)
                if (n[i] == ';') {
                    cmp = i;
                    break;
                }
        if (!same_name(n, cmp, name, name_len)) continue;
        *lba = le32(rec + 2);
        *size = le32(rec + 10);
        *is_dir = (rec[25] & 2) != 0;
        return 1;
    }
    return 0;
}

static const char* skip_device(const char* path)
{
    const char* colon = k_strchr(path, ':');
    return colon ? colon + 1 : path;
}

/* A file's first sector and size by its path (with or without "cdrom:"). */
int cd_find_file(const char* path, u32* lba, u32* size)
{
    u32 is_dir;
    return iso_lookup(skip_device(path), lba, size, &is_dir) && !is_dir;
}

/* A(A4h) CdGetLbn(name): the file's first sector, or -1. */
s32 k_cd_get_lbn(const char* name)
{
    u32 lba, size;
    return name && cd_find_file(name, &lba, &size) ? (s32)lba : -1;
}

/* --- The "cdrom:" device ------------------------------------------------------------------ */
s32 dev_cd_open(Fcb* f, const char* path, u32 mode)
{
    (void)mode;
    if (f->port != 0) return fcb_fail(f, ERR_BAD_PORT);
    u32 lba, size, is_dir;
    if (!iso_lookup(path, &lba, &size, &is_dir) || is_dir) return fcb_fail(f, ERR_NOT_FOUND);
    f->first = lba;
    f->size = size;
    f->pos = 0;
    f->port = s_vol.id;
    return 0;
}

/* Reads from the current position: whole sectors straight into the
   program's buffer when they fit it, the rest through the kernel's sector
   buffer, never more than len bytes and never past the end of the file. */
s32 dev_cd_read(Fcb* f, void* dst, s32 len)
{
    if (f->pos >= f->size) return fcb_fail(f, ERR_INVALID);
    u32 left = (u32)len < f->size - f->pos ? (u32)len : f->size - f->pos;
    u8* d = dst;
    const u32 total = left;
    while (left) {
        const u32 sector = f->first + f->pos / SECTOR;
        const u32 off = f->pos % SECTOR;
        u32 n;
        if (off == 0 && left >= SECTOR && dma_reachable(d)) {
            n = left / SECTOR;
            if (!cd_read_sectors(sector, n, d)) return fcb_fail(f, ERR_GENERAL);
            n *= SECTOR;
        } else {
            if (!cd_read_buf(sector)) return fcb_fail(f, ERR_GENERAL);
            n = SECTOR - off < left ? SECTOR - off : left;
            k_memcpy(d, g_cd_sector_buf + off, (s32)n);
        }
        d += n;
        f->pos += n;
        left -= n;
    }
    return (s32)total;
}

s32 dev_cd_close(Fcb* f)
{
    (void)f;
    return 0;
}

static s32 dev_cd_write(Fcb* f, const void* src, s32 len)
{
    (void)f;
    (void)src;
    (void)len;
    return 0;
}

/* firstfile/nextfile: the search's directory, position and pattern. */
static struct {
    DirWalk walk;
    char pattern[24];
} s_find;

static DirEntry* find_next(Fcb* f, DirEntry* d)
{
    for (const u8* rec; (rec = dir_next(&s_find.walk));) {
        const u32 nlen = rec[32];
        const char* name = (const char*)rec + 33;
        if (nlen == 1 && (u8)name[0] <= 1) continue; /* the directory itself and its parent */
        if (!name_match(s_find.pattern, name, nlen)) continue;
        const u32 n = nlen < sizeof d->name - 1 ? nlen : sizeof d->name - 1;
        k_memcpy(d->name, name, (s32)n);
        d->name[n] = 0;
        d->attr = 0;
        d->size = le32(rec + 10);
        d->next = NULL;
        d->sector = le32(rec + 2);
        d->reserved = 0;
        return d;
    }
    (void)f;
    return NULL;
}

DirEntry* dev_cd_firstfile(Fcb* f, const char* path, DirEntry* d)
{
    u32 dir_len;
    const char* name;
    split_path(path, &dir_len, &name);
    s_find.walk.sector = s_find.walk.off = 0;
    if (!find_dir(path, dir_len, &s_find.walk.dir)) {
        fcb_fail(f, ERR_NOT_FOUND);
        return NULL;
    }
    k_strncpy(s_find.pattern, *name ? name : "*", sizeof s_find.pattern - 1);
    s_find.pattern[sizeof s_find.pattern - 1] = 0;
    return find_next(f, d);
}

DirEntry* dev_cd_nextfile(Fcb* f, DirEntry* d) { return find_next(f, d); }

/* cd(path): the directory later relative names start from; the path table
   is read again. */
s32 dev_cd_chdir(Fcb* f, const char* path)
{
    volume_forget();
    Dir d;
    if (!find_dir(path, (u32)k_strlen(path), &d)) return fcb_fail(f, ERR_NOT_FOUND);
    s_cwd = d;
    return 0;
}

/* Whether a disc with this file system can be read. */
static s32 dev_cd_testdevice(Fcb* f, const char* path)
{
    (void)path;
    return volume_load() ? 0 : fcb_fail(f, ERR_GENERAL);
}

static const Dcb s_cdrom_dcb = {
    "cdrom", 0x14, SECTOR, "CD-ROM", NULL, dev_cd_open, NULL, dev_cd_close, NULL, dev_cd_read, dev_cd_write,
    NULL, NULL, dev_cd_firstfile, dev_cd_nextfile, NULL, dev_cd_chdir, NULL, NULL, dev_cd_testdevice,
};

/* A(96h) AddCDROMDevice(). */
u32 k_add_cdrom_device(void) { return k_add_drv(&s_cdrom_dcb); }

/* A(54h)/A(71h) _96_init(): the drive started, the disc's file system read
   afresh, the drive's interrupt handler in its chain. A(95h) is the drive
   part alone. */
u32 k_96_init(void)
{
    s_async.state = CDA_IDLE;
    k_cd_enqueue_intr();
    cd_init();
    return 0;
}

u32 k_cd_init_sub(void)
{
    cd_init();
    return 0;
}

/* A(56h)/A(72h) _96_remove(). */
u32 k_96_remove(void)
{
    k_cd_dequeue_intr();
    return 0;
}
