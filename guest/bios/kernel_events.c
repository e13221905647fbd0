/* Control blocks, events, threads, interrupt chains and the exception
   dispatch. The blocks live in the kernel heap and are found through the
   table of tables at 0x100, which games read directly. */
#include "bios.h"

#define EXCB_TABLE ((ExCB*)KCELL(KERNEL_EXCB))
#define PCB ((Pcb*)KCELL(KERNEL_PCB))
#define TCB_TABLE ((Tcb*)KCELL(KERNEL_TCB))
#define TCB_COUNT (KCELL(KERNEL_TCB_SIZE) / sizeof(Tcb))
#define EVCB_TABLE ((EvCB*)KCELL(KERNEL_EVCB))
#define EVCB_COUNT (KCELL(KERNEL_EVCB_SIZE) / sizeof(EvCB))

volatile u32 g_vblank_count;

/* --- Kernel heap ------------------------------------------------------------
   A bump allocator over 0xE000..0xFFFF; events_init starts it again. */
static u32 s_heap_next = KERNEL_HEAP;

u32 k_alloc_kernel_memory(u32 size)
{
    size = (size + 3) & ~3u;
    if (size > KERNEL_HEAP + KERNEL_HEAP_SIZE - s_heap_next) return 0;
    const u32 p = s_heap_next;
    s_heap_next += size;
    return p;
}

u32 k_free_kernel_memory(u32 p)
{
    (void)p;
    return 1;
}

/* --- Interrupt chains ----------------------------------------------------------- */
static IntrElement s_rcnt_element, s_pad_element, s_default_element;
static u32 s_vblank_pending; /* vblank seen by the running exception */
static u32 s_clear_rcnt[4] = {1, 1, 1, 1};

u32 k_enqueue_intr(u32 prio, IntrElement* e)
{
    if (prio > 3 || !e) return 0;
    ExCB* x = &EXCB_TABLE[prio];
    e->next = x->head;
    x->head = e;
    return 1;
}

u32 k_dequeue_intr(u32 prio, IntrElement* e)
{
    if (prio > 3 || !e) return 0;
    for (IntrElement** p = &EXCB_TABLE[prio].head; *p; p = &(*p)->next) {
        if (*p == e) {
            *p = e->next;
            e->next = NULL;
            return 1;
        }
    }
    return 0;
}

u32 k_change_clear_rcnt(u32 t, u32 flag)
{
    if (t > 3) return 0;
    const u32 old = s_clear_rcnt[t];
    s_clear_rcnt[t] = flag;
    return old;
}

/* Vblank and the three root counters: deliver their events; acknowledge
   unless ChangeClearRCnt(t, 0) asked otherwise. */
static u32 rcnt_irq(void)
{
    const u32 pend = I_STAT & I_MASK;
    if (pend & IRQ_VBLANK) {
        g_vblank_count++;
        if (s_clear_rcnt[3]) I_STAT = ~IRQ_VBLANK;
        k_deliver_event(EV_CLASS_RCNT(3), EV_SPEC_INTERRUPTED);
    }
    for (u32 t = 0; t < 3; t++) {
        const u32 bit = IRQ_TIMER0 << t;
        if (!(pend & bit)) continue;
        if (s_clear_rcnt[t]) I_STAT = ~bit;
        k_deliver_event(EV_CLASS_RCNT(t), EV_SPEC_INTERRUPTED);
    }
    return 0;
}

/* Whatever is still pending at the lowest priority: one event per source,
   then the acknowledge, so that an unclaimed source cannot interrupt again
   at once. */
static u32 default_irq(void)
{
    static const u8 irq_class[11] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x06, 0x08, 0x0B, 0x09, 0x0A};
    const u32 pend = I_STAT & I_MASK;
    for (u32 i = 0; i < 11; i++) {
        if (!(pend & (1u << i))) continue;
        I_STAT = ~(1u << i);
        k_deliver_event(0xF0000000u | irq_class[i], EV_SPEC_GENERAL);
    }
    return 0;
}

/* --- Pads -------------------------------------------------------------------------
   At every vblank both ports are read into the buffers InitPAD2 gave: byte 0
   status (0 ok, 0xFF no answer), byte 1 the id, then the data bytes. */
static u8* s_pad_buf[2];
static u32 s_pad_size[2];
static u32 s_pad_running;
static u32 s_clear_pad = 1;

/* One byte out, one in; returns 1 when the device acknowledged it. */
static int sio_exchange(u8 out, u8* in)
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

static void pad_read(u32 port, u8* buf, u32 size)
{
    u8 reply[0x22];
    u32 len = 0;
    u8 b;
    int ack;

    SIO_MODE = 0x000D;
    SIO_BAUD = 0x0088;
    SIO_CTRL = 0x0003 | (port << 13);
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
    SIO_CTRL = 0;
    if (size > sizeof(reply)) size = sizeof(reply);
    for (u32 i = 0; i < len && i < size; i++) buf[i] = reply[i];
}

static u32 pad_irq(void)
{
    if (!s_pad_running || !s_vblank_pending) return 0;
    for (u32 p = 0; p < 2; p++)
        if (s_pad_buf[p]) pad_read(p, s_pad_buf[p], s_pad_size[p]);
    return 0;
}

/* The buffers start as "no answer" rather than zeros, which would read as a
   pad with every button pressed until the first poll. */
u32 k_init_pad(u8* buf1, u32 size1, u8* buf2, u32 size2)
{
    s_pad_buf[0] = buf1;
    s_pad_size[0] = size1;
    s_pad_buf[1] = buf2;
    s_pad_size[1] = size2;
    for (u32 p = 0; p < 2; p++) {
        if (!s_pad_buf[p]) continue;
        for (u32 i = 0; i < s_pad_size[p]; i++) s_pad_buf[p][i] = 0;
        if (s_pad_size[p] >= 2) s_pad_buf[p][0] = s_pad_buf[p][1] = 0xFF;
    }
    return 2;
}

u32 k_start_pad(void)
{
    s_pad_running = 1;
    I_MASK = I_MASK | IRQ_VBLANK;
    return 1;
}

u32 k_stop_pad(void)
{
    s_pad_running = 0;
    return 1;
}

u32 k_change_clear_pad(u32 flag)
{
    const u32 old = s_clear_pad;
    s_clear_pad = flag;
    return old;
}

/* --- Control blocks ---------------------------------------------------------------- */
static void install_default_handlers(void)
{
    s_rcnt_element.first = rcnt_irq;
    s_rcnt_element.second = NULL;
    s_pad_element.first = pad_irq;
    s_pad_element.second = NULL;
    s_default_element.first = default_irq;
    s_default_element.second = NULL;
    k_enqueue_intr(1, &s_rcnt_element);
    k_enqueue_intr(2, &s_pad_element);
    k_enqueue_intr(3, &s_default_element);
}

/* Allocates ExCB, PCB, TCB and EvCB afresh (all events closed, all threads
   but the running one free) and re-enqueues the default handlers. */
void events_init(u32 n_evcb, u32 n_tcb)
{
    if (n_tcb == 0) n_tcb = 1;
    s_heap_next = KERNEL_HEAP;
    const u32 excb = k_alloc_kernel_memory(4 * sizeof(ExCB));
    const u32 pcb = k_alloc_kernel_memory(sizeof(Pcb));
    /* Counts that do not fit the heap are cut to what does. */
    const u32 room = KERNEL_HEAP + KERNEL_HEAP_SIZE - s_heap_next;
    if (n_tcb * sizeof(Tcb) > room - sizeof(EvCB)) n_tcb = (room - sizeof(EvCB)) / sizeof(Tcb);
    const u32 tcb = k_alloc_kernel_memory(n_tcb * sizeof(Tcb));
    const u32 evroom = KERNEL_HEAP + KERNEL_HEAP_SIZE - s_heap_next;
    if (n_evcb * sizeof(EvCB) > evroom) n_evcb = evroom / sizeof(EvCB);
    const u32 evcb = k_alloc_kernel_memory(n_evcb * sizeof(EvCB));
    k_memset((void*)KERNEL_HEAP, 0, (s32)(s_heap_next - KERNEL_HEAP));

    KCELL(0x100) = excb;
    KCELL(0x104) = 4 * sizeof(ExCB);
    KCELL(0x108) = pcb;
    KCELL(0x10C) = sizeof(Pcb);
    KCELL(0x110) = tcb;
    KCELL(0x114) = n_tcb * sizeof(Tcb);
    KCELL(0x120) = evcb;
    KCELL(0x124) = n_evcb * sizeof(EvCB);

    Tcb* t = (Tcb*)tcb;
    for (u32 i = 0; i < n_tcb; i++) t[i].status = TCB_FREE;
    t[0].status = TCB_USED;
    t[0].mode = TCB_FREE;
    ((Pcb*)pcb)->current = &t[0];
    install_default_handlers();
}

Tcb* current_tcb(void) { return PCB->current; }

/* --- Events ------------------------------------------------------------------------------ */
static EvCB* event_of(u32 h)
{
    const u32 i = h & 0xFFFF;
    return i < EVCB_COUNT ? &EVCB_TABLE[i] : NULL;
}

u32 k_open_event(u32 ev_class, u32 spec, u32 mode, u32 (*handler)(void))
{
    EvCB* e = EVCB_TABLE;
    const u32 n = EVCB_COUNT;
    for (u32 i = 0; i < n; i++) {
        if (e[i].status != EV_STATUS_FREE) continue;
        e[i].ev_class = ev_class;
        e[i].spec = spec;
        e[i].mode = mode;
        e[i].handler = handler;
        e[i].status = EV_STATUS_DISABLED;
        return 0xF1000000u | i;
    }
    return 0xFFFFFFFFu;
}

u32 k_close_event(u32 h)
{
    EvCB* e = event_of(h);
    if (e) e->status = EV_STATUS_FREE;
    return 1;
}

u32 k_enable_event(u32 h)
{
    EvCB* e = event_of(h);
    if (e && e->status != EV_STATUS_FREE) e->status = EV_STATUS_ENABLED;
    return 1;
}

u32 k_disable_event(u32 h)
{
    EvCB* e = event_of(h);
    if (e && e->status != EV_STATUS_FREE) e->status = EV_STATUS_DISABLED;
    return 1;
}

u32 k_test_event(u32 h)
{
    EvCB* e = event_of(h);
    if (!e || e->status != EV_STATUS_READY) return 0;
    e->status = EV_STATUS_ENABLED;
    return 1;
}

/* Waits until the event is delivered (an interrupt handler makes it ready). */
u32 k_wait_event(u32 h)
{
    volatile EvCB* e = event_of(h);
    if (!e || e->status == EV_STATUS_DISABLED || e->status == EV_STATUS_FREE) return 0;
    while (e->status != EV_STATUS_READY) {
    }
    e->status = EV_STATUS_ENABLED;
    return 1;
}

void k_deliver_event(u32 ev_class, u32 spec)
{
    EvCB* e = EVCB_TABLE;
    const u32 n = EVCB_COUNT;
    for (u32 i = 0; i < n; i++) {
        if (e[i].status != EV_STATUS_ENABLED || e[i].ev_class != ev_class || e[i].spec != spec) continue;
        if (e[i].mode == EV_MODE_READY) e[i].status = EV_STATUS_READY;
        else if (e[i].mode == EV_MODE_CALL && e[i].handler) e[i].handler();
    }
}

void k_undeliver_event(u32 ev_class, u32 spec)
{
    EvCB* e = EVCB_TABLE;
    const u32 n = EVCB_COUNT;
    for (u32 i = 0; i < n; i++)
        if (e[i].status == EV_STATUS_READY && e[i].mode == EV_MODE_READY && e[i].ev_class == ev_class &&
            e[i].spec == spec)
            e[i].status = EV_STATUS_ENABLED;
}

/* --- Threads ---------------------------------------------------------------------------------- */
u32 k_open_thread(u32 pc, u32 sp, u32 gp)
{
    Tcb* t = TCB_TABLE;
    const u32 n = TCB_COUNT;
    for (u32 i = 0; i < n; i++) {
        if (t[i].status != TCB_FREE) continue;
        t[i].status = TCB_USED;
        t[i].mode = TCB_FREE;
        t[i].epc = pc;
        t[i].regs[29] = sp;
        t[i].regs[30] = sp;
        t[i].regs[28] = gp;
        /* Resumed through RFE: interrupts on, the hardware line unmasked. */
        t[i].sr = 0x00000404u | (cop0_get_sr() & 0x40000000u);
        return 0xFF000000u | i;
    }
    return 0xFFFFFFFFu;
}

u32 k_close_thread(u32 h)
{
    const u32 i = h & 0xFFFF;
    if (i < TCB_COUNT) TCB_TABLE[i].status = TCB_FREE;
    return 1;
}

/* 1 once this thread runs again. */
u32 k_change_thread(u32 h)
{
    const u32 i = h & 0xFFFF;
    if (i >= TCB_COUNT || TCB_TABLE[i].status != TCB_USED) return 0;
    k_change_thread_sys(&TCB_TABLE[i]);
    return 1;
}

/* --- Configuration -------------------------------------------------------------------------------- */
u32 g_conf_stack = DEFAULT_STACK;

u32 k_get_conf(u32* evcb, u32* tcb, u32* stack)
{
    if (evcb) *evcb = EVCB_COUNT;
    if (tcb) *tcb = TCB_COUNT;
    if (stack) *stack = g_conf_stack;
    return 0;
}

u32 k_set_conf(u32 evcb, u32 tcb, u32 stack)
{
    events_init(evcb, tcb);
    g_conf_stack = stack;
    return 0;
}

/* --- Exceptions --------------------------------------------------------------------------------------
   Called by exception_handler on the kernel stack once the interrupted
   context is in the current TCB. */
void k_exception(u32 cause)
{
    const u32 code = (cause >> 2) & 0x1F;
    if (code == 0) {
        s_vblank_pending = I_STAT & I_MASK & IRQ_VBLANK;
        for (u32 prio = 0; prio < 4; prio++) {
            for (IntrElement* e = EXCB_TABLE[prio].head; e; e = e->next) {
                const u32 r = e->first ? e->first() : 0;
                if (r && e->second) e->second();
            }
        }
        return;
    }
    Tcb* t = current_tcb();
    if (code == 8) {
        /* Resume after the SYSCALL instruction. */
        t->epc += 4;
        switch (t->regs[4]) {
        case 0:
            break;
        case 1: {
            const u32 sr = t->sr;
            t->regs[2] = (sr & 0x404u) == 0x404u;
            t->sr = sr & ~0x404u;
            break;
        }
        case 2:
            t->sr |= 0x404u;
            break;
        case 3: {
            Tcb* next = (Tcb*)t->regs[5];
            if (next) {
                t->regs[2] = 1;
                PCB->current = next;
            }
            break;
        }
        default:
            k_deliver_event(EV_CLASS_EXCEPTION, EV_SPEC_SYSCALL);
            break;
        }
        return;
    }
    k_deliver_event(EV_CLASS_EXCEPTION, EV_SPEC_GENERAL);
    char detail[64];
    k_snprintf(detail, sizeof detail, "CODE %u AT %08X", code, t->epc);
    system_error("UNHANDLED EXCEPTION", detail);
}
