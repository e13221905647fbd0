// The overlay module cache: where shard files live, the scan that indexes
// them, the ABI preflight that drops stale ones before any of their functions
// can run, and the lazy index that lets the dispatcher find, for a guest
// address, the manifest functions that could serve it without loading every
// library. Also the loader's start-up, its log line and the image warm-up.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "frontend/netplay.h"
#include "cdrom/crc32.h"
#include "overlay/data_shard.h"
#include "overlay/loader_internal.h"
#include "overlay/overlay_module_abi.h"
#include "overlay/overlay_runtime_id.h"
#include "platform/host.h"
#include "runtime/dirty_ram.h"
#include "runtime/memory.h"

namespace ovl {

char g_root[512];
char g_game_id[64];
uint32_t g_config_hash = 0;
int g_active = 0;

OverlayCacheEntry g_cache[OVERLAY_CACHE_CAP];
int g_cache_count = 0;
LazyEntry g_lazy[OVERLAY_LAZY_CAP];
int g_lazy_count = 0;
int32_t g_lazy_bucket_head[65536];
int32_t g_lazy_bucket_first[65536];
int32_t g_lazy_shard_head[OVERLAY_CACHE_CAP];
PageLink g_lazy_page_links[OVERLAY_LAZY_PAGE_LINK_CAP];
int g_lazy_page_link_count = 0;
int32_t g_lazy_page_head[OVERLAY_RAM_PAGES], g_lazy_page_tail[OVERLAY_RAM_PAGES];
int g_lazy_man_overflow = 0;
uint32_t g_exact_entry_bits[65536];

std::atomic<int> g_warm_state[OVERLAY_CACHE_CAP];
std::atomic<void*> g_warm_handle[OVERLAY_CACHE_CAP];

namespace {

std::mutex s_log_mutex;
char s_last_msg[256];
void (*s_log_sink)(const char*) = nullptr;

// The image warm-up.
std::atomic<int> s_warm_pending{0}, s_warm_completed{0};
int s_warm_delay_ms = 5000;
bool s_capacity_cancelled = false;

constexpr char kResidentTag[] = "quarrin bios resident shard v1";

// What each indexed entry's manifest parsed to, kept while the file is the
// one that was checked and read (same device, inode, size, modification and
// change times; a chmod, rename or rewrite changes one of them): the rescan
// that ends every compile run re-reads only new or changed manifests.
struct ManifestMemo {
    uint64_t path_hash;
    dev_t dev;
    ino_t ino;
    off_t size;
    int64_t mtime, ctime;
    uint32_t segment;
    int count;
    OverlayManifestFunction* fns;
};
ManifestMemo g_memo[OVERLAY_CACHE_CAP];

uint64_t path_hash(const char* p)
{
    uint64_t h = 0xCBF29CE484222325ull;
    for (; *p; p++) h = (h ^ (uint8_t)*p) * 0x100000001B3ull;
    return h;
}

void memo_clear(int i)
{
    std::free(g_memo[i].fns);
    g_memo[i] = ManifestMemo{};
}

// The entry's manifest functions: the memo when the file is unchanged, else
// read (and checked) afresh. Null when there is none; the memo owns the array.
OverlayManifestFunction* memo_manifest(int ci, int* count, uint32_t* segment, char* why, size_t why_size,
                                       bool* unsafe)
{
    const OverlayCacheEntry& c = g_cache[ci];
    ManifestMemo& m = g_memo[ci];
    *unsafe = false;
    char man[1024];
    struct stat st;
    const bool have = manifest_path_of(c.path, man, sizeof man) && lstat(man, &st) == 0 && S_ISREG(st.st_mode);
    const uint64_t ph = path_hash(c.path);
    auto ns = [](const struct timespec& t) { return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec; };
    if (have && m.fns && m.path_hash == ph && m.dev == st.st_dev && m.ino == st.st_ino && m.size == st.st_size &&
        m.mtime == ns(st.st_mtim) && m.ctime == ns(st.st_ctim)) {
        *count = m.count;
        *segment = m.segment;
        return m.fns;
    }
    memo_clear(ci);
    int n = 0;
    uint32_t seg = 0x80000000u;
    OverlayManifestFunction* fns = read_manifest_checked(c.path, &n, nullptr, nullptr, nullptr, &seg, why, why_size,
                                                         unsafe);
    if (!fns) return nullptr;
    m = ManifestMemo{ph, have ? st.st_dev : 0, have ? st.st_ino : 0, have ? st.st_size : -1,
                     have ? ns(st.st_mtim) : -1, have ? ns(st.st_ctim) : -1, seg, n, fns};
    *count = n;
    *segment = seg;
    return fns;
}

bool setting_on(const char* name)
{
    const char* v = std::getenv(name);
    return v && *v && *v != '0';
}

// The game id as one path component: bytes other than letters, digits, '-',
// '_' and '.' become '_'; what would name no folder becomes "UNKNOWN".
void game_id_component(const char* id, char* out, size_t size)
{
    size_t n = 0;
    for (const char* p = id; *p && n + 1 < size; p++) {
        const unsigned char c = (unsigned char)*p;
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || c == '.';
        out[n++] = keep ? (char)c : '_';
    }
    out[n] = 0;
    if (n == 0 || std::strcmp(out, ".") == 0 || std::strcmp(out, "..") == 0) std::snprintf(out, size, "UNKNOWN");
}

void own_tag(char* out, size_t size)
{
    std::snprintf(out, size, "cg%d_%08x_gc%08x_f%u", OVERLAY_CODEGEN_VERSION, OVERLAY_CODEGEN_HASH, g_config_hash,
                  OVERLAY_MODULE_FLAVOR);
}

const char* const kTiers[2] = {"gcc", "tcc"};
const uint32_t kSegments[3] = {0x80000000u, 0x00000000u, 0xA0000000u};

bool platform_dir(int tier, char* out, size_t size)
{
    // Paths of the index start at the canonical root, as the file checks
    // compare them with it.
    const char* root = canonical_root();
    if (!root) return false;
    char game[64];
    game_id_component(g_game_id, game, sizeof game);
    return (size_t)std::snprintf(out, size, "%s/%s/%s/%s", root, game, kTiers[tier], QUARRIN_HOST_PLATFORM_TAG) <
           size;
}

int64_t mtime_of(const char* path)
{
    struct stat st;
    if (lstat(path, &st) != 0) return 0;
    return (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
}

bool read_resident(const char* lib)
{
    char tag[1024];
    const size_t n = std::strlen(lib), sn = std::strlen(QUARRIN_HOST_MODULE_SUFFIX);
    if (n < sn || (size_t)std::snprintf(tag, sizeof tag, "%.*s.resident", (int)(n - sn), lib) >= sizeof tag)
        return false;
    if (access(tag, F_OK) != 0) return false;
    const int fd = open_cache_file(tag, nullptr, 0);
    if (fd < 0) return false;
    char buf[256];
    const ssize_t got = read(fd, buf, 255);
    close(fd);
    if (got <= 0) return false;
    buf[got] = 0;
    return memmem(buf, (size_t)got, kResidentTag, sizeof kResidentTag - 1) != nullptr;
}

void scan_one_cache_dir(const char* dir, uint32_t segment, uint8_t priority)
{
    struct stat st;
    if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return;  // missing, or a link the loads would refuse
    DIR* d = opendir(dir);
    if (!d) return;
    while (struct dirent* e = readdir(d)) {
        uint32_t region, crc;
        if (!psx_overlay_cache_name_parse(e->d_name, &region, &crc)) continue;
        char path[768];
        if ((size_t)std::snprintf(path, sizeof path, "%s/%s", dir, e->d_name) >= sizeof path) continue;
        // Already indexed: the name's fields first, the path only when they agree.
        bool known = false;
        for (int i = 0; i < g_cache_count && !known; i++)
            known = g_cache[i].region == region && g_cache[i].content_crc == crc && !std::strcmp(g_cache[i].path, path);
        if (known) continue;
        if (g_cache_count >= OVERLAY_CACHE_CAP) {
            log("*** CACHE INDEX FULL (%d): further DLLs in %s are being IGNORED \xE2\x80\x94 their regions will run "
                "interpreted. Raise CACHE_IDX_CAP.",
                OVERLAY_CACHE_CAP, dir);
            break;
        }
        OverlayCacheEntry& c = g_cache[g_cache_count];
        std::memset(&c, 0, sizeof c);
        c.region = region;
        c.content_crc = crc;
        c.segment = segment;
        c.mtime = mtime_of(path);
        c.priority = priority;
        c.loaded_check_count = -1;
        std::memcpy(c.path, path, std::strlen(path) + 1);
        c.resident = read_resident(path) ? 1 : 0;
        g_warm_state[g_cache_count].store(0);
        g_warm_handle[g_cache_count].store(nullptr);
        g_cache_count++;
    }
    closedir(d);
}

bool in_dir(const char* path, const char* dir)
{
    const size_t n = std::strlen(dir);
    return std::strncmp(path, dir, n) == 0 && path[n] == '/' && !std::strchr(path + n + 1, '/');
}

void remove_entry(int i)
{
    const int last = g_cache_count - 1;
    if (i != last) {
        g_cache[i] = g_cache[last];
        g_warm_state[i].store(g_warm_state[last].load());
        g_warm_handle[i].store(g_warm_handle[last].load());
        memo_clear(i);
        g_memo[i] = g_memo[last];
        g_memo[last] = ManifestMemo{};
    } else {
        memo_clear(i);
    }
    g_cache_count--;
}

// Loads the shard only to ask its ABI and runtime id. Returns false for a
// stale (or unloadable) one; true for a current one. *checked: whether it
// was loaded at all (a shard without a readable manifest is left for later).
bool preflight_one(const char* path, bool* checked)
{
    *checked = false;
    char why[256];
    const int fd = open_cache_file(path, why, sizeof why);
    if (fd < 0) {
        log("refusing %s: %s", path, why);
        return false;
    }
    int count = 0;
    OverlayManifestFunction* fns = read_manifest_checked(path, &count, nullptr, nullptr, nullptr, nullptr, why,
                                                         sizeof why, nullptr);
    if (!fns) {
        // No code runs before its manifest is there: the load checks it later.
        close(fd);
        return true;
    }
    std::free(fns);
    *checked = true;
    void* h = library_open_fd(fd, why, sizeof why);
    close(fd);
    if (!h) return false;
    auto abi = reinterpret_cast<OverlayAbiFn>(dlsym(h, OVERLAY_EXPORT_ABI));
    auto rid = reinterpret_cast<OverlayRuntimeIdFn>(dlsym(h, OVERLAY_EXPORT_RUNTIME_ID));
    const bool ok = abi && abi() == OVERLAY_MODULE_ABI && rid && rid() == QUARRIN_OVERLAY_RUNTIME_ID;
    dlclose(h);
    return ok;
}

void abi_preflight_sweep(const char* dir)
{
    struct stat st;
    if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return;  // missing: no flag
    char flag[1024];
    std::snprintf(flag, sizeof flag, "%s/.abi_%08x.ok", dir, OVERLAY_MODULE_ABI);
    if (lstat(flag, &st) == 0) return;
    int rejected = 0, kept = 0;
    for (int i = 0; i < g_cache_count;) {
        if (!in_dir(g_cache[i].path, dir)) {
            i++;
            continue;
        }
        bool checked = false;
        if (preflight_one(g_cache[i].path, &checked)) {
            kept += checked ? 1 : 0;
            i++;
        } else {
            rejected++;
            remove_entry(i);
        }
    }
    if (rejected) {
        log("abi preflight: rejected %d stale DLL(s), kept %d in %s", rejected, kept, dir);
        return;
    }
    // The flag goes only into a folder that passes the cache's own checks.
    const int dfd = open_cache_path(dir, true, nullptr, 0);
    if (dfd < 0) return;
    char name[32];
    std::snprintf(name, sizeof name, ".abi_%08x.ok", OVERLAY_MODULE_ABI);
    const int fd = openat(dfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    close(dfd);
}

// A function record enters the lazy index: its entry bit, its lazy entry in
// the shard's list and its hash bucket, and page links for every page its
// ranges span. False when a table is full (indexing stops).
bool index_function(int ci, const OverlayManifestFunction& f, uint32_t stamp)
{
    static uint32_t s_page_stamp[OVERLAY_RAM_PAGES];
    const uint32_t entry29 = f.entry & 0x1FFFFFFFu;
    exact_entry_set(entry29);
    if (g_lazy_count >= OVERLAY_LAZY_CAP) {
        g_lazy_man_overflow = 1;
        return false;
    }
    const int li = g_lazy_count++;
    LazyEntry& e = g_lazy[li];
    e.cache_index = ci;
    e.fn = f;
    e.pagegen_sum = 0;
    e.state = 255;
    e.next_in_shard = g_lazy_shard_head[ci];
    g_lazy_shard_head[ci] = li;
    g_cache[ci].registered_count++;
    const uint32_t h = entry_hash(entry29);
    e.next_in_bucket = g_lazy_bucket_head[h];
    g_lazy_bucket_head[h] = li;
    if (g_lazy_bucket_first[h] < 0) g_lazy_bucket_first[h] = li;
    for (int r = 0; r < f.range_count; r++) {
        const uint32_t s = f.range_start[r] & 0x1FFFFFFFu, n = f.range_length[r];
        if (s >= 0x800000u || n == 0) continue;
        if ((uint64_t)s + n <= g_psx_ram_size) overlay_watch_set_range(s, n);
        uint32_t last = (uint32_t)(((uint64_t)s + n - 1) >> 12);
        if (last > OVERLAY_RAM_PAGES - 1) last = OVERLAY_RAM_PAGES - 1;
        for (uint32_t p = s >> 12; p <= last; p++) {
            if (s_page_stamp[p] == stamp) continue;
            if (g_lazy_page_link_count >= OVERLAY_LAZY_PAGE_LINK_CAP) {
                g_lazy_man_overflow = 1;
                return false;
            }
            s_page_stamp[p] = stamp;
            const int k = g_lazy_page_link_count++;
            g_lazy_page_links[k] = {li, -1};
            if (g_lazy_page_tail[p] >= 0)
                g_lazy_page_links[g_lazy_page_tail[p]].next = k;
            else
                g_lazy_page_head[p] = k;
            g_lazy_page_tail[p] = k;
        }
    }
    return true;
}

void clear_lazy_index(void)
{
    std::memset(g_exact_entry_bits, 0, sizeof g_exact_entry_bits);
    g_lazy_count = 0;
    g_lazy_page_link_count = 0;
    g_lazy_man_overflow = 0;
    std::memset(g_lazy_bucket_head, 0xFF, sizeof g_lazy_bucket_head);
    std::memset(g_lazy_bucket_first, 0xFF, sizeof g_lazy_bucket_first);
    std::memset(g_lazy_shard_head, 0xFF, sizeof g_lazy_shard_head);
    std::memset(g_lazy_page_head, 0xFF, sizeof g_lazy_page_head);
    std::memset(g_lazy_page_tail, 0xFF, sizeof g_lazy_page_tail);
}

void build_lazy_index(void)
{
    static uint32_t s_stamp = 0;
    bool stop = false;
    for (int ci = 0; ci < g_cache_count; ci++) {
        OverlayCacheEntry& c = g_cache[ci];
        c.function_count = 0;
        c.registered_count = 0;
        c.indexed = 0;
        if (stop) continue;
        int count = 0;
        uint32_t seg = 0x80000000u;
        char why[256];
        bool unsafe = false;
        const OverlayManifestFunction* fns = memo_manifest(ci, &count, &seg, why, sizeof why, &unsafe);
        if (unsafe) {
            char man[1024];
            manifest_path_of(c.path, man, sizeof man);
            log("refusing %s: %s", man, why);
        }
        if (!fns) continue;
        if (seg != c.segment) {
            char man[1024];
            manifest_path_of(c.path, man, sizeof man);
            log("manifest %s names segment 0x%08X, its directory 0x%08X -- left to the interpreter", man, seg,
                c.segment);
            continue;
        }
        c.indexed = 1;
        c.function_count = count;
        for (int k = 0; k < count && !stop; k++) {
            if (!fns[k].valid || fns[k].range_count < 1) continue;
            if (++s_stamp == 0) s_stamp = 1;
            if (!index_function(ci, fns[k], s_stamp)) stop = true;
        }
    }
}

bool dir_has_shard(const char* dir)
{
    DIR* d = opendir(dir);
    if (!d) return false;
    bool found = false;
    while (struct dirent* e = readdir(d))
        if (psx_overlay_cache_name_parse(e->d_name, nullptr, nullptr)) {
            found = true;
            break;
        }
    closedir(d);
    return found;
}

int hash_mismatch_check(void)
{
    char tag[64];
    own_tag(tag, sizeof tag);
    int found = 0;
    for (int t = 0; t < 2; t++) {
        char pdir[700];
        if (!platform_dir(t, pdir, sizeof pdir)) continue;
        DIR* d = opendir(pdir);
        if (!d) continue;
        while (struct dirent* e = readdir(d)) {
            if (std::strncmp(e->d_name, "cg", 2) != 0 || std::strcmp(e->d_name, tag) == 0) continue;
            char other[1024];
            std::snprintf(other, sizeof other, "%s/%s", pdir, e->d_name);
            char sub1[1100], sub2[1100];
            std::snprintf(sub1, sizeof sub1, "%s/seg-kuseg", other);
            std::snprintf(sub2, sizeof sub2, "%s/seg-kseg1", other);
            if (!dir_has_shard(other) && !dir_has_shard(sub1) && !dir_has_shard(sub2)) continue;
            found++;
            log("*** OVERLAY CACHE HASH MISMATCH: this build reads %s/%s but shards exist under %s/%s. The "
                "autocompile is writing to a DIFFERENT codegen/config hash than this runtime reads -> ALL overlays "
                "run INTERPRETED (slow). Fix overlay_autocompile_cmd's --recompiler/--runtime-include to match THIS "
                "build's framework.",
                kTiers[t], tag, kTiers[t], e->d_name);
        }
        closedir(d);
    }
    return found;
}

void inventory(void)
{
    if (!setting_on("PSX_OVERLAY_CACHE_INVENTORY")) return;
    std::fprintf(stderr, "overlay cache scan: %d shared library file(s) indexed [arch=%s]\n", g_cache_count,
                 QUARRIN_HOST_PLATFORM_TAG);
    for (int i = 0; i < g_cache_count; i++) {
        const char* slash = std::strrchr(g_cache[i].path, '/');
        std::fprintf(stderr, "  [%d] %s (region=0x%08X, functions=%d%s)\n", i, slash ? slash + 1 : g_cache[i].path,
                     g_cache[i].region, g_cache[i].function_count, g_cache[i].resident ? ", BIOS-resident" : "");
    }
}

// --- the image warm-up thread: brings library images into memory early;
// registration stays on the emulation thread ---
struct WarmItem {
    int index;
    char path[768];
};
WarmItem* s_warm_items = nullptr;
int s_warm_item_count = 0;

void warm_thread(std::chrono::steady_clock::time_point start, int delay_ms)
{
    setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), 10);
    std::this_thread::sleep_until(start + std::chrono::milliseconds(delay_ms));
    for (int k = 0; k < s_warm_item_count; k++) {
        const int i = s_warm_items[k].index;
        if (g_warm_state[i].load() != 1) continue;
        void* h = nullptr;
        const int fd = open_cache_file(s_warm_items[k].path, nullptr, 0);
        if (fd >= 0) {
            h = library_open_fd(fd, nullptr, 0);
            close(fd);
        }
        int expected = 1;
        if (h) g_warm_handle[i].store(h);
        if (!g_warm_state[i].compare_exchange_strong(expected, h ? 2 : -1)) {
            if (h) {
                g_warm_handle[i].store(nullptr);
                dlclose(h);
            }
            g_warm_state[i].store(0);
        }
        s_warm_completed.fetch_add(1);
    }
}

void image_warm_up(void)
{
    const char* v = std::getenv("PSX_OVERLAY_IMAGE_WARM");
    if (v && (*v == '0' || *v == 'n' || *v == 'N')) return;
    if (g_cand_count > 0x7FFF || s_capacity_cancelled) return;
    int n = 0;
    for (int i = 0; i < g_cache_count; i++) {
        const OverlayCacheEntry& c = g_cache[i];
        if (c.region == 0x00010000u && !c.suppressed && c.function_count >= 1 && c.function_count <= 8) n++;
    }
    if (n == 0) return;
    s_warm_items = static_cast<WarmItem*>(std::calloc((size_t)n, sizeof(WarmItem)));
    if (!s_warm_items) return;
    for (int i = 0; i < g_cache_count && s_warm_item_count < n; i++) {
        const OverlayCacheEntry& c = g_cache[i];
        if (c.region != 0x00010000u || c.suppressed || c.function_count < 1 || c.function_count > 8) continue;
        int expected = 0;
        if (!g_warm_state[i].compare_exchange_strong(expected, 1)) continue;
        WarmItem& w = s_warm_items[s_warm_item_count++];
        w.index = i;
        std::memcpy(w.path, c.path, sizeof w.path);
        s_warm_pending.fetch_add(1);
    }
    try {
        std::thread(warm_thread, std::chrono::steady_clock::now(), s_warm_delay_ms).detach();
    } catch (...) {
        for (int k = 0; k < s_warm_item_count; k++) g_warm_state[s_warm_items[k].index].store(0);
    }
}

}  // namespace

void log(const char* fmt, ...)
{
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> lock(s_log_mutex);
    std::memcpy(s_last_msg, line, sizeof line);
    if (s_log_sink) s_log_sink(line);
}

int cache_find(const char* path)
{
    for (int i = 0; i < g_cache_count; i++)
        if (std::strcmp(g_cache[i].path, path) == 0) return i;
    return -1;
}

void warm_cancel(int i)
{
    int expected = 1;
    g_warm_state[i].compare_exchange_strong(expected, 3);
}

void warm_release(int i)
{
    int expected = 2;
    if (!g_warm_state[i].compare_exchange_strong(expected, 0)) return;
    if (void* h = g_warm_handle[i].exchange(nullptr)) dlclose(h);
}

void warm_cancel_all(void)
{
    s_capacity_cancelled = true;
    for (int i = 0; i < g_cache_count; i++) warm_cancel(i);
}

bool ranges_live_crc(const uint32_t* starts, const uint32_t* lengths, int count, uint32_t* crc)
{
    if (!g_psx_ram || count < 1 || count > OVERLAY_MANIFEST_MAX_RANGES) return false;
    for (int r = 0; r < count; r++) {
        const uint64_t s = starts[r] & 0x1FFFFFFFu;
        if (s + lengths[r] > g_psx_ram_size) return false;
    }
    uint32_t c = 0xFFFFFFFFu;
    for (int r = 0; r < count; r++) c = crc32_update(c, g_psx_ram + (starts[r] & 0x1FFFFFFFu), lengths[r]);
    *crc = ~c;
    return true;
}

bool ranges_crc_matches(const uint32_t* starts, const uint32_t* lengths, int count, uint32_t crc)
{
    uint32_t live;
    return ranges_live_crc(starts, lengths, count, &live) && live == crc;
}

bool ranges_match_ram(const uint32_t* starts, const uint32_t* lengths, int count, uint32_t crc)
{
    return ranges_crc_matches(starts, lengths, count, crc) && ranges_delay_slots_hashed(starts, lengths, count);
}

}  // namespace ovl

using namespace ovl;

extern "C" {

void scan_cache_dir(void)
{
    for (int t = 0; t < 2; t++)
        for (uint32_t seg : kSegments) {
            char dir[768];
            if (!overlay_loader_tier_dir(t, seg, dir, sizeof dir)) continue;
            scan_one_cache_dir(dir, seg, (uint8_t)(2 - t));
            abi_preflight_sweep(dir);
        }
    for (int i = 0; i < g_cache_count; i++) g_cache[i].resident = read_resident(g_cache[i].path) ? 1 : 0;
    clear_lazy_index();
    build_lazy_index();
    reregister_exact_entries();
    if (g_cache_count == 0) hash_mismatch_check();
    inventory();
}

void overlay_loader_init(const char* cache_dir, const char* game_id, uint32_t config_hash)
{
    const char* root = cache_dir ? cache_dir : "";
    if (std::strlen(root) >= sizeof g_root) {
        log("cache root %.200s... is longer than %d characters -- no overlay modules", root, (int)sizeof g_root - 1);
        root = "";
    }
    for (int p = 0; p < OVERLAY_RAM_PAGES; p++) {
        g_lazy_page_head[p] = g_lazy_page_tail[p] = -1;
    }
    std::snprintf(g_root, sizeof g_root, "%s", root);
    std::snprintf(g_game_id, sizeof g_game_id, "%s", game_id ? game_id : "");
    g_config_hash = config_hash;
    forget_canonical_root();
    char id_folder[64];
    game_id_component(g_game_id, id_folder, sizeof id_folder);
    ds_init(g_root, id_folder);
    overlay_loader_callbacks();
    scan_cache_dir();
    load_bios_resident_shards();
    image_warm_up();
    read_settings();
    g_active = 1;
}

int overlay_loader_active(void) { return g_active; }

void overlay_loader_rescan(void)
{
    if (!g_active || overlay_loader_load_frozen() || psx_netplay_is_resimulating()) return;
    scan_cache_dir();
    load_bios_resident_shards();
    checked_regions_clear();
    lazy_epoch_advance();
}

const char* overlay_loader_arch_abi(void) { return QUARRIN_HOST_PLATFORM_TAG; }

int overlay_loader_is_candidate(uint32_t phys)
{
    return g_active && !(phys & 3) && (phys & 0x1FFFFFFFu) < 0x800000u &&
           ((g_exact_entry_bits[(phys & 0x1FFFFFFFu) >> 7] >> ((phys >> 2) & 31)) & 1);
}

int overlay_loader_has_cached_crc(uint32_t region, uint32_t content_crc)
{
    for (int ci = 0; ci < g_cache_count; ci++) {
        const OverlayCacheEntry& c = g_cache[ci];
        if (!c.indexed || c.load_failed || c.region != region || c.content_crc != content_crc) continue;
        if (c.function_count < 1 || c.registered_count != c.function_count) return 0;
        for (int li = g_lazy_shard_head[ci]; li >= 0; li = g_lazy[li].next_in_shard) {
            const OverlayManifestFunction& f = g_lazy[li].fn;
            if (!ranges_match_ram(f.range_start, f.range_length, f.range_count, f.crc)) return 0;
        }
        return 1;
    }
    return 0;
}

const char* overlay_loader_last_msg(void) { return s_last_msg; }

int overlay_loader_tier_dir(int tier, uint32_t segment, char* out, size_t size)
{
    if (tier < 0 || tier > 1) return 0;
    char pdir[700], tag[64];
    if (!platform_dir(tier, pdir, sizeof pdir)) return 0;
    own_tag(tag, sizeof tag);
    const char* sub = segment == 0x00000000u ? "/seg-kuseg" : segment == 0xA0000000u ? "/seg-kseg1" : "";
    return (size_t)std::snprintf(out, size, "%s/%s%s", pdir, tag, sub) < size;
}

void overlay_loader_check_cache(void) {}

int overlay_loader_cache_count(void) { return g_cache_count; }
const OverlayCacheEntry* overlay_loader_cache_entry(int i) { return i >= 0 && i < g_cache_count ? &g_cache[i] : nullptr; }
int overlay_loader_lazy_count(void) { return g_lazy_count; }
int overlay_loader_lazy_overflowed(void) { return g_lazy_man_overflow; }

int psx_overlay_posix_scan_cache_dir(void)
{
    scan_cache_dir();
    return g_cache_count;
}

int psx_overlay_posix_find_other_cache_tag(void) { return hash_mismatch_check(); }

void overlay_loader_set_log_sink(void (*sink)(const char*))
{
    std::lock_guard<std::mutex> lock(s_log_mutex);
    s_log_sink = sink;
}
void overlay_loader_set_warm_delay_ms(int ms) { s_warm_delay_ms = ms < 0 ? 0 : ms; }
int overlay_loader_warm_state(int i) { return i >= 0 && i < OVERLAY_CACHE_CAP ? g_warm_state[i].load() : 0; }
void overlay_loader_warm_counts(int* pending, int* completed)
{
    if (pending) *pending = s_warm_pending.load();
    if (completed) *completed = s_warm_completed.load();
}

}  // extern "C"
