/*
 * Takes one picture of a chosen frame and then ends the process. The request is parsed on first
 * use into a single static record, whose state only moves forward. One hook call places the window
 * request, and a later call that sees the present sequence change writes the remaining files.
 * Without a valid request the record starts as done.
 */
#include "frontend/test_shot.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "debug/debug_server.h"
#include "frontend/present_shot.h"
#include "gpu/display_capture.h"
#include "gpu/gpu.h"
#include "gpu/gr_backend.h"

namespace {

struct TestShot {
    uint64_t vblank = 0;
    std::string file;
    int state = 0;  // 0 waiting, 1 window shot requested, 2 done
    int window = 0;  // the window shot was requested
    int seq = 0;
};

TestShot& shot()
{
    // Only the first colon splits the value and the digits must run right up to it: 120:C:\a.png
    // gives vblank 120 and file C:\a.png, while 12x:a.png disables the shot.
    static TestShot s = [] {
        TestShot t;
        const char* v = std::getenv("QUARRIN_TEST_SHOT");
        const char* colon = v ? std::strchr(v, ':') : nullptr;
        if (!colon || colon == v || !colon[1]) {
            t.state = 2;
            return t;
        }
        char* end = nullptr;
        const unsigned long long n = std::strtoull(v, &end, 10);
        if (end != colon) {
            t.state = 2;
            return t;
        }
        t.vblank = n;
        t.file = colon + 1;
        return t;
    }();
    return s;
}

bool write_vram(const std::string& path)
{
    gr_vram_read_barrier();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const uint16_t* vram = gpu_get_vram();
    // Little-endian pixels in one write (a write per pixel cost milliseconds).
    std::vector<uint8_t> bytes(1024 * 512 * 2);
    for (size_t i = 0; i < 1024 * 512; ++i) {
        bytes[2 * i] = (uint8_t)(vram[i] & 0xFF);
        bytes[2 * i + 1] = (uint8_t)(vram[i] >> 8);
    }
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose runs first, so the file is closed even after a short write, and a failed final flush
    // counts too.
    return std::fclose(f) == 0 && ok;
}

void finish(TestShot& t)
{
    int ok = t.window ? present_shot_ok() : 1;
    ok &= gpu_capture_display_png((t.file + ".display.png").c_str(), nullptr, 0);
    ok &= write_vram(t.file + ".vram") ? 1 : 0;
    std::printf("quarrin: test screenshot at vblank %llu: %s (ok=%d)\n", (unsigned long long)t.vblank, t.file.c_str(),
                ok);
    std::fflush(stdout);
    t.state = 2;
    std::raise(SIGTERM);
}

}  // namespace

void test_shot_vblank(void)
{
    TestShot& t = shot();
    if (t.state == 2) return;
    if (t.state == 0) {
        if (s_frame_count < t.vblank) return;
        // Read before the request, so that the present serving it shows up as a change.
        t.seq = present_shot_seq();
        t.window = present_shot_request(t.file.c_str());
        t.state = 1;
        if (!t.window) finish(t);
        return;
    }
    // The request is served by the next present that reaches the window.
    if (present_shot_seq() != t.seq) finish(t);
}
