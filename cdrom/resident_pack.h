// Resident file pack: chosen files of the effective disc (the stock disc with
// the committed mod patches) held in memory, with blobs that a caller derives
// from each file once. A pack is named by a key over the committed mod plan
// and the request, kept on disk as a verified ".pack" file, checked against
// the disc on the next start and rebuilt when anything changed. Mods and
// plug-ins prepare packs; the debug server reads the status and the events.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

// An allocator whose resize leaves new bytes as they are: a pack's data are
// always written before they are read, and a large pack read from its file
// is then touched once (by the read), not zeroed first.
template <class T>
struct PSXResidentUninit : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = PSXResidentUninit<U>;
    };
    PSXResidentUninit() = default;
    template <class U>
    PSXResidentUninit(const PSXResidentUninit<U>&) noexcept
    {
    }
    template <class U>
    void construct(U* p) noexcept
    {
        ::new ((void*)p) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a)
    {
        ::new ((void*)p) U(std::forward<A>(a)...);
    }
};

// A pack in memory. Every blob starts at a multiple of 16 in `data`.
struct PSXResidentPack {
    struct FileRec {
        uint32_t lba;
        uint32_t size;    // bytes of the file
        uint32_t stored;  // the size rounded up to whole 2,048-byte sectors
        uint32_t stock;   // 1: equal to the expected stock file
        uint32_t blob;
    };
    struct DerivedRec {
        uint32_t file;
        uint32_t value;
        uint8_t key[16];
        uint32_t blob;
    };
    struct Blob {
        uint64_t offset;
        uint32_t size;
        uint8_t sha256[32];
    };
    std::vector<uint8_t, PSXResidentUninit<uint8_t>> data;
    std::vector<FileRec> files;
    std::vector<DerivedRec> derived;
    std::vector<Blob> blobs;
    std::vector<uint32_t> lba_index;  // file indices sorted by LBA (ties by index)
    uint32_t modified = 0;            // files whose stock flag is 0
};

extern "C" {

// The writer a derive callback adds blobs to (psx_resident_emit).
struct PSXResidentSink;

// Called once per file while a pack is built: `bytes` holds the file's
// `length` bytes (valid during the call). Returns non-zero on success.
typedef int (*PSXResidentDeriveFn)(PSXResidentSink* sink, uint32_t file_index, const uint8_t* bytes,
                                   uint32_t length, uint32_t stock, void* user);

struct PSXResidentFileSpec {
    const char* name;             // the file's path on the disc
    uint32_t expected_size;       // 0: any
    const char* expected_sha256;  // 64 lower-case hex digits of the stock file, or null
};

struct PSXResidentSpec {
    uint32_t size;       // sizeof(PSXResidentSpec), at least 72
    const char* title;   // a folder name: no '.', '/', ':' or '\'
    const char* format;  // letters, digits, '-', '.' and '_'
    const PSXResidentFileSpec* files;
    uint32_t file_count;      // at least 1
    uint32_t strict;          // 1: a file that differs from its expected hash fails the preparation
    uint32_t max_file_bytes;  // 0: 737,280,000
    PSXResidentDeriveFn derive;
    void* derive_user;
    uint32_t keep;  // packs of this format kept in the cache folder; 0: 3
};

struct PSXResidentRange {
    uint32_t start;
    uint32_t end;  // exclusive
};

// The pack, or null on failure (see the status report). The pack stays owned
// by the module until the next preparation of the same title and format.
PSXResidentPack* psx_resident_prepare(const PSXResidentSpec* spec);

// Adds a derived blob for `file_index` (key null: sixteen zero bytes). 1 on
// success; 0 for a null writer, an index not below the file count, null data
// with a length, or when the pack would pass its size limit (the writer's
// error then says so).
int psx_resident_emit(PSXResidentSink* sink, uint32_t file_index, uint32_t value, const uint8_t* key,
                      const void* data, uint32_t length);

// Accessors: 0 or null for a null pack or an index out of range.
uint32_t psx_resident_file_count(const PSXResidentPack* pack);
const uint8_t* psx_resident_file(const PSXResidentPack* pack, uint32_t index, uint32_t* size, uint32_t* stored);
uint32_t psx_resident_file_lba(const PSXResidentPack* pack, uint32_t index);
uint32_t psx_resident_file_stock(const PSXResidentPack* pack, uint32_t index);
uint32_t psx_resident_modified_files(const PSXResidentPack* pack);
uint32_t psx_resident_derived_count(const PSXResidentPack* pack);
// `key` receives 16 bytes when given.
const uint8_t* psx_resident_derived(const PSXResidentPack* pack, uint32_t index, uint32_t* file, uint32_t* value,
                                    uint8_t* key, uint32_t* size);

// The bytes of the file holding `lba`, at (lba - file LBA) x 2,048, when that
// offset plus `length` lies within the file's stored bytes; else null.
const uint8_t* psx_resident_find_lba(const PSXResidentPack* pack, uint32_t lba, uint32_t length,
                                     uint32_t* file_index);

// 1 when the SHA-256 of the guest memory ranges, in order, written as
// lower-case hex, equals `hex`; 0 otherwise, for a null argument, no ranges
// or a range whose end is below its start.
int psx_resident_guest_ranges_match(const PSXResidentRange* ranges, uint32_t count, const char* hex);

// Appends an event to the ring (8,192 entries) with the current video frame
// and guest cycle. A null or empty operation is recorded as "?".
void psx_resident_record(const char* op, int32_t file, uint32_t lba, uint32_t bytes, uint32_t served);

// JSON reports; 1 when the text fitted into the buffer with its terminator.
int psx_resident_status_json(char* buffer, size_t size);
// The newest events (at most `max`) whose frame lies in [first, last], oldest first.
int psx_resident_events_json(char* buffer, size_t size, uint64_t first_frame, uint64_t last_frame, uint32_t max);

}
