// The fatal halt, the trap note, the exit origin and the process handlers
// that leave a crash report behind every way the process can end.
#include "runtime/fatal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/debug_server.h"
#include "platform/crash_signals.h"
#include "platform/program_image.h"
#include "runtime/crash_report.h"
#include "runtime/host_clock.h"

extern "C" {
// Doubles as the flag that a fatal report exists: psx_atexit_handler writes nothing once it is
// set. The signal handlers fill it only while it is null, so an earlier halt's text survives a
// later signal.
const char* volatile g_psx_fatal_reason = nullptr;
}

namespace {

const char* volatile s_exit_origin = "unknown";
// Lets a repeated psx_fatal_halt skip the reports and go straight to the serving loop or the exit.
uint8_t s_halted = 0;
char s_fatal_reason[1024];
char s_signal_reason[64];
volatile sig_atomic_t s_exit_signal = 0;

// "signal_%d" without stdio (signal context).
void format_signal_reason(char* out, size_t cap, int signo)
{
    static const char prefix[] = "signal_";
    size_t n = 0;
    for (const char* p = prefix; *p && n + 1 < cap; p++) out[n++] = *p;
    char digits[12];
    int d = 0;
    // A negative number is written as 0.
    unsigned v = signo < 0 ? 0u : (unsigned)signo;
    // Digits come out lowest first and are copied back in reverse: 15 gives '5', '1', then
    // "signal_15". Testing at the end still yields one digit for 0.
    do {
        digits[d++] = (char)('0' + v % 10);
        v /= 10;
    } while (v && d < 11);
    while (d && n + 1 < cap) out[n++] = digits[--d];
    out[n] = '\0';
}

const char* origin_of_signal(int signo)
{
    switch (signo) {
    case SIGINT: return "signal_sigint";
    case SIGTERM: return "signal_sigterm";
    case SIGHUP: return "console_close";
    default: return "signal_soft";
    }
}

void psx_soft_exit_handler(int signo)
{
    if (s_exit_signal) {
        // Asked twice: the orderly exit is not coming; end now.
        host_signal_reraise_default(signo);
        return;
    }
    // Only the number is stored here; psx_exit_request_poll does the exit outside signal context.
    s_exit_signal = signo;
}

void psx_signal_handler(int signo)
{
    format_signal_reason(s_signal_reason, sizeof s_signal_reason, signo);
    psx_crash_trace_dump(s_signal_reason, nullptr);
    if (!g_psx_fatal_reason) g_psx_fatal_reason = s_signal_reason;
    freeze_heartbeat_fatal_dump(s_signal_reason);
    host_signal_reraise_default(signo);
}

// Unlike psx_signal_handler, this raises nothing again and returns to its caller.
void psx_seh_handler(int, const HostFaultInfo* info)
{
    psx_crash_trace_dump("seh", info);
    if (!g_psx_fatal_reason) g_psx_fatal_reason = "seh";
    freeze_heartbeat_fatal_dump("seh");
}

void psx_atexit_handler()
{
    if (g_psx_fatal_reason) return;  // the halt wrote its report already
    // Covers an exit reached by another path while a request was still waiting for its poll.
    if (s_exit_signal) psx_crash_trace_set_exit_origin(origin_of_signal(s_exit_signal));
    psx_crash_trace_dump("atexit", nullptr);
}

}  // namespace

extern "C" {

void psx_crash_trace_set_exit_origin(const char* label)
{
    if (label) s_exit_origin = label;
}

const char* psx_crash_trace_exit_origin(void) { return s_exit_origin; }

void psx_fatal_halt(const char* reason)
{
    if (!s_halted) {
        s_halted = 1;
        // Copied so the reason does not depend on the caller's buffer; text past 1023 bytes is
        // cut.
        std::snprintf(s_fatal_reason, sizeof s_fatal_reason, "%s", reason ? reason : "(fatal)");
        // Set before the dumps, so a signal arriving during them cannot replace the reason.
        g_psx_fatal_reason = s_fatal_reason;
        psx_crash_trace_dump(s_fatal_reason, nullptr);
        freeze_heartbeat_fatal_dump(s_fatal_reason);
    }
    const char* const why = g_psx_fatal_reason ? g_psx_fatal_reason : "(fatal)";
    int listening = 0, port = 0;
    debug_server_get_status(&listening, &port, nullptr);
    if (listening) {
        std::fprintf(stderr,
                     "FATAL: %s \xE2\x80\x94 emulation halted; TCP debug server stays live on port %d for "
                     "post-mortem ring queries.\n",
                     why, port);
        std::fflush(stderr);
        // Left only through psx_exit_request_poll, which exits with status 0 once a signal is
        // pending; the sleep keeps the loop from spinning.
        for (;;) {
            debug_server_poll();
            psx_exit_request_poll();
            psx_host_sleep_ms(1);
        }
    }
    std::fprintf(stderr, "quarrin: FATAL: %s\n", why);
    std::fflush(stderr);
    std::exit(1);
}

void trap_crash(const char* message)
{
    const char* const text = message ? message : "";
    // Must come first, as the halt never returns. A null message leaves just the newline in the
    // file, and the halt reports "(fatal)".
    psx_crash_write_file("psx_crash.txt", text, std::strlen(text), "\n");
    psx_fatal_halt(message);
}

void psx_crash_trace_install_handlers(void)
{
    // A second registration would make psx_atexit_handler run twice at exit.
    static bool installed = false;
    if (installed) return;
    installed = true;
    host_program_text(nullptr, nullptr, nullptr);  // read now: handlers only read the stored values
    host_crash_signals_install(psx_soft_exit_handler, psx_signal_handler, psx_seh_handler);
    std::atexit(psx_atexit_handler);
}

void psx_exit_request_poll(void)
{
    const int signo = s_exit_signal;
    if (!signo) return;
    psx_crash_trace_set_exit_origin(origin_of_signal(signo));
    // Runs psx_atexit_handler, which writes the report with the origin set just above.
    std::exit(0);
}

int psx_exit_requested(void) { return s_exit_signal; }

}
