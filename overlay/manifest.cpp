// Reader of overlay range manifests.
//
// The file is read line by line through a fixed line buffer, so a file of any
// size costs one buffer plus the records it holds; records go into an array
// that starts with room for 1024 and doubles. Every broken rule marks the
// file invalid, but reading goes on to the end of the file: nothing of an
// invalid file is ever returned.
#include "overlay/manifest.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Turns a text manifest into an array of function records, or into nothing if a rule is broken.
// parse_manifest drives the work: LineReader cuts the file into lines, Parse::line sorts them by
// their first letter and stores their fields, and Parse::acceptable judges the collected whole.
// Line order matters, since an R line extends the latest F record and an S line must precede the
// first F. man_structurally_valid tests a single record and can also be called on its own.
constexpr size_t kLineMax = 159;      // a longer line makes the file invalid
constexpr size_t kBeforeCrMax = 128;  // characters allowed before the first CR
constexpr size_t kFirstCapacity = 1024;
constexpr uint32_t kWindow = 0x800000;  // the 8 MiB RAM window

constexpr char kProvenancePrefix[] = "# quarrin overlay provenance ";
constexpr char kProvenanceHosted[] = "# quarrin overlay provenance hosted-v1";
constexpr char kProvenanceOrphan[] = "# quarrin overlay provenance orphan-v1";

// CR counts as a blank, so a record ending in CR LF still parses. LF is absent because LineReader
// removes it.
bool is_blank(unsigned char ch) { return ch == ' ' || ch == '\t' || ch == '\v' || ch == '\f' || ch == '\r'; }

int hex_value(unsigned char ch)
{
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// Drops the top three bits, so 0x80012340 and 0xA0012340 both become 0x00012340.
uint32_t phys29(uint32_t a) { return a & 0x1FFFFFFFu; }

// Buffered reading of lines: a line is everything up to an LF (not included)
// or the end of the file.
class LineReader {
public:
    explicit LineReader(FILE* f) : f_(f) {}

    // Reads the next line into line[0..kLineMax]. Returns false at the end of
    // the file (nothing left). *too_long: the line had more than kLineMax
    // characters (the rest was consumed).
    bool next(unsigned char* line, size_t* len, bool* too_long)
    {
        size_t n = 0;
        // Tells an empty line (true with length 0) from the end of the file, and lets a last line
        // without LF through. No terminator is written, so callers must go by the length.
        bool any = false;
        *too_long = false;
        for (;;) {
            const int ch = get();
            if (ch < 0) break;
            any = true;
            if (ch == '\n') break;
            if (n < kLineMax)
                line[n++] = (unsigned char)ch;
            else
                *too_long = true;
        }
        *len = n;
        return any;
    }

    // get() returns -1 for a read error as well as for the end of the file, so this must be asked
    // after the last line and before the file is closed.
    bool failed() const { return std::ferror(f_) != 0; }

private:
    int get()
    {
        if (pos_ == len_) {
            len_ = std::fread(buf_, 1, sizeof buf_, f_);
            pos_ = 0;
            if (len_ == 0) return -1;
        }
        // The buffer is unsigned, so a byte 0xFF comes back as 255 and is not mistaken for the -1
        // that ends the file.
        return buf_[pos_++];
    }

    FILE* f_;
    unsigned char buf_[4096];
    size_t pos_ = 0, len_ = 0;
};

// One hexadecimal field: blanks, then 1 to max_digits digits, then a blank or
// the end of the line.
bool read_field(const unsigned char* s, size_t len, size_t* i, int max_digits, uint64_t* out)
{
    // Works on a copy of the position, so *i and *out change only when the field is accepted.
    size_t k = *i;
    while (k < len && is_blank(s[k])) k++;
    uint64_t v = 0;
    int digits = 0;
    while (k < len && hex_value(s[k]) >= 0) {
        // Leading zeros count as digits too. With a limit of 8 the value fits 32 bits, so the
        // callers' casts lose nothing; with 16 it just fills 64.
        if (++digits > max_digits) return false;
        v = v << 4 | (uint64_t)hex_value(s[k]);
        k++;
    }
    if (digits == 0 || (k < len && !is_blank(s[k]))) return false;
    *out = v;
    *i = k;
    return true;
}

bool only_blanks(const unsigned char* s, size_t len, size_t i)
{
    for (; i < len; i++)
        if (!is_blank(s[i])) return false;
    return true;
}

// State gathered over the whole file. There is no destructor: parse_manifest either frees fns or
// hands it to its caller.
struct Parse {
    OverlayManifestFunction* fns = nullptr;
    size_t count = 0, capacity = 0;
    bool invalid = false;
    bool seen_s = false, seen_p = false;
    uint32_t segment = 0x80000000u;
    uint64_t pair = 0;
    int provenance = OVERLAY_PROVENANCE_NONE;
    int provenance_lines = 0;

    OverlayManifestFunction* append()
    {
        if (count == capacity) {
            const size_t cap = capacity ? capacity * 2 : kFirstCapacity;
            if (cap < capacity || cap > SIZE_MAX / sizeof(OverlayManifestFunction)) return nullptr;
            // On failure the old block stays in fns with count unchanged, so it can still be
            // freed. On success the block may move, so a record pointer holds only until the next
            // append.
            void* p = std::realloc(fns, cap * sizeof(OverlayManifestFunction));
            if (!p) return nullptr;
            fns = (OverlayManifestFunction*)p;
            capacity = cap;
        }
        OverlayManifestFunction* f = &fns[count++];
        std::memset(f, 0, sizeof *f);
        return f;
    }

    void provenance_line(const unsigned char* s, size_t len)
    {
        // The tolerated CR before the LF is not part of the text.
        if (len && s[len - 1] == '\r') len--;
        auto is = [&](const char* text) { return len == std::strlen(text) && std::memcmp(s, text, len) == 0; };
        provenance_lines++;
        // A second provenance line gives BAD even when it repeats the first. That does not
        // invalidate the file; the value is passed on for the caller to judge.
        if (provenance_lines > 1)
            provenance = OVERLAY_PROVENANCE_BAD;
        else if (is(kProvenanceHosted))
            provenance = OVERLAY_PROVENANCE_HOSTED;
        else if (is(kProvenanceOrphan))
            provenance = OVERLAY_PROVENANCE_ORPHAN;
        else
            provenance = OVERLAY_PROVENANCE_BAD;
    }

    void line(const unsigned char* s, size_t len)
    {
        size_t before_cr = len;
        for (size_t k = 0; k < len; k++) {
            // Applies to comment lines too: one NUL or non-ASCII byte anywhere rejects the file.
            if (s[k] == 0 || s[k] >= 0x80) {
                invalid = true;
                return;
            }
            if (s[k] == '\r' && before_cr == len) before_cr = k;
        }
        if (before_cr > kBeforeCrMax) {
            invalid = true;
            return;
        }
        const size_t plen = sizeof kProvenancePrefix - 1;
        // Tested before the record letters, since a line starting with '#' would otherwise be
        // skipped as a comment. An indented provenance line does not match and is skipped.
        if (len >= plen && std::memcmp(s, kProvenancePrefix, plen) == 0) {
            provenance_line(s, len);
            return;
        }
        size_t i = 0;
        while (i < len && is_blank(s[i])) i++;
        if (i == len) return;
        const unsigned char kind = s[i];
        // The letter must stand alone: "Free text" is ignored, but a bare "F" counts as a record
        // and fails for lack of fields.
        if ((kind != 'S' && kind != 'P' && kind != 'F' && kind != 'R') || (i + 1 < len && !is_blank(s[i + 1])))
            return;  // not a record: a comment or other text
        i++;
        uint64_t a = 0, b = 0;
        switch (kind) {
        case 'S':
            if (!read_field(s, len, &i, 8, &a) || !only_blanks(s, len, i) || seen_s || count != 0 ||
                (a != 0x00000000u && a != 0x80000000u && a != 0xA0000000u)) {
                invalid = true;
                return;
            }
            seen_s = true;
            segment = (uint32_t)a;
            return;
        case 'P':
            if (!read_field(s, len, &i, 16, &a) || !only_blanks(s, len, i) || seen_p) {
                invalid = true;
                return;
            }
            seen_p = true;
            pair = a;
            return;
        case 'F': {
            // With segment 0x80000000, entry 0x80010000 passes and 0xA0010000 invalidates the
            // file. S cannot follow an F, so all entries share one segment.
            if (!read_field(s, len, &i, 8, &a) || !read_field(s, len, &i, 8, &b) || !only_blanks(s, len, i) ||
                ((uint32_t)a & 0xE0000000u) != segment) {
                invalid = true;
                return;
            }
            OverlayManifestFunction* f = append();
            if (!f) {
                invalid = true;
                return;
            }
            f->entry = (uint32_t)a;
            f->crc = (uint32_t)b;
            f->valid = 1;
            return;
        }
        default: {  // 'R'
            if (!read_field(s, len, &i, 8, &a) || !read_field(s, len, &i, 8, &b) || !only_blanks(s, len, i)) {
                invalid = true;
                return;
            }
            // The fields were checked first, so a malformed R invalidates the file even here.
            if (count == 0) return;  // before the first F a range belongs to nothing
            OverlayManifestFunction* f = &fns[count - 1];
            if (b == 0 || f->range_count == OVERLAY_MANIFEST_MAX_RANGES) {
                invalid = true;
                return;
            }
            f->range_start[f->range_count] = (uint32_t)a;
            f->range_length[f->range_count] = (uint32_t)b;
            f->range_count++;
            return;
        }
        }
    }

    // The rules that hold for the file as a whole.
    bool acceptable() const
    {
        if (invalid || count == 0 || !man_structurally_valid(&fns[count - 1])) return false;
        for (size_t k = 0; k < count; k++) {
            const OverlayManifestFunction& f = fns[k];
            if (f.range_count == 0) return false;
            const uint32_t e = phys29(f.entry);
            bool inside = false;
            for (int r = 0; r < f.range_count; r++) {
                const uint32_t s = phys29(f.range_start[r]);
                // The sum is 64-bit so that a huge length cannot wrap. Start 0x7FFFFC with length
                // 4 ends at 0x800000 and passes; length 8 fails.
                const uint64_t end = (uint64_t)s + f.range_length[r];
                if (s > kWindow - 1 || end > kWindow) return false;
                if (e >= s && e < end) inside = true;
            }
            if (!inside) return false;
        }
        // Sorting a copy brings equal entries together and leaves the records in file order.
        uint32_t* entries = (uint32_t*)std::malloc(count * sizeof(uint32_t));
        if (!entries) return false;
        for (size_t k = 0; k < count; k++) entries[k] = phys29(fns[k].entry);
        std::sort(entries, entries + count);
        const bool unique = std::adjacent_find(entries, entries + count) == entries + count;
        std::free(entries);
        return unique;
    }
};

}  // namespace

extern "C" {

// Only count is required among the outputs. Those given get defaults first, so a failure leaves
// count 0 and no pair. The returned array belongs to the caller and is released with free.
OverlayManifestFunction* parse_manifest(const char* path, int* count, uint64_t* pair_id, int* has_pair,
                                        int* provenance, uint32_t* segment)
{
    if (count) *count = 0;
    if (pair_id) *pair_id = 0;
    if (has_pair) *has_pair = 0;
    if (provenance) *provenance = OVERLAY_PROVENANCE_NONE;
    if (segment) *segment = 0x80000000u;
    if (!path || !count) return nullptr;
    FILE* f = std::fopen(path, "rb");
    if (!f) return nullptr;
    Parse p;
    LineReader reader(f);
    unsigned char line[kLineMax + 1];
    size_t len = 0;
    bool too_long = false;
    while (reader.next(line, &len, &too_long)) {
        if (too_long)
            p.invalid = true;
        else
            p.line(line, len);
    }
    const bool read_failed = reader.failed();
    std::fclose(f);
    if (read_failed || p.count > (size_t)INT32_MAX || !p.acceptable()) {
        std::free(p.fns);
        return nullptr;
    }
    *count = (int)p.count;
    if (pair_id) *pair_id = p.seen_p ? p.pair : 0;
    // Separates a pair id of 0 in the file from no P line.
    if (has_pair) *has_pair = p.seen_p ? 1 : 0;
    if (provenance) *provenance = p.provenance;
    if (segment) *segment = p.segment;
    return p.fns;
}

int man_structurally_valid(const OverlayManifestFunction* fn)
{
    if (!fn || !fn->valid || fn->range_count < 1 || fn->range_count > OVERLAY_MANIFEST_MAX_RANGES) return 0;
    const uint32_t seg = fn->entry & 0xE0000000u;
    if (seg != 0x00000000u && seg != 0x80000000u && seg != 0xA0000000u) return 0;
    const uint32_t e = phys29(fn->entry);
    if (e >= kWindow || (e & 3)) return 0;
    bool entry_inside = false;
    for (int r = 0; r < fn->range_count; r++) {
        const uint32_t s = fn->range_start[r], n = fn->range_length[r];
        // Ranges must be word-aligned and written in 0x80000000 form, even when the entry uses
        // another segment.
        if (s < 0x80000000u || s > 0x807FFFFFu || (s & 3) || n < 4 || (n & 3)) return 0;
        const uint64_t end = (uint64_t)(s - 0x80000000u) + n;
        if (end > kWindow) return 0;
        for (int q = 0; q < r; q++) {
            const uint64_t qs = fn->range_start[q], qe = qs + fn->range_length[q];
            // Ends are exclusive, so ranges may touch: 0x80010000 with length 0x10 and 0x80010010
            // do not overlap.
            if ((uint64_t)s < qe && qs < (uint64_t)s + n) return 0;
        }
        const uint32_t off = s - 0x80000000u;
        // The whole entry word must lie in one range, not just its first byte.
        if (e >= off && (uint64_t)e + 4 <= end) entry_inside = true;
    }
    return entry_inside ? 1 : 0;
}

}
