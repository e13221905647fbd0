// psx-run [options] PROGRAM.exe: runs a PS-X EXE headless.
//
// The program is written into RAM through the host writers and its pages are
// marked as modified code, so it runs in the interpreter; pc, gp and sp come
// from the header (sp 0x801FFF00 when the header gives none) and ra is 0, so
// a program that returns ends the run.
//
// Without --bios the run is bare metal: a blank ROM, no kernel, the program
// entered at once. A call into the kernel's vectors (0xA0, 0xB0, 0xC0) then
// ends the run with a line saying so. With --bios FILE, a ROM this build has
// a translation of, the console starts from reset: the kernel sets itself up,
// and where it would call its shell (the intro) the program starts as the
// kernel's Exec starts a disc's boot file, so the kernel's calls work.
//
// Options:
//   --frames N         guest frames to run at most (default 120), counted from
//                      reset with --bios
//   --peek ADDR:COUNT  after the run, print COUNT guest words from ADDR (repeatable)
//   --regs             after the run, print the registers as one JSON object
//   --bios FILE        boot this 512 KiB BIOS image's kernel first (default: bare metal);
//                      a console image whose BIOS module lies in the cache beside
//                      psx-run is booted through that module
//   --screenshot FILE  after the run, write the displayed area as a PNG
//   --vram FILE        after the run, write the whole VRAM as a PNG
//   --stats            after the run, print the idle-skip, lap-skip and
//                      vsync-query statistics as one JSON object
//   --renderer NAME    software (default) or opengl: OpenGL draws in a hidden
//                      window's context, opened once the GPU is initialised
//   --scale N          with OpenGL, the internal scale 1-8 (default 1)
//   --overlay-cache DIR  run code the program copies into RAM from the native
//                      overlay modules below DIR (with --game-id ID, and
//                      --codegen-hash HEX, default 0); after the run, a line
//                      counts native and interpreted dispatches
//
// Exit status: 0 after the run (the guest returned or the frames were spent),
// 1 when the run halted (the fatal reason is on standard error) or the program
// cannot be loaded, 2 for a bad command line.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cdrom/cdrom.h"
#include "config/ps1_exe.h"
#include "cpu/dirty_ram_dispatch.h"
#include "devices/mdec/mdec.h"
#include "devices/sio/sio.h"
#include "devices/spu/spu.h"
#include "frontend/bios_select.h"
#include "frontend/hidden_gl.h"
#include "frontend/png_writer.h"
#include "gpu/display_capture.h"
#include "gpu/gpu.h"
#include "gpu/gr_backend.h"
#include "overlay/bios_module.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/overlay_loader.h"
#include "platform/exe_path.h"
#include "runtime/bios_registry.h"
#include "runtime/cpu_state.h"
#include "runtime/cycles.h"
#include "runtime/dirty_ram.h"
#include "runtime/dma.h"
#include "runtime/icache.h"
#include "runtime/idle_skip.h"
#include "runtime/interrupts.h"
#include "runtime/lap_skip.h"
#include "runtime/memory.h"
#include "runtime/timers.h"
#include "runtime/vsync_hle.h"
#include "tools/psx-run/guest_run.h"

namespace {

constexpr uint32_t kDefaultSp = 0x801FFF00u;
constexpr uint32_t kResetVector = 0xBFC00000u;

struct Peek {
    uint32_t addr;
    uint32_t count;
};

struct Options {
    std::string exe;
    std::string bios;
    uint32_t frames = 120;
    std::vector<Peek> peeks;
    bool regs = false;
    std::string screenshot;
    std::string vram;
    bool opengl = false;
    int scale = 1;
    bool stats = false;
    std::string overlay_cache, game_id;
    uint32_t codegen_hash = 0;
};

[[noreturn]] void usage(const char* problem, const char* detail = "")
{
    std::fprintf(stderr, "psx-run: %s%s\n", problem, detail);
    std::fprintf(stderr, "usage: psx-run [--frames N] [--peek ADDR:COUNT]... [--regs] [--bios FILE] "
                         "[--screenshot FILE.png] [--vram FILE.png] [--stats] [--renderer software|opengl] "
                         "[--scale N] [--overlay-cache DIR --game-id ID [--codegen-hash HEX]] PROGRAM.exe\n");
    std::exit(2);
}

bool parse_u32(const std::string& s, uint32_t* out)
{
    if (s.empty() || s[0] == '-') return false;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (!end || *end != '\0' || v > 0xFFFFFFFFull) return false;
    *out = (uint32_t)v;
    return true;
}

Options parse_options(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto value = [&](const char* name) -> std::string {
            if (i + 1 >= argc) usage("missing value after ", name);
            return argv[++i];
        };
        if (a == "--frames") {
            const std::string v = value("--frames");
            if (!parse_u32(v, &o.frames) || o.frames == 0) usage("--frames needs a positive count, not ", v.c_str());
        } else if (a == "--peek") {
            const std::string v = value("--peek");
            const size_t colon = v.find(':');
            Peek p{};
            if (colon == std::string::npos || !parse_u32(v.substr(0, colon), &p.addr) ||
                !parse_u32(v.substr(colon + 1), &p.count) || p.count == 0 || (p.addr & 3))
                usage("--peek needs a word-aligned ADDR:COUNT, not ", v.c_str());
            o.peeks.push_back(p);
        } else if (a == "--regs") {
            o.regs = true;
        } else if (a == "--stats") {
            o.stats = true;
        } else if (a == "--bios") {
            o.bios = value("--bios");
        } else if (a == "--screenshot") {
            o.screenshot = value("--screenshot");
        } else if (a == "--vram") {
            o.vram = value("--vram");
        } else if (a == "--renderer") {
            const std::string v = value("--renderer");
            if (v != "software" && v != "opengl") usage("--renderer takes software or opengl, not ", v.c_str());
            o.opengl = v == "opengl";
        } else if (a == "--scale") {
            const std::string v = value("--scale");
            uint32_t n = 0;
            if (!parse_u32(v, &n) || n < 1 || n > 8) usage("--scale takes 1 to 8, not ", v.c_str());
            o.scale = (int)n;
        } else if (a == "--overlay-cache") {
            o.overlay_cache = value("--overlay-cache");
        } else if (a == "--game-id") {
            o.game_id = value("--game-id");
        } else if (a == "--codegen-hash") {
            const std::string v = value("--codegen-hash");
            char* end = nullptr;
            const unsigned long long h = std::strtoull(v.c_str(), &end, 16);
            if (v.empty() || !end || *end || h > 0xFFFFFFFFull) usage("--codegen-hash takes a hex number, not ", v.c_str());
            o.codegen_hash = (uint32_t)h;
        } else if (!a.empty() && a[0] == '-') {
            usage("unknown option ", a.c_str());
        } else if (o.exe.empty()) {
            o.exe = a;
        } else {
            usage("more than one program: ", a.c_str());
        }
    }
    if (o.exe.empty()) usage("no program given");
    if (o.scale != 1 && !o.opengl) usage("--scale needs --renderer opengl");
    if (!o.overlay_cache.empty() && o.game_id.empty()) usage("--overlay-cache needs --game-id");
    return o;
}

// Guest memory over a blank ROM.
void init_blank_memory()
{
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path blank = fs::temp_directory_path(ec) / ("psx-run-blank-rom-" + std::to_string(std::random_device{}()));
    {
        std::ofstream f(blank, std::ios::binary | std::ios::trunc);
        const std::vector<char> zeros(0x80000, 0);
        f.write(zeros.data(), (std::streamsize)zeros.size());
        if (!f) {
            std::fprintf(stderr, "psx-run: cannot write a blank ROM image at %s\n", blank.c_str());
            std::exit(1);
        }
    }
    memory_init(blank.c_str());
    fs::remove(blank, ec);
}

// Writes the payload and clears the memfill region through the host writers,
// then marks the program as code modified at run time.
void load_program(const Quarrin::PS1Executable& exe)
{
    const uint32_t addr = exe.header.load_address();
    const std::vector<uint8_t>& p = exe.payload;
    size_t i = 0;
    for (; i + 4 <= p.size(); i += 4)
        psx_host_write_word(addr + (uint32_t)i, p[i] | p[i + 1] << 8 | p[i + 2] << 16 | (uint32_t)p[i + 3] << 24);
    for (; i < p.size(); i++) psx_host_write_byte(addr + (uint32_t)i, p[i]);
    const uint32_t bss = exe.header.bss_address(), bss_size = exe.header.bss_size();
    for (uint32_t k = 0; k < bss_size; k++) psx_host_write_byte(bss + k, 0);
    dirty_ram_mark_executable_range((addr & 0x1FFFFFFF) & g_psx_ram_mask, (uint32_t)p.size());
}

const Quarrin::PS1Executable* s_exe = nullptr;

// The program in RAM and the registers it starts with: pc, gp and the stack
// from its header (the default stack when it gives none), ra 0.
void start_program(CPUState* ctx)
{
    const Quarrin::PS1Executable& exe = *s_exe;
    load_program(exe);
    const uint32_t sp_base = exe.header.word(0x30), sp_offset = exe.header.word(0x34);
    ctx->gpr[28] = exe.header.word(0x14);
    ctx->gpr[29] = sp_base != 0 ? sp_base + sp_offset : kDefaultSp;
    ctx->gpr[30] = ctx->gpr[29];
    ctx->gpr[31] = 0;
    ctx->pc = exe.header.entry_pc();
}

// As the kernel's Exec starts a disc's boot file: the program's registers,
// a0 = 1 and a1 = 0, and the instruction cache flushed.
void exec_program(CPUState* ctx)
{
    start_program(ctx);
    ctx->gpr[4] = 1;
    ctx->gpr[5] = 0;
    psx_icache_reset();
}

// The console from reset on the BIOS image, every device as the program's
// start-up prepares it and no disc in the drive; the program starts where the
// kernel calls its shell. Returns false (after saying why) when the image
// cannot be booted.
bool boot_bios(const std::string& bios, CPUState* ctx)
{
    uint32_t crc = 0;
    uint64_t length = 0;
    const PsxBiosBackend* b = bios_backend_for_file(bios, &crc, &length);
    if (!b && psx_bios_module_known_id(crc, length)) {
        // A console image with a module already built beside this program (never built here).
        const std::string exe = Quarrin::platform_executable_path();
        const std::string dir = exe.substr(0, exe.find_last_of('/'));
        char why[256] = {};
        b = psx_bios_module_acquire(bios.c_str(), dir.c_str(), 0, why, sizeof why);
        if (!b) std::fprintf(stderr, "psx-run: no BIOS module for %s: %s\n", bios.c_str(), why);
    }
    if (!b) {
        std::fprintf(stderr,
                     "psx-run: %s (%llu bytes, CRC32 %08X) is not a BIOS image this build was translated from; it "
                     "accepts %s\n",
                     bios.c_str(), (unsigned long long)length, crc, bios_accepted_images().c_str());
        return false;
    }
    memory_init(bios.c_str());
    psx_cycles_reset_for_boot();
    psx_bios_activate(b);
    if (!psx_run_start_at_shell(exec_program)) {
        std::fprintf(stderr, "psx-run: the BIOS image %s names no shell entry to start the program at\n", bios.c_str());
        return false;
    }
    gpu_init();
    dma_init();
    mdec_init();
    timers_init();
    interrupts_init();
    sio_init();
    psx_event_step_conservative_env_init();
    spu_init();
    cdrom_init(nullptr);
    psx_cpu_state_init(ctx);
    psx_cpu_state_publish(ctx, memory_get_bios_checksum(), s_exe->header.entry_pc());
    psx_icache_reset();
    ctx->pc = kResetVector;
    ctx->cop0[PSX_COP0_SR] = 0x00400000u;
    memory_set_sr_ptr(&ctx->cop0[PSX_COP0_SR]);
    psx_irq_set_cause_ptr(&ctx->cop0[PSX_COP0_CAUSE]);
    return true;
}

void print_peeks(const std::vector<Peek>& peeks)
{
    for (const Peek& p : peeks)
        for (uint32_t k = 0; k < p.count; k++) {
            const uint32_t a = p.addr + 4 * k;
            uint32_t w = 0;
            if (psx_peek_word(a, &w))
                std::printf("%08X: %08X\n", a, w);
            else
                std::printf("%08X: unmapped\n", a);
        }
}

bool write_png(const std::string& path, const std::vector<uint8_t>& rgb, uint32_t w, uint32_t h)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    bool ok = f && png_write_rgb(f, rgb.data(), w, h);
    if (f && std::fclose(f) != 0) ok = false;
    if (!ok) std::fprintf(stderr, "psx-run: cannot write %s\n", path.c_str());
    return ok;
}

// The displayed area and the whole VRAM as the run left them.
bool write_pictures(const Options& o)
{
    if (!o.screenshot.empty()) {
        uint32_t w = 0, h = 0;
        if (!gpu_capture_display_size(&w, &h)) {
            std::fprintf(stderr, "psx-run: nothing is displayed, no screenshot written\n");
            return false;
        }
        std::vector<uint8_t> rgb(size_t(w) * h * 3);
        gpu_capture_display_rgb(rgb.data(), (uint32_t)rgb.size());
        if (!write_png(o.screenshot, rgb, w, h)) return false;
    }
    if (!o.vram.empty()) {
        std::vector<uint8_t> rgb(GPU_CAPTURE_VRAM_BYTES);
        gpu_capture_vram_rgb(rgb.data(), GPU_CAPTURE_VRAM_BYTES);
        if (!write_png(o.vram, rgb, 1024, 512)) return false;
    }
    return true;
}

void print_regs(const CPUState& c)
{
    std::printf("{\"pc\": \"0x%08X\", \"hi\": \"0x%08X\", \"lo\": \"0x%08X\", \"sr\": \"0x%08X\", "
                "\"cause\": \"0x%08X\", \"epc\": \"0x%08X\", \"badvaddr\": \"0x%08X\", \"gpr\": [",
                c.pc, c.hi, c.lo, c.cop0[PSX_COP0_SR], c.cop0[PSX_COP0_CAUSE], c.cop0[PSX_COP0_EPC], c.cop0[8]);
    for (int r = 0; r < 32; r++) std::printf("%s\"0x%08X\"", r ? ", " : "", c.gpr[r]);
    std::printf("]}\n");
}

void print_stats()
{
    char vsync[512];
    psx_vsync_query_hle_stats_json(vsync, sizeof vsync);
    std::printf("{\"idle_skip_count\":%llu,\"idle_skip_cycles\":%llu,\"idle_skip_last_pc\":\"0x%08X\","
                "\"idle_skip_last_quantum\":%u,\"lap_skip_count\":%llu,\"lap_skip_cycles\":%llu,%s}\n",
                (unsigned long long)g_idle_skip_count, (unsigned long long)g_idle_skip_cycles, g_idle_skip_last_pc,
                g_idle_skip_last_quantum, (unsigned long long)g_psx_lap_skip_count,
                (unsigned long long)g_psx_lap_skip_cycles, vsync);
}

bool s_overlay_line_printed = false;

void print_overlay_line()
{
    if (s_overlay_line_printed) return;
    s_overlay_line_printed = true;
    char line[256];
    overlay_loader_summary_line("psx-run", line, sizeof line);
    std::printf("%s\n", line);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::setvbuf(stderr, nullptr, _IOLBF, 0);
    const Options o = parse_options(argc, argv);

    std::string error;
    const std::optional<Quarrin::PS1Executable> exe = Quarrin::PS1ExeParser::parse_file(o.exe, error);
    if (!exe) {
        std::fprintf(stderr, "psx-run: %s: %s\n", o.exe.c_str(), error.c_str());
        return 1;
    }

    s_exe = &*exe;
    static CPUState ctx;
    if (o.opengl) {
        gr_set_backend(GR_BACKEND_OPENGL);
        gr_set_scale(o.scale);
    }
    if (!o.bios.empty()) {
        if (!boot_bios(o.bios, &ctx)) return 1;
    } else {
        psx_run_activate_bare_backend();
        init_blank_memory();
        gpu_init();
        dma_init();
        timers_init();
        interrupts_init();
        psx_cycles_reset_for_boot();
        psx_cpu_state_init(&ctx);
        psx_cpu_state_publish(&ctx, memory_get_bios_checksum(), exe->header.entry_pc());
        start_program(&ctx);
    }
    if (o.opengl && !hidden_gl_open(0)) return 1;
    if (!o.overlay_cache.empty()) {
        overlay_loader_init(o.overlay_cache.c_str(), o.game_id.c_str(), o.codegen_hash);
        std::atexit(print_overlay_line);  // also after a halt
    }

    const GuestRunResult r = psx_run_guest(&ctx, ctx.pc, o.frames);
    std::printf("psx-run: %s after %" PRIu64 " frames (%" PRIu64 " guest cycles, %" PRIu64
                " interpreted instructions)\n",
                r.end == GuestRunEnd::Returned ? "guest returned" : "frame budget spent", r.frames,
                psx_get_cycle_count(), g_dirty_ram_insns_run);
    if (!o.overlay_cache.empty()) print_overlay_line();
    print_peeks(o.peeks);
    if (o.regs) print_regs(ctx);
    if (o.stats) print_stats();
    const bool pictures = write_pictures(o);
    hidden_gl_close();
    return pictures ? 0 : 1;
}
