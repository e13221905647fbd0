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

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

bool in_dir(const char* path, const char* dir)
{
    const size_t n = std::strlen(dir);
    return std::strncmp(path, dir, n) == 0 && path[n] == '/' && !std::strchr(path + n + 1, '/');
}

// The tier folders of one scan, walked by descriptor: the listing shows
// which resident tags exist, and a manifest's file is looked at relative to
// its folder rather than down the whole path again.
struct TierDir {
    char path[768];
    int fd;        // -1: missing, or not a folder of its own
    bool trusted;  // the folder and every one above it to the root pass the cache's file checks
    std::vector<std::string> resident_stems;  // names with a ".resident" tag, sorted
};
TierDir s_dirs[6];
// The tier folder each cache entry was found in (its index in s_dirs), or -1.
int8_t s_entry_dir[OVERLAY_CACHE_CAP];
// Entries by path for the scan's "already indexed" question: the hash of
// each entry's path, and an open-addressed table of entry indices over it.
uint64_t s_entry_hash[OVERLAY_CACHE_CAP];
constexpr uint32_t kLookupSize = 2 * OVERLAY_CACHE_CAP;
int16_t s_lookup[kLookupSize];

// What each indexed entry's manifest parsed to (null when there is none or it
// did not parse), kept while the file is the one that was checked and read:
// same presence, device, inode, size, modification and change times (a
// chmod, rename or rewrite changes one of them), in a folder that still
// passes the checks. The rescan that ends every compile run re-reads only
// new or changed manifests.
struct ManifestMemo {
    bool known;
    uint64_t path_hash;
    bool present;
    dev_t dev;
    ino_t ino;
    off_t size;
    int64_t mtime, ctime;
    uint32_t segment;
    int count;
    OverlayManifestFunction* fns;
};
ManifestMemo g_memo[OVERLAY_CACHE_CAP];

// The manifest's file as this scan sees it.
struct ManifestStat {
    bool present, reusable;
    dev_t dev;
    ino_t ino;
    off_t size;
    int64_t mtime, ctime;
};
ManifestStat s_stat[OVERLAY_CACHE_CAP];

// How many cache entries, in order, the lazy index holds (-1: none, so the
// next scan builds it whole).
int s_indexed_entries = -1;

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

int64_t ns_of(const struct timespec& t) { return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec; }

// The file name after the last '/', and the stem before the module suffix
// (false when the path does not end in it).
const char* base_name(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

bool stem_of(const char* lib, char* out, size_t size)
{
    const char* name = base_name(lib);
    const size_t n = std::strlen(name), sn = std::strlen(QUARRIN_HOST_MODULE_SUFFIX);
    if (n < sn || std::strcmp(name + n - sn, QUARRIN_HOST_MODULE_SUFFIX) != 0 || n - sn + 1 > size) return false;
    std::memcpy(out, name, n - sn);
    out[n - sn] = 0;
    return true;
}

// Looks at the entry's manifest: relative to its folder when this scan
// walked it, else down its whole path (and then never from the memo).
void stat_manifest(int ci)
{
    ManifestStat& s = s_stat[ci];
    s = ManifestStat{};
    struct stat st;
    bool have = false;
    const int k = s_entry_dir[ci];
    char stem[256];
    if (k >= 0 && s_dirs[k].fd >= 0 && in_dir(g_cache[ci].path, s_dirs[k].path) &&
        stem_of(g_cache[ci].path, stem, sizeof stem - 8)) {
        std::strcat(stem, ".ranges");
        have = fstatat(s_dirs[k].fd, stem, &st, AT_SYMLINK_NOFOLLOW) == 0;
        s.reusable = s_dirs[k].trusted;
    } else {
        char man[1024];
        have = manifest_path_of(g_cache[ci].path, man, sizeof man) && lstat(man, &st) == 0;
    }
    if (!have) return;
    s.present = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = ns_of(st.st_mtim);
    s.ctime = ns_of(st.st_ctim);
}

bool memo_fresh(int ci)
{
    const ManifestMemo& m = g_memo[ci];
    const ManifestStat& s = s_stat[ci];
    return m.known && s.reusable && m.path_hash == s_entry_hash[ci] && m.present == s.present &&
           (!s.present || (m.dev == s.dev && m.ino == s.ino && m.size == s.size && m.mtime == s.mtime &&
                           m.ctime == s.ctime));
}

// The entry's manifest functions: the memo when it is fresh, else read (and
// checked) afresh. Null when there is none; the memo owns the array. A
// manifest the checks refused (*unsafe) is not kept: it is read again.
OverlayManifestFunction* memo_manifest(int ci, int* count, uint32_t* segment, char* why, size_t why_size,
                                       bool* unsafe)
{
    const OverlayCacheEntry& c = g_cache[ci];
    ManifestMemo& m = g_memo[ci];
    *unsafe = false;
    if (!memo_fresh(ci)) {
        memo_clear(ci);
        int n = 0;
        uint32_t seg = 0x80000000u;
        OverlayManifestFunction* fns = read_manifest_checked(c.path, &n, nullptr, nullptr, nullptr, &seg, why,
                                                             why_size, unsafe);
        if (*unsafe) {
            std::free(fns);
            return nullptr;
        }
        const ManifestStat& s = s_stat[ci];
        m = ManifestMemo{true, s_entry_hash[ci], s.present, s.dev, s.ino, s.size, s.mtime, s.ctime, seg,
                         fns ? n : 0, fns};
    }
    *count = m.count;
    *segment = m.segment;
    return m.fns;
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


void lookup_insert(int ci)
{
    uint32_t at = (uint32_t)s_entry_hash[ci] & (kLookupSize - 1);
    while (s_lookup[at] >= 0) at = (at + 1) & (kLookupSize - 1);
    s_lookup[at] = (int16_t)ci;
}

void lookup_rebuild(void)
{
    std::memset(s_lookup, 0xFF, sizeof s_lookup);
    for (int ci = 0; ci < g_cache_count; ci++) lookup_insert(ci);
}

bool lookup_has(const char* path, uint64_t h)
{
    for (uint32_t at = (uint32_t)h & (kLookupSize - 1); s_lookup[at] >= 0; at = (at + 1) & (kLookupSize - 1))
        if (s_entry_hash[s_lookup[at]] == h && !std::strcmp(g_cache[s_lookup[at]].path, path)) return true;
    return false;
}

// Indexes the shards of tier folder k (its path already in s_dirs[k]) and
// keeps the folder open for the rest of the scan.
void scan_one_cache_dir(int k, uint32_t segment, uint8_t priority)
{
    TierDir& t = s_dirs[k];
    // Missing, or a link the loads would refuse.
    t.fd = open(t.path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (t.fd < 0) return;
    // Manifests are taken from before only from a folder that, with every
    // folder above it, still passes the checks their reading makes.
    const int checked = open_cache_path(t.path, true, nullptr, 0);
    if (checked >= 0) {
        struct stat a, b;
        t.trusted = fstat(t.fd, &a) == 0 && fstat(checked, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
        close(checked);
    }
    const int listing = dup(t.fd);
    DIR* d = listing >= 0 ? fdopendir(listing) : nullptr;
    if (!d) {
        if (listing >= 0) close(listing);
        return;
    }
    const size_t dn = std::strlen(t.path);
    constexpr size_t kTagSuffix = sizeof ".resident" - 1;
    while (struct dirent* e = readdir(d)) {
        const size_t en = std::strlen(e->d_name);
        if (en > kTagSuffix && !std::strcmp(e->d_name + en - kTagSuffix, ".resident")) {
            t.resident_stems.emplace_back(e->d_name, en - kTagSuffix);
            continue;
        }
        uint32_t region, crc;
        if (!psx_overlay_cache_name_parse(e->d_name, &region, &crc)) continue;
        char path[768];
        if (dn + 1 + en >= sizeof path) continue;
        std::memcpy(path, t.path, dn);
        path[dn] = '/';
        std::memcpy(path + dn + 1, e->d_name, en + 1);
        const uint64_t h = path_hash(path);
        if (lookup_has(path, h)) continue;
        if (g_cache_count >= OVERLAY_CACHE_CAP) {
            log("*** CACHE INDEX FULL (%d): further DLLs in %s are being IGNORED \xE2\x80\x94 their regions will run "
                "interpreted. Raise CACHE_IDX_CAP.",
                OVERLAY_CACHE_CAP, t.path);
            break;
        }
        const int ci = g_cache_count;
        OverlayCacheEntry& c = g_cache[ci];
        std::memset(&c, 0, sizeof c);
        c.region = region;
        c.content_crc = crc;
        c.segment = segment;
        struct stat st;
        c.mtime = fstatat(t.fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? ns_of(st.st_mtim) : 0;
        c.priority = priority;
        c.loaded_check_count = -1;
        std::memcpy(c.path, path, dn + en + 2);
        // The resident flag is read for every entry once the folders are walked.
        s_entry_dir[ci] = (int8_t)k;
        s_entry_hash[ci] = h;
        g_warm_state[ci].store(0);
        g_warm_handle[ci].store(nullptr);
        g_cache_count++;
        lookup_insert(ci);
    }
    closedir(d);
    std::sort(t.resident_stems.begin(), t.resident_stems.end());
}

// The resident flag of an entry: read only when its folder's listing holds
// its tag (or its folder was not walked).
bool entry_resident(int ci)
{
    const int k = s_entry_dir[ci];
    const char* path = g_cache[ci].path;
    if (k < 0 || s_dirs[k].fd < 0 || !in_dir(path, s_dirs[k].path)) return read_resident(path);
    char stem[256];
    if (!stem_of(path, stem, sizeof stem)) return false;
    const std::vector<std::string>& tags = s_dirs[k].resident_stems;
    return std::binary_search(tags.begin(), tags.end(), std::string(stem)) && read_resident(path);
}

void remove_entry(int i)
{
    const int last = g_cache_count - 1;
    s_indexed_entries = -1;
    if (i != last) {
        g_cache[i] = g_cache[last];
        s_entry_dir[i] = s_entry_dir[last];
        s_entry_hash[i] = s_entry_hash[last];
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
    // A library loaded from this very file passed these checks then.
    FileIdentity id;
    if (file_identity(fd, &id) && abi_checked(id)) {
        close(fd);
        return true;
    }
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
        lookup_rebuild();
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
uint32_t s_page_stamp[OVERLAY_RAM_PAGES];
uint32_t s_stamp = 0;
int s_stopped_at = INT_MAX;  // the entry at which a full table stopped the indexing

bool index_function(int ci, const OverlayManifestFunction& f, uint32_t stamp)
{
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
    s_stopped_at = INT_MAX;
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

void log_segment_mismatch(const OverlayCacheEntry& c, uint32_t seg)
{
    char man[1024];
    manifest_path_of(c.path, man, sizeof man);
    log("manifest %s names segment 0x%08X, its directory 0x%08X -- left to the interpreter", man, seg, c.segment);
}

// Enters the manifest functions of entries from..count into the lazy index,
// after what it holds (which is the index of the entries before them).
void index_entries(int from)
{
    bool stop = g_lazy_man_overflow != 0;
    for (int ci = from; ci < g_cache_count; ci++) {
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
            log_segment_mismatch(c, seg);
            continue;
        }
        c.indexed = 1;
        c.function_count = count;
        for (int k = 0; k < count && !stop; k++) {
            if (!fns[k].valid || fns[k].range_count < 1) continue;
            if (++s_stamp == 0) s_stamp = 1;
            if (!index_function(ci, fns[k], s_stamp)) {
                stop = true;
                s_stopped_at = ci;
            }
        }
    }
    s_indexed_entries = g_cache_count;
}

// The lazy index after a scan. Built whole when an entry went or a manifest
// it holds changed; otherwise what it holds is what a rebuild would make
// again, so it is kept, the entries the scan added are entered after it, and
// what a rebuild also does is done again: its functions are checked afresh
// at their next lookup, their ranges watched, and its log lines repeated.
void update_lazy_index(void)
{
    bool whole = s_indexed_entries < 0 || s_indexed_entries > g_cache_count;
    for (int ci = 0; ci < s_indexed_entries && !whole; ci++) whole = !memo_fresh(ci);
    if (whole) {
        clear_lazy_index();
        index_entries(0);
        return;
    }
    for (int ci = 0; ci < s_indexed_entries && ci < s_stopped_at; ci++) {
        const ManifestMemo& m = g_memo[ci];
        if (m.fns && !g_cache[ci].indexed && m.segment != g_cache[ci].segment) log_segment_mismatch(g_cache[ci], m.segment);
    }
    for (int li = 0; li < g_lazy_count; li++) {
        LazyEntry& e = g_lazy[li];
        e.pagegen_sum = 0;
        e.state = 255;
        for (int r = 0; r < e.fn.range_count; r++) {
            const uint32_t s = e.fn.range_start[r] & 0x1FFFFFFFu, n = e.fn.range_length[r];
            if (s < 0x800000u && n != 0 && (uint64_t)s + n <= g_psx_ram_size) overlay_watch_set_range(s, n);
        }
    }
    index_entries(s_indexed_entries);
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

void lazy_index_forget(void)
{
    s_indexed_entries = -1;
    for (int i = 0; i < OVERLAY_CACHE_CAP; i++) memo_clear(i);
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
    lookup_rebuild();
    for (int t = 0; t < 2; t++)
        for (int k = 0; k < 3; k++) {
            TierDir& d = s_dirs[t * 3 + k];
            d.fd = -1;
            d.trusted = false;
            if (!overlay_loader_tier_dir(t, kSegments[k], d.path, sizeof d.path)) {
                d.path[0] = 0;
                continue;
            }
            scan_one_cache_dir(t * 3 + k, kSegments[k], (uint8_t)(2 - t));
            abi_preflight_sweep(d.path);
        }
    for (int i = 0; i < g_cache_count; i++) {
        g_cache[i].resident = entry_resident(i) ? 1 : 0;
        stat_manifest(i);
    }
    update_lazy_index();
    for (TierDir& t : s_dirs) {
        if (t.fd >= 0) close(t.fd);
        t.fd = -1;
        t.resident_stems.clear();
    }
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
    s_indexed_entries = -1;
    char id_folder[64];
    game_id_component(g_game_id, id_folder, sizeof id_folder);
    ds_init(g_root, id_folder);
    overlay_loader_callbacks();
    scan_cache_dir();
    load_bios_resident_shards();
    image_warm_up();
    read_settings();
    loader_active_put();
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
