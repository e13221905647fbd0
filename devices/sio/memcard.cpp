// The memory-card store: two images in memory, each mirrored whole to its raw
// file. A card file is only ever replaced through a flushed temporary renamed
// over it, and a file that exists is never overwritten unless it was read in
// full first.
#include "devices/sio/memcard.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "platform/atomic_file.h"

namespace {

// Holds two memory-card images and keeps each in step with a raw file. Binding a slot loads its
// file, or formats and saves a new card when there is none; a file that fails the checks leaves
// the slot empty. Sector writes change only the image and mark the slot dirty, and a flush then
// writes the whole image and drops the mark only if the save succeeded. Path, presence and dirty
// state are separate: a slot can have a path and no card. The rebind calls move the path, and
// memcard_reload_bound takes the contents from the files again.
struct CardSlot {
    uint8_t image[MEMCARD_BYTES];
    std::string path;
    uint32_t present = 0;
    uint32_t dirty = 0;
    bool save_failing = false;  // the last write of the file failed (warned once)
};

CardSlot s_cards[2];

void warn_slot(uint32_t slot, const std::string& what)
{
    std::fprintf(stderr, "quarrin: WARNING: memory card %u: %s\n", slot + 1, what.c_str());
}

std::string default_path(const std::string& dir, uint32_t slot)
{
    return dir + "/card" + std::to_string(slot + 1) + ".mcd";
}

std::string parent_of(const std::string& path)
{
    // Both separators count: "saves/card1.mcd" gives "saves". A bare name or a file directly under
    // the root gives an empty string, which callers take as no directory to create.
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos || cut == 0 ? std::string() : path.substr(0, cut);
}

enum class Load { Ok, Missing, Refused };

// Reads a card file into `image` only when it is a regular file of exactly
// MEMCARD_BYTES that reads in full; otherwise `why` says what is wrong with it.
Load load_card_file(const std::string& path, uint8_t* image, std::string& why)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        // Only a file that does not exist counts as missing, because bind_slot answers that by
        // creating a new card. Any other error must be a refusal, or a card that is merely
        // unreadable would be replaced by a blank one.
        if (errno == ENOENT) return Load::Missing;
        why = "cannot read " + path + ": " + std::strerror(errno);
        return Load::Refused;
    }
    if (!S_ISREG(st.st_mode)) {
        why = path + " is not a regular file";
        return Load::Refused;
    }
    if (st.st_size != MEMCARD_BYTES) {
        why = path + " is " + std::to_string((long long)st.st_size) + " bytes, not " +
              std::to_string(MEMCARD_BYTES) + " (a raw card image)";
        return Load::Refused;
    }
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        why = "cannot read " + path + ": " + std::strerror(errno);
        return Load::Refused;
    }
    // The file is read into a separate buffer so that a failed read leaves the slot's image
    // untouched.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[MEMCARD_BYTES]);
    const size_t n = std::fread(buf.get(), 1, MEMCARD_BYTES, f);
    // The error is saved at once because the calls that follow may change errno.
    const int err = std::ferror(f) ? errno : 0;
    // One more byte is tried, to catch a file that grew after its size was checked.
    const bool longer = n == MEMCARD_BYTES && std::fgetc(f) != EOF;
    std::fclose(f);
    if (n != MEMCARD_BYTES || longer) {
        why = err ? "cannot read " + path + ": " + std::strerror(err)
                  : path + " changed size while it was read";
        return Load::Refused;
    }
    std::memcpy(image, buf.get(), MEMCARD_BYTES);
    return Load::Ok;
}

bool write_card_file(uint32_t slot, const std::string& path, const uint8_t* image)
{
    std::string err;
    if (Quarrin::atomic_write_file(path, image, MEMCARD_BYTES, &err)) {
        s_cards[slot].save_failing = false;
        return true;
    }
    // Warns once per run of failures; a successful save arms the warning again.
    if (!s_cards[slot].save_failing)
        warn_slot(slot, "cannot save (" + err + "); the card is kept in memory and written again at the next save");
    s_cards[slot].save_failing = true;
    return false;
}

void refuse(uint32_t slot, const std::string& why)
{
    warn_slot(slot, why + "; the file is left as it is and the slot stays empty");
}

void bind_slot(uint32_t slot, const std::string& path)
{
    CardSlot& c = s_cards[slot];
    // The path is kept even when the load is refused, so a later reload can try the same file
    // again.
    c.path = path;
    c.present = 0;
    c.dirty = 0;
    if (path.empty()) return;
    Quarrin::remove_stale_temporaries(path);  // a save cut short by a kill
    std::string why;
    switch (load_card_file(path, c.image, why)) {
    case Load::Ok: c.present = 1; return;
    case Load::Refused: refuse(slot, why); return;
    case Load::Missing:
        memcard_format(c.image);
        const std::string dir = parent_of(path);
        if (!dir.empty()) memcard_ensure_dir(dir.c_str());
        // A new card counts as present only if its file could be created.
        c.present = write_card_file(slot, path, c.image) ? 1 : 0;
        return;
    }
}

void xor_close(uint8_t* frame)
{
    uint8_t x = 0;
    for (int i = 0; i < 127; i++) x ^= frame[i];
    // Byte 127 makes the XOR of the whole frame zero. For the header it is 'M' ^ 'C' = 0x4D ^ 0x43
    // = 0x0E.
    frame[127] = x;
}

}  // namespace

extern "C" {

// Lays out a blank card from frame 0 upwards. Frames 1 to 15 are the free directory entries, and
// everything from frame 64 on keeps the 0xFF fill.
void memcard_format(uint8_t* image)
{
    std::memset(image, 0, MEMCARD_BYTES);
    std::memset(image + MEMCARD_FRAME_BYTES, 0xFF, MEMCARD_BYTES - MEMCARD_FRAME_BYTES);
    uint8_t* f0 = image;
    f0[0] = 'M';
    f0[1] = 'C';
    xor_close(f0);
    for (int f = 1; f <= 15; f++) {
        uint8_t* e = image + f * MEMCARD_FRAME_BYTES;
        std::memset(e, 0, MEMCARD_FRAME_BYTES);
        e[0] = 0xA0;
        e[8] = e[9] = 0xFF;
        xor_close(e);
    }
    for (int f = 16; f <= 35; f++) {
        uint8_t* e = image + f * MEMCARD_FRAME_BYTES;
        std::memset(e, 0, MEMCARD_FRAME_BYTES);
        std::memset(e, 0xFF, 4);
        e[8] = e[9] = 0xFF;
        xor_close(e);
    }
    std::memset(image + 36 * MEMCARD_FRAME_BYTES, 0, 27 * MEMCARD_FRAME_BYTES);
    // Frame 63 repeats the header, so this copy must come after the header's checksum is set.
    std::memcpy(image + 63 * MEMCARD_FRAME_BYTES, f0, MEMCARD_FRAME_BYTES);
}

// Works on an image of its own: a slot bound to the same path keeps its old contents until it is
// reloaded.
int memcard_format_file(const char* path)
{
    if (!path || !*path) return -1;
    std::unique_ptr<uint8_t[]> image(new (std::nothrow) uint8_t[MEMCARD_BYTES]);
    if (!image) return -1;
    memcard_format(image.get());
    return Quarrin::atomic_write_file(path, image.get(), MEMCARD_BYTES) ? 0 : -1;
}

int memcard_ensure_dir(const char* path)
{
    if (!path || !*path) return -1;
    std::string p(path);
    for (char& ch : p)
        if (ch == '\\') ch = '/';
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    // Creates the parents from the outside in: "a\b/c/" becomes "a/b/c" and makes "a", then "a/b",
    // then the whole path. Starting at 1 skips the leading slash of an absolute path.
    for (size_t i = 1; i < p.size(); i++) {
        if (p[i] != '/') continue;
        const std::string prefix = p.substr(0, i);
        if (prefix.size() == 2 && prefix[1] == ':') continue;  // a drive root
        mkdir(prefix.c_str(), 0755);
    }
    // The mkdir results are ignored because a directory that already exists also fails; the stat
    // below decides.
    mkdir(p.c_str(), 0755);
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}

void memcard_init_slots(const char* directory, const MemcardSlotConfig* config)
{
    // Must come first, since the loop below wipes the images, paths and dirty marks.
    memcard_flush_all();  // never lose what a previous binding still holds
    for (CardSlot& c : s_cards) {
        std::memset(c.image, 0, MEMCARD_BYTES);
        c.path.clear();
        c.present = c.dirty = 0;
        c.save_failing = false;
    }
    const std::string dir = directory ? directory : "";
    if (!dir.empty()) memcard_ensure_dir(dir.c_str());
    for (uint32_t slot = 0; slot < 2; slot++) {
        // Without a config both slots are enabled and use the default names. A configured path
        // wins over the directory, and with neither the slot stays empty.
        const int enabled = config ? (slot ? config->enabled2 : config->enabled1) : 1;
        const char* configured = config ? (slot ? config->path2 : config->path1) : nullptr;
        if (!enabled) continue;
        std::string path;
        if (configured && *configured)
            path = configured;
        else if (!dir.empty())
            path = default_path(dir, slot);
        bind_slot(slot, path);
    }
}

void memcard_init(const char* directory) { memcard_init_slots(directory, nullptr); }

int memcard_is_present(uint32_t slot) { return slot < 2 && s_cards[slot].present ? 1 : 0; }

int memcard_read_sector(uint32_t slot, uint32_t frame, uint8_t* out)
{
    if (slot > 1 || frame >= MEMCARD_FRAMES || !s_cards[slot].present || !out) return -1;
    std::memcpy(out, s_cards[slot].image + frame * MEMCARD_FRAME_BYTES, MEMCARD_FRAME_BYTES);
    return 0;
}

int memcard_write_sector(uint32_t slot, uint32_t frame, const uint8_t* data)
{
    if (slot > 1 || frame >= MEMCARD_FRAMES || !s_cards[slot].present || !data) return -1;
    std::memcpy(s_cards[slot].image + frame * MEMCARD_FRAME_BYTES, data, MEMCARD_FRAME_BYTES);
    // The file is not touched here; the change reaches it at the next flush.
    s_cards[slot].dirty = 1;
    return 0;
}

void memcard_flush(uint32_t slot)
{
    if (slot > 1) return;
    CardSlot& c = s_cards[slot];
    if (!c.dirty || c.path.empty()) return;
    // A failed save leaves the slot dirty, so the next flush tries again.
    if (write_card_file(slot, c.path, c.image)) c.dirty = 0;
}

void memcard_flush_all(void)
{
    memcard_flush(0);
    memcard_flush(1);
}

// Reads the file itself, not a slot, so unsaved changes do not show. A file that cannot be opened
// still returns 0, with opened left at zero; only a null out gives -1.
int memcard_summary_path(const char* path, MemcardSummary* out)
{
    if (!out) return -1;
    std::memset(out, 0, sizeof *out);
    out->entry_count = 15;
    if (!path) return 0;
    FILE* f = std::fopen(path, "rb");
    if (!f) return 0;
    out->opened = 1;
    std::unique_ptr<uint8_t[]> image(new uint8_t[MEMCARD_BYTES]);
    const size_t n = std::fread(image.get(), 1, MEMCARD_BYTES, f);
    std::fclose(f);
    out->bytes_read = n;
    out->valid = n == MEMCARD_BYTES && image[0] == 'M' && image[1] == 'C';
    for (uint32_t e = 1; e <= 15; e++) {
        // Stops at the first entry the file does not wholly contain, as the rest of the buffer was
        // never filled. A 300-byte file covers entry 1 (bytes 128 to 255) but not entry 2.
        if ((e + 1) * MEMCARD_FRAME_BYTES > n) break;
        // An entry is in use when its top four bits are 5: 0x51 counts, the 0xA0 of a formatted
        // card does not.
        const bool used = (image[e * MEMCARD_FRAME_BYTES] >> 4) == 5;
        out->in_use[e - 1] = used ? 1 : 0;
        out->used_entries += used ? 1 : 0;
    }
    struct stat st;
    if (stat(path, &st) == 0) out->mtime = (int64_t)st.st_mtime;
    return 0;
}

int memcard_export_raw(uint32_t slot, uint8_t* dst)
{
    if (slot > 1 || !dst || !s_cards[slot].present) return -1;
    std::memcpy(dst, s_cards[slot].image, MEMCARD_BYTES);
    return 0;
}

int memcard_import_raw(uint32_t slot, const uint8_t* src)
{
    // The slot needs a path but not a card, so an import can fill an empty slot. src must supply
    // MEMCARD_BYTES bytes.
    if (slot > 1 || !src || s_cards[slot].path.empty()) return -1;
    CardSlot& c = s_cards[slot];
    std::memcpy(c.image, src, MEMCARD_BYTES);
    c.present = 1;
    c.dirty = 1;
    memcard_flush(slot);
    // The flush returns nothing, so the dirty mark tells whether the save worked. On -1 the
    // imported card is still in memory and present.
    return c.dirty ? -1 : 0;
}

int memcard_rebind_dir(const char* directory)
{
    if (!directory || !*directory || memcard_ensure_dir(directory) != 0) return -1;
    int result = 0;
    for (uint32_t slot = 0; slot < 2; slot++) {
        CardSlot& c = s_cards[slot];
        if (!c.present && c.path.empty()) continue;
        c.path = default_path(directory, slot);
        if (!c.present) continue;
        // Marked dirty even if unchanged, because a flush skips slots without the mark and the new
        // file would not receive the image.
        c.dirty = 1;
        memcard_flush(slot);
        // A failure does not stop the loop; the other slot is still saved.
        if (c.dirty) result = -1;
    }
    return result;
}

void memcard_rebind_paths(const char* path1, const char* path2)
{
    // Changes only where later saves and reloads go. A null or empty path leaves that slot's
    // binding alone, whereas memcard_rebind_path unbinds it.
    if (path1 && *path1) s_cards[0].path = path1;
    if (path2 && *path2) s_cards[1].path = path2;
}

int memcard_rebind_path(uint32_t slot, const char* path)
{
    if (slot > 1) return -1;
    CardSlot& c = s_cards[slot];
    // Unbinding drops unsaved changes along with the card, so flush first if they matter.
    if (!path || !*path) {
        c.path.clear();
        c.present = 0;
        c.dirty = 0;
        return 0;
    }
    // Presence and image stay as they were; nothing is loaded or saved here.
    c.path = path;
    const std::string dir = parent_of(c.path);
    return dir.empty() || memcard_ensure_dir(dir.c_str()) == 0 ? 0 : -1;
}

void memcard_reload_bound(void)
{
    for (uint32_t slot = 0; slot < 2; slot++) {
        CardSlot& c = s_cards[slot];
        if (c.path.empty()) continue;
        std::string why;
        const Load r = load_card_file(c.path, c.image, why);
        if (r == Load::Refused) refuse(slot, why);
        // The file wins over memory, and changes not yet flushed are lost. Unlike bind_slot, a
        // missing file is not created: the slot just becomes empty.
        c.present = r == Load::Ok ? 1 : 0;
        c.dirty = 0;
    }
}

int memcard_debug_info(uint32_t slot, char* path_out, size_t path_size, uint8_t first_two[2], int* present,
                       int* dirty)
{
    if (slot > 1) return -1;
    const CardSlot& c = s_cards[slot];
    // Each output is optional and is filled even for an empty slot; a long path is cut to fit.
    if (path_out && path_size > 0) std::snprintf(path_out, path_size, "%s", c.path.c_str());
    if (first_two) {
        first_two[0] = c.image[0];
        first_two[1] = c.image[1];
    }
    if (present) *present = (int)c.present;
    if (dirty) *dirty = (int)c.dirty;
    return 0;
}

uint32_t memcard_debug_read_buffer(uint32_t slot, uint32_t offset, uint32_t length, uint8_t* dst)
{
    if (slot > 1 || !dst || !length || offset >= MEMCARD_BYTES || !s_cards[slot].present) return 0;
    // The offset check above keeps this subtraction from wrapping. With 10 bytes left, a request
    // for 16 copies and returns 10.
    const uint32_t n = length < MEMCARD_BYTES - offset ? length : MEMCARD_BYTES - offset;
    std::memcpy(dst, s_cards[slot].image + offset, n);
    return n;
}

}  // extern "C"
