// The mod runtime's disc layer as its users see it: plug-ins append data
// extents and CD-audio tracks while they are activated, and plug-ins and the
// resident-file cache read files of the effective disc (the derived disc when
// the plan built one, else the chosen disc) with the committed sector patches
// applied. What the CD-ROM's image facade asks of the layer is in
// mods/disc_hooks.h.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

extern "C" {

// One appended CD-audio track: resource audio (resource id set, stock track
// 0, sector count non-zero; raw 2352-byte sectors from `offset`), or an audio
// track of the disc (resource id null, offset 0, sector count 0, stock track
// from 1).
typedef struct PSXModCddaTrackSpec {
    const char* resource_id;
    uint64_t offset;
    uint32_t sector_count;
    uint32_t stock_track;
} PSXModCddaTrackSpec;

// Only inside an activation entry. `sector_count` Mode 2 sectors of 2336
// bytes each (subheader twice, then the rest, without sync and header) from
// the current feature's resource at `offset`, placed after the last sector
// of the disc or of the previous extent. 1 and *first_lba on success.
int psx_mod_append_disc_extent(const char* resource_id, uint64_t offset, uint32_t sector_count, uint32_t* first_lba);
// All or nothing: on failure both out arrays are zeroed and the track list
// is as before the call. The tracks count from 2 (track 1 stands for the
// data track), the first starts at LBA 150.
int psx_mod_append_cdda_tracks(const PSXModCddaTrackSpec* specs, uint32_t count, uint32_t* first_lbas,
                               uint32_t* sector_counts);

// Files of the effective disc; paths are ISO9660 paths in any letter case,
// with '/' or '\' separators (a record's version suffix, ";1", is not part
// of its name). Files are 1 to 737,280,000 bytes; directories are not
// files. 1 on success.
int psx_mod_disc_file_extent(const char* path, uint32_t* lba, uint32_t* size);
// A null destination with length 0 asks for the size only; otherwise the
// destination must hold the whole file.
int psx_mod_read_disc_file(const char* path, void* destination, uint32_t length, uint32_t* size);

}

namespace QuarrinV4 {

// The file's whole sectors (its size rounded up to 2048, zero beyond it);
// `max_size` 0 means no maximum. On failure `out` is empty, `lba` and `size`
// are 0, and `error` gets "<path>: <why>".
bool mod_runtime_read_disc_file_sectors(const std::string& path, uint32_t max_size, std::vector<uint8_t>& out,
                                        uint32_t& lba, uint32_t& size, std::string* error = nullptr);

}  // namespace QuarrinV4
