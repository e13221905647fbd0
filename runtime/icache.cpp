/*
 * Fetches compare an address with its tag and charge cycles on a miss, while isolated-cache stores
 * rewrite a line's tags without charging any. Whatever changes the tags also keeps the count of
 * unsound lines in step with them. The shadow calls go in order: record saves the tags, replay
 * swaps the saved ones in, and its end puts the live ones back.
 */
#include "runtime/icache.h"
#include "runtime/icache_lines.h"

#include <cstdlib>
#include <cstring>

#include "cpu/ls_shadow.h"
#include "runtime/cpu_state.h"
#include "runtime/cycles.h"

extern "C" {

uint32_t g_psx_icache_tv[1024];
int32_t g_psx_icache_active = -1;
uint32_t g_psx_icache_unsound_lines = 0;

}

namespace {

int32_t s_icache_enabled = -1;
int32_t s_icache_shadow_state = 0;  // 0 idle, 1 recorded, 2 replaying
uint32_t s_icache_shadow_entry[1024];
uint32_t s_icache_shadow_live[1024];

// Whether each valid word of the line at `first` is followed by the next address, valid.
bool line_sound(uint32_t first)
{
    // The fourth word has no successor in the line, so a line with only that word valid is sound.
    for (uint32_t k = first; k < first + 3; k++)
        if ((g_psx_icache_tv[k] & 3) == 0 && g_psx_icache_tv[k + 1] != g_psx_icache_tv[k] + 4) return false;
    return true;
}

// After the tag words were replaced wholesale.
void recount_unsound_lines()
{
    uint32_t n = 0;
    for (uint32_t first = 0; first < 1024; first += 4) n += line_sound(first) ? 0 : 1;
    g_psx_icache_unsound_lines = n;
}

// During a replay the tags may change only once the recorded copy is swapped in; otherwise fetches
// and stores do nothing.
bool frozen_by_shadow() { return g_ls_replay_active != 0 && s_icache_shadow_state != 2; }

bool model_active()
{
    if (g_psx_icache_active < 0) g_psx_icache_active = psx_icache_enabled();
    return g_psx_icache_active != 0;
}

}  // namespace

extern "C" {

int psx_icache_enabled(void)
{
    if (s_icache_enabled < 0) {
        const char* v = std::getenv("PSX_ICACHE");
        s_icache_enabled = (v && v[0] == '0') ? 0 : 1;
    }
    return s_icache_enabled;
}

void psx_icache_reset(void)
{
    g_psx_icache_active = psx_icache_enabled();
    for (uint32_t& w : g_psx_icache_tv) w = 1;
    g_psx_icache_unsound_lines = 0;
}

void psx_icache_fetch_miss(CPUState* ctx, uint32_t a)
{
    if (frozen_by_shadow()) return;
    if (!model_active()) return;
    const uint32_t idx = (a >> 2) & 0x3FF;
    if (g_psx_icache_tv[idx] == a) return;
    // Cleared before the index returns to 0, because the index selects the slot.
    ctx->load_credit[ctx->load_credit_index] = 0;
    ctx->load_credit_index = 0;
    // No tag is written here, so a repeated fetch pays again.
    if (a >= 0xA0000000u) {
        psx_advance_cycles(4);
        return;
    }
    const uint32_t base = a & ~15u;
    const uint32_t first = idx & ~3u;
    const uint32_t w = (a >> 2) & 3;
    // Tested before the loop below overwrites the old tags.
    if (g_psx_icache_unsound_lines != 0 && !line_sound(first)) g_psx_icache_unsound_lines--;  // a refill leaves it sound
    for (uint32_t k = 0; k < 4; k++) {
        const uint32_t word = base + 4 * k;
        // For a = 0x80010008, w is 2: words 0 and 1 become invalid (0x80010002, 0x80010006), words
        // 2 and 3 valid, and the cost is 5 cycles.
        g_psx_icache_tv[first + k] = k < w ? word + 2 : word;
    }
    psx_advance_cycles(7 - w);
}

void psx_icache_fetch(CPUState* ctx, uint32_t addr) { psx_icache_fetch_miss(ctx, addr); }
void psx_icache_fetch_fn(CPUState* ctx, uint32_t addr) { psx_icache_fetch_miss(ctx, addr); }

void psx_icache_isc_store(uint32_t c, uint32_t a, uint32_t v)
{
    if (frozen_by_shadow()) return;
    if ((c & 7) == 0 || !(c & (1u << 11)) || !model_active()) return;
    v <<= 8 * (a & 3);
    // With bit 2 clear the value is ignored and all four words become invalid.
    if (!(c & (1u << 2))) v = 0;
    const uint32_t base = a & 0xFFFFFFF0u;
    const uint32_t first = (base >> 2) & 0x3FF;
    const bool was_sound = line_sound(first);
    // Bit k of the value validates word k: 0b0101 makes words 0 and 2 valid, which leaves the line
    // unsound.
    for (uint32_t k = 0; k < 4; k++) g_psx_icache_tv[first + k] = base + 4 * k + ((v >> k) & 1 ? 0 : 2);
    // Unsigned wraparound makes this subtract one when the store turned an unsound line sound.
    g_psx_icache_unsound_lines += (uint32_t)was_sound - (uint32_t)line_sound(first);
}

int psx_icache_shadow_record_begin(void)
{
    if (s_icache_shadow_state != 0) return 0;
    std::memcpy(s_icache_shadow_entry, g_psx_icache_tv, sizeof g_psx_icache_tv);
    s_icache_shadow_state = 1;
    return 1;
}

int psx_icache_shadow_replay_begin(void)
{
    if (s_icache_shadow_state != 1) return 0;
    // The live tags must be saved before the recorded ones replace them.
    std::memcpy(s_icache_shadow_live, g_psx_icache_tv, sizeof g_psx_icache_tv);
    std::memcpy(g_psx_icache_tv, s_icache_shadow_entry, sizeof g_psx_icache_tv);
    recount_unsound_lines();
    s_icache_shadow_state = 2;
    return 1;
}

void psx_icache_shadow_replay_end(void)
{
    if (s_icache_shadow_state != 2) return;
    std::memcpy(g_psx_icache_tv, s_icache_shadow_live, sizeof g_psx_icache_tv);
    recount_unsound_lines();
    s_icache_shadow_state = 0;
}

// Works from any state: a mere recording is dropped, a running replay gets its live tags back.
void psx_icache_shadow_abort(void)
{
    if (s_icache_shadow_state == 2) {
        std::memcpy(g_psx_icache_tv, s_icache_shadow_live, sizeof g_psx_icache_tv);
        recount_unsound_lines();
    }
    s_icache_shadow_state = 0;
}

uint32_t psx_icache_snapshot_bytes(void) { return sizeof g_psx_icache_tv; }

void psx_icache_snapshot_write(void* out)
{
    uint8_t* p = static_cast<uint8_t*>(out);
    // Written byte by byte, so the layout does not depend on the host's byte order.
    for (uint32_t i = 0; i < 1024; i++)
        for (int b = 0; b < 4; b++) p[4 * i + b] = (uint8_t)(g_psx_icache_tv[i] >> (8 * b));
}

int psx_icache_snapshot_read(const void* in, uint32_t size)
{
    if (!in || size != sizeof g_psx_icache_tv) return 0;
    const uint8_t* p = static_cast<const uint8_t*>(in);
    for (uint32_t i = 0; i < 1024; i++)
        g_psx_icache_tv[i] = p[4 * i] | p[4 * i + 1] << 8 | p[4 * i + 2] << 16 | (uint32_t)p[4 * i + 3] << 24;
    recount_unsound_lines();
    return 1;
}

}  // extern "C"
