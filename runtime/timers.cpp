// Root counters: lazy stepping by whole runs of ticks between events, and the
// distance to the next interrupt for the catch-up loop.
#include "runtime/timers.h"

#include "debug/event_ring.h"
#include "runtime/cycles.h"
#include "runtime/device_schedule.h"
#include "runtime/interrupts.h"
#include "runtime/le_bytes.h"
#include "runtime/video_timing.h"

extern "C" {
uint64_t g_timer_irq_fired[3] = {0, 0, 0};
}

namespace {

enum : uint32_t {
    kResetAtTarget = 1u << 3,
    kIrqAtTarget = 1u << 4,
    kIrqAtWrap = 1u << 5,
    kRepeat = 1u << 6,
    kToggle = 1u << 7,
    kAltClock01 = 1u << 8,
    kDiv8Clock2 = 1u << 9,
    kNoRequest = 1u << 10,  // active low: 0 while a request is shown
    kReachedTarget = 1u << 11,
    kReachedWrap = 1u << 12,
    kSectionBytes = 48,
};

struct Timer {
    uint16_t counter;
    uint32_t mode;
    uint16_t target;
    uint32_t toggle;  // toggle-mode flip-flop
};

Timer timers[3];
uint32_t timer_frac[3];  // cycles not yet turned into ticks (divided sources)
const uint32_t timer_irq[3] = {4, 5, 6};

// Cycles per tick of counter i's current source; 1 for the system clock.
uint32_t divisor(int i)
{
    const uint32_t m = timers[i].mode;
    if (i == 0 && (m & kAltClock01)) return 5;
    if (i == 1 && (m & kAltClock01)) return g_psx_hblank_cycles ? g_psx_hblank_cycles : 1;
    if (i == 2 && (m & kDiv8Clock2)) return 8;
    return 1;
}

uint32_t target_distance(const Timer& t)
{
    return t.counter == t.target ? 0x10000u : (uint32_t)(uint16_t)(t.target - t.counter);
}

// m: the mode before the reached bit was set; reached: that bit.
void fire(int i, uint32_t m, uint32_t reached)
{
    Timer& t = timers[i];
    g_timer_irq_fired[i]++;
    if (!(m & kToggle)) {
        t.mode &= ~(kToggle | kNoRequest);
        psx_irq_raise(timer_irq[i], i);
        t.mode |= kNoRequest;
    } else {
        const uint32_t was = t.toggle;
        t.toggle ^= 1;
        if (was == 0) {
            t.mode &= ~kNoRequest;
            psx_irq_raise(timer_irq[i], i);
        } else {
            t.mode = m | kNoRequest | reached;
        }
    }
    if (!(m & kRepeat)) t.mode &= ~(kIrqAtTarget | kIrqAtWrap | kRepeat);
    event_ring_record_aux(10, (uint8_t)(0x18 + i), t.counter);
}

void run_ticks(int i, uint64_t ticks)
{
    Timer& t = timers[i];
    while (ticks) {
        const uint32_t distance = target_distance(t);
        const uint32_t step = ticks < distance ? (uint32_t)ticks : distance;
        const uint32_t old = t.counter;
        t.counter = (uint16_t)(old + step);
        if (step == distance) {
            // A restart at the target moves the wrap on: an interrupting
            // counter's next event must be asked anew (the target's own
            // distance runs on through a wrap).
            if (t.mode & (kIrqAtTarget | kIrqAtWrap)) psx_devices_schedule_changed(PSX_SERVICE_TIMERS);
            const uint32_t m = t.mode;
            t.mode |= kReachedTarget;
            if (t.mode & kIrqAtTarget) fire(i, m, kReachedTarget);
            if (t.mode & kResetAtTarget) t.counter = 0;
        }
        if (old + step > 0xFFFF) {
            const uint32_t m = t.mode;
            t.mode |= kReachedWrap;
            if (t.mode & kIrqAtWrap) fire(i, m, kReachedWrap);
        }
        ticks -= step;
        // A counter that restarts at its target without interrupts only
        // repeats itself: skip its whole periods at once.
        if (ticks && t.counter == 0 && (t.mode & kResetAtTarget) && !(t.mode & (kIrqAtTarget | kIrqAtWrap))) {
            const uint32_t period = t.target ? t.target : 0x10000u;
            if (ticks >= period) {
                t.mode |= kReachedTarget | (period == 0x10000u ? (uint32_t)kReachedWrap : 0u);
                ticks %= period;
            }
        }
    }
}

void tick_once(int i) { run_ticks(i, 1); }

}  // namespace

extern "C" {

void timers_init(void)
{
    psx_devices_schedule_changed(PSX_SERVICE_TIMERS);
    for (int i = 0; i < 3; i++) {
        timers[i] = Timer{};
        timer_frac[i] = 0;
    }
}

uint32_t timers_read(uint32_t addr)
{
    if (addr < 0x1F801100 || addr > 0x1F80112F) return 0;
    Timer& t = timers[(addr - 0x1F801100) >> 4];
    switch (addr & 0xF) {
    case 0: return t.counter;
    case 4: {
        const uint32_t m = t.mode;
        t.mode &= ~(kReachedTarget | kReachedWrap);
        return m;
    }
    case 8: return t.target;
    default: return 0;
    }
}

void timers_write(uint32_t addr, uint32_t value)
{
    if (addr < 0x1F801100 || addr > 0x1F80112F) return;
    const int i = (int)((addr - 0x1F801100) >> 4);
    Timer& t = timers[i];
    psx_devices_schedule_changed(PSX_SERVICE_TIMERS);
    switch (addr & 0xF) {
    case 0: t.counter = (uint16_t)value; break;
    case 4:
        t.mode = (value & 0x3FF) | kNoRequest;
        t.counter = 0;
        t.toggle = 0;
        timer_frac[i] = 0;
        event_ring_record_aux(9, (uint8_t)(0x18 + i), t.target);
        break;
    case 8: t.target = (uint16_t)value; break;
    default: break;
    }
}

void timers_advance(uint32_t cycles)
{
    // Device time moves with the catch-up loop alone; a step from elsewhere moves the event.
    if (!psx_in_device_service) psx_devices_schedule_changed(PSX_SERVICE_TIMERS);
    for (int i = 0; i < 3; i++) {
        const uint32_t div = divisor(i);
        uint64_t ticks = cycles;
        if (div != 1) {
            const uint64_t sum = (uint64_t)timer_frac[i] + cycles;
            ticks = sum / div;
            timer_frac[i] = (uint32_t)(sum % div);
        }
        // Short of the target and of the wrap, the ticks only count.
        Timer& t = timers[i];
        if (ticks < target_distance(t) && t.counter + ticks <= 0xFFFFu) {
            t.counter = (uint16_t)(t.counter + ticks);
            continue;
        }
        run_ticks(i, ticks);
    }
}

uint32_t timers_cycles_to_irq(uint32_t mask)
{
    uint64_t best = 0xFFFFFFFFu;
    for (int i = 0; i < 3; i++) {
        const Timer& t = timers[i];
        if (!(mask & (1u << timer_irq[i])) || !(t.mode & (kIrqAtTarget | kIrqAtWrap))) continue;
        uint64_t ticks = UINT64_MAX;
        if (t.mode & kIrqAtTarget) ticks = target_distance(t);
        if (t.mode & kIrqAtWrap) {
            const uint64_t w = 0x10000u - t.counter;
            if (w < ticks) ticks = w;
        }
        const uint64_t span = ticks * divisor(i);
        const uint64_t cycles = span > timer_frac[i] ? span - timer_frac[i] : 0;
        if (cycles < best) best = cycles;
    }
    return (uint32_t)best;
}

void timers_tick(int cycles)
{
    psx_devices_schedule_changed(PSX_SERVICE_TIMERS);
    if (timers[1].mode & kAltClock01)
        for (uint32_t n = 0; n < g_psx_lines_per_frame; n++) tick_once(1);
    if (cycles <= 0) return;
    for (int i = 0; i < 3; i++) {
        if (i < 2 && (timers[i].mode & kAltClock01)) continue;  // dot and line clocks gain nothing here
        const int ticks = (i == 2 && (timers[2].mode & kDiv8Clock2)) ? cycles / 8 : cycles;
        for (int n = 0; n < ticks; n++) tick_once(i);
    }
}

void timers_get_debug(int index, uint16_t* counter, uint16_t* target, uint32_t* mode, uint64_t* fired)
{
    if (index < 0 || index > 2) return;
    if (counter) *counter = timers[index].counter;
    if (target) *target = timers[index].target;
    if (mode) *mode = timers[index].mode;
    if (fired) *fired = g_timer_irq_fired[index];
}

void timers_get_snapshot(uint16_t counters[3], uint32_t modes[3], uint16_t targets[3], uint32_t toggles[3],
                         uint32_t fractions[3])
{
    for (int i = 0; i < 3; i++) {
        counters[i] = timers[i].counter;
        modes[i] = timers[i].mode;
        targets[i] = timers[i].target;
        toggles[i] = timers[i].toggle;
        fractions[i] = timer_frac[i];
    }
}

void timers_set_snapshot(const uint16_t counters[3], const uint32_t modes[3], const uint16_t targets[3],
                         const uint32_t toggles[3], const uint32_t fractions[3])
{
    psx_devices_schedule_changed(PSX_SERVICE_TIMERS);
    for (int i = 0; i < 3; i++) {
        timers[i].counter = counters[i];
        timers[i].mode = modes[i];
        timers[i].target = targets[i];
        timers[i].toggle = toggles[i];
        timer_frac[i] = fractions[i];
    }
}

uint32_t timers_snapshot_bytes(void) { return kSectionBytes; }

void timers_snapshot_write(void* out)
{
    psxle::Writer w{static_cast<uint8_t*>(out)};
    for (const Timer& t : timers) w.u16(t.counter);
    for (const Timer& t : timers) w.u32(t.mode);
    for (const Timer& t : timers) w.u16(t.target);
    for (const Timer& t : timers) w.u32(t.toggle);
    for (uint32_t f : timer_frac) w.u32(f);
}

int timers_snapshot_validate(const void* in, uint32_t size)
{
    if (!in || size != kSectionBytes) return 0;
    // The fractions are the last three words. A fraction stays below its
    // divisor (5 cycles, one line, 8 cycles); a larger one would turn into a
    // burst of ticks and interrupts on the next step.
    psxle::Reader r{static_cast<const uint8_t*>(in) + kSectionBytes - 12};
    const uint32_t f0 = r.u32(), f1 = r.u32(), f2 = r.u32();
    constexpr uint32_t kLongestLine = 2157;  // PAL
    return f0 < 5 && f1 < kLongestLine && f2 < 8 ? 1 : 0;
}

int timers_snapshot_read(const void* in, uint32_t size)
{
    if (!timers_snapshot_validate(in, size)) return 0;
    psxle::Reader r{static_cast<const uint8_t*>(in)};
    uint16_t counters[3], targets[3];
    uint32_t modes[3], toggles[3], fractions[3];
    for (uint16_t& v : counters) v = r.u16();
    for (uint32_t& v : modes) v = r.u32();
    for (uint16_t& v : targets) v = r.u16();
    for (uint32_t& v : toggles) v = r.u32();
    for (uint32_t& v : fractions) v = r.u32();
    timers_set_snapshot(counters, modes, targets, toggles, fractions);
    return 1;
}

}  // extern "C"
