// The savestate image's writer, acceptance check, validation and loader.
#include "savestate/boot_state.h"

#include <zlib.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cdrom/cdrom.h"
#include "cpu/gte.h"
#include "devices/mdec/mdec.h"
#include "devices/sio/sio_snapshot.h"
#include "devices/spu/spu.h"
#include "gpu/gpu.h"
#include "gpu/gr_backend.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "runtime/cpu_state.h"
#include "runtime/cycles.h"
#include "runtime/dirty_ram.h"
#include "runtime/dma.h"
#include "runtime/fntrace.h"
#include "runtime/icache.h"
#include "runtime/interrupts.h"
#include "runtime/le_bytes.h"
#include "runtime/memory.h"
#include "runtime/timers.h"

// Saves the whole guest machine as one image, a 36-byte header followed by sections that carry an
// id, an encoding and a length, and restores it from such an image. Saving runs through
// boot_state_save_to, which appends section after section to a StateWriter backed by a growing
// buffer or a file. Loading checks the header, then frames, inflates and validates every section,
// and only then applies them in file order, so a rejected image leaves the machine as it was. A
// refusal during the apply step leaves the earlier sections in force, which partly_applied
// reports.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "VRAM travels as host-order 16-bit pixels");

namespace {

constexpr uint32_t kCpuBytes = PSX_CPU_SECTION_BYTES;
constexpr uint32_t kScratchpadBytes = 1024;
constexpr uint32_t kVramBytes = GPU_VRAM_BYTES;
constexpr uint32_t kIcacheBytes = 4096;
// Starting sizes only: reserve doubles the buffer whenever an image outgrows them.
constexpr size_t kBufferStart = 0x200000;     // compressed buffer writers
constexpr size_t kRawBufferStart = 0xC00000;  // raw buffer writers
constexpr size_t kGrowStart = 0x40000;

double host_ms() { return (double)host_clock_ns() / 1e6; }
// All load timing reads this pointer, so a test can substitute its own clock.
double (*s_clock)(void) = host_ms;

// Test hook: the id whose next restore apply_section refuses. 0 means none, and the hook clears
// itself once it has fired.
uint32_t s_refuse_apply_id = 0;
uint32_t s_last_vram_dirty_rows = 512;
int s_last_vram_incremental = 0;

// An empty path means that no capture is armed.
std::string s_capture_path;
uint32_t s_capture_checksum = 0, s_capture_entry_pc = 0;

uint32_t rd32(const uint8_t* p) { return psxle::Reader{p}.u32(); }
// The low word comes first, matching put64.
uint64_t rd64(const uint8_t* p) { return rd32(p) | (uint64_t)rd32(p + 4) << 32; }
void put32(uint8_t* p, uint32_t v) { psxle::Writer{p}.u32(v); }
void put64(uint8_t* p, uint64_t v)
{
    put32(p, (uint32_t)v);
    put32(p + 4, (uint32_t)(v >> 32));
}

// --- Writer ----------------------------------------------------------------

// Room for n more bytes in a memory writer.
bool reserve(StateWriter* w, size_t n)
{
    // Tested by subtraction, because size + n could wrap round and pass as a small request.
    if (n > SIZE_MAX - w->size) return false;
    const size_t need = w->size + n;
    if (need <= w->capacity) return true;
    // Doubles until the request fits: an empty writer that needs 0x90000 bytes goes from 0x40000
    // through 0x80000 to 0x100000.
    size_t cap = w->capacity ? w->capacity : kGrowStart;
    while (cap < need) {
        if (cap > SIZE_MAX / 2) return false;
        cap *= 2;
    }
    // When realloc fails the old block stays valid and w->data still points to it, so whoever owns
    // the writer can go on to free it.
    uint8_t* p = static_cast<uint8_t*>(std::realloc(w->data, cap));
    if (!p) return false;
    w->data = p;
    w->capacity = cap;
    return true;
}

// In both modes size counts the bytes appended so far. An append to memory either happens
// completely or leaves the writer's size and contents alone; a failed file write may have put out
// part of the data without counting it.
bool append(StateWriter* w, const void* data, size_t n)
{
    if (n == 0) return true;
    if (w->file) {
        if (std::fwrite(data, 1, n, w->file) != n) return false;
        w->size += n;
        return true;
    }
    if (!reserve(w, n)) return false;
    std::memcpy(w->data + w->size, data, n);
    w->size += n;
    return true;
}

void section_header(uint8_t* h, uint32_t id, uint32_t encoding, uint64_t length)
{
    put32(h, id);
    put32(h + 4, encoding);
    put64(h + 8, length);
}

// Compresses straight into a memory writer's buffer behind a header written
// last; false (nothing appended) when the room or the compression fails.
bool compress_in_place(StateWriter* w, uint32_t id, const void* data, uint64_t length)
{
    // compressBound gives the worst case, so the stream cannot run out of room even for data that
    // does not shrink.
    const uLong bound = compressBound((uLong)length);
    if (!reserve(w, BOOT_STATE_SECTION_HEADER_BYTES + 4 + (size_t)bound)) return false;
    // Taken only after reserve, which may have moved the buffer.
    uint8_t* h = w->data + w->size;
    uLongf out = bound;
    // Level 1 is zlib's fastest. The writer's size has not moved yet, so a failure here leaves the
    // image as it was and the caller can store the section raw.
    if (compress2(h + BOOT_STATE_SECTION_HEADER_BYTES + 4, &out, static_cast<const Bytef*>(data), (uLong)length, 1) !=
        Z_OK)
        return false;
    // The payload is a 4-byte uncompressed length followed by the stream, and the header counts
    // both: a stream of 1000 bytes is recorded as 1004.
    section_header(h, id, BOOT_STATE_ENCODING_ZLIB, (uint64_t)out + 4);
    put32(h + BOOT_STATE_SECTION_HEADER_BYTES, (uint32_t)length);
    w->size += BOOT_STATE_SECTION_HEADER_BYTES + 4 + out;
    return true;
}

// The same for a file writer, through a temporary buffer: 1 written, 0 not
// compressed (the caller stores it raw), -1 the write failed.
int compress_to_file(StateWriter* w, uint32_t id, const void* data, uint64_t length)
{
    const uLong bound = compressBound((uLong)length);
    uint8_t* buf = static_cast<uint8_t*>(std::malloc(4 + (size_t)bound));
    // Lack of memory for the temporary does not fail the save; 0 sends the section down the raw
    // path.
    if (!buf) return 0;
    uLongf out = bound;
    int result = 0;
    if (compress2(buf + 4, &out, static_cast<const Bytef*>(data), (uLong)length, 1) == Z_OK) {
        put32(buf, (uint32_t)length);
        // A failed write is kept apart from failed compression because part of the section may
        // already be in the file, and a raw retry would land behind that fragment.
        result = write_section_raw(w, id, BOOT_STATE_ENCODING_ZLIB, buf, (uint64_t)out + 4) ? 1 : -1;
    }
    std::free(buf);
    return result;
}

// Room for a stored-as-is section of n payload bytes straight in a memory
// writer's buffer (its header written): the payload's place, or null when the
// section is compressed or goes to a file.
uint8_t* raw_in_place(StateWriter* w, uint32_t id, uint32_t n)
{
    if (w->file || (!w->raw && n >= BOOT_STATE_COMPRESS_MIN)) return nullptr;
    // A failed reservation also gives null, so device_section then goes on to its temporary buffer
    // instead of stopping here.
    if (!reserve(w, BOOT_STATE_SECTION_HEADER_BYTES + (size_t)n)) return nullptr;
    uint8_t* h = w->data + w->size;
    section_header(h, id, BOOT_STATE_ENCODING_RAW, n);
    // The payload is counted before it exists. The caller must fill exactly n bytes before
    // anything else is appended, since a later reserve may move the buffer and leave the returned
    // pointer stale.
    w->size += BOOT_STATE_SECTION_HEADER_BYTES + (size_t)n;
    return h + BOOT_STATE_SECTION_HEADER_BYTES;
}

// A section produced by the device's size and write operations: into the
// writer's buffer when it is stored as is, else through a temporary.
template <typename Size, typename Write>
bool device_section(StateWriter* w, uint32_t id, Size size_of, Write write_to)
{
    const uint32_t n = size_of();
    if (uint8_t* at = raw_in_place(w, id, n)) {
        write_to(at);
        return true;
    }
    // malloc(0) may return null; asking for at least one byte lets null mean only that memory ran
    // out.
    uint8_t* buf = static_cast<uint8_t*>(std::malloc(n ? n : 1));
    if (!buf) return false;
    write_to(buf);
    const bool ok = write_section(w, id, buf, n) != 0;
    std::free(buf);
    return ok;
}

int write_timer_section(StateWriter* w)
{
    uint8_t b[48];
    timers_snapshot_write(b);
    return write_section_raw(w, 5, BOOT_STATE_ENCODING_RAW, b, sizeof b);
}

int write_vram_section_full(StateWriter* w)
{
    // The whole of VRAM is written each time, so the statistics report all 512 rows and no
    // incremental save.
    s_last_vram_dirty_rows = 512;
    s_last_vram_incremental = 0;
    // Read back straight into a raw writer's buffer when its place is aligned.
    if (w->raw && !w->file && !((w->size + BOOT_STATE_SECTION_HEADER_BYTES) & 1)) {
        uint8_t* at = raw_in_place(w, 8, kVramBytes);
        // The condition above has ruled out files and compression, so null can only mean that the
        // buffer could not grow.
        if (!at) return 0;
        gr_vram_transfer_out(0, 0, GPU_VRAM_WIDTH, GPU_VRAM_HEIGHT, reinterpret_cast<uint16_t*>(at));
        return 1;
    }
    uint16_t* vram = static_cast<uint16_t*>(std::malloc(kVramBytes));
    if (!vram) return 0;
    gr_vram_transfer_out(0, 0, GPU_VRAM_WIDTH, GPU_VRAM_HEIGHT, vram);
    const int ok = write_section(w, 8, vram, kVramBytes);
    std::free(vram);
    return ok;
}

// Combining the two by XOR lets check_header recognise an image that differs in RAM size alone:
// the XOR of both cookies is then exactly the 8 MiB constant.
uint32_t layout_cookie() { return psx_mod_memory_layout_cookie() ^ (psx_ram_8mb_active() ? BOOT_STATE_RAM_8MB_COOKIE : 0); }

// Both outputs are cleared first and set only on success. The buffer then belongs to the caller,
// who releases it with free; its allocation may be larger than the reported length.
int save_buffer(const CPUState* ctx, uint32_t bios, uint32_t entry, uint8_t** out, size_t* out_len, bool raw)
{
    if (!out || !out_len) return 0;
    *out = nullptr;
    *out_len = 0;
    StateWriter w{};
    w.raw = raw ? 1 : 0;
    w.capacity = raw ? kRawBufferStart : kBufferStart;
    w.data = static_cast<uint8_t*>(std::malloc(w.capacity));
    if (!w.data) return 0;
    if (!boot_state_save_to(&w, ctx, bios, entry)) {
        std::free(w.data);
        return 0;
    }
    *out = w.data;
    *out_len = w.size;
    return 1;
}

// --- Reasons ---------------------------------------------------------------

// Appends one reason to the caller's text, comma-separated, cut to the room left.
void add_reason(char* text, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// The text must already be terminated, as its current length decides where the reason goes. A
// single reason is cut to 95 characters, and nothing is added once there is no room for a
// separator and the terminator.
void add_reason(char* text, size_t size, const char* fmt, ...)
{
    if (!text || size == 0) return;
    char one[96];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(one, sizeof one, fmt, ap);
    va_end(ap);
    size_t used = std::strlen(text);
    if (used + 1 >= size) return;
    if (used) {
        text[used++] = ',';
        text[used] = 0;
    }
    std::snprintf(text + used, size - used, "%s", one);
}

// --- Parsing and validation --------------------------------------------------

struct Entry {
    uint32_t id = 0;
    // Points into the image for raw sections and into inflated for compressed ones. The image must
    // therefore outlive the entries, and a copied entry would still point at the original's
    // buffer.
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    std::vector<uint8_t> inflated;  // owns data for zlib sections
};

struct Failure {
    // Index of the section in the image; -1 when the fault lies with the header or with a missing
    // section.
    int32_t section = -1;
    uint32_t id = 0;
    uint64_t offset = 0;
    std::string rule;
};

// Always returns false, so that a check can record its reason and leave in one statement. The
// record is optional: a load passes null.
bool fail(Failure* f, int32_t section, uint32_t id, uint64_t offset, std::string rule)
{
    if (f) *f = Failure{section, id, offset, std::move(rule)};
    return false;
}

bool le32_is_flag(const uint8_t* p) { return rd32(p) <= 1; }

// The size and content rules of one known section; null when it passes.
const char* section_rule(uint32_t id, const uint8_t* p, uint32_t n)
{
    // Sizes that depend on the running configuration, such as main RAM and SPU RAM, are compared
    // with the present machine and not with a constant.
    switch (id) {
    case 1: return n == kCpuBytes ? nullptr : "CPU section is not 524 bytes";
    case 2: return n == memory_get_ram_bytes() ? nullptr : "RAM section is not the size of main RAM";
    case 3: return n == kScratchpadBytes ? nullptr : "scratchpad section is not 1024 bytes";
    case 4: return interrupts_snapshot_validate(p, n) ? nullptr : "interrupt controller section refused";
    case 5: return timers_snapshot_validate(p, n) ? nullptr : "root counter section refused";
    case 6: return n == 8 ? nullptr : "cycle count section is not 8 bytes";
    case 7: return gpu_snapshot_validate(p, n) ? nullptr : "GPU section refused";
    case 8: return n == kVramBytes ? nullptr : "VRAM section is not 1048576 bytes";
    case 9: return spu_snapshot_validate(p, n) ? nullptr : "SPU section refused";
    case 10: return n == spu_get_ram_bytes() ? nullptr : "SPU RAM section is not the size of SPU RAM";
    case 11: return cdrom_snapshot_validate(p, n) ? nullptr : "CD-ROM section refused";
    case 12: return dma_snapshot_validate(p, n) ? nullptr : "DMA section refused";
    case 13: return sio_snapshot_validate(p, n) ? nullptr : "serial port section refused";
    case 14:
        // A bitmap shorter than the present one is accepted as long as it consists of whole 32-bit
        // words; a longer one is refused.
        return n % 4 == 0 && n / 4 <= dirty_ram_get_bitmap_word_count() ? nullptr
                                                                       : "dirty page bitmap has a bad length";
    case 15: return mdec_snapshot_validate(p, n) ? nullptr : "MDEC section refused";
    case 16: return n == kIcacheBytes ? nullptr : "instruction cache section is not 4096 bytes";
    case 17: return psx_mod_memory_snapshot_validate(p, n) ? nullptr : "mod arena section refused";
    case 18: return n == 4 && le32_is_flag(p) ? nullptr : "game-started section is not a 4-byte 0 or 1";
    default: return nullptr;
    }
}

// Steps 2-4 of a load: framing, inflating and validating every section, and
// the presence rules. Changes nothing outside `entries`.
bool parse_image(const uint8_t* img, size_t length, std::vector<Entry>& entries, Failure* f, double* inflate_ms)
{
    // The lower bound also makes the fixed header reads below stay inside the image.
    if (length < BOOT_STATE_HEADER_BYTES || length > BOOT_STATE_MAX_BYTES)
        return fail(f, -1, 0, 0, "image length outside 36 bytes..64 MiB");
    const uint32_t version = rd32(img + 4);
    const uint32_t count = rd32(img + 28);
    if (count < 1 || count > BOOT_STATE_MAX_SECTIONS) return fail(f, -1, 0, 28, "section count outside 1..256");
    entries.clear();
    // Sized once before the loop, after the count has been limited to 256, so the reference taken
    // to each entry stays valid.
    entries.resize(count);
    uint64_t off = BOOT_STATE_HEADER_BYTES;
    uint32_t present = 0;
    bool saw_18 = false;
    for (uint32_t i = 0; i < count; i++) {
        const int32_t idx = (int32_t)i;
        // off never passes length, because each payload is checked before off moves on; the
        // unsigned difference therefore cannot wrap.
        if (length - off < BOOT_STATE_SECTION_HEADER_BYTES)
            return fail(f, idx, 0, off, "section header past the end of the image");
        const uint8_t* h = img + off;
        const uint32_t id = rd32(h), encoding = rd32(h + 4);
        const uint64_t payload = rd64(h + 8);
        const uint64_t at = off + BOOT_STATE_SECTION_HEADER_BYTES;
        if (payload > BOOT_STATE_MAX_BYTES) return fail(f, idx, id, off, "payload longer than 64 MiB");
        // Compared with the room left instead of adding payload to at, so a huge length cannot
        // overflow the sum.
        if (payload > length - at) return fail(f, idx, id, off, "payload past the end of the image");
        Entry& e = entries[i];
        e.id = id;
        // Compression is accepted from version 4 on; in an older image the same encoding value
        // falls through to the refusal below.
        if (encoding == BOOT_STATE_ENCODING_ZLIB && version >= 4) {
            if (payload < 4) return fail(f, idx, id, off, "compressed payload shorter than its length word");
            const uint32_t raw = rd32(img + at);
            if (raw < 1 || raw > BOOT_STATE_MAX_BYTES)
                return fail(f, idx, id, off, "declared length outside 1 byte..64 MiB");
            e.inflated.resize(raw);
            // uncompress takes the available room in got and returns the bytes produced. A stream
            // that ends early still gives Z_OK, so both are tested: a declared 1024 with 524 bytes
            // produced is refused.
            uLongf got = raw;
            const double t0 = s_clock();
            const int z = uncompress(e.inflated.data(), &got, img + at + 4, (uLong)(payload - 4));
            if (inflate_ms) *inflate_ms += s_clock() - t0;
            if (z != Z_OK || got != raw)
                return fail(f, idx, id, off, "stream does not inflate to exactly its declared length");
            e.data = e.inflated.data();
            e.length = raw;
        } else if (encoding == BOOT_STATE_ENCODING_RAW) {
            e.data = img + at;
            e.length = (uint32_t)payload;
        } else {
            return fail(f, idx, id, off, "unknown encoding");
        }
        // Sections with unknown ids are stepped over here as well, so the ones behind them are
        // still found.
        off = at + payload;
        const uint64_t header_at = (uint64_t)(h - img);
        if (id == 18) {
            // Only this id is refused when repeated. Other ids may occur more than once; as
            // sections are applied in file order, the later one is applied over the earlier.
            if (saw_18) return fail(f, idx, id, header_at, "second game-started section");
            saw_18 = true;
        }
        if (id >= 1 && id <= 18)
            if (const char* rule = section_rule(id, e.data, e.length)) return fail(f, idx, id, header_at, rule);
        // The mask has 32 bits, and shifting by 32 or more would be undefined; larger ids are not
        // among those required below.
        if (id < 32) present |= 1u << id;
    }
    // Ids 1 to 15 are required in every version. Section 16 may be absent without refusal, while
    // 17 and 18 have conditions of their own.
    for (uint32_t id = 1; id <= 15; id++)
        if (!(present & (1u << id)))
            return fail(f, -1, id, off, "section " + std::to_string(id) + " is missing");
    // Asks about the arenas of the running machine, not those of the image: if they hold data and
    // the image has no section for them, no section would replace that data.
    if (psx_mod_memory_snapshot_bytes() != 0 && !(present & (1u << 17)))
        return fail(f, -1, 17, off, "section 17 is missing (the mod arenas hold data)");
    if (version >= 9 && !(present & (1u << 18))) return fail(f, -1, 18, off, "section 18 is missing");
    return true;
}

// Restores one validated section; 0 when the device refuses it anyway.
int apply_section(const Entry& e, CPUState* ctx)
{
    // Stands in for a device that refuses after validation, so the partly applied path can be
    // exercised. Clearing the id first lets the next load succeed.
    if (s_refuse_apply_id && e.id == s_refuse_apply_id) {
        s_refuse_apply_id = 0;
        return 0;
    }
    const uint8_t* p = e.data;
    const uint32_t n = e.length;
    switch (e.id) {
    case 1:
        // The GTE step works on the registers just read, so it has to follow a successful read.
        if (!psx_cpu_snapshot_read(ctx, p, n)) return 0;
        gte_canonicalize_cpu_state(ctx);
        return 1;
    case 2: return psx_ram_snapshot_read(p, n);
    case 3: return psx_scratchpad_snapshot_read(p, n);
    case 4: return interrupts_snapshot_read(p, n);
    case 5: return timers_snapshot_read(p, n);
    case 6: return psx_cycles_snapshot_read(p, n);
    case 7: return gpu_snapshot_read(p, n);
    case 8:
        if (reinterpret_cast<uintptr_t>(p) & 1) {
            // Pixels are 16-bit words: an odd offset in an outside image is copied first.
            std::vector<uint16_t> aligned(kVramBytes / 2);
            std::memcpy(aligned.data(), p, kVramBytes);
            gr_vram_transfer_in(0, 0, GPU_VRAM_WIDTH, GPU_VRAM_HEIGHT, aligned.data());
        } else {
            gr_vram_transfer_in(0, 0, GPU_VRAM_WIDTH, GPU_VRAM_HEIGHT, reinterpret_cast<const uint16_t*>(p));
        }
        return 1;
    case 9: return spu_snapshot_read(p, n);
    case 10:
        // Checked again because the copy length comes from the section and the destination is the
        // SPU's own memory.
        if (n != spu_get_ram_bytes()) return 0;
        std::memcpy(spu_get_ram_ptr(), p, n);
        return 1;
    case 11: return cdrom_snapshot_read(p, n);
    case 12: return dma_snapshot_read(p, n);
    case 13: return sio_snapshot_read(p, n);
    case 14: return dirty_ram_snapshot_read(p, n);
    case 15: return mdec_snapshot_read(p, n);
    case 16: return psx_icache_snapshot_read(p, n);
    case 17: return psx_mod_memory_snapshot_read(p, n);
    case 18:
        if (n != 4) return 0;
        // Validation has limited the little-endian word to 0 or 1, so its first byte holds the
        // whole value.
        fntrace_restore_game_started(p[0]);
        return 1;
    default: return 1;  // unknown ids are skipped
    }
}

// Returns 1 only when everything matches. A bad length or memory layout ends the check at once;
// mismatches in magic, version and the build fields are collected, so a single text can name
// several of them.
int check_header(const uint8_t* img, size_t length, uint32_t bios, uint32_t entry, char* reason, size_t size)
{
    if (reason && size) reason[0] = 0;
    if (!img || length < BOOT_STATE_HEADER_BYTES) {
        add_reason(reason, size, "missing_or_truncated");
        return 0;
    }
    if (length > BOOT_STATE_MAX_BYTES) {
        add_reason(reason, size, "too_large");
        return 0;
    }
    int ok = 1;
    const uint32_t magic = rd32(img);
    if (magic != BOOT_STATE_MAGIC) {
        add_reason(reason, size, "magic=%08X(want %08X)", magic, (uint32_t)BOOT_STATE_MAGIC);
        ok = 0;
    }
    // Compared before version and build fields: a layout mismatch returns here, with at most the
    // magic reason in front of it.
    const uint32_t cookie = rd32(img + 32), want_cookie = layout_cookie();
    if (cookie != want_cookie) {
        if ((cookie ^ want_cookie) == BOOT_STATE_RAM_8MB_COOKIE) {
            const uint32_t now_mib = memory_get_ram_bytes() >> 20;
            // Only the RAM size differs, so the image must have the other one: with 8 MiB active
            // now it was saved with 2 MiB, and the reverse.
            add_reason(reason, size, "main_ram=%uMiB(want %uMiB)", psx_ram_8mb_active() ? 2u : 8u, now_mib);
        } else {
            add_reason(reason, size, "enhancement_memory_layout");
        }
        return 0;
    }
    const uint32_t version = rd32(img + 4);
    if (version < BOOT_STATE_OLDEST_VERSION || version > BOOT_STATE_VERSION) {
        add_reason(reason, size, "version=%u(want %u..%u)", version, (uint32_t)BOOT_STATE_OLDEST_VERSION,
                   (uint32_t)BOOT_STATE_VERSION);
        ok = 0;
    }
    // Each format must take exactly two 32-bit values, found and then wanted, since the loop below
    // passes them without looking at the field. The order here is the order in the text.
    const struct {
        uint32_t found, want;
        const char* fmt;
    } fields[] = {
        {rd32(img + 8), bios, "bios=%08X(want %08X)"},
        {rd32(img + 12), entry, "entry=%08X(want %08X)"},
        {rd32(img + 16), BOOT_STATE_CODEGEN_HASH, "codegen_hash=%08X(want %08X)"},
        {rd32(img + 20), BOOT_STATE_ABI_TAG, "abi_tag=%d(want %d)"},
        {rd32(img + 24), BOOT_STATE_CODEGEN_VERSION, "codegen_ver=%u(want %u)"},
    };
    for (const auto& fld : fields)
        if (fld.found != fld.want) {
            add_reason(reason, size, fld.fmt, fld.found, fld.want);
            ok = 0;
        }
    return ok;
}

}  // namespace

extern "C" {

// --- Writing -------------------------------------------------------------------

int write_section_raw(StateWriter* w, uint32_t id, uint32_t encoding, const void* data, uint64_t length)
{
    // A null pointer is accepted only together with a length of zero.
    if (!w || (!data && length)) return 0;
    // Matters where size_t is narrower than 64 bits: the cast below would cut the length while the
    // header kept the full value.
    if (length > SIZE_MAX) return 0;
    uint8_t h[BOOT_STATE_SECTION_HEADER_BYTES];
    section_header(h, id, encoding, length);
    // If the payload fails after the header went in, the header stays behind, so a writer that has
    // reported failure must be discarded.
    return append(w, h, sizeof h) && append(w, data, (size_t)length) ? 1 : 0;
}

int write_section(StateWriter* w, uint32_t id, const void* data, uint64_t length)
{
    if (!w || (!data && length)) return 0;
    // The uncompressed length is stored in a 32-bit word, so anything longer is stored raw.
    if (!w->raw && length >= BOOT_STATE_COMPRESS_MIN && length <= 0xFFFFFFFFull) {
        if (w->file) {
            const int r = compress_to_file(w, id, data, length);
            // A nonzero result is final; with 0 nothing has been written yet and the raw path
            // below is still open.
            if (r) return r > 0 ? 1 : 0;
        } else if (compress_in_place(w, id, data, length)) {
            return 1;
        }
    }
    // Reached by raw writers, by sections below the compression threshold and by those that could
    // not be compressed.
    return write_section_raw(w, id, BOOT_STATE_ENCODING_RAW, data, length);
}

// The order of the calls is the order in which a load applies the sections, so the dirty page
// bitmap, for example, is restored after RAM. A failure returns 0 with the earlier sections
// already in the writer; the caller has to drop them.
int boot_state_save_to(StateWriter* w, const CPUState* ctx, uint32_t bios_checksum, uint32_t entry_pc)
{
    if (!w || !ctx) return 0;
    // Read once, so that the section count in the header and the decision to write section 17
    // agree.
    const uint32_t mod_bytes = psx_mod_memory_snapshot_bytes();

    // 1. Header.
    uint8_t h[BOOT_STATE_HEADER_BYTES];
    put32(h, BOOT_STATE_MAGIC);
    put32(h + 4, BOOT_STATE_VERSION);
    put32(h + 8, bios_checksum);
    put32(h + 12, entry_pc);
    put32(h + 16, BOOT_STATE_CODEGEN_HASH);
    put32(h + 20, BOOT_STATE_ABI_TAG);
    put32(h + 24, BOOT_STATE_CODEGEN_VERSION);
    // Ids 1 to 16 and 18 make 17 sections, and the mod arenas add one. This must match the calls
    // below: parse_image reads exactly this many, so a count too high fails at the end of the
    // image and one too low leaves the last sections unread.
    put32(h + 28, mod_bytes ? 18 : 17);
    put32(h + 32, layout_cookie());
    if (!append(w, h, sizeof h)) return 0;

    // 2. CPU, RAM, scratchpad.
    uint8_t cpu[kCpuBytes];
    psx_cpu_snapshot_write(ctx, cpu);
    if (!write_section(w, 1, cpu, sizeof cpu)) return 0;
    if (!write_section(w, 2, memory_get_ram_ptr(), memory_get_ram_bytes())) return 0;
    if (!write_section(w, 3, memory_get_scratchpad_ptr(), kScratchpadBytes)) return 0;

    // 3. The mod arenas while one holds data.
    if (mod_bytes && !device_section(w, 17, psx_mod_memory_snapshot_bytes, psx_mod_memory_snapshot_write)) return 0;

    // 4. Interrupt controller and root counters, never compressed.
    uint8_t irq[12];
    interrupts_snapshot_write(irq);
    if (!write_section_raw(w, 4, BOOT_STATE_ENCODING_RAW, irq, sizeof irq)) return 0;
    if (!write_timer_section(w)) return 0;

    // 5. Guest time with the pending batch folded in.
    psx_cyc_batch_flush();
    uint8_t cycles[8];
    psx_cycles_snapshot_write(cycles);
    if (!write_section_raw(w, 6, BOOT_STATE_ENCODING_RAW, cycles, sizeof cycles)) return 0;

    // 6. Devices.
    if (!device_section(w, 7, gpu_snapshot_bytes, [](uint8_t* b) { gpu_snapshot_write(b); })) return 0;
    if (!write_vram_section_full(w)) return 0;
    if (!device_section(w, 9, spu_snapshot_bytes, spu_snapshot_write)) return 0;
    if (!write_section(w, 10, spu_get_ram_ptr(), spu_get_ram_bytes())) return 0;
    if (!device_section(w, 11, cdrom_snapshot_bytes, cdrom_snapshot_write)) return 0;
    if (!device_section(w, 12, dma_snapshot_bytes, dma_snapshot_write)) return 0;
    if (!device_section(w, 13, sio_snapshot_bytes, sio_snapshot_write)) return 0;
    if (!device_section(w, 15, mdec_snapshot_bytes, mdec_snapshot_write)) return 0;

    // 7. Instruction cache, dirty pages, game-started flag.
    if (!device_section(w, 16, psx_icache_snapshot_bytes, psx_icache_snapshot_write)) return 0;
    if (!device_section(w, 14, dirty_ram_snapshot_bytes, dirty_ram_snapshot_write)) return 0;
    uint8_t started[4];
    fntrace_snapshot_write(started);
    return write_section_raw(w, 18, BOOT_STATE_ENCODING_RAW, started, sizeof started);
}

int boot_state_save_buffer(const CPUState* ctx, uint32_t bios_checksum, uint32_t entry_pc, uint8_t** out_data,
                           size_t* out_length)
{
    return save_buffer(ctx, bios_checksum, entry_pc, out_data, out_length, false);
}

int boot_state_save_buffer_raw(const CPUState* ctx, uint32_t bios_checksum, uint32_t entry_pc, uint8_t** out_data,
                               size_t* out_length)
{
    return save_buffer(ctx, bios_checksum, entry_pc, out_data, out_length, true);
}

// The image is completed in memory before the path is touched, so a failed snapshot leaves an
// existing file alone.
int boot_state_save(const CPUState* ctx, uint32_t bios_checksum, uint32_t entry_pc, const char* path)
{
    if (!path || !*path) return 0;
    uint8_t* data = nullptr;
    size_t length = 0;
    if (!boot_state_save_buffer(ctx, bios_checksum, entry_pc, &data, &length)) return 0;
    const bool ok = Quarrin::atomic_write_file(path, data, length);
    std::free(data);
    return ok ? 1 : 0;
}

// --- Checking and loading ------------------------------------------------------

int boot_state_image_pc(const void* image, size_t length, uint32_t* pc)
{
    // Carries the image in and the result out through the user pointer, because a lambda passed as
    // a plain function pointer cannot capture.
    struct Found {
        const uint8_t* img;
        size_t length;
        int ok;
        uint32_t pc;
    } found{static_cast<const uint8_t*>(image), length, 0, 0};
    if (pc) *pc = 0;
    if (!image || !pc || length < BOOT_STATE_HEADER_BYTES) return 0;
    boot_state_list_sections(
        image, length,
        [](const BootStateSectionInfo* s, void* user) {
            Found& f = *static_cast<Found*>(user);
            // The last CPU section is the one a load leaves in force.
            if (s->id != 1) return;
            // A compressed or wrongly sized CPU section gives 0 and a pc of 0, even when an
            // earlier one was usable. The listing has already checked that the payload lies inside
            // the image, so the read below stays in bounds.
            f.ok = s->encoding == BOOT_STATE_ENCODING_RAW && s->payload_length == kCpuBytes;
            f.pc = f.ok ? rd32(f.img + s->offset + BOOT_STATE_SECTION_HEADER_BYTES + offsetof(CPUState, pc)) : 0;
        },
        &found);
    *pc = found.pc;
    return found.ok;
}

int boot_state_check_buffer(const void* image, size_t length, uint32_t bios_checksum, uint32_t entry_pc,
                            char* reason, size_t reason_size)
{
    return check_header(static_cast<const uint8_t*>(image), length, bios_checksum, entry_pc, reason, reason_size);
}

int boot_state_validate_buffer(const void* image, size_t length, uint32_t bios_checksum, uint32_t entry_pc,
                               BootStateVerdict* verdict)
{
    BootStateVerdict v{};
    // 0 is a valid section index, so -1 stands for none.
    v.section = -1;
    const uint8_t* img = static_cast<const uint8_t*>(image);
    v.header_ok = check_header(img, length, bios_checksum, entry_pc, v.reason, sizeof v.reason);
    if (v.header_ok) {
        std::vector<Entry> entries;
        Failure f;
        // Runs the same checks as a load but drops the entries afterwards, so the machine is left
        // alone. A header mismatch fills reason; a fault found here fills rule and its position
        // instead.
        v.ok = parse_image(img, length, entries, &f, nullptr) ? 1 : 0;
        if (!v.ok) {
            v.section = f.section;
            v.section_id = f.id;
            v.offset = f.offset;
            std::snprintf(v.rule, sizeof v.rule, "%s", f.rule.c_str());
        }
    }
    if (verdict) *verdict = v;
    return v.ok;
}

// Looks at framing only: magic, version and section contents are not examined. It stops at the
// first section that does not fit, so the result can be lower than the count in the header.
uint32_t boot_state_list_sections(const void* image, size_t length, BootStateSectionFn fn, void* user)
{
    const uint8_t* img = static_cast<const uint8_t*>(image);
    if (!img || length < BOOT_STATE_HEADER_BYTES) return 0;
    const uint32_t count = rd32(img + 28);
    uint64_t off = BOOT_STATE_HEADER_BYTES;
    uint32_t listed = 0;
    // Each pass uses up at least a section header, so even an absurd count ends with the image.
    for (uint32_t i = 0; i < count && length - off >= BOOT_STATE_SECTION_HEADER_BYTES; i++) {
        const uint8_t* h = img + off;
        BootStateSectionInfo s{};
        s.index = i;
        s.id = rd32(h);
        s.encoding = rd32(h + 4);
        s.offset = off;
        s.payload_length = rd64(h + 8);
        const uint64_t at = off + BOOT_STATE_SECTION_HEADER_BYTES;
        if (s.payload_length > length - at) break;
        // For a compressed section this is the length it declares; nothing is inflated to confirm
        // it.
        s.data_length = s.encoding == BOOT_STATE_ENCODING_ZLIB && s.payload_length >= 4 ? rd32(img + at)
                                                                                       : s.payload_length;
        if (fn) fn(&s, user);
        listed++;
        off = at + s.payload_length;
    }
    return listed;
}

int boot_state_load_buffer_ex(const void* image, size_t length, uint32_t bios_checksum, uint32_t entry_pc,
                              CPUState* ctx, int* partly_applied)
{
    if (partly_applied) *partly_applied = 0;
    if (!ctx) return 0;
    const double t0 = s_clock();
    const uint8_t* img = static_cast<const uint8_t*>(image);

    // 1. The header.
    char reason[256];
    if (!check_header(img, length, bios_checksum, entry_pc, reason, sizeof reason)) {
        std::fprintf(stderr, "boot_state: reject — %s\n", reason[0] ? reason : "unknown");
        return 0;
    }

    // 2-4. Everything checked before anything changes.
    double inflate_ms = 0;
    std::vector<Entry> entries;
    // Up to this point only local data has changed, so returning leaves the guest untouched and
    // partly_applied at 0.
    if (!parse_image(img, length, entries, nullptr, &inflate_ms)) return 0;

    // 5. Apply in file order.
    double ram_ms = 0, vram_ms = 0, spuram_ms = 0, other_ms = 0;
    bool changed = false;
    for (const Entry& e : entries) {
        const double ta = s_clock();
        const int ok = apply_section(e, ctx);
        const double dt = s_clock() - ta;
        (e.id == 2 ? ram_ms : e.id == 8 ? vram_ms : e.id == 10 ? spuram_ms : other_ms) += dt;
        if (!ok) {
            // After validation only a device that cannot make room refuses; the
            // sections before it stay applied and the caller restores its copy.
            if (partly_applied) *partly_applied = changed ? 1 : 0;
            return 0;
        }
        // Skipped unknown ids do not count as a change. The refused section itself is not counted
        // either: when the very first one is refused, partly_applied stays 0.
        changed = changed || (e.id >= 1 && e.id <= 18);
    }

    // 6. After a whole restore.
    entries.clear();
    // This and the audio reset run only after every section has been applied; a refused load
    // returns before them.
    overlay_watch_invalidate_after_ram_restore();
    // The CD-audio input is not part of the SPU section: audio queued before
    // the load must not play after it.
    spu_cd_audio_reset();
    std::fprintf(stderr,
                 "savestate: load_timing read=0.0 inflate=%.1f apply_ram=%.1f apply_vram=%.1f apply_spuram=%.1f "
                 "apply_other=%.1f total=%.1f ms (file=%zu)\n",
                 inflate_ms, ram_ms, vram_ms, spuram_ms, other_ms, s_clock() - t0, length);
    return 1;
}

int boot_state_load_buffer(const void* image, size_t length, uint32_t bios_checksum, uint32_t entry_pc, CPUState* ctx)
{
    return boot_state_load_buffer_ex(image, length, bios_checksum, entry_pc, ctx, nullptr);
}

int boot_state_load_ex(const char* path, uint32_t bios_checksum, uint32_t entry_pc, CPUState* ctx,
                       int* partly_applied)
{
    // Cleared before the file is opened, so that a missing or unreadable file also reports that
    // nothing was applied.
    if (partly_applied) *partly_applied = 0;
    FILE* f = path ? std::fopen(path, "rb") : nullptr;
    if (!f) {
        std::fprintf(stderr, "boot_state: reject — missing %s\n", path ? path : "(null)");
        return 0;
    }
    // Stays -1 when the seek fails, which the next test treats like a failed ftell.
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    if (size < 0 || std::fseek(f, 0, SEEK_SET) != 0) {
        std::fclose(f);
        return 0;
    }
    // Bounds the allocation below before any byte has been read.
    if (size < BOOT_STATE_HEADER_BYTES || size > BOOT_STATE_MAX_BYTES) {
        std::fprintf(stderr, "boot_state: reject — bad size %ld for %s\n", size, path);
        std::fclose(f);
        return 0;
    }
    uint8_t* data = static_cast<uint8_t*>(std::malloc((size_t)size));
    // A failed allocation and a short read both end as 0, without an attempt to load; free accepts
    // the null pointer.
    const bool read = data && std::fread(data, 1, (size_t)size, f) == (size_t)size;
    std::fclose(f);
    const int ok = read && boot_state_load_buffer_ex(data, (size_t)size, bios_checksum, entry_pc, ctx, partly_applied);
    std::free(data);
    return ok;
}

int boot_state_load(const char* path, uint32_t bios_checksum, uint32_t entry_pc, CPUState* ctx)
{
    return boot_state_load_ex(path, bios_checksum, entry_pc, ctx, nullptr);
}

// --- Clock, capture, mirror statistics, test seam -------------------------------

double boot_state_mono_ms(void) { return s_clock(); }

// Null brings back the host clock.
void boot_state_set_clock_for_test(double (*clock_ms)(void)) { s_clock = clock_ms ? clock_ms : host_ms; }

// Arms a single capture and replaces one still waiting; a null or empty path disarms it.
void boot_state_set_capture(const char* path, uint32_t bios_checksum, uint32_t entry_pc)
{
    s_capture_path = path ? path : "";
    s_capture_checksum = bios_checksum;
    s_capture_entry_pc = entry_pc;
}

void boot_state_trigger_capture(CPUState* ctx)
{
    if (s_capture_path.empty() || !ctx) return;
    // The path is taken out before saving, so each arming produces at most one attempt, even if
    // the save fails. The explicit clear is needed because a moved-from string may hold anything.
    const std::string path = std::move(s_capture_path);
    s_capture_path.clear();
    boot_state_save(ctx, s_capture_checksum, s_capture_entry_pc, path.c_str());
}

uint32_t boot_state_last_vram_dirty_rows(void) { return s_last_vram_dirty_rows; }
int boot_state_last_vram_incremental(void) { return s_last_vram_incremental; }
void boot_state_vram_mirror_reset(void)
{
    s_last_vram_dirty_rows = 512;
    s_last_vram_incremental = 0;
}

// Arms the refusal for the next section with this id; 0 turns it off.
void boot_state_refuse_apply_for_test(uint32_t id) { s_refuse_apply_id = id; }

}  // extern "C"
