// Placeholders for the native-overlay services until they are built.
#include <cstdio>
#include <cstring>

#include "overlay/data_shard.h"

extern "C" {

// The data-shard store only knows its folder so far.
static char s_ds_root[512];
void ds_init(const char* cache_root)
{
    std::snprintf(s_ds_root, sizeof s_ds_root, "%s", cache_root ? cache_root : "");
}
int32_t g_ds_recording = 0;
void ds_note_read(uint32_t, uint32_t) {}
void ds_note_write(uint32_t, uint32_t) {}
void ds_note_dma_write(uint32_t, uint32_t) {}
void ds_note_thread_switch(void) {}

}

#include "overlay/overlay_loader.h"

extern "C" {

void overlay_autocapture_tick(void) {}

}

#include "overlay/overlay_capture.h"

extern "C" {

void overlay_capture_before_dma(uint32_t, uint32_t) {}
void overlay_capture_on_dma(uint32_t, uint32_t, const uint8_t*) {}
// Only the store's name is kept until capture is built.
static char s_capture_path[768] = "overlay_captures.json";
int overlay_capture_set_path(const char* path)
{
    if (!path || !*path) path = "overlay_captures.json";
    const size_t n = std::strlen(path);
    if (n >= sizeof s_capture_path) {
        std::fprintf(stderr, "quarrin: overlay capture path is too long (%zu bytes)\n", n);
        return 0;
    }
    std::memcpy(s_capture_path, path, n + 1);
    return 1;
}
int overlay_capture_set_enabled(int on) { return on ? 1 : 0; }
void overlay_capture_configure_history(int, const char*, const char*) {}
void overlay_autocapture_set_enabled(int) {}

}

// --- shutdown: nothing was started, so nothing waits ---
#include "overlay/overlay_shutdown.h"
extern "C" {
void overlay_autocapture_shutdown(void) {}
void overlay_capture_wait_pending(void) {}
void overlay_capture_write_json(void) {}
}
