/* Exercises the BIOS's calls from a program it booted, and leaves what they
   answered at PROBE_RESULTS for the boot tests. */
#include "bios_calls.h"
#include "probe_slots.h"

/* Volatile keeps the compiler from dropping or reordering the stores, so whoever reads the block
   from outside sees them in program order. */
#define R ((volatile u32*)PROBE_RESULTS)

/* Changed by the event callback while events() runs straight through; volatile forces a fresh read
   after the deliveries. */
static volatile u32 s_handler_calls;
static volatile u32 s_thread_count;
static u32 s_thread_stack[256];

static u32 on_event(void)
{
    s_handler_calls++;
    return 0;
}

/* The second thread: counts, and gives control back every time. */
static void probe_thread(void)
{
    for (;;) {
        s_thread_count++;
        /* Switches to the main thread. The next switch here resumes after this call, so the loop
           goes round once per visit. */
        bios_change_thread(0xFF000000u);
    }
}

/* HookEntryInt: where every interrupt goes on after the chains; the
   function runs on a stack of its own and ends the exception itself. */
static u32 s_hook[12];
static u32 s_hook_stack[256];
static volatile u32 s_hook_calls;

static void on_hook(void)
{
    s_hook_calls++;
    /* There is no caller to return to: the hook was entered by a jump with a loaded stack pointer,
       so the exception has to be ended here. */
    bios_return_from_exception();
}

static void hooks(u32 vblank)
{
    s_hook[0] = (u32)on_hook;
    /* The stack grows down, so it starts near the array's end; the six words above leave room for
       the argument area a callee may write. */
    s_hook[1] = (u32)&s_hook_stack[250];
    bios_hook_entry_int(s_hook);
    for (int i = 0; i < 3; i++) bios_wait_event(vblank);
    u32* reset = bios_reset_entry_int();
    /* Sampled after the reset, so that one more vblank must leave the count unchanged. */
    const u32 calls = s_hook_calls;
    bios_wait_event(vblank);
    R[PROBE_HOOK] = calls >= 3 && s_hook_calls == calls;
    R[PROBE_RESET_HOOK] = reset && reset[0] == (u32)bios_get_b_table()[0x17];

    const u32 h = bios_open_event(0xF3000003u, 0x0001, 0x2000, 0);
    bios_enable_event(h);
    bios_deliver_event(0xF3000003u, 0x0001);
    bios_undeliver_event(0xF3000003u, 0x0001);
    R[PROBE_UNDELIVER] = bios_test_event(h);
    bios_close_event(h);
    /* Asked directly before the open, since the answer is the slot the next event takes; the
       handle carries that slot in its low half. */
    const s32 slot = bios_free_evcb_slot();
    const u32 next = bios_open_event(0xF3000004u, 0x0001, 0x2000, 0);
    R[PROBE_FREE_SLOT] = slot >= 0 && (next & 0xFFFF) == (u32)slot;
    bios_close_event(next);
}

static u32 in_kernel(void* p) { return (u32)p >= 0x80000500u && (u32)p < 0x80010000u; }

static void events(void)
{
    bios_enter_critical();
    const u32 h = bios_open_event(0xF3000001u, 0x0001, 0x2000, 0);
    R[PROBE_EVENT_HANDLE] = h;
    bios_enable_event(h);
    R[PROBE_TEST_UNDELIVERED] = bios_test_event(h);
    bios_deliver_event(0xF3000001u, 0x0001);
    R[PROBE_TEST_DELIVERED] = bios_test_event(h);
    /* The test before this one used up the ready state, so without a new delivery this reads 0. */
    R[PROBE_TEST_AGAIN] = bios_test_event(h);
    bios_close_event(h);

    /* Mode 0x1000 calls the function at delivery instead of marking the event ready. Two
       deliveries count; the third follows the disable, so 2 is expected. */
    const u32 c = bios_open_event(0xF3000002u, 0x0001, 0x1000, on_event);
    bios_enable_event(c);
    bios_deliver_event(0xF3000002u, 0x0001);
    bios_deliver_event(0xF3000002u, 0x0001);
    bios_disable_event(c);
    bios_deliver_event(0xF3000002u, 0x0001);
    R[PROBE_HANDLER_CALLS] = s_handler_calls;
    bios_close_event(c);

    /* A system call the kernel does not know delivers F0000010/4000. */
    const u32 s = bios_open_event(0xF0000010u, 0x4000, 0x2000, 0);
    bios_enable_event(s);
    bios_exit_critical();
    bios_syscall(4);
    R[PROBE_SYSCALL_EVENT] = bios_test_event(s);
    bios_close_event(s);

    const u32 first = bios_enter_critical();
    const u32 second = bios_enter_critical();
    bios_exit_critical();
    /* The first call finds interrupts on and gives 1, the second finds them off and gives 0: 0x10. */
    R[PROBE_CRITICAL] = (first << 4) | second;

    const u32 v = bios_open_event(0xF2000003u, 0x0002, 0x2000, 0);
    bios_enable_event(v);
    u32 waits = 0;
    for (int i = 0; i < 3; i++) waits += bios_wait_event(v);
    R[PROBE_WAIT_VBLANK] = waits;
    bios_close_event(v);
}

static void threads(void)
{
    const u32 t = bios_open_thread((u32)probe_thread, (u32)&s_thread_stack[252], 0);
    R[PROBE_THREAD_HANDLE] = t;
    u32 r = bios_change_thread(t);
    r &= bios_change_thread(t);
    R[PROBE_THREAD_RESULT] = r;
    /* Two switches, one count each: 2. */
    R[PROBE_THREAD_COUNT] = s_thread_count;
    R[PROBE_CLOSE_THREAD] = bios_close_thread(t);
}

static void strings(void)
{
    /* One bit per check; all seven passing gives 127. */
    u32 ok = 0;
    char a[16], b[16];
    bios_strcpy(a, "hello");
    if (bios_strlen(a) == 5) ok |= 1;
    if (bios_strcmp("abc", "abd") < 0 && bios_strcmp("abc", "abc") == 0) ok |= 2;
    bios_memset(b, 'x', 8);
    b[8] = 0;
    if (bios_strcmp(b, "xxxxxxxx") == 0) ok |= 4;
    /* Six bytes take the terminator along, leaving the x at b[6] and b[7]. */
    bios_memcpy(b, a, 6);
    if (bios_strcmp(b, "hello") == 0) ok |= 8;
    /* Overlapping move upwards: "hhello". */
    bios_memmove(b + 1, b, 6);
    if (bios_strcmp(b, "hhello") == 0 && b[7] == 'x') ok |= 16;
    if (bios_strtol("0x1F", 0, 0) == 31) ok |= 32;
    if (bios_atoi("-42") == -42) ok |= 64;
    R[PROBE_STRINGS] = ok;
    R[PROBE_PRINTF] = (u32)bios_printf("%d-%s", 42, "ok");
}

static u8 s_pad[2][34];
static u32 s_sector[512];

int main(void)
{
    /* A slot still holding this pattern was never reached. */
    for (u32 i = 0; i < PROBE_SLOTS; i++) R[i] = 0xDEADBEEFu;
    events();
    threads();
    strings();

    bios_init_pad(s_pad[0], sizeof s_pad[0], s_pad[1], sizeof s_pad[1]);
    R[PROBE_PAD_INITIAL] = s_pad[0][0] | (s_pad[0][1] << 8);
    bios_start_pad();
    bios_enter_critical();
    const u32 v = bios_open_event(0xF2000003u, 0x0002, 0x2000, 0);
    bios_enable_event(v);
    bios_exit_critical();
    for (int i = 0; i < 4; i++) bios_wait_event(v);
    hooks(v);
    R[PROBE_PAD] = s_pad[0][0] | (s_pad[0][1] << 8) | (s_pad[0][2] << 16) | ((u32)s_pad[0][3] << 24);

    const s32 lbn = bios_cd_get_lbn("\\PROBE.DAT;1");
    R[PROBE_CD_LBN] = (u32)lbn;
    R[PROBE_CD_READ] = (u32)bios_cd_read_sector(1, (u32)lbn, s_sector);
    u32 sum = 0;
    for (u32 i = 0; i < 512; i++) sum += s_sector[i];
    R[PROBE_CD_SUM] = sum;

    void** b = bios_get_b_table();
    void** c = bios_get_c_table();
    /* Bit 0 for the B entry, bit 1 for the C entry; both inside the kernel's range give 3. */
    R[PROBE_TABLES] = in_kernel(b[0x08]) | (in_kernel(c[0x02]) << 1);
    /* A slot without a function: reported once, 0. */
    bios_b1a();
    R[PROBE_BAD_CALL] = bios_b1a();

    /* Stored last, so a reader that finds it also finds the other results complete. */
    R[PROBE_DONE] = PROBE_DONE_MAGIC;
    for (;;) bios_wait_event(v);
    return 0;
}
