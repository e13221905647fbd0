/* Files and devices: the device table (DCBs) and the open files (FCBs) at
   the addresses the table of tables gives, the file functions over them
   (A(00h)..A(09h) = B(32h)..B(3Bh), B(40h)..B(49h), B(54h), B(55h),
   B(59h)), the TTY devices and the device installation (C(12h), C(13h),
   C(1Bh), A(96h)..A(99h)).

   A file name is a device name in lower case, an optional hexadecimal port
   number, a colon and the device's own path: "cdrom:\DIR\FILE.EXT;1",
   "bu00:NAME", "tty00:". Every call that fails leaves its error number in
   the file's FCB (B(55h)) and in the last-error word (B(54h)). */
#include "bios.h"

static Fcb s_fcb[FCB_COUNT];
static Dcb s_dcb[DCB_COUNT];
static u32 s_errno;

/* The one FCB that functions working on a path rather than an open file
   (cd, format, rename, erase, undelete, firstfile, testdevice) borrow, and
   the search that firstfile2 started and nextfile continues. */
static Fcb s_scratch[2];
static Fcb s_search_fcb;
static Dcb* s_search_dcb;

void k_set_errno(u32 e) { s_errno = e; }

s32 fcb_fail(Fcb* f, u32 err)
{
    f->error = err;
    return -1;
}

static Fcb* fcb_of(s32 fd)
{
    if ((u32)fd >= FCB_COUNT || s_fcb[fd].status == 0) {
        s_errno = ERR_BAD_HANDLE;
        return NULL;
    }
    return &s_fcb[fd];
}

/* The error of a call that failed on f: the device's own, or "general". */
static s32 failed(Fcb* f)
{
    if (f->error == 0) f->error = ERR_GENERAL;
    s_errno = f->error;
    return -1;
}

/* A call refused before the device saw it. */
static s32 refuse(Fcb* f, u32 err)
{
    f->error = err;
    return failed(f);
}

/* The answer of a function on a path: 1, or 0 with the error noted. */
static s32 path_result(Fcb* f, s32 r)
{
    if (r >= 0) return 1;
    failed(f);
    return 0;
}

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* The device a name begins with; its port number and the rest of the name. */
static Dcb* find_device(const char* path, u32* port, const char** rest)
{
    char name[12];
    u32 n = 0;
    if (!path) return NULL;
    const char* p = path;
    while (*p >= 'a' && *p <= 'z') {
        if (n == sizeof name - 1) return NULL;
        name[n++] = *p++;
    }
    name[n] = 0;
    u32 num = 0, digits = 0;
    for (int d; (d = hex_digit(*p)) >= 0; p++) {
        if (++digits > 2) return NULL;
        num = num * 16 + (u32)d;
    }
    if (n == 0 || *p != ':') return NULL;
    for (u32 i = 0; i < DCB_COUNT; i++) {
        if (s_dcb[i].name && k_strcmp(s_dcb[i].name, name) == 0) {
            *port = num;
            *rest = p + 1;
            return &s_dcb[i];
        }
    }
    return NULL;
}

/* A borrowed FCB for the device that path names, or 0 (error set). */
static Fcb* borrow(const char* path, const char** rest, Fcb* f)
{
    u32 port;
    Dcb* d = find_device(path, &port, rest);
    if (!d) {
        s_errno = ERR_UNKNOWN_DEVICE;
        return NULL;
    }
    k_memset(f, 0, sizeof *f);
    f->status = 3;
    f->port = port;
    f->dev_flags = d->flags;
    f->dcb = d;
    f->number = 0xFF;
    return f;
}

/* --- The file functions ------------------------------------------------------------- */

/* A(00h) open(name, mode): fd 0..15 or -1. */
s32 k_open(const char* name, u32 mode)
{
    u32 port;
    const char* rest;
    Dcb* d = find_device(name, &port, &rest);
    if (!d) {
        s_errno = ERR_UNKNOWN_DEVICE;
        return -1;
    }
    if ((mode & 3) == 0) {
        s_errno = ERR_INVALID;
        return -1;
    }
    s32 fd = 0;
    while (fd < FCB_COUNT && s_fcb[fd].status != 0) fd++;
    if (fd == FCB_COUNT) {
        s_errno = ERR_NO_HANDLE;
        return -1;
    }
    Fcb* f = &s_fcb[fd];
    k_memset(f, 0, sizeof *f);
    f->status = mode;
    f->port = port;
    f->dev_flags = d->flags;
    f->dcb = d;
    f->number = (u32)fd;
    if (!d->open || d->open(f, rest, mode) < 0) {
        failed(f);
        f->status = 0;
        return -1;
    }
    return fd;
}

/* A(01h) lseek(fd, offset, whence): whence 0 from the start, 1 from the
   current position. No end-of-file check: reads there fail. */
s32 k_lseek(s32 fd, s32 offset, s32 whence)
{
    Fcb* f = fcb_of(fd);
    if (!f) return -1;
    if (whence == 0) f->pos = (u32)offset;
    else if (whence == 1) f->pos += (u32)offset;
    else return refuse(f, ERR_INVALID);
    return (s32)f->pos;
}

/* A(02h) read(fd, dst, len): the bytes read, or -1. */
s32 k_read(s32 fd, void* dst, s32 len)
{
    Fcb* f = fcb_of(fd);
    if (!f) return -1;
    if (len < 0) return refuse(f, ERR_INVALID);
    f->error = 0;
    s32 r = -1;
    if (f->dcb->read) {
        r = f->dcb->read(f, dst, len);
    } else if (f->dcb->in_out) {
        f->xfer_addr = (u32)dst;
        f->xfer_len = (u32)len;
        r = f->dcb->in_out(f, TTY_IN);
    }
    return r < 0 ? failed(f) : r;
}

/* A(03h) write(fd, src, len): the bytes written, or -1. */
s32 k_write(s32 fd, const void* src, s32 len)
{
    Fcb* f = fcb_of(fd);
    if (!f) return -1;
    if (len < 0) return refuse(f, ERR_INVALID);
    f->error = 0;
    s32 r = -1;
    if (f->dcb->write) {
        r = f->dcb->write(f, src, len);
    } else if (f->dcb->in_out) {
        f->xfer_addr = (u32)src;
        f->xfer_len = (u32)len;
        r = f->dcb->in_out(f, TTY_OUT);
    }
    return r < 0 ? failed(f) : r;
}

/* A(04h) close(fd): fd, or -1. */
s32 k_close(s32 fd)
{
    Fcb* f = fcb_of(fd);
    if (!f) return -1;
    f->error = 0;
    const s32 r = f->dcb->close ? f->dcb->close(f) : 0;
    f->status = 0;
    return r < 0 ? failed(f) : fd;
}

/* A(05h) ioctl(fd, cmd, arg): only devices with an ioctl function take it. */
s32 k_ioctl(s32 fd, u32 cmd, u32 arg)
{
    Fcb* f = fcb_of(fd);
    if (!f) return -1;
    if (!f->dcb->ioctl) return refuse(f, ERR_INVALID);
    const s32 r = f->dcb->ioctl(f, cmd, arg);
    return r < 0 ? failed(f) : r;
}

/* A(07h) isatty(fd): bit 1 of the device's flags (the serial console). */
s32 k_isatty(s32 fd)
{
    Fcb* f = fcb_of(fd);
    return f ? (s32)((f->dev_flags >> 1) & 1) : 0;
}

/* A(06h) exit(code) is in kernel_system.c. */

/* B(40h) cd(path): 1, or 0. */
s32 k_cd(const char* path)
{
    const char* rest;
    Fcb* f = borrow(path, &rest, &s_scratch[0]);
    if (!f) return 0;
    if (!f->dcb->cd) return path_result(f, refuse(f, ERR_INVALID));
    return path_result(f, f->dcb->cd(f, rest));
}

/* B(41h) format(device): 1, or 0. */
s32 k_format(const char* device)
{
    const char* rest;
    Fcb* f = borrow(device, &rest, &s_scratch[0]);
    if (!f) return 0;
    if (!f->dcb->format) return path_result(f, refuse(f, ERR_INVALID));
    return path_result(f, f->dcb->format(f));
}

/* B(42h) firstfile2(pattern, entry): the first entry matching, or 0;
   B(43h) nextfile(entry) the next one of the same search. */
DirEntry* k_firstfile(const char* pattern, DirEntry* entry)
{
    const char* rest;
    s_search_dcb = NULL;
    Fcb* f = borrow(pattern, &rest, &s_search_fcb);
    if (!f || !entry) return NULL;
    if (!f->dcb->firstfile) {
        refuse(f, ERR_INVALID);
        return NULL;
    }
    DirEntry* r = f->dcb->firstfile(f, rest, entry);
    if (!r) {
        if (f->error) failed(f);
        return NULL;
    }
    s_search_dcb = f->dcb;
    return r;
}

DirEntry* k_nextfile(DirEntry* entry)
{
    if (!s_search_dcb || !s_search_dcb->nextfile || !entry) return NULL;
    DirEntry* r = s_search_dcb->nextfile(&s_search_fcb, entry);
    if (!r) {
        if (s_search_fcb.error) failed(&s_search_fcb);
        s_search_dcb = NULL;
    }
    return r;
}

/* B(44h) rename(old, new): both names on the same device and port. */
s32 k_rename(const char* from, const char* to)
{
    const char *r1, *r2;
    Fcb* a = borrow(from, &r1, &s_scratch[0]);
    if (!a) return 0;
    Fcb* b = borrow(to, &r2, &s_scratch[1]);
    if (!b) return 0;
    if (a->dcb != b->dcb || a->port != b->port) return path_result(a, refuse(a, ERR_CROSS_DEVICE));
    if (!a->dcb->rename) return path_result(a, refuse(a, ERR_INVALID));
    return path_result(a, a->dcb->rename(a, r1, b, r2));
}

/* B(45h) erase(name) and B(46h) undelete(name): 1, or 0. */
s32 k_erase(const char* name)
{
    const char* rest;
    Fcb* f = borrow(name, &rest, &s_scratch[0]);
    if (!f) return 0;
    if (!f->dcb->erase) return path_result(f, refuse(f, ERR_INVALID));
    return path_result(f, f->dcb->erase(f, rest));
}

s32 k_undelete(const char* name)
{
    const char* rest;
    Fcb* f = borrow(name, &rest, &s_scratch[0]);
    if (!f) return 0;
    if (!f->dcb->undelete) return path_result(f, refuse(f, ERR_INVALID));
    return path_result(f, f->dcb->undelete(f, rest));
}

/* B(59h) testdevice(name): 1 when the device answers (a device without a
   test, the TTY, always does). */
s32 k_testdevice(const char* name)
{
    const char* rest;
    Fcb* f = borrow(name, &rest, &s_scratch[0]);
    if (!f) return 0;
    if (!f->dcb->testdevice) return 1;
    return path_result(f, f->dcb->testdevice(f, rest));
}

/* The size of an open file (the loader's bounds). */
u32 file_size(s32 fd) { return (u32)fd < FCB_COUNT && s_fcb[fd].status ? s_fcb[fd].size : 0; }

/* B(54h) _get_errno(): the last error of any file call. */
u32 k_get_errno(void) { return s_errno; }

/* B(55h) _get_error(fd): the last error of that file, -1 for a bad handle. */
u32 k_get_error(s32 fd)
{
    if ((u32)fd >= FCB_COUNT || s_fcb[fd].status == 0) return 0xFFFFFFFFu;
    return s_fcb[fd].error;
}

/* --- The device table ------------------------------------------------------------------ */

/* B(47h) AddDrv(info): the device copied into the first free DCB; 1, or 0
   when the table is full. */
u32 k_add_drv(const Dcb* info)
{
    if (!info || !info->name) return 0;
    for (u32 i = 0; i < DCB_COUNT; i++) {
        if (s_dcb[i].name) continue;
        k_memcpy(&s_dcb[i], info, sizeof(Dcb));
        return 1;
    }
    return 0;
}

/* B(48h) DelDrv(name): 1 when a device of that name was removed. Files
   open on it stay open but can no longer be used. */
u32 k_del_drv(const char* name)
{
    for (u32 i = 0; i < DCB_COUNT; i++) {
        if (!s_dcb[i].name || k_strcmp(s_dcb[i].name, name) != 0) continue;
        for (u32 fd = 0; fd < FCB_COUNT; fd++)
            if (s_fcb[fd].dcb == &s_dcb[i]) s_fcb[fd].status = 0;
        k_memset(&s_dcb[i], 0, sizeof(Dcb));
        return 1;
    }
    return 0;
}

/* B(49h) PrintInstalledDevices(). */
void k_print_installed_devices(void)
{
    for (u32 i = 0; i < DCB_COUNT; i++)
        if (s_dcb[i].name) k_printf("\t%s:\t%s\n", s_dcb[i].name, s_dcb[i].desc ? s_dcb[i].desc : "");
}

/* --- TTY ---------------------------------------------------------------------------------
   The serial console: characters go to the transmit register of the
   expansion port's serial line, which the host shows as the guest's TTY.
   There is no input line. The dummy console takes the characters and drops
   them. */
void tty_port_out(u8 c) { IO8(0x2023) = c; }

static s32 tty_open(Fcb* f, const char* path, u32 mode)
{
    (void)f;
    (void)path;
    (void)mode;
    return 0;
}

static s32 tty_read(Fcb* f, void* dst, s32 len)
{
    (void)f;
    (void)dst;
    (void)len;
    return 0;
}

static s32 tty_write(Fcb* f, const void* src, s32 len)
{
    const u8* s = src;
    if (f->dcb->flags & 2)
        for (s32 i = 0; i < len; i++) tty_port_out(s[i]);
    return len;
}

/* The console's in/out entry: the transfer address and length in the FCB. */
s32 dev_tty_in_out(Fcb* f, u32 cmd)
{
    if (cmd == TTY_IN) return tty_read(f, (void*)f->xfer_addr, (s32)f->xfer_len);
    if (cmd == TTY_OUT) return tty_write(f, (const void*)f->xfer_addr, (s32)f->xfer_len);
    return fcb_fail(f, ERR_INVALID);
}

s32 dev_tty_init(void) { return 0; }
s32 dev_tty_open(Fcb* f, const char* path, u32 mode) { return tty_open(f, path, mode); }
s32 dev_tty_ioctl(Fcb* f, u32 cmd, u32 arg)
{
    (void)cmd;
    (void)arg;
    return fcb_fail(f, ERR_INVALID);
}

static const Dcb s_console_tty = {
    "tty", 0x03, 1, "CONSOLE", dev_tty_init, tty_open, dev_tty_in_out, NULL, dev_tty_ioctl,
    tty_read, tty_write, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
};
static const Dcb s_dummy_tty = {
    "tty", 0x01, 1, "CONSOLE", dev_tty_init, tty_open, dev_tty_in_out, NULL, dev_tty_ioctl,
    tty_read, tty_write, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
};

/* A(98h) AddDuartTtyDevice(), A(99h) add_nullcon_driver(). */
u32 k_add_console_tty(void) { return k_add_drv(&s_console_tty); }
u32 k_add_dummy_tty(void) { return k_add_drv(&s_dummy_tty); }

/* C(13h) FlushStdInOutPut(): fd 0 and fd 1 closed and opened again. */
void k_flush_std_in_out(void)
{
    s_fcb[0].status = 0;
    s_fcb[1].status = 0;
    k_open("tty00:", 1);
    k_open("tty00:", 2);
}

/* C(1Bh) KernelRedirect(flag): 0 the dummy console, 1 the serial console,
   anything else no console at all. */
void k_kernel_redirect(u32 flag)
{
    k_del_drv("tty");
    if (flag == 0) k_add_dummy_tty();
    else if (flag == 1) k_add_console_tty();
    k_flush_std_in_out();
}

/* C(12h) InstallDevices(ttyflag): empty tables, the console, the CD-ROM
   and the memory cards. */
void k_install_devices(u32 ttyflag)
{
    k_memset(s_fcb, 0, sizeof s_fcb);
    k_memset(s_dcb, 0, sizeof s_dcb);
    KCELL(0x140) = (u32)s_fcb;
    KCELL(0x144) = sizeof s_fcb;
    KCELL(0x150) = (u32)s_dcb;
    KCELL(0x154) = sizeof s_dcb;
    s_search_dcb = NULL;
    s_errno = 0;
    k_kernel_redirect(ttyflag);
    k_add_cdrom_device();
    k_add_card_device();
}

/* --- Names -------------------------------------------------------------------------------
   Wildcards of firstfile2: '?' is any one character, '*' the rest of the
   name. Letters compare without regard to case. A pattern without a ";"
   version also matches a name that has one. */
int name_match(const char* pattern, const char* name, u32 name_len)
{
    u32 i = 0;
    for (; *pattern; pattern++, i++) {
        if (*pattern == '*') return 1;
        if (i >= name_len) return 0;
        if (*pattern == '?') continue;
        if (k_toupper((u8)*pattern) != k_toupper((u8)name[i])) return 0;
    }
    return i == name_len || name[i] == ';';
}
