// The guest API over recording fakes of the GPU ports, the SPU's registers
// and DMA port and the dispatcher (linked in with --wrap), plus guest memory,
// the uncharged cycle window, the counters and the option buffers.
#include "mods/guest_api.h"
#include "mods/plugin_registry.h"
#include "runtime/cpu_state.h"
#include "runtime/cycles.h"
#include "runtime/dirty_ram.h"
#include "runtime/exception.h"

#include "tests/mods/plugin_session.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace QuarrinV4;

namespace {

// One recorded write. For "spu" a is the register and b the value; the other ports use a for the
// word and leave b at 0. Names are compared as text, because equal string literals need not share
// an address.
struct Port {
    const char* port;
    uint32_t a, b;
    bool operator==(const Port& o) const { return std::strcmp(port, o.port) == 0 && a == o.a && b == o.b; }
};
std::vector<Port> g_ports;
// While false, the wrapped ports pass each write on to the real function, so a test can prepare
// state without recording it.
bool g_recording = false;
// A plain function pointer, so only lambdas without captures fit. Null means the real dispatcher,
// and a test that sets it must set it back.
void (*g_fake_dispatch)(CPUState*, uint32_t, uint32_t) = nullptr;

std::ostream& operator<<(std::ostream& os, const Port& p)
{
    return os << p.port << " " << std::hex << p.a << " " << p.b;
}

}  // namespace

extern "C" {
// With --wrap the linker sends calls of gpu_write_gp0 to the __wrap_ function and keeps the
// original reachable under the __real_ name. The same goes for the other four.
void __real_gpu_write_gp0(uint32_t);
void __real_gpu_write_gp1(uint32_t);
void __real_spu_write(uint32_t, uint32_t);
uint32_t __real_spu_dma_write(uint32_t);
void __real_psx_dispatch_call(CPUState*, uint32_t, uint32_t);

void __wrap_gpu_write_gp0(uint32_t w)
{
    if (!g_recording) return __real_gpu_write_gp0(w);
    g_ports.push_back({"gp0", w, 0});
}
void __wrap_gpu_write_gp1(uint32_t w)
{
    if (!g_recording) return __real_gpu_write_gp1(w);
    g_ports.push_back({"gp1", w, 0});
}
void __wrap_spu_write(uint32_t a, uint32_t v)
{
    if (!g_recording) return __real_spu_write(a, v);
    g_ports.push_back({"spu", a, v});
}
// Returns 0 while recording, since no real transfer takes place.
uint32_t __wrap_spu_dma_write(uint32_t w)
{
    if (!g_recording) return __real_spu_dma_write(w);
    g_ports.push_back({"dma", w, 0});
    return 0;
}
// Switched by g_fake_dispatch and not by g_recording, so calls can be faked while the ports stay
// real.
void __wrap_psx_dispatch_call(CPUState* c, uint32_t fn, uint32_t ret)
{
    if (!g_fake_dispatch) return __real_psx_dispatch_call(c, fn, ret);
    g_fake_dispatch(c, fn, ret);
}
}

namespace {

// Records just this one call: the list is emptied first and recording ends right after. The result
// is a copy, so the next call does not change it.
std::vector<Port> load_image(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t addr, int* ok)
{
    g_ports.clear();
    g_recording = true;
    *ok = psx_mod_psyq_load_image(x, y, w, h, addr);
    g_recording = false;
    return g_ports;
}

}  // namespace

TEST(GuestApi, LoadImageSendsTheLibrarySequence)
{
    qtest::PluginSession s;
    // Word i holds 0x1000 + i, so a recorded word tells which source word it came from.
    for (uint32_t i = 0; i < 16; ++i) psx_mod_write_word(0x80100000 + 4 * i, 0x1000 + i);
    int ok = 0;
    // What each transfer starts with. The last word is the position, y in the upper half and x in
    // the lower: 32 and 16 give 0x00200010.
    const std::vector<Port> head = {{"gp1", 0x04000000, 0}, {"gp0", 0x01000000, 0}, {"gp0", 0xA0000000, 0},
                                    {"gp0", 0x00200010, 0}};
    std::vector<Port> three = head;
    // The size is packed the same way, height 1 above width 3. Three 16-bit pixels take 6 bytes,
    // rounded up to two words.
    three.push_back({"gp0", 0x00010003, 0});
    three.push_back({"gp0", 0x1000, 0});
    three.push_back({"gp0", 0x1001, 0});
    EXPECT_EQ(load_image(16, 32, 3, 1, 0x80100000, &ok), three);
    EXPECT_EQ(ok, 1);

    // 30 pixels leave the DMA direction off; 31 switch it to CPU-to-GP0.
    std::vector<Port> r = load_image(16, 32, 5, 6, 0x80100000, &ok);
    // Four opening writes and the size, then 30 pixels in 15 words, the last of them 0x1000 + 14.
    ASSERT_EQ(r.size(), 5u + 15u);
    EXPECT_EQ(r.back(), (Port{"gp0", 0x100E, 0}));
    r = load_image(16, 32, 31, 1, 0xA0100000, &ok);
    // 31 pixels round up to 16 words, and one more write follows for the direction. The source
    // address is the uncached view of the same RAM.
    ASSERT_EQ(r.size(), 5u + 16u + 1u);
    EXPECT_EQ(r[r.size() - 2], (Port{"gp0", 0x100F, 0}));
    EXPECT_EQ(r.back(), (Port{"gp1", 0x04000002, 0}));

    const struct {
        uint32_t x, y, w, h, addr;
    } refused[] = {
        {0, 0, 1, 1, 0x80100002},        // source not word-aligned
        {0, 0, 1, 1, 0xC0100000},        // above the segments with RAM
        {1024, 0, 1, 1, 0x80100000},     // x
        {0, 512, 1, 1, 0x80100000},      // y
        {0, 0, 0, 1, 0x80100000},        // empty
        {0, 0, 1025, 1, 0x80100000},     // too wide
        {0, 0, 1, 513, 0x80100000},      // too tall
        {0, 0, 3, 1, 0x801FFFFC},        // 2 words, 1 left in RAM
    };
    for (size_t i = 0; i < std::size(refused); ++i) {
        const auto& q = refused[i];
        // Nothing at all may be sent for a refused image, so the arguments are checked before the
        // first write; half a command would leave the GPU waiting for data.
        EXPECT_TRUE(load_image(q.x, q.y, q.w, q.h, q.addr, &ok).empty()) << i;
        EXPECT_EQ(ok, 0) << i;
    }
    // Two pixels fill one word, so five writes and one word make 6.
    EXPECT_EQ(load_image(0, 0, 2, 1, 0x801FFFFC, &ok).size(), 6u) << "the last word of RAM";
    EXPECT_EQ(ok, 1);
}

TEST(GuestApi, SpuUploadWritesTheTransferRegistersAndTheWords)
{
    qtest::PluginSession s;
    // Calls the real function directly, so the upload finds a register whose other bits it has to
    // keep.
    __real_spu_write(0x1F801DAA, 0xC01F);  // transfer mode 1 and other bits set
    psx_mod_write_word(0x80100000, 0xAABBCCDD);
    psx_mod_write_word(0x80100004, 0x11223344);
    g_recording = true;
    // The address register counts in units of 8 bytes: 0x7FFF8 / 8 is the 0xFFFF expected below.
    EXPECT_EQ(psx_mod_spu_upload(0x7FFF8, 0x80100000, 8, 1), 1) << "the highest 8-aligned address";
    EXPECT_EQ(psx_mod_spu_upload(0x7FFF4, 0x80100000, 8, 1), 0);
    EXPECT_EQ(psx_mod_spu_upload(0x1000, 0x80100002, 8, 1), 0);
    EXPECT_EQ(psx_mod_spu_upload(0x1000, 0x80100000, 6, 1), 0);
    EXPECT_EQ(psx_mod_spu_upload(0x1000, 0x80100000, 0x80004, 1), 0);
    EXPECT_EQ(psx_mod_spu_upload(0x1000, 0x801FFFFC, 8, 1), 0) << "past the end of RAM";
    g_recording = false;
    // Only the accepted upload leaves writes. The control value goes from 0xC01F to 0xC02F for the
    // transfer and to 0xC00F after it: bits 4 and 5 change and the rest stay.
    const std::vector<Port> expected = {{"spu", 0x1F801DA6, 0xFFFF}, {"spu", 0x1F801DAA, 0xC02F},
                                        {"dma", 0xAABBCCDD, 0},      {"dma", 0x11223344, 0},
                                        {"spu", 0x1F801DAA, 0xC00F}};
    EXPECT_EQ(g_ports, expected);
}

TEST(GuestApi, HostWritesIntoRamStayInsideIt)
{
    qtest::PluginSession s;
    const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(psx_mod_host_write_ram(0x801FFFFD, bytes, 3), 1);
    // The three bytes fill the last three places of RAM. Words are little-endian, so shifting by 8
    // drops the byte in front of them, which was not written.
    EXPECT_EQ(psx_mod_read_word(0x801FFFFC) >> 8, 0x030201u);
    psx_mod_write_word(0x801FFFFC, 0);
    EXPECT_EQ(psx_mod_host_write_ram(0x801FFFFD, bytes, 4), 0);
    EXPECT_EQ(psx_mod_read_word(0x801FFFFC), 0u) << "nothing written";
    EXPECT_EQ(psx_mod_host_write_ram(0xC0000000, bytes, 1), 0);
    EXPECT_EQ(psx_mod_host_write_ram(0x80100000, nullptr, 1), 0);
    // A null source is accepted when there is nothing to copy.
    EXPECT_EQ(psx_mod_host_write_ram(0x80100000, nullptr, 0), 1);
    EXPECT_EQ(psx_mod_host_write_ram(0x80000000, bytes, 0xFFFFFFFF), 0) << "a length that would wrap";

    // Unaligned head, whole words, tail, through the uncached segment.
    EXPECT_EQ(psx_mod_host_write_ram(0xA0100001, bytes, 7), 1);
    // Bytes 1 to 3 land behind an untouched zero, and 4 to 7 fill the next word. The data went in
    // through 0xA0100001 and is read back through 0x8010xxxx, the same RAM.
    EXPECT_EQ(psx_mod_read_word(0x80100000), 0x03020100u);
    EXPECT_EQ(psx_mod_read_word(0x80100004), 0x07060504u);

    psx_mod_write_code_word(0x80100010, 0x03E00008);
    EXPECT_EQ(psx_mod_read_word(0x00100010), 0x03E00008u);
    EXPECT_TRUE(dirty_ram_is_dirty(0x00100010)) << "the page no longer trusts translated code";
}

TEST(GuestApi, CallGuestRestoresEveryRegister)
{
    qtest::PluginSession s;
    // Plays a guest function that overwrites every register it can. Register 0 is left out, as it
    // is fixed at zero on MIPS.
    g_fake_dispatch = [](CPUState* c, uint32_t fn, uint32_t ret) {
        EXPECT_EQ(fn, 0x80030000u);
        EXPECT_EQ(c->gpr[31], ret);
        EXPECT_EQ(psx_irq_resume_context_snapshot_safe_at(0x80030000), 0) << "no snapshot inside a host call";
        const uint32_t sum = c->gpr[4] + c->gpr[5] + c->gpr[6] + c->gpr[7];
        for (int i = 1; i < 32; ++i) c->gpr[i] = 0xDEAD0000u + i;
        c->pc = 0x1;
        c->hi = c->lo = 0x2;
        // Set after the loop, which would otherwise overwrite the result. The caller must read
        // register 2 before it restores the old values.
        c->gpr[2] = sum;
        psx_mod_write_word(0x80100000, sum);
    };
    CPUState c{};
    // A different value in each register, so one restored from the wrong place is noticed.
    for (int i = 1; i < 32; ++i) c.gpr[i] = 0x100u * i;
    c.pc = 0x80012340;
    c.hi = 7;
    c.lo = 9;
    const CPUState before = c;
    EXPECT_EQ(psx_mod_call_guest(&c, 0x80030000, 0x8F000000, 1, 2, 3, 4), 10u);
    EXPECT_EQ(std::memcmp(c.gpr, before.gpr, sizeof c.gpr), 0);
    EXPECT_EQ(c.pc, before.pc);
    EXPECT_EQ(c.hi, 7u);
    EXPECT_EQ(c.lo, 9u);
    EXPECT_EQ(psx_mod_read_word(0x80100000), 10u) << "memory the function wrote stays written";
    EXPECT_EQ(psx_irq_resume_context_snapshot_safe_at(0x80030000), 1) << "the host call count went down again";
    g_fake_dispatch = nullptr;
}

TEST(GuestApi, AnUnchargedCallPastItsBudgetIsCharged)
{
    qtest::PluginSession s;
    static PsxServiceDevice idle[PSX_SERVICE_DEVICE_COUNT];
    // Devices whose service does nothing, so the cycles seen in this test are those the fake call
    // spends.
    for (auto& d : idle) d = {[](uint32_t) {}, []() -> uint32_t { return 0x10000; }};
    psx_devices_set_service_table(idle);
    g_fake_dispatch = [](CPUState* c, uint32_t, uint32_t) {
        // 200 steps of 100 make 20000 cycles, which lies between the two nonzero budgets below.
        for (int i = 0; i < 200; i++) psx_advance_cycles(100);
        c->muldiv_ready_cycle = 5000;
        c->load_credit_index = 3;
    };
    // A budget of 0 sets no limit. Within the budget the count returns to the 10 from before the
    // call; past it, all 20000 cycles are charged and not just those above 1000.
    const struct {
        uint32_t budget;
        int exceeded;
        uint64_t cycles_after;
    } rows[] = {{0, 0, 10}, {50000, 0, 10}, {1000, 1, 10 + 20000}};
    for (const auto& row : rows) {
        psx_cycles_reset_for_boot();
        psx_advance_cycles(10);
        CPUState c{};
        c.muldiv_ready_cycle = 42;
        // Starts at -1, so the call has to write the flag in both cases.
        int exceeded = -1;
        psx_mod_call_guest_uncharged(&c, 0x80030000, 0x80010000, 0, 0, 0, 0, row.budget, &exceeded);
        EXPECT_EQ(exceeded, row.exceeded) << row.budget;
        EXPECT_EQ(psx_get_cycle_count(), row.cycles_after) << row.budget;
        EXPECT_EQ(c.muldiv_ready_cycle, row.exceeded ? 5000u : 42u) << "timing fields put back unless charged";
        EXPECT_EQ(c.load_credit_index, row.exceeded ? 3 : 0);
    }
    g_fake_dispatch = nullptr;
    psx_devices_set_service_table(nullptr);
}

TEST(GuestApi, CountersKeep128NamesAndCountTheRestAsOverflow)
{
    std::vector<std::string> names;
    for (int i = 0; i < 129; ++i) names.push_back("counter-" + std::to_string(i));
    // A second loop, run when the vector has stopped growing: growth moves the strings and would
    // leave earlier c_str() pointers dangling.
    for (int i = 0; i < 129; ++i) psx_mod_counter_add(names[i].c_str(), 2);
    psx_mod_counter_add("", 5);
    psx_mod_counter_add(nullptr, 5);
    // Lands on the existing counter, because names are compared by text: 2 + 10 gives the 12
    // checked below.
    const std::string same = "counter-3";  // an equal text at another address
    psx_mod_counter_add(same.c_str(), 10);
    psx_mod_counter_add(names[128].c_str(), 1);

    const char* got[4];
    uint64_t totals[4], last[4], overflow = 0;
    // Returns the number of names in use, 128, although the arrays have room for 4 and only that
    // many entries are filled.
    EXPECT_EQ(psx_mod_counters_snapshot(got, totals, last, 4, &overflow), 128);
    EXPECT_STREQ(got[3], "counter-3");
    EXPECT_EQ(totals[3], 12u);
    EXPECT_EQ(totals[0], 2u);
    // Name 128 found no slot, so its 2 and its 1 are added up here. The 5s for the empty and the
    // null name are not counted.
    EXPECT_EQ(overflow, 3u);
}

TEST(GuestApi, OptionValuesNeedRoomForTheirNul)
{
    qtest::PluginSession s;
    mod_clear_plugins_for_tests();
    // Static, because the lambda below captures nothing and so cannot reach ordinary local
    // variables.
    static char g_current[16];
    static int g_current_ok = -1;
    ASSERT_TRUE(mod_register_activation_plugin("t.opt", [] {
        g_current_ok = psx_mod_current_option_value("missing", g_current, sizeof g_current);
    }));
    s.put("p", qtest::plugin_package("p", {"t.opt"}, qtest::choice_option("mode", "fast")));
    s.init_and_commit();

    // Filled with x, so the empty text after a refusal must have been written by the call.
    char out[8] = "xxxxxxx";
    // "fast" needs 5 bytes with its NUL. With 4 the call is refused and gives an empty text, not
    // the shortened "fas".
    EXPECT_EQ(psx_mod_option_value("p", "main", "mode", out, 4), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(psx_mod_option_value("p", "main", "mode", out, 5), 1);
    EXPECT_STREQ(out, "fast");
    EXPECT_EQ(psx_mod_option_value("p", "main", "none", out, 8), 0);
    EXPECT_EQ(psx_mod_option_value("p", "main", "mode", out, 0), 0);
    EXPECT_EQ(psx_mod_option_value(nullptr, "main", "mode", out, 8), 0);
    EXPECT_EQ(psx_mod_current_option_value("mode", out, 8), 0) << "no plug-in is running";

    mod_runtime_activate_plugins();
    // No longer -1, so the plug-in did run; it asked for an option it lacks and got 0 with an
    // empty text.
    EXPECT_EQ(g_current_ok, 0);
    EXPECT_STREQ(g_current, "");
}
