#include "tests/kit/console_boot.h"

#include <setjmp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "cdrom/cdrom.h"
#include "devices/mdec/mdec.h"
#include "devices/sio/pad_slots.h"
#include "devices/sio/sio.h"
#include "devices/spu/spu.h"
#include "gpu/display_capture.h"
#include "gpu/gpu.h"
#include "runtime/bios_hle.h"
#include "runtime/cycles.h"
#include "runtime/dirty_ram.h"
#include "runtime/dma.h"
#include "runtime/fntrace.h"
#include "runtime/icache.h"
#include "runtime/interrupts.h"
#include "runtime/memory.h"
#include "runtime/scheduler.h"
#include "runtime/timers.h"

namespace qtest {
namespace {

constexpr uint32_t kResetVector = 0xBFC00000u;
constexpr uint64_t kCyclesPerAudioFrame = 768;  // 33,868,800 Hz / 44,100 Hz

// One run per process: the state the vblank callback works on.
jmp_buf s_stop;
bool s_booted = false;
uint32_t s_frame = 0, s_frames_wanted = 0, s_started_frame = 0;
const std::function<void(uint32_t)>* s_hook = nullptr;
const std::function<bool()>* s_done = nullptr;
uint64_t s_audio_cycle = 0;
std::vector<int16_t> s_audio;

// The SPU output owed for the guest time since the last vblank.
void collect_audio()
{
    const uint64_t now = psx_get_cycle_count();
    // A savestate load may take guest time back: the audio goes on from there.
    if (now < s_audio_cycle) s_audio_cycle = now;
    const uint64_t owed = (now - s_audio_cycle) / kCyclesPerAudioFrame;
    if (owed == 0) return;
    s_audio_cycle += owed * kCyclesPerAudioFrame;
    const size_t at = s_audio.size();
    s_audio.resize(at + owed * 2);
    spu_render(&s_audio[at], (int)owed);
}

// The host frame of this console. No object with a destructor lives in this
// frame: the last frame leaves the guest by a jump from here.
void on_vblank()
{
    s_frame++;
    collect_audio();
    if (!s_started_frame && fntrace_is_game_started()) s_started_frame = s_frame;
    if (s_hook && *s_hook) (*s_hook)(s_frame);
    if (s_frame >= s_frames_wanted || (s_done && *s_done && (*s_done)())) _longjmp(s_stop, 1);
}

// The start-up's text-image guard arming from the game's own EXE, and the
// game entry it announces.
void arm_game(const std::string& exe, uint32_t* entry)
{
    std::ifstream f(exe, std::ios::binary);
    const std::vector<uint8_t> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (d.size() <= 0x800 || std::memcmp(d.data(), "PS-X EXE", 8) != 0)
        throw std::runtime_error("ConsoleBoot: not a PS-X EXE: " + exe);
    auto rd = [&](size_t o) { return (uint32_t)d[o] | d[o + 1] << 8 | d[o + 2] << 16 | (uint32_t)d[o + 3] << 24; };
    *entry = rd(0x10);
    const uint32_t text = rd(0x18);
    const uint32_t len = (uint32_t)(d.size() - 0x800);
    uint8_t* copy = new uint8_t[len];  // the guard keeps it for the rest of the process
    std::memcpy(copy, d.data() + 0x800, len);
    dirty_ram_register_text_image(text & 0x1FFFFFFFu, copy, len);
    fntrace_set_game_range(*entry, 0);
}

}  // namespace

void init_console(const PsxBiosBackend* backend, const ConsoleBootOptions& o, CPUState* ctx, uint32_t* game_entry)
{
    // Guest memory and the ROM, then the back end translated from it.
    psx_mod_set_main_ram_8mb(o.ram_8mb ? 1 : 0);
    memory_init(o.bios_path.c_str());
    psx_cycles_reset_for_boot();
    if (backend && !psx_bios_activate(backend)) throw std::runtime_error("ConsoleBoot: the back end has no image");

    // Devices in the start-up order: GPU, DMA, MDEC, timers, interrupts,
    // serial port, SPU, CD-ROM.
    gpu_set_power_on_video_mode(0);
    gpu_init();
    dma_init();
    mdec_init();
    timers_init();
    interrupts_init();
    sio_init();
    psx_event_step_conservative_env_init();
    spu_init();
    cdrom_init(o.disc_path.empty() ? nullptr : o.disc_path.c_str());
    if (o.pad_connected) sio_set_pad_connected(0, 1);
    uint32_t entry = 0;
    if (!o.game_exe.empty()) arm_game(o.game_exe, &entry);
    if (game_entry) *game_entry = entry;

    // The CPU at the reset vector; the boot skip answers the shell call.
    psx_cpu_state_init(ctx);
    psx_icache_reset();
    psx_bios_hle_configure(0, o.boot_skip ? 1 : 0);
    ctx->pc = kResetVector;
    ctx->cop0[PSX_COP0_SR] = 0x00400000u;
    memory_set_sr_ptr(&ctx->cop0[PSX_COP0_SR]);
    psx_irq_set_cause_ptr(&ctx->cop0[PSX_COP0_CAUSE]);
}

ConsoleBoot::ConsoleBoot(const PsxBiosBackend* backend, const ConsoleBootOptions& o)
{
    if (s_booted) throw std::logic_error("ConsoleBoot: one boot per process");
    if (!backend) throw std::invalid_argument("ConsoleBoot: no BIOS back end");
    s_booted = true;
    init_console(backend, o, &ctx_, &game_entry_);
    gpu_set_vblank_callback(on_vblank);
}

uint32_t ConsoleBoot::run(uint32_t frames, const std::function<void(uint32_t)>& on_vblank_hook,
                          const std::function<bool()>& done)
{
    if (frames == 0) return 0;
    s_frames_wanted = frames;
    s_hook = &on_vblank_hook;
    s_done = &done;
    if (_setjmp(s_stop) == 0) psx_scheduler_run(&ctx_);
    s_hook = nullptr;
    s_done = nullptr;
    return s_frame;
}

uint32_t ConsoleBoot::game_started_frame() const { return s_started_frame; }

const std::vector<int16_t>& ConsoleBoot::audio() const { return s_audio; }

DisplayPicture ConsoleBoot::picture()
{
    DisplayPicture p;
    if (!gpu_capture_display_size(&p.width, &p.height)) return p;
    p.rgb.resize((size_t)p.width * p.height * 3);
    if (!gpu_capture_display_rgb(p.rgb.data(), (uint32_t)p.rgb.size())) p = DisplayPicture{};
    return p;
}

int peak_level(const std::vector<int16_t>& audio, size_t first_frame)
{
    int peak = 0;
    for (size_t i = first_frame * 2; i < audio.size(); i++) peak = std::max(peak, std::abs((int)audio[i]));
    return peak;
}

}  // namespace qtest
