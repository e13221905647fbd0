// The disc as the CD-ROM controller sees it: an opaque handle over
// PS1::ISOReader with the mod runtime's virtual-disc layer in front (appended
// data extents, a replacement CD-audio layout, sector patches). A null handle
// is "no disc": one track, no sectors, LBA 0. Results are 1/0 unless stated.
#pragma once
#include <cstdint>

extern "C" {

typedef void* iso_handle;

iso_handle iso_open(const char* path);  // null when the image does not open
void iso_close(iso_handle iso);

int iso_read_sector(iso_handle iso, uint32_t lba, uint8_t* buffer, uint32_t length);      // 2048 user bytes
int iso_read_raw_sector(iso_handle iso, uint32_t lba, uint8_t* buffer, uint32_t length);  // 2352 bytes
int iso_read_subq(iso_handle iso, uint32_t lba, uint8_t* q, uint32_t length, int* generated);

// The data layout: the disc's tracks plus one track for appended extents.
uint32_t iso_sector_count(iso_handle iso);
int iso_track_count(iso_handle iso);
uint32_t iso_track_start_lba(iso_handle iso, int track);
uint32_t iso_track_pregap_lba(iso_handle iso, int track);
int iso_track_is_audio(iso_handle iso, int track);

// The audio layout (what play commands and the guest's TOC use): a mod's
// CD-audio layout when one is committed, else the data layout.
int iso_cdda_track_count(iso_handle iso);
uint32_t iso_cdda_track_start_lba(iso_handle iso, int track);
uint32_t iso_cdda_track_pregap_lba(iso_handle iso, int track);
int iso_cdda_track_is_audio(iso_handle iso, int track);
uint32_t iso_cdda_sector_count(iso_handle iso);
int iso_read_cdda_sector(iso_handle iso, uint32_t lba, uint8_t* buffer, uint32_t length);

// The virtual-disc services this layer consults. By default those of the mod
// runtime; tools and tests may install others (null restores the default).
struct IsoVirtualDisc {
    uint32_t (*extent_start)(void);
    uint32_t (*sector_count)(uint32_t base);
    int (*read_extent)(uint32_t lba, int raw, uint8_t* buffer, uint32_t length);
    void (*patch_sector)(uint32_t lba, int raw, uint8_t* buffer, uint32_t length);
    int (*cdda_track_count)(void);
    uint32_t (*cdda_track_start)(int track);
    int (*read_cdda_sector)(uint32_t lba, uint8_t* buffer, uint32_t length, uint32_t* source_lba);
};
void iso_set_virtual_disc(const IsoVirtualDisc* services);

}
