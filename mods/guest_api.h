// The guest API for plug-ins: how code built into the program reaches the
// emulated machine from inside its handlers. Results are 1 (success) or 0
// unless stated; text goes into the caller's buffer, NUL-terminated. Every
// function checks its arguments and fails without side effects; only the
// HD texture functions print.
#pragma once
#include <cstdint>

struct CPUState;

extern "C" {

// --- the calling plug-in's feature ---
// 1 once the game's executable has been entered.
int psx_mod_game_started(void);
// The committed plan's value of a feature's option; fails (empty text) when
// it is empty or does not fit with its NUL.
int psx_mod_option_value(const char* package_id, const char* feature_id, const char* option_id, char* out,
                         uint32_t size);
// The same for the feature that listed the running plug-in.
int psx_mod_current_option_value(const char* option_id, char* out, int size);
// The path of the running plug-in's feature's resource (UTF-8).
int psx_mod_current_resource_path(const char* resource_id, char* out, uint32_t size);
// The verified bytes of such a resource; they stay valid for the session.
int psx_mod_current_resource_bytes(const char* resource_id, const uint8_t** data, uint64_t* size);

// --- HD texture packs ---
// The current feature's resource `resource_id` becomes the texture pack.
int psx_mod_set_hd_texture_pack(const char* resource_id, int replacements, int dumping);
int psx_mod_set_hd_texture_dump(int on);
int psx_mod_reload_hd_texture_pack(void);

// --- guest memory ---
uint32_t psx_mod_read_byte(uint32_t addr);
uint32_t psx_mod_read_half(uint32_t addr);
uint32_t psx_mod_read_word(uint32_t addr);
void psx_mod_write_byte(uint32_t addr, uint32_t value);
void psx_mod_write_half(uint32_t addr, uint32_t value);
void psx_mod_write_word(uint32_t addr, uint32_t value);
// A host word write that dispatch treats as new code (stale translations of
// the word are no longer trusted).
void psx_mod_write_code_word(uint32_t addr, uint32_t instruction);
// Zeroed bytes of the 1 MiB mod arena / the 8 MiB GPU-DMA arena (from
// 0x80800000); alignment a power of two up to 4096, 0 meaning 1; 0 when full.
uint32_t psx_mod_alloc_guest_memory(uint32_t size, uint32_t alignment);
uint32_t psx_mod_alloc_gpu_dma_memory(uint32_t size, uint32_t alignment);
// Host writes of `length` bytes into main RAM; the whole range must lie in RAM.
int psx_mod_host_write_ram(uint32_t addr, const void* bytes, uint32_t length);
// Words into RAM as the CD-ROM DMA channel puts them (logged under a tag >= 0).
int psx_mod_dma_write_ram(uint32_t addr, const void* bytes, uint32_t length, int tag);

// --- calling guest code ---
// Runs the guest function at `fn` with a0-a3 until it returns to `ret`;
// every register, pc, HI and LO are as before, the result is v0.
uint32_t psx_mod_call_guest(CPUState* ctx, uint32_t fn, uint32_t ret, uint32_t a0, uint32_t a1, uint32_t a2,
                            uint32_t a3);
// The same with guest time frozen (budget 0: no limit). Past its budget the
// cycles are charged after all and *exceeded is 1.
uint32_t psx_mod_call_guest_uncharged(CPUState* ctx, uint32_t fn, uint32_t ret, uint32_t a0, uint32_t a1,
                                      uint32_t a2, uint32_t a3, uint32_t budget, int* exceeded);

// --- devices, the way the console's libraries drive them ---
// `count` bytes from guest RAM into SPU RAM at `spu_addr` through the SPU's
// DMA write port; `stop` ends the transfer mode afterwards.
int psx_mod_spu_upload(uint32_t spu_addr, uint32_t guest_addr, uint32_t count, int stop);
// LoadImage: a CPU-to-VRAM copy of the rectangle from guest RAM.
int psx_mod_psyq_load_image(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t guest_addr);

// --- named counters (128; the name is kept by pointer, not copied) ---
void psx_mod_counter_add(const char* name, uint32_t amount);
// Copies up to `capacity` entries; returns the number in use.
int psx_mod_counters_snapshot(const char** names, uint64_t* totals, uint64_t* last_update, int capacity,
                              uint64_t* overflow);

// --- widescreen engine and display ---
int psx_mod_widescreen_x_margin(void);
int psx_mod_widescreen_view_x_margin(void);
int psx_mod_tag_hud_primitive(uint32_t packet_addr, int value);
void psx_mod_anchor_hud_primitive(uint32_t packet_addr, int anchor);
void psx_mod_tag_screen_mask_quad(uint32_t packet_addr);
void psx_mod_tag_radial_screen_mask_quad(uint32_t packet_addr, float value);
int psx_mod_tag_world_primitive(uint32_t packet_addr, int flag);
int psx_mod_set_adaptive_backdrop_preload(int on);
uint32_t psx_mod_display_width(void);
uint32_t psx_mod_display_height(void);

}
