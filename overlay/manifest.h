// The range manifest of an overlay module (the ".ranges" file beside it): for
// each native function the module exports, its guest entry address, the
// CRC-32 of the guest code it was compiled from, and the guest ranges that
// CRC covers. The loader trusts a function only while those ranges in RAM
// still hash to that CRC, so the manifest is outside input: the reader keeps
// every limit of the format and allocates only as records arrive.
#pragma once
#include <cstdint>

extern "C" {

enum {
    OVERLAY_MANIFEST_MAX_RANGES = 16,
    // Provenance comment kinds.
    OVERLAY_PROVENANCE_NONE = 0,
    OVERLAY_PROVENANCE_HOSTED = 1,   // "# quarrin overlay provenance hosted-v1"
    OVERLAY_PROVENANCE_ORPHAN = 2,   // "# quarrin overlay provenance orphan-v1"
    OVERLAY_PROVENANCE_BAD = -1,     // another or a second provenance line: no pair sharing
};

// One F record with its R records.
typedef struct OverlayManifestFunction {
    uint32_t entry;  // guest entry address in its segment
    uint32_t crc;    // CRC-32 of the ranges, in order
    int32_t valid;   // 1 for every parsed record
    uint32_t range_start[OVERLAY_MANIFEST_MAX_RANGES];   // kseg0 addresses
    uint32_t range_length[OVERLAY_MANIFEST_MAX_RANGES];  // bytes
    int32_t range_count;
} OverlayManifestFunction;

// Reads a manifest. Returns a malloc'd array of *count records (the caller
// frees it with free()), or null when the file is missing, unreadable or
// breaks any rule (then *count is 0). *segment is 0x80000000 unless an S
// record says otherwise. The optional outputs (may be null) are 0 when the
// file has no P record / no provenance line.
OverlayManifestFunction* parse_manifest(const char* path, int* count, uint64_t* pair_id, int* has_pair,
                                        int* provenance, uint32_t* segment);

// 1 when the record is usable as a native candidate: valid, 1 to 16 ranges,
// a 4-aligned entry below 8 MiB in kuseg, kseg0 or kseg1, 4-aligned kseg0
// ranges of whole words inside the 8 MiB window that do not overlap, and the
// entry inside one of them with a whole instruction before its end.
int man_structurally_valid(const OverlayManifestFunction* fn);

}
