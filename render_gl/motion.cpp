// Motion sets: capture, pairing and blending of guest-memory object values
// between two guest frames.
#include "render_gl/motion.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "mods/guest_api.h"

namespace {

// Captures values at guest addresses into two alternating generations and interpolates between
// them. The order per frame is psx_motion_begin, which swaps generations, psx_motion_track for
// each value, psx_motion_prepare, which sorts and pairs, then psx_motion_apply to write blends to
// guest memory or psx_motion_blend_at to fetch one. Pairs are indices into the sorted generations,
// so a new begin discards them. Rotation entries use 4096 for 1.0 and angles use 4096 units per
// turn.
constexpr double kPi = 3.14159265358979323846;

// The unused parts of v and t stay zero for types that need fewer values. The order field is the
// tracking position and breaks ties when one address and type is tracked twice.
struct Entry {
    uint32_t addr, key, order;
    uint8_t type, pad[3];
    int32_t v[9];  // rotation entries, three vector values or one word
    int32_t t[3];  // translation of the matrix types
};
static_assert(sizeof(Entry) == 64, "entries are 64 bytes");

// The indices count in sorted order, so both generations must be sorted before a pair is made.
struct Pair {
    uint32_t prev, cur;  // indices into the previous and current generation
};

// The array holds up to the set's capacity; count says how much is in use. A generation accepts
// entries only while open, and each new entry clears sorted.
struct Generation {
    Entry* e;
    uint32_t count, frame_id, open, sorted;
};

// Every guest access here goes through this table, so replacing it redirects both capture and
// write-back.
PsxMotionMemory s_mem = {psx_mod_read_half, psx_mod_read_word, psx_mod_write_half, psx_mod_write_word};

// The casts extend the sign of the low 16 bits: 0xFFFF reads as -1.
int32_t rd_i16(uint32_t a) { return (int16_t)(uint16_t)s_mem.read_half(a); }
int32_t rd_i32(uint32_t a) { return (int32_t)s_mem.read_word(a); }

// Nearest integer, halves away from zero.
int32_t rnd(double v) { return (int32_t)std::lround(v); }

bool type_ok(uint32_t type) { return type >= 1 && type <= 7; }
// Type 1 is a rotation with a translation, type 7 a rotation alone. Type 2 has the layout of type
// 1, but just its translation is blended and written.
bool is_matrix(uint8_t type) { return type == 1 || type == 2 || type == 7; }

void read_entry(Entry& e)
{
    std::memset(e.v, 0, sizeof e.v);
    std::memset(e.t, 0, sizeof e.t);
    const uint32_t a = e.addr;
    switch (e.type) {
    case 1:
    case 2:
    case 7:
        for (int i = 0; i < 9; ++i) e.v[i] = rd_i16(a + 2u * i);
        // Nine halfwords take 18 bytes and two bytes of padding follow, so the translation words
        // start at byte 20.
        if (e.type != 7)
            for (int i = 0; i < 3; ++i) e.t[i] = rd_i32(a + 20u + 4u * i);
        break;
    case 3:
        for (int i = 0; i < 3; ++i) e.v[i] = rd_i32(a + 4u * i);
        break;
    case 4:
    case 5:
        // Vectors (4) and angles (5) share this layout and differ later, in blending, plausibility
        // and the mask used on writing.
        for (int i = 0; i < 3; ++i) e.v[i] = rd_i16(a + 2u * i);
        break;
    case 6: e.v[0] = rd_i32(a); break;
    }
}

// Address, then type, then insertion order, all unsigned.
bool entry_cmp(const Entry& a, const Entry& b)
{
    if (a.addr != b.addr) return a.addr < b.addr;
    if (a.type != b.type) return a.type < b.type;
    return a.order < b.order;
}

bool same_slot(const Entry& a, const Entry& b) { return a.addr == b.addr && a.type == b.type; }

// Sorts and keeps, of entries with one address and type, the last tracked.
void sort_collapse(Generation& g)
{
    if (g.sorted) return;
    std::sort(g.e, g.e + g.count, entry_cmp);
    uint32_t n = 0;
    for (uint32_t i = 0; i < g.count; ++i) {
        // Equal slots are neighbours in ascending order, so overwriting keeps the latest: of
        // orders 2 and 5, entry 5 remains. This leaves each slot unique, which the merge and the
        // binary search rely on.
        if (n > 0 && same_slot(g.e[n - 1], g.e[i]))
            g.e[n - 1] = g.e[i];
        else
            g.e[n++] = g.e[i];
    }
    g.count = n;
    g.sorted = 1;
}

// --- rotations ---------------------------------------------------------------------------

// Rows of length 4,096 +- 4 % and pairwise dot products within 0.04 x 4,096^2.
bool orthonormal(const int32_t* m)
{
    for (int r = 0; r < 3; ++r) {
        const double x = m[3 * r], y = m[3 * r + 1], z = m[3 * r + 2];
        const double len = std::sqrt(x * x + y * y + z * z);
        if (std::fabs(len - 4096.0) > 163.84) return false;
    }
    for (int a = 0; a < 3; ++a)
        for (int b = a + 1; b < 3; ++b) {
            // The products are formed in double because three products of 16-bit values can exceed
            // a 32-bit integer.
            const double dot = (double)m[3 * a] * m[3 * b] + (double)m[3 * a + 1] * m[3 * b + 1] +
                               (double)m[3 * a + 2] * m[3 * b + 2];
            if (std::fabs(dot) > 671088.64) return false;
        }
    return true;
}

// (w, x, y, z), normalised.
void to_quat(const int32_t* mi, double* q)
{
    double m[9];
    for (int i = 0; i < 9; ++i) m[i] = mi[i] / 4096.0;
    const double trace = m[0] + m[4] + m[8];
    double w, x, y, z;
    // Each branch derives first a component that is large enough to divide by, w for a positive
    // trace, else the one of the largest diagonal entry. The identity has trace 3, so s is 4 and w
    // is 1.
    if (trace > 0) {
        const double s = 2.0 * std::sqrt(trace + 1.0);
        w = s / 4;
        x = (m[7] - m[5]) / s;
        y = (m[2] - m[6]) / s;
        z = (m[3] - m[1]) / s;
    } else if (m[0] > m[4] && m[0] > m[8]) {
        const double s = 2.0 * std::sqrt(1.0 + m[0] - m[4] - m[8]);
        w = (m[7] - m[5]) / s;
        x = s / 4;
        y = (m[1] + m[3]) / s;
        z = (m[2] + m[6]) / s;
    } else if (m[4] > m[8]) {
        const double s = 2.0 * std::sqrt(1.0 + m[4] - m[0] - m[8]);
        w = (m[2] - m[6]) / s;
        x = (m[1] + m[3]) / s;
        y = s / 4;
        z = (m[5] + m[7]) / s;
    } else {
        const double s = 2.0 * std::sqrt(1.0 + m[8] - m[0] - m[4]);
        w = (m[3] - m[1]) / s;
        x = (m[2] + m[6]) / s;
        y = (m[5] + m[7]) / s;
        z = s / 4;
    }
    // The input may be off by the tolerance of orthonormal, so the result is scaled to unit
    // length, as the dot products and from_quat need.
    const double n = std::sqrt(w * w + x * x + y * y + z * z);
    q[0] = w / n;
    q[1] = x / n;
    q[2] = y / n;
    q[3] = z / n;
}

int32_t fixed_entry(double v)
{
    // Clamping before rounding keeps the value in a signed halfword; 1.0 becomes 4096.
    const double s = std::clamp(v * 4096.0, -32768.0, 32767.0);
    return rnd(s);
}

// Expects a unit quaternion and writes rows in the order to_quat reads them: (1, 0, 0, 0) gives
// 4096 on the diagonal and 0 elsewhere.
void from_quat(const double* q, int32_t* m)
{
    const double w = q[0], x = q[1], y = q[2], z = q[3];
    const double r[9] = {1 - 2 * (y * y + z * z), 2 * (x * y - w * z),     2 * (x * z + w * y),
                         2 * (x * y + w * z),     1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
                         2 * (x * z - w * y),     2 * (y * z + w * x),     1 - 2 * (x * x + y * y)};
    for (int i = 0; i < 9; ++i) m[i] = fixed_entry(r[i]);
}

double quat_dot(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3]; }

// Half the angle between two orthonormal rotations.
double half_angle(const int32_t* a, const int32_t* b)
{
    double qa[4], qb[4];
    to_quat(a, qa);
    to_quat(b, qb);
    // A quaternion and its negative are the same rotation, hence the absolute value. The minimum
    // stops rounding from passing acos a value above 1. A turn of 90 degrees gives a quarter of
    // pi.
    return std::acos(std::min(1.0, std::fabs(quat_dot(qa, qb))));
}

bool entries_within(const int32_t* a, const int32_t* b, int32_t limit)
{
    for (int i = 0; i < 9; ++i)
        if (std::llabs((long long)b[i] - a[i]) > limit) return false;
    return true;
}

// On failure out is b.
bool blend_rotation(const int32_t* a, const int32_t* b, double t, double maximum, int32_t* out)
{
    // The limit is the full angle in radians. After the sign flip below theta is at most half of
    // pi, so the default of pi refuses no rotation.
    if (maximum <= 0) maximum = kPi;
    if (orthonormal(a) && orthonormal(b)) {
        double qa[4], qb[4];
        to_quat(a, qa);
        to_quat(b, qb);
        double dot = quat_dot(qa, qb);
        // Negating one quaternion keeps its rotation but makes the blend take the shorter way
        // round.
        if (dot < 0) {
            for (double& c : qb) c = -c;
            dot = -dot;
        }
        const double theta = std::acos(std::min(1.0, dot));
        if (2.0 * theta > maximum) {
            std::memcpy(out, b, 9 * sizeof(int32_t));
            return false;
        }
        double wa = 1.0 - t, wb = t;
        // For nearly equal rotations the sine ratios approach 0 over 0, so the linear weights
        // stay: t 0.25 gives 0.75 and 0.25.
        if (theta > 1e-6) {
            const double s = std::sin(theta);
            wa = std::sin((1.0 - t) * theta) / s;
            wb = std::sin(t * theta) / s;
        }
        double q[4];
        for (int i = 0; i < 4; ++i) q[i] = wa * qa[i] + wb * qb[i];
        const double n = std::sqrt(quat_dot(q, q));
        for (double& c : q) c /= n;
        from_quat(q, out);
        return true;
    }
    // Matrices that are not pure rotations, such as scaled ones, are blended entry by entry,
    // provided no entry changes by more than 4096, that is 1.0.
    if (!entries_within(a, b, 4096)) {
        std::memcpy(out, b, 9 * sizeof(int32_t));
        return false;
    }
    for (int i = 0; i < 9; ++i) out[i] = rnd(a[i] + (double)(b[i] - a[i]) * t);
    return true;
}

// The difference is taken in double, so distant 32-bit values do not overflow. From 10 to -5 at
// 0.5 the result is 2.5, rounded to 3.
int32_t lerp(int32_t a, int32_t b, double t) { return rnd(a + ((double)b - a) * t); }

double distance3(const int32_t* a, const int32_t* b)
{
    double s = 0;
    for (int i = 0; i < 3; ++i) {
        const double d = (double)b[i] - a[i];
        s += d * d;
    }
    return std::sqrt(s);
}

int32_t wrap_angle(int32_t d)
{
    // Gives the shortest signed turn: from 4000 to 100 the difference -3900 becomes 196, and the
    // reverse gives -196. Exactly half a turn stays 2048.
    d &= 0xFFF;
    return d > 2048 ? d - 4096 : d;
}

void blend_entry(const Entry& p, const Entry& c, double t, Entry& out)
{
    // Starting from the current entry supplies address and type, and leaves what is not blended,
    // such as the rotation of type 2, at its current value.
    out = c;
    switch (c.type) {
    case 1:
    // The limit of a full turn refuses nothing here, because plausible has already applied the
    // caller's limit during pairing.
    case 7: blend_rotation(p.v, c.v, t, 2.0 * kPi, out.v); break;
    case 5:
        // The sum may leave the range of one turn: 4000 plus half of 196 is 4098, which
        // write_entry masks to 2.
        for (int i = 0; i < 3; ++i) out.v[i] = rnd(p.v[i] + wrap_angle(c.v[i] - p.v[i]) * t);
        break;
    case 3:
    case 4:
        for (int i = 0; i < 3; ++i) out.v[i] = lerp(p.v[i], c.v[i], t);
        break;
    case 6: out.v[0] = lerp(p.v[0], c.v[0], t); break;
    }
    if (c.type == 1 || c.type == 2)
        for (int i = 0; i < 3; ++i) out.t[i] = lerp(p.t[i], c.t[i], t);
}

// Tells whether the change between two entries looks like motion rather than a jump. The travel is
// a distance for translations and vectors and a plain difference for type 6.
bool plausible(const Entry& p, const Entry& c, double travel, double max_rotation)
{
    switch (c.type) {
    case 1:
    case 2:
        if (distance3(p.t, c.t) > travel) return false;
        if (c.type == 2) return true;
        [[fallthrough]];
    case 7:
        if (orthonormal(p.v) && orthonormal(c.v))
            return 2.0 * half_angle(p.v, c.v) <= (max_rotation <= 0 ? kPi : max_rotation);
        // The same bound as the entry-wise path of blend_rotation, so a pair accepted here can
        // also be blended there.
        return entries_within(p.v, c.v, 4096);
    case 3:
    case 4: return distance3(p.v, c.v) <= travel;
    case 5: {
        // Radians become angle units: half of pi gives 1024. Without a limit 2048 accepts
        // everything, as wrap_angle returns nothing larger in size.
        const double limit = max_rotation <= 0 ? 2048.0 : max_rotation * 4096.0 / (2.0 * kPi);
        for (int i = 0; i < 3; ++i)
            if (std::abs(wrap_angle(c.v[i] - p.v[i])) > limit) return false;
        return true;
    }
    case 6: return std::fabs((double)c.v[0] - p.v[0]) <= travel;
    }
    return false;
}

void to_matrix(const Entry& e, PSXMotionMatrix* m)
{
    for (int i = 0; i < 9; ++i) m->m[i] = (int16_t)e.v[i];
    m->pad = 0;
    for (int i = 0; i < 3; ++i) m->t[i] = e.t[i];
}

void export_value(const Entry& e, void* out)
{
    if (is_matrix(e.type)) {
        PSXMotionMatrix m;
        to_matrix(e, &m);
        std::memcpy(out, &m, sizeof m);
    } else {
        // Halfword types are exported as 32-bit integers too, so the caller's buffer needs a
        // PSXMotionMatrix, three words or, for type 6, one word.
        std::memcpy(out, e.v, (e.type == 6 ? 1 : 3) * sizeof(int32_t));
    }
}

void write_entry(const Entry& e)
{
    const uint32_t a = e.addr;
    switch (e.type) {
    case 3:
        for (int i = 0; i < 3; ++i) s_mem.write_word(a + 4u * i, (uint32_t)e.v[i]);
        break;
    case 4:
        for (int i = 0; i < 3; ++i) s_mem.write_half(a + 2u * i, (uint32_t)e.v[i] & 0xFFFF);
        break;
    case 5:
        for (int i = 0; i < 3; ++i) s_mem.write_half(a + 2u * i, (uint32_t)e.v[i] & 0xFFF);
        break;
    case 6: s_mem.write_word(a, (uint32_t)e.v[0]); break;
    case 7:
        for (int i = 0; i < 9; ++i) s_mem.write_half(a + 2u * i, (uint32_t)e.v[i] & 0xFFFF);
        break;
    case 1:
    case 2: {
        PSXMotionMatrix m;
        to_matrix(e, &m);
        // Type 2 leaves the rotation in guest memory untouched.
        psx_motion_write_matrix(a, &m, e.type == 1);
        break;
    }
    }
}

}  // namespace

// One generation is current and the other, current ^ 1, is the previous. The set owns the three
// arrays, each of capacity elements; one pair per current entry at most means the pairs cannot
// outgrow theirs.
struct PSXMotionSet {
    uint32_t capacity;
    Generation gen[2];
    uint32_t current;
    uint32_t previous_valid;
    Pair* pairs;  // ordered by current index
    uint32_t pair_count;
    uint32_t gap;
};

extern "C" {

uint32_t psx_motion_identity(uint32_t a, uint32_t b, uint32_t c)
{
    // FNV-1a over the twelve bytes of the arguments, low byte first, so the result does not depend
    // on the host's byte order.
    uint32_t h = 2166136261u;
    for (uint32_t v : {a, b, c})
        for (int i = 0; i < 4; ++i) {
            h ^= (v >> (8 * i)) & 0xFF;
            h *= 16777619u;
        }
    return h;
}

PSXMotionSet* psx_motion_set_create(uint32_t capacity)
{
    if (capacity == 0) return nullptr;
    // Value initialisation nulls the pointers, so the destroy call below works after a partial
    // allocation.
    PSXMotionSet* s = new (std::nothrow) PSXMotionSet{};
    if (!s) return nullptr;
    s->capacity = capacity;
    s->gen[0].e = static_cast<Entry*>(std::calloc(capacity, sizeof(Entry)));
    s->gen[1].e = static_cast<Entry*>(std::calloc(capacity, sizeof(Entry)));
    s->pairs = static_cast<Pair*>(std::calloc(capacity, sizeof(Pair)));
    if (!s->gen[0].e || !s->gen[1].e || !s->pairs) {
        psx_motion_set_destroy(s);
        return nullptr;
    }
    return s;
}

void psx_motion_set_destroy(PSXMotionSet* set)
{
    if (!set) return;
    std::free(set->gen[0].e);
    std::free(set->gen[1].e);
    std::free(set->pairs);
    delete set;
}

void psx_motion_invalidate(PSXMotionSet* set)
{
    if (!set) return;
    // Closing both generations makes psx_motion_track return 0 until the next begin, and that
    // begin finds no valid previous frame, so nothing is blended across the break.
    for (Generation& g : set->gen) g.count = g.open = 0;
    set->previous_valid = 0;
    set->pair_count = set->gap = 0;
}

void psx_motion_begin(PSXMotionSet* set, uint32_t frame_id)
{
    if (!set) return;
    // Must be read before the swap, while current still names the generation that becomes the
    // previous one.
    set->previous_valid = set->gen[set->current].open;
    set->current ^= 1;
    Generation& g = set->gen[set->current];
    g.count = 0;
    g.open = 1;
    g.sorted = 0;
    g.frame_id = frame_id;
    // The old pairs index the generation that is about to be overwritten.
    set->pair_count = set->gap = 0;
}

int psx_motion_track(PSXMotionSet* set, uint32_t type, uint32_t addr, uint32_t key)
{
    if (!set || !type_ok(type)) return 0;
    Generation& g = set->gen[set->current];
    // Entries past the capacity are refused with 0 and those already tracked are kept.
    if (!g.open || g.count >= set->capacity) return 0;
    Entry& e = g.e[g.count];
    e = Entry{};
    e.addr = addr;
    e.key = key;
    e.order = g.count;
    e.type = (uint8_t)type;
    // The value is read from guest memory during the call, so the object must already be in its
    // state for this frame.
    read_entry(e);
    ++g.count;
    g.sorted = 0;
    return 1;
}

uint32_t psx_motion_prepare(PSXMotionSet* set, const PSXMotionLimits* limits, PSXMotionStats* stats)
{
    PSXMotionStats st{};
    if (!set || !set->gen[set->current].open) {
        if (stats) *stats = st;
        return 0;
    }
    Generation& cur = set->gen[set->current];
    Generation& prev = set->gen[set->current ^ 1];
    sort_collapse(cur);
    set->pair_count = set->gap = 0;
    st.entries = cur.count;

    // Unsigned subtraction survives a wrapping counter: 1 after 0xFFFFFFFF gives 2. A frame id
    // that goes back gives a huge gap, which the limit of 8 refuses.
    const uint32_t gap = cur.frame_id - prev.frame_id;
    const bool pairing = set->previous_valid && prev.open && prev.frame_id != cur.frame_id && gap <= 8;
    if (!pairing) {
        st.unmatched = cur.count;
        if (stats) *stats = st;
        return 0;
    }
    set->gap = gap;
    sort_collapse(prev);
    const double max_travel = limits ? limits->max_travel : 0;
    const double max_rotation = limits ? limits->max_rotation : 0;
    // The limit is per frame: 100 over a gap of 3 allows 300. Zero or less, or no limits at all,
    // means unlimited travel.
    const double travel = max_travel > 0 ? max_travel * gap : INFINITY;

    uint32_t j = 0;
    for (uint32_t i = 0; i < cur.count; ++i) {
        const Entry& c = cur.e[i];
        // Both arrays are sorted by address and type, so one forward walk finds every match and j
        // never moves back.
        while (j < prev.count && (prev.e[j].addr < c.addr || (prev.e[j].addr == c.addr && prev.e[j].type < c.type)))
            ++j;
        // A different key at the same address and type means another object now lives there, so
        // the two values must not be blended.
        if (j >= prev.count || !same_slot(prev.e[j], c) || prev.e[j].key != c.key) {
            ++st.unmatched;
            continue;
        }
        if (!plausible(prev.e[j], c, travel, max_rotation)) {
            ++st.rejected;
            continue;
        }
        // Since i rises, the pairs end up ordered by current index, which the search in
        // psx_motion_blend_at requires.
        set->pairs[set->pair_count++] = Pair{j, i};
    }
    st.pairs = set->pair_count;
    st.gap = gap;
    if (stats) *stats = st;
    return set->pair_count;
}

void psx_motion_apply(PSXMotionSet* set, double t)
{
    if (!set || set->pair_count == 0) return;
    const Generation& cur = set->gen[set->current];
    const Generation& prev = set->gen[set->current ^ 1];
    // Blends come from the captured values, not from guest memory, so the call can be repeated
    // with another t. Entries without a pair are not written.
    for (uint32_t k = 0; k < set->pair_count; ++k) {
        Entry out;
        blend_entry(prev.e[set->pairs[k].prev], cur.e[set->pairs[k].cur], t, out);
        write_entry(out);
    }
}

// Returns 1 for a blended value, 0 for the current value when the entry has no pair, and -1 when
// nothing is exported.
int psx_motion_blend_at(PSXMotionSet* set, uint32_t type, uint32_t addr, double t, void* out)
{
    if (!set || !out || !type_ok(type)) return -1;
    const Generation& cur = set->gen[set->current];
    if (!cur.open) return -1;
    // Before sorting, the newest entry is searched from the end, the same one sort_collapse would
    // keep.
    if (!cur.sorted) {
        for (uint32_t i = cur.count; i-- > 0;)
            if (cur.e[i].addr == addr && cur.e[i].type == type) {
                export_value(cur.e[i], out);
                return 0;
            }
        return -1;
    }
    Entry probe{};
    probe.addr = addr;
    probe.type = (uint8_t)type;
    const Entry* end = cur.e + cur.count;
    // The order field is left out of this comparison because a slot occurs once after collapsing.
    const Entry* it = std::lower_bound((const Entry*)cur.e, end, probe, [](const Entry& a, const Entry& b) {
        return a.addr != b.addr ? a.addr < b.addr : a.type < b.type;
    });
    if (it == end || !same_slot(*it, probe)) return -1;
    const uint32_t index = (uint32_t)(it - cur.e);
    const Pair* pairs_end = set->pairs + set->pair_count;
    const Pair* p = std::lower_bound((const Pair*)set->pairs, pairs_end, index,
                                     [](const Pair& pair, uint32_t i) { return pair.cur < i; });
    if (p == pairs_end || p->cur != index) {
        export_value(*it, out);
        return 0;
    }
    Entry blended;
    blend_entry(set->gen[set->current ^ 1].e[p->prev], *it, t, blended);
    export_value(blended, out);
    return 1;
}

void psx_motion_read_matrix(uint32_t addr, PSXMotionMatrix* out)
{
    if (!out) return;
    for (int i = 0; i < 9; ++i) out->m[i] = (int16_t)rd_i16(addr + 2u * i);
    out->pad = 0;
    for (int i = 0; i < 3; ++i) out->t[i] = rd_i32(addr + 20u + 4u * i);
}

void psx_motion_write_matrix(uint32_t addr, const PSXMotionMatrix* m, int write_rotation)
{
    if (!m) return;
    // With write_rotation 0 just the translation is written; the two padding bytes are left alone
    // in either case.
    if (write_rotation)
        for (int i = 0; i < 9; ++i) s_mem.write_half(addr + 2u * i, (uint16_t)m->m[i]);
    for (int i = 0; i < 3; ++i) s_mem.write_word(addr + 20u + 4u * i, (uint32_t)m->t[i]);
}

int psx_motion_blend_matrix(const PSXMotionMatrix* a, const PSXMotionMatrix* b, double t, double max_rotation,
                            PSXMotionMatrix* out)
{
    if (!a || !b || !out) return 0;
    int32_t ra[9], rb[9], r[9];
    for (int i = 0; i < 9; ++i) {
        ra[i] = a->m[i];
        rb[i] = b->m[i];
    }
    const bool ok = blend_rotation(ra, rb, t, max_rotation, r);
    // The result is built in a local, so out may be the same object as a or b. If the rotation is
    // refused, all of b is returned, translation included, with 0.
    PSXMotionMatrix res = *b;
    for (int i = 0; i < 9; ++i) res.m[i] = (int16_t)r[i];
    if (ok)
        for (int i = 0; i < 3; ++i) res.t[i] = lerp(a->t[i], b->t[i], t);
    *out = res;
    return ok ? 1 : 0;
}

void psx_motion_set_memory_for_tests(const PsxMotionMemory* memory)
{
    // A null pointer restores the normal guest accessors.
    s_mem = memory ? *memory
                   : PsxMotionMemory{psx_mod_read_half, psx_mod_read_word, psx_mod_write_half, psx_mod_write_word};
}

}
