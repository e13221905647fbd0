// gpu-replay: drives the GPU from a word script, without guest code.
//
//   gpu-replay [--pal] [--renderer software|opengl] [--scale N] [--dual-raster]
//              [--dump-vram FILE] [--screenshot FILE.png] [--hires FILE.png]
//              [--vram FILE.png] [SCRIPT | -]
//
// --renderer picks the back end (default software); OpenGL draws in a hidden
// window's context, opened after power-on. --scale sets the internal
// resolution (1-4, 1-8 with OpenGL) before power-on; --dual-raster (OpenGL)
// keeps the software raster as the authority beside GL. --screenshot
// writes the displayed area, --hires the same area at the internal
// resolution (read back from the GL surface with OpenGL) and --vram the whole
// VRAM as 8-bit RGB PNG files at the end of the script.
//
// Script lines (hex numbers, with or without 0x; '#' starts a comment):
//   GP0 word [word ...]       words to the GP0 port
//   GP1 word                  a word to the GP1 port
//   SOURCE addr               guest address of the next GP0 word
//   READ GPUSTAT | GPUREAD [count]   prints "GPUSTAT xxxxxxxx" / "GPUREAD xxxxxxxx"
//   PEEK x y                  prints "PEEK x y xxxx" (decimal x y, hex pixel)
//   DISPLAY                   prints the display description
//   VBLANK                    one vblank tick
//   HASH                      prints "HASH VRAM xxxxxxxxxxxxxxxx" (XXH64 of the
//                             1024x512 pixels) and, with a high-resolution
//                             surface, "HASH HIRES WxH xxxxxxxxxxxxxxxx"
//   EXPECT GPUSTAT value | EXPECT GPUREAD value | EXPECT PEEK x y value
//   DIFF                      (OpenGL) compares the GL copy of VRAM with the CPU
//                             copy: "DIFF count x0 y0 x1 y1" (the box of the
//                             differences; 1024 512 -1 -1 for none), then one
//                             "DIFF AT x y gl cpu" line per sample
//
// Exit status: 0 when every EXPECT held, 1 when one failed, 2 on a bad
// script or argument.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "frontend/hidden_gl.h"
#include "frontend/png_writer.h"
#include "gpu/display_capture.h"
#include "gpu/gpu.h"
#include "gpu/gr_backend.h"
#include "gpu/sw_backend.h"
#include "render_gl/gl_renderer.h"

namespace {

struct ScriptError {
    std::string message;
};

uint32_t hex(const std::string& token)
{
    const char* s = token.c_str();
    if (token.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s += 2;
    if (!*s || std::strlen(s) > 8) throw ScriptError{"not a 32-bit hex number: " + token};
    char* end = nullptr;
    const unsigned long v = std::strtoul(s, &end, 16);
    if (*end) throw ScriptError{"not a 32-bit hex number: " + token};
    return static_cast<uint32_t>(v);
}

uint32_t coord(const std::string& token, uint32_t limit)
{
    char* end = nullptr;
    const unsigned long v = std::strtoul(token.c_str(), &end, 10);
    if (token.empty() || *end || v >= limit)
        throw ScriptError{"not a coordinate below " + std::to_string(limit) + ": " + token};
    return static_cast<uint32_t>(v);
}

std::string upper(std::string s)
{
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

struct Replay {
    int failures = 0;
    int line_no = 0;
    bool opengl = false;

    void need(const std::vector<std::string>& t, size_t n)
    {
        if (t.size() != n) throw ScriptError{"expected " + std::to_string(n - 1) + " argument(s)"};
    }

    uint32_t read_port(const std::string& port)
    {
        if (port == "GPUSTAT") return gpu_read_gpustat();
        if (port == "GPUREAD") return gpu_read_gpuread();
        throw ScriptError{"unknown port " + port + " (GPUSTAT or GPUREAD)"};
    }

    void expect(const std::string& what, uint32_t got, uint32_t want)
    {
        if (got == want) return;
        std::fprintf(stderr, "gpu-replay: line %d: %s is %08X, expected %08X\n", line_no, what.c_str(),
                     got, want);
        ++failures;
    }

    void run_line(const std::string& raw)
    {
        std::string text = raw.substr(0, raw.find('#'));
        std::istringstream in(text);
        std::vector<std::string> t;
        for (std::string w; in >> w;) t.push_back(w);
        if (t.empty()) return;
        const std::string cmd = upper(t[0]);
        if (cmd == "GP0") {
            if (t.size() < 2) throw ScriptError{"GP0 needs at least one word"};
            for (size_t i = 1; i < t.size(); ++i) gpu_write_gp0(hex(t[i]));
        } else if (cmd == "GP1") {
            need(t, 2);
            gpu_write_gp1(hex(t[1]));
        } else if (cmd == "SOURCE") {
            need(t, 2);
            gpu_set_gp0_source(hex(t[1]));
        } else if (cmd == "READ") {
            if (t.size() != 2 && t.size() != 3) throw ScriptError{"READ port [count]"};
            const std::string port = upper(t[1]);
            const uint32_t count = t.size() == 3 ? coord(t[2], 1u << 20) : 1;
            for (uint32_t i = 0; i < count; ++i) std::printf("%s %08X\n", port.c_str(), read_port(port));
        } else if (cmd == "PEEK") {
            need(t, 3);
            const uint32_t x = coord(t[1], 1024), y = coord(t[2], 512);
            std::printf("PEEK %u %u %04X\n", x, y, gpu_vram_peek(x, y));
        } else if (cmd == "DISPLAY") {
            need(t, 1);
            GpuDisplayInfo d;
            gpu_get_display_info(&d);
            std::printf("DISPLAY x=%u y=%u width=%u height=%u frame_height=%u frame_top=%u "
                        "skip=%u centre=%d depth24=%u disabled=%u\n",
                        d.vram_x, d.vram_y, d.width, d.height, d.frame_height, d.frame_top,
                        d.skip_lines, d.center_offset, d.depth24, d.disabled);
        } else if (cmd == "VBLANK") {
            need(t, 1);
            gpu_vblank_tick();
        } else if (cmd == "HASH") {
            need(t, 1);
            std::vector<uint16_t> pixels(1024 * 512);
            gr_vram_transfer_out(0, 0, 1024, 512, pixels.data());
            std::printf("HASH VRAM %016llX\n",
                        static_cast<unsigned long long>(XXH64(pixels.data(), pixels.size() * 2, 0)));
            int w = 0, h = 0;
            const uint16_t* hires = gr_current_backend() == &SW_BACKEND ? sw_hires_surface(&w, &h) : nullptr;
            if (hires)
                std::printf("HASH HIRES %dx%d %016llX\n", w, h,
                            static_cast<unsigned long long>(XXH64(hires, size_t(w) * h * 2, 0)));
        } else if (cmd == "DIFF") {
            need(t, 1);
            if (!opengl) throw ScriptError{"DIFF needs --renderer opengl"};
            int count = 0, box[4] = {0, 0, 0, 0}, pos[16];
            uint16_t values[16];
            const int r = gl_renderer_vram_diff(&count, box, pos, values);
            if (r == 0) throw ScriptError{"DIFF: the GL and CPU copies cannot be compared"};
            std::printf("DIFF %d %d %d %d %d\n", count, box[0], box[1], box[2], box[3]);
            for (int i = 0; i + 1 < r; ++i)
                std::printf("DIFF AT %d %d %04X %04X\n", pos[2 * i], pos[2 * i + 1], values[2 * i], values[2 * i + 1]);
        } else if (cmd == "EXPECT") {
            if (t.size() < 2) throw ScriptError{"EXPECT GPUSTAT|GPUREAD value or EXPECT PEEK x y value"};
            const std::string what = upper(t[1]);
            if (what == "PEEK") {
                need(t, 5);
                const uint32_t x = coord(t[2], 1024), y = coord(t[3], 512);
                expect("PEEK " + t[2] + " " + t[3], gpu_vram_peek(x, y), hex(t[4]));
            } else {
                need(t, 3);
                expect(what, read_port(what), hex(t[2]));
            }
        } else {
            throw ScriptError{"unknown command " + t[0]};
        }
    }
};

int usage()
{
    std::fprintf(stderr, "usage: gpu-replay [--pal] [--renderer software|opengl] [--scale N] [--dual-raster] "
                         "[--dump-vram FILE] [--screenshot FILE.png] [--hires FILE.png] [--vram FILE.png] "
                         "[SCRIPT | -]\n");
    return 2;
}

// The displayed area as OpenGL holds it at its internal scale. The surface
// keeps a 5-bit channel c as the byte 8c; v | v >> 5 widens that exactly as
// the software read-out does (8c + c / 4).
bool write_gl_hires(const std::string& path)
{
    GpuDisplayInfo d;
    gpu_get_display_info(&d);
    int32_t rec[GL_SCALE_INFO_FIELDS] = {};
    gl_renderer_scale_info(rec);
    const int k = rec[1] < 1 ? 1 : rec[1];
    std::vector<uint32_t> argb((size_t)d.width * k * d.height * k);
    int w = 0, h = 0;
    if (argb.empty() || !gl_renderer_read_display_hires((int)d.vram_x, (int)d.vram_y, (int)d.width, (int)d.height,
                                                        argb.data(), (int64_t)argb.size(), &w, &h)) {
        std::fprintf(stderr, "gpu-replay: %s: the display cannot be read back\n", path.c_str());
        return false;
    }
    std::vector<uint8_t> rgb((size_t)w * h * 3);
    for (size_t i = 0; i < (size_t)w * h; ++i)
        for (int c = 0; c < 3; ++c) {
            const uint8_t v = (uint8_t)(argb[i] >> (16 - 8 * c));
            rgb[3 * i + c] = (uint8_t)(v | v >> 5);
        }
    std::FILE* f = std::fopen(path.c_str(), "wb");
    bool ok = f && png_write_rgb(f, rgb.data(), (uint32_t)w, (uint32_t)h);
    if (f && std::fclose(f) != 0) ok = false;
    if (!ok) std::fprintf(stderr, "gpu-replay: cannot write %s\n", path.c_str());
    return ok;
}

bool write_pictures(const std::string& screenshot, const std::string& hires, const std::string& vram_png,
                    bool opengl)
{
    char err[256];
    if (!screenshot.empty() && !gpu_capture_display_png(screenshot.c_str(), err, sizeof err)) {
        std::fprintf(stderr, "gpu-replay: %s\n", err);
        return false;
    }
    if (!hires.empty() && opengl) {
        if (!write_gl_hires(hires)) return false;
    } else if (!hires.empty() && !gpu_capture_hires_png(hires.c_str(), err, sizeof err)) {
        std::fprintf(stderr, "gpu-replay: %s\n", err);
        return false;
    }
    if (!vram_png.empty() && !gpu_capture_vram_png(vram_png.c_str(), err, sizeof err)) {
        std::fprintf(stderr, "gpu-replay: %s\n", err);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    bool pal = false, opengl = false, dual = false;
    std::string scale_text = "1";
    std::string dump, script, screenshot, hires, vram_png;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--pal") pal = true;
        else if (a == "--dump-vram" && i + 1 < argc) dump = argv[++i];
        else if (a == "--screenshot" && i + 1 < argc) screenshot = argv[++i];
        else if (a == "--vram" && i + 1 < argc) vram_png = argv[++i];
        else if (a == "--hires" && i + 1 < argc) hires = argv[++i];
        else if (a == "--scale" && i + 1 < argc) scale_text = argv[++i];
        else if (a == "--dual-raster") dual = true;
        else if (a == "--renderer" && i + 1 < argc) {
            const std::string v = argv[++i];
            if (v != "software" && v != "opengl") {
                std::fprintf(stderr, "gpu-replay: --renderer takes software or opengl, not %s\n", v.c_str());
                return 2;
            }
            opengl = v == "opengl";
        }
        else if (!a.empty() && a[0] == '-' && a != "-") return usage();
        else if (script.empty()) script = a;
        else return usage();
    }
    const char max_scale = opengl ? '8' : '4';
    if (scale_text.size() != 1 || scale_text[0] < '1' || scale_text[0] > max_scale) {
        if (opengl)
            std::fprintf(stderr, "gpu-replay: --scale takes 1 to 8 with OpenGL, not %s\n", scale_text.c_str());
        else
            std::fprintf(stderr, "gpu-replay: --scale takes 1, 2, 3 or 4, not %s\n", scale_text.c_str());
        return 2;
    }
    const int scale = scale_text[0] - '0';
    if (dual && !opengl) {
        std::fprintf(stderr, "gpu-replay: --dual-raster needs --renderer opengl\n");
        return 2;
    }
    std::ifstream file;
    std::istream* in = &std::cin;
    if (!script.empty() && script != "-") {
        file.open(script);
        if (!file) {
            std::fprintf(stderr, "gpu-replay: cannot open %s: %s\n", script.c_str(), std::strerror(errno));
            return 2;
        }
        in = &file;
    }

    if (opengl) gr_set_backend(GR_BACKEND_OPENGL);
    gr_set_scale(scale);
    gpu_set_power_on_video_mode(pal ? 1 : 0);
    gpu_init();
    if (opengl && !hidden_gl_open(dual ? 1 : 0)) return 2;
    Replay replay;
    replay.opengl = opengl;
    for (std::string line; std::getline(*in, line);) {
        ++replay.line_no;
        try {
            replay.run_line(line);
        } catch (const ScriptError& e) {
            std::fprintf(stderr, "gpu-replay: line %d: %s\n", replay.line_no, e.message.c_str());
            hidden_gl_close();
            return 2;
        }
    }
    if (!dump.empty()) {
        std::vector<uint16_t> pixels(1024 * 512);
        gr_vram_transfer_out(0, 0, 1024, 512, pixels.data());
        std::vector<uint8_t> bytes(pixels.size() * 2);
        for (size_t i = 0; i < pixels.size(); ++i) {
            bytes[2 * i] = static_cast<uint8_t>(pixels[i]);
            bytes[2 * i + 1] = static_cast<uint8_t>(pixels[i] >> 8);
        }
        std::FILE* f = std::fopen(dump.c_str(), "wb");
        if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
            std::fprintf(stderr, "gpu-replay: cannot write %s: %s\n", dump.c_str(), std::strerror(errno));
            hidden_gl_close();
            return 2;
        }
    }
    const bool pictures = write_pictures(screenshot, hires, vram_png, opengl);
    hidden_gl_close();
    if (!pictures) return 2;
    return replay.failures ? 1 : 0;
}
