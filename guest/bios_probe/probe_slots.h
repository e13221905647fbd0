/* Where the BIOS probe leaves its results: words from RAM 0x1F0000 (below
   the default stack), read by the boot tests. Only macros, so that C++ tests
   include it too. */
#ifndef QUARRIN_BIOS_PROBE_SLOTS_H
#define QUARRIN_BIOS_PROBE_SLOTS_H

#define PROBE_RESULTS 0x801F0000u
#define PROBE_DONE_MAGIC 0x51505242u /* written last */

#define PROBE_DONE 0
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
#define PROBE_BAD_CALL 20         /* A(00h), which this BIOS has not: 0 */
#define PROBE_PAD_INITIAL 21      /* the pad buffer's first two bytes right after InitPAD2: "no answer" */
#define PROBE_SLOTS 22

#define PROBE_STRINGS_ALL 0x7Fu

#endif
