// Motion sets: a plug-in records, once per guest frame, the guest-memory
// values that place moving objects (GTE matrices, vectors, Euler angles,
// single words), pairs each with the same object's value of the previous
// frame when the change is plausible, and writes values blended at a
// sub-frame time t back into guest memory, usually inside a render pass
// whose restore undoes the writes. Matrices blend by quaternion slerp,
// angles along the shorter arc, everything else linearly.
//
// Guest memory is reached only through the plug-in memory functions
// (mods/guest_api.h). The set is owned by the caller; nothing allocates
// after psx_motion_set_create.
#pragma once
#include <cstdint>

extern "C" {

// A GTE matrix record as games keep it in memory: nine 4.12 rotation entries
// (row-major), two bytes of padding, the translation at +20, +24, +28.
typedef struct PSXMotionMatrix {
    int16_t m[9];
    int16_t pad;
    int32_t t[3];
} PSXMotionMatrix;

// Value types: the guest layout at the tracked address.
enum {
    PSX_MOTION_MATRIX = 1,          // matrix record; rotation slerped, translation linear
    PSX_MOTION_TRANSLATION = 2,     // matrix record; only the translation blended and written
    PSX_MOTION_VECTOR32 = 3,        // three i32
    PSX_MOTION_VECTOR16 = 4,        // three i16
    PSX_MOTION_ANGLES = 5,          // three i16 angles, 4,096 per turn
    PSX_MOTION_WORD = 6,            // one i32
    PSX_MOTION_ROTATION = 7,        // nine i16 rotation entries
};

typedef struct PSXMotionSet PSXMotionSet;

// Plausibility limits of a prepare: maximum travel per frame in the values'
// units (<= 0 unlimited) and maximum rotation in radians (<= 0: pi for
// matrices, half a turn for angles).
typedef struct PSXMotionLimits {
    double max_travel;
    double max_rotation;
} PSXMotionLimits;

typedef struct PSXMotionStats {
    uint32_t entries, pairs, rejected, unmatched, gap;
} PSXMotionStats;

// 32-bit FNV-1a over the twelve little-endian bytes of a, b, c.
uint32_t psx_motion_identity(uint32_t a, uint32_t b, uint32_t c);

PSXMotionSet* psx_motion_set_create(uint32_t capacity);  // null for 0 or no memory
void psx_motion_set_destroy(PSXMotionSet* set);
// Forgets both frames (a scene change, a state load).
void psx_motion_invalidate(PSXMotionSet* set);
// Starts a frame: the other generation becomes current, emptied and open.
void psx_motion_begin(PSXMotionSet* set, uint32_t frame_id);
// Records the value at addr now; 0 for a bad type, a closed or full frame.
int psx_motion_track(PSXMotionSet* set, uint32_t type, uint32_t addr, uint32_t key);
// Pairs the current frame with the previous one; returns the pair count.
// stats may be null.
uint32_t psx_motion_prepare(PSXMotionSet* set, const PSXMotionLimits* limits, PSXMotionStats* stats);
// Writes every pair's blend at t into guest memory.
void psx_motion_apply(PSXMotionSet* set, double t);
// The value tracked at (type, addr) at t: 1 blended, 0 the current value only,
// -1 not tracked. out receives a PSXMotionMatrix (types 1, 2, 7), one word
// (type 6) or three words (the others).
int psx_motion_blend_at(PSXMotionSet* set, uint32_t type, uint32_t addr, double t, void* out);

void psx_motion_read_matrix(uint32_t addr, PSXMotionMatrix* out);
void psx_motion_write_matrix(uint32_t addr, const PSXMotionMatrix* m, int write_rotation);
// Blends a -> b at t (rotation slerp limited to max_rotation radians, <= 0
// meaning pi; translation linear). On 0 the result is b.
int psx_motion_blend_matrix(const PSXMotionMatrix* a, const PSXMotionMatrix* b, double t, double max_rotation,
                            PSXMotionMatrix* out);

// Test seam: replaces the four plug-in memory functions (null restores them).
typedef struct PsxMotionMemory {
    uint32_t (*read_half)(uint32_t addr);
    uint32_t (*read_word)(uint32_t addr);
    void (*write_half)(uint32_t addr, uint32_t value);
    void (*write_word)(uint32_t addr, uint32_t value);
} PsxMotionMemory;
void psx_motion_set_memory_for_tests(const PsxMotionMemory* memory);

}
