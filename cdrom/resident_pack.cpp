// Resident file pack: preparation (cache key, cache folder, verification of
// a stored pack, building from the effective disc, writing and pruning), the
// accessors, the guest-memory fingerprint, the event ring and the reports.
#include "cdrom/resident_pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "cdrom/sha256.h"
#include "config/small_parsers.h"
#include "frontend/host_frame.h"
#include "mods/disc_layer.h"
#include "mods/guest_api.h"
#include "mods/mod_runtime.h"
#include "platform/atomic_file.h"
#include "platform/cache_folder.h"
#include "platform/clock.h"
#include "platform/memory_advice.h"
#include "platform/private_folder.h"
#include "platform/zero_pages.h"
#include "runtime/cycles.h"

// Turns a list of disc files, and the blobs a derive callback makes from them, into one block of
// memory that callers read through plain pointers. psx_resident_prepare checks the request, then
// prepare looks for a stored pack named by a hash of the request and the mod plan; one that fails
// a check is built anew and written back. The pack belongs to its Record, so its pointers hold
// until the same title and format is prepared again. While building, the sink carries the pack,
// the digest map and the error text between build, add_blob and psx_resident_emit. The event ring
// works without a pack.
struct PSXResidentSink {
    PSXResidentPack* pack = nullptr;
    std::map<std::string, uint32_t> by_digest;  // SHA-256 -> blob index: identical bytes are stored once
    // The bound psx_resident_emit checks its file index against, taken from the request because
    // the pack's own file list is still growing.
    uint32_t file_count = 0;
    // Set by a failed disc read or a failed emit; build prefers this text to its own general
    // message.
    std::string error;
};

namespace {

constexpr char kMagic[8] = {'P', 'S', 'X', 'R', 'E', 'S', '0', '1'};
constexpr uint32_t kVersion = 1;
constexpr uint64_t kDataLimit = 0x80000000ull;  // data bytes of one pack, and the largest file read back
// Used when a request leaves max_file_bytes at 0. It equals 360000 sectors of 2048 bytes.
constexpr uint32_t kDefaultMaxFileBytes = 737280000u;
constexpr uint32_t kDefaultKeep = 3;
// The least value the request's size field may hold. valid_spec compares it before it touches any
// other field, so a shorter structure is not read past its end.
constexpr uint32_t kSpecMinSize = 72;
static_assert(sizeof(PSXResidentSpec) >= kSpecMinSize, "the request's fields as callers lay them out");
// Magic 8, four 32-bit words 16, key 32 and data size 8 make 64. load_pack reads the fields at
// these fixed offsets, so the sum has to change together with pack_head.
constexpr uint64_t kHeaderBytes = 64;
// A file record is five 32-bit words. A derived record is file, value, a 16-byte key and blob. A
// blob record is a 64-bit offset, size, a zero word and a 32-byte digest.
constexpr uint64_t kFileRecBytes = 20, kDerivedRecBytes = 28, kBlobRecBytes = 48, kDigestBytes = 32;
constexpr uint32_t kSector = 2048;

// The disc files a pack holds come from the mod runtime's view of the
// effective disc; these two calls are all this module asks of it.
int disc_file_extent(const char* name, uint32_t* lba, uint32_t* size)
{
    return psx_mod_disc_file_extent(name, lba, size);
}

bool disc_file_sectors(const std::string& name, uint32_t max, std::vector<uint8_t>& out, uint32_t& lba,
                       uint32_t& size, std::string* error)
{
    return QuarrinV4::mod_runtime_read_disc_file_sectors(name, max, out, lba, size, error);
}

// ---- the status records ----

struct Record {
    std::string title, format, state, error, path;
    std::unique_ptr<PSXResidentPack> pack;
    double ms = 0;
};

// Held by pointer so that a Record keeps its address when the vector grows. Records are not
// removed, so the status report lists each title and format that passed the request check.
std::vector<std::unique_ptr<Record>> s_records;

// Finds the record of this exact pair or appends a new one. The texts are copied, so the caller's
// strings need not outlive the call.
Record& record_for(const std::string& title, const std::string& format)
{
    for (auto& r : s_records)
        if (r->title == title && r->format == format) return *r;
    s_records.push_back(std::make_unique<Record>());
    s_records.back()->title = title;
    s_records.back()->format = format;
    return *s_records.back();
}

// ---- the request ----

bool valid_title(const char* t)
{
    // The title becomes a folder name under the cache root. Without dots, slashes, backslashes and
    // colons it stays one path component and cannot be "..".
    if (!t || !*t) return false;
    for (; *t; ++t)
        if (*t == '.' || *t == '/' || *t == ':' || *t == '\\') return false;
    return true;
}

bool valid_format(const char* f)
{
    // The format starts the pack's file name. Dots and dashes are allowed here, since the name
    // goes on with a dash and the key and so cannot become "..".
    if (!f || !*f) return false;
    for (; *f; ++f) {
        const unsigned char c = (unsigned char)*f;
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool valid_spec(const PSXResidentSpec* s)
{
    // The order of these tests matters: the null test comes before the size, and the size before
    // the first pointer field.
    if (!s || s->size < kSpecMinSize || !valid_title(s->title) || !valid_format(s->format)) return false;
    if (!s->files || s->file_count < 1 || s->strict > 1) return false;
    for (uint32_t i = 0; i < s->file_count; ++i) {
        const PSXResidentFileSpec& f = s->files[i];
        if (!f.name || !*f.name) return false;
        // Only the length is checked. Text of 64 characters that is not lower-case hex passes here
        // but can match no digest later, so the file counts as not stock.
        if (f.expected_sha256 && std::strlen(f.expected_sha256) != 64) return false;
    }
    return true;
}

std::string hex(const uint8_t* bytes, size_t n)
{
    // The digits are lower case, and digests are compared as text. An expected digest written in
    // upper case therefore does not match.
    static const char digits[] = "0123456789abcdef";
    std::string s(n * 2, '0');
    for (size_t i = 0; i < n; ++i) {
        s[2 * i] = digits[bytes[i] >> 4];
        s[2 * i + 1] = digits[bytes[i] & 15];
    }
    return s;
}

// Everything that decides a pack's contents: the mod plan, the request and
// each file's expectations, every text closed by a zero byte.
void cache_key(const PSXResidentSpec& s, const std::string& fingerprint, uint8_t key[32])
{
    psx_sha256_ctx c;
    psx_sha256_init(&c);
    // The closing zero keeps neighbouring texts apart: "ab" then "c" hashes differently from "a"
    // then "bc", which would otherwise feed the same bytes.
    auto put = [&](const std::string& text) { psx_sha256_update(&c, text.c_str(), text.size() + 1); };
    put(std::string(kMagic, sizeof kMagic));
    put(fingerprint);
    put(s.title);
    put(s.format);
    // max_file_bytes goes in as given, so 0 and the default written out make two different keys.
    // The derive callback is not part of the key; callers whose derived data changes need a new
    // format text to get a new pack.
    put(std::to_string(s.strict) + "/" + std::to_string(s.max_file_bytes));
    for (uint32_t i = 0; i < s.file_count; ++i) {
        put(s.files[i].name);
        put(std::to_string(s.files[i].expected_size));
        put(s.files[i].expected_sha256 ? s.files[i].expected_sha256 : "");
    }
    psx_sha256_final(&c, key);
}

// The folder a title's packs live in; empty when this host offers none.
std::string cache_folder(const std::string& title)
{
    const char* own = std::getenv("PSX_RESIDENT_CACHE");
    // The environment variable replaces the whole root, and packs then lie directly in its title
    // folder. An empty value counts as unset.
    if (own && *own) return std::string(own) + "/" + title;
    const std::string home = Quarrin::user_cache_home();
    if (home.empty()) return "";
    return home + "/quarrin/" + title + "/seamless";
}

bool is_pack_name(const std::string& name, const std::string& format)
{
    // Exactly format, '-', 32 lower-case hex digits and ".pack": a longer
    // format that merely starts the same ("tex" and "tex-hd") is another's.
    const size_t want = format.size() + 1 + 32 + 5;
    if (name.size() != want || name.compare(0, format.size(), format) != 0 || name[format.size()] != '-') return false;
    for (size_t i = format.size() + 1; i < format.size() + 33; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return name.compare(want - 5, 5, ".pack") == 0;
}

// Keeps the newest `keep` packs of the format in the folder.
void prune(int dir_fd, const std::string& format, uint32_t keep)
{
    std::vector<Quarrin::FolderFile> packs;
    for (auto& f : Quarrin::regular_files_at(dir_fd))
        if (is_pack_name(f.name, format)) packs.push_back(std::move(f));
    // Newest first. Equal times fall back to the name, so the choice of which packs to drop does
    // not depend on the order the folder was listed in.
    std::sort(packs.begin(), packs.end(), [](const Quarrin::FolderFile& a, const Quarrin::FolderFile& b) {
        return a.mtime_ns != b.mtime_ns ? a.mtime_ns > b.mtime_ns : a.name > b.name;
    });
    // Starts at the first pack beyond the ones kept; with fewer packs than `keep` nothing happens.
    // A failed unlink is ignored, as the next run tries again.
    for (size_t i = keep; i < packs.size(); ++i) unlinkat(dir_fd, packs[i].name.c_str(), 0);
}

// ---- the file format ----

void put_u32(std::vector<uint8_t>& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b.push_back((uint8_t)(v >> (8 * i)));
}

void put_u64(std::vector<uint8_t>& b, uint64_t v)
{
    for (int i = 0; i < 8; ++i) b.push_back((uint8_t)(v >> (8 * i)));
}

// Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 as a signed
// int would leave its range. Reading bytewise also makes the format independent of the host's byte
// order and of alignment.
uint32_t get_u32(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

uint64_t get_u64(const uint8_t* p) { return (uint64_t)get_u32(p) | (uint64_t)get_u32(p + 4) << 32; }

// Header, tables and their digest: everything before the data.
std::vector<uint8_t> pack_head(const PSXResidentPack& p, const uint8_t key[32])
{
    // Fields are appended one by one, so no structure padding reaches the file. The offsets come
    // out as version 8, counts 12, 16 and 20, key 24 and data size 56, the places load_pack reads.
    std::vector<uint8_t> b(kMagic, kMagic + sizeof kMagic);
    put_u32(b, kVersion);
    put_u32(b, (uint32_t)p.files.size());
    put_u32(b, (uint32_t)p.derived.size());
    put_u32(b, (uint32_t)p.blobs.size());
    b.insert(b.end(), key, key + 32);
    put_u64(b, p.data.size());
    for (const auto& f : p.files) {
        for (uint32_t v : {f.lba, f.size, f.stored, f.stock, f.blob}) put_u32(b, v);
    }
    for (const auto& d : p.derived) {
        put_u32(b, d.file);
        put_u32(b, d.value);
        b.insert(b.end(), d.key, d.key + 16);
        put_u32(b, d.blob);
    }
    for (const auto& bl : p.blobs) {
        put_u64(b, bl.offset);
        put_u32(b, bl.size);
        // Fills the record to 48 bytes. load_pack steps over this word, but it is covered by the
        // digest of the tables.
        put_u32(b, 0);
        b.insert(b.end(), bl.sha256, bl.sha256 + 32);
    }
    // This digest covers the blob digests, and those cover the blobs' bytes, so a change in either
    // is found without hashing the whole file as one piece.
    uint8_t digest[32];
    psx_sha256_compute(b.data(), b.size(), digest);
    b.insert(b.end(), digest, digest + 32);
    return b;
}

bool read_at(int fd, void* out, uint64_t size, uint64_t offset)
{
    uint8_t* p = static_cast<uint8_t*>(out);
    while (size > 0) {
        // One call may transfer less than asked for, so the loop works through the rest. The cap
        // keeps each request within what ssize_t and pread can report, even where size_t is
        // narrower than the size.
        const size_t chunk = (size_t)std::min<uint64_t>(size, 1u << 30);
        const ssize_t n = pread(fd, p, chunk, (off_t)offset);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ended before `size` bytes were there, which counts as failure just
        // as an error does.
        if (n <= 0) return false;
        p += n;
        offset += (uint64_t)n;
        size -= (uint64_t)n;
    }
    return true;
}

// Reads the data from `at` and checks every blob's digest. The reading runs
// on a helper thread a chunk ahead of the hashing, so that verifying costs
// about as much as hashing alone.
bool read_and_check_blobs(int fd, uint64_t at, PSXResidentPack& p)
{
    constexpr uint64_t kChunk = 1u << 20;
    const uint64_t S = p.data.size();
    uint8_t* data = p.data.data();
    // The only progress signal between the two threads. S + 1 cannot be a real count, and being
    // larger than any position it also ends the hashing loop's wait.
    std::atomic<uint64_t> done{0};  // bytes read so far; S + 1 when reading failed
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        for (uint64_t off = 0; off < S && !stop.load(std::memory_order_relaxed); off += kChunk) {
            const uint64_t n = std::min(kChunk, S - off);
            const bool ok = read_at(fd, data + off, n, at + off);
            // The release store pairs with the acquire loads below: once the hashing side sees the
            // count, the bytes under it are visible too. With S of 2.5 MiB the values are 1 MiB, 2
            // MiB and then 2.5 MiB.
            done.store(ok ? off + n : S + 1, std::memory_order_release);
            done.notify_one();
            if (!ok) return;
        }
    });
    // Blobs in data order, each hashed as soon as its bytes are there.
    std::vector<uint32_t> order(p.blobs.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    // Table order need not follow the data. Sorted by offset, a blob seldom waits for bytes far
    // ahead while others that have already arrived go unhashed.
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return p.blobs[a].offset < p.blobs[b].offset; });
    bool ok = true;
    for (uint32_t i : order) {
        const PSXResidentPack::Blob& b = p.blobs[i];
        psx_sha256_ctx c;
        psx_sha256_init(&c);
        for (uint64_t pos = b.offset, end = b.offset + b.size; ok && pos < end;) {
            uint64_t have = done.load(std::memory_order_acquire);
            // Waits only while the next byte is still missing, then hashes whatever has arrived. A
            // blob within the data ends at or before S, so a successful reader passes every
            // position waited for.
            while (have <= pos) {
                done.wait(have, std::memory_order_acquire);
                have = done.load(std::memory_order_acquire);
            }
            if (have > S) ok = false;
            const uint64_t upto = std::min(end, have);
            if (ok) psx_sha256_update(&c, data + pos, upto - pos);
            pos = upto;
        }
        uint8_t digest[32];
        psx_sha256_final(&c, digest);
        if (!ok || std::memcmp(digest, b.sha256, 32) != 0) {
            ok = false;
            break;
        }
    }
    // The reader may have much left to read after a mismatch. The flag makes it leave at its next
    // chunk, so the join below does not wait for the whole file.
    if (!ok) stop.store(true, std::memory_order_relaxed);
    // The reader uses this function's locals and the pack's buffer, so it has to end before either
    // can go away.
    reader.join();
    // Data after the last blob, or all of it when there are no blobs, is waited for by nobody
    // above. This test makes sure the reader got to the end.
    return ok && done.load() == S;
}

// Reads and checks a stored pack. A pack file is outside input: every count
// and size is checked against the file's size before anything is allocated,
// in 64 bits, and no byte of it is used before every blob's digest matched.
bool load_pack(int fd, uint32_t file_count, const uint8_t key[32], PSXResidentPack& p)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const uint64_t file_size = (uint64_t)st.st_size;
    if (file_size < kHeaderBytes || file_size > kDataLimit) return false;
    uint8_t h[kHeaderBytes];
    if (!read_at(fd, h, sizeof h, 0)) return false;
    // The file name holds only half of the key, so the full 32 bytes are compared here. The file
    // count must equal the request's, which later lets still_on_disc index both lists together.
    if (std::memcmp(h, kMagic, 8) != 0 || get_u32(h + 8) != kVersion || get_u32(h + 12) != file_count ||
        std::memcmp(h + 24, key, 32) != 0)
        return false;
    const uint64_t F = get_u32(h + 12), D = get_u32(h + 16), B = get_u32(h + 20), S = get_u64(h + 56);
    // Each term is below 2^38 once S is known to be within the file, so the sum cannot wrap.
    if (S > file_size || D > file_size / kDerivedRecBytes || B > file_size / kBlobRecBytes) return false;
    const uint64_t tables = F * kFileRecBytes + D * kDerivedRecBytes + B * kBlobRecBytes;
    // The parts must fill the file exactly, so a truncated or lengthened file is refused. One
    // file, one blob and 2048 data bytes need 64 + 20 + 48 + 32 + 2048 = 2212.
    if (kHeaderBytes + tables + kDigestBytes + S != file_size) return false;

    std::vector<uint8_t> head((size_t)(kHeaderBytes + tables + kDigestBytes));
    if (!read_at(fd, head.data(), head.size(), 0)) return false;
    uint8_t digest[32];
    psx_sha256_compute(head.data(), kHeaderBytes + tables, digest);
    // The records are parsed only after this matches. The checks below still run, because a
    // correct digest says nothing about whether indexes and offsets make sense.
    if (std::memcmp(digest, head.data() + kHeaderBytes + tables, 32) != 0) return false;

    const uint8_t* at = head.data() + kHeaderBytes;
    p.files.resize((size_t)F);
    for (auto& f : p.files) {
        f = {get_u32(at), get_u32(at + 4), get_u32(at + 8), get_u32(at + 12), get_u32(at + 16)};
        at += kFileRecBytes;
    }
    p.derived.resize((size_t)D);
    for (auto& d : p.derived) {
        d.file = get_u32(at);
        d.value = get_u32(at + 4);
        std::memcpy(d.key, at + 8, 16);
        d.blob = get_u32(at + 24);
        at += kDerivedRecBytes;
    }
    p.blobs.resize((size_t)B);
    for (auto& b : p.blobs) {
        b.offset = get_u64(at);
        b.size = get_u32(at + 8);
        std::memcpy(b.sha256, at + 16, 32);
        at += kBlobRecBytes;
        // Written as a subtraction because offset + size could wrap in 64 bits and look small. The
        // first test keeps S - offset from going below zero.
        if (b.offset > S || b.size > S - b.offset) return false;
    }
    for (const auto& f : p.files) {
        if (f.blob >= B) return false;
        const uint64_t stored = f.stored;
        // The stored length is the size rounded up to whole sectors: 5000 bytes must be stored as
        // 6144, and 4096 as 4096. A size of 0 admits only 0.
        if (stored != p.blobs[f.blob].size || stored % kSector != 0 || stored < f.size ||
            stored >= (uint64_t)f.size + kSector)
            return false;
    }
    for (const auto& d : p.derived)
        if (d.blob >= B || d.file >= F) return false;

    p.data.resize((size_t)S);
    Quarrin::advise_huge_pages(p.data.data(), p.data.size());
    // The data is the last part of the file, so it starts at file_size - S, which is 164 in a
    // 2212-byte pack with 2048 data bytes.
    return read_and_check_blobs(fd, file_size - S, p);
}

// The files must still lie where the pack found them.
bool still_on_disc(const PSXResidentSpec& s, const PSXResidentPack& p)
{
    for (uint32_t i = 0; i < s.file_count; ++i) {
        uint32_t lba = 0, size = 0;
        // The key describes the request, not the disc's layout. A stored pack whose files have
        // moved or changed size would answer LBA lookups wrongly, so it is turned down and
        // rebuilt.
        if (!disc_file_extent(s.files[i].name, &lba, &size)) return false;
        if (lba != p.files[i].lba || size != p.files[i].size) return false;
    }
    return true;
}

void finish_index(PSXResidentPack& p)
{
    // Neither the index nor the count is stored in the file, so both a loaded and a built pack
    // have to pass through here before use. psx_resident_find_lba relies on this order for its
    // binary search.
    p.lba_index.resize(p.files.size());
    for (uint32_t i = 0; i < p.lba_index.size(); ++i) p.lba_index[i] = i;
    std::stable_sort(p.lba_index.begin(), p.lba_index.end(),
                     [&](uint32_t a, uint32_t b) { return p.files[a].lba < p.files[b].lba; });
    p.modified = 0;
    // A file without an expected digest has stock 0 and is therefore counted as well.
    for (const auto& f : p.files) p.modified += f.stock ? 0 : 1;
}

// ---- building ----

uint32_t add_blob(PSXResidentSink& s, const uint8_t* bytes, uint32_t size)
{
    uint8_t digest[32];
    psx_sha256_compute(bytes, size, digest);
    const std::string k((const char*)digest, 32);
    // Identical bytes give the index of the blob already stored and add nothing to the data, so
    // several files or derived records may share one blob.
    if (auto it = s.by_digest.find(k); it != s.by_digest.end()) return it->second;
    PSXResidentPack& p = *s.pack;
    // Rounds up to a multiple of 16: after 2050 bytes of data the next blob starts at 2064.
    const uint64_t offset = (p.data.size() + 15) & ~uint64_t{15};
    // Thrown rather than returned; build and psx_resident_emit each catch it and turn it into
    // their error text.
    if (offset + size > kDataLimit) throw std::length_error("pack size limit");
    p.data.resize((size_t)offset, 0);  // zero padding up to the blob
    // Growing the data may move it, so pointers into the pack must not be taken until building has
    // finished. Blobs refer to their bytes by offset for this reason.
    p.data.insert(p.data.end(), bytes, bytes + size);
    PSXResidentPack::Blob b{offset, size, {}};
    std::memcpy(b.sha256, digest, 32);
    p.blobs.push_back(b);
    const uint32_t index = (uint32_t)p.blobs.size() - 1;
    s.by_digest.emplace(k, index);
    return index;
}

// Builds the pack from the effective disc; false with `why` on failure.
bool build(const PSXResidentSpec& s, PSXResidentPack& p, std::string& why)
{
    PSXResidentSink sink;
    sink.pack = &p;
    sink.file_count = s.file_count;
    const uint32_t max = s.max_file_bytes ? s.max_file_bytes : kDefaultMaxFileBytes;
    std::vector<uint8_t> bytes;
    try {
        for (uint32_t i = 0; i < s.file_count; ++i) {
            const PSXResidentFileSpec& f = s.files[i];
            uint32_t lba = 0, size = 0;
            if (!disc_file_sectors(f.name, max, bytes, lba, size, &sink.error)) {
                why = !sink.error.empty() ? sink.error : std::string(f.name) + ": cannot read";
                return false;
            }
            uint32_t stock = 0;
            // An expected size of 0 means that no size was given. With one that differs, the file
            // cannot be stock and the hashing is skipped.
            if (f.expected_sha256 && (f.expected_size == 0 || f.expected_size == size)) {
                uint8_t digest[32];
                // Only the file's own `size` bytes are hashed, not the rest of its last sector,
                // while the blob below keeps the whole sectors so that sector reads can be served
                // from it.
                psx_sha256_compute(bytes.data(), size, digest);
                stock = hex(digest, 32) == f.expected_sha256 ? 1 : 0;
            }
            // Strict refuses only files that came with a digest; one without an expectation passes
            // even then.
            if (s.strict && f.expected_sha256 && !stock) {
                why = std::string(f.name) + ": differs from the original disc";
                return false;
            }
            const uint32_t blob = add_blob(sink, bytes.data(), (uint32_t)bytes.size());
            p.files.push_back({lba, size, (uint32_t)bytes.size(), stock, blob});
            if (!s.derive) continue;
            const size_t derived_before = p.derived.size();
            // Drops any text left by earlier steps, so that a derive failure is not reported with
            // another step's message.
            sink.error.clear();
            bool ok;
            // The callback has its own handler so that an exception which is not a std::exception
            // also becomes a plain failure; the outer handler would let it through.
            try {
                ok = s.derive(&sink, i, bytes.data(), size, stock, s.derive_user) != 0;
            } catch (const std::exception& e) {
                ok = false;
                if (sink.error.empty()) sink.error = e.what();
            } catch (...) {
                ok = false;
            }
            if (!ok) {
                why = !sink.error.empty() ? sink.error : std::string(f.name) + ": derive failed";
                return false;
            }
            // psx_resident_emit accepts any index within the request. This check narrows it to the
            // file being derived, looking only at the records this call added.
            for (size_t d = derived_before; d < p.derived.size(); ++d) {
                if (p.derived[d].file != i) {
                    why = std::string(f.name) + ": derived blob names another file";
                    return false;
                }
            }
        }
    } catch (const std::exception& e) {
        why = e.what();
        return false;
    }
    finish_index(p);
    return true;
}

// Writes the pack through a temporary beside it and publishes it by rename;
// an empty result on success, else what went wrong.
std::string write_pack(const std::string& path, const PSXResidentPack& p, const uint8_t key[32])
{
    const std::vector<uint8_t> head = pack_head(p, key);
    // Head and data go out as two pieces, which avoids copying up to 2 GiB of data into one
    // buffer.
    const Quarrin::WritePiece pieces[2] = {{head.data(), head.size()}, {p.data.data(), p.data.size()}};
    // The process number keeps two processes that build the same pack from writing into one
    // temporary.
    const std::string tmp = path + "." + std::to_string((long)getpid()) + ".tmp";
    Quarrin::AtomicWriteFailure failure;
    if (Quarrin::atomic_write_pieces_via(path, tmp, pieces, 2, nullptr, &failure)) return "";
    // A failure at the replacing step names the final path and any other names the temporary, so
    // the message points at the file concerned.
    return failure.step == Quarrin::AtomicWriteStep::Replace ? "cannot publish " + path : "cannot write " + tmp;
}

// Closes the folder on every return path of prepare; -1 stands for not opened.
struct Folder {
    int fd = -1;
    ~Folder()
    {
        if (fd >= 0) close(fd);
    }
};

PSXResidentPack* prepare(const PSXResidentSpec& s, Record& r)
{
    // Drops any pack and keeps an error text that is already set. The caller cleared that text
    // beforehand, so it cannot stem from an earlier run.
    auto fail = [&](const std::string& why) -> PSXResidentPack* {
        r.pack.reset();
        r.state = "failed";
        if (r.error.empty()) r.error = why;
        psx_mod_counter_add("resident.prepare_failed", 1);
        return nullptr;
    };
    uint8_t key[32];
    const std::string fingerprint = QuarrinV4::mod_runtime_fingerprint();
    cache_key(s, fingerprint, key);

    std::string folder;
    Folder dir;
    std::string folder_refused;
    // Without a fingerprint nothing tells one mod plan from another, so no stored pack is looked
    // up and none is written.
    if (!fingerprint.empty()) {
        folder = cache_folder(s.title);
        if (folder.empty()) return fail("no cache directory");
        r.path = folder + "/" + s.format + "-" + hex(key, 16) + ".pack";
        const std::string name = r.path.substr(folder.size() + 1);
        // A folder another user owns (or a link to one) could hand us packs
        // of their making: it is neither read nor written.
        struct stat st;
        // A folder that does not exist is no refusal: dir.fd stays -1, folder_refused stays empty,
        // and the folder is created after the build.
        if (lstat(folder.c_str(), &st) == 0) {
            std::string why;
            dir.fd = Quarrin::open_private_folder(folder, false, &why);
            if (dir.fd < 0) folder_refused = "cache folder " + folder + " refused: " + why;
        }
        // A writer killed before its rename leaves its temporary behind.
        if (dir.fd >= 0) Quarrin::remove_stale_temporaries(r.path, ".tmp");
        if (dir.fd >= 0) {
            // Opened relative to the checked folder handle, so the path is not resolved again.
            // O_NOFOLLOW makes a link in the pack's place fail to open.
            const int fd = openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            // A missing file is the ordinary first run and goes straight to building. Any other
            // open error counts as a rejected pack, as does one that fails its checks.
            if (fd >= 0 || errno != ENOENT) {
                auto pack = std::make_unique<PSXResidentPack>();
                // load_pack has to come first: still_on_disc reads p.files by request index, and
                // only a loaded pack has that many entries.
                const bool ok = fd >= 0 && load_pack(fd, s.file_count, key, *pack) && still_on_disc(s, *pack);
                if (fd >= 0) close(fd);
                if (ok) {
                    finish_index(*pack);
                    r.pack = std::move(pack);
                    r.state = "verified";
                    // Touched before pruning, because prune goes by modification time and a pack
                    // in use would otherwise rank by the day it was written.
                    Quarrin::touch_file_at(dir.fd, name);
                    prune(dir.fd, s.format, s.keep ? s.keep : kDefaultKeep);
                    psx_mod_counter_add("resident.verified", 1);
                    return r.pack.get();
                }
                psx_mod_counter_add("resident.cache_rejected", 1);
            }
        }
    }

    auto pack = std::make_unique<PSXResidentPack>();
    std::string why;
    if (!build(s, *pack, why)) return fail(why);
    // The record takes the pack before any writing starts. A failed write therefore costs only the
    // stored copy, and the caller still gets a usable pack.
    r.pack = std::move(pack);

    if (fingerprint.empty()) {
        r.state = "prepared (uncached: no mod plan)";
    } else {
        std::string error = folder_refused;
        // Reached with no error only when the folder was absent earlier. A folder refused above
        // keeps its message and is not tried a second time.
        if (error.empty() && dir.fd < 0) {
            std::string reason;
            if (!Quarrin::make_parent_folders(folder, &reason) ||
                (dir.fd = Quarrin::open_private_folder(folder, true, &reason)) < 0)
                error = "cache folder " + folder + " refused: " + reason;
        }
        if (error.empty()) error = write_pack(r.path, *r.pack, key);
        if (error.empty()) {
            prune(dir.fd, s.format, s.keep ? s.keep : kDefaultKeep);
            r.state = "prepared";
        } else {
            // The reason goes into the state and r.error stays empty, since the preparation itself
            // succeeded.
            r.state = "prepared (memory only: " + error + ")";
            psx_mod_counter_add("resident.cache_write_failed", 1);
        }
    }
    psx_mod_counter_add("resident.prepared", 1);
    return r.pack.get();
}

// ---- the reports ----

// A JSON string: quote and backslash escaped, control bytes as \u00xx, and
// any byte that does not start a well-formed UTF-8 sequence as \u00xx too,
// so the report parses whatever bytes a title, a path or an error holds.
void json_string(std::string& out, const std::string& text)
{
    out += '"';
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = (unsigned char)text[i];
        // The escape is six characters and the closing zero, so eight bytes are enough.
        char esc[8];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
            ++i;
        } else if (c < 0x20) {
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
            ++i;
        } else if (c < 0x80) {
            out += (char)c;
            ++i;
        } else if (const size_t n = QuarrinV4::utf8_sequence(text, i)) {
            out.append(text, i, n);
            i += n;
        } else {
            // Only this one byte is escaped and scanning resumes at the next, so a damaged
            // sequence does not swallow the valid text after it.
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
            ++i;
        }
    }
    out += '"';
}

int copy_out(const std::string& text, char* buffer, size_t size)
{
    if (!buffer || size == 0) return 0;
    // All or nothing: text that does not fit with its closing zero leaves an empty string and
    // returns 0, so a caller does not parse half a report.
    if (text.size() + 1 > size) {
        buffer[0] = 0;
        return 0;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return 1;
}

// ---- the event ring ----

constexpr uint32_t kEvents = 8192;
constexpr size_t kOpBytes = 48;

struct Event {
    uint64_t seq, frame, cycle;
    char op[kOpBytes];
    int32_t file;
    uint32_t lba, bytes, served;
};

Event* s_events = nullptr;  // allocated on first use: zero pages until written
// Counts every event recorded, not just those still held. It serves as the next sequence number
// and, masked, as the next slot.
uint64_t s_event_total = 0;

}  // namespace

extern "C" {

PSXResidentPack* psx_resident_prepare(const PSXResidentSpec* spec)
{
    // An invalid request returns before any record is looked up, so an earlier pack of that title
    // keeps its state and its pointers.
    if (!valid_spec(spec)) {
        psx_mod_counter_add("resident.invalid_spec", 1);
        return nullptr;
    }
    Record& r = record_for(spec->title, spec->format);
    // Frees the previous pack before the new one is made, so the two are not in memory together.
    // Pointers a caller still holds from it end here, even if the new preparation fails.
    r.pack.reset();
    r.error.clear();
    r.path.clear();
    const uint64_t started = host_clock_ns();
    PSXResidentPack* p = prepare(*spec, r);
    r.ms = (double)(host_clock_ns() - started) / 1e6;
    return p;
}

int psx_resident_emit(PSXResidentSink* sink, uint32_t file_index, uint32_t value, const uint8_t* key,
                      const void* data, uint32_t length)
{
    // Null data is accepted for an empty blob only.
    if (!sink || !sink->pack || file_index >= sink->file_count || (!data && length)) return 0;
    static const uint8_t zero = 0;
    try {
        // The static byte gives an empty blob a valid address to pass on; with length 0 none of it
        // is stored.
        const uint32_t blob = add_blob(*sink, data ? static_cast<const uint8_t*>(data) : &zero, length);
        PSXResidentPack::DerivedRec d{file_index, value, {}, blob};
        // A missing key is recorded as sixteen zero bytes, so a reader cannot tell it from a key
        // of zeros.
        if (key) std::memcpy(d.key, key, 16);
        sink->pack->derived.push_back(d);
        return 1;
    } catch (const std::exception& e) {
        sink->error = e.what();
        return 0;
    }
}

uint32_t psx_resident_file_count(const PSXResidentPack* p) { return p ? (uint32_t)p->files.size() : 0; }

const uint8_t* psx_resident_file(const PSXResidentPack* p, uint32_t index, uint32_t* size, uint32_t* stored)
{
    if (!p || index >= p->files.size()) return nullptr;
    const auto& f = p->files[index];
    if (size) *size = f.size;
    if (stored) *stored = f.stored;
    // The pointer reaches `stored` bytes, which may be more than `size`. It leads into the pack's
    // own data and is not to be freed.
    return p->data.data() + p->blobs[f.blob].offset;
}

uint32_t psx_resident_file_lba(const PSXResidentPack* p, uint32_t index)
{
    return p && index < p->files.size() ? p->files[index].lba : 0;
}

uint32_t psx_resident_file_stock(const PSXResidentPack* p, uint32_t index)
{
    return p && index < p->files.size() ? p->files[index].stock : 0;
}

uint32_t psx_resident_modified_files(const PSXResidentPack* p) { return p ? p->modified : 0; }

uint32_t psx_resident_derived_count(const PSXResidentPack* p) { return p ? (uint32_t)p->derived.size() : 0; }

const uint8_t* psx_resident_derived(const PSXResidentPack* p, uint32_t index, uint32_t* file, uint32_t* value,
                                    uint8_t* key, uint32_t* size)
{
    if (!p || index >= p->derived.size()) return nullptr;
    const auto& d = p->derived[index];
    const auto& b = p->blobs[d.blob];
    if (file) *file = d.file;
    if (value) *value = d.value;
    if (key) std::memcpy(key, d.key, 16);
    if (size) *size = b.size;
    return p->data.data() + b.offset;
}

const uint8_t* psx_resident_find_lba(const PSXResidentPack* p, uint32_t lba, uint32_t length, uint32_t* file_index)
{
    if (!p) return nullptr;
    // The files that start at or before the LBA, nearest first; a file that
    // starts after it cannot hold it (no unsigned wrap to a huge offset).
    const auto& order = p->lba_index;
    // Finds the first file that starts after the LBA; the walk goes backwards from there. Among
    // files with the same start, the one requested last is tried first.
    auto end = std::upper_bound(order.begin(), order.end(), lba,
                                [&](uint32_t v, uint32_t i) { return v < p->files[i].lba; });
    // The nearest file may be too short while an earlier, longer one covers the range, so the walk
    // goes on after a miss.
    for (auto it = end; it != order.begin();) {
        const uint32_t i = *--it;
        const auto& f = p->files[i];
        const uint64_t offset = (uint64_t)(lba - f.lba) * kSector;
        // The length is in bytes and must fit entirely in this file. With a file at LBA 100
        // storing 6144 bytes, LBA 102 gives offset 4096, so 2048 bytes are served and 4096 are
        // not. The first test also refuses a zero-length request just past the end.
        if (offset < f.stored && offset + length <= f.stored) {
            if (file_index) *file_index = i;
            return p->data.data() + p->blobs[f.blob].offset + offset;
        }
    }
    return nullptr;
}

int psx_resident_guest_ranges_match(const PSXResidentRange* ranges, uint32_t count, const char* expected)
{
    if (!ranges || !count || !expected) return 0;
    for (uint32_t i = 0; i < count; ++i)
        if (ranges[i].end < ranges[i].start) return 0;
    psx_sha256_ctx c;
    psx_sha256_init(&c);
    uint8_t chunk[256];
    for (uint32_t i = 0; i < count; ++i) {
        for (uint32_t a = ranges[i].start; a < ranges[i].end;) {
            // The step is cut to what is left of the range, so the address lands exactly on the
            // end and cannot wrap past it. The ranges feed one running hash in the order given.
            const uint32_t n = std::min<uint32_t>(sizeof chunk, ranges[i].end - a);
            for (uint32_t k = 0; k < n; ++k) chunk[k] = (uint8_t)psx_mod_read_byte(a + k);
            psx_sha256_update(&c, chunk, n);
            a += n;
        }
    }
    uint8_t digest[32];
    psx_sha256_final(&c, digest);
    return hex(digest, 32) == expected ? 1 : 0;
}

void psx_resident_record(const char* op, int32_t file, uint32_t lba, uint32_t bytes, uint32_t served)
{
    if (!s_events) {
        s_events = static_cast<Event*>(Quarrin::alloc_zero_pages((size_t)kEvents * sizeof(Event)));
        // Without memory the event is dropped and the total stays at 0, which keeps the JSON
        // report from reading a ring that does not exist.
        if (!s_events) return;
    }
    // Once the ring is full, the oldest event is overwritten: event 8192 goes into slot 0 again.
    Event& e = s_events[s_event_total & (kEvents - 1)];
    e.seq = s_event_total++;
    e.frame = s_frame_count;
    e.cycle = psx_cycle_count;
    const char* text = op && *op ? op : "?";
    // Longer names are cut to 47 bytes. If that splits a UTF-8 character, json_string escapes the
    // leftover bytes.
    std::strncpy(e.op, text, kOpBytes - 1);
    e.op[kOpBytes - 1] = 0;
    e.file = file;
    e.lba = lba;
    e.bytes = bytes;
    e.served = served ? 1 : 0;
}

int psx_resident_status_json(char* buffer, size_t size)
{
    std::string out = "[";
    char tail[256];
    for (size_t i = 0; i < s_records.size(); ++i) {
        const Record& r = *s_records[i];
        if (i) out += ',';
        out += "{\"title\":";
        json_string(out, r.title);
        out += ",\"format\":";
        json_string(out, r.format);
        out += ",\"state\":";
        json_string(out, r.state);
        out += ",\"error\":";
        json_string(out, r.error);
        out += ",\"path\":";
        json_string(out, r.path);
        // A record whose preparation failed has no pack; it is still listed, with zero counts
        // beside its error.
        const PSXResidentPack* p = r.pack.get();
        std::snprintf(tail, sizeof tail,
                      ",\"files\":%u,\"modified\":%u,\"derived\":%u,\"blobs\":%u,\"bytes\":%llu,\"ms\":%.1f}",
                      p ? (unsigned)p->files.size() : 0u, p ? p->modified : 0u, p ? (unsigned)p->derived.size() : 0u,
                      p ? (unsigned)p->blobs.size() : 0u, p ? (unsigned long long)p->data.size() : 0ull, r.ms);
        out += tail;
    }
    out += ']';
    return copy_out(out, buffer, size);
}

int psx_resident_events_json(char* buffer, size_t size, uint64_t first_frame, uint64_t last_frame, uint32_t max)
{
    std::vector<const Event*> picked;
    const uint64_t held = std::min<uint64_t>(s_event_total, kEvents);
    // Goes from the newest event backwards, so when more than `max` match, the latest ones are
    // kept.
    for (uint64_t k = 0; k < held && picked.size() < max; ++k) {
        const Event& e = s_events[(s_event_total - 1 - k) & (kEvents - 1)];
        if (e.frame >= first_frame && e.frame <= last_frame) picked.push_back(&e);
    }
    char text[160];
    std::snprintf(text, sizeof text, "{\"total\":%llu,\"capacity\":%u,\"entries\":[",
                  (unsigned long long)s_event_total, kEvents);
    std::string out = text;
    // Walks the picks in reverse to print the oldest first. The comma is left out at k = 0, which
    // is the last entry written.
    for (size_t k = picked.size(); k-- > 0;) {
        const Event& e = *picked[k];
        std::snprintf(text, sizeof text, "{\"seq\":%llu,\"frame\":%llu,\"cycle\":%llu,\"op\":",
                      (unsigned long long)e.seq, (unsigned long long)e.frame, (unsigned long long)e.cycle);
        out += text;
        json_string(out, e.op);
        std::snprintf(text, sizeof text, ",\"file\":%d,\"lba\":%u,\"bytes\":%u,\"served\":%u}", e.file, e.lba, e.bytes,
                      e.served);
        out += text;
        if (k) out += ',';
    }
    out += "]}";
    return copy_out(out, buffer, size);
}

}  // extern "C"
