/*
 * Turns calls on an opaque handle into ISOReader reads, consulting the table in s_vdisc before or
 * after the image. Sector reads pass through read_form, which takes a sector from a virtual extent
 * or the image and then lets patches alter it. The audio functions ask first for a replacement
 * layout and fall back to their data counterparts when its track count is 0. The table is shared
 * by all handles, so changing it affects discs that are already open.
 */
#include "cdrom/iso_interface.h"

#include <new>

#include "cdrom/iso_reader.h"
#include "cdrom/sector_codes.h"
#include "mods/disc_hooks.h"

namespace {

constexpr IsoVirtualDisc kModRuntime = {
    mod_runtime_disc_extent_start, mod_runtime_disc_sector_count, mod_runtime_read_disc_extent,
    mod_runtime_patch_disc_sector, mod_runtime_cdda_track_count,  mod_runtime_cdda_track_start,
    mod_runtime_read_cdda_sector,
};
// Only the pointer is kept, so a table given to iso_set_virtual_disc must outlive its use here.
const IsoVirtualDisc* s_vdisc = &kModRuntime;

// The handle must come from iso_open, as nothing checks what it points to.
PS1::ISOReader* reader(iso_handle h) { return static_cast<PS1::ISOReader*>(h); }

int read_form(iso_handle h, uint32_t lba, uint8_t* buf, uint32_t len, int raw)
{
    // A buffer shorter than one whole sector is refused before anything is written.
    const uint32_t need = raw ? (uint32_t)PS1::kRawSectorBytes : (uint32_t)PS1::kUserSectorBytes;
    if (!h || !buf || len < need) return 0;
    // The extent gets the first chance at every LBA; the image is read only when it returns 0.
    if (!s_vdisc->read_extent(lba, raw, buf, len)) {
        const bool ok = raw ? reader(h)->ReadRawSector(lba, buf) : reader(h)->ReadSector(lba, buf);
        if (!ok) return 0;
    }
    // Patches apply to both sources, after the data is in place. They are told the sector size,
    // not the caller's buffer length, which may be larger.
    s_vdisc->patch_sector(lba, raw, buf, need);
    return 1;
}

bool is_extent_track(iso_handle h, int track)
{
    // An extent start of 0 means there is no extent. Otherwise it forms one track numbered after
    // the image's last: with 3 tracks it is track 4.
    return s_vdisc->extent_start() != 0 && track == reader(h)->TrackCount() + 1;
}

}  // namespace

extern "C" {

void iso_set_virtual_disc(const IsoVirtualDisc* services) { s_vdisc = services ? services : &kModRuntime; }

iso_handle iso_open(const char* path)
{
    if (!path) return nullptr;
    // Running out of memory gives a null handle, the same result as an image that does not open.
    auto* r = new (std::nothrow) PS1::ISOReader;
    if (!r) return nullptr;
    if (!r->Open(path)) {
        delete r;
        return nullptr;
    }
    return r;
}

void iso_close(iso_handle h) { delete reader(h); }

int iso_read_sector(iso_handle h, uint32_t lba, uint8_t* buf, uint32_t len) { return read_form(h, lba, buf, len, 0); }

int iso_read_raw_sector(iso_handle h, uint32_t lba, uint8_t* buf, uint32_t len)
{
    return read_form(h, lba, buf, len, 1);
}

int iso_read_subq(iso_handle h, uint32_t lba, uint8_t* q, uint32_t len, int* generated)
{
    if (!h || !q || !generated || len < 12) return 0;
    const uint32_t start = s_vdisc->extent_start();
    // Sectors of the appended extent have no track in the reader, so their Q data is built here as
    // a data track at index 1.
    if (start && lba >= start && lba < s_vdisc->sector_count(reader(h)->GetSectorCount())) {
        const uint32_t rel = lba - start, abs = lba + PS1::kLbaToAbsolute;
        q[0] = 0x41;
        q[1] = PS1::to_bcd((uint32_t)(reader(h)->TrackCount() + 1) % 100);
        q[2] = 0x01;
        // Time is minutes, seconds and frames, with 75 frames to a second and 4500 to a minute:
        // rel 4575 becomes 01:01:00. The absolute time below uses the same steps.
        q[3] = PS1::to_bcd(rel / 4500 % 100);
        q[4] = PS1::to_bcd(rel / 75 % 60);
        q[5] = PS1::to_bcd(rel % 75);
        q[6] = PS1::to_bcd(abs / 4500 % 100);
        q[7] = PS1::to_bcd(abs / 75 % 60);
        q[8] = PS1::to_bcd(abs % 75);
        q[9] = 0;
        const uint16_t crc = PS1::cd_subq_crc(q);
        // The CRC covers the bytes filled in above, so it must come last; it is stored low byte
        // first.
        q[10] = (uint8_t)crc;
        q[11] = (uint8_t)(crc >> 8);
        *generated = 1;
        return 1;
    }
    bool gen = false;
    if (!reader(h)->ReadSubChannelQ(lba, q, &gen)) return 0;
    *generated = gen ? 1 : 0;
    return 1;
}

uint32_t iso_sector_count(iso_handle h) { return h ? s_vdisc->sector_count(reader(h)->GetSectorCount()) : 0; }

int iso_track_count(iso_handle h)
{
    if (!h) return 1;
    // Adds one for the extent track, matching the number is_extent_track accepts.
    return reader(h)->TrackCount() + (s_vdisc->extent_start() ? 1 : 0);
}

uint32_t iso_track_start_lba(iso_handle h, int track)
{
    if (!h) return 0;
    return is_extent_track(h, track) ? s_vdisc->extent_start() : reader(h)->TrackStartLBA(track);
}

uint32_t iso_track_pregap_lba(iso_handle h, int track)
{
    if (!h) return 0;
    // The extent track has no pregap, so its pregap and its start are the same LBA.
    return is_extent_track(h, track) ? s_vdisc->extent_start() : reader(h)->TrackPregapLBA(track);
}

int iso_track_is_audio(iso_handle h, int track) { return h && reader(h)->TrackIsAudio(track) ? 1 : 0; }

int iso_cdda_track_count(iso_handle h)
{
    // This is asked before the handle is looked at, so a replacement layout is reported even with
    // no disc.
    const int mod = s_vdisc->cdda_track_count();
    if (mod) return mod;
    return iso_track_count(h);
}

uint32_t iso_cdda_track_start_lba(iso_handle h, int track)
{
    if (s_vdisc->cdda_track_count()) return s_vdisc->cdda_track_start(track);
    return iso_track_start_lba(h, track);
}

uint32_t iso_cdda_track_pregap_lba(iso_handle h, int track)
{
    if (s_vdisc->cdda_track_count()) return s_vdisc->cdda_track_start(track);
    return iso_track_pregap_lba(h, track);
}

int iso_cdda_track_is_audio(iso_handle h, int track)
{
    const int mod = s_vdisc->cdda_track_count();
    // In a replacement layout track 1 is data and the rest are audio: with 3 tracks, only 2 and 3
    // answer 1.
    if (mod) return track >= 2 && track <= mod ? 1 : 0;
    return iso_track_is_audio(h, track);
}

uint32_t iso_cdda_sector_count(iso_handle h)
{
    // Track 0 stands for the end of the layout, and its start serves as the sector count.
    if (s_vdisc->cdda_track_count()) return s_vdisc->cdda_track_start(0);
    return iso_sector_count(h);
}

int iso_read_cdda_sector(iso_handle h, uint32_t lba, uint8_t* buf, uint32_t len)
{
    if (!h || !buf || len < PS1::kRawSectorBytes) return 0;
    if (s_vdisc->cdda_track_count()) {
        uint32_t source = 0;
        // The result 1 means buf is filled, and 2 means the audio is the image's own sector
        // `source`, read directly without extents or patches. Anything else is a failure and does
        // not fall back to the data layout.
        const int r = s_vdisc->read_cdda_sector(lba, buf, len, &source);
        if (r == 1) return 1;
        if (r == 2) return reader(h)->ReadRawSector(source, buf) ? 1 : 0;
        return 0;
    }
    return iso_read_raw_sector(h, lba, buf, len);
}

}  // extern "C"
