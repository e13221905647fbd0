// The guest API for plug-ins over the host's own writers, the dispatcher,
// the uncharged cycle window, the SPU's DMA port and the GPU's ports.
// Ranges are checked in 64-bit arithmetic, so no length can wrap past the
// end of RAM.
#include "mods/guest_api.h"

#include "devices/spu/spu.h"
#include "gpu/gpu.h"
#include "gpu/widescreen.h"
#include "mods/mod_package_manager.h"
#include "mods/plugin_context.h"
#include "mods/plugin_hooks.h"
#include "runtime/bios_registry.h"
#include "runtime/cpu_state.h"
#include "runtime/cycles.h"
#include "runtime/dirty_ram.h"
#include "runtime/dma.h"
#include "runtime/exception.h"
#include "runtime/fntrace.h"
#include "runtime/memory.h"
#include "textures/hd_textures.h"

#include <cstdio>
#include <cstring>
#include <string>

using namespace QuarrinV4;

namespace {

// Copies `value` with its NUL when it is not empty and fits.
int copy_out(const std::string& value, char* out, uint64_t size)
{
    // The extra one is the NUL: a text of 4 characters needs a size of 5. On refusal the buffer is
    // not touched, so the callers put an empty text in it beforehand.
    if (value.empty() || value.size() + 1 > size) return 0;
    std::memcpy(out, value.c_str(), value.size() + 1);
    return 1;
}

// A guest range [addr, addr + length) inside main RAM, seen through any of
// the three segments below 0xC0000000.
bool ram_range(uint32_t addr, uint64_t length, uint32_t phys_mask = 0x1FFFFFFFu)
{
    // Masking drops the segment bits, so 0x80010000 and 0xA0010000 both become 0x00010000.
    const uint64_t phys = addr & phys_mask;
    const uint64_t ram = memory_get_ram_bytes();
    // The start is compared with the RAM size before the subtraction, which therefore cannot go
    // below zero. With 0x200000 bytes of RAM, 0x801FFFFC leaves room for 4 bytes. A length of zero
    // passes when the start itself lies in RAM.
    return addr < 0xC0000000u && phys < ram && length <= ram - phys;
}

// Finds a resource by its id among those the plan in effect holds for the running plug-in's own
// package and feature, so a plug-in cannot reach another feature's resource by naming it. The
// result points into the plan; it is null when no plug-in is running, no plan is in effect or the
// id is empty.
const ModResolution::Resource* current_resource(const char* id)
{
    const ModResolution* plan = mod_runtime_plan_in_effect();
    const ModResolution::Plugin* p = plugin_context().plugin;
    if (!id || !*id || !plan || !p) return nullptr;
    for (const ModResolution::Resource& r : plan->resources)
        if (r.package_id == p->package_id && r.feature_id == p->feature_id && r.id == id) return &r;
    return nullptr;
}

// Cuts the message to 511 characters before printing it.
void print_hd_error(const char* error)
{
    char text[512];
    std::snprintf(text, sizeof text, "%s", error);
    std::fprintf(stderr, "quarrin: HD textures: %s\n", text);
}

// The entry holds the caller's pointer, so the name has to outlive the table; a string literal
// does. `last_update` is the vblank count at the latest addition.
struct Counter {
    const char* name;
    uint64_t total;
    uint64_t last_update;
};
// Entries below g_mod_counter_count are in use. They are appended and not removed, so an entry
// keeps its index.
Counter g_mod_counters[128];
int g_mod_counter_count = 0;
// The sum of the amounts that arrived under new names once the table was full.
uint64_t g_mod_counter_overflow = 0;

}  // namespace

extern "C" {

int psx_mod_game_started(void) { return fntrace_is_game_started() ? 1 : 0; }

int psx_mod_option_value(const char* package_id, const char* feature_id, const char* option_id, char* out,
                         uint32_t size)
{
    // Emptied before the checks, so that each failing return leaves an empty text rather than old
    // contents.
    if (out && size) out[0] = 0;
    if (!package_id || !feature_id || !option_id || !out || !size) return 0;
    const ModResolution* plan = mod_runtime_plan_in_effect();
    if (!plan) return 0;
    return copy_out(mod_runtime_manager().feature_option_value(*plan, package_id, feature_id, option_id), out, size);
}

int psx_mod_current_option_value(const char* option_id, char* out, int size)
{
    if (out && size > 0) out[0] = 0;
    const ModResolution::Plugin* p = plugin_context().plugin;
    // The size is signed here and must be positive before the cast below, which would turn -1 into
    // 4294967295.
    if (!p || size <= 0) return 0;
    return psx_mod_option_value(p->package_id.c_str(), p->feature_id.c_str(), option_id, out, (uint32_t)size);
}

int psx_mod_current_resource_path(const char* resource_id, char* out, uint32_t size)
{
    if (out && size) out[0] = 0;
    if (!out || !size) return 0;
    const ModResolution::Resource* r = current_resource(resource_id);
    return r ? copy_out(r->path.string(), out, size) : 0;
}

// Hands out a pointer to the bytes the plan holds, without copying them. Both outputs are cleared
// first, so a failure reads as null and zero.
int psx_mod_current_resource_bytes(const char* resource_id, const uint8_t** data, uint64_t* size)
{
    if (data) *data = nullptr;
    if (size) *size = 0;
    if (!data || !size) return 0;
    const ModResolution* plan = mod_runtime_plan_in_effect();
    const ModResolution::Plugin* p = plugin_context().plugin;
    if (!resource_id || !*resource_id || !plan || !p) return 0;
    // Not done through current_resource, because a match also needs loaded media: an entry without
    // it is passed over and the search goes on.
    for (const ModResolution::Resource& r : plan->resources)
        if (r.package_id == p->package_id && r.feature_id == p->feature_id && r.id == resource_id && r.media) {
            *data = r.media->data();
            *size = r.media->size();
            return 1;
        }
    return 0;
}

int psx_mod_set_hd_texture_pack(const char* resource_id, int replacements, int dumping)
{
    char path[4096];
    // A path that does not fit in the 4096 bytes with its NUL fails here just as an unknown
    // resource does, with the same message.
    if (!psx_mod_current_resource_path(resource_id, path, sizeof path)) {
        std::fprintf(stderr, "quarrin: HD textures require a selected pack folder\n");
        return 0;
    }
    // Starts empty, so that there is a valid text to print even if the call fails without writing
    // one.
    char error[512] = "";
    if (!gpu_hd_textures_configure(path, replacements, dumping, error, sizeof error)) {
        print_hd_error(error);
        return 0;
    }
    std::printf("quarrin: HD textures: %s (replacements %s, dumping %s)\n", path, replacements ? "on" : "off",
                dumping ? "on" : "off");
    return 1;
}

int psx_mod_set_hd_texture_dump(int on)
{
    if (!gpu_hd_textures_active()) return 0;
    gpu_hd_textures_set_dump_enabled(on);
    return 1;
}

int psx_mod_reload_hd_texture_pack(void)
{
    char error[512] = "";
    const int ok = gpu_hd_textures_reload(error, sizeof error);
    if (!ok) print_hd_error(error);
    return ok;
}

uint32_t psx_mod_read_byte(uint32_t addr) { return psx_read_byte(addr); }
uint32_t psx_mod_read_half(uint32_t addr) { return psx_read_half(addr); }
uint32_t psx_mod_read_word(uint32_t addr) { return psx_read_word(addr); }
void psx_mod_write_byte(uint32_t addr, uint32_t value) { psx_host_write_byte(addr, value); }
void psx_mod_write_half(uint32_t addr, uint32_t value) { psx_host_write_half(addr, value); }
void psx_mod_write_word(uint32_t addr, uint32_t value) { psx_host_write_word(addr, value); }

// Writes the word first and then marks its 4 bytes as executable. The mark is given the physical
// address, so the segment through which the plug-in wrote makes no difference.
void psx_mod_write_code_word(uint32_t addr, uint32_t instruction)
{
    psx_host_write_word(addr, instruction);
    dirty_ram_mark_executable_range(addr & 0x1FFFFFFFu, 4);
}

uint32_t psx_mod_alloc_guest_memory(uint32_t size, uint32_t alignment)
{
    return psx_mod_memory_alloc(size, alignment);
}

uint32_t psx_mod_alloc_gpu_dma_memory(uint32_t size, uint32_t alignment)
{
    return psx_mod_gpu_dma_memory_alloc(size, alignment);
}

// Writes single bytes up to a word boundary, then whole words, then the remaining bytes. For 9
// bytes at 0x80010002 that is two bytes, one word at 0x80010004 and three bytes from 0x80010008.
// The range is checked before the first write, so a refused call changes nothing.
int psx_mod_host_write_ram(uint32_t addr, const void* bytes, uint32_t length)
{
    // A null pointer is accepted with length zero, where nothing is read from it.
    if (!bytes && length) return 0;
    if (!ram_range(addr, length)) return 0;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    uint32_t a = addr;
    uint32_t left = length;
    for (; left && (a & 3); --left) psx_host_write_byte(a++, *p++);
    // The word is put together from bytes, lowest address lowest, because the source pointer may
    // have any alignment and the guest is little-endian: 11 22 33 44 becomes 0x44332211.
    for (; left >= 4; left -= 4, a += 4, p += 4)
        psx_host_write_word(a, (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24);
    for (; left; --left) psx_host_write_byte(a++, *p++);
    return 1;
}

int psx_mod_dma_write_ram(uint32_t addr, const void* bytes, uint32_t length, int tag)
{
    if ((addr & 3) || (length & 3) || !ram_range(addr, length)) return 0;
    return dma_host_cdrom_write(addr, bytes, length, tag);
}

// Saves the 32 general registers, pc, HI and LO, loads a0-a3 (registers 4 to 7) and RA, and
// dispatches the call. The function runs on the current stack pointer. What it does to RAM or to
// other fields of the CPU state is not undone. A null state gives 0.
uint32_t psx_mod_call_guest(CPUState* c, uint32_t fn, uint32_t ret, uint32_t a0, uint32_t a1, uint32_t a2,
                            uint32_t a3)
{
    if (!c) return 0;
    uint32_t gpr[32];
    std::memcpy(gpr, c->gpr, sizeof gpr);
    const uint32_t pc = c->pc, hi = c->hi, lo = c->lo;
    c->gpr[4] = a0;
    c->gpr[5] = a1;
    c->gpr[6] = a2;
    c->gpr[7] = a3;
    c->gpr[PSX_REG_RA] = ret;
    psx_snapshot_host_call_begin();
    psx_dispatch_call(c, fn, ret);
    // Has to be read before the saved registers are copied back, which overwrites register 2.
    const uint32_t v0 = c->gpr[2];
    std::memcpy(c->gpr, gpr, sizeof gpr);
    c->pc = pc;
    c->hi = hi;
    c->lo = lo;
    // Closed after the restore, so the caller's registers are back in place when the host call
    // ends.
    psx_snapshot_host_call_end();
    return v0;
}

uint32_t psx_mod_call_guest_uncharged(CPUState* c, uint32_t fn, uint32_t ret, uint32_t a0, uint32_t a1,
                                      uint32_t a2, uint32_t a3, uint32_t budget, int* exceeded)
{
    int over = 0;
    if (!c) {
        if (exceeded) *exceeded = 0;
        return 0;
    }
    // The timing fields that follow the registers: a frozen call must leave
    // them as they were, or the next stall would charge its cycles after all.
    const uint64_t muldiv = c->muldiv_ready_cycle, gte = c->gte_ready_cycle;
    // Sized from the field itself, so the copy follows if the array changes length.
    uint8_t credit[sizeof c->load_credit];
    std::memcpy(credit, c->load_credit, sizeof credit);
    const uint8_t credit_index = c->load_credit_index, last_target = c->load_last_target,
                  pending_target = c->load_pending_target;
    const uint32_t commit_credit = c->load_commit_credit;

    PsxCycleWindow window;
    // If no window opens, the call still runs, its timing fields stay as the call left them and
    // *exceeded is 0.
    const bool opened = psx_cycle_uncharged_begin(&window, budget) != 0;
    const uint32_t v0 = psx_mod_call_guest(c, fn, ret, a0, a1, a2, a3);
    if (opened) {
        // Non-zero means that time stayed frozen, so the saved timing fields go back. Otherwise
        // the cycles were charged, and the fields must keep the values that belong to the advanced
        // clock.
        if (psx_cycle_uncharged_end(&window)) {
            c->muldiv_ready_cycle = muldiv;
            c->gte_ready_cycle = gte;
            std::memcpy(c->load_credit, credit, sizeof credit);
            c->load_credit_index = credit_index;
            c->load_last_target = last_target;
            c->load_pending_target = pending_target;
            c->load_commit_credit = commit_credit;
        } else {
            over = 1;
        }
    }
    if (exceeded) *exceeded = over;
    return v0;
}

int psx_mod_spu_upload(uint32_t spu_addr, uint32_t guest_addr, uint32_t count, int stop)
{
    // Guest address and count must be multiples of 4, as the port takes words, and the SPU address
    // a multiple of 8, as its address register counts in units of 8 bytes.
    if ((guest_addr & 3) || (spu_addr & 7) || (count & 3) || count > 0x80000 || spu_addr > 0x7FFFF) return 0;
    if (!ram_range(guest_addr, count)) return 0;
    // The start address goes in before the transfer mode is switched on; 0x1010 is written as
    // 0x202.
    spu_write(0x1F801DA6u, spu_addr / 8);
    // Bits 4 and 5 of the control register select the transfer mode, and 0x20 is DMA write. The
    // other bits keep their present values.
    const uint32_t ctrl = (spu_ctrl_read() & ~0x30u) | 0x20u;
    spu_write(0x1F801DAAu, ctrl);
    for (uint32_t i = 0; i < count / 4; ++i) spu_dma_write(psx_read_word(guest_addr + 4 * i));
    // Clears both mode bits, which stops the transfer mode. Without `stop` the SPU is left in DMA
    // write mode.
    if (stop) spu_write(0x1F801DAAu, ctrl & ~0x30u);
    return 1;
}

int psx_mod_psyq_load_image(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t guest_addr)
{
    if ((guest_addr & 3) || guest_addr > 0xBFFFFFFFu || x >= 1024 || w < 1 || w > 1024 || y >= 512 || h < 1 ||
        h > 512)
        return 0;
    // Two 16-bit pixels to a word, an odd one rounded up: 3 by 3 is 9 pixels, so 5 words.
    const uint64_t words = ((uint64_t)w * h + 1) / 2;
    if (!ram_range(guest_addr, words * 4, 0x1FFFFFFCu)) return 0;
    // The source address is set before the words it belongs to, and again for each pixel word
    // below, so that the GPU side can relate a word to its place in guest RAM.
    gpu_set_gp0_source(guest_addr);
    // The order is that of a CPU-to-VRAM transfer: DMA direction off, texture cache cleared, the
    // copy command, its position and size, then the pixels. For x 640 and y 256 the position word
    // is 0x01000280.
    gpu_write_gp1(0x04000000u);
    gpu_write_gp0(0x01000000u);
    gpu_write_gp0(0xA0000000u);
    gpu_write_gp0(y << 16 | x);
    gpu_write_gp0(h << 16 | w);
    for (uint64_t i = 0; i < words; ++i) {
        const uint32_t a = guest_addr + (uint32_t)(4 * i);
        gpu_set_gp0_source(a);
        gpu_write_gp0(psx_read_word(a));
    }
    // Sets the DMA direction to CPU-to-GPU when there are more than 30 pixels, which means 16
    // words or more; smaller copies leave it off.
    if ((uint64_t)w * h > 30) gpu_write_gp1(0x04000002u);
    return 1;
}

void psx_mod_counter_add(const char* name, uint32_t amount)
{
    if (!name || !*name) return;
    for (int i = 0; i < g_mod_counter_count; ++i) {
        Counter& c = g_mod_counters[i];
        // Comparing pointers first saves the text comparison when a caller passes the same literal
        // each time; equal texts at different addresses still share one counter.
        if (c.name == name || std::strcmp(c.name, name) == 0) {
            c.total += amount;
            c.last_update = g_mod_vblanks;
            return;
        }
    }
    // Tested after the search, so names already in the table go on counting when it is full.
    if (g_mod_counter_count == 128) {
        g_mod_counter_overflow += amount;
        return;
    }
    g_mod_counters[g_mod_counter_count++] = Counter{name, amount, g_mod_vblanks};
}

// Each output may be null. The result is the number in use, not the number copied, so a caller can
// tell that its arrays were too short; a negative capacity copies nothing.
int psx_mod_counters_snapshot(const char** names, uint64_t* totals, uint64_t* last_update, int capacity,
                              uint64_t* overflow)
{
    const int n = capacity < g_mod_counter_count ? capacity : g_mod_counter_count;
    for (int i = 0; i < n; ++i) {
        if (names) names[i] = g_mod_counters[i].name;
        if (totals) totals[i] = g_mod_counters[i].total;
        if (last_update) last_update[i] = g_mod_counters[i].last_update;
    }
    if (overflow) *overflow = g_mod_counter_overflow;
    return g_mod_counter_count;
}

int psx_mod_widescreen_x_margin(void) { return psx_ws_x_margin(); }
int psx_mod_widescreen_view_x_margin(void) { return gpu_ws_configured_x_reveal(); }
int psx_mod_tag_hud_primitive(uint32_t packet_addr, int value) { return gpu_ws_tag_hud_primitive(packet_addr, value); }
void psx_mod_anchor_hud_primitive(uint32_t packet_addr, int anchor) { gpu_ws_tag_hud_prim(packet_addr, anchor); }
void psx_mod_tag_screen_mask_quad(uint32_t packet_addr) { gpu_ws_tag_screen_mask_quad(packet_addr); }
void psx_mod_tag_radial_screen_mask_quad(uint32_t packet_addr, float value)
{
    gpu_ws_tag_radial_screen_mask_quad(packet_addr, value);
}
int psx_mod_tag_world_primitive(uint32_t packet_addr, int flag) { return gpu_ws_tag_world_primitive(packet_addr, flag); }
int psx_mod_set_adaptive_backdrop_preload(int on) { return gpu_ws_set_adaptive_backdrop_preload(on); }

uint32_t psx_mod_display_width(void)
{
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    return info.width;
}

uint32_t psx_mod_display_height(void)
{
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    return info.height;
}

}
