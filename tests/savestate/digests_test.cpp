// State digests on a bare machine set to a pattern, checked against a CRC-32
// of the test's own over the bytes each digest covers, assembled here from
// the values the test put in; the register-only SPU mode, serial-port part
// ends that do not describe the section, and no allocation once the scratch
// buffers have grown.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cdrom/cdrom.h"
#include "devices/mdec/mdec.h"
#include "devices/sio/sio_snapshot.h"
#include "devices/spu/spu.h"
#include "gpu/gpu.h"
#include "runtime/cycles.h"
#include "runtime/dirty_ram.h"
#include "runtime/dma.h"
#include "runtime/icache.h"
#include "runtime/interrupts.h"
#include "runtime/memory.h"
#include "runtime/timers.h"
#include "runtime/video_timing.h"
#include "savestate/digests.h"
#include "savestate/selfcheck.h"
#include "tests/kit/alloc_count.h"
#include "tests/savestate/state_kit.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The reflected CRC-32, one bit at a time.
uint32_t ref_crc(const Bytes& b)
{
    // Starting from all ones and inverting at the end makes the CRC of no bytes 0, a value the
    // empty-part check further down relies on.
    uint32_t c = 0xFFFFFFFFu;
    for (uint8_t byte : b) {
        c ^= byte;
        // Subtracting the low bit from 0 gives a mask of all ones or all zeros, so the polynomial
        // is mixed in only when the bit shifted out was 1.
        for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

// Copies memory as it lies, in the host's byte order. That suits byte arrays and the CPU record,
// whose digest covers the record's own bytes; single values go through add16 and add32 instead.
void add(Bytes& b, const void* p, size_t n)
{
    const uint8_t* q = static_cast<const uint8_t*>(p);
    b.insert(b.end(), q, q + n);
}
// Low byte first on any host. Bits above 16 are dropped, which lets add32 hand over its whole
// value for the low half: 0x205 becomes 05 02 00 00.
void add16(Bytes& b, uint32_t v)
{
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
}
void add32(Bytes& b, uint32_t v)
{
    add16(b, v);
    add16(b, v >> 16);
}

// Runs a module's snapshot writer into a buffer of exactly the size the caller gives. With n == 0
// the writer is not called, since an empty vector's data() may be null.
template <class Write>
Bytes section(uint32_t n, Write write)
{
    Bytes b(n);
    if (n) write(b.data());
    return b;
}

// Puts known, mostly distinct values into the state the core digests cover. The timer arrays and
// the bitmap stay members so that a test can build the expected bytes from what was put in, not
// from what the modules hand back.
struct Fixture {
    qstate::Machine m;
    uint16_t counters[3] = {0x1234, 0x0042, 0xBEEF};
    uint32_t modes[3] = {0x0158, 0x0001, 0x1A00};
    uint16_t targets[3] = {0x0100, 0xFFFF, 0x0007};
    uint32_t toggles[3] = {1, 0, 1};
    uint32_t fractions[3] = {0, 3, 5};
    uint32_t bitmap[16];

    Fixture()
    {
        uint8_t* ram = memory_get_ram_ptr();
        // i * 131 alone repeats every 256 bytes; the added i >> 11 makes neighbouring 2 KiB blocks
        // differ, so a digest that reads the wrong block shows. Byte 0 is 0, byte 2048 is 1.
        for (uint32_t i = 0; i < memory_get_ram_bytes(); i++) ram[i] = (uint8_t)(i * 131u + (i >> 11));
        // Each bank has its own base and step, so swapped registers or banks change the CRC:
        // gpr[3] is 0x03000055, cop2_data[2] is 0x7012.
        for (int i = 0; i < 32; i++) {
            m.cpu.gpr[i] = 0x01000000u * (uint32_t)i + 0x55u;
            m.cpu.cop0[i] = 0x00C00000u + (uint32_t)i;
            m.cpu.cop2_data[i] = 0x7000u + (uint32_t)i * 9;
            m.cpu.cop2_ctrl[i] = 0x9000u + (uint32_t)i * 5;
        }
        // The loop left 0x55 here, but register 0 reads as zero on this CPU.
        m.cpu.gpr[0] = 0;
        m.cpu.pc = 0x80012340u;
        m.cpu.hi = 0xAAAA5555u;
        m.cpu.lo = 0x12121212u;
        m.cpu.muldiv_ready_cycle = 777;  // outside the digested bytes
        i_stat = 0x00000205u;
        i_mask = 0x0000070Du;
        interrupts_set_cycles_since_vblank(123456);
        timers_set_snapshot(counters, modes, targets, toggles, fractions);
        for (uint32_t i = 0; i < 1024; i++) g_psx_icache_tv[i] = 0x80010000u + i * 16;
        // Multiplication binds tighter than the xor, so word 1 is 0x01010101 ^ 0x80000001 =
        // 0x81010100. None of the 16 words comes out as zero.
        for (uint32_t i = 0; i < 16; i++) bitmap[i] = 0x01010101u * i ^ 0x80000001u;
        dirty_ram_set_bitmap_words(bitmap, 16);
    }
};

// Returns the count as text, so callers compare it with "0" or "1".
std::string occurrences(const std::string& text, const std::string& line)
{
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) n++;
    return std::to_string(n);
}

}  // namespace

// Builds the byte string behind each digest by hand and compares CRCs, from the core parts up to
// the digests made of other digests. Later expectations reuse the strings built earlier, so the
// first failure is the one to look at.
TEST(Digests, EachPartIsTheCrcOfTheBytesItCovers)
{
    Fixture f;
    const CPUState& cpu = f.m.cpu;
    const uint8_t* rec = reinterpret_cast<const uint8_t*>(&cpu);

    Bytes b_cpu;
    // The offsets count 4-byte words. 32 registers, pc, HI and LO are 35 words, or 140 bytes; COP0
    // follows, so its register 12 sits at 140 + 48 = 188, and after its 32 words the COP2 banks
    // begin at 140 + 128 = 268.
    add(b_cpu, rec, 140);        // registers, pc, HI, LO
    add(b_cpu, rec + 188, 12);   // SR, CAUSE, EPC
    add(b_cpu, rec + 268, 256);  // both COP2 banks
    Bytes b_timing;
    // Read ahead of the digest call, so the expected CRC holds only while nothing in between
    // advances the cycle count.
    const uint64_t cycles = psx_get_cycle_count();
    add32(b_timing, (uint32_t)cycles);
    add32(b_timing, (uint32_t)(cycles >> 32));
    add32(b_timing, 0x205);
    add32(b_timing, 0x70D);
    add32(b_timing, 123456);
    for (uint32_t i = 0; i < 1024; i++) add32(b_timing, 0x80010000u + i * 16);
    Bytes b_timers;
    for (uint16_t v : f.counters) add16(b_timers, v);
    for (uint32_t v : f.modes) add32(b_timers, v);
    for (uint16_t v : f.targets) add16(b_timers, v);
    for (uint32_t v : f.toggles) add32(b_timers, v);
    for (uint32_t v : f.fractions) add32(b_timers, v);
    // Checks the hand-made order against the module's own writer first: 6 + 12 + 6 + 12 + 12 = 48
    // bytes. A mismatch stops the test here, before it can be mistaken for a wrong digest.
    ASSERT_EQ(b_timers, section(48, timers_snapshot_write)) << "section 5's order";
    Bytes b_ram;
    add(b_ram, memory_get_ram_ptr(), 0x200000);
    Bytes b_dirty;
    for (uint32_t w : f.bitmap) add32(b_dirty, w);

    NetplayCoreDigest d;
    // The filler makes a field that the call leaves unwritten show up as 0xEEEEEEEE.
    std::memset(&d, 0xEE, sizeof d);
    netplay_core_digest_parts(&cpu, &d);
    EXPECT_EQ(d.cpu, ref_crc(b_cpu));
    EXPECT_EQ(d.timing, ref_crc(b_timing));
    EXPECT_EQ(d.timers, ref_crc(b_timers));
    EXPECT_EQ(d.ram, ref_crc(b_ram));
    EXPECT_EQ(d.dirty, ref_crc(b_dirty));
    Bytes b_core;
    // The core digest is a CRC over the five part CRCs, 20 bytes in this order, not over the state
    // itself.
    for (uint32_t v : {d.cpu, d.timing, d.timers, d.ram, d.dirty}) add32(b_core, v);
    EXPECT_EQ(d.core, ref_crc(b_core));
    EXPECT_EQ(netplay_core_digest(&cpu), d.core);
    // d still holds the digests from the first call, so the OR below is 0 only if every field was
    // really cleared.
    netplay_core_digest_parts(nullptr, &d);
    EXPECT_EQ(d.cpu | d.timing | d.timers | d.ram | d.dirty | d.core, 0u) << "zeroed for a null record";

    // The device digests: their sections, in the order given.
    const Bytes cd = section(cdrom_snapshot_bytes(), cdrom_snapshot_write);
    const Bytes spu = section(spu_snapshot_bytes(), spu_snapshot_write);
    const Bytes mdec = section(mdec_snapshot_bytes(), mdec_snapshot_write);
    const Bytes dma = section(dma_snapshot_bytes(), dma_snapshot_write);
    const Bytes sio = section(sio_snapshot_bytes(), sio_snapshot_write);
    Bytes av = section(gpu_snapshot_bytes(), [](uint8_t* p) { gpu_snapshot_write(p); });
    // VRAM continues the same byte stream as the GPU section. The SPU digest below differs: it
    // takes the section's CRC as four bytes and then the SPU RAM.
    add(av, gpu_get_vram(), gpu_get_vram_bytes());
    EXPECT_EQ(netplay_cdrom_digest(), ref_crc(cd));
    EXPECT_EQ(netplay_av_digest(), ref_crc(av));
    EXPECT_EQ(netplay_spu_regs_digest(), ref_crc(spu));
    EXPECT_EQ(netplay_mdec_digest(), ref_crc(mdec));
    EXPECT_EQ(netplay_dma_digest(), ref_crc(dma));
    EXPECT_EQ(netplay_spad_digest(), ref_crc(Bytes(memory_get_scratchpad_ptr(), memory_get_scratchpad_ptr() + 1024)));
    Bytes b_spu;
    add32(b_spu, ref_crc(spu));
    add(b_spu, spu_get_ram_ptr(), spu_get_ram_bytes());
    EXPECT_EQ(netplay_spu_digest(), ref_crc(b_spu));
    Bytes b_aux;
    add32(b_aux, ref_crc(b_spu));
    add32(b_aux, ref_crc(mdec));
    EXPECT_EQ(netplay_aux_digest(), ref_crc(b_aux));

    uint32_t ends[5];
    sio_snapshot_section_ends(ends);
    NetplaySioDigest parts;
    const uint32_t fifth = netplay_sio_digest_parts(&parts);
    uint32_t from = 0;
    for (int i = 0; i < 5; i++) {
        // Each part runs from the previous end up to its own, the end excluded. The last one is
        // taken to the section's real size, which also checks that the module's parts leave no
        // tail uncovered.
        const uint32_t to = i < 4 ? ends[i] : (uint32_t)sio.size();
        EXPECT_EQ(parts.part[i], ref_crc(Bytes(sio.begin() + from, sio.begin() + to))) << "part " << i;
        from = to;
    }
    EXPECT_EQ(fifth, parts.part[4]);
    // The plain SIO digest is one CRC over the first four parts together, so a change confined to
    // the fifth does not move it.
    EXPECT_EQ(netplay_sio_digest(), ref_crc(Bytes(sio.begin(), sio.begin() + ends[3]))) << "the pacing part's end";

    Bytes b_master;
    // d.core has to be taken again because the call with a null record zeroed it.
    add32(b_master, d.core = netplay_core_digest(&cpu));
    add32(b_master, ref_crc(cd));
    EXPECT_EQ(netplay_master_digest(&cpu), ref_crc(b_master));
    EXPECT_EQ(netplay_master_digest(nullptr), 0u);
    Bytes b_ext;
    for (uint32_t v : {ref_crc(b_aux), ref_crc(cd), netplay_spad_digest(), ref_crc(dma), netplay_sio_digest()})
        add32(b_ext, v);
    EXPECT_EQ(netplay_baseline_ext_digest(), ref_crc(b_ext));
}

TEST(Digests, TheCpuPartFollowsStatusNotBadVaddrAndTheRamPartOneByte)
{
    Fixture f;
    NetplayCoreDigest a, b;
    netplay_core_digest_parts(&f.m.cpu, &a);
    // COP0 register 8 lies at byte 140 + 32 = 172, in the gap between the digested ranges 0..139
    // and 188..199.
    f.m.cpu.cop0[8] ^= 0xFFFFu;  // BadVaddr
    f.m.cpu.load_credit[3] = 9;  // run-time fields are no state
    netplay_core_digest_parts(&f.m.cpu, &b);
    EXPECT_EQ(a.cpu, b.cpu);
    EXPECT_EQ(a.core, b.core);
    // Register 12 is the first word of the second digested range, so one flipped bit must reach
    // both the CPU part and the core digest above it.
    f.m.cpu.cop0[12] ^= 1;  // SR's IEc
    netplay_core_digest_parts(&f.m.cpu, &b);
    EXPECT_NE(a.cpu, b.cpu);
    EXPECT_NE(a.core, b.core);
    EXPECT_EQ(a.ram, b.ram);

    // Catches a range that stops one byte short. b was taken after the SR change, so this byte is
    // all that differs between b and c.
    memory_get_ram_ptr()[0x1FFFFF] ^= 0x40;  // the last byte of 2 MiB
    NetplayCoreDigest c;
    netplay_core_digest_parts(&f.m.cpu, &c);
    EXPECT_NE(c.ram, b.ram);
    EXPECT_EQ(c.cpu, b.cpu);
}

// The switch is read at the first SPU digest: on only for exactly "1", which
// says so once; then one SPU RAM byte no longer moves the SPU and aux digests.
TEST(Digests, RegisterOnlySpuModeDropsSpuRamAndSaysSoOnce)
{
    qstate::Machine m;
    // The three escaped bytes are a dash in UTF-8, spelled out so that the match does not depend
    // on the source file's encoding.
    const std::string line =
        "quarrin: rb SPU digest REGS-ONLY (PSX_RB_SPU_DIG_REGS_ONLY=1 \xE2\x80\x94 skip SPU RAM in spu/aux)\n";
    struct Row {
        const char* value;  // null: unset
        bool regs_only;
    } rows[] = {{nullptr, false}, {"1", true}, {"10", false}, {"0", false}, {"", false}};
    // "10" catches a comparison of the first character only, and the empty string a test for the
    // variable merely being set.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.value ? std::string("\"") + r.value + "\"" : std::string("unset"));
        if (r.value)
            setenv("PSX_RB_SPU_DIG_REGS_ONLY", r.value, 1);
        else
            unsetenv("PSX_RB_SPU_DIG_REGS_ONLY");
        // The switch is remembered once read, so the reset has to come after the environment
        // change and before the first digest; without it later rows would keep the first row's
        // answer.
        netplay_digest_reset_for_test();
        testing::internal::CaptureStderr();
        const uint32_t spu = netplay_spu_digest(), aux = netplay_aux_digest();
        // The last byte of the 512 KiB of SPU RAM. It stays flipped for the next row, which does
        // no harm because a row compares only digests it took itself.
        spu_get_ram_ptr()[0x7FFFF] ^= 0x11;
        const uint32_t spu2 = netplay_spu_digest(), aux2 = netplay_aux_digest();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(occurrences(err, line), r.regs_only ? "1" : "0") << err;
        EXPECT_EQ(spu == spu2, r.regs_only);
        EXPECT_EQ(aux == aux2, r.regs_only);
        if (r.regs_only) {
            Bytes b;
            // Still a CRC of a CRC: the mode leaves out the RAM bytes but keeps the section's CRC
            // as a four-byte input.
            add32(b, netplay_spu_regs_digest());
            EXPECT_EQ(spu2, ref_crc(b)) << "the section's CRC alone";
        }
    }
    unsetenv("PSX_RB_SPU_DIG_REGS_ONLY");
}

// Part ends that do not describe the section give no parts at all, while the
// plain SIO digest falls back to the whole section.
TEST(Digests, SioPartEndsThatDoNotDescribeTheSectionGiveZeroParts)
{
    qstate::Machine m;
    const Bytes sio = section(sio_snapshot_bytes(), sio_snapshot_write);
    const uint32_t n = (uint32_t)sio.size();
    const uint32_t bad[][5] = {
        {40, 20, 300, 500, n},       // not ascending
        {40, 200, 300, 500, n + 1},  // past the section
        {40, 200, 300, 500, n - 1},  // does not end at it
        {40, 200, n + 8, 500, n},    // past it and not ascending
    };
    for (const auto& e : bad) {
        SCOPED_TRACE(std::to_string(e[0]) + "," + std::to_string(e[1]) + "," + std::to_string(e[2]) + "," +
                     std::to_string(e[3]) + "," + std::to_string(e[4]));
        netplay_digest_set_sio_ends_for_test(e);
        NetplaySioDigest parts;
        // Nonzero filler, so the zeros expected below must have been written by the call.
        std::memset(&parts, 0x5A, sizeof parts);
        EXPECT_EQ(netplay_sio_digest_parts(&parts), 0u);
        for (uint32_t p : parts.part) EXPECT_EQ(p, 0u);
        EXPECT_EQ(netplay_sio_digest(), ref_crc(sio)) << "the whole section";
    }
    // Ends that fit, empty parts included.
    const uint32_t good[5] = {0, 100, 100, 592, n};
    netplay_digest_set_sio_ends_for_test(good);
    NetplaySioDigest parts;
    EXPECT_EQ(netplay_sio_digest_parts(&parts), ref_crc(Bytes(sio.begin() + 592, sio.end())));
    EXPECT_EQ(parts.part[0], 0u);
    EXPECT_EQ(parts.part[1], ref_crc(Bytes(sio.begin(), sio.begin() + 100)));
    EXPECT_EQ(netplay_sio_digest(), ref_crc(Bytes(sio.begin(), sio.begin() + 592)));
    // Null takes the override away again, so tests that run later in this process get the module's
    // own ends.
    netplay_digest_set_sio_ends_for_test(nullptr);
}

TEST(Digests, ASecondFrameOfDigestsAllocatesNothing)
{
    Fixture f;
    setenv("PSX_RB_SELFCHECK", "1", 1);
    testing::internal::CaptureStderr();
    psx_selfcheck_init(&f.m.cpu, 0, 0);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(psx_selfcheck_enabled(), 1);
    SelfcheckFrame first{}, second{};
    uint64_t growing = 0, again = 0;
    {
        // Only the capture runs inside the counted block; the assertions stay outside because they
        // may allocate themselves.
        qtest::AllocationCount counted;
        sc_capture_digests(&first);
        growing = counted.count();
    }
    {
        qtest::AllocationCount counted;
        sc_capture_digests(&second);
        again = counted.count();
    }
    // Also shows that the counter sees allocations at all, without which the zero below would
    // prove nothing.
    EXPECT_GT(growing, 0u) << "the scratch buffers grew on the first frame";
    EXPECT_EQ(again, 0u);
    EXPECT_EQ(std::memcmp(first.digest, second.digest, sizeof first.digest), 0);
    // Both frames start zeroed, so equal arrays alone would also fit a capture that wrote nothing.
    EXPECT_NE(first.digest[5], 0u);
}
