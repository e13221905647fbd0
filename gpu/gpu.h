// The emulated GPU: VRAM, the GP0 command port, the GP1 control port,
// GPUSTAT/GPUREAD, the vblank tick and the display description that every
// presentation path reads. Everything runs on the emulation thread.
#pragma once
#include <cstdint>

extern "C" {

enum {
    GPU_VRAM_WIDTH = 1024,
    GPU_VRAM_HEIGHT = 512,
    GPU_VRAM_BYTES = GPU_VRAM_WIDTH * GPU_VRAM_HEIGHT * 2,
    GPU_SOURCE_UNKNOWN = 0xFFFFFFFFu,  // gpu_set_gp0_source: origin not known
};

// The visible display as the GP1 registers describe it. Filled only by
// gpu_get_display_info; callers own the record.
typedef struct GpuDisplayInfo {
    uint32_t vram_x, vram_y;   // display origin in VRAM
    uint32_t width;            // pixels
    uint32_t height;           // lines to show
    uint32_t frame_height;     // lines of the output frame
    uint32_t frame_top;        // first output line of the picture in the frame
    uint32_t skip_lines;       // VRAM lines of the range above the first visible line
    int32_t center_offset;     // vertical centring offset
    uint32_t depth24;          // 1 in 24-bit display mode
    uint32_t disabled;         // display blanked
} GpuDisplayInfo;

// The drawing clip rectangle (inclusive) and the vertex offset.
typedef struct GpuDrawArea {
    int32_t left, top, right, bottom;
    int32_t offset_x, offset_y;
} GpuDrawArea;

// --- power-on and reset ----------------------------------------------------
// Power-on: full reset with VRAM cleared, then the power-on video standard.
// Called once at start-up after the renderer back end is chosen.
void gpu_init(void);
// 1 for PAL, 0 for NTSC: stores the power-on standard, applies it and sets
// the guest video timing.
void gpu_set_power_on_video_mode(int pal);
// Full register reset; VRAM is zeroed (and marked dirty) when clear_vram != 0.
// GP1(00h) calls it with 0.
void gpu_reset_state(int clear_vram);

// --- guest ports -----------------------------------------------------------
uint32_t gpu_read_gpustat(void);   // 0x1F801814 read
uint32_t gpu_read_gpuread(void);   // 0x1F801810 read, and DMA2 GPU-to-RAM words
void gpu_write_gp0(uint32_t word); // 0x1F801810 write, DMA2 RAM-to-GPU words
void gpu_write_gp1(uint32_t word); // 0x1F801814 write
// The guest address of the next word that will reach GP0 (0x1F801810 for a
// port write, else the RAM address of the word; GPU_SOURCE_UNKNOWN when not
// known). Called just before every gpu_write_gp0.
void gpu_set_gp0_source(uint32_t guest_addr);
// DMA2 linked list: announces the node whose words follow.
void gpu_set_gp0_linked_list_node(uint32_t node_addr, uint32_t word_count);
// As `count` calls of gpu_set_gp0_linked_list_node for nodes without words.
void gpu_note_empty_linked_list_nodes(uint32_t count);

// --- read-outs -------------------------------------------------------------
void gpu_get_display_info(GpuDisplayInfo* out);
void gpu_get_draw_area(GpuDrawArea* out);
uint16_t* gpu_get_vram(void);
uint16_t* gpu_get_vram_ptr(void);
uint32_t gpu_get_vram_bytes(void);  // 1048576
// One VRAM pixel as the back end holds it; 0 outside VRAM.
uint16_t gpu_vram_peek(uint32_t x, uint32_t y);
uint64_t gpu_get_gp0_count(void);   // GP0 words written so far
// Vblanks faked by the GPUSTAT poll fallback (PSX_POLLHACK_VBLANK).
extern uint64_t g_pollhack_vblank_count;

// --- vblank and presentation ---------------------------------------------------
typedef void (*GpuVblankCallback)(void);
void gpu_set_vblank_callback(GpuVblankCallback fn);
// Once per guest video field: per-frame GPU work, the mod vblank hook, the
// vblank interrupt, then the host frame (or an owed present under netplay).
void gpu_vblank_tick(void);
void gpu_vblank_flush_present(void);
void gpu_vblank_clear_deferred_present(void);
void gpu_vblank_release_present_flush_guard(void);
void gpu_vblank_arm_deferred_present(void);
int gpu_vblank_present_pending(void);

// Displayed pixels (x, y relative to the display origin).
void gpu_display_pixel_rgb(const GpuDisplayInfo* info, uint32_t x, uint32_t y,
                           uint8_t* r, uint8_t* g, uint8_t* b);
uint32_t gpu_display_pixel_argb(const GpuDisplayInfo* info, uint32_t x, uint32_t y);

// 24-bit display tracking.
int gpu_display_is_depth24(void);
void gpu_depth24_present_row(const GpuDisplayInfo* info, uint32_t row, uint32_t* out,
                             uint32_t count);
uint32_t gpu_depth24_rgb_limit(uint32_t x, uint32_t count);
void gpu_depth24_upload_span_reset(void);
int gpu_depth24_present_hold_tick(void);
void gpu_depth24_on_savestate_loaded(void);

// Display colour table: screen kind 0..3 (larger values are 0); the table
// itself is in gpu/display_colors.h.
void gpu_set_screen_kind(uint32_t kind);

// --- savestate section, render-pass checkpoint, state hash ---------------------
// The register file as a 288-byte record (VRAM travels separately through the
// back end's transfers).
uint32_t gpu_snapshot_bytes(void);
// buf holds gpu_snapshot_bytes(); a null buf writes nothing. Returns non-zero.
int gpu_snapshot_write(uint8_t* buf);
// 1 when the record would be restored: the verdict of gpu_snapshot_read
// without changing anything.
int gpu_snapshot_validate(const uint8_t* buf, uint32_t size);
// 1 when restored; 0 (nothing changed) for a wrong size or a record whose
// values no writer can produce.
int gpu_snapshot_read(const uint8_t* buf, uint32_t size);
// One-slot checkpoint around a render pass: save overwrites, restore applies
// it once and empties it.
int gpu_pass_checkpoint_save(void);
void gpu_pass_checkpoint_restore(void);
// FNV-1a over the record, then the GPUSTAT poll count.
uint64_t gpu_pass_state_hash(void);
uint32_t gpu_cosim_snapshot_bytes(void);
int gpu_cosim_snapshot_write(uint8_t* buf);
// The record's fields as text: " name value" in hexadecimal, one line.
void gpu_cosim_dump(char* buf, uint32_t size);

}  // extern "C"
