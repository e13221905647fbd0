// Loading one shard library: its file and manifest are checked before it is
// opened, its ABI, runtime id, pair id and exports before any of its code
// runs (overlay_init is the first), and then each exported function becomes
// a native candidate. Also the table of validated pairs that lets identical
// shards share one candidate bundle, and the hand-over of freshly published
// shards from the compiler runner.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "frontend/netplay.h"
#include "overlay/loader_internal.h"
#include "overlay/overlay_module_abi.h"
#include "overlay/overlay_runtime_id.h"
#include "runtime/dirty_ram.h"
#include "runtime/memory.h"

// Carries a library from overlay_loader_prepare_published to either
// overlay_loader_commit_published or overlay_loader_discard_prepared. Whichever of the two
// receives it takes over both the struct and the open handle, so the pointer must not be used
// afterwards.
struct OverlayPublished {
    void* handle;
    char path[768];
    ovl::FileIdentity identity;  // of the file the handle was loaded from
    // False when fstat failed on the descriptor; commit then passes no identity on, and no ABI
    // check is recorded for the file.
    bool identified;
};

namespace ovl {

// Filled from the front by cand_register and not compacted here: the address lists and the page
// links refer to entries by index, so moving an entry would break both.
OverlayCandidate g_cand[OVERLAY_CAND_CAP];
int g_cand_count = 0;
int g_valid_count = 0;
uint64_t g_cand_dropped = 0;
uint32_t g_cand_generation = 1;
int g_cand_range_overflow = 0;
int g_ndlls = 0;
int g_loaded_count = 0;
// Indexed by the owner number stored in each candidate, which is the value of g_ndlls when its
// library was loaded.
OverlayFlushCyclesFn g_owner_flush[OVERLAY_MAX_LOADED];

namespace {

// Candidate address index: open addressing on the 29-bit address; keys are
// stored plus one, so that address 0 is a key like any other.
struct AddrSlot {
    // Address plus one; 0 marks a free slot and ends a probe.
    uint32_t key;
    int32_t first;
};
AddrSlot s_addr_index[65536];
PageLink s_range_links[OVERLAY_CAND_RANGE_LINK_CAP];
int s_range_link_count = 0;
// Starts as zeros, which would read as link 0, so it means nothing until link_ranges has filled it
// with -1 and set s_range_heads_ready.
int32_t s_range_page_head[OVERLAY_RAM_PAGES] = {};
bool s_range_heads_ready = false;

char s_loaded_paths[OVERLAY_MAX_LOADED][767];

// recs is a heap copy owned by the table. It keeps the order of the manifest it came from, because
// loaded_pair_find compares records position by position.
struct LoadedPair {
    uint64_t pair_id;
    OverlayManifestFunction* recs;
    int32_t count, priority, provenance;
};
LoadedPair s_pairs[OVERLAY_PAIR_CAP];
int s_pair_count = 0;

uint64_t s_no_manifest = 0, s_pair_aliases = 0;
uint64_t s_load_total_us = 0, s_load_max_us = 0, s_load_last_us = 0;

// Linear probing that wraps at 65536 slots. Slots are not removed, so the first free one proves
// the address absent. Address 0 is stored as key 1. With insert set, a new slot starts with an
// empty list (first is -1), and null comes back only when every slot holds another key.
AddrSlot* addr_slot(uint32_t phys29, bool insert)
{
    const uint32_t key = phys29 + 1;
    for (uint32_t k = entry_hash(phys29), n = 0; n < 65536; k = (k + 1) & 0xFFFFu, n++) {
        AddrSlot& s = s_addr_index[k];
        if (s.key == key) return &s;
        if (s.key == 0) {
            if (!insert) return nullptr;
            s.key = key;
            s.first = -1;
            return &s;
        }
    }
    return nullptr;
}

// A path known to the cache uses the priority stored there. Otherwise whole path components
// decide: "gcc" gives 2 at once, "tcc" gives 1 unless a "gcc" follows, anything else 0. So
// a/tcc/b/gcc/x gives 2, while a/gcc12/x gives 0 because the component length must be exactly 3.
int priority_of_path(const char* path)
{
    const int ci = cache_find(path);
    if (ci >= 0) return g_cache[ci].priority;
    bool tcc = false;
    for (const char* p = path; *p;) {
        const char* slash = std::strchr(p, '/');
        const size_t n = slash ? (size_t)(slash - p) : std::strlen(p);
        if (n == 3 && std::strncmp(p, "gcc", 3) == 0) return 2;
        if (n == 3 && std::strncmp(p, "tcc", 3) == 0) tcc = true;
        if (!slash) break;
        p = slash + 1;
    }
    return tcc ? 1 : 0;
}

// Range starts are compared as 29-bit physical addresses, so 0x80010000 and 0x00010000 count as
// equal there. The entry is compared in full, segment bits included.
bool same_record(const OverlayManifestFunction& a, const OverlayManifestFunction& b)
{
    if (a.entry != b.entry || a.crc != b.crc || a.valid != b.valid || a.range_count != b.range_count) return false;
    for (int r = 0; r < a.range_count && r < OVERLAY_MANIFEST_MAX_RANGES; r++)
        if ((a.range_start[r] & 0x1FFFFFFFu) != (b.range_start[r] & 0x1FFFFFFFu) ||
            a.range_length[r] != b.range_length[r])
            return false;
    return true;
}

// The defined functions of a loaded image's dynamic symbol table.
struct DynSymbols {
    // Both pointers lead into the mapped image and are good only while its handle stays open.
    const ElfW(Sym)* syms = nullptr;
    const char* strtab = nullptr;
    size_t count = 0;
    ElfW(Addr) base = 0;
};

// The GNU hash table stores no symbol count, so it is derived. The largest bucket value is the
// start of the last chain, and a set low bit marks a chain's end. With symoffset 1 and buckets 1
// and 4, the walk starts at symbol 4; if symbol 5 carries the end bit, the count is 6.
size_t gnu_hash_symbol_count(const uint32_t* gh)
{
    const uint32_t nbuckets = gh[0], symoffset = gh[1], bloom_size = gh[2];
    // The header is four words, followed by bloom words of address size, which take two 32-bit
    // words each on a 64-bit host.
    const uint32_t* buckets = gh + 4 + bloom_size * (sizeof(ElfW(Addr)) / 4);
    const uint32_t* chain = buckets + nbuckets;
    uint32_t last = 0;
    for (uint32_t b = 0; b < nbuckets; b++) last = std::max(last, buckets[b]);
    // All buckets are empty: only the unhashed symbols below symoffset exist.
    if (last < symoffset) return symoffset;
    while (!(chain[last - symoffset] & 1)) last++;
    return last + 1;
}

bool dynamic_symbols(void* handle, DynSymbols* out)
{
    struct link_map* lm = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &lm) != 0 || !lm || !lm->l_ld) return false;
    out->base = lm->l_addr;
    // Some C libraries relocate these dynamic entries in place and others leave them as offsets. A
    // value below the load base can only be an offset, so the base is added to it and not to the
    // rest.
    auto addr = [&](ElfW(Addr) p) { return p < lm->l_addr ? p + lm->l_addr : p; };
    const uint32_t* gnu = nullptr;
    const uint32_t* sysv = nullptr;
    for (const ElfW(Dyn)* d = lm->l_ld; d->d_tag != DT_NULL; d++) {
        switch (d->d_tag) {
        case DT_SYMTAB: out->syms = reinterpret_cast<const ElfW(Sym)*>(addr(d->d_un.d_ptr)); break;
        case DT_STRTAB: out->strtab = reinterpret_cast<const char*>(addr(d->d_un.d_ptr)); break;
        case DT_GNU_HASH: gnu = reinterpret_cast<const uint32_t*>(addr(d->d_un.d_ptr)); break;
        case DT_HASH: sysv = reinterpret_cast<const uint32_t*>(addr(d->d_un.d_ptr)); break;
        default: break;
        }
    }
    if (!out->syms || !out->strtab) return false;
    // The second word of a SysV hash table is its chain count, which equals the number of symbols.
    // It is preferred because the GNU table has to be walked for the same answer.
    out->count = sysv ? sysv[1] : gnu ? gnu_hash_symbol_count(gnu) : 0;
    return out->count > 0;
}

// Accepts exactly "func_" and eight hex digits of either case: func_80012340 gives 0x80012340.
// Entry 0 is refused, although *entry has been written by then, so callers must go by the return
// value.
bool parse_func_name(const char* name, uint32_t* entry)
{
    if (std::strlen(name) != 13 || std::strncmp(name, "func_", 5) != 0) return false;
    uint32_t v = 0;
    for (int k = 5; k < 13; k++) {
        const char c = name[k];
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) return false;
        v = v << 4 | (uint32_t)d;
    }
    *entry = v;
    return v != 0;
}

// A symbol that dlsym finds must be this image's own, not one of the host's.
void* own_symbol(void* handle, const char* name)
{
    // dlsym on a handle also searches the library's dependencies, so a hit alone does not show
    // that this image defines the name.
    void* p = dlsym(handle, name);
    if (!p) return nullptr;
    struct link_map* lm = nullptr;
    Dl_info info;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &lm) != 0 || !dladdr(p, &info) || !lm) return nullptr;
    // dli_fbase is where the image is mapped and l_addr its load offset; they agree for a shared
    // library linked at address 0.
    return (ElfW(Addr))info.dli_fbase == lm->l_addr ? p : nullptr;
}

// Puts the candidate on the list of each RAM page its ranges touch, once per page even if several
// ranges share it, so that a page leads to the candidates compiled from it. Needs the ranges
// already masked to physical addresses.
void link_ranges(int ci)
{
    if (!s_range_heads_ready) {
        // Filling with 0xFF bytes makes every int32_t head -1, the end-of-list mark.
        std::memset(s_range_page_head, 0xFF, sizeof s_range_page_head);
        s_range_heads_ready = true;
    }
    const OverlayCandidate& c = g_cand[ci];
    uint32_t pages[64];
    int npages = 0;
    for (int r = 0; r < c.range_count; r++) {
        const uint32_t s = c.range_start[r];
        // The page of the last byte, not of the end address. Start 0x1FF0 with length 0x20 ends at
        // byte 0x200F, so pages 1 and 2 are linked; with length 0x10 it is page 1 alone. The
        // 64-bit sum cannot wrap.
        uint32_t last = (uint32_t)(((uint64_t)s + c.range_length[r] - 1) >> 12);
        if (last > OVERLAY_RAM_PAGES - 1) last = OVERLAY_RAM_PAGES - 1;
        for (uint32_t p = s >> 12; p <= last; p++) {
            bool seen = false;
            for (int k = 0; k < npages && !seen; k++) seen = pages[k] == p;
            if (seen) continue;
            if (npages < 64) pages[npages++] = p;
            // The link pool is used up. The candidate stays registered with only the pages linked
            // so far, and the flag records that the page lists are no longer complete.
            if (s_range_link_count >= OVERLAY_CAND_RANGE_LINK_CAP) {
                g_cand_range_overflow = 1;
                return;
            }
            // The new link becomes the head of its page's list and points to the former head.
            s_range_links[s_range_link_count] = {ci, s_range_page_head[p]};
            s_range_page_head[p] = s_range_link_count++;
        }
    }
}

// Cleans up on every return of load_shard: frees the manifest records and closes the library. A
// load that keeps its library must clear handle first; the records always go, since candidates and
// the pair table hold copies.
struct Refusal {
    void* handle = nullptr;
    OverlayManifestFunction* fns = nullptr;
    ~Refusal()
    {
        std::free(fns);
        if (handle) dlclose(handle);
    }
};

}  // namespace

int range_page_head(uint32_t page)
{
    return s_range_heads_ready && page < OVERLAY_RAM_PAGES ? s_range_page_head[page] : -1;
}
const PageLink& range_link(int link) { return s_range_links[link]; }
int range_link_count(void) { return s_range_link_count; }
uint64_t no_manifest_exports(void) { return s_no_manifest; }
uint64_t pair_aliases(void) { return s_pair_aliases; }

// The answer is kept in the cache entry together with the loaded count it was worked out for.
// Loading appends a path and raises that count, so a stale "not loaded" answer is noticed and the
// list searched again.
bool path_loaded(const char* path)
{
    const int ci = cache_find(path);
    if (ci >= 0 && g_cache[ci].loaded_check_count == g_loaded_count) return g_cache[ci].loaded_check_result != 0;
    bool found = false;
    for (int i = 0; i < g_loaded_count && !found; i++) found = std::strcmp(s_loaded_paths[i], path) == 0;
    if (ci >= 0) {
        g_cache[ci].loaded_check_count = g_loaded_count;
        g_cache[ci].loaded_check_result = found ? 1 : 0;
    }
    return found;
}

// Sets the exact entry of each registered candidate again, from the candidate table alone. Several
// candidates at one address just repeat the same call.
void reregister_exact_entries(void)
{
    for (int i = 0; i < g_cand_count; i++) exact_entry_set(g_cand[i].address);
}

// Adds one candidate and returns 1, or returns 0 and leaves the table as it was. Only a full table
// counts as a drop; a record that fails man_structurally_valid does not. The caller adds up the
// results and compares the sum with the manifest's count.
int cand_register(uint32_t phys29, void (*fn)(CPUState*), const OverlayManifestFunction* rec, int owner,
                  int priority)
{
    if (g_cand_count >= OVERLAY_CAND_CAP) {
        g_cand_dropped++;
        return 0;
    }
    if (!man_structurally_valid(rec)) return 0;
    const int ci = g_cand_count;
    OverlayCandidate& c = g_cand[ci];
    std::memset(&c, 0, sizeof c);
    c.address = phys29;
    // The top three bits of the entry: 0x80012340 keeps 0x80000000, while the address itself is
    // stored without them.
    c.segment = rec->entry & 0xE0000000u;
    c.fn = fn;
    c.range_count = rec->range_count;
    for (int r = 0; r < rec->range_count; r++) {
        c.range_start[r] = rec->range_start[r] & 0x1FFFFFFFu;
        c.range_length[r] = rec->range_length[r];
        // A range reaching past the configured RAM size is not watched, though the candidate is
        // still registered.
        if ((uint64_t)c.range_start[r] + c.range_length[r] <= g_psx_ram_size)
            overlay_watch_set_range(c.range_start[r], c.range_length[r]);
    }
    c.crc = rec->crc;
    c.owner = owner;
    c.priority = (uint8_t)priority;
    c.next = -1;
    uint32_t sum = 0;
    // The page generations are summed over all ranges, to be held against a later sum; unsigned
    // wrap-around is harmless since the value serves only for comparison.
    for (int r = 0; r < c.range_count; r++) sum += overlay_watch_pagegen_sum(c.range_start[r], c.range_length[r]);
    c.pagegen_sum = sum;
    // State 0 means the guest code in RAM hashes to the record's CRC at this moment, 1 that it
    // does not. A mismatch does not stop registration, as the code may be put into RAM later.
    c.state = ranges_match_ram(c.range_start, c.range_length, c.range_count, c.crc) ? 0 : 1;
    if (c.state == 0) g_valid_count++;
    g_cand_count++;
    // Highest priority first; the newest first among equals.
    AddrSlot* slot = addr_slot(phys29, true);
    // link points at the index to be changed, be it the slot's head or some candidate's next, so
    // inserting at the front needs no special case. A new priority 1 in a list of 2, 1, 1 lands
    // right after the 2.
    int32_t* link = &slot->first;
    while (*link >= 0 && g_cand[*link].priority > c.priority) link = &g_cand[*link].next;
    c.next = *link;
    *link = ci;
    exact_entry_set(phys29);
    link_ranges(ci);
    // The generation skips 0 when it wraps, so 0 is never a current value.
    if (++g_cand_generation == 0) g_cand_generation = 1;
    choices_forget();
    return 1;
}

}  // namespace ovl

using namespace ovl;

extern "C" {

// Returns the index of an already loaded pair, or -1. The pair id alone is not enough: tier,
// provenance, count and every record, in order, must agree too. Provenance -1 (bad) never shares.
int loaded_pair_find(int priority, int provenance, uint64_t pair_id, const OverlayManifestFunction* recs, int count)
{
    if (provenance == -1) return -1;
    for (int i = 0; i < s_pair_count; i++) {
        const LoadedPair& p = s_pairs[i];
        if (p.priority != priority || p.provenance != provenance || p.pair_id != pair_id || p.count != count) continue;
        bool same = true;
        for (int k = 0; k < count && same; k++) same = same_record(p.recs[k], recs[k]);
        if (same) return i;
    }
    return -1;
}

// Remembers a pair with its own copy of the records, because load_shard frees the originals. A
// full table or failed allocation is silently skipped: later twins then simply load as libraries
// of their own.
void loaded_pair_commit(int priority, int provenance, uint64_t pair_id, const OverlayManifestFunction* recs, int count)
{
    if (provenance == -1 || count <= 0 || s_pair_count >= OVERLAY_PAIR_CAP) return;
    auto* copy = static_cast<OverlayManifestFunction*>(std::malloc(sizeof(OverlayManifestFunction) * (size_t)count));
    if (!copy) return;
    std::memcpy(copy, recs, sizeof(OverlayManifestFunction) * (size_t)count);
    s_pairs[s_pair_count++] = {pair_id, copy, count, priority, provenance};
}

// Returns 1 when the entry must not be loaded. It is all or nothing: with 10 slots left and 12
// needed, the entry is suppressed and 12 are counted as dropped. A second call returns 1 early, so
// they are counted and logged once.
int cache_entry_suppress_for_shortfall(int ci, int needed)
{
    if (ci < 0 || ci >= g_cache_count) return 0;
    OverlayCacheEntry& c = g_cache[ci];
    if (c.suppressed) return 1;
    const int left = OVERLAY_CAND_CAP - g_cand_count;
    if (left >= needed) return 0;
    c.suppressed = 1;
    // With no slot left, no other entry can register either, so all warming is cancelled;
    // otherwise a smaller entry may still fit and only this one is.
    if (left == 0)
        warm_cancel_all();
    else
        warm_cancel(ci);
    g_cand_dropped += (uint64_t)needed;
    log("*** CANDIDATE TABLE SHORTFALL (%d): suppressing %s (%d manifest candidates, %d slots remain); native "
        "coverage is falling back to the interpreter",
        OVERLAY_CAND_CAP, c.path, needed, left);
    return 1;
}

}  // extern "C"

namespace {

// Identities of files whose ABI and runtime id have both matched.
ovl::FileIdentity s_abi_checked[OVERLAY_MAX_LOADED];
int s_abi_checked_count = 0;

// A library the loader checks itself (from the path) or one loaded before
// from the file of known identity.
int load_shard(const char* path, void* preloaded, const ovl::FileIdentity* preloaded_identity);

}  // namespace

namespace ovl {

// Works on the open descriptor, so it describes the file actually held, whatever its path names by
// now. Times are folded into nanoseconds: 1 s and 5 ns become 1000000005.
bool file_identity(int fd, FileIdentity* out)
{
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    auto ns = [](const struct timespec& t) { return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec; };
    *out = FileIdentity{(uint64_t)st.st_dev, (uint64_t)st.st_ino, (int64_t)st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
    return true;
}

// Known identities are not added twice, and with the table full the note is dropped, which only
// means abi_checked keeps answering false for that file.
void abi_checked_note(const FileIdentity& id)
{
    if (abi_checked(id) || s_abi_checked_count >= OVERLAY_MAX_LOADED) return;
    s_abi_checked[s_abi_checked_count++] = id;
}

bool abi_checked(const FileIdentity& id)
{
    for (int i = 0; i < s_abi_checked_count; i++)
        if (s_abi_checked[i] == id) return true;
    return false;
}

}  // namespace ovl

int load_one_dll(const char* path, void* preloaded) { return load_shard(path, preloaded, nullptr); }

namespace {

// Returns the number of candidates registered, -1 when an identical loaded pair serves this path,
// or 0 when the library is refused. It owns a preloaded handle from the first line on and closes
// it on refusal, so callers must not close it themselves.
int load_shard(const char* path, void* preloaded, const ovl::FileIdentity* preloaded_identity)
{
    Refusal own;
    own.handle = preloaded;
    // 1. Room for one more loaded path.
    if (g_loaded_count >= OVERLAY_MAX_LOADED) {
        log("*** LOADED-DLL TABLE FULL (%d): refusing %s -- its region stays interpreted. Raise MAX_LOADED_DLLS.",
            OVERLAY_MAX_LOADED, path);
        return 0;
    }
    // 2. Priority from the tier; the load timer starts.
    const int ci = cache_find(path);
    const int priority = priority_of_path(path);
    const auto t0 = std::chrono::steady_clock::now();
    // The library file is checked before anything of it is read.
    char why[256];
    // Stays -1 for a preloaded library, which needs no descriptor; the closer below then does
    // nothing.
    int fd = -1;
    if (!own.handle) {
        fd = open_cache_file(path, why, sizeof why);
        if (fd < 0) {
            log("refusing %s: %s", path, why);
            return 0;
        }
    }
    struct FdCloser {
        int& fd;
        ~FdCloser()
        {
            if (fd >= 0) close(fd);
        }
    } closer{fd};
    // 3. The manifest.
    int count = 0, has_pair = 0, provenance = 0;
    uint64_t pair = 0;
    uint32_t seg = 0x80000000u;
    char man[1024];
    if (!manifest_path_of(path, man, sizeof man)) std::snprintf(man, sizeof man, "%s", path);
    bool unsafe = false;
    own.fns = read_manifest_checked(path, &count, &pair, &has_pair, &provenance, &seg, why, sizeof why, &unsafe);
    if (unsafe) {
        log("refusing %s: %s", man, why);
        return 0;
    }
    if (!own.fns || count <= 0) {
        log("no/empty manifest %s \xE2\x80\x94 DLL left to interpreter", man);
        return 0;
    }
    // 4. The manifest's segment is its folder's.
    const uint32_t dir_seg = segment_of_path(path);
    if (seg != dir_seg) {
        log("manifest %s names segment 0x%08X, not its directory's 0x%08X -- DLL left to interpreter", man, seg,
            dir_seg);
        return 0;
    }
    // 5. Room in the candidate table, unless the bundle is shared anyway.
    const bool duplicate = has_pair && loaded_pair_find(priority, provenance, pair, own.fns, count) >= 0;
    if (ci >= 0 && !duplicate) {
        if (g_cache[ci].suppressed) return 0;
        // With the table full, any need of at least 1 leads to suppression, so the counts taken
        // from the cache entry change only the number that is logged and added to the drops.
        int needed = count;
        if (g_cand_count >= OVERLAY_CAND_CAP)
            needed = std::max(1, g_cache[ci].registered_count ? g_cache[ci].registered_count : g_cache[ci].function_count);
        if (cache_entry_suppress_for_shortfall(ci, needed)) return 0;
    }
    // 6. The library, from the descriptor that was checked.
    if (ci >= 0) warm_cancel(ci);
    if (!own.handle) {
        own.handle = library_open_fd(fd, why, sizeof why);
        if (!own.handle) {
            log("dlopen(%s) failed: %s", path, why);
            return 0;
        }
    }
    void* h = own.handle;
    // 7. ABI and flavour.
    auto abi = reinterpret_cast<OverlayAbiFn>(own_symbol(h, OVERLAY_EXPORT_ABI));
    // This is already a call into the module, as are the runtime id and pair id calls below. A
    // missing export counts as ABI 0.
    const uint32_t abi_value = abi ? abi() : 0;
    if (abi_value != OVERLAY_MODULE_ABI) {
        log("ABI/flavor mismatch in %s: dll=0x%X runtime=0x%X \xE2\x80\x94 rejecting without pathname deletion", path,
            abi_value, OVERLAY_MODULE_ABI);
        return 0;
    }
    // The headers it was built against.
    auto rid = reinterpret_cast<OverlayRuntimeIdFn>(own_symbol(h, OVERLAY_EXPORT_RUNTIME_ID));
    const uint64_t rid_value = rid ? rid() : 0;
    if (rid_value != QUARRIN_OVERLAY_RUNTIME_ID) {
        log("runtime mismatch in %s: module 0x%016llX, runtime 0x%016llX -- rejecting without pathname deletion", path,
            (unsigned long long)rid_value, (unsigned long long)QUARRIN_OVERLAY_RUNTIME_ID);
        return 0;
    }
    FileIdentity id;
    if (preloaded_identity)
        abi_checked_note(*preloaded_identity);
    else if (fd >= 0 && file_identity(fd, &id))
        abi_checked_note(id);
    // 8. Library and manifest were published together.
    auto pid = reinterpret_cast<OverlayPairIdFn>(own_symbol(h, OVERLAY_EXPORT_PAIR_ID));
    // Either both sides carry a pair id or neither does, and the ids must be equal. A manifest
    // with a P record beside a library without the export is refused, which catches a
    // half-replaced pair.
    if ((pid != nullptr) != (has_pair != 0) || (pid && pid() != pair)) {
        log("DLL/manifest pair mismatch in %s -- rejecting without deleting (publication may be in progress)", path);
        return 0;
    }
    // 9.-11. The rest of the interface.
    auto init = reinterpret_cast<void (*)(OverlayCallbacks*)>(own_symbol(h, OVERLAY_EXPORT_INIT));
    if (!init) {
        log("no overlay_init in %s", path);
        return 0;
    }
    // Every record needs its export before init runs, so a library is never taken in part for want
    // of a symbol. The reverse is tolerated: an export without a record is only counted later.
    for (int k = 0; k < count; k++) {
        char name[24];
        std::snprintf(name, sizeof name, OVERLAY_EXPORT_FUNCTION_FORMAT, own.fns[k].entry);
        if (!own_symbol(h, name)) {
            log("manifest/export mismatch in %s: missing %s -- rejecting whole DLL", path, name);
            return 0;
        }
    }
    auto flush = reinterpret_cast<OverlayFlushCyclesFn>(own_symbol(h, OVERLAY_EXPORT_FLUSH_CYCLES));
    if (!flush) {
        log("no ABI-v11 cycle flush export in %s", path);
        return 0;
    }
    int result = 0;
    if (duplicate) {
        // 12. The same pair is loaded: its candidates serve this one too.
        log("validated duplicate overlay pair in %s -- reusing canonical candidate bundle", path);
        // The new library is not initialised and its handle stays with own, which closes it on
        // return. The path is still recorded as loaded below, so it is not tried again.
        s_pair_aliases++;
        result = -1;
    } else {
        // 13. Room for it.
        if (g_ndlls > OVERLAY_MAX_LOADED - 1) {
            log("overlay DLL owner table full for %s", path);
            return 0;
        }
        // Step 5 covers only paths that have a cache entry; this check holds for the others as
        // well, and comes before init so that a refusal leaves nothing registered.
        if (OVERLAY_CAND_CAP - g_cand_count < count) {
            g_cand_dropped += (uint64_t)count;
            log("*** CANDIDATE TABLE SHORTFALL (%d): rejecting complete %s pair (%d manifest candidates); native "
                "coverage is falling back to the interpreter",
                OVERLAY_CAND_CAP, path, count);
            return 0;
        }
        DynSymbols ds;
        if (!dynamic_symbols(h, &ds)) {
            log("no dynamic symbol table in %s", path);
            return 0;
        }
        // 14. The module's first code to run.
        const int owner = g_ndlls;
        // Runs before any registration, so no candidate can be found whose module has not received
        // its callbacks.
        init(overlay_loader_callbacks());
        g_owner_flush[owner] = flush;
        // 15. Every func_ export with a manifest record becomes a candidate.
        std::vector<OverlayManifestFunction*> by_entry((size_t)count);
        for (int k = 0; k < count; k++) by_entry[(size_t)k] = &own.fns[k];
        // Only the pointers are sorted, for the binary search below. The records keep their file
        // order, which the pair comparison depends on.
        std::sort(by_entry.begin(), by_entry.end(),
                  [](const OverlayManifestFunction* a, const OverlayManifestFunction* b) { return a->entry < b->entry; });
        const uint64_t dropped_before = g_cand_dropped;
        uint32_t no_manifest = 0;
        int registered = 0;
        for (size_t s = 0; s < ds.count; s++) {
            const ElfW(Sym)& sym = ds.syms[s];
            uint32_t entry;
            // Skips imports and anything that is not a function, such as data symbols.
            if (sym.st_shndx == SHN_UNDEF || ELF64_ST_TYPE(sym.st_info) != STT_FUNC) continue;
            if (!parse_func_name(ds.strtab + sym.st_name, &entry)) continue;
            auto it = std::lower_bound(by_entry.begin(), by_entry.end(), entry,
                                       [](const OverlayManifestFunction* a, uint32_t e) { return a->entry < e; });
            if (it == by_entry.end() || (*it)->entry != entry) {
                // Without a record there is no CRC to hold against RAM, so the function is not
                // offered as native code.
                no_manifest++;
                continue;
            }
            if ((*it)->range_count < 1) continue;
            // The symbol value is an offset within the image; the load base makes it callable.
            auto fn = reinterpret_cast<void (*)(CPUState*)>(ds.base + sym.st_value);
            registered += cand_register(entry & 0x1FFFFFFFu, fn, *it, owner, priority);
        }
        s_no_manifest += no_manifest;
        // 16. A complete pair is remembered for its twins.
        if (has_pair && registered == count) loaded_pair_commit(priority, provenance, pair, own.fns, count);
        // 17.
        const uint64_t dropped = g_cand_dropped - dropped_before;
        if (dropped)
            log("*** CANDIDATE TABLE FULL (%d): loaded %s -> %d registered, %llu dropped; native coverage is falling "
                "back to the interpreter. Raise CAND_CAP.",
                OVERLAY_CAND_CAP, path, registered, (unsigned long long)dropped);
        else
            log("loaded %s -> %d candidates (%u no-manifest)", path, registered, no_manifest);
        // 18. Nothing registered: the library goes again.
        if (registered == 0) {
            // The flush pointer leads into the library that own is about to close, so it is
            // cleared first. g_ndlls has not moved, and the next library reuses this owner number.
            g_owner_flush[owner] = nullptr;
            if (ci >= 0) warm_release(ci);
            return 0;
        }
        result = registered;
        own.handle = nullptr;  // a loaded library is never unloaded
    }
    // 19. Load time.
    const uint64_t us =
        (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    s_load_total_us += us;
    s_load_max_us = std::max(s_load_max_us, us);
    s_load_last_us = us;
    // 20. The path counts as loaded.
    lazy_epoch_advance();
    // Raising the count also outdates the answers stored by path_loaded.
    std::snprintf(s_loaded_paths[g_loaded_count++], sizeof s_loaded_paths[0], "%s", path);
    // A duplicate takes a path slot but no owner number, so g_ndlls can lag behind g_loaded_count.
    if (result > 0) g_ndlls++;
    if (ci >= 0) warm_release(ci);
    return result;
}

}  // namespace

extern "C" {

int overlay_loader_path_loaded(const char* path) { return path_loaded(path) ? 1 : 0; }
int overlay_loader_loaded_count(void) { return g_loaded_count; }
int overlay_loader_candidate_count(void) { return g_cand_count; }
int overlay_loader_valid_count(void) { return g_valid_count; }
void overlay_loader_load_times(uint64_t* total_us, uint64_t* max_us, uint64_t* last_us)
{
    if (total_us) *total_us = s_load_total_us;
    if (max_us) *max_us = s_load_max_us;
    if (last_us) *last_us = s_load_last_us;
}

const OverlayCandidate* overlay_loader_candidate(int i) { return i >= 0 && i < g_cand_count ? &g_cand[i] : nullptr; }

// Accepts an address in any segment, since the top three bits are masked off. The result is the
// highest-priority candidate; the rest follow through next, and -1 means there is none.
int overlay_loader_first_candidate(uint32_t phys)
{
    const AddrSlot* s = addr_slot(phys & 0x1FFFFFFFu, false);
    return s ? s->first : -1;
}

// --- publication ---

int published_path_valid(const char* path, char* canonical, size_t size)
{
    if (!g_active || !path || !*path) return 0;
    const char* root = canonical_root();
    if (!root) {
        log("publication rejected: cache root %s does not canonicalize", g_root);
        return 0;
    }
    char canon[4096];
    if (!overlay_path_canonicalize(path, canon, sizeof canon)) return 0;
    const size_t rn = std::strlen(root);
    // The slash check keeps sibling folders out: with root /a/cache, /a/cache2/x shares the prefix
    // but fails here. It also guarantees that the strrchr below finds a slash.
    if (std::strncmp(canon, root, rn) != 0 || canon[rn] != '/') return 0;
    const char* name = std::strrchr(canon, '/') + 1;
    if (!psx_overlay_cache_name_parse(name, nullptr, nullptr)) return 0;
    // A path too long for the caller's buffer is refused rather than cut, since a cut path would
    // name another file.
    if (std::strlen(canon) >= size) return 0;
    std::memcpy(canonical, canon, std::strlen(canon) + 1);
    return 1;
}

// Does the file work of a publication without touching the candidate or path tables: it checks the
// path, opens the file, parses the manifest and maps the library. Null means refusal, with
// everything released. The ABI, pair and export checks wait for commit.
OverlayPublished* overlay_loader_prepare_published(const char* path)
{
    char canon[768];
    if (!published_path_valid(path, canon, sizeof canon)) return nullptr;
    char why[256];
    const int fd = open_cache_file(canon, why, sizeof why);
    if (fd < 0) return nullptr;
    // What the opened file is, not what the name meant a moment ago.
    char again[768];
    const char* root = canonical_root();
    const size_t rn = root ? std::strlen(root) : 0;
    bool ok = root && overlay_path_canonicalize_handle(fd, again, sizeof again) && std::strncmp(again, root, rn) == 0 &&
              again[rn] == '/' && std::strcmp(again, canon) == 0;
    // Its manifest parses before any of its code is mapped.
    if (ok) {
        // Parsed only to see that it is acceptable, then freed; load_shard reads the manifest
        // again at commit.
        int count = 0;
        OverlayManifestFunction* fns = read_manifest_checked(canon, &count, nullptr, nullptr, nullptr, nullptr, why,
                                                             sizeof why, nullptr);
        ok = fns != nullptr;
        std::free(fns);
    }
    FileIdentity id{};
    const bool identified = ok && file_identity(fd, &id);
    void* h = ok ? library_open_fd(fd, why, sizeof why) : nullptr;
    // The mapping does not depend on the descriptor, so it can be closed whether or not the
    // library opened.
    close(fd);
    if (!h) return nullptr;
    auto* pub = static_cast<OverlayPublished*>(std::calloc(1, sizeof(OverlayPublished)));
    if (!pub) {
        dlclose(h);
        return nullptr;
    }
    pub->handle = h;
    pub->identity = id;
    pub->identified = identified;
    std::memcpy(pub->path, canon, sizeof pub->path);
    return pub;
}

// Uses up pub whatever the outcome and returns what load_shard returns, or 0 when the load is not
// allowed now.
int overlay_loader_commit_published(OverlayPublished* pub)
{
    if (!pub) return 0;
    int result = 0;
    char canon[768];
    // Time may have passed since prepare, so the conditions are tested anew: loading may be
    // frozen, a resimulation running, the path may resolve elsewhere, or another load may have
    // taken it.
    if (overlay_loader_load_frozen() || psx_netplay_is_resimulating() ||
        !published_path_valid(pub->path, canon, sizeof canon) || std::strcmp(canon, pub->path) != 0 ||
        path_loaded(canon)) {
        dlclose(pub->handle);
    } else {
        result = load_shard(canon, pub->handle, pub->identified ? &pub->identity : nullptr);  // frees the handle when it refuses
    }
    std::free(pub);
    return result;
}

// For a prepared library that will not be committed; null is accepted.
void overlay_loader_discard_prepared(OverlayPublished* pub)
{
    if (!pub) return;
    if (pub->handle) dlclose(pub->handle);
    std::free(pub);
}

// --- the library operations on their own ---

void* psx_overlay_posix_library_open(const char* path)
{
    // Opens through the same file check as the loader, but reads no manifest and checks no ABI;
    // the caller owns the handle.
    char why[256];
    const int fd = open_cache_file(path, why, sizeof why);
    if (fd < 0) return nullptr;
    void* h = library_open_fd(fd, why, sizeof why);
    close(fd);
    return h;
}

void* psx_overlay_posix_library_symbol(void* library, const char* name)
{
    return library && name ? own_symbol(library, name) : nullptr;
}

void* psx_overlay_posix_library_entry(void* library, uint32_t entry)
{
    char name[24];
    std::snprintf(name, sizeof name, OVERLAY_EXPORT_FUNCTION_FORMAT, entry);
    return psx_overlay_posix_library_symbol(library, name);
}

void psx_overlay_posix_library_close(void* library)
{
    if (library) dlclose(library);
}

}  // extern "C"

namespace ovl {

void load_bios_resident_shards(void)
{
    int loaded = 0, candidates = 0;
    for (int i = 0; i < g_cache_count; i++) {
        const OverlayCacheEntry& c = g_cache[i];
        // Only resident entries whose functions were all registrable are preloaded, so an entry
        // with 5 functions and 4 registered is passed over.
        if (!c.resident || c.function_count < 1 || c.function_count != c.registered_count || c.suppressed) continue;
        if (path_loaded(c.path)) continue;
        const int r = load_one_dll(c.path, nullptr);
        // A duplicate returns -1 and adds nothing to either total, because its candidates were
        // counted with the first copy.
        if (r > 0) {
            loaded++;
            candidates += r;
        }
    }
    if (loaded) log("preloaded %d exact-guarded BIOS resident shard(s), %d candidates", loaded, candidates);
}

}  // namespace ovl
