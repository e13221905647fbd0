// Warm routes: read sequences known from the configuration. A Setloc to a
// route's arm LBA followed by its first entry makes the route active; while
// the guest keeps to the list, its sectors arrive at the route's own rate.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cdrom/cdrom.h"
#include "cdrom/cdrom_diag.h"
#include "cdrom/cdrom_internal.h"

namespace cdrom {

namespace {

// Follows the LBAs passed to warm_route_match through three states: idle, armed by a route's arm
// LBA, and active once that route's first entry follows. Registration fills a fixed table and
// resets the matcher. While a route is active its own rate replaces the default, and an LBA that
// leaves the list returns the matcher to idle. Table, state and counters are file-wide variables
// without a lock, so calls must not overlap.
constexpr int kMaxRoutes = 16;
constexpr int kMaxEntries = 64;
constexpr int32_t kDefaultRate = 32;

struct Route {
    int32_t arm_lba;
    int32_t lbas[kMaxEntries];
    int32_t count;
    int32_t rate;
};

Route s_warm_routes[kMaxRoutes];
int32_t s_warm_routes_count = 0;
int32_t s_warm_route_configured = 0, s_warm_route_enabled = 0, s_warm_route_armed = 0, s_warm_route_active = 0;
// An index of -1 means no active route; -1 cannot be a real arm LBA, since registration refuses
// negative ones. s_warm_route_next is the list position of the entry expected next.
int32_t s_warm_route_armed_lba = -1, s_warm_route_active_index = -1, s_warm_route_next = 0, s_warm_route_last_lba = -1;
uint64_t s_warm_route_matches = 0, s_warm_route_mismatches = 0, s_warm_route_sectors = 0;
uint64_t s_warm_route_consumer_waits = 0, s_warm_route_consumer_wait_cycles = 0;

// Leaves s_warm_route_armed_lba as it was: with the armed flag at 0, warm_route_match returns
// before reading it.
void deactivate()
{
    s_warm_route_active = 0;
    s_warm_route_armed = 0;
    s_warm_route_active_index = -1;
    s_warm_route_next = 0;
    s_warm_route_last_lba = -1;
}

}  // namespace

void warm_route_reset_matcher()
{
    deactivate();
    s_warm_route_armed_lba = -1;
}

void warm_route_clear_all()
{
    std::memset(s_warm_routes, 0, sizeof s_warm_routes);
    s_warm_routes_count = 0;
    s_warm_route_configured = s_warm_route_enabled = 0;
    warm_route_reset_matcher();
    s_warm_route_matches = s_warm_route_mismatches = s_warm_route_sectors = 0;
    s_warm_route_consumer_waits = s_warm_route_consumer_wait_cycles = 0;
}

bool warm_route_active() { return s_warm_route_active != 0; }

// The index is -1 while a route is merely armed, so the default rate still holds for the seek to
// the arm LBA.
int32_t warm_route_rate()
{
    const int i = s_warm_route_active_index;
    return (i >= 0 && i < s_warm_routes_count) ? s_warm_routes[i].rate : kDefaultRate;
}

void warm_route_note_sector() { s_warm_route_sectors++; }

void warm_route_note_wait(uint32_t cycles)
{
    s_warm_route_consumer_waits++;
    s_warm_route_consumer_wait_cycles += cycles;
}

// With arm LBA 100 and entries 200, 205: 100 arms, 200 activates and sets next to 1, a second 200
// changes nothing, 205 moves next to 2, and 300 counts a mismatch and returns to idle.
void warm_route_match(int32_t lba)
{
    if (!s_warm_route_configured || !s_warm_route_enabled) return;
    // Arm LBAs are tried before the active list, so one that is also an entry re-arms instead of
    // advancing, and no mismatch is counted.
    for (int i = 0; i < s_warm_routes_count; i++) {
        if (s_warm_routes[i].arm_lba != lba) continue;
        s_warm_route_armed = 1;
        s_warm_route_armed_lba = lba;
        s_warm_route_active = 0;
        s_warm_route_active_index = -1;
        s_warm_route_next = 0;
        s_warm_route_last_lba = lba;
        return;
    }
    if (s_warm_route_active) {
        if (lba == s_warm_route_last_lba) return;
        const Route& r = s_warm_routes[s_warm_route_active_index];
        // Past the last entry next equals count. The route then stays active until a new LBA
        // arrives, which counts as a mismatch unless it arms a route.
        if (s_warm_route_next < r.count && r.lbas[s_warm_route_next] == lba) {
            s_warm_route_last_lba = lba;
            s_warm_route_next++;
            return;
        }
        deactivate();
        s_warm_route_mismatches++;
        return;
    }
    if (!s_warm_route_armed) return;
    // Routes may share an arm LBA: the first entry tells them apart, and the earliest registered
    // wins if that is equal too.
    for (int i = 0; i < s_warm_routes_count; i++) {
        const Route& r = s_warm_routes[i];
        if (r.arm_lba != s_warm_route_armed_lba || r.lbas[0] != lba) continue;
        s_warm_route_active = 1;
        s_warm_route_active_index = i;
        s_warm_route_next = 1;
        s_warm_route_last_lba = lba;
        s_warm_route_armed = 0;
        s_warm_route_matches++;
        return;
    }
    s_warm_route_armed = 0;
    s_warm_route_mismatches++;
}

}  // namespace cdrom

using namespace cdrom;

extern "C" {

void cdrom_register_warm_route(int32_t arm_lba, const uint32_t* lbas, int count, int rate)
{
    // A refused route leaves the table and the matcher untouched, and the caller is not told.
    if (s_warm_routes_count >= kMaxRoutes || count < 1 || count > kMaxEntries || arm_lba < 0 || !lbas) return;
    Route& r = s_warm_routes[s_warm_routes_count++];
    r.arm_lba = arm_lba;
    for (int i = 0; i < count; i++) r.lbas[i] = (int32_t)lbas[i];
    r.count = count;
    r.rate = std::clamp(rate, 1, 4096);
    s_warm_route_configured = 1;
    s_warm_route_enabled = 1;
    // A route in progress is dropped here and must be armed again.
    warm_route_reset_matcher();
}

void cdrom_warm_route_set_enabled(int enabled)
{
    s_warm_route_enabled = enabled ? 1 : 0;
    if (!enabled) warm_route_reset_matcher();
}

int cdrom_warm_route_stats_json(char* buffer, size_t size)
{
    if (!buffer || size == 0) return 0;
    int arm = -1, entries = 0, rate = 0;
    // With no active route, the arm LBA, entry count and rate describe route 0 while active_route
    // reads -1.
    const int i = s_warm_route_active ? s_warm_route_active_index : (s_warm_routes_count ? 0 : -1);
    if (i >= 0 && i < s_warm_routes_count) {
        arm = s_warm_routes[i].arm_lba;
        entries = s_warm_routes[i].count;
        rate = s_warm_routes[i].rate;
    }
    // Writes JSON members without enclosing braces. The result is snprintf's, the length of the
    // full text, so a value of size or more means it was cut.
    return std::snprintf(buffer, size,
                         "\"configured\":%d,\"enabled\":%d,\"armed\":%d,\"active\":%d,\"routes\":%d,"
                         "\"active_route\":%d,\"arm_lba\":%d,\"route_entries\":%d,\"next_entry\":%d,\"rate\":%d,"
                         "\"matches\":%llu,\"mismatches\":%llu,\"sectors\":%llu,\"consumer_waits\":%llu,"
                         "\"consumer_wait_cycles\":%llu",
                         s_warm_route_configured, s_warm_route_enabled, s_warm_route_armed, s_warm_route_active,
                         s_warm_routes_count, s_warm_route_active ? s_warm_route_active_index : -1, arm, entries,
                         s_warm_route_next, rate, (unsigned long long)s_warm_route_matches,
                         (unsigned long long)s_warm_route_mismatches, (unsigned long long)s_warm_route_sectors,
                         (unsigned long long)s_warm_route_consumer_waits,
                         (unsigned long long)s_warm_route_consumer_wait_cycles);
}

}  // extern "C"
