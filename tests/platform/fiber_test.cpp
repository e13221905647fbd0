// Host fibers (stackful coroutines on one thread) and the host clock.
#include <csetjmp>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fiber.h"
#include "runtime/host_clock.h"
#include "runtime/host_fiber.h"

namespace {

// Shared by the test and its fiber without locking: both run on one thread, and each touches it
// only while the other is suspended.
struct PingPong {
    void* main = nullptr;
    void* self = nullptr;
    std::vector<int> trace;
    int rounds = 0;
};

// Each switch into the fiber yields one trace entry, 1000 + i, then hands control back. A local
// lost across a switch would show as a wrong number.
void ping_entry(void* p)
{
    auto* pp = (PingPong*)p;
    // Locals live on the fiber's own stack across switches.
    int local = 1000;
    for (int i = 0; i < pp->rounds; i++) {
        pp->trace.push_back(local + i);
        psx_fiber_switch(pp->main);
    }
    for (;;) psx_fiber_switch(pp->main);  // entries never return
}

TEST(Fiber, SwitchesBackAndForthKeepingEachStack)
{
    PingPong pp;
    pp.rounds = 1000;
    pp.main = psx_fiber_convert_thread();
    ASSERT_NE(pp.main, nullptr);
    EXPECT_EQ(psx_fiber_convert_thread(), pp.main) << "converting again gives the same fiber";
    EXPECT_EQ(psx_fiber_current(), pp.main);
    // Read after the conversion, so the differences below come from the created fiber alone.
    const uint64_t live = host_fiber_live_count();
    // Creating does not run the entry: the trace gets its first element at the first switch.
    pp.self = psx_fiber_create(64 * 1024, ping_entry, &pp);
    ASSERT_NE(pp.self, nullptr);
    EXPECT_EQ(host_fiber_live_count(), live + 1);
    for (int i = 0; i < pp.rounds; i++) {
        psx_fiber_switch(pp.self);
        EXPECT_EQ(psx_fiber_current(), pp.main);
        ASSERT_EQ((int)pp.trace.size(), i + 1);
        EXPECT_EQ(pp.trace.back(), 1000 + i);
    }
    psx_fiber_switch(pp.main);  // to itself: nothing
    psx_fiber_destroy(pp.main);  // the converted thread: refused
    // The fiber is still parked in the switch of its last round. It is destroyed there without
    // finishing, which suits an entry whose frame owns nothing.
    psx_fiber_destroy(pp.self);
    EXPECT_EQ(host_fiber_live_count(), live);
    psx_fiber_destroy(nullptr);
}

TEST(Fiber, NothingIsCreatedBeforeTheThreadIsAFiber)
{
    EXPECT_EQ(psx_fiber_current(), nullptr);
    EXPECT_EQ(psx_fiber_create(64 * 1024, ping_entry, nullptr), nullptr);
}

jmp_buf s_escape;
void* s_main_fiber = nullptr;

// The adoption has to come first, since nothing in this function runs after the jump.
void abandon_entry(void*)
{
    // Leaves this fiber's stack for good by a jump, as a scheduler escape does.
    host_fiber_adopt((HostFiber*)s_main_fiber);
    _longjmp(s_escape, 1);
}

TEST(Fiber, AdoptAfterAJumpNamesTheRunningFiber)
{
    s_main_fiber = psx_fiber_convert_thread();
    void* f = psx_fiber_create(64 * 1024, abandon_entry, nullptr);
    // Returns 0 at first and 1 when the fiber jumps back, which skips the block. f is set before
    // this call and not changed after it, so its value survives the jump.
    if (_setjmp(s_escape) == 0) {
        psx_fiber_switch(f);
        FAIL() << "the fiber never switches back";
    }
    EXPECT_EQ(psx_fiber_current(), s_main_fiber);
    psx_fiber_destroy(f);  // not running any more: freed
}

void* s_seen_inside = nullptr;
void convert_entry(void*)
{
    s_seen_inside = psx_fiber_convert_thread();
    for (;;) psx_fiber_switch(s_main_fiber);
}

TEST(Fiber, ConvertingAgainInsideAFiberAnswersThatFiber)
{
    s_main_fiber = psx_fiber_convert_thread();
    void* f = psx_fiber_create(64 * 1024, convert_entry, nullptr);
    psx_fiber_switch(f);
    EXPECT_EQ(s_seen_inside, f);
    psx_fiber_destroy(f);
}

TEST(HostClock, SleepsAndClamps)
{
    const uint64_t t0 = psx_host_mono_ms();
    psx_host_sleep_ms(0);
    psx_host_sleep_micros(0);
    psx_host_sleep_ms(3);
    EXPECT_GE(psx_host_mono_ms() - t0, 3u);
    // Uncut, 5,000,000 ms would be 5,000,000,000 microseconds, more than 32 bits hold.
    EXPECT_EQ(psx_host_sleep_ms_micros(5000000), 1000000000u) << "cut to 1,000,000 ms";
    EXPECT_EQ(psx_host_sleep_ms_micros(7), 7000u);
}

}  // namespace
