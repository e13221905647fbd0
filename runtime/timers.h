// Root counters 0-2 at 0x1F801100-0x1F80112F: 16-bit counters with a target,
// clocked by the system clock or an alternative source (counter 0: one tick
// per 5 cycles; counter 1: one per line; counter 2: one per 8 cycles), raising
// interrupt lines 4, 5 and 6. Stepped lazily by the catch-up loop, which they
// tell the cycle of their next interrupt.
#pragma once
#include <cstdint>

extern "C" {

// Zeroes the counters, modes, targets, toggles and fractions (the fired
// counts are kept).
void timers_init(void);
// Register access (the I/O decode syncs the devices first). Reading a mode
// clears its reached bits 11 and 12; writing it restarts the counter from 0.
uint32_t timers_read(uint32_t addr);
void timers_write(uint32_t addr, uint32_t value);
// Catch-up loop step and its query (0xFFFFFFFF = no interrupt ahead among the
// counters whose line is in mask).
void timers_advance(uint32_t cycles);
uint32_t timers_cycles_to_irq(uint32_t mask);
// Alternative stepping, one tick at a time: counter 1 on the line clock gains
// a frame's lines, the counters on the system clock one tick per cycle.
void timers_tick(int cycles);

// Interrupts fired per counter (diagnostics).
extern uint64_t g_timer_irq_fired[3];
// Copies the values of counter index (0..2) through the non-null pointers.
void timers_get_debug(int index, uint16_t* counter, uint16_t* target, uint32_t* mode, uint64_t* fired);

// Savestate section 5: 48 bytes, little-endian: u16 counter[3], u32 mode[3],
// u16 target[3], u32 toggle[3], u32 fraction[3].
void timers_get_snapshot(uint16_t counters[3], uint32_t modes[3], uint16_t targets[3], uint32_t toggles[3],
                         uint32_t fractions[3]);
void timers_set_snapshot(const uint16_t counters[3], const uint32_t modes[3], const uint16_t targets[3],
                         const uint32_t toggles[3], const uint32_t fractions[3]);
uint32_t timers_snapshot_bytes(void);
void timers_snapshot_write(void* out);
// 1 when timers_snapshot_read would restore the section; changes nothing.
int timers_snapshot_validate(const void* in, uint32_t size);
// Exactly 48 bytes with every fraction below its divisor (1); anything else is
// refused (0) and changes nothing.
int timers_snapshot_read(const void* in, uint32_t size);

}
