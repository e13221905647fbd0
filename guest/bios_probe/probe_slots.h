/* Where the BIOS probes leave their results: words from RAM 0x1F0000 (below
   the default stack), and for probes that copy bytes out, a data area from
   0x1C0000. Read by the boot tests. Only macros, so that C++ tests include
   it too. */
#ifndef QUARRIN_BIOS_PROBE_SLOTS_H
#define QUARRIN_BIOS_PROBE_SLOTS_H

#define PROBE_RESULTS 0x801F0000u
#define PROBE_DATA 0x801C0000u      /* bytes a probe copies out (up to 192 KiB) */
#define PROBE_TEXT 0x801F8000u      /* a text a probe writes, zero-terminated (up to 4 KiB) */
#define PROBE_DONE_MAGIC 0x51505242u /* written last */
#define PROBE_DONE 0
#define PROBE_SLOTS 64

/* bios_probe: events, threads, system calls, strings, InitPAD2, the CD. */
#define PROBE_EVENT_HANDLE 1      /* OpenEvent of a user class */
#define PROBE_TEST_UNDELIVERED 2  /* TestEvent before any delivery: 0 */
#define PROBE_TEST_DELIVERED 3    /* TestEvent after DeliverEvent: 1 */
#define PROBE_TEST_AGAIN 4        /* and once more: 0 */
#define PROBE_HANDLER_CALLS 5     /* two deliveries to a call-mode event, one while disabled: 2 */
#define PROBE_SYSCALL_EVENT 6     /* TestEvent of F0000010/4000 after SYSCALL 4: 1 */
#define PROBE_CRITICAL 7          /* EnterCriticalSection twice: (first << 4) | second */
#define PROBE_WAIT_VBLANK 8       /* WaitEvent on the vblank event three times: 3 */
#define PROBE_THREAD_HANDLE 9     /* OpenTh */
#define PROBE_THREAD_COUNT 10     /* counter after two switches into the thread: 2 */
#define PROBE_THREAD_RESULT 11    /* ChangeTh's result seen by the main thread: 1 */
#define PROBE_CLOSE_THREAD 12     /* CloseTh: 1 */
#define PROBE_STRINGS 13          /* string and memory functions: a bit per check that passed */
#define PROBE_PRINTF 14           /* printf's count for "%d-%s" of 42, "ok": 5 */
#define PROBE_PAD 15              /* the pad buffer's first four bytes, little-endian */
#define PROBE_CD_LBN 16           /* CdGetLbn of PROBE.DAT */
#define PROBE_CD_SUM 17           /* sum of the words of its first sector */
#define PROBE_CD_READ 18          /* CdReadSector's result: 1 */
#define PROBE_TABLES 19           /* OpenEvent's B-table and SysEnqIntRP's C-table entries lie in the kernel: 3 */
#define PROBE_BAD_CALL 20         /* B(1Ah), a slot without a function, called twice: 0 */
#define PROBE_PAD_INITIAL 21      /* the pad buffer's first two bytes right after InitPAD2: "no answer" */
#define PROBE_HOOK 22             /* HookEntryInt's function ran at interrupts (three vblanks or more): 1 */
#define PROBE_RESET_HOOK 23       /* ResetEntryInt's buffer resumes at ReturnFromException: 1 */
#define PROBE_UNDELIVER 24        /* TestEvent after DeliverEvent and UnDeliverEvent: 0 */
#define PROBE_FREE_SLOT 25        /* get_free_EvCB_slot is the block OpenEvent takes next: 1 */
#define PROBE_STRINGS_ALL 0x7Fu

/* probe_heap */
#define HEAP_AREA 1        /* the area given to InitHeap */
#define HEAP_FIRST 2       /* malloc(100), as an offset into the area */
#define HEAP_SECOND 3      /* malloc(200), offset */
#define HEAP_REUSED 4      /* malloc(60) after free(first), offset */
#define HEAP_COUNT 5       /* blocks of 256 until malloc gives 0 */
#define HEAP_INSIDE 6      /* 1 when every block lay inside the area */
#define HEAP_GUARDS 7      /* 1 when the words around the area are unchanged */
#define HEAP_WHOLE 8       /* after freeing everything, one block of almost the whole area: offset */
#define HEAP_CALLOC 9      /* calloc's block reads zero: 1 */
#define HEAP_REALLOC 10    /* realloc kept the bytes: 1 */
#define HEAP_OVERFLOW 11   /* calloc(0x10000, 0x10001): 0 */
#define HEAP_TOO_BIG 12    /* malloc of more than the area: 0 */
#define HEAP_KERNEL 13     /* alloc_kernel_memory(64) lies in 0xE000..0xFFFF: 1 */
#define HEAP_ALIGNED 14    /* every block 4-aligned: 1 */

/* probe_pads */
#define PADS_BUF1 1        /* InitPAD2 buffer 1, bytes 0..3 */
#define PADS_BUF2 2        /* buffer 2, bytes 0..1 (no pad in port 2) */
#define PADS_GUARD 3       /* the byte after a 3-byte buffer: untouched */
#define PADS_DR 4          /* PAD_dr() */
#define PADS_INIT2 5       /* PAD_init2(0x20000000, &word, ..): 2 */
#define PADS_WORD 6        /* the word after a vblank */
#define PADS_BAD_TYPE 7    /* PAD_init2 of another type: 0 */
#define PADS_ARGS 8        /* PAD_init2's third and fourth arguments at [sp+8], [sp+0xC]: 1 */
#define PADS_CLEAR 9       /* ChangeClearPAD(0), then (1): (first << 4) | second */
#define PADS_SMALL 10      /* the 3-byte buffer's bytes 0..2 */

/* probe_cdrom */
#define CDF_COUNT 1        /* entries firstfile/nextfile listed in the root */
#define CDF_FD 2           /* open of \DATA\FILE.BIN;1 */
#define CDF_READ1 3        /* read of 1000 bytes */
#define CDF_READ2 4        /* read of the rest (asked: 1 MiB) */
#define CDF_EOF 5          /* read at the end: -1 */
#define CDF_EOF_ERR 6      /* its error: 0x16 */
#define CDF_SEEK 7         /* lseek(fd, 5000, 0) */
#define CDF_SEEK_OK 8      /* the 10 bytes read there match the copy: 1 */
#define CDF_CLOSE 9        /* close(fd) == fd: 1 */
#define CDF_MISSING 10     /* open of a file that is not there: -1 */
#define CDF_MISSING_ERR 11 /* _get_errno: 2 */
#define CDF_CD 12          /* cd("cdrom:\DATA"): 1 */
#define CDF_RELATIVE 13    /* open("cdrom:FILE.BIN;1") after the cd: an fd */
#define CDF_PATTERN 14     /* firstfile("cdrom:\DATA\*.BIN") size */
#define CDF_LBN 15         /* CdGetLbn("\DATA\FILE.BIN;1") */
#define CDF_GUARD 16       /* the word after a 100-byte read buffer: unchanged: 1 */
#define CDF_SIZE 17        /* the file's size as listed */
#define CDF_LOWER 18       /* open with a lower-case name: an fd */
#define CDF_BAD_DEVICE 19  /* open("nodev:X"): -1 */
#define CDF_BAD_DEVICE_ERR 20 /* its error: 0x13 */
#define CDF_CD_MISSING 21  /* cd of a folder that is not there: 0 */
#define CDF_TOTAL 22       /* bytes read into PROBE_DATA */
#define CDF_ASYNC_STATUS 23 /* CdAsyncGetStatus by its event: the status byte's motor bit: 1 */
#define CDF_ASYNC_SEEK 24  /* CdAsyncSeekL to FILE.BIN's sector by its event: 1 */
#define CDF_ASYNC_READ 25  /* CdAsyncReadSector of 2 sectors there by its events: equal to the file: 1 */
#define CDF_SYNC_AFTER 26  /* CdReadSector after them, the file's third sector: equal: 1 */
#define CDF_TESTDEVICE 27  /* testdevice("cdrom:") 1, testdevice("nodev:") 0: 1 */
#define CDF_SCRATCHPAD 28  /* 1 KiB read into the scratchpad: equal: 1 */
/* PROBE_TEXT: the root listing, "NAME;size," per entry */

/* probe_cards */
#define CARD_RUN 1         /* 1: the file was not there and was made; 2: it was found again */
#define CARD_FD 2          /* open (create or existing) */
#define CARD_WRITE 3       /* write of 0x2000 bytes */
#define CARD_READ 4        /* read back */
#define CARD_SAME 5        /* the bytes read equal those written: 1 */
#define CARD_LIST 6        /* firstfile("bu00:*") entries */
#define CARD_LIST_SIZE 7   /* the file's size as listed */
#define CARD_DELETE 8      /* erase of the second file: 1 */
#define CARD_AFTER_DELETE 9 /* open of the erased file: -1 */
#define CARD_EXISTS_ERR 10 /* create of a file that exists: error 0x11 */
#define CARD_UNALIGNED 11  /* read of 100 bytes: -1 */
#define CARD_UNALIGNED_ERR 12 /* its error: 0x16 */
#define CARD_MISSING_ERR 13 /* open of a file that is not there: error 2 */
#define CARD_ASYNC 14      /* an asynchronous write and read, by their events: 1 */
#define CARD_LOWLEVEL 15   /* _card_read of frame 0 by its event: the first two bytes "MC" */
#define CARD_STATUS 16     /* _card_status after it: 1 */
#define CARD_RENAME 17     /* rename of the first file and back: 1 */
#define CARD_UNDELETE 18   /* undelete of the erased file, then erase again: 1 */
#define CARD_FREE_ERR 19   /* create of a 16-block file: error 0x1C */
#define CARD_DAMAGED 20    /* open of the damaged file (if the card has one): -1 */
#define CARD_DAMAGED_ERR 21 /* its error: 0x10 */
#define CARD_GUARD 22      /* the word after the listing's entry: unchanged: 1 */
#define CARD_LONG_NAME 23  /* the listed name of a 20-character entry, its length */
#define CARD_INFO 24       /* _card_info(0x00) by the file system's event: 1 (done) */
#define CARD_LOAD 25       /* _card_load(0x00) by its event: 1 */
#define CARD_WAIT 26       /* _card_write of frame 0x3F, then _card_wait(0): 1 (ready) */
#define CARD_CHAN 27       /* _card_chan() after it: 0x00 */
/* PROBE_TEXT: the listing, "NAME;size," per entry */

/* probe_system */
#define SYS_DATE 1         /* GetSystemInfo(0) */
#define SYS_VERSION 2      /* GetSystemInfo(2) points at text: its first word */
#define SYS_RAM 3          /* GetSystemInfo(5) */
#define SYS_SETMEM 4       /* SetMem(8), SetMem(2), SetMem(3): bit per result */
#define SYS_RAM_CELL 5     /* [0x60] after SetMem(8) */
#define SYS_LOAD 6         /* Load of the child program: 1 */
#define SYS_EXEC 7         /* Exec of it: 1 */
#define SYS_CHILD 8        /* what the child left: its a0 and a magic */
#define SYS_LOAD_MISSING 9 /* Load of a file that is not there: 0 */
#define SYS_CONF 10        /* GetConf's words as read through its first two instructions: 1 */
#define SYS_LIBC 11        /* C library checks: a bit per check that passed */
#define SYS_PRINTF 12      /* printf's count of the format line */
#define SYS_BAD_CALL 13    /* A(0Bh), left out: 0 */
#define SYS_ISATTY 14      /* isatty(1): 1 (the serial console) */
#define SYS_LOAD_TEST 15   /* LoadTest's entry point = the child's */
#define SYS_STDIO 16       /* ioctl(1) -1, getchar() -1, gets() an empty line: 7 */
#define SYS_GPU_DW 17      /* GPU_dw's result: the address after the words it sent: 1 */
#define SYS_GPU_SYNC 18    /* gpu_sync(): 0 */
#define SYS_LOADEXEC 19    /* the child started by LoadExec ran, and then this program again: 1 */
#define SYS_LIBC_ALL 0x3FFFFu

#define CHILD_RESULT 0x801F7000u /* where the child program leaves its word */
#define CHILD_MAGIC 0xC41D0000u

#endif
