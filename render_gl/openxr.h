// The OpenXR interface. This build carries no OpenXR runtime: every entry
// answers that nothing is available (status "not_compiled") and the records
// stay zero apart from their sizes, counters and the status name, so that the
// presenter, plug-ins and diagnostics can call it unconditionally. The copy
// callbacks a runtime would call to fill its swapchain images are real.
#pragma once
#include <cstdint>

#include "render_gl/gl_api.h"

extern "C" {

typedef struct OpenXrInputSnapshot {
    uint32_t size;  // 96
    uint32_t reserved;
    uint64_t polls;
    uint8_t unused[80];
} OpenXrInputSnapshot;

typedef struct OpenXrHandsSnapshot {
    uint32_t size;  // 240
    uint32_t reserved;
    uint64_t pose_generation;
    int32_t active_hand;  // -1: none
    uint8_t unused[220];
} OpenXrHandsSnapshot;

typedef struct OpenXrStats {
    uint32_t session[4];      // non-zero while a session runs
    uint32_t plugin_session;  // the word the plug-in entries test
    uint32_t reserved;
    const char* status;       // "not_compiled"
    uint8_t unused[584];
} OpenXrStats;

// Copies the eye (or the window's native surface) into a swapchain texture.
typedef int (*OpenXrCopyEye)(GLuint texture, int width, int height, int eye);
typedef int (*OpenXrCopyNative)(GLuint texture, int width, int height);

// 1 for on = 0, 0 otherwise (there is nothing to enable).
int psx_openxr_enable(int on);
uint64_t psx_openxr_shutdown(void);  // returns the new pose generation
uint64_t psx_openxr_recenter(void);
int psx_openxr_input(OpenXrInputSnapshot* record);  // 1 when record->size is 96
void psx_openxr_input_snapshot(OpenXrInputSnapshot* record);
int psx_openxr_hands(OpenXrHandsSnapshot* record);  // 1 when record->size is 240
void psx_openxr_stats(OpenXrStats* record);
int psx_openxr_session_active(void);
int psx_openxr_interp_gate(int a, int b, int c, int d);
int psx_openxr_view(int eye, void* out);
int psx_openxr_begin(int width, int height, uint32_t flags);
int psx_openxr_quad(double distance, double width, double height);
int psx_openxr_end(OpenXrCopyNative native_copy, OpenXrCopyEye eye_copy);
void psx_openxr_pair_metadata(uint64_t serial, uint64_t cycle);
void psx_openxr_native_metadata(uint64_t frame);

// Plug-in entries.
int psx_mod_openxr_enable(int on);
uint64_t psx_mod_openxr_recenter(void);
int psx_mod_openxr_quad(double distance, double width, double height);
int psx_mod_openxr_native_surface(double distance, double width, double units);
int psx_mod_openxr_begin(int width, int height, uint32_t flags);
int psx_mod_openxr_view(int eye, void* out);
int psx_mod_openxr_input(OpenXrInputSnapshot* record);
int psx_mod_openxr_hands(OpenXrHandsSnapshot* record);
int psx_mod_openxr_end(int report_pair);

// Copy callbacks: the published eye (vertically flipped, with the present
// gamma; the sRGB-to-linear curve for a swapchain that is not sRGB) and the
// native surface from the back buffer. 1 done, 0 failed.
int openxr_copy_eye(GLuint texture, int width, int height, int eye);
int openxr_copy_native(GLuint texture, int width, int height);
// Draws `texture` over (0, 0, width, height) of the bound draw framebuffer:
// flipped vertically when flip is set, c^(1/gamma) when gamma != 1, then the
// sRGB-to-linear curve when linear is set. Every GL state it touches is restored.
int openxr_color_draw(GLuint texture, int width, int height, int flip, float gamma, int linear);

}

// The native-surface request of the presenter's swap (never enabled here).
extern int s_native_surface_enabled, s_native_surface_pending;
extern int s_native_surface_rect[4];
// The swap's OpenXR step (window of W x H pixels).
void openxr_native_swap_step(int win_w, int win_h);
// Deletes the colour program and forgets the native surface (renderer shutdown).
void openxr_release_gl(void);
