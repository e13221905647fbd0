/* The "bu00:" device on the card in slot 1. A first run (the file is not
   there) creates QRINPROBE, writes the start of its block, reads it back, creates and
   erases a second file and tries the error cases, the asynchronous file
   calls and a driver read by their events; a second run finds QRINPROBE
   again and reads it. The test then reads the card file itself. */
#include "bios_calls.h"
#include "probe_slots.h"

#define R ((volatile u32*)PROBE_RESULTS)
#define GUARD 0x9B05688Cu
#define FILE_A "bu00:QRINPROBE"
#define FILE_B "bu00:QRINSECOND"
#define BLOCK 0x2000
/* Every frame written is a write of the whole card file on the host: the
   probe writes a few frames of its block only. */
#define WRITTEN 0x400
#define ASYNC_BYTES 0x100

static struct {
    BiosDirEntry e;
    u32 guard;
} s_entry;

static u8 s_out[BLOCK], s_in[BLOCK];
static char* s_text = (char*)PROBE_TEXT;

static void fill(u8* p)
{
    for (u32 i = 0; i < BLOCK; i++) p[i] = (u8)(i + (i / 128) * 7 + 0x30);
}

static void note_entry(const BiosDirEntry* e)
{
    char line[32];
    u32 n = 0;
    for (; n < sizeof e->name && e->name[n]; n++) line[n] = e->name[n];
    line[n] = 0;
    bios_strcat(s_text, line);
    bios_strcat(s_text, e->size == BLOCK ? "/8192," : "/?,");
}

/* Waits (up to about two seconds of vblanks) for one of two events; 1 for
   the first, 2 for the second, 0 for neither. */
static u32 s_vblank;

static u32 wait_either(u32 ok, u32 bad)
{
    for (u32 n = 0; n < 120; n++) {
        if (bios_test_event(ok)) return 1;
        if (bios_test_event(bad)) return 2;
        bios_wait_event(s_vblank);
    }
    return 0;
}

static u32 open_event(u32 ev_class, u32 spec)
{
    const u32 h = bios_open_event(ev_class, spec, 0x2000, 0);
    bios_enable_event(h);
    return h;
}

static void first_run(void)
{
    R[CARD_RUN] = 1;
    fill(s_out);
    s32 fd = bios_open(FILE_A, 0x200 | (1u << 16) | 3);
    R[CARD_FD] = (u32)fd;
    R[CARD_WRITE] = (u32)bios_write(fd, s_out, WRITTEN);
    bios_close(fd);
    fd = bios_open(FILE_A, 1);
    R[CARD_READ] = (u32)bios_read(fd, s_in, WRITTEN);
    R[CARD_SAME] = bios_memcmp(s_in, s_out, WRITTEN) == 0;
    bios_lseek(fd, 0, 0);
    R[CARD_UNALIGNED] = (u32)bios_read(fd, s_in, 100);
    R[CARD_UNALIGNED_ERR] = bios_get_error(fd);
    bios_close(fd);

    fd = bios_open(FILE_B, 0x200 | (1u << 16) | 3);
    bios_close(fd);
    R[CARD_DELETE] = (u32)bios_erase(FILE_B);
    R[CARD_AFTER_DELETE] = (u32)bios_open(FILE_B, 1);
    s32 back = -1;
    R[CARD_UNDELETE] = bios_undelete(FILE_B) == 1 && (back = bios_open(FILE_B, 1)) >= 0;
    if (back >= 0) bios_close(back);
    R[CARD_UNDELETE] &= bios_erase(FILE_B) == 1;

    bios_open(FILE_A, 0x200 | (1u << 16) | 3);
    R[CARD_EXISTS_ERR] = bios_get_errno();
    bios_open("bu00:QRINNONE", 1);
    R[CARD_MISSING_ERR] = bios_get_errno();
    bios_open("bu00:QRINHUGE", 0x200 | (16u << 16) | 3);
    R[CARD_FREE_ERR] = bios_get_errno();
    R[CARD_RENAME] = bios_rename(FILE_A, "bu00:QRINMOVED") == 1 && bios_open(FILE_A, 1) < 0 &&
                     bios_rename("bu00:QRINMOVED", FILE_A) == 1;

    /* Asynchronous: the write and the read end with the file system's events. */
    bios_enter_critical();
    const u32 done = open_event(0xF4000001u, 0x0004);
    const u32 fail = open_event(0xF4000001u, 0x8000);
    const u32 ll_done = open_event(0xF0000011u, 0x0004);
    const u32 ll_fail = open_event(0xF0000011u, 0x8000);
    bios_exit_critical();
    fd = bios_open(FILE_A, 0x8003);
    u32 async = bios_write(fd, s_out, ASYNC_BYTES) == ASYNC_BYTES && wait_either(done, fail) == 1;
    bios_lseek(fd, 0, 0);
    bios_memset(s_in, 0, ASYNC_BYTES);
    async = async && bios_read(fd, s_in, ASYNC_BYTES) == ASYNC_BYTES && wait_either(done, fail) == 1;
    R[CARD_ASYNC] = async && bios_memcmp(s_in, s_out, ASYNC_BYTES) == 0;
    bios_close(fd);

    /* The driver: frame 0 by its event. */
    bios_new_card();
    bios_memset(s_in, 0, 128);
    if (bios_card_read(0x00, 0, s_in) && wait_either(ll_done, ll_fail) == 1) R[CARD_LOWLEVEL] = s_in[0] | s_in[1] << 8;
    else R[CARD_LOWLEVEL] = 0;
    R[CARD_STATUS] = bios_card_status(0);
    /* Frame 0 written back as the write-test frame 0x3F, waited for. */
    R[CARD_WAIT] = bios_card_write(0x00, 0x3F, s_in) && bios_card_wait(0) == 1 && bios_test_event(ll_done);
    R[CARD_CHAN] = bios_card_chan();

    /* The file system's card query and directory load, by their events. */
    R[CARD_INFO] = bios_card_info(0x00) && wait_either(done, fail) == 1;
    R[CARD_LOAD] = bios_card_load(0x00) && wait_either(done, fail) == 1;
}

static void second_run(void)
{
    R[CARD_RUN] = 2;
    fill(s_out);
    const s32 fd = bios_open(FILE_A, 1);
    R[CARD_FD] = (u32)fd;
    R[CARD_READ] = (u32)bios_read(fd, s_in, WRITTEN);
    R[CARD_SAME] = bios_memcmp(s_in, s_out, WRITTEN) == 0;
    bios_close(fd);
}

int main(void)
{
    for (u32 i = 0; i < PROBE_SLOTS; i++) R[i] = 0xDEADBEEFu;
    s_text[0] = 0;
    s_entry.guard = GUARD;
    bios_enter_critical();
    s_vblank = open_event(0xF2000003u, 0x0002);
    bios_exit_critical();
    bios_init_card(1);
    bios_start_card();
    bios_bu_init();

    u32 count = 0, found = 0, longest = 0;
    for (BiosDirEntry* e = bios_firstfile("bu00:*", &s_entry.e); e && count < 16; e = bios_nextfile(e)) {
        note_entry(e);
        count++;
        u32 n = 0;
        while (n < sizeof e->name && e->name[n]) n++;
        if (n > longest) longest = n;
        if (bios_strncmp(e->name, "QRINPROBE", 20) == 0) {
            found = 1;
            R[CARD_LIST_SIZE] = e->size;
        }
    }
    R[CARD_LIST] = count;
    R[CARD_LONG_NAME] = longest;
    R[CARD_GUARD] = s_entry.guard == GUARD;
    R[CARD_DAMAGED] = (u32)bios_open("bu00:QRINDAMAGED", 1);
    R[CARD_DAMAGED_ERR] = bios_get_errno();

    if (found) second_run();
    else first_run();

    R[PROBE_DONE] = PROBE_DONE_MAGIC;
    for (;;) bios_wait_event(s_vblank);
    return 0;
}
