// The crash report: one JSON object built from printf-style templates in a
// static buffer, written to psx_last_run_report.json. It runs from fatal
// halts, exit handlers and fault signals on any thread, so it allocates
// nothing, writes files with plain system calls, and reads the guest state
// and the other modules' rings without locks. One report is built at a time.
#include "runtime/crash_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cpu/dirty_ram_dispatch.h"
#include "debug/debug_server.h"
#include "frontend/netplay.h"
#include "platform/crash_signals.h"
#include "platform/program_image.h"
#include "platform/proc_maps.h"
#include "runtime/cpu_state.h"
#include "runtime/dispatch.h"
#include "runtime/fatal.h"
#include "runtime/memory.h"
#include "runtime/translated_unit.h"
#include "overlay/autocompile.h"
#include "overlay/overlay_dispatch.h"

// Stack words are read whatever the sanitizer thinks of them (redzones of
// live frames included).
#define QUARRIN_RAW_READS __attribute__((no_sanitize("address")))

namespace {

constexpr const char* kReportFile = "psx_last_run_report.json";
// The date and time are those of compiling this source file, so a build that does not recompile it
// keeps the earlier stamp.
constexpr const char* kBuildLabel = "nightly-dirty (" __DATE__ " " __TIME__ ")";
constexpr size_t kReportBytes = 8u << 20;
// Ends the early copy of the report. It takes the place of the native stack member and of all that
// follows, and closes the object opened by header(). The section written just before it must
// therefore end with a comma.
constexpr const char* kClosing = "  \"native_stack\": null\n}\n";

// Static storage keeps the 8 MiB off the stack, which may be small in a signal handler. This
// buffer and s_maps are shared by successive reports, so they may be touched only while s_building
// is held.
char s_report[kReportBytes];
HostMaps s_maps;
std::atomic<int> s_building{0};

// A report being built: pieces that do not fit are dropped whole.
struct Out {
    char* buf;
    // Counts the terminating NUL, so at most cap - 1 characters of text fit.
    size_t cap;
    // Length of the text so far without its NUL. The next piece starts here and overwrites that
    // NUL.
    size_t pos = 0;
};

// Formats straight into the free space and advances pos only when the whole piece fitted. The
// format attribute makes the compiler check the arguments against the template, which matters with
// so many mixed widths.
__attribute__((format(printf, 2, 3))) bool append_fmt(Out& o, const char* fmt, ...)
{
    if (o.pos >= o.cap) return false;
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(o.buf + o.pos, o.cap - o.pos, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, without the NUL. With 10 bytes free, a 10-character
    // piece returns 10 and is refused because the NUL would not fit. Cutting at pos removes the
    // partial text already written.
    if (n < 0 || (size_t)n >= o.cap - o.pos) {
        o.buf[o.pos] = '\0';
        return false;
    }
    o.pos += (size_t)n;
    return true;
}

// For fixed text: nothing is interpreted, so a percent sign needs no doubling. The copy of n + 1
// bytes brings the NUL along, while pos moves by n.
bool append_raw(Out& o, const char* text)
{
    const size_t n = std::strlen(text);
    if (n >= o.cap - o.pos) return false;
    std::memcpy(o.buf + o.pos, text, n + 1);
    o.pos += n;
    return true;
}

// Length of the UTF-8 sequence led by b, 0 when b cannot lead one.
size_t utf8_len(uint8_t b)
{
    // Lead bytes C0 and C1 could only start overlong forms, F5 and above would exceed U+10FFFF,
    // and 80 to BF are continuation bytes; all of these give 0. The continuation bytes that follow
    // are checked by the caller.
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF4) return 4;
    return 0;
}

// --- Guest memory peeks ---

// Copies up to len bytes of guest memory at addr (RAM through the RAM mask, or
// the scratchpad), cut at the end of either; returns the count.
int peek_bytes(uint32_t addr, uint8_t* out, int len)
{
    // Dropping the top three address bits folds the cached and uncached segments together:
    // 0x80010000 and 0xA0010000 both become 0x00010000.
    const uint32_t phys = addr & 0x1FFFFFFF;
    const uint8_t* base = nullptr;
    uint32_t off = 0, size = 0;
    if ((phys & 0x1FFFFC00) == 0x1F800000) {
        base = memory_get_scratchpad_ptr();
        off = phys & 0x3FF;
        size = 0x400;
    } else if (phys < 0x800000) {
        base = g_psx_ram;
        off = phys & g_psx_ram_mask;
        size = g_psx_ram_size;
    }
    // Covers memory that has no pointer yet and addresses in neither region, for which base stays
    // null. The caller gets 0 and out is left untouched.
    if (!base || off >= size) return 0;
    // A request for 64 bytes at 0x1F8003F0 has offset 0x3F0 and returns the last 16 bytes of the
    // scratchpad; it does not wrap to the start.
    const uint32_t n = (uint32_t)len < size - off ? (uint32_t)len : size - off;
    std::memcpy(out, base + off, n);
    return (int)n;
}

// Writes one member of the ram_peeks object. The len member is the number of bytes actually read,
// so an address outside guest memory gives length 0 and an empty hex string. Pass comma as false
// for the last member.
void append_ram_peek(Out& o, const char* key, uint32_t addr, int len, bool comma)
{
    uint8_t bytes[1024];
    // Both local buffers are sized for 1024 bytes, which is exactly what the scratchpad peek asks
    // for; raising that request needs a larger array here.
    if (len > (int)sizeof bytes) len = (int)sizeof bytes;
    const int n = peek_bytes(addr, bytes, len);
    char hex[2 * sizeof bytes + 1];
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < n; i++) {
        hex[2 * i] = digits[bytes[i] >> 4];
        hex[2 * i + 1] = digits[bytes[i] & 15];
    }
    hex[2 * n] = '\0';
    append_fmt(o, "\"%s\": {\"addr\": \"0x%08X\", \"len\": %d, \"hex\": \"%s\"}%s", key, addr, n, hex, comma ? "," : "");
}

// Reads a little-endian guest word. A word cut off by the end of its region counts as a failure,
// and w is then left unchanged.
bool peek_word(uint32_t addr, uint32_t* w)
{
    uint8_t b[4];
    if (peek_bytes(addr, b, 4) != 4) return false;
    *w = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
    return true;
}

// --- Sections ---

// "%Y-%m-%dT%H:%M:%SZ" without the C library's time conversion (signal context).
void utc_timestamp(char* out, size_t cap)
{
    // Leaves an empty string when the clock cannot be read or is before 1970.
    out[0] = '\0';
    timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return;
    const long long t = ts.tv_sec;
    const long long days = t / 86400, secs = t % 86400;
    // Civil date from days since 1970-01-01.
    const long long z = days + 719468;
    // Years are counted from 1 March so that the leap day falls at the end, and 719468 days
    // separate 0000-03-01 from 1970-01-01. An era is the 400-year cycle of 146097 days. For day 0,
    // era is 4, doe 135080, yoe 369 and doy 306.
    const long long era = z / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months here run from March as 0. With doy 306, mp is 10, which gives day 1 and month 1;
    // January and February belong to the next calendar year, so y becomes 369 + 1600 + 1 = 1970.
    const long long mp = (5 * doy + 2) / 153;
    const long long d = doy - (153 * mp + 2) / 5 + 1;
    const long long m = mp < 10 ? mp + 3 : mp - 9;
    const long long y = yoe + era * 400 + (m <= 2);
    std::snprintf(out, cap, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", y, m, d, secs / 3600, secs / 60 % 60,
                  secs % 60);
}

// Opens the outer JSON object, so it must be the first section. Free text goes through
// psx_crash_json_escape before it reaches a template, since a raw quote or backslash would break
// the JSON. Counters and addresses are sampled from globals as they stand at that moment.
void header(Out& o, const char* reason)
{
    char r[400], origin[200], build[200], stamp[64];
    psx_crash_json_escape(r, sizeof r, reason ? reason : "", 383, 0);
    // Reached for a null or empty reason, and also for one made up solely of control characters,
    // which the escaping drops.
    if (!r[0]) std::strcpy(r, "(unknown)");
    psx_crash_json_escape(origin, sizeof origin, psx_crash_trace_exit_origin(), 190, 0);
    psx_crash_json_escape(build, sizeof build, kBuildLabel, 190, 0);
    utc_timestamp(stamp, sizeof stamp);
    // Read without a lock (this may run in a crash handler): the reason is
    // written once, before its flag.
    const char* degraded = autocompile_degraded_reason();
    char degraded_text[720];
    psx_crash_json_escape(degraded_text, sizeof degraded_text, degraded ? degraded : "", 700, 0);
    append_fmt(o,
               "{\n"
               "  \"reason\": \"%s\",\n"
               "  \"exit_origin\": \"%s\",\n"
               "  \"autocompile_degraded\": %d,\n"
               "  \"autocompile_degraded_reason\": \"%s\",\n"
               "  \"build\": \"%s\",\n"
               "  \"timestamp\": \"%s\",\n"
               "  \"frame\": %llu,\n"
               "  \"dispatch_depth\": %d,\n"
               "  \"last_func_addr\": \"0x%08X\",\n"
               "  \"last_store_pc\": \"0x%08X\",\n",
               r, origin, degraded ? 1 : 0, degraded_text, build, stamp, (unsigned long long)s_frame_count, (int)g_psx_dispatch_depth,
               g_debug_current_func_addr, g_debug_last_store_pc);
    char why[200] = "(none)";
    // The pointer may be null or the text empty; in both cases the member keeps the text (none).
    if (g_dirty_ram_last_unsupported_reason && g_dirty_ram_last_unsupported_reason[0])
        psx_crash_json_escape(why, sizeof why, g_dirty_ram_last_unsupported_reason, 190, 0);
    append_fmt(o,
               "  \"interp_unsupported\": {\n"
               "    \"midblock_count\": %llu,\n"
               "    \"pc\": \"0x%08X\",\n"
               "    \"insn\": \"0x%08X\",\n"
               "    \"reason\": \"%s\",\n"
               "    \"block_entry\": \"0x%08X\",\n"
               "    \"entry_ra\": \"0x%08X\",\n"
               "    \"entry_sp\": \"0x%08X\",\n"
               "    \"insns_into_block\": %u\n"
               "  },\n",
               (unsigned long long)g_dirty_ram_unsupported_midblock, g_dirty_ram_last_unsupported_pc,
               g_dirty_ram_last_unsupported_insn, why, g_dirty_ram_last_unsupported_entry,
               g_dirty_ram_last_unsupported_entry_ra, g_dirty_ram_last_unsupported_entry_sp,
               g_dirty_ram_last_unsupported_insns);
}

const char* file_name_of(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// The executable module (file mapping with execute rights) holding addr.
const HostMapEntry* module_of(uintptr_t addr)
{
    const HostMapEntry* e = host_maps_find(&s_maps, addr);
    // Executable memory without a file behind it, such as code generated at run time, gives null,
    // so the stack scan leaves out addresses that fall there.
    return (e && (e->prot & HOST_MAP_EXEC) && e->path_off) ? e : nullptr;
}

// Describes the fault from the values in f, then scans the stack it points at. Requires s_maps to
// be filled. When no module holds the faulting address, the module is a question mark and both its
// base and offset are 0.
QUARRIN_RAW_READS void fault_section(Out& o, const HostFaultInfo* f)
{
    static const char* const kAccess[] = {"read", "write", "execute"};
    const char* access = (f->access >= 0 && f->access <= 2) ? kAccess[f->access] : "?";
    char module[540] = "?";
    uint64_t base = 0;
    if (const HostMapEntry* m = module_of(f->address)) {
        psx_crash_json_escape(module, sizeof module, host_maps_path(&s_maps, m), 519, 0);
        base = host_maps_module_base(&s_maps, m);
    }
    append_fmt(o,
               "  \"seh\": {\n"
               "    \"code\": \"0x%08lX\",\n"
               "    \"address\": \"0x%llX\",\n"
               "    \"access\": \"%s\",\n"
               "    \"fault_addr\": \"0x%llX\",\n"
               "    \"rip\": \"0x%llX\",\n"
               "    \"rsp\": \"0x%llX\",\n"
               "    \"stack_base\": \"0x%llX\",\n"
               "    \"stack_limit\": \"0x%llX\",\n"
               "    \"thread_id\": %lu,\n"
               "    \"registers\": {\"rax\": \"0x%llX\",\"rcx\": \"0x%llX\",\"rdx\": \"0x%llX\",\"r8\": \"0x%llX\","
               "\"r9\": \"0x%llX\"},\n"
               "    \"module\": \"%s\",\n"
               "    \"module_base\": \"0x%llX\",\n"
               "    \"module_offset\": \"0x%llX\",\n"
               "    \"stack_scan\": [",
               (unsigned long)f->code, (unsigned long long)f->address, access, (unsigned long long)f->fault_addr,
               (unsigned long long)f->rip, (unsigned long long)f->rsp, (unsigned long long)f->stack_base,
               (unsigned long long)f->stack_limit, f->thread_id, (unsigned long long)f->rax,
               (unsigned long long)f->rcx, (unsigned long long)f->rdx, (unsigned long long)f->r8,
               (unsigned long long)f->r9, module, (unsigned long long)base,
               (unsigned long long)(base ? f->address - base : 0));
    // Return-address candidates just above the faulting stack pointer.
    int found = 0;
    // Aligned down because the scan reads whole 8-byte words. A stack pointer of 0 skips the scan
    // altogether.
    uintptr_t p = (uintptr_t)f->rsp & ~(uintptr_t)7;
    for (int i = 0; p && i < 512 && found < 24; i++, p += 8) {
        // The scan covers at most 512 words, that is 4096 bytes, and stops after 24 hits.
        // Readability is checked before each read, as a bad stack pointer may itself be the cause
        // of the fault.
        if (!host_maps_readable(&s_maps, p, 8)) break;
        const uint64_t v = *(const uint64_t*)p;
        // Small integers are common on a stack and are discarded before the costlier mapping
        // lookup. What remains is a candidate, not a proven frame: any word that points into a
        // module is listed.
        if (v < 0x10000) continue;
        const HostMapEntry* m = module_of((uintptr_t)v);
        if (!m) continue;
        char name[540];
        psx_crash_json_escape(name, sizeof name, file_name_of(host_maps_path(&s_maps, m)), 519, 0);
        append_fmt(o, "%s\n      {\"module\": \"%s\", \"offset\": \"0x%llX\"}", found ? "," : "", name,
                   (unsigned long long)(v - host_maps_module_base(&s_maps, m)));
        found++;
    }
    append_raw(o, "\n    ]\n  },\n");
}

void cpu_section(Out& o)
{
    // No context is bound until the CPU record has been handed to the debug server, so an early
    // failure reports the CPU as null.
    const CPUState* c = debug_cpu_ptr;
    if (!c) {
        append_raw(o, "  \"cpu\": null,\n");
        return;
    }
    // Two SR bits are also printed on their own: bit 0, the current interrupt enable, and bit 10,
    // the mask bit for the hardware interrupt line.
    const uint32_t sr = c->cop0[PSX_COP0_SR];
    append_fmt(o,
               "  \"cpu\": {\n"
               "    \"pc\": \"0x%08X\",\n"
               "    \"hi\": \"0x%08X\",\n"
               "    \"lo\": \"0x%08X\",\n"
               "    \"sr\": \"0x%08X\",\n"
               "    \"cause\": \"0x%08X\",\n"
               "    \"epc\": \"0x%08X\",\n"
               "    \"iec\": %u,\n"
               "    \"im2\": %u,\n"
               "    \"gpr\": [",
               c->pc, c->hi, c->lo, sr, c->cop0[PSX_COP0_CAUSE], c->cop0[PSX_COP0_EPC], sr & 1, (sr >> 10) & 1);
    for (int r = 0; r < 32; r++) append_fmt(o, "%s\"0x%08X\"", r ? "," : "", c->gpr[r]);
    append_raw(o, "]\n  },\n");
}

// Shows guest memory around the return address, around s0 and at the target of the last call.
// Without a CPU context both registers count as 0, and the peeks read from address 0.
void peeks_section(Out& o)
{
    const CPUState* c = debug_cpu_ptr;
    const uint32_t ra = c ? c->gpr[PSX_REG_RA] : 0, s0 = c ? c->gpr[16] : 0;
    const uint32_t ra_w = ra & ~3u, s0_w = s0 & ~3u;
    append_raw(o, "  \"ram_peeks\": {");
    // Starts 32 bytes early to show code on both sides: ra 0x80012348 dumps from 0x80012328. Below
    // 32 the subtraction would wrap, so the dump starts at the aligned address itself.
    append_ram_peek(o, "ra", ra < 32 ? ra_w : ra_w - 32, 64, true);
    append_ram_peek(o, "s0", s0 < 16 ? s0_w : s0_w - 16, 48, true);
    uint32_t call = 0, target = 0;
    // A MIPS call returns past its delay slot, so the call sits 8 bytes before ra. Opcodes 2 and 3
    // are J and JAL, whose low 26 bits are a word index within the 256 MiB region. At 0x80012340,
    // the word 0x0C004000 gives 0x80010000. Calls through a register leave target at 0.
    if (ra >= 8 && peek_word(ra_w - 8, &call) && ((call >> 26) == 2 || (call >> 26) == 3))
        target = ((ra_w - 8) & 0xF0000000) | (call & 0x03FFFFFF) << 2;
    if (target)
        append_ram_peek(o, "jal_target", target, 64, true);
    else
        append_raw(o, "\"jal_target\": {\"addr\": \"0x00000000\", \"len\": 0, \"hex\": \"\"},");
    append_ram_peek(o, "overlay_80165000", 0x80165000, 64, true);
    append_ram_peek(o, "scratchpad", 0x1F800000, 1024, false);
    append_raw(o, "},\n");
}

// Null is passed for the loader outputs that the report does not print. The loads_allowed member
// is derived here: it is 1 only when loading is not frozen and netplay is not resimulating.
void overlay_section(Out& o)
{
    const int frozen = overlay_loader_load_frozen(), resim = psx_netplay_is_resimulating() ? 1 : 0;
    int active = 0, valid = 0, regions = 0, found = 0;
    uint32_t last_crc = 0;
    overlay_loader_get_status(&active, &valid, &regions, nullptr, 0, nullptr, 0, nullptr, 0, &last_crc, &found);
    uint64_t invalidations = 0, native = 0, interp = 0, stale = 0, revalidations = 0;
    overlay_loader_get_counters(nullptr, &invalidations, nullptr, &native, &interp, &stale, nullptr, nullptr, nullptr,
                                nullptr, &revalidations);
    append_fmt(o,
               "  \"overlay_loader\": {\n"
               "    \"inprogress\": \"0x%08X\",\n"
               "    \"load_freeze\": %d,\n"
               "    \"resimulating\": %d,\n"
               "    \"loads_allowed\": %d,\n"
               "    \"active\": %d,\n"
               "    \"valid_count\": %d,\n"
               "    \"registered\": %d,\n"
               "    \"regions_checked\": %d,\n"
               "    \"last_crc\": \"0x%08X\",\n"
               "    \"last_file_found\": %d,\n"
               "    \"loads\": %u,\n"
               "    \"invalidations\": %u,\n"
               "    \"revalidations\": %u,\n"
               "    \"stale_blocked\": %llu,\n"
               "    \"disp_native\": %llu,\n"
               "    \"disp_interp\": %llu\n"
               "  },\n",
               overlay_loader_get_inprogress(), frozen, resim, (frozen || resim) ? 0 : 1, active, valid,
               overlay_loader_candidate_count(), regions, last_crc, found, (unsigned)overlay_loader_loaded_count(),
               (unsigned)invalidations, (unsigned)revalidations, (unsigned long long)stale,
               (unsigned long long)native, (unsigned long long)interp);
}

void recent_section(Out& o)
{
    // Nothing in this build records recursing or recent functions.
    append_fmt(o,
               "  \"recursion_func\": \"0x%08X\",\n"
               "  \"recent_fn\": {\n"
               "    \"total\": %u,\n"
               "    \"count\": %d,\n"
               "    \"addrs\": []\n"
               "  },\n",
               0u, 0u, 0);
}

// --- Native stack ---

bool looks_like_return(uint64_t v)
{
    const uint8_t* b = (const uint8_t*)(uintptr_t)v;
    // E8 is the near call with a 32-bit displacement, five bytes long, so its opcode lies five
    // bytes before the return address. The caller must guarantee that the bytes before v are
    // readable.
    if (b[-5] == 0xE8) return true;
    if (b[-3] == 0xFF && ((b[-2] & 0xF8) == 0x10 || (b[-2] & 0xF8) == 0xD0)) return true;
    // FF 15 is the six-byte call through a pointer addressed relative to the instruction pointer.
    if (b[-6] == 0xFF && b[-5] == 0x15) return true;
    return b[-4] == 0xFF && (b[-3] & 0xF8) == 0x50;
}

// Writes the object for the words [lo, hi); `readable` says whether a word may be read.
template <typename Readable>
QUARRIN_RAW_READS void native_stack_object(Out& o, const uint64_t* lo, const uint64_t* hi, Readable readable)
{
    uint64_t base = 0, tlo = 0, thi = 0;
    host_program_text(&base, &tlo, &thi);
    // Text bounds are absolute here while addresses are reported relative to the module base, so
    // they stay comparable between runs that load the program elsewhere.
    const uint64_t text_start = base + tlo, text_end = base + thi;
    append_fmt(o,
               "{\n"
               "    \"module_base\": \"0x%llX\",\n"
               "    \"text_lo_rva\": \"0x%llX\",\n"
               "    \"text_hi_rva\": \"0x%llX\",\n"
               "    \"frames\": [",
               (unsigned long long)base, (unsigned long long)tlo, (unsigned long long)thi);
    struct Hist {
        uint32_t rva;
        uint32_t n;
    } hist[24];
    // Three results come from one walk: runs of equal return addresses, the total number of hits,
    // and counts for the first 24 distinct addresses. Later addresses still count towards the
    // total and the runs.
    int hist_used = 0, runs = 0, total = 0, run_n = 0;
    uint32_t run_rva = 0;
    auto end_run = [&]() {
        // Hits on A, A, A, B are written as A with n 3, then B with n 1, which keeps deep
        // recursion short. After 256 runs nothing more is listed, though counting goes on.
        if (run_n && runs < 256) {
            append_fmt(o, "%s{\"rva\": \"0x%X\", \"n\": %d}", runs ? "," : "", run_rva, run_n);
            runs++;
        }
        run_n = 0;
    };
    // A null lo, or a program whose text range is unknown, skips the walk and still yields a
    // complete object with empty lists.
    if (lo && thi) {
        for (const uint64_t* p = lo; p < hi && total < 300000; p++) {
            if (!readable(p)) break;
            const uint64_t v = *p;
            // The range test must come first: it ensures that v points into the program's text
            // with at least 7 bytes of it below, so looks_like_return can read backwards. Words
            // that fail are passed over without ending the current run.
            if (v < text_start + 7 || v >= text_end || !looks_like_return(v)) continue;
            const uint32_t rva = (uint32_t)(v - base);
            total++;
            if (run_n && rva != run_rva) end_run();
            run_rva = rva;
            run_n++;
            int h = 0;
            while (h < hist_used && hist[h].rva != rva) h++;
            if (h < hist_used)
                hist[h].n++;
            else if (hist_used < 24)
                hist[hist_used++] = {rva, 1};
        }
    }
    // A run is normally written when a different address follows, so the last one has to be
    // flushed here.
    end_run();
    append_fmt(o,
               "],\n"
               "    \"total_frames\": %d,\n"
               "    \"runs_emitted\": %d,\n"
               "    \"histogram\": [",
               total, runs);
    for (int h = 0; h < hist_used; h++)
        append_fmt(o, "%s{\"rva\": \"0x%X\", \"n\": %u}", h ? "," : "", hist[h].rva, hist[h].n);
    append_raw(o, "]\n  }");
}

// With a fault, the walk starts at the faulting stack pointer; otherwise it starts at this
// function's own frame. It runs up to the end of the mapping that holds the start, and a start
// outside readable memory gives an object without frames.
void native_stack_section(Out& o, const HostFaultInfo* f)
{
    uintptr_t start = f ? (uintptr_t)f->rsp : (uintptr_t)__builtin_frame_address(0);
    start &= ~(uintptr_t)7;
    const HostMapEntry* e = start ? host_maps_find(&s_maps, start) : nullptr;
    if (e && !(e->prot & HOST_MAP_READ)) e = nullptr;
    const uint64_t* lo = e ? (const uint64_t*)start : nullptr;
    const uint64_t* hi = e ? (const uint64_t*)(e->end & ~(uintptr_t)7) : nullptr;
    append_raw(o, "  \"native_stack\": ");
    native_stack_object(o, lo, hi, [](const uint64_t* p) {
        // A new page needs a new look at the mappings.
        return ((uintptr_t)p & 0xFFF) != 0 || host_maps_readable(&s_maps, (uintptr_t)p, 8);
    });
    append_raw(o, ",\n");
}

// Lists up to the last 256 dispatch addresses, oldest first. With a total of 70000 the first
// sequence number is 69744, which is slot 4208 of the 65536-entry ring.
void dispatch_tail(Out& o)
{
    const uint64_t total = crash_trace_dispatch_seq_get();
    const int count = total < 256 ? (int)total : 256;
    append_fmt(o,
               "  \"dispatch_tail\": {\n"
               "    \"total\": %llu,\n"
               "    \"count\": %d,\n"
               "    \"addrs\": [",
               (unsigned long long)total, count);
    for (int k = 0; k < count; k++)
        append_fmt(o, "%s\"0x%08X\"", k ? "," : "",
                   crash_trace_dispatch_ring_get((uint32_t)((total - (uint64_t)count + (uint64_t)k) % 65536)));
    append_raw(o, "]\n  },\n");
}

// Must run last: its final template has no trailing comma and closes the outer object.
void tail_sections(Out& o)
{
    dispatch_tail(o);
    // This build keeps no unknown-dispatch ring, segment-miss table or
    // dirty-block record yet: their members are empty.
    append_fmt(o,
               "  \"unknown_dispatch_tail\": {\n"
               "    \"total\": %llu,\n"
               "    \"count\": %d,\n"
               "    \"entries\": []\n"
               "  },\n"
               "  \"segment_misses\": {\n"
               "    \"total\": %llu,\n"
               "    \"unique\": %u,\n"
               "    \"top\": []\n"
               "  },\n"
               "  \"dirty_block_tail\": {\n"
               "    \"total\": %llu,\n"
               "    \"count\": %d,\n"
               "    \"entries\": []\n"
               "  }\n"
               "}\n",
               0ull, 0, 0ull, 0u, 0ull, 0);
}

}  // namespace

extern "C" {

// Escapes src for use inside a JSON string and returns the length written, without the NUL. Quotes
// and backslashes gain a backslash, and a byte that starts no complete sequence becomes a question
// mark. With spaces set, control characters turn into blanks; without it they vanish.
size_t psx_crash_json_escape(char* out, size_t cap, const char* src, size_t max_out, int spaces)
{
    if (!cap) return 0;
    // The limit leaves room for the NUL. Each branch tests its full output length first, so
    // neither an escape pair nor a multibyte character is split at the end.
    const size_t limit = max_out < cap - 1 ? max_out : cap - 1;
    size_t n = 0;
    const uint8_t* s = (const uint8_t*)src;
    while (*s) {
        const uint8_t b = *s;
        if (b < 0x20 || (spaces && b == 0x20)) {
            s++;
            if (!spaces) continue;
            if (n + 1 > limit) break;
            out[n++] = ' ';
            continue;
        }
        if (b == '"' || b == '\\') {
            if (n + 2 > limit) break;
            out[n++] = '\\';
            out[n++] = (char)b;
            s++;
            continue;
        }
        size_t len = utf8_len(b);
        // The terminating NUL is not a continuation byte, so a sequence cut short by the end of
        // the string sets len to 0 and ends the loop before reading further.
        for (size_t k = 1; k < len; k++)
            if ((s[k] & 0xC0) != 0x80) len = 0;
        if (len == 0) {
            if (n + 1 > limit) break;
            out[n++] = '?';
            s++;
            continue;
        }
        if (n + len > limit) break;
        std::memcpy(out + n, s, len);
        n += len;
        s += len;
    }
    out[n] = '\0';
    return n;
}

// Replaces the named file with bytes, followed by the optional string tail. The result is 0 only
// when the file cannot be opened; a later write error ends that piece but still returns 1.
int psx_crash_write_file(const char* name, const char* bytes, size_t len, const char* tail)
{
    const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 0;
    auto put = [fd](const char* p, size_t n) {
        while (n) {
            // A write may accept fewer bytes than asked or be interrupted by a signal, so the loop
            // moves on by what was taken and retries after EINTR.
            const ssize_t w = write(fd, p, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                return;
            }
            p += w;
            n -= (size_t)w;
        }
    };
    put(bytes, len);
    if (tail) put(tail, std::strlen(tail));
    close(fd);
    return 1;
}

// Gives the native stack object alone for a range chosen by the caller. No mapping is consulted,
// so all words from lo up to hi must be readable.
size_t psx_crash_native_stack_text(char* out, size_t cap, const uint64_t* lo, const uint64_t* hi)
{
    if (!cap) return 0;
    Out o{out, cap};
    out[0] = '\0';
    native_stack_object(o, lo, hi, [](const uint64_t*) { return true; });
    return o.pos;
}

void psx_crash_trace_dump(const char* reason, const HostFaultInfo* fault)
{
    // A second report (a fault inside this one, or another thread) is skipped:
    // the first one's early write already left a complete file.
    if (s_building.exchange(1)) return;
    // The report may interrupt code that is about to look at errno, and the system calls below can
    // change it.
    const int saved_errno = errno;
    // Taken once per report, before the fault and stack sections look addresses up in it.
    host_maps_read(&s_maps);
    Out o{s_report, sizeof s_report};
    s_report[0] = '\0';
    header(o, reason);
    if (fault) fault_section(o, fault);
    cpu_section(o);
    peeks_section(o);
    overlay_section(o);
    recent_section(o);
    // Early write: a complete report even if the stack walk below faults.
    const size_t closing = std::strlen(kClosing);
    // The closing is placed behind the text without moving pos, so the native stack section
    // overwrites it when the full report continues.
    if (o.pos + closing <= o.cap) std::memcpy(s_report + o.pos, kClosing, closing);
    psx_crash_write_file(kReportFile, s_report, o.pos + closing <= o.cap ? o.pos + closing : o.pos, nullptr);
    native_stack_section(o, fault);
    tail_sections(o);
    // Truncates the early copy and writes the whole report from the start again, this time with
    // the stack walk and the tail sections.
    psx_crash_write_file(kReportFile, s_report, o.pos, nullptr);
    errno = saved_errno;
    s_building.store(0);
}

}
