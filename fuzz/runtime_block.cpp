// Feeds the bytes as game.toml text, parsed by the TOML library and read by
// parse_runtime_block. Refusals must be exceptions derived from
// std::exception; an accepted record must hold only values inside the ranges
// the reader promises (route and LBA counts, frame limits, enumerations).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include <toml.hpp>

#include "config/runtime_config.h"
#include "config/toml_values.h"

namespace {

// Ends the process with abort() instead of throwing, because check_record runs inside a try block
// that swallows std::exception; a thrown failure would pass there for an ordinary refusal.
void check(bool ok, const char* what)
{
    if (ok) return;
    std::fprintf(stderr, "runtime_block: property broken: %s\n", what);
    std::abort();
}

void check_record(const QuarrinV4::RuntimeConfig& rc)
{
    check(rc.warm_cd_routes.size() <= 17, "at most 16 routes and the deprecated one");
    for (const auto& r : rc.warm_cd_routes) {
        check(r.arm_lba >= 0, "arm LBA not negative");
        check(!r.lbas.empty() && r.lbas.size() <= 64, "1..64 LBAs");
        for (int32_t l : r.lbas) check(l >= 0, "LBA not negative");
        check(r.instant_max_per_frame >= 1 && r.instant_max_per_frame <= 4096, "route frame budget");
    }
    for (const auto& l : rc.languages) check(!l.code.empty(), "language codes are not empty");
    // The range counts only when the matching _set flag is true; with the flag false, whatever
    // number the field holds is accepted.
    check(!rc.instant_max_per_frame_set || (rc.instant_max_per_frame >= 1 && rc.instant_max_per_frame <= 4096),
          "instant_max_per_frame");
    check(rc.supersampling >= 1 && rc.supersampling <= 32, "supersampling");
    check(rc.depth24_trailing_margin >= 0 && rc.depth24_trailing_margin <= 64, "depth24 margin");
    // Taken together the alternatives admit each integer from -1 to 8640, so -2 and 8641 both
    // abort.
    check(rc.internal_resolution == 0 || rc.internal_resolution == 1 || rc.internal_resolution == -1 ||
              (rc.internal_resolution >= 2 && rc.internal_resolution <= 8640),
          "internal_resolution");
    check(rc.resolution_reference_lines >= 120 && rc.resolution_reference_lines <= 1024, "reference lines");
    check(rc.window_width == 0 || (rc.window_width >= 640 && rc.window_width <= 7680), "window_width");
    check(rc.texture_filtering >= 0 && rc.texture_filtering <= 1, "texture_filtering");
    check(rc.fmv_filter >= 0 && rc.fmv_filter <= 3, "fmv_filter");
    check(rc.renderer >= 0 && rc.renderer <= 2, "renderer");
    check(rc.crt_filter >= 0 && rc.crt_filter <= 3, "crt_filter");
    check(rc.vsync >= -1 && rc.vsync <= 1, "vsync");
    check(rc.fmv_skip_no_xa_hold >= 4 && rc.fmv_skip_no_xa_hold <= 3600, "fmv_skip_no_xa_hold");
    // Zero or at least 90, with no upper limit: 60 aborts, 90 and 1000 pass.
    check(rc.frame_interpolation_fps == 0 || rc.frame_interpolation_fps >= 90, "frame_interpolation_fps");
    check(rc.aspect_num >= 1 && rc.aspect_den >= 1, "aspect ratio");
    check(rc.buffer_ms >= 30 && rc.buffer_ms <= 500, "buffer_ms");
    check(rc.deadzone >= 0 && rc.deadzone <= 32767, "deadzone");
    check(rc.anti_deadzone >= 0 && rc.anti_deadzone <= 32767, "anti_deadzone");
    check(rc.multitap_port >= 1 && rc.multitap_port <= 2, "multitap_port");
    check(rc.gorvane_extra_early >= 0 && rc.gorvane_extra_early <= 60, "extra_early");
    check(rc.gorvane_extra_late >= 0 && rc.gorvane_extra_late <= 60, "extra_late");
    // The mask drops the top three address bits, so 0x80010000 and 0xA0010000 both become 0x10000,
    // the lowest floor accepted, while 0x8000FFFF becomes 0xFFFF and fails if the floor is set.
    const uint32_t phys = rc.overlay_region_floor & 0x1FFFFFFFu;
    check(!rc.overlay_region_floor_set || (phys >= 0x10000 && phys <= 0x7FFFFF), "overlay_region_floor");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Returning -1 tells libFuzzer to keep the input out of the corpus; exactly 65536 bytes still
    // goes through.
    if (size > 64 * 1024) return -1;  // TOML parsing is the library's; keep inputs small
    toml::value root;
    try {
        // The explicit length matters, since the fuzzer's buffer has no terminating NUL and may
        // hold NUL bytes inside.
        root = QuarrinV4::toml_values::parse_document(std::string(reinterpret_cast<const char*>(data), size),
                                                      "game.toml");
    } catch (const std::exception&) {
        return 0;
    }
    // Only exceptions derived from std::exception count as a refusal; any other type escapes and
    // ends the run as a crash. The temporary record lives until check_record returns, so passing
    // it by reference is valid.
    try {
        check_record(QuarrinV4::parse_runtime_block(root, "/tmp/fuzz-files-project"));
    } catch (const std::exception&) {
    }
    return 0;
}
