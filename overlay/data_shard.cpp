// Data shards: capture of one call's memory inputs and outputs, their files,
// and replay. A shard file is outside input: every count, total and range is
// checked against the file and the guest address space before it is used, and
// live memory is only ever read through the bounds-checked byte reader.
#include "overlay/data_shard.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "cdrom/crc32.h"
#include "platform/atomic_file.h"
#include "runtime/cpu_state.h"
#include "runtime/cycles.h"
#include "runtime/dirty_ram.h"
#include "runtime/interrupts.h"
#include "runtime/memory.h"

namespace {

// Replaces repeated calls by their recorded effects. On entry psx_datashard_enter looks for a
// shard whose four argument registers and input bytes equal the current state; a hit writes the
// outputs, sets the registers, charges the cycles and skips the call. A miss arms a recording, in
// which the ds_note_ hooks flag the bytes read and written until psx_datashard_ret sees the armed
// stack pointer and return address and turns the flags into a new shard. I/O, DMA, a thread switch
// or too many bytes poison the recording, which then yields no shard. One recording exists at a
// time, in file-level state without locks.
constexpr uint32_t kMagic = 0x31534450u;  // "PDS1"
constexpr uint32_t kSpace = 0x800400u;    // 8 MiB of RAM offsets, then the scratchpad
constexpr uint32_t kScratch = 0x800000u;
constexpr uint32_t kPages = (kSpace + 4095) / 4096;  // 2049
constexpr uint32_t kBudget = 0x400000u;
constexpr uint32_t kHeader = 124;
constexpr uint32_t kMaxLoadedKeys = 256;
constexpr uint32_t kStepCycles = 2048;

struct Range {
    uint32_t offset, length;
};

// One recorded call. read_bytes and write_bytes hold the bytes of their ranges end to end in range
// order, so each size equals the sum of the lengths; inputs_match and ds_apply walk them with a
// single index and rely on that.
struct Shard {
    Shard* next = nullptr;
    uint32_t key = 0;
    uint32_t args[4] = {};
    uint32_t read_crc = 0;
    std::vector<Range> reads, writes;
    std::vector<uint8_t> read_bytes, write_bytes;
    uint32_t regs[19] = {};  // r1..r15, r24, r25, HI, LO
    uint64_t cycles = 0;
    int32_t uses = 0;
};

struct Stats {
    uint64_t enters, replays, captures_armed, captures_ok, captures_poisoned, verify_fail, bytes_replayed,
        cyc_credited;
    uint32_t last_key, last_poison_key, shards, poison_mmio, poison_dma, poison_thread, poison_budget,
        poison_stale;
};

uint32_t s_enabled = 0;
const char* s_cache_dir = nullptr;
char s_dir_buf[1024];
uint8_t s_dir_made = 0;
uint8_t s_poisoned = 0;
// Per-byte arrays over the whole shard address space, allocated together at the first recording.
// s_rd_orig has meaning only where s_rd_flag is set.
uint8_t* s_wr_flag = nullptr;
uint8_t* s_rd_flag = nullptr;
uint8_t* s_rd_orig = nullptr;
uint32_t s_bytes_touched = 0;
// Each touched page is listed once, in first-touch order, so the list cannot outgrow kPages and
// clearing costs the pages used instead of the whole space.
uint8_t s_page_touched[kPages];
uint32_t s_pages[kPages];
uint32_t s_npages = 0;
uint32_t s_arm_key = 0;
CPUState* s_arm_cpu = nullptr;
uint32_t s_arm_sp = 0, s_arm_ra = 0;
uint32_t s_arm_args[4];
uint64_t s_arm_cyc0 = 0;
Shard* s_buckets[64];
uint32_t s_loaded_keys[kMaxLoadedKeys];
uint32_t s_loaded_n = 0;
Stats s_st;

// Keys 256 apart share a bucket: 0x80012344 and 0x80012444 both give 17. Lookups therefore compare
// the full key too.
Shard*& bucket(uint32_t key) { return s_buckets[(key >> 2) & 63]; }

// A byte of the shard address space as memory holds it now; false outside
// the RAM this machine has and the scratchpad.
bool mem_byte(uint32_t offset, uint8_t* out)
{
    if (offset < kScratch) {
        if (offset >= g_psx_ram_size) return false;
        *out = memory_get_ram_ptr()[offset];
        return true;
    }
    if (offset < kSpace) {
        *out = memory_get_scratchpad_ptr()[offset - kScratch];
        return true;
    }
    return false;
}

void poison(uint32_t* counter)
{
    // Only the first cause counts, so the poison counters add up to captures_poisoned. Recording
    // stays on until the matching return.
    if (!g_ds_recording || s_poisoned) return;
    s_poisoned = 1;
    s_st.captures_poisoned++;
    s_st.last_poison_key = s_arm_key;
    (*counter)++;
}

// A guest address as a shard offset: 1 mapped, 0 ignored (ROM), -1 I/O.
int map_address(uint32_t addr, uint32_t* out)
{
    // Dropping the top three bits folds the cached and uncached views together: 0x9F800010 becomes
    // 0x1F800010 and maps to offset 0x800010.
    const uint32_t phys = addr & 0x1FFFFFFFu;
    if (phys < 0x800000u) {
        *out = phys & g_psx_ram_mask;
        return 1;
    }
    if (phys >= 0x1F800000u && phys < 0x1F800400u) {
        *out = kScratch + (phys - 0x1F800000u);
        return 1;
    }
    if (phys >= 0x1FC00000u) return 0;
    return -1;
}

void touch_page(uint32_t offset)
{
    const uint32_t p = offset / 4096;
    if (s_page_touched[p]) return;
    s_page_touched[p] = 1;
    s_pages[s_npages++] = p;
}

void count_touched()
{
    // A byte that is read and later overwritten counts twice against the budget, once for each
    // flag.
    if (++s_bytes_touched > kBudget) poison(&s_st.poison_budget);
}

void note(uint32_t addr, uint32_t width, bool is_write)
{
    if (!g_ds_recording || s_poisoned) return;
    // Goes byte by byte, so an access half covered by an earlier write records just the other half
    // as input.
    for (uint32_t i = 0; i < width && !s_poisoned; i++) {
        uint32_t off;
        const int m = map_address(addr + i, &off);
        if (m == 0) continue;
        if (m < 0) {
            poison(&s_st.poison_mmio);
            return;
        }
        if (s_wr_flag[off]) continue;  // its value is the call's own
        if (is_write) {
            s_wr_flag[off] = 1;
        } else {
            if (s_rd_flag[off]) continue;
            s_rd_flag[off] = 1;
            // The first read of a byte not yet written sees the value the call started with, which
            // is what a replay has to compare.
            mem_byte(off, &s_rd_orig[off]);
        }
        touch_page(off);
        count_touched();
    }
}

void clear_touched()
{
    for (uint32_t i = 0; i < s_npages; i++) {
        // The last page holds only the scratchpad's 0x400 bytes, so the clear is cut at kSpace.
        const uint32_t at = s_pages[i] * 4096, n = std::min<uint32_t>(4096, kSpace - at);
        std::memset(s_wr_flag + at, 0, n);
        std::memset(s_rd_flag + at, 0, n);
        s_page_touched[s_pages[i]] = 0;
    }
    s_npages = 0;
    s_bytes_touched = 0;
}

// Runs of flagged bytes over the touched pages in address order, joined across
// page borders; their bytes from `saved` (reads) or from memory (writes).
uint32_t ds_build_ranges(const uint8_t* flags, std::vector<Range>& ranges, std::vector<uint8_t>& bytes,
                         const uint8_t* saved, bool is_write, uint32_t* total)
{
    // s_pages is in touch order; sorting gives the ascending offsets that the joining below and
    // ranges_sound need.
    std::vector<uint32_t> pages(s_pages, s_pages + s_npages);
    std::sort(pages.begin(), pages.end());
    ranges.clear();
    ranges.reserve(64);
    bytes.clear();
    for (const uint32_t p : pages) {
        const uint32_t end = std::min<uint32_t>((p + 1) * 4096, kSpace);
        for (uint32_t off = p * 4096; off < end; off++) {
            if (!flags[off]) continue;
            uint8_t v = 0;
            if (is_write) mem_byte(off, &v);
            else v = saved[off];
            bytes.push_back(v);
            // Flags at 0xFFE, 0xFFF and 0x1000 become the one range {0xFFE, 3}.
            if (!ranges.empty() && ranges.back().offset + ranges.back().length == off) ranges.back().length++;
            else ranges.push_back({off, 1});
        }
    }
    *total = (uint32_t)bytes.size();
    return (uint32_t)ranges.size();
}

void put32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; i++) out += (char)(v >> (8 * i));
}

uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

std::string file_bytes(const Shard& s)
{
    std::string out;
    // The 124-byte header is eight words, four arguments and 19 registers; read ranges, read
    // bytes, write ranges and write bytes follow. parse_shard finds the header fields by fixed
    // offsets, so both must change together.
    put32(out, kMagic);
    put32(out, s.key);
    put32(out, (uint32_t)s.cycles);
    put32(out, (uint32_t)(s.cycles >> 32));
    put32(out, (uint32_t)s.reads.size());
    put32(out, (uint32_t)s.writes.size());
    put32(out, (uint32_t)s.read_bytes.size());
    put32(out, (uint32_t)s.write_bytes.size());
    for (const uint32_t a : s.args) put32(out, a);
    for (const uint32_t r : s.regs) put32(out, r);
    for (const Range& r : s.reads) {
        put32(out, r.offset);
        put32(out, r.length);
    }
    out.append(s.read_bytes.begin(), s.read_bytes.end());
    for (const Range& r : s.writes) {
        put32(out, r.offset);
        put32(out, r.length);
    }
    out.append(s.write_bytes.begin(), s.write_bytes.end());
    return out;
}

// Ranges inside the address space, sorted, apart from each other, summing to
// the byte total.
bool ranges_sound(const std::vector<Range>& ranges, uint64_t total)
{
    uint64_t sum = 0, end = 0;
    for (size_t i = 0; i < ranges.size(); i++) {
        const Range& r = ranges[i];
        if (r.length == 0 || (uint64_t)r.offset + r.length > kSpace) return false;
        // After a range ending at 0x14, a next offset of 0x14 fails and 0x15 passes, since
        // ds_build_ranges would have joined the former. The first range is exempt because offset 0
        // is valid.
        if (i > 0 && r.offset <= end) return false;  // overlapping, unsorted or adjacent
        end = (uint64_t)r.offset + r.length;
        sum += r.length;
    }
    return sum == total;
}

bool read_ranges(const uint8_t* p, uint32_t n, std::vector<Range>& out)
{
    out.resize(n);
    for (uint32_t i = 0; i < n; i++) out[i] = {get32(p + 8 * i), get32(p + 8 * i + 4)};
    return true;
}

// A whole file as a shard of `key`; null when anything in it does not add up.
Shard* parse_shard(const std::string& file, uint32_t key)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(file.data());
    const uint64_t size = file.size();
    if (size < kHeader || get32(p) != kMagic || get32(p + 4) != key) return nullptr;
    const uint64_t nr = get32(p + 16), nw = get32(p + 20), rb = get32(p + 24), wb = get32(p + 28);
    // The 64-bit sum cannot wrap for 32-bit counts, and the exact match bounds the reads and
    // allocations below. One 4-byte read range and one 2-byte write range need 124 + 8 + 4 + 8 + 2
    // = 146 bytes.
    if (kHeader + 8 * nr + rb + 8 * nw + wb != size) return nullptr;
    Shard* s = new Shard;
    s->key = key;
    s->cycles = get32(p + 8) | (uint64_t)get32(p + 12) << 32;
    for (int i = 0; i < 4; i++) s->args[i] = get32(p + 32 + 4 * i);
    for (int i = 0; i < 19; i++) s->regs[i] = get32(p + 48 + 4 * i);
    uint64_t at = kHeader;
    read_ranges(p + at, (uint32_t)nr, s->reads);
    at += 8 * nr;
    s->read_bytes.assign(p + at, p + at + rb);
    at += rb;
    read_ranges(p + at, (uint32_t)nw, s->writes);
    at += 8 * nw;
    s->write_bytes.assign(p + at, p + at + wb);
    if (!ranges_sound(s->reads, rb) || !ranges_sound(s->writes, wb)) {
        delete s;
        return nullptr;
    }
    s->read_crc = crc32_compute(s->read_bytes.data(), s->read_bytes.size());
    return s;
}

void add_shard(Shard* s)
{
    // Goes in front, so the newest shard of a bucket is tried first.
    s->next = bucket(s->key);
    bucket(s->key) = s;
    s_st.shards++;
}

void load_key_files(uint32_t key)
{
    for (uint32_t i = 0; i < s_loaded_n; i++)
        if (s_loaded_keys[i] == key) return;
    // With the list full a key's files would be read again at every entry.
    if (s_loaded_n >= kMaxLoadedKeys) return;
    // Noted before the folder is opened, so a missing folder is not tried again for this key, and
    // files written later in the run are not loaded as duplicates.
    s_loaded_keys[s_loaded_n++] = key;
    if (!s_cache_dir) return;
    DIR* d = opendir(s_cache_dir);
    if (!d) return;
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%08X_", key);
    std::vector<std::string> names;
    while (const dirent* e = readdir(d)) {
        const size_t n = std::strlen(e->d_name);
        // The prefix takes nine characters and the extension four, so a length above 13 means
        // something stands between them.
        if (std::strncmp(e->d_name, prefix, 9) == 0 && n > 13 && std::strcmp(e->d_name + n - 4, ".dss") == 0)
            names.push_back(e->d_name);
    }
    closedir(d);
    // readdir promises no order; sorting makes the same files give the same search order on every
    // run.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string bytes;
        if (!Quarrin::read_whole_file(std::string(s_cache_dir) + "/" + name, bytes)) continue;
        if (Shard* s = parse_shard(bytes, key)) add_shard(s);
    }
}

bool inputs_match(const Shard& s)
{
    size_t at = 0;
    for (const Range& r : s.reads)
        for (uint32_t i = 0; i < r.length; i++) {
            uint8_t v;
            // An offset outside this machine's RAM counts as a mismatch, so a shard recorded with
            // more RAM simply does not replay.
            if (!mem_byte(r.offset + i, &v) || v != s.read_bytes[at++]) return false;
        }
    return true;
}

uint64_t ds_apply(CPUState* ctx, const Shard& s)
{
    size_t at = 0;
    for (const Range& r : s.writes) {
        for (uint32_t i = 0; i < r.length; i++) {
            const uint32_t off = r.offset + i;
            // RAM offset 0x10 becomes 0x80000010, and scratchpad offset 0x800010 becomes
            // 0x1F800010.
            psx_write_byte(off < kScratch ? 0x80000000u + off : 0x1F000000u + off, s.write_bytes[at++]);
        }
        if (r.offset < kScratch) dirty_ram_mark_executable_range(r.offset, r.length);
    }
    // regs[0] to regs[14] are r1 to r15. r16 to r23 are absent, since the MIPS calling convention
    // has the callee restore them.
    for (int i = 0; i < 15; i++) ctx->gpr[1 + i] = s.regs[i];
    ctx->gpr[24] = s.regs[15];
    ctx->gpr[25] = s.regs[16];
    ctx->hi = s.regs[17];
    ctx->lo = s.regs[18];
    s_st.bytes_replayed += s.write_bytes.size();
    const uint32_t ret = ctx->gpr[PSX_REG_RA];
    // Charges the time in steps with an interrupt check after each, so an interrupt need not wait
    // for the whole call: 5000 cycles go as 2048, 2048 and 904.
    for (uint64_t left = s.cycles; left > 0;) {
        const uint32_t step = (uint32_t)std::min<uint64_t>(left, kStepCycles);
        psx_advance_cycles(step);
        psx_check_interrupts_at(ctx, ret);
        left -= step;
    }
    s_st.cyc_credited += s.cycles;
    return s.cycles;
}

void make_folders(const std::string& path)
{
    // Makes the path up to each separator in turn: /tmp/q/ds gives /tmp, /tmp/q and then the
    // whole. A folder that exists is fine, another error ends the attempt.
    for (size_t i = 3; i <= path.size(); i++) {
        if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
        const std::string prefix = path.substr(0, i);
        if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
}

}  // namespace

extern "C" {

int32_t g_ds_recording = 0;

void ds_init(const char* cache_root, const char* game_id)
{
    // A missing root or an overlong path leaves this null, and shards then live in memory only.
    s_cache_dir = nullptr;
    if (!cache_root || !*cache_root) return;
    const int n = std::snprintf(s_dir_buf, sizeof s_dir_buf, "%s/%s/datashards", cache_root,
                                game_id && *game_id ? game_id : "UNKNOWN");
    if (n < 0 || (size_t)n >= sizeof s_dir_buf) return;
    s_cache_dir = s_dir_buf;
    s_dir_made = 0;  // made with the first shard file: nothing appears in the cache while shards are off
}

const char* ds_cache_dir(void) { return s_cache_dir; }

void ds_set_enabled(int on) { s_enabled = on ? 1 : 0; }

// Returns 1 when the call was replayed and pc already holds the return address, 0 when the caller
// has to run it.
int psx_datashard_enter(CPUState* ctx, uint32_t key)
{
    if (!s_enabled) return 0;
    s_st.enters++;
    s_st.last_key = key;
    if (g_ds_recording) {
        if (ctx == s_arm_cpu && key != s_arm_key) return 0;  // inside the armed call
        // The armed key entered again, or another CPU state, means the recording no longer covers
        // one plain call.
        poison(&s_st.poison_stale);
        return 0;
    }
    load_key_files(key);
    const uint32_t* a = &ctx->gpr[4];
    for (Shard* s = bucket(key); s; s = s->next) {
        if (s->key != key || std::memcmp(s->args, a, sizeof s->args) != 0) continue;
        if (!inputs_match(*s)) {
            // Counts candidates with equal arguments whose memory inputs differ; another shard of
            // the key may still match.
            s_st.verify_fail++;
            continue;
        }
        s->uses++;
        s_st.replays++;
        ds_apply(ctx, *s);
        ctx->pc = ctx->gpr[PSX_REG_RA];
        return 1;
    }
    if (!s_wr_flag) {
        s_wr_flag = static_cast<uint8_t*>(std::calloc(kSpace, 1));
        s_rd_flag = static_cast<uint8_t*>(std::calloc(kSpace, 1));
        s_rd_orig = static_cast<uint8_t*>(std::calloc(kSpace, 1));
        // All three or none, because later code tests only s_wr_flag.
        if (!s_wr_flag || !s_rd_flag || !s_rd_orig) {
            std::free(s_wr_flag);
            std::free(s_rd_flag);
            std::free(s_rd_orig);
            s_wr_flag = s_rd_flag = s_rd_orig = nullptr;
            return 0;
        }
    }
    clear_touched();
    s_poisoned = 0;
    s_arm_cpu = ctx;
    s_arm_key = key;
    s_arm_sp = ctx->gpr[PSX_REG_SP];
    s_arm_ra = ctx->gpr[PSX_REG_RA];
    std::memcpy(s_arm_args, a, sizeof s_arm_args);
    s_arm_cyc0 = psx_get_cycle_count();
    s_st.captures_armed++;
    g_ds_recording = 1;
    return 0;
}

void psx_datashard_ret(CPUState* ctx)
{
    // Returns from nested calls differ in stack pointer or return address and are passed over. A
    // poisoned recording ends here too, without a shard.
    if (!g_ds_recording || ctx != s_arm_cpu || ctx->gpr[PSX_REG_SP] != s_arm_sp || ctx->gpr[PSX_REG_RA] != s_arm_ra)
        return;
    g_ds_recording = 0;
    if (!s_poisoned) {
        Shard* s = new Shard;
        s->key = s_arm_key;
        std::memcpy(s->args, s_arm_args, sizeof s->args);
        uint32_t rb = 0, wb = 0;
        // Inputs come from the saved bytes but outputs from live memory, so this must happen
        // before guest code continues.
        ds_build_ranges(s_rd_flag, s->reads, s->read_bytes, s_rd_orig, false, &rb);
        ds_build_ranges(s_wr_flag, s->writes, s->write_bytes, nullptr, true, &wb);
        s->read_crc = crc32_compute(s->read_bytes.data(), s->read_bytes.size());
        for (int i = 0; i < 15; i++) s->regs[i] = ctx->gpr[1 + i];
        s->regs[15] = ctx->gpr[24];
        s->regs[16] = ctx->gpr[25];
        s->regs[17] = ctx->hi;
        s->regs[18] = ctx->lo;
        s->cycles = psx_get_cycle_count() - s_arm_cyc0;
        s_st.captures_ok++;
        add_shard(s);
        if (s_cache_dir) {
            // Room for 1023 characters of folder, a slash, 17 of name, the extension and the
            // terminator, 1046 bytes in all.
            char name[1100];
            std::snprintf(name, sizeof name, "%s/%08X_%08X.dss", s_cache_dir, s->key, s->read_crc);
            if (!s_dir_made) make_folders(s_cache_dir);
            s_dir_made = 1;
            Quarrin::atomic_write_file(name, file_bytes(*s));  // on failure it lives in memory only
        }
    }
    clear_touched();
}

void ds_note_read(uint32_t addr, uint32_t width) { note(addr, width, false); }
void ds_note_write(uint32_t addr, uint32_t width) { note(addr, width, true); }
// A replay repeats only memory, register and cycle results, so I/O, DMA writes and thread switches
// rule a recording out.
void ds_note_mmio(void) { poison(&s_st.poison_mmio); }
void ds_note_dma_write(uint32_t, uint32_t) { poison(&s_st.poison_dma); }
void ds_note_thread_switch(void) { poison(&s_st.poison_thread); }

int ds_stats_json(char* buf, size_t size)
{
    // Gives the members without enclosing braces. As with snprintf, a result of size or more means
    // the text was cut.
    return std::snprintf(
        buf, size,
        "\"enabled\":%d,\"enters\":%llu,\"replays\":%llu,\"captures_armed\":%llu,\"captures_ok\":%llu,"
        "\"captures_poisoned\":%llu,\"verify_fail\":%llu,\"shards\":%u,\"bytes_replayed\":%llu,"
        "\"cyc_credited\":%llu,\"recording\":%d,\"last_key\":\"0x%08X\",\"last_poison_key\":\"0x%08X\","
        "\"poison_mmio\":%u,\"poison_dma\":%u,\"poison_thread\":%u,\"poison_budget\":%u,\"poison_stale\":%u",
        (int)s_enabled, (unsigned long long)s_st.enters, (unsigned long long)s_st.replays,
        (unsigned long long)s_st.captures_armed, (unsigned long long)s_st.captures_ok,
        (unsigned long long)s_st.captures_poisoned, (unsigned long long)s_st.verify_fail, s_st.shards,
        (unsigned long long)s_st.bytes_replayed, (unsigned long long)s_st.cyc_credited, (int)g_ds_recording,
        s_st.last_key, s_st.last_poison_key, s_st.poison_mmio, s_st.poison_dma, s_st.poison_thread,
        s_st.poison_budget, s_st.poison_stale);
}

void ds_reset_for_test(void)
{
    for (Shard*& head : s_buckets)
        while (head) {
            Shard* next = head->next;
            delete head;
            head = next;
        }
    // clear_touched writes through the flag arrays, so they must exist; they are kept for the next
    // recording.
    if (s_wr_flag) clear_touched();
    s_st = Stats{};
    s_loaded_n = 0;
    s_enabled = 0;
    s_poisoned = 0;
    g_ds_recording = 0;
    s_arm_cpu = nullptr;
    s_cache_dir = nullptr;
}

}  // extern "C"
