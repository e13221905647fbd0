/* Control blocks, events, threads, the interrupt chains, the root counters
   and the exception dispatch. The blocks live in the kernel heap and are
   found through the table of tables at 0x100, which games read directly. */
#include "bios.h"

#define EXCB_TABLE ((ExCB*)KCELL(KERNEL_EXCB))
#define PCB ((Pcb*)KCELL(KERNEL_PCB))
#define TCB_TABLE ((Tcb*)KCELL(KERNEL_TCB))
#define TCB_COUNT (KCELL(KERNEL_TCB_SIZE) / sizeof(Tcb))
#define EVCB_TABLE ((EvCB*)KCELL(KERNEL_EVCB))
#define EVCB_COUNT (KCELL(KERNEL_EVCB_SIZE) / sizeof(EvCB))

volatile u32 g_vblank_count;
/* The vblank the running exception found pending (chains may acknowledge
   it before the pad handler runs). */
u32 g_vblank_pending;

/* --- Interrupt chains ----------------------------------------------------------- */
static IntrElement s_rcnt_element, s_default_element;
static u32 s_clear_rcnt[4] = {1, 1, 1, 1};
/* Which interrupts the default handler acknowledges (SetIrqAutoAck): all,
   unless a program turns one off, so that a source nobody handles cannot
   interrupt again at once. */
static u32 s_auto_ack = 0x7FF;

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

/* An element in one chain only: taken out of every chain first. */
static u32 enqueue_once(u32 prio, IntrElement* e)
{
    for (u32 p = 0; p < 4; p++) k_dequeue_intr(p, e);
    return k_enqueue_intr(prio, e);
}

/* C(0Ah) ChangeClearRCnt(t, flag): whether the handler of counter t (3 =
   vblank) acknowledges its interrupt; the old setting. */
u32 k_change_clear_rcnt(u32 t, u32 flag)
{
    if (t > 3) return 0;
    const u32 old = s_clear_rcnt[t];
    s_clear_rcnt[t] = flag;
    return old;
}

/* C(0Dh) SetIrqAutoAck(irq, flag): the old setting. */
u32 k_set_irq_auto_ack(u32 irq, u32 flag)
{
    if (irq > 10) return 0;
    const u32 old = (s_auto_ack >> irq) & 1;
    s_auto_ack = flag ? s_auto_ack | (1u << irq) : s_auto_ack & ~(1u << irq);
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
   then the acknowledge. */
static u32 default_irq(void)
{
    static const u8 irq_class[11] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x06, 0x08, 0x0B, 0x09, 0x0A};
    const u32 pend = I_STAT & I_MASK;
    for (u32 i = 0; i < 11; i++) {
        if (!(pend & (1u << i))) continue;
        if (s_auto_ack & (1u << i)) I_STAT = ~(1u << i);
        k_deliver_event(0xF0000000u | irq_class[i], EV_SPEC_GENERAL);
    }
    return 0;
}

/* C(00h) EnqueueTimerAndVblankIrqs(prio), C(0Ch) InitDefInt(prio). */
u32 k_enqueue_rcnt_irqs(u32 prio) { return enqueue_once(prio, &s_rcnt_element); }
u32 k_init_def_int(u32 prio) { return enqueue_once(prio, &s_default_element); }

/* C(01h) EnqueueSyscallHandler(prio): system calls are handled by the
   exception dispatch itself, before any chain, so there is nothing to
   enqueue; 1 as for the other chains. */
u32 k_enqueue_syscall_handler(u32 prio) { return prio <= 3; }

/* --- Root counters (B(02h)..B(06h)); counter 3 is the vblank --------------------------- */
u32 k_init_timer(u32 t, u32 reload, u32 flags)
{
    if (t > 2) return 0;
    TIMER_MODE(t) = 0;
    TIMER_TARGET(t) = reload & 0xFFFF;
    u32 mode = (flags & 0x10) ? 0x49 : 0x48;
    if (!(flags & 1)) mode |= 0x100;
    if (flags & 0x1000) mode |= 0x10;
    TIMER_MODE(t) = mode;
    return 1;
}

u32 k_get_timer(u32 t) { return t <= 2 ? (TIMER_COUNT(t) & 0xFFFF) : 0; }

u32 k_enable_timer_irq(u32 t)
{
    if (t <= 2) {
        I_MASK = I_MASK | (IRQ_TIMER0 << t);
        return 1;
    }
    if (t == 3) I_MASK = I_MASK | IRQ_VBLANK;
    return 0;
}

u32 k_disable_timer_irq(u32 t)
{
    if (t <= 2) I_MASK = I_MASK & ~(IRQ_TIMER0 << t);
    else if (t == 3) I_MASK = I_MASK & ~IRQ_VBLANK;
    return 1;
}

u32 k_restart_timer(u32 t)
{
    if (t > 2) return 0;
    TIMER_COUNT(t) = 0;
    return 1;
}

/* --- Control blocks ---------------------------------------------------------------- */
/* The configuration words as GetConf reads them (and as games that patch
   it write them): thread count, event count, stack top. */
extern u32 g_conf_words[3];
#define CONF_TCBS g_conf_words[0]
#define CONF_EVCBS g_conf_words[1]
#define CONF_STACK g_conf_words[2]

static void install_default_handlers(void)
{
    s_rcnt_element.first = rcnt_irq;
    s_rcnt_element.second = NULL;
    s_default_element.first = default_irq;
    s_default_element.second = NULL;
    k_enqueue_intr(1, &s_rcnt_element);
    pads_install();
    k_enqueue_intr(3, &s_default_element);
    k_cd_enqueue_intr();
}

static void* kernel_block(u32 size)
{
    void* p = k_alloc_kernel_memory(size);
    if (p) k_memset(p, 0, (s32)size);
    return p;
}

/* Allocates ExCB, PCB, TCB and EvCB afresh in an emptied kernel heap (all
   events closed, all threads but the running one free) and re-enqueues the
   default handlers. Counts that do not fit the heap are cut to what does. */
void events_init(u32 n_evcb, u32 n_tcb)
{
    if (n_tcb == 0) n_tcb = 1;
    kernel_heap_reset();
    /* Four blocks, each with its header word. */
    const u32 fixed = 4 * sizeof(ExCB) + sizeof(Pcb) + 4 * 4;
    const u32 heap = kernel_heap_bytes() > fixed ? kernel_heap_bytes() - fixed : 0;
    if (n_tcb * sizeof(Tcb) > heap - sizeof(EvCB)) n_tcb = (heap - sizeof(EvCB)) / sizeof(Tcb);
    if (n_evcb * sizeof(EvCB) > heap - n_tcb * sizeof(Tcb)) n_evcb = (heap - n_tcb * sizeof(Tcb)) / sizeof(EvCB);
    ExCB* excb = kernel_block(4 * sizeof(ExCB));
    Pcb* pcb = kernel_block(sizeof(Pcb));
    Tcb* tcb = kernel_block(n_tcb * sizeof(Tcb));
    EvCB* evcb = kernel_block(n_evcb * sizeof(EvCB));

    KCELL(0x100) = (u32)excb;
    KCELL(0x104) = 4 * sizeof(ExCB);
    KCELL(0x108) = (u32)pcb;
    KCELL(0x10C) = sizeof(Pcb);
    KCELL(0x110) = (u32)tcb;
    KCELL(0x114) = n_tcb * sizeof(Tcb);
    KCELL(0x120) = (u32)evcb;
    KCELL(0x124) = n_evcb * sizeof(EvCB);
    CONF_TCBS = n_tcb;
    CONF_EVCBS = n_evcb;

    for (u32 i = 0; i < n_tcb; i++) tcb[i].status = TCB_FREE;
    tcb[0].status = TCB_USED;
    tcb[0].mode = TCB_FREE;
    pcb->current = &tcb[0];
    install_default_handlers();
}

Tcb* current_tcb(void) { return PCB->current; }

/* --- Events ------------------------------------------------------------------------------ */
static EvCB* event_of(u32 h)
{
    const u32 i = h & 0xFFFF;
    return i < EVCB_COUNT ? &EVCB_TABLE[i] : NULL;
}

/* C(04h) get_free_EvCB_slot(): the first free block, or -1. */
s32 k_free_evcb_slot(void)
{
    for (u32 i = 0; i < EVCB_COUNT; i++)
        if (EVCB_TABLE[i].status == EV_STATUS_FREE) return (s32)i;
    return -1;
}

u32 k_open_event(u32 ev_class, u32 spec, u32 mode, u32 (*handler)(void))
{
    const s32 i = k_free_evcb_slot();
    if (i < 0) return 0xFFFFFFFFu;
    EvCB* e = &EVCB_TABLE[i];
    e->ev_class = ev_class;
    e->spec = spec;
    e->mode = mode;
    e->handler = handler;
    e->status = EV_STATUS_DISABLED;
    return 0xF1000000u | (u32)i;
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
/* C(05h) get_free_TCB_slot(): the first free block, or -1. */
s32 k_free_tcb_slot(void)
{
    for (u32 i = 0; i < TCB_COUNT; i++)
        if (TCB_TABLE[i].status == TCB_FREE) return (s32)i;
    return -1;
}

u32 k_open_thread(u32 pc, u32 sp, u32 gp)
{
    const s32 i = k_free_tcb_slot();
    if (i < 0) return 0xFFFFFFFFu;
    Tcb* t = &TCB_TABLE[i];
    t->status = TCB_USED;
    t->mode = TCB_FREE;
    t->epc = pc;
    t->regs[29] = sp;
    t->regs[30] = sp;
    t->regs[28] = gp;
    /* Resumed through RFE: interrupts on, the hardware line unmasked. */
    t->sr = 0x00000404u | (cop0_get_sr() & 0x40000000u);
    return 0xFF000000u | (u32)i;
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
/* A(9Ch) SetConf(evcbs, tcbs, stack): every control block allocated afresh;
   the running code keeps its stack. */
u32 k_set_conf(u32 evcb, u32 tcb, u32 stack)
{
    events_init(evcb, tcb);
    CONF_STACK = stack;
    return 0;
}

u32 conf_stack(void) { return CONF_STACK; }

/* --- Exceptions --------------------------------------------------------------------------------------
   HookEntryInt's jump buffer: where the exception handler continues after
   the chains (v0 = 1); by default the return from the exception on the
   kernel's stack. */
static u32 s_default_hook[12];
u32* g_entry_hook = s_default_hook;

/* B(18h) ResetEntryInt(): the default hook again; its address. */
u32* k_reset_entry_int(void)
{
    k_memset(s_default_hook, 0, sizeof s_default_hook);
    s_default_hook[0] = (u32)return_from_exception;
    s_default_hook[1] = (u32)k_exception_stack_top - 4;
    g_entry_hook = s_default_hook;
    return s_default_hook;
}

/* B(19h) HookEntryInt(buf). */
void k_hook_entry_int(u32* buf) { g_entry_hook = buf ? buf : s_default_hook; }

/* Called by exception_handler on the kernel stack once the interrupted
   context is in the current TCB. 1: continue at the hook (after an
   interrupt); 0: return at once (a system call). */
u32 k_exception(u32 cause)
{
    const u32 code = (cause >> 2) & 0x1F;
    if (code == 0) {
        g_vblank_pending = I_STAT & I_MASK & IRQ_VBLANK;
        for (u32 prio = 0; prio < 4; prio++) {
            for (IntrElement* e = EXCB_TABLE[prio].head; e; e = e->next) {
                const u32 r = e->first ? e->first() : 0;
                if (r && e->second) e->second();
            }
        }
        return 1;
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
        return 0;
    }
    k_deliver_event(EV_CLASS_EXCEPTION, EV_SPEC_GENERAL);
    char detail[64];
    k_snprintf(detail, sizeof detail, "CODE %u AT %08X", code, t->epc);
    system_error("UNHANDLED EXCEPTION", detail);
    return 0;
}
