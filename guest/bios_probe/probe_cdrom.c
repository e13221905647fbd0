/* The "cdrom:" device: the root listed with firstfile/nextfile,
   \DATA\FILE.BIN read whole into PROBE_DATA in two pieces (the test compares
   it with the file), reads at the end and after a seek, a read into a
   buffer with a guard word behind it, relative names after cd, and the
   errors of names that are not there. The same program runs on damaged
   discs, where the answers are the documented failures. */
#include "bios_calls.h"
#include "probe_slots.h"

#define R ((volatile u32*)PROBE_RESULTS)
#define DATA ((u8*)PROBE_DATA)
#define GUARD 0x3C6EF372u
#define REST_MAX 0x20000

static struct {
    BiosDirEntry e;
    u32 guard;
} s_entry;

static struct {
    u8 bytes[100];
    u32 guard;
} s_small;

/* Appends "NAME;size," to the text area. */
static char* s_text = (char*)PROBE_TEXT;

static void note_entry(const BiosDirEntry* e)
{
    char line[48];
    u32 n = 0;
    for (u32 i = 0; i < sizeof e->name && e->name[i]; i++) line[n++] = e->name[i];
    line[n] = 0;
    bios_strcat(s_text, line);
    char size[16];
    u32 v = e->size, k = 0;
    char digits[12];
    do {
        digits[k++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    size[0] = '/';
    for (u32 i = 0; i < k; i++) size[1 + i] = digits[k - 1 - i];
    size[1 + k] = ',';
    size[2 + k] = 0;
    bios_strcat(s_text, size);
}

/* The asynchronous drive calls, each ended by its event (F0000003, spec
   0x20 done or 0x8000 error), then a synchronous read after them. */
static u32 s_sectors[3 * 512];

static u32 bcd(u32 v) { return ((v / 10) << 4) | (v % 10); }

static u32 wait_cd(u32 done, u32 error, u32 vblank)
{
    for (u32 n = 0; n < 240; n++) {
        if (bios_test_event(done)) return 1;
        if (bios_test_event(error)) return 0;
        bios_wait_event(vblank);
    }
    return 0;
}

static void async_calls(u32 lba)
{
    bios_enter_critical();
    const u32 done = bios_open_event(0xF0000003u, 0x20, 0x2000, 0);
    const u32 error = bios_open_event(0xF0000003u, 0x8000, 0x2000, 0);
    const u32 vblank = bios_open_event(0xF2000003u, 0x0002, 0x2000, 0);
    bios_enable_event(done);
    bios_enable_event(error);
    bios_enable_event(vblank);
    bios_exit_critical();

    u8 status = 0;
    R[CDF_ASYNC_STATUS] = bios_cd_async_get_status(&status) && wait_cd(done, error, vblank) && (status & 0x02) != 0;
    const u32 a = lba + 150;
    const u8 msf[3] = {(u8)bcd(a / 4500), (u8)bcd(a / 75 % 60), (u8)bcd(a % 75)};
    R[CDF_ASYNC_SEEK] = bios_cd_async_seek_l(msf) && wait_cd(done, error, vblank);
    R[CDF_ASYNC_READ] = bios_cd_async_read_sector(2, s_sectors, 0x80) && wait_cd(done, error, vblank) &&
                        bios_memcmp(s_sectors, DATA, 4096) == 0;
    R[CDF_SYNC_AFTER] = bios_cd_read_sector(1, lba + 2, s_sectors + 1024) == 1 &&
                        bios_memcmp(s_sectors + 1024, DATA + 4096, 2048) == 0;
    bios_close_event(done);
    bios_close_event(error);
    bios_close_event(vblank);
}

int main(void)
{
    for (u32 i = 0; i < PROBE_SLOTS; i++) R[i] = 0xDEADBEEFu;
    s_text[0] = 0;
    s_entry.guard = GUARD;

    u32 count = 0;
    for (BiosDirEntry* e = bios_firstfile("cdrom:\\*", &s_entry.e); e && count < 64; e = bios_nextfile(e)) {
        note_entry(e);
        count++;
    }
    R[CDF_COUNT] = count;

    const s32 fd = bios_open("cdrom:\\DATA\\FILE.BIN;1", 1);
    R[CDF_FD] = (u32)fd;
    const s32 n1 = bios_read(fd, DATA, 1000);
    const s32 n2 = bios_read(fd, DATA + 1000, REST_MAX);
    R[CDF_READ1] = (u32)n1;
    R[CDF_READ2] = (u32)n2;
    R[CDF_TOTAL] = (n1 > 0 ? (u32)n1 : 0) + (n2 > 0 ? (u32)n2 : 0);
    u8 tmp[16];
    R[CDF_EOF] = (u32)bios_read(fd, tmp, 16);
    R[CDF_EOF_ERR] = bios_get_error(fd);
    R[CDF_SEEK] = (u32)bios_lseek(fd, 5000, 0);
    R[CDF_SEEK_OK] = bios_read(fd, tmp, 10) == 10 && bios_memcmp(tmp, DATA + 5000, 10) == 0;
    s_small.guard = GUARD;
    bios_lseek(fd, 0, 0);
    bios_read(fd, s_small.bytes, sizeof s_small.bytes);
    R[CDF_GUARD] = s_small.guard == GUARD && s_entry.guard == GUARD;
    u8* scratch = (u8*)0x1F800000u;
    bios_lseek(fd, 0, 0);
    R[CDF_SCRATCHPAD] = bios_read(fd, scratch, 1024) == 1024 && bios_memcmp(scratch, DATA, 1024) == 0;
    R[CDF_CLOSE] = bios_close(fd) == fd;

    R[CDF_MISSING] = (u32)bios_open("cdrom:\\NOPE.BIN;1", 1);
    R[CDF_MISSING_ERR] = bios_get_errno();
    R[CDF_BAD_DEVICE] = (u32)bios_open("nodev:X", 1);
    R[CDF_BAD_DEVICE_ERR] = bios_get_errno();
    R[CDF_TESTDEVICE] = bios_testdevice("cdrom:") == 1 && bios_testdevice("nodev:") == 0;

    const s32 lower = bios_open("cdrom:\\data\\file.bin;1", 1);
    R[CDF_LOWER] = (u32)lower;
    if (lower >= 0) bios_close(lower);

    R[CDF_PATTERN] = bios_firstfile("cdrom:\\DATA\\*.BIN", &s_entry.e) ? s_entry.e.size : 0xFFFFFFFFu;
    R[CDF_SIZE] = s_entry.e.size;
    R[CDF_LBN] = (u32)bios_cd_get_lbn("\\DATA\\FILE.BIN;1");

    async_calls((u32)R[CDF_LBN]);

    R[CDF_CD_MISSING] = (u32)bios_cd("cdrom:\\NOPE");
    R[CDF_CD] = (u32)bios_cd("cdrom:\\DATA");
    const s32 rel = bios_open("cdrom:FILE.BIN;1", 1);
    R[CDF_RELATIVE] = (u32)rel;
    if (rel >= 0) bios_close(rel);

    R[PROBE_DONE] = PROBE_DONE_MAGIC;
    for (;;) {
    }
    return 0;
}
