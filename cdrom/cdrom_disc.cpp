// The mounted disc, the multi-disc roster and disc changes through an
// emulated lid opening of two seconds of guest time.
#include <cstdio>
#include <cstring>

#include "cdrom/cdrom.h"
#include "cdrom/cdrom_internal.h"
#include "devices/spu/spu.h"
#include "savestate/disc_scope.h"
#include "runtime/device_schedule.h"

namespace cdrom {

// Owns the mounted image and swaps it while the emulated lid is open. cdrom_disc_select takes a
// path from the roster, opens the lid, which stops reading and playback, and only then lets
// disc_mount close the old image. The lid closes later, in the device loop, when close_cycle is
// reached.
iso_handle g_iso = nullptr;

namespace {

constexpr int kRosterMax = 8;
constexpr size_t kRosterPathBytes = 1024;

char s_disc_roster[kRosterMax][kRosterPathBytes];
int s_disc_roster_count = 0;
int s_disc_selected = 0;
uint8_t s_region_id[4] = {'S', 'C', 'E', 'A'};

// The four letters the drive reads from a licensed disc, taken from the
// licence text of sector 4 (America when there is none).
void detect_region()
{
    // Set first, so that an unreadable sector or another text cannot leave the former disc's
    // letters behind.
    std::memcpy(s_region_id, "SCEA", 4);
    uint8_t user[kUserBytes];
    if (!g_iso || !iso_read_sector(g_iso, 4, user, sizeof user)) return;
    static const char kPrefix[] = "Sony Computer Entertainment ";
    if (std::memcmp(user + 0x20, kPrefix, sizeof kPrefix - 1) != 0) return;
    const uint8_t* tail = user + 0x20 + sizeof kPrefix - 1;
    if (std::memcmp(tail, "Inc", 3) == 0) std::memcpy(s_region_id, "SCEI", 4);
    else if (std::memcmp(tail, "Euro", 4) == 0) std::memcpy(s_region_id, "SCEE", 4);
}

}  // namespace

// The old image is closed before the new one is opened, so a failed mount leaves the drive empty.
// A null path just unmounts.
void disc_mount(const char* path)
{
    if (g_iso) iso_close(g_iso);
    g_iso = nullptr;
    if (path) {
        g_iso = iso_open(path);
        if (!g_iso) std::fprintf(stderr, "cdrom: WARNING: could not open the disc image \"%s\"; no disc is in the drive.\n", path);
    }
    detect_region();
}

const uint8_t* disc_region_id() { return s_region_id; }

void lid_clear()
{
    g_cd.lid = Lid{};
    g_cd.lid_irq_pending = 0;
}

void lid_open()
{
    end_read_stream();
    end_cdda_play();
    xa_reset();
    spu_cd_audio_reset();
    g_cd.stat_reg = 0x11;
    // Opening an already open lid starts the two seconds again.
    g_cd.lid.close_cycle = now() + kLidOpenCycles;
    g_cd.lid.open = 1;
    g_cd.lid.clear_shell = 1;
    // The flag must be set before the call below, which may present the interrupt right away.
    g_cd.lid_irq_pending = 1;
    present_lid_open_irq_if_ready();
    trace_cdrom('O', 0, (int32_t)kLidOpenCycles, 0);
}

}  // namespace cdrom

using namespace cdrom;

extern "C" {

void cdrom_disc_roster_set(const char* const* paths, int count, int selected)
{
    std::memset(s_disc_roster, 0, sizeof s_disc_roster);
    s_disc_roster_count = 0;
    s_disc_selected = 0;
    for (int i = 0; paths && i < count && s_disc_roster_count < kRosterMax; i++) {
        const char* p = paths[i];
        if (!p) continue;
        const size_t n = std::strlen(p);
        // A path of 1023 characters still fits with its terminator.
        if (n >= kRosterPathBytes) continue;
        std::memcpy(s_disc_roster[s_disc_roster_count++], p, n + 1);
    }
    // Skipped paths leave no gap, so the selection counts kept entries: of A, null, B, number 2 is
    // B.
    if (selected >= 1 && selected <= s_disc_roster_count) s_disc_selected = selected;
}

int cdrom_disc_roster_count(void) { return s_disc_roster_count; }

// The pointer leads into the roster itself, and the next cdrom_disc_roster_set overwrites the
// text.
const char* cdrom_disc_roster_path(int n)
{
    return n >= 1 && n <= s_disc_roster_count ? s_disc_roster[n - 1] : nullptr;
}

int cdrom_disc_selected(void) { return s_disc_selected; }
uint32_t cdrom_mounted_sector_count(void) { return g_iso ? iso_sector_count(g_iso) : 0; }
int cdrom_mounted_track_count(void) { return g_iso ? iso_track_count(g_iso) : 0; }

int cdrom_disc_select(int n)
{
    psx_devices_schedule_changed(PSX_SERVICE_CDROM);
    if (n < 1 || n > s_disc_roster_count || !s_disc_roster[n - 1][0]) return 0;
    lid_open();
    disc_mount(s_disc_roster[n - 1]);
    // The lid is already open and the old image gone, so a failure ends with no disc selected.
    if (!g_iso) {
        s_disc_selected = 0;
        pull_service_deadline();
        return 0;
    }
    // Sectors, data request and positions of the old disc are dropped, so the guest cannot read
    // its data and the next Setloc is not measured from it.
    ring_clear();
    g_cd.request_reg &= 0x7F;
    g_cd.last_sector_lba = -1;
    g_cd.last_sector_size = 0;
    g_cd.setloc_lba = -1;
    warm_route_reset_matcher();
    s_disc_selected = n;
    // A roster of fewer than two discs uses scope 0 instead of a disc number.
    savestate_set_disc_scope(s_disc_roster_count < 2 ? 0 : n);
    trace_cdrom('M', n, 1, 0);
    pull_service_deadline();
    return 1;
}

void debug_force_cd_reinsert(void)
{
    lid_open();
    pull_service_deadline();
}

}  // extern "C"
