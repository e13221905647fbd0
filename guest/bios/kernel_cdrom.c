/* The CD-ROM drive as the kernel uses it: commands by polling the interrupt
   flags (the drive's interrupt stays masked), sectors by DMA, the ISO9660
   directories, and loading a PS-X EXE. */
#include "bios.h"
#include "cd_poll.h"

#define CD_TIMEOUT 8000000u

u8 g_cd_sector_buf[2048] __attribute__((aligned(4)));
static int s_cd_ready;

static u32 bcd(u32 v) { return ((v / 10) << 4) | (v % 10); }

/* Drive start-up: acknowledge everything, Init, Demute, double speed; then
   identify the disc. 1 when a disc can be read. */
int cd_init(void)
{
    CdResponse r;
    s_cd_ready = 0;
    cdp_ack();
    CD_INDEX = 1;
    CD_REG3 = 0x40; /* empty the parameter FIFO */
    CD_INDEX = 0;
    CD_REG3 = 0x00;
    MC_COM_DELAY = 0x00001325u;
    cdp_command(0x01, NULL, 0, &r);
    cdp_command(0x01, NULL, 0, &r);
    if (cdp_command2(0x0A, NULL, 0, &r) != 2) return 0;
    cdp_command(0x0C, NULL, 0, &r);
    if (cdp_command2(0x1A, NULL, 0, &r) != 2) return 0; /* GetID: INT5 without a disc */
    const u8 mode = 0x80;
    if (cdp_command(0x0E, &mode, 1, &r) != 3) return 0;
    MC_CD_DELAY = 0x00020943u;
    MC_COM_DELAY = 0x0000132Cu;
    s_cd_ready = 1;
    return 1;
}

static void cd_dma_sector(void* dst)
{
    CD_INDEX = 0;
    CD_REG3 = 0x00;
    CD_REG3 = 0x80; /* want the sector's data */
    DMA_DPCR = DMA_DPCR | 0x8000u;
    DMA_MADR(DMA_CDROM) = (u32)dst & 0x00FFFFFFu;
    DMA_BCR(DMA_CDROM) = 0x00010200u; /* 512 words */
    DMA_CHCR(DMA_CDROM) = 0x11000000u;
    for (u32 n = 0; n < CD_TIMEOUT && (DMA_CHCR(DMA_CDROM) & DMA_BUSY); n++) {
    }
    CD_REG3 = 0x00;
}

/* Reads count 2048-byte sectors from lba into dst (word-aligned). 1 on success. */
int cd_read_sectors(u32 lba, u32 count, void* dst)
{
    if (!s_cd_ready || ((u32)dst & 3)) return 0;
    if (count == 0) return 1;
    CdResponse r;
    for (int attempt = 0; attempt < 3; attempt++) {
        const u32 a = lba + 150;
        const u8 loc[3] = {(u8)bcd(a / 4500), (u8)bcd(a / 75 % 60), (u8)bcd(a % 75)};
        if (cdp_command(0x02, loc, 3, &r) != 3) continue;
        if (cdp_command(0x06, NULL, 0, &r) != 3) continue;
        u8* p = dst;
        u32 done = 0;
        while (done < count) {
            if (cdp_wait(&r) != 1) break;
            cd_dma_sector(p + done * 2048);
            done++;
        }
        cdp_command2(0x09, NULL, 0, &r);
        if (done == count) return 1;
    }
    return 0;
}

static u32 le32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((u32)p[3] << 24); }

/* Compares a directory record's name with one path component, ignoring
   case; a component without ";" matches any version. */
static int name_matches(const u8* rec, const char* want, u32 want_len)
{
    const u32 n = rec[32];
    const char* name = (const char*)rec + 33;
    u32 i = 0;
    for (; i < want_len && i < n; i++)
        if (k_toupper((unsigned char)name[i]) != k_toupper((unsigned char)want[i])) return 0;
    if (i != want_len) return 0;
    return i == n || (name[i] == ';' && !k_memchr(want, ';', (s32)want_len));
}

/* Finds one name in the directory at (lba, size). */
static int dir_lookup(u32 dir_lba, u32 dir_size, const char* want, u32 want_len, u32* lba, u32* size, u32* is_dir)
{
    const u32 sectors = (dir_size + 2047) / 2048;
    for (u32 s = 0; s < sectors && s < 16; s++) {
        if (!cd_read_sectors(dir_lba + s, 1, g_cd_sector_buf)) return 0;
        for (u32 off = 0; off + 33 < 2048;) {
            const u8* rec = g_cd_sector_buf + off;
            const u32 len = rec[0];
            if (len == 0) break; /* the rest of this sector is empty */
            if (len < 34 || off + len > 2048) break;
            if (rec[32] + 33u <= len && name_matches(rec, want, want_len)) {
                *lba = le32(rec + 2);
                *size = le32(rec + 10);
                *is_dir = (rec[25] & 2) != 0;
                return 1;
            }
            off += len;
        }
    }
    return 0;
}

/* Finds a file by its path ("\DIR\NAME.EXT;1", with or without the "cdrom:"
   device and the leading backslash). */
int cd_find_file(const char* path, u32* lba, u32* size)
{
    if (!cd_read_sectors(16, 1, g_cd_sector_buf)) return 0;
    if (g_cd_sector_buf[0] != 1 || k_memcmp(g_cd_sector_buf + 1, "CD001", 5) != 0) return 0;
    u32 dlba = le32(g_cd_sector_buf + 0x9C + 2);
    u32 dsize = le32(g_cd_sector_buf + 0x9C + 10);

    const char* colon = k_strchr(path, ':');
    if (colon) path = colon + 1;
    u32 is_dir = 1;
    while (*path) {
        while (*path == '\\' || *path == '/') path++;
        if (!*path) break;
        u32 n = 0;
        while (path[n] && path[n] != '\\' && path[n] != '/') n++;
        if (!is_dir || !dir_lookup(dlba, dsize, path, n, &dlba, &dsize, &is_dir)) return 0;
        path += n;
    }
    if (is_dir) return 0;
    *lba = dlba;
    *size = dsize;
    return 1;
}

static int in_user_ram(u32 addr, u32 size)
{
    const u32 phys = addr & 0x1FFFFFFFu;
    return phys >= 0x10000u && phys <= 0x200000u && size <= 0x200000u - phys;
}

/* Loads a PS-X EXE: header checks, then the image to t_addr. The image must
   lie in user RAM and within the file: a bad header never overwrites the
   kernel. Returns 1, or 0 (not found), -1 (not an executable), -2 (bad
   layout), -3 (read error). */
int cd_load_exe(const char* path, ExeHeader* h)
{
    u32 lba, size;
    if (!cd_find_file(path, &lba, &size)) return 0;
    if (size < 0x800 || !cd_read_sectors(lba, 1, g_cd_sector_buf)) return -3;
    if (k_memcmp(g_cd_sector_buf, "PS-X EXE", 8) != 0) return -1;
    k_memcpy(h, g_cd_sector_buf + 0x10, 0x3C);
    if ((h->t_addr & 3) || !in_user_ram(h->t_addr, h->t_size) || h->t_size > size - 0x800) return -2;
    if (!in_user_ram(h->pc0, 4) || (h->pc0 & 3)) return -2;

    const u32 whole = h->t_size / 2048;
    const u32 rest = h->t_size % 2048;
    if (!cd_read_sectors(lba + 1, whole, (void*)h->t_addr)) return -3;
    if (rest) {
        if (!cd_read_sectors(lba + 1 + whole, 1, g_cd_sector_buf)) return -3;
        k_memcpy((u8*)h->t_addr + whole * 2048, g_cd_sector_buf, (s32)rest);
    }
    return 1;
}

/* A(A5h) CdReadSector(count, lba, dst): count sectors or -1. */
int k_cd_read_sector(u32 count, u32 lba, void* dst)
{
    return cd_read_sectors(lba, count, dst) ? (int)count : -1;
}

/* A(A4h) CdGetLbn(name): the file's first sector or -1. */
int k_cd_get_lbn(const char* name)
{
    u32 lba, size;
    return cd_find_file(name, &lba, &size) ? (int)lba : -1;
}
