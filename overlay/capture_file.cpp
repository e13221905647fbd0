// Overlay capture files: the JSON a snapshot becomes, its content hash, the
// commit into the history folder and over the latest file, and the durable
// history addendum. Commits run on the emulation thread and on the two writer
// threads at once; s_commit_mutex keeps the folder, the latest file and the
// history in one order.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cdrom/fnv1a64.h"
#include "overlay/capture_internal.h"
#include "overlay/overlay_capture.h"
#include "platform/atomic_file.h"
#include "runtime/memory.h"

namespace {

constexpr size_t kPathCap = 768;
constexpr size_t kPersistCap = 600;
constexpr uint32_t kPage = 4096;
constexpr const char kDefaultPath[] = "overlay_captures.json";

std::mutex s_commit_mutex;
std::string s_capture_path = kDefaultPath;
std::atomic<int> s_enabled{0};

int s_history_enabled = 0;
std::string s_history_persist_dir;
std::string s_history_game_id = "UNKNOWN";
std::string s_history_session;
std::string s_history_addendum = "./overlay_captures.addendum.jsonl";
uint32_t s_history_sequence = 0;
uint64_t s_history_last_sig = 0;
uint8_t s_history_written = 0;
uint64_t s_latest_commit_seq = 0;

uint64_t (*s_hash_for_test)(const void*, size_t) = nullptr;

// --- Text pieces ---

void append_hex_pc(std::string& out, uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "\"0x%08X\"", v);
    out += b;
}

void append_base64(std::string& out, const uint8_t* p, size_t n)
{
    static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const size_t at = out.size();
    out.resize(at + (n + 2) / 3 * 4);
    char* o = &out[at];
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const uint32_t v = (uint32_t)p[i] << 16 | (uint32_t)p[i + 1] << 8 | p[i + 2];
        *o++ = k[v >> 18];
        *o++ = k[(v >> 12) & 63];
        *o++ = k[(v >> 6) & 63];
        *o++ = k[v & 63];
    }
    if (i < n) {
        const uint32_t v = (uint32_t)p[i] << 16 | (i + 1 < n ? (uint32_t)p[i + 1] << 8 : 0);
        *o++ = k[v >> 18];
        *o++ = k[(v >> 12) & 63];
        *o++ = i + 1 < n ? k[(v >> 6) & 63] : '=';
        *o++ = '=';
    }
}

// The set bits of a word bitmap between two RAM offsets (multiples of 4), each
// as an address ORed with `segment`, joined by ", ".
void append_pc_list(std::string& out, const uint32_t* bitmap, uint32_t start, uint32_t end, uint32_t segment)
{
    bool first = true;
    for (uint32_t w = start / 4; w < end / 4;) {
        const uint32_t bits = bitmap[w >> 5] >> (w & 31);
        if (bits == 0) {
            w = (w | 31) + 1;
            continue;
        }
        if (bits & 1) {
            if (!first) out += ", ";
            first = false;
            append_hex_pc(out, segment | (w * 4));
        }
        w++;
    }
}

uint32_t count_bits(const uint32_t* bitmap, uint32_t start, uint32_t end)
{
    uint32_t n = 0;
    for (uint32_t w = start / 4; w < end / 4; w++) n += (bitmap[w >> 5] >> (w & 31)) & 1;
    return n;
}

bool page_selected(const uint32_t* pages, uint32_t page) { return (pages[page >> 5] >> (page & 31)) & 1; }

// The capture objects of the selected pages in [first_page, end_page): one per
// maximal run, skipped when it holds neither an executed pc nor a dispatch entry.
void write_json_window(std::string& out, uint32_t first_page, uint32_t end_page, bool* first_object,
                       const uint32_t* pages, const uint32_t* dispatch, const uint32_t* const seg[3],
                       const uint32_t* exec, const uint8_t* ram, uint32_t ram_size)
{
    uint32_t p = first_page;
    while (p < end_page) {
        if (!page_selected(pages, p)) {
            p++;
            continue;
        }
        uint32_t q = p + 1;
        while (q < end_page && page_selected(pages, q)) q++;
        const uint32_t offset = p * kPage, length = (q - p) * kPage;
        p = q;
        if ((uint64_t)offset + length > ram_size) continue;
        const uint32_t guard = (uint64_t)offset + length + 4 <= ram_size ? 4 : 0;
        const uint32_t size = length + guard, end = offset + size;
        if (count_bits(exec, offset, end) == 0 && count_bits(dispatch, offset, end) == 0) continue;
        if (!*first_object) out += ",\n";
        *first_object = false;
        char head[256];
        std::snprintf(head, sizeof head,
                      "  {\n    \"schema\": \"quarrin overlay capture v3\",\n    \"load_addr\": \"0x%08X\",\n"
                      "    \"size\": %u,\n    \"guard_bytes\": %u,\n    \"bytes_b64\": \"",
                      0x80000000u | (offset & g_psx_ram_mask & 0x7FF000u), size, guard);
        out += head;
        append_base64(out, ram + offset, size);
        out += "\",\n    \"executed_pcs\": [";
        append_pc_list(out, exec, offset, end, 0x80000000u);
        out += "],\n    \"dispatch_entry_pcs\": [";
        append_pc_list(out, dispatch, offset, end, 0x80000000u);
        out += "],\n    \"dispatch_entry_segments\": {\"kuseg\": [";
        static const uint32_t kSegment[3] = {0, 0x80000000u, 0xA0000000u};
        for (int k = 0; k < 3; k++) {
            if (k == 1) out += "], \"kseg0\": [";
            if (k == 2) out += "], \"kseg1\": [";
            // Only dispatch entries count, as the segment they were entered through.
            bool first = true;
            for (uint32_t w = offset / 4; w < end / 4; w++) {
                const uint32_t bit = 1u << (w & 31);
                if (!(dispatch[w >> 5] & bit) || !(seg[k][w >> 5] & bit)) continue;
                if (!first) out += ", ";
                first = false;
                append_hex_pc(out, kSegment[k] | (w * 4));
            }
        }
        out += "]},\n    \"function_entry_pcs\": [],\n    \"seeds\": [";
        append_pc_list(out, dispatch, offset, end, 0x80000000u);
        out += "]\n  }";
    }
}

// The capture array with every blank, tab and line end outside strings removed.
std::string minified(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    bool in_string = false, escaped = false;
    for (const char c : text) {
        if (in_string) {
            out += c;
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
        if (c == '"') in_string = true;
        out += c;
    }
    return out;
}

std::string json_string(const std::string& s)
{
    std::string out = "\"";
    for (const unsigned char c : s) {
        if (c < 32) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04X", c);
            out += b;
        } else {
            if (c == '"' || c == '\\') out += '\\';
            out += (char)c;
        }
    }
    return out + "\"";
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// --- Files ---

bool write_all(int fd, const char* p, size_t n)
{
    while (n > 0) {
        const ssize_t k = write(fd, p, n);
        if (k < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += k;
        n -= (size_t)k;
    }
    return true;
}

// A new file forced to disk (not renamed anywhere).
bool write_synced(const std::string& path, const std::string& bytes)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = write_all(fd, bytes.data(), bytes.size()) && fsync(fd) == 0;
    return close(fd) == 0 && ok;
}

// Renames over the target (replacing it) and makes the rename durable.
bool rename_durable(const std::string& from, const std::string& to)
{
    if (rename(from.c_str(), to.c_str()) != 0) return false;
    Quarrin::sync_parent_folder(to);
    return true;
}

// Whether the bytes after a history file's last line end are one whole JSON
// object (blanks around it allowed). The rest of a line a crash cut short
// never is: only a line's own closing brace brings its nesting back to 0.
bool whole_object(const std::string& tail)
{
    size_t b = 0, e = tail.size();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (b < e && blank(tail[b])) b++;
    while (e > b && blank(tail[e - 1])) e--;
    if (b == e || tail[b] != '{') return false;
    int depth = 0;
    bool in_string = false, escaped = false;
    for (size_t i = b; i < e; i++) {
        const char c = tail[i];
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            depth++;
        } else if ((c == '}' || c == ']') && --depth <= 0) {
            return depth == 0 && i + 1 == e;
        }
    }
    return false;
}

// Settles the end of a history file opened for appending, under its lock: a
// last line without its line end gets one when it is a whole object, and is
// cut off when it is the torn rest of a write that a crash stopped (a large
// line is written in several pieces, and a process killed between them leaves
// the first ones). Every line then stays a whole object, and what follows
// starts a line of its own. The file's size afterwards in *size.
bool settle_history_tail(int fd, off_t* size)
{
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    off_t line_start = st.st_size;
    char buf[65536];
    for (bool found = false; line_start > 0 && !found;) {
        const off_t from = line_start > (off_t)sizeof buf ? line_start - (off_t)sizeof buf : 0;
        const size_t n = (size_t)(line_start - from);
        if (pread(fd, buf, n, from) != (ssize_t)n) return false;
        for (size_t i = n; i > 0 && !found; i--) {
            if (buf[i - 1] == '\n') found = true;
            else line_start--;
        }
    }
    *size = st.st_size;
    if (line_start == st.st_size) return true;
    std::string tail((size_t)(st.st_size - line_start), '\0');
    if (pread(fd, &tail[0], tail.size(), line_start) != (ssize_t)tail.size()) return false;
    if (whole_object(tail)) {
        if (!write_all(fd, "\n", 1)) return false;
        *size = st.st_size + 1;
        return true;
    }
    if (ftruncate(fd, line_start) != 0) return false;
    *size = line_start;
    return true;
}

// The history file opened for appending and locked against every other
// writer, also of other processes (which must not take a line being written
// for a torn one); -1 when it cannot be.
int open_history(const std::string& path, int create)
{
    const int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
    if (fd < 0) return -1;
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

// Appends one whole line after settling the file's end, forced to disk. A
// failed write is cut back off, so the file never keeps half a line of ours.
bool append_line(const std::string& path, const std::string& line)
{
    const int fd = open_history(path, 1);
    if (fd < 0) return false;
    off_t size = 0;
    bool ok = settle_history_tail(fd, &size);
    if (ok && !(write_all(fd, line.data(), line.size()) && fsync(fd) == 0)) {
        if (ftruncate(fd, size) == 0) fsync(fd);
        ok = false;
    }
    return close(fd) == 0 && ok;
}

// At history set-up: an existing history's end settled, so that a line a
// crash cut short is gone before anything reads or appends to the file.
void settle_history_file(const std::string& path)
{
    const int fd = open_history(path, 0);
    if (fd < 0) return;
    off_t size = 0;
    struct stat st;
    if (fstat(fd, &st) == 0 && settle_history_tail(fd, &size) && size != st.st_size) fsync(fd);
    close(fd);
}

uint64_t content_hash(const std::string& bytes)
{
    return s_hash_for_test ? s_hash_for_test(bytes.data(), bytes.size()) : fnv1a64(bytes.data(), bytes.size());
}

// Step 3: the folder's file for this content (an existing one with the same
// bytes, else the first free name), written through its own temporary.
bool commit_to_folder(const std::string& folder, uint64_t hash, const std::string& bytes, uint64_t sequence)
{
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "quarrin: ERROR: additive capture history write failed: %s: %s\n", folder.c_str(),
                     std::strerror(errno));
        return false;
    }
    for (uint64_t n = 0;; n++) {
        const std::string name = n == 0 ? format("%s/%016llX.json", folder.c_str(), (unsigned long long)hash)
                                        : format("%s/%016llX-%u.json", folder.c_str(), (unsigned long long)hash,
                                                 (unsigned)(n - 1));
        struct stat st;
        if (stat(name.c_str(), &st) == 0) {
            std::string have;
            if (Quarrin::read_whole_file(name, have) && have == bytes) return true;
            if (n > 0xFFFFFFFFull) break;
            continue;
        }
        const std::string tmp = format("%s.%lu.%llu.tmp", name.c_str(), (unsigned long)getpid(),
                                       (unsigned long long)sequence);
        if (Quarrin::atomic_write_file_via(name, tmp, bytes.data(), bytes.size())) return true;
        std::fprintf(stderr, "quarrin: ERROR: additive capture history write failed: %s\n", name.c_str());
        return false;
    }
    std::fprintf(stderr, "quarrin: ERROR: additive capture history write failed: %s\n", folder.c_str());
    return false;
}

// Step 5, under the commit lock: the next history line for a new content hash.
void record_history(uint64_t hash, const std::string& bytes, const char* reason)
{
    if (!s_history_enabled || (s_history_written && hash == s_history_last_sig)) return;
    s_history_sequence++;
    const char* why = reason && *reason ? reason : "snapshot";
    const std::string head =
        format("{\"schema\":\"quarrin overlay capture addendum v%%d\",\"game\":\"%s\",\"session\":\"%s\","
               "\"sequence\":%u,\"reason\":\"%s\",\"fnv64\":\"%016llX\",",
               s_history_game_id.c_str(), s_history_session.c_str(), s_history_sequence, why,
               (unsigned long long)hash);
    std::string line;
    bool records = true;
    if (!s_history_persist_dir.empty()) {
        const std::string durable = format("%s/%s_%s_%04u_%016llX.json", s_history_persist_dir.c_str(),
                                           s_history_game_id.c_str(), s_history_session.c_str(),
                                           s_history_sequence, (unsigned long long)hash);
        const std::string tmp = format("%s.tmp-p%d", durable.c_str(), (int)getpid());
        if (Quarrin::atomic_write_file_via(durable, tmp, bytes.data(), bytes.size())) {
            line = format(head.c_str(), 2) + "\"snapshot\":" + json_string(durable) + "}\n";
        } else {
            std::printf("quarrin: failed to persist overlay capture snapshot %s\n", durable.c_str());
            records = false;
        }
    }
    if (line.empty()) line = format(head.c_str(), 1) + "\"captures\":" + minified(bytes) + "}\n";
    if (!append_line(s_history_addendum, line)) {
        std::printf("quarrin: failed to append overlay capture history %s\n", s_history_addendum.c_str());
        return;
    }
    if (records) {
        s_history_last_sig = hash;
        s_history_written = 1;
    }
}

uint32_t ram_words_of(uint32_t word_count) { return word_count * 32 * kPage; }

}  // namespace

std::atomic<uint64_t> s_snapshot_seq{0};

int capture_enabled(void) { return s_enabled.load(std::memory_order_relaxed); }
uint32_t capture_word_count(void) { return g_psx_ram_size / (32 * kPage); }

CaptureSnapshot* capture_snapshot_create(uint32_t start, uint32_t end)
{
    const uint32_t ram_size = g_psx_ram_size, words = capture_word_count();
    const size_t plane = (size_t)DIRTY_RAM_WORD_BITMAP_WORDS * 4;
    CaptureSnapshot* s = new (std::nothrow) CaptureSnapshot;
    uint8_t* block = s ? static_cast<uint8_t*>(std::malloc(ram_size + 5 * plane + words * 4)) : nullptr;
    if (!block) {
        delete s;
        return nullptr;
    }
    s->ram = block;
    s->ram_size = ram_size;
    s->dispatch = reinterpret_cast<uint32_t*>(block + ram_size);
    for (int k = 0; k < 3; k++) s->seg[k] = reinterpret_cast<uint32_t*>(block + ram_size + (1 + k) * plane);
    s->exec = reinterpret_cast<uint32_t*>(block + ram_size + 4 * plane);
    s->pages = reinterpret_cast<uint32_t*>(block + ram_size + 5 * plane);
    s->word_count = words;
    std::memcpy(s->ram, memory_get_ram_ptr(), ram_size);
    std::memcpy(s->dispatch, g_dirty_ram_dispatch_pc_bitmap, plane);
    for (int k = 0; k < 3; k++) std::memcpy(s->seg[k], g_dirty_ram_dispatch_seg_bitmap[k], plane);
    std::memcpy(s->exec, g_dirty_ram_exec_pc_bitmap, plane);
    capture_executed_pages(s->pages, words, s->exec, start, end, 1);
    s->sequence = s_snapshot_seq.fetch_add(1) + 1;
    return s;
}

void capture_snapshot_free(CaptureSnapshot* s)
{
    if (!s) return;
    std::free(s->ram);
    delete s;
}

uint64_t capture_snapshot_commit(const CaptureSnapshot* s, const char* reason)
{
    const uint32_t* seg[3] = {s->seg[0], s->seg[1], s->seg[2]};
    return write_and_commit_snapshot(s->word_count, s->pages, s->dispatch, seg, s->exec, s->ram, reason,
                                     s->sequence);
}

extern "C" {

int overlay_capture_set_path(const char* path)
{
    const char* p = path && *path ? path : kDefaultPath;
    const size_t n = std::strlen(p);
    if (n >= kPathCap) {
        std::fprintf(stderr, "quarrin: overlay capture path is too long (%zu bytes)\n", n);
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(s_commit_mutex);
        s_capture_path = p;
    }
    preserve_writer_start();
    return 1;
}

int overlay_capture_set_out_dir(const char* folder)
{
    return overlay_capture_set_path((std::string(folder ? folder : ".") + "/" + kDefaultPath).c_str());
}

int overlay_capture_init(const char* folder) { return overlay_capture_set_out_dir(folder); }

int overlay_capture_set_enabled(int on)
{
    s_enabled.store(on ? 1 : 0);
    return on ? 1 : 0;
}

const char* overlay_capture_path(void) { return s_capture_path.c_str(); }

void overlay_capture_configure_history(int enabled, const char* persist_dir, const char* game_id)
{
    std::lock_guard<std::mutex> lock(s_commit_mutex);
    s_history_enabled = enabled ? 1 : 0;
    s_history_persist_dir.clear();
    s_history_sequence = 0;
    s_history_last_sig = 0;
    s_history_written = 0;
    // The id names files: letters, digits and "-" only.
    const std::string id = game_id && *game_id ? game_id : "UNKNOWN";
    s_history_game_id.clear();
    for (size_t i = 0; i < id.size() && i < 63; i++) {
        const unsigned char c = (unsigned char)id[i];
        s_history_game_id += (std::isalnum(c) && c < 128) || c == '-' ? (char)c : '_';
    }
    if (persist_dir && *persist_dir) s_history_persist_dir.assign(persist_dir, strnlen(persist_dir, kPersistCap - 1));
    const size_t cut = s_capture_path.find_last_of("/\\");
    const std::string dir = cut == std::string::npos ? "." : s_capture_path.substr(0, std::min<size_t>(cut, 511));
    s_history_addendum = dir + "/overlay_captures.addendum.jsonl";
    char when[32];
    const time_t now = std::time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    std::strftime(when, sizeof when, "%Y%m%dT%H%M%SZ", &utc);
    s_history_session = format("%s-p%d", when, (int)getpid());
    if (s_history_enabled) settle_history_file(s_history_addendum);
    if (s_history_enabled)
        std::printf("quarrin: durable overlay capture history enabled (%s%s%s)\n", s_history_addendum.c_str(),
                    s_history_persist_dir.empty() ? "" : "; immutable dir=", s_history_persist_dir.c_str());
}

void capture_executed_pages(uint32_t* pages, uint32_t word_count, const uint32_t* exec_bitmap, uint32_t start,
                            uint32_t end, int widen)
{
    std::memset(pages, 0, (size_t)word_count * 4);
    const uint32_t ram = ram_words_of(word_count), npages = word_count * 32;
    if (end > ram) end = ram;
    if (start >= end) return;
    uint32_t first = start / kPage, last = (end - 1) / kPage;
    if (widen) {
        if (start >= kPage) first--;
        if (last + 1 < npages) last++;
    }
    for (uint32_t p = first; p <= last; p++) {
        bool any = false;
        for (uint32_t w = 0; w < 32 && !any; w++) any = exec_bitmap[p * 32 + w] != 0;
        if (any) pages[p >> 5] |= 1u << (p & 31);
    }
}

uint64_t write_and_commit_snapshot(uint32_t word_count, const uint32_t* pages, const uint32_t* dispatch_bitmap,
                                   const uint32_t* const seg_bitmaps[3], const uint32_t* exec_bitmap,
                                   const uint8_t* ram, const char* reason, uint64_t sequence)
{
    std::string path;
    {
        std::lock_guard<std::mutex> lock(s_commit_mutex);
        path = s_capture_path;
    }
    // 1. The file: three windows whose borders no object spans.
    const uint32_t ram_size = ram_words_of(word_count), npages = word_count * 32;
    const uint32_t floor_page = std::min(std::max(g_overlay_region_floor / kPage, 16u), npages);
    std::string text = "[\n";
    bool first = true;
    write_json_window(text, 0, std::min(16u, npages), &first, pages, dispatch_bitmap, seg_bitmaps, exec_bitmap, ram,
                      ram_size);
    write_json_window(text, std::min(16u, npages), floor_page, &first, pages, dispatch_bitmap, seg_bitmaps,
                      exec_bitmap, ram, ram_size);
    write_json_window(text, floor_page, npages, &first, pages, dispatch_bitmap, seg_bitmaps, exec_bitmap, ram,
                      ram_size);
    text += "\n]\n";
    const std::string tmp =
        format("%s.%lu.%llu.tmp", path.c_str(), (unsigned long)getpid(), (unsigned long long)sequence);
    if (!write_synced(tmp, text)) {
        unlink(tmp.c_str());
        return 0;
    }
    // 2. The hash of what reached the disk.
    std::string bytes;
    const uint64_t hash = Quarrin::read_whole_file(tmp, bytes) ? content_hash(bytes) : 0;
    if (hash == 0) {
        unlink(tmp.c_str());
        return 0;
    }
    // 3-5 in one order for every writer: the folder, the latest file, the history.
    std::lock_guard<std::mutex> lock(s_commit_mutex);
    const bool kept = commit_to_folder(path + ".d", hash, bytes, sequence);
    if (sequence < s_latest_commit_seq) {
        unlink(tmp.c_str());  // a newer snapshot is the latest already
    } else if (rename_durable(tmp, path)) {
        s_latest_commit_seq = sequence;
    } else {
        unlink(tmp.c_str());
        std::fprintf(stderr, "quarrin: ERROR: latest capture write failed: %s\n", path.c_str());
    }
    if (!kept) return 0;
    record_history(hash, bytes, reason);
    return hash;
}

uint64_t overlay_capture_write_current(const char* reason, uint32_t start, uint32_t end, int widen)
{
    if (!capture_enabled() || !capture_active()) return 0;
    const uint32_t words = capture_word_count();
    uint32_t pages[64];
    capture_executed_pages(pages, words, g_dirty_ram_exec_pc_bitmap, start, end, widen);
    const uint32_t* seg[3] = {g_dirty_ram_dispatch_seg_bitmap[0], g_dirty_ram_dispatch_seg_bitmap[1],
                              g_dirty_ram_dispatch_seg_bitmap[2]};
    return write_and_commit_snapshot(words, pages, g_dirty_ram_dispatch_pc_bitmap, seg, g_dirty_ram_exec_pc_bitmap,
                                     memory_get_ram_ptr(), reason, s_snapshot_seq.fetch_add(1) + 1);
}

void overlay_capture_write_json(void) { overlay_capture_write_current("shutdown-or-manual", 0, g_psx_ram_size, 0); }

void overlay_capture_set_hash_for_test(uint64_t (*hash)(const void*, size_t)) { s_hash_for_test = hash; }

}  // extern "C"

// Forgets the writer's configuration (the triggers' reset calls it).
void capture_file_reset_for_test(void)
{
    std::lock_guard<std::mutex> lock(s_commit_mutex);
    s_capture_path = kDefaultPath;
    s_enabled.store(0);
    s_history_enabled = 0;
    s_history_persist_dir.clear();
    s_history_game_id = "UNKNOWN";
    s_history_session.clear();
    s_history_addendum = "./overlay_captures.addendum.jsonl";
    s_history_sequence = 0;
    s_history_last_sig = 0;
    s_history_written = 0;
    s_latest_commit_seq = 0;
    s_snapshot_seq.store(0);
    s_hash_for_test = nullptr;
}
