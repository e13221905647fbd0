// Data shards: a scripted call captured into its exact file and replayed
// (from memory and from the file), the poison rules, verification, the
// cycle credit in steps, and damaged files that must be dropped.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "cdrom/crc32.h"
#include "overlay/data_shard.h"
#include "runtime/cpu_state.h"
#include "runtime/cycles.h"
#include "runtime/memory.h"
#include "tests/kit/guest_memory.h"
#include "tests/kit/json.h"

// Every interrupt check of a replay, with the guest time it ran at.
std::vector<uint64_t> s_check_cycles;
// Filled by the same call as s_check_cycles, so entry i of both lists describes one check. Clear
// the two together before a replay that is measured.
std::vector<uint32_t> s_check_pcs;
extern "C" void __real_psx_check_interrupts_at(CPUState* ctx, uint32_t resume_pc);
// Takes the place of the real function through the linker's --wrap naming and does not call on to
// it: a check is logged, but no interrupt work runs that could move the clock or the registers
// during a replay.
extern "C" void __wrap_psx_check_interrupts_at(CPUState*, uint32_t resume_pc)
{
    // Read at the moment of the check, so the tests can tell that a step's cycles were credited
    // before its check.
    s_check_cycles.push_back(psx_cycle_count);
    s_check_pcs.push_back(resume_pc);
}

namespace {

constexpr uint32_t kKey = 0x80030000u;
constexpr uint32_t kRa = 0x80012340u, kSp = 0x801FFF00u;

void no_advance(uint32_t) {}
uint32_t no_event(void) { return 0xFFFFFFFFu; }
// A device count above six would still compile and leave null function pointers in the last
// entries, so each new device needs its own pair here.
const PsxServiceDevice kQuiet[PSX_SERVICE_DEVICE_COUNT] = {
    {no_advance, no_event}, {no_advance, no_event}, {no_advance, no_event},
    {no_advance, no_event}, {no_advance, no_event}, {no_advance, no_event}};

// Shards, counters and guest RAM are global, so only one machine can be in use at a time; building
// the next one starts them over.
struct ShardMachine {
    qtest::TempDir dir;
    CPUState cpu{};
    explicit ShardMachine(bool eight_mb = false)
    {
        qtest::boot_memory(dir, eight_mb);
        psx_devices_set_service_table(kQuiet);
        ds_reset_for_test();
        ds_init(dir.path().c_str(), "GAME-1");
        ds_set_enabled(1);
        // Gives the inputs known values: 0x40000 * 3 ends in a zero byte, so RAM from 0x40000 on
        // reads 00 03 06 09 0C and so on.
        for (uint32_t i = 0; i < 0x50000; i++) g_psx_ram[i] = (uint8_t)(i * 3);
        entry_regs(1);
    }
    // Needed before every enter, since a call or a replay leaves its results in the registers.
    // Only a0 varies, which is how the tests get two argument sets for one key.
    void entry_regs(uint32_t a0)
    {
        cpu = CPUState{};
        cpu.gpr[4] = a0;
        cpu.gpr[5] = 0x22;
        cpu.gpr[6] = 0x33;
        cpu.gpr[7] = 0x44;
        cpu.gpr[PSX_REG_SP] = kSp;
        cpu.gpr[PSX_REG_RA] = kRa;
    }
    std::string folder() const { return dir.path() + "/GAME-1/datashards"; }
};

// The call: a word read, a halfword written then read back, a scratchpad
// read, a word written across a page border; 5000 cycles; results in v0, v1,
// t8 and HI/LO.
void scripted_call(ShardMachine& m, uint32_t a0 = 1)
{
    m.entry_regs(a0);
    // 0 means that no shard was replayed and the body has to run; 1 means that the replay has
    // already done the work.
    ASSERT_EQ(psx_datashard_enter(&m.cpu, kKey), 0);
    ASSERT_EQ(g_ds_recording, 1);
    psx_datashard_enter(&m.cpu, 0x80031000u);  // a callee: part of the call
    ds_note_read(0x80040000u, 4);
    ds_note_write(0x80040100u, 2);
    // With a0 = 1 this stores 0xBEF0, so the bytes in the file are F0 BE. The value follows a0 to
    // show later which shard was replayed.
    psx_write_half(0x80040100u, 0xBEEF + a0);
    ds_note_read(0x80040100u, 2);  // its own write: not an input
    memory_get_scratchpad_ptr()[0x10] = 0x5A;
    ds_note_read(0x1F800010u, 4);
    // Two bytes fall on each side of 0x80041000, yet the capture must hold them as one range of
    // four.
    ds_note_write(0x80040FFEu, 4);
    psx_write_byte(0x80040FFEu, 0x11);
    psx_write_byte(0x80040FFFu, 0x22);
    psx_write_byte(0x80041000u, 0x33);
    psx_write_byte(0x80041001u, 0x44);
    ds_note_read(0xBFC00000u, 4);  // the ROM is no input
    m.cpu.gpr[2] = 0x1234 + a0;
    m.cpu.gpr[3] = 0x5678;
    m.cpu.gpr[24] = 0x2424;
    m.cpu.hi = 0x4848;
    m.cpu.lo = 0x4949;
    psx_cycle_count += 5000;
    // One return closes the capture although enter was called twice: the callee's enter opened
    // nothing of its own.
    psx_datashard_ret(&m.cpu);
    EXPECT_EQ(g_ds_recording, 0);
}

void put32(std::string& out, uint32_t v)
{
    // Low byte first on any host: 5000 (0x1388) becomes 88 13 00 00.
    for (int i = 0; i < 4; i++) out += (char)(v >> (8 * i));
}

// The offset counts in one flat space: RAM from 0, then the scratchpad from 0x800000.
struct FileRange {
    uint32_t offset, length;
};

// A shard file as the format lays it out.
std::string shard_file(uint32_t key, uint64_t cycles, const std::vector<FileRange>& reads, const std::string& rbytes,
                       const std::vector<FileRange>& writes, const std::string& wbytes, const uint32_t args[4],
                       const uint32_t regs[19], int64_t nr = -1, int64_t rb = -1)
{
    // The fixed part is 8 header words, 4 arguments and 19 registers, 124 bytes in all. Each range
    // table is followed by its bytes, packed without padding.
    std::string f;
    put32(f, 0x31534450u);
    put32(f, key);
    put32(f, (uint32_t)cycles);
    put32(f, (uint32_t)(cycles >> 32));
    // nr and rb let a test write a false range count or byte total while the rest stays intact.
    // They are 64 bits wide so that -1 can mean "use the true size" and 0xFFFFFFFF can still be
    // written.
    put32(f, nr >= 0 ? (uint32_t)nr : (uint32_t)reads.size());
    put32(f, (uint32_t)writes.size());
    put32(f, rb >= 0 ? (uint32_t)rb : (uint32_t)rbytes.size());
    put32(f, (uint32_t)wbytes.size());
    for (int i = 0; i < 4; i++) put32(f, args[i]);
    for (int i = 0; i < 19; i++) put32(f, regs[i]);
    for (const FileRange& r : reads) {
        put32(f, r.offset);
        put32(f, r.length);
    }
    f += rbytes;
    for (const FileRange& r : writes) {
        put32(f, r.offset);
        put32(f, r.length);
    }
    return f + wbytes;
}

// The text is a list of members without the outer braces, so a JSON parser needs them added.
std::string stats()
{
    char buf[1024];
    const int n = ds_stats_json(buf, sizeof buf);
    EXPECT_GT(n, 0);
    return buf;
}

TEST(DataShard, AScriptedCallWritesItsExactFileAndReplays)
{
    ShardMachine m;
    scripted_call(m);
    // The four RAM bytes come from the fill pattern. Of the scratchpad word only the first byte
    // was set by the call, so the other three are taken from memory as they are.
    const std::string rbytes = {(char)0x00, (char)0x03, (char)0x06, (char)0x09, 0x5A,
                                (char)memory_get_scratchpad_ptr()[0x11], (char)memory_get_scratchpad_ptr()[0x12],
                                (char)memory_get_scratchpad_ptr()[0x13]};
    // The checksum covers the input bytes alone, not the arguments or results, and forms the
    // second half of the file name.
    const uint32_t crc = crc32_compute(rbytes.data(), rbytes.size());
    const uint32_t args[4] = {1, 0x22, 0x33, 0x44};
    uint32_t regs[19] = {};
    // Slots do not follow register numbers all the way: slot 1 is r2 but slot 15 is r24, and HI
    // and LO take the last two.
    regs[1] = 0x1235;  // r2
    regs[2] = 0x5678;
    regs[3] = 1;  // a0..a3 as the call left them
    regs[4] = 0x22;
    regs[5] = 0x33;
    regs[6] = 0x44;
    regs[15] = 0x2424;  // r24
    regs[17] = 0x4848;
    regs[18] = 0x4949;
    // Ranges are in ascending order, which puts the scratchpad read at 0x1F800010 last, as
    // 0x800010. The read of 0x40100 is absent because the call had written it first.
    const std::string want = shard_file(kKey, 5000, {{0x40000, 4}, {0x800010, 4}}, rbytes,
                                        {{0x40100, 2}, {0x40FFE, 4}}, {(char)0xF0, (char)0xBE, 0x11, 0x22, 0x33, 0x44},
                                        args, regs);
    char name[64];
    std::snprintf(name, sizeof name, "/%08X_%08X.dss", kKey, crc);
    EXPECT_EQ(qtest::read_file(m.folder() + name), want);
    struct stat st;
    ASSERT_EQ(stat(m.folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((m.dir.path() + "/GAME-1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The memory is put back as it was before the call: the replay leaves it
    // as the call did, with the registers and the cycles.
    for (uint32_t a : {0x40100u, 0x40101u, 0x40FFEu, 0x40FFFu, 0x41000u, 0x41001u}) g_psx_ram[a] = 0;
    s_check_cycles.clear();
    for (const bool from_file : {false, true}) {
        SCOPED_TRACE(from_file ? "from the file" : "from memory");
        if (from_file) {
            // Drops the shard held in memory, so the second round can only succeed by loading the
            // file. The inputs still match, because the replayed writes touch neither read range.
            ds_reset_for_test();
            ds_init(m.dir.path().c_str(), "GAME-1");
            ds_set_enabled(1);
        }
        m.entry_regs(1);
        const uint64_t before = psx_cycle_count;
        s_check_cycles.clear();
        s_check_pcs.clear();
        ASSERT_EQ(psx_datashard_enter(&m.cpu, kKey), 1);
        // A replay ends as the call would have, with control back at the return address.
        EXPECT_EQ(m.cpu.pc, kRa);
        EXPECT_EQ(m.cpu.gpr[2], 0x1235u);
        EXPECT_EQ(m.cpu.gpr[24], 0x2424u);
        EXPECT_EQ(m.cpu.hi, 0x4848u);
        EXPECT_EQ(m.cpu.gpr[3], 0x5678u);
        EXPECT_EQ(psx_read_half(0x80040100u), 0xBEF0u);
        // The word at 0x40FFC has 0x11 and 0x22 as its upper two bytes, which gives 0x2211 after
        // the shift.
        EXPECT_EQ(psx_read_word(0x80040FFCu) >> 16, 0x2211u);
        EXPECT_EQ(g_psx_ram[0x41001], 0x44);
        // 5000 cycles in steps of at most 2048, an interrupt check after each.
        ASSERT_EQ(s_check_cycles.size(), 3u);
        EXPECT_EQ(s_check_cycles[0] - before, 2048u);
        EXPECT_EQ(s_check_cycles[1] - before, 4096u);
        EXPECT_EQ(s_check_cycles[2] - before, 5000u);
        EXPECT_EQ(s_check_pcs, (std::vector<uint32_t>{kRa, kRa, kRa}));
    }
    const std::string s = stats();
    // One replay, not two, since the reset before the second round also cleared the counters. The
    // six bytes are the 2-byte and the 4-byte write.
    EXPECT_NE(s.find("\"replays\":1,"), std::string::npos) << s;
    EXPECT_NE(s.find("\"bytes_replayed\":6,\"cyc_credited\":5000,"), std::string::npos) << s;
}

TEST(DataShard, ArgsPickTheShardAndAChangedInputRunsTheCall)
{
    ShardMachine m;
    scripted_call(m, 1);
    // The inputs in memory are the same as for the first call, so the arguments alone keep the
    // first shard from replaying here.
    scripted_call(m, 2);  // another shard of the key, other args
    m.entry_regs(2);
    ASSERT_EQ(psx_datashard_enter(&m.cpu, kKey), 1);
    EXPECT_EQ(m.cpu.gpr[2], 0x1236u);
    EXPECT_EQ(psx_read_half(0x80040100u), 0xBEF1u);
    // An input byte changes: neither shard replays, the call runs (a capture is armed).
    g_psx_ram[0x40002] ^= 1;
    m.entry_regs(1);
    EXPECT_EQ(psx_datashard_enter(&m.cpu, kKey), 0);
    EXPECT_EQ(g_ds_recording, 1);
    const std::string s = stats();
    // A failed comparison does not discard anything: both shards are still counted.
    EXPECT_NE(s.find("\"verify_fail\":1,\"shards\":2,"), std::string::npos) << s;
}

TEST(DataShard, PoisonedCapturesAreNotStored)
{
    // touch is a plain function pointer, so its lambdas cannot capture the machine. The two rows
    // that need the CPU record are empty and are picked out by name in the loop; renaming them
    // disables their action.
    struct Case {
        const char* name;
        void (*touch)();
        const char* counter;
    };
    const Case cases[] = {
        {"I/O register", [] { ds_note_read(0x1F801070u, 4); }, "\"poison_mmio\":1"},
        {"device access", [] { ds_note_mmio(); }, "\"poison_mmio\":1"},
        {"DMA", [] { ds_note_dma_write(0x80040000u, 4); }, "\"poison_dma\":1"},
        {"thread switch", [] { ds_note_thread_switch(); }, "\"poison_thread\":1"},
        {"more than 4 MiB",
         [] {
             // 0x100000 writes of 4 bytes come to exactly 4 MiB, which is still allowed. The read
             // after them goes over the limit, so reads and writes share one budget; its address
             // is why these cases run with 8 MiB.
             for (uint32_t a = 0; a < 0x400000; a += 4) ds_note_write(0x80000000u + a, 4);
             EXPECT_NE(stats().find("\"captures_poisoned\":0,"), std::string::npos);
             ds_note_read(0x80400000u, 4);
         },
         "\"poison_budget\":1"},
        {"recursion", [] {}, "\"poison_stale\":1"},
        {"another CPU record", [] {}, "\"poison_stale\":1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShardMachine m(true);
        ASSERT_EQ(psx_datashard_enter(&m.cpu, kKey), 0);
        c.touch();
        // A copy with equal registers at another address: the identity of the record must matter,
        // not its contents. The key 0x80031000 is harmless by itself, as scripted_call enters it
        // with the same record.
        CPUState other = m.cpu;
        if (std::string(c.name) == "recursion") psx_datashard_enter(&m.cpu, kKey);
        if (std::string(c.name) == "another CPU record") psx_datashard_enter(&other, 0x80031000u);
        psx_datashard_ret(&m.cpu);
        const std::string s = stats();
        EXPECT_NE(s.find(c.counter), std::string::npos) << s;
        EXPECT_NE(s.find("\"captures_ok\":0,\"captures_poisoned\":1,"), std::string::npos) << s;
        EXPECT_NE(s.find("\"last_poison_key\":\"0x80030000\""), std::string::npos) << s;
        EXPECT_FALSE(std::filesystem::exists(m.folder()));  // no file, no folder
    }
}

// Files of the key whose every other field would replay: each damage drops
// the file when it is read (none becomes a shard), and nothing reads outside
// the file or guest memory.
TEST(DataShard, DamagedFilesAreDropped)
{
    // These must equal what entry_regs(1) sets, and the read bytes must equal the RAM pattern;
    // otherwise a file would fail to replay for a reason other than its damage.
    const uint32_t args[4] = {1, 0x22, 0x33, 0x44};
    const uint32_t regs[19] = {};
    const std::string four = {0x00, 0x03, 0x06, 0x09};
    const std::string eight = four + std::string{0x0C, 0x0F, 0x12, 0x15};
    const std::string w = {0x01, 0x02};
    struct Case {
        const char* name;
        std::string file;
    };
    // 146 bytes long, so cutting at 100 ends inside the registers. Among the cases, 0x20000001
    // ranges of 8 bytes take 0x100000008 bytes, which is 8 in 32 bits, and 0xFFFFFFFE + 4 wraps to
    // 2.
    const std::string good = shard_file(kKey, 10, {{0x40000, 4}}, four, {{0x40100, 2}}, w, args, regs);
    const Case cases[] = {
        {"short header", good.substr(0, 100)},
        {"ends early", good.substr(0, good.size() - 1)},
        {"one byte too many", good + "x"},
        {"huge range count", shard_file(kKey, 10, {{0x40000, 4}}, four, {{0x40100, 2}}, w, args, regs, 0xFFFFFFFFll)},
        {"counts that wrap in 32 bits",
         shard_file(kKey, 10, {{0x40000, 4}}, four, {{0x40100, 2}}, w, args, regs, 0x20000001ll, 0xFFFFFFFCll)},
        {"a range past the address space",
         shard_file(kKey, 10, {{0x8003FE, 4}}, four, {{0x40100, 2}}, w, args, regs)},
        {"a range past the address space by wrapping",
         shard_file(kKey, 10, {{0xFFFFFFFEu, 4}}, four, {{0x40100, 2}}, w, args, regs)},
        {"overlapping ranges", shard_file(kKey, 10, {{0x40000, 4}, {0x40002, 4}}, eight, {{0x40100, 2}}, w, args, regs)},
        {"adjacent ranges", shard_file(kKey, 10, {{0x40000, 4}, {0x40004, 4}}, eight, {{0x40100, 2}}, w, args, regs)},
        {"unsorted ranges", shard_file(kKey, 10, {{0x40004, 4}, {0x40000, 2}}, eight.substr(0, 6), {{0x40100, 2}}, w,
                                       args, regs)},
        {"lengths short of the total", shard_file(kKey, 10, {{0x40000, 3}}, four, {{0x40100, 2}}, w, args, regs)},
        {"an empty range", shard_file(kKey, 10, {{0x40000, 4}, {0x40010, 0}}, four, {{0x40100, 2}}, w, args, regs)},
        {"another key", shard_file(kKey + 4, 10, {{0x40000, 4}}, four, {{0x40100, 2}}, w, args, regs)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The machine is built before the file exists, so the file has to be found at enter and
        // not at ds_init.
        ShardMachine m;
        std::filesystem::create_directories(m.folder());
        qtest::write_file(m.folder() + "/80030000_00000001.dss", c.file);
        EXPECT_EQ(psx_datashard_enter(&m.cpu, kKey), 0);
        const std::string s = stats();
        EXPECT_NE(s.find("\"replays\":0,"), std::string::npos) << s;
        // No replay alone could also mean that the inputs did not match; a shard count of 0 shows
        // that the file was refused when read.
        EXPECT_NE(s.find("\"shards\":0,"), std::string::npos) << s;
    }
    // The sound file replays.
    ShardMachine m;
    std::filesystem::create_directories(m.folder());
    qtest::write_file(m.folder() + "/80030000_00000001.dss", good);
    EXPECT_EQ(psx_datashard_enter(&m.cpu, kKey), 1);
    EXPECT_EQ(psx_read_half(0x80040100u), 0x0201u);
}

TEST(DataShard, NothingHappensUntilEnabled)
{
    ShardMachine m;
    // The constructor has already switched shards on, so this has to undo it.
    ds_set_enabled(0);
    EXPECT_EQ(psx_datashard_enter(&m.cpu, kKey), 0);
    EXPECT_EQ(g_ds_recording, 0);
    qtest::Json j;
    std::string error;
    ASSERT_TRUE(qtest::json_parse("{" + stats() + "}", &j, &error)) << error;
    EXPECT_EQ(j["enabled"].num, 0);
    EXPECT_EQ(j["enters"].num, 0);
    EXPECT_EQ(j["last_key"].str, "0x00000000");
    // An exact count: a member added to the statistics must be counted here too.
    EXPECT_EQ(j.members.size(), 18u);
}

}  // namespace
