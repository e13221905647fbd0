/*
 * Reports what a run did from a handler that runs at process exit. Arming stores the disc and BIOS
 * names and registers the handler. At exit the handler shuts down the runtime and the host front
 * end, then prints the summary, the overlay loader's line when that is active, and the guest's
 * last TTY line. The figures are read from the other modules' counters at the moment the text is
 * built.
 */
#include "frontend/run_summary.h"
#include "overlay/overlay_dispatch.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "cpu/dirty_ram_dispatch.h"
#include "cpu/precise_slice.h"
#include "frontend/frontend_services.h"
#include "frontend/host_setup.h"
#include "frontend/present.h"
#include "gpu/gpu.h"
#include "runtime/cpu_state.h"
#include "runtime/cycles.h"
#include "runtime/fatal.h"
#include "runtime/fntrace.h"
#include "runtime/memory.h"
#include "runtime/video_timing.h"

namespace {

using Clock = std::chrono::steady_clock;
// Starts with the program's static initialisation, so the wall time has a sensible origin even
// before run_summary_start_clock resets it.
Clock::time_point s_started = Clock::now();
CPUState* s_ctx = nullptr;
std::string s_disc, s_bios;
bool s_armed = false;

// The guest's last complete TTY line, if it printed one.
std::string last_tty_line()
{
    static char buf[4096];
    const uint64_t n = psx_guest_tty_snapshot(buf, sizeof buf, nullptr);
    std::string text(buf, (size_t)n);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // The trailing line ends are already gone, so the last newline left is the one before the
    // final line: "a", newline, "b", newline gives "b". Without any newline the whole text is that
    // line.
    const size_t cut = text.find_last_of('\n');
    return cut == std::string::npos ? text : text.substr(cut + 1);
}

void summary_at_exit()
{
    // A signal's orderly exit comes here without the end of the run.
    shutdown_runtime();
    teardown_host_frontend();
    std::printf("%s\n", run_summary_text().c_str());
    if (overlay_loader_active()) {
        char line[256];
        overlay_loader_summary_line("quarrin", line, sizeof line);
        std::printf("%s\n", line);
    }
    const std::string said = last_tty_line();
    if (!said.empty()) std::printf("quarrin: the guest last printed: %s\n", said.c_str());
    std::fflush(stdout);
}

}  // namespace

void run_summary_start_clock() { s_started = Clock::now(); }

void run_summary_arm(CPUState* ctx, const std::string& disc, const std::string& bios)
{
    s_ctx = ctx;
    s_disc = disc;
    s_bios = bios;
    // A second call still replaces the names above but must not register the handler again, or the
    // summary would be printed twice.
    if (s_armed) return;
    s_armed = true;
    // The strings above were constructed before this registration, so the handler runs before they
    // are destroyed and can still read them.
    std::atexit(summary_at_exit);
}

void run_summary_slice_line()
{
    std::printf("quarrin runtime: [slice diag] slice_fired=%llu slice_irq_taken=%llu dirty_insns=%llu exit_pc=0x%08X "
                "reason=%u iter=%u dispatchable=%u dirty=%u in_text=%u want=%u\n",
                (unsigned long long)g_slice_fired, (unsigned long long)g_slice_irq_taken,
                (unsigned long long)g_dirty_ram_insns_run, g_slice_exit_pc, g_slice_exit_reason, g_slice_exit_iter,
                g_slice_exit_dispatchable, g_slice_exit_dirty, g_slice_exit_in_text, g_slice_exit_want);
}

std::string run_summary_text()
{
    const double wall = std::chrono::duration<double>(Clock::now() - s_started).count();
    const uint64_t cycles = psx_get_cycle_count();
    char line[768];
    // Guest time divides the cycle count by 33,868,800 per second, so 67,737,600 cycles print as
    // 2.00 s. The line holds 767 characters at most; very long disc or BIOS paths lose their end
    // rather than overflow it.
    std::snprintf(line, sizeof line,
                  "quarrin: run summary: %.1f s wall, %llu vblanks (%llu presented), %.2f s of guest time (%llu "
                  "cycles), %llu GP0 words, game %s, exit %s; disc %s; BIOS %s",
                  wall, (unsigned long long)g_vblank_raise_count, (unsigned long long)s_pres_ring_total,
                  (double)cycles / 33868800.0, (unsigned long long)cycles, (unsigned long long)gpu_get_gp0_count(),
                  fntrace_is_game_started() ? "started" : "not started",
                  psx_crash_trace_exit_origin(), s_disc.empty() ? "(none)" : s_disc.c_str(),
                  s_bios.empty() ? "(none)" : s_bios.c_str());
    return line;
}
