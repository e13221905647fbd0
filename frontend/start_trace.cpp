/*
 * Decides from environment variables which Start-button diagnostics are on, and writes their trace
 * lines to standard error. Each switch reads its variable on the first call and answers from a
 * cached value afterwards, so changing the environment during a run has no effect. The logging
 * functions ask their switch first and return at once when it is off. The consumer trace also
 * remembers the last line written for each slot, to drop repeated samples.
 */
#include "frontend/start_trace.h"

#include <cstdio>
#include <cstdlib>

#include "runtime/host_clock.h"

namespace {

// On exactly for "1": "10" or "11" are off.
int read_switch(const char* name, const char* banner)
{
    const char* v = std::getenv(name);
    // The second character is looked at only after the first matched, so an empty value is not
    // read past its end.
    const int on = v && v[0] == '1' && v[1] == '\0';
    if (on && banner) {
        std::fputs(banner, stderr);
        std::fflush(stderr);
    }
    return on;
}

// Each expansion has its own s_on, -1 until the first call. read_switch returns 0 or 1, so the
// banner cannot be printed again.
#define START_SWITCH(fn, var, banner)                             \
    int fn(void)                                                  \
    {                                                             \
        static int s_on = -1;                                     \
        if (s_on < 0) s_on = read_switch(var, banner);            \
        return s_on;                                              \
    }

// Three states: -1 gives "na", 0 gives "0", and 5 gives "1".
const char* obs(int v) { return v < 0 ? "na" : v ? "1" : "0"; }

uint32_t s_bisect_n = 0;

// seen tells a slot that has no line yet from one last noted as released at sim 0.
struct ConsumerSlot {
    uint32_t sim = 0;
    uint8_t start = 0;
    uint8_t seen = 0;
};
uint32_t s_consumer_n = 0;
uint32_t s_consumer_frame = 0;
ConsumerSlot s_consumer_slots[6];

}  // namespace

extern "C" {

START_SWITCH(psx_start_bisect_enabled, "PSX_START_BISECT",
             "quarrin: start-bisect ON (PSX_START_BISECT=1 \u2014 every SDL/cap/stage/sio Start "
             "sample; hold Start 1s offline + online; compare streams)\n")
START_SWITCH(psx_start_bisect_no_gc_update_in_admit, "PSX_START_BISECT_NO_GC_UPDATE_IN_ADMIT",
             "quarrin: start-bisect NO GameControllerUpdate in admit spin\n")
START_SWITCH(psx_start_bisect_no_tiphold_capture, "PSX_START_BISECT_NO_TIPHOLD_CAPTURE",
             "quarrin: start-bisect NO TipHold capture refresh\n")
START_SWITCH(psx_start_bisect_no_catchup, "PSX_START_BISECT_NO_CATCHUP",
             "quarrin: start-bisect NO catch-up budget\n")
START_SWITCH(psx_start_bisect_no_replay_produce, "PSX_START_BISECT_NO_REPLAY_PRODUCE",
             "quarrin: start-bisect NO Replay tip produce\n")
START_SWITCH(psx_start_bisect_spin_log, "PSX_START_BISECT_SPIN", nullptr)
START_SWITCH(psx_start_consumer_enabled, "PSX_START_CONSUMER",
             "quarrin: start-consumer ON (PSX_START_CONSUMER=1 \u2014 per-sim Start bit at SIO "
             "apply; hold Start offline + online; compare game-visible timelines)\n")

void psx_start_bisect_log(const char* path, uint32_t sim, int sdl, int cap, int deb, int sio,
                          int latch, int tip_hold, int resim)
{
    if (!psx_start_bisect_enabled()) return;
    ++s_bisect_n;
    std::fprintf(stderr,
                 "quarrin: start-bisect n=%u mode=%s path=%s wall_ms=%u sim=%u sdl=%s cap=%s "
                 "deb=%s sio=%s latch=%d tip_hold=%d resim=%d\n",
                 s_bisect_n, "offline", path ? path : "?", (unsigned)psx_host_mono_ms(), sim,
                 obs(sdl), obs(cap), obs(deb), obs(sio), latch ? 1 : 0, tip_hold ? 1 : 0,
                 resim ? 1 : 0);
    std::fflush(stderr);
}

uint32_t psx_start_consumer_offline_frame(void)
{
    // Incremented before it is returned, so the first frame is 1 and 0 remains the answer for a
    // trace that is off.
    return psx_start_consumer_enabled() ? ++s_consumer_frame : 0;
}

void psx_start_consumer_note(uint32_t slot, uint32_t sim, uint16_t buttons)
{
    // slot is unsigned, so the upper bound alone keeps the index inside the six entries.
    if (!psx_start_consumer_enabled() || slot > 5) return;
    ConsumerSlot& s = s_consumer_slots[slot];
    // The button bits are active low: 0xFFF7 has bit 3 clear and gives 1 (held), 0xFFFF gives 0.
    const uint8_t start = (buttons & 0x0008) == 0;
    const char* edge = "-";
    // A changed state prints an arrow even within one sim. An unchanged state prints "-" in a new
    // sim and nothing in the same one. A slot's first sample prints "-".
    if (s.seen) {
        if (start != s.start) edge = start ? "\u2193" : "\u2191";
        else if (sim == s.sim) return;
    }
    ++s_consumer_n;
    std::fprintf(stderr,
                 "quarrin: start-consumer n=%u mode=%s sim=%u slot=%d start=%d edge=%s "
                 "buttons=%04x wall_ms=%u resim=%d\n",
                 s_consumer_n, "offline", sim, (int)slot, start, edge, buttons,
                 (unsigned)psx_host_mono_ms(), 0);
    std::fflush(stderr);
    s.sim = sim;
    s.start = start;
    s.seen = 1;
}

}  // extern "C"
