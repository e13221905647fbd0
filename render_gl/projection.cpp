// Projection capture and replay over the GTE's RTPS/RTPT hook.
#include "render_gl/projection.h"

#include <cstring>
#include <new>
#include <vector>

#include "cpu/gte.h"
#include "render_gl/motion.h"
#include "runtime/cpu_state.h"
#include "runtime/cycles.h"

namespace {

// Records the matrix and input vectors of perspective transform commands during a guest frame,
// then swaps in a blended matrix when the same command runs again inside a render pass. A frame
// goes through capture begin, psx_projection_command for each hooked command, and capture end,
// which pairs the records with the previous frame's; replays may follow. Histories sit in a linked
// list, but only the active one receives commands. Its index serves the previous frame during
// pairing and the current frame during replay.
constexpr uint32_t kMaxCapacity = 262144;
constexpr double kReplayMaxRotation = 1.2;  // radians

struct Projection {
    uint64_t key;
    uint32_t v[6];  // VXY0, VZ0, VXY1, VZ1, VXY2, VZ2 (VZ as 16-bit values)
    uint32_t ra;
    uint32_t instruction;
    PSXMotionMatrix current;
    PSXMotionMatrix previous;
    // Set only when capture end accepts a pair; replay does not use previous without it.
    uint8_t blendable;
};
static_assert(sizeof(Projection) == 112, "projection records are 112 bytes");

bool same_matrix(const PSXMotionMatrix& a, const PSXMotionMatrix& b)
{
    // Compares rotation and translation separately so that the padding between them does not
    // count.
    return std::memcmp(a.m, b.m, sizeof a.m) == 0 && std::memcmp(a.t, b.t, sizeof a.t) == 0;
}

bool same_command(const Projection& a, const Projection& b)
{
    return a.ra == b.ra && a.instruction == b.instruction && std::memcmp(a.v, b.v, sizeof a.v) == 0;
}

// The positions of a record list by key, in ascending order per key: an
// open-addressed table of (key, first position) and a chain through the
// positions, sized for the history's capacity once and rebuilt every frame
// without allocating.
class KeyIndex {
public:
    static constexpr uint32_t kNone = 0xFFFFFFFFu;
    void reserve(uint32_t capacity)
    {
        // Picks a power of two so that the mask can wrap slots: capacity 3 gives 8 slots and mask
        // 7.
        uint32_t n = 2;
        while (n < 2 * capacity) n <<= 1;
        keys_.resize(n);
        heads_.assign(n, kNone);
        chain_.resize(capacity);
        touched_.reserve(capacity);
        mask_ = n - 1;
    }
    void clear()
    {
        // Resets only the slots in use, not the whole table. Old keys may stay, since a slot with
        // head kNone counts as empty.
        for (uint32_t s : touched_) heads_[s] = kNone;
        touched_.clear();
    }
    // The list must not exceed the reserved capacity. If positions 2 and 5 share a key, 5 is
    // entered first, then 2 in front of it, so a walk yields 2, 5.
    void build(const std::vector<Projection>& list)
    {
        clear();
        for (uint32_t i = (uint32_t)list.size(); i-- > 0;) {  // prepending keeps positions ascending
            const uint32_t s = slot(list[i].key);
            if (heads_[s] == kNone) {
                keys_[s] = list[i].key;
                touched_.push_back(s);
            }
            chain_[i] = heads_[s];
            heads_[s] = i;
        }
    }
    uint32_t first(uint64_t key) const
    {
        if (heads_.empty()) return kNone;
        return heads_[slot(key)];
    }
    uint32_t next(uint32_t pos) const { return chain_[pos]; }

private:
    // The key's slot, or the empty slot where it would go (the table is at
    // most half full).
    uint32_t slot(uint64_t key) const
    {
        // Takes the product's upper half, since its low bits depend only on the key's low bits.
        uint32_t s = (uint32_t)((key * 0x9E3779B97F4A7C15ull) >> 32) & mask_;
        while (heads_[s] != kNone && keys_[s] != key) s = (s + 1) & mask_;
        return s;
    }
    std::vector<uint64_t> keys_;
    std::vector<uint32_t> heads_, chain_, touched_;
    uint32_t mask_ = 0;
};

}  // namespace

struct PsxProjectionHistory {
    uint32_t capacity = 0;
    std::vector<Projection> cur, prev;
    KeyIndex index;
    std::vector<uint8_t> used;
    PsxProjectionStats st{};
    // prev_usable describes the last finished capture, which becomes prev at the next begin.
    uint8_t capturing = 0, replaying = 0, prev_usable = 0;
    double t = 1.0;
    PsxProjectionHistory* next = nullptr;
};

namespace {

PsxProjectionHistory* histories = nullptr;
PsxProjectionHistory* active = nullptr;

void install(PsxProjectionHistory* h)
{
    active = h;
    g_psx_projection_command = psx_projection_command;
}

void deactivate(PsxProjectionHistory* h)
{
    // A history that has lost the hook to another must not remove the new owner's.
    if (active != h) return;
    active = nullptr;
    g_psx_projection_command = nullptr;
}

uint64_t mix(uint64_t h, uint64_t v) { return (h ^ v) * 0x100000001B3ull; }

uint64_t projection_key(const Projection& p, bool triple)
{
    uint64_t h = 0xCBF29CE484222325ull;
    h = mix(h, p.ra);
    h = mix(h, p.instruction);
    h = mix(h, p.v[0]);
    h = mix(h, p.v[1]);
    if (triple)
        for (int i = 2; i < 6; ++i) h = mix(h, p.v[i]);
    return h;
}

void cpu_matrix(const CPUState* cpu, PSXMotionMatrix* m)
{
    const uint32_t* c = cpu->cop2_ctrl;
    const uint32_t words[5] = {c[0], c[1], c[2], c[3], c[4]};
    // Each control word holds two entries, the low half first: entry 3 is the high half of word 1,
    // and entry 8 the low half of word 4.
    for (int i = 0; i < 9; ++i) m->m[i] = (int16_t)(words[i / 2] >> (16 * (i & 1)));
    m->pad = 0;
    for (int i = 0; i < 3; ++i) m->t[i] = (int32_t)c[5 + i];
}

void write_cpu_matrix(CPUState* cpu, const PSXMotionMatrix& m)
{
    for (int w = 0; w < 4; ++w)
        gte_write_ctrl(cpu, (uint8_t)w, (uint16_t)m.m[2 * w] | (uint32_t)(uint16_t)m.m[2 * w + 1] << 16);
    gte_write_ctrl(cpu, 4, (uint16_t)m.m[8]);
    for (int i = 0; i < 3; ++i) gte_write_ctrl(cpu, (uint8_t)(5 + i), (uint32_t)m.t[i]);
}

Projection build_record(const CPUState* cpu, uint32_t instruction, bool triple)
{
    Projection p{};
    const uint32_t* d = cpu->cop2_data;
    p.v[0] = d[0];
    p.v[1] = d[1] & 0xFFFF;
    if (triple) {
        p.v[2] = d[2];
        p.v[3] = d[3] & 0xFFFF;
        p.v[4] = d[4];
        p.v[5] = d[5] & 0xFFFF;
    }
    // Drops the segment bits, so 0x80012340 and 0xA0012340 both become 0x00012340.
    p.ra = cpu->gpr[31] & 0x1FFFFFFF;
    p.instruction = instruction;
    cpu_matrix(cpu, &p.current);
    p.key = projection_key(p, triple);
    return p;
}

double matrix_distance(const PSXMotionMatrix& a, const PSXMotionMatrix& b)
{
    double s = 0;
    for (int i = 0; i < 3; ++i) {
        const double d = (double)a.t[i] - b.t[i];
        s += d * d;
    }
    for (int i = 0; i < 9; ++i) {
        // Weighs rotation against translation: an entry off by 4096, or 1.0, counts as much as 256
        // units of travel. The sum stays squared because it is only compared.
        const double d = ((double)a.m[i] - b.m[i]) / 16.0;
        s += d * d;
    }
    return s;
}

}  // namespace

extern "C" {

PsxProjectionHistory* psx_projection_create(uint32_t capacity)
{
    if (capacity < 1 || capacity > kMaxCapacity) return nullptr;
    PsxProjectionHistory* h = new (std::nothrow) PsxProjectionHistory;
    if (!h) return nullptr;
    try {
        // Reserving everything here lets later frames fill and swap these vectors without
        // allocating.
        h->cur.reserve(capacity);
        h->prev.reserve(capacity);
        h->used.reserve(capacity);
        h->index.reserve(capacity);
    } catch (const std::bad_alloc&) {
        delete h;
        return nullptr;
    }
    h->capacity = capacity;
    h->next = histories;
    histories = h;
    return h;
}

void psx_projection_invalidate(PsxProjectionHistory* h)
{
    if (!h) return;
    deactivate(h);
    h->cur.clear();
    h->prev.clear();
    h->index.clear();
    h->used.clear();
    h->st = PsxProjectionStats{};
    h->capturing = h->replaying = h->prev_usable = 0;
}

void psx_projection_destroy(PsxProjectionHistory* h)
{
    if (!h) return;
    // Releases the hook first, so that no command can reach the history once it is deleted.
    psx_projection_invalidate(h);
    for (PsxProjectionHistory** p = &histories; *p; p = &(*p)->next)
        if (*p == h) {
            *p = h->next;
            break;
        }
    delete h;
}

void psx_projection_reset_session(void)
{
    for (PsxProjectionHistory* h = histories; h; h = h->next) psx_projection_invalidate(h);
    active = nullptr;
    g_psx_projection_command = nullptr;
}

void psx_projection_capture_begin(PsxProjectionHistory* h)
{
    if (!h || g_psx_render_pass_active) return;
    // Swaps buffers instead of copying, so both keep their reserved storage.
    std::swap(h->cur, h->prev);
    h->cur.clear();
    h->st = PsxProjectionStats{};
    h->replaying = 0;
    h->capturing = 1;
    install(h);
}

int psx_projection_command(CPUState* cpu, uint32_t instruction)
{
    PsxProjectionHistory* h = active;
    const uint32_t cmd = instruction & 0x3F;
    if (!h || !cpu || (cmd != 0x01 && cmd != 0x30)) return 0;
    // A replay left open after its render pass ends closes itself at the next command, before any
    // matrix is changed.
    if (h->replaying && !g_psx_render_pass_active) {
        h->replaying = 0;
        deactivate(h);
        return 0;
    }
    const Projection rec = build_record(cpu, instruction, cmd == 0x30);
    if (h->capturing && !g_psx_render_pass_active) {
        if (h->cur.size() < h->capacity)
            h->cur.push_back(rec);
        else
            ++h->st.overflows;
        return 0;
    }
    if (!h->replaying) return 0;
    for (uint32_t pos = h->index.first(rec.key); pos != KeyIndex::kNone; pos = h->index.next(pos)) {
        if (pos >= h->cur.size() || pos >= h->used.size() || h->used[pos]) continue;
        const Projection& p = h->cur[pos];
        // The key only narrows the search, as different commands can share one. Replay also needs
        // the exact captured matrix.
        if (!same_command(p, rec) || !same_matrix(p.current, rec.current)) continue;
        // Marked even when no blend follows, so repeated identical commands take successive
        // records in capture order.
        h->used[pos] = 1;
        if (!p.blendable || same_matrix(p.previous, p.current)) return 0;
        PSXMotionMatrix m;
        psx_motion_blend_matrix(&p.previous, &p.current, h->t, kReplayMaxRotation, &m);
        write_cpu_matrix(cpu, m);
        ++h->st.replayed;
        return 1;
    }
    return 0;
}

void psx_projection_capture_end(PsxProjectionHistory* h, uint32_t frame_gap, double max_travel)
{
    if (!h) return;
    h->capturing = 0;
    deactivate(h);
    h->st.records = (uint32_t)h->cur.size();
    h->index.clear();

    // Without a complete previous frame within 8 frames, nothing is paired, and the records keep
    // the blendable 0 they were built with.
    if (frame_gap < 1 || frame_gap > 8 || !h->prev_usable || h->st.overflows) {
        h->st.unmatched = h->st.records;
    } else {
        h->index.build(h->prev);
        h->used.assign(h->prev.size(), 0);
        // The limit applies to each axis and grows with the gap: 100 over 2 frames allows 200. A
        // limit of 0 accepts only unchanged translations.
        const double travel = max_travel * frame_gap;
        for (Projection& c : h->cur) {
            c.blendable = 0;
            int best = -1;
            double best_d = 0;
            for (uint32_t pos = h->index.first(c.key); pos != KeyIndex::kNone; pos = h->index.next(pos)) {
                if (h->used[pos] || !same_command(h->prev[pos], c)) continue;
                const double d = matrix_distance(h->prev[pos].current, c.current);
                if (best < 0 || d < best_d) {
                    best = (int)pos;
                    best_d = d;
                }
            }
            if (best < 0) {
                ++h->st.unmatched;
                continue;
            }
            // Taken even if the checks below reject the pair, so a later record cannot claim it.
            h->used[best] = 1;
            c.previous = h->prev[best].current;
            bool ok = true;
            for (int i = 0; i < 3; ++i) {
                const double d = (double)c.current.t[i] - c.previous.t[i];
                if ((d < 0 ? -d : d) > travel) ok = false;
            }
            PSXMotionMatrix trial;
            // A trial blend at the midpoint tests the rotation against the same limit that replay
            // uses; its matrix is discarded.
            if (ok) ok = psx_motion_blend_matrix(&c.previous, &c.current, 0.5, kReplayMaxRotation, &trial) != 0;
            if (ok) {
                c.blendable = 1;
                ++h->st.matched;
                if (!same_matrix(c.previous, c.current)) ++h->st.changed;
            } else {
                ++h->st.rejected;
            }
        }
    }
    // Updated after pairing, since it judges this frame for the next capture. An empty or
    // overflowing frame leaves the next one unpaired.
    h->prev_usable = h->st.overflows == 0 && !h->cur.empty();
    h->index.build(h->cur);
}

double psx_projection_replay_begin(PsxProjectionHistory* h, uint32_t fraction)
{
    // Fraction counts in 65536ths: 32768 gives 0.5, and larger values stop at 1.0. It is returned
    // even when no replay starts.
    const double t = (fraction > 65536 ? 65536 : fraction) / 65536.0;
    if (!h || !g_psx_render_pass_active) return t;
    h->replaying = 1;
    h->capturing = 0;
    // The flags now refer to cur, and clearing them lets one captured frame be replayed several
    // times.
    h->used.assign(h->cur.size(), 0);
    h->t = t;
    h->st.replayed = 0;
    install(h);
    return t;
}

void psx_projection_replay_end(PsxProjectionHistory* h)
{
    if (!h) return;
    h->replaying = 0;
    deactivate(h);
}

void psx_projection_stats(const PsxProjectionHistory* h, PsxProjectionStats* out)
{
    if (!out) return;
    *out = h ? h->st : PsxProjectionStats{};
}

}
