// The delay-slot test of native candidates. Translated code runs a branch and
// its delay slot together, so a candidate is only as good as the words its
// ranges cover: a branch whose delay slot lies outside them, or a delay slot
// holding another transfer (which the hardware does not run as written), was
// not compiled from what RAM holds and must not run.
#include "overlay/loader_internal.h"
#include "runtime/memory.h"

namespace {

uint32_t op(uint32_t w) { return w >> 26; }
uint32_t rs(uint32_t w) { return (w >> 21) & 31; }
uint32_t rt(uint32_t w) { return (w >> 16) & 31; }

bool is_jr_jalr(uint32_t w) { return op(w) == 0 && ((w & 63) == 8 || (w & 63) == 9); }
bool is_branch_likely(uint32_t w) { return op(w) >= 20 && op(w) <= 23; }
bool is_cop_branch(uint32_t w) { return op(w) >= 16 && op(w) <= 19 && rs(w) == 8; }

// A word that fails the test wherever it stands.
bool fails_alone(uint32_t w)
{
    if (is_branch_likely(w) || is_cop_branch(w)) return true;
    if (op(w) == 1) {
        const uint32_t t = rt(w);
        return !(t == 0 || t == 1 || t == 16 || t == 17);
    }
    return false;
}

bool is_jump_or_branch(uint32_t w) { return is_jr_jalr(w) || op(w) == 1 || (op(w) >= 2 && op(w) <= 7); }

bool refused_in_delay_slot(uint32_t w)
{
    return is_jr_jalr(w) || op(w) == 1 || (op(w) >= 2 && op(w) <= 7) || is_branch_likely(w) || is_cop_branch(w);
}

uint32_t word_at(uint32_t phys)
{
    uint32_t w;
    __builtin_memcpy(&w, g_psx_ram + phys, 4);
    return w;
}

}  // namespace

extern "C" int ranges_delay_slots_hashed(const uint32_t* starts, const uint32_t* lengths, int count)
{
    if (!g_psx_ram || count < 1 || count > OVERLAY_MANIFEST_MAX_RANGES) return 0;
    for (int r = 0; r < count; r++) {
        const uint32_t p = starts[r] & 0x1FFFFFFFu, n = lengths[r];
        if ((starts[r] & 3) || p > 0x7FFFFF || n < 4 || (n & 3) || (uint64_t)p + n > g_psx_ram_size) return 0;
    }
    auto covered = [&](uint32_t p) {
        for (int r = 0; r < count; r++) {
            const uint32_t a = starts[r] & 0x1FFFFFFFu;
            if (a <= p && (uint64_t)p + 4 <= (uint64_t)a + lengths[r]) return true;
        }
        return false;
    };
    for (int r = 0; r < count; r++) {
        const uint32_t a = starts[r] & 0x1FFFFFFFu, b = a + lengths[r];
        for (uint32_t p = a; p < b; p += 4) {
            const uint32_t w = word_at(p);
            if (fails_alone(w)) return 0;
            if (!is_jump_or_branch(w)) continue;
            const uint32_t slot = p + 4;
            if (slot > 0x7FFFFC || !covered(slot) || refused_in_delay_slot(word_at(slot))) return 0;
        }
    }
    return 1;
}
