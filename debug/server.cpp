// The debug server: a loopback TCP port, one request line per connection.
//
// The io thread "psx-dbg-io" accepts a connection, reads the line and checks
// it (peer address, size, time, one JSON object, the run's token) before
// anything else sees it; it answers "ping" itself, so that a client can tell
// a stuck emulation thread from a gone process. Every other request is posted
// to the emulation thread, which runs it at its next safe point
// (debug_server_poll) and hands the reply back.
//
// Hand-over: one request slot under a mutex. Each posted request carries a
// sequence number; the emulation thread marks a reply ready only for the
// request it took, and the io thread sends only the reply of its own
// request, so a request that timed out is abandoned (withdrawn, or its late
// reply dropped) and never answers the next client. The reply is sent outside
// the lock, in a "sending" state in which polls return at once: a slow client
// never stalls the emulation thread.
#include "debug/debug_server.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/random.h>
#include <thread>

#include "debug/command_table.h"
#include "debug/output_folder.h"
#include "debug/request_check.h"
#include "debug/request_parse.h"
#include "debug/server_internal.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "runtime/fatal.h"
#include "runtime/idle_skip.h"

namespace {

constexpr int kDefaultPort = 4370;
constexpr size_t kLineMax = 8191;  // request characters, the terminator aside
constexpr uint64_t kReplyFirst = 65536;
constexpr uint64_t kReplyLimit = 67108864;  // 64 MiB
constexpr int kLineTimeoutMs = 2000;
constexpr uint32_t kSendCallTimeoutMs = 2000;
constexpr uint64_t kSendTotalMs = 15000;
constexpr size_t kSendChunk = 1048576;
// Commands get at most 2 ms of the emulation thread per host frame; a host
// frame that does not come within a frame's time opens the next budget too.
constexpr uint64_t kBudgetNs = 2000000;
constexpr uint64_t kBudgetWindowNs = 16683333;
constexpr uint32_t kLoopback = 0x7F000001u;

constexpr char kPingReply[] = "{\"id\":0,\"ok\":true,\"pong\":true,\"io_thread\":true}\n";
constexpr char kBusyReply[] = "{\"ok\":false,\"err\":\"emu busy or frozen\"}\n";
constexpr char kPeerRefused[] = "{\"id\":0,\"ok\":false,\"error\":\"refused: peer is not 127.0.0.1\"}\n";
constexpr char kTokenRefused[] = "{\"id\":0,\"ok\":false,\"error\":\"missing or wrong token\"}\n";
constexpr char kMalformed[] = "{\"id\":0,\"ok\":false,\"error\":\"malformed request: one JSON object per line\"}\n";
constexpr char kTooSlow[] = "{\"id\":0,\"ok\":false,\"error\":\"request not complete within 2 s\"}\n";
constexpr char kTooLong[] = "{\"id\":0,\"ok\":false,\"error\":\"request longer than 8191 bytes\"}\n";
constexpr const char* kGuestChangeRefusal =
    "command changes guest state; start the program with --debug-control to allow it";

enum SlotState { kIdle = 0, kPosted = 1, kReplyReady = 2, kSending = 3, kRunning = 4 };

int s_port = kDefaultPort;
int s_listen = -1;
int s_listen_err = 0;
std::atomic<int> s_io_running{0};
std::atomic<int> s_stopping{0};  // shutdown: a send in progress gives up
std::thread* s_io_thread = nullptr;
// Made once at the start and never freed: a null mutex means the server never started.
std::mutex* s_io_mutex = nullptr;
std::condition_variable* s_io_req_cv = nullptr;
std::condition_variable* s_io_resp_cv = nullptr;
int s_stop_fd = -1;

// The request slot (under s_io_mutex).
int s_io_state = kIdle;
uint64_t s_io_req_seq = 0;   // sequence number of the posted or running request
uint64_t s_io_resp_seq = 0;  // the request whose reply is ready
uint64_t s_io_next_seq = 0;
char s_io_req[kLineMax + 1];
// Set while a request waits in the slot: the whole cost of an idle poll.
std::atomic<int> s_io_posted{0};

// The reply: written only by the emulation thread inside a command, read by
// the io thread only after it saw its own reply ready under the lock.
char* s_resp_buf = nullptr;
uint64_t s_resp_len = 0;
uint64_t s_resp_cap = 0;
uint8_t s_in_command = 0;
char s_cmd_line[kLineMax + 1];  // the running request (one command at a time)

std::atomic<uint64_t> s_tcp_send_stall_ms{0};
std::atomic<uint32_t> s_reply_timeout_ms{30000};
DebugCommandHook s_command_hook = nullptr;

// The command budget of the current host frame.
uint64_t s_budget_frame = ~0ull;
uint64_t s_budget_start_ns = 0;
uint64_t s_budget_used_ns = 0;

// Safe-form settings and the run's token.
std::string s_out_dir = "quarrin-debug";
int s_allow_control = 0;
char s_token[65] = "";

bool reply_reserve(uint64_t extra)
{
    const uint64_t need = s_resp_len + extra;
    if (need <= s_resp_cap) return true;
    uint64_t cap = s_resp_cap ? s_resp_cap : kReplyFirst;
    while (cap < need) cap *= 2;
    if (cap > kReplyLimit) return false;
    char* grown = (char*)std::realloc(s_resp_buf, (size_t)cap);
    if (!grown) return false;
    s_resp_buf = grown;
    s_resp_cap = cap;
    return true;
}

void send_fixed(int sock, const char* text, size_t n) { send_all_blocking(sock, text, n); }
template <size_t N>
void send_fixed(int sock, const char (&text)[N])
{
    send_fixed(sock, text, N - 1);
}

enum LineResult { kLine, kClosed, kTimedOut, kOverlong, kStopped };

// Reads one request line: up to its first line feed (a carriage return right
// before it dropped), within 2 s and 8,191 bytes.
LineResult read_line(int sock, char* line, size_t* len)
{
    const uint64_t deadline = host_clock_ms() + kLineTimeoutMs;
    size_t held = 0;
    while (held < kLineMax) {
        const uint64_t now = host_clock_ms();
        if (now >= deadline) return kTimedOut;
        const int w = host_socket_wait(sock, 0, s_stop_fd, (int)(deadline - now));
        if (w < 0) return kStopped;
        if (w == 0) continue;
        const long got = host_socket_recv(sock, line + held, kLineMax - held);
        if (got < 0 && host_socket_would_block()) continue;
        if (got <= 0) return kClosed;  // a part of a line runs nothing
        const char* lf = (const char*)std::memchr(line + held, '\n', (size_t)got);
        held += (size_t)got;
        if (lf) {
            size_t n = (size_t)(lf - line);
            if (n > 0 && line[n - 1] == '\r') --n;
            line[n] = '\0';
            *len = n;
            return kLine;
        }
    }
    return kOverlong;
}

// Posts the request and waits for its reply; sends the reply or the busy line.
void hand_over(int sock, const char* line, size_t len)
{
    std::unique_lock<std::mutex> lock(*s_io_mutex);
    const uint64_t seq = ++s_io_next_seq;
    std::memcpy(s_io_req, line, len + 1);
    s_io_req_seq = seq;
    s_io_state = kPosted;
    s_io_posted.store(1, std::memory_order_release);
    s_io_req_cv->notify_one();

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(s_reply_timeout_ms.load());
    const auto mine = [seq] { return s_io_state == kReplyReady && s_io_resp_seq == seq; };
    while (!mine() && s_io_running.load()) {
        if (s_io_resp_cv->wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    if (mine()) {
        s_io_state = kSending;
        lock.unlock();
        if (s_resp_len) send_all_blocking(sock, s_resp_buf, s_resp_len);
        lock.lock();
        s_io_state = kIdle;
        return;
    }
    // Abandoned: a request not yet taken is withdrawn; one being run will
    // find the slot no longer its own and leave its reply unsent.
    if (s_io_req_seq == seq) {
        s_io_state = kIdle;
        s_io_req_seq = 0;
        s_io_posted.store(0, std::memory_order_relaxed);
    }
    lock.unlock();
    send_fixed(sock, kBusyReply);
}

void serve_connection(int sock, uint32_t peer)
{
    if (peer != kLoopback) {
        send_fixed(sock, kPeerRefused);
        return;
    }
    char line[kLineMax + 1];
    size_t len = 0;
    switch (read_line(sock, line, &len)) {
    case kLine: break;
    case kTimedOut: send_fixed(sock, kTooSlow); return;
    case kOverlong: send_fixed(sock, kTooLong); return;
    case kClosed:
    case kStopped: return;
    }
    switch (debug_request_check(line, len, s_token)) {
    case DEBUG_REQUEST_OK: break;
    case DEBUG_REQUEST_MALFORMED: send_fixed(sock, kMalformed); return;
    case DEBUG_REQUEST_BAD_TOKEN: send_fixed(sock, kTokenRefused); return;
    }
    if (std::strstr(line, "\"ping\"")) {
        send_fixed(sock, kPingReply);
        return;
    }
    hand_over(sock, line, len);
}

void io_thread_main()
{
    while (s_io_running.load()) {
        if (host_socket_wait(s_listen, 0, s_stop_fd, -1) < 0) {
            if (!s_io_running.load()) break;
            host_sleep_ns(5000000);
            continue;
        }
        uint32_t peer = 0;
        const int sock = host_socket_accept(s_listen, &peer);
        if (sock < 0) {
            if (!s_io_running.load()) break;
            if (!host_socket_would_block()) host_sleep_ns(5000000);
            continue;
        }
        serve_connection(sock, peer);
        host_socket_close(sock);
    }
}

bool make_token()
{
    uint8_t bytes[32];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) return false;
        got += (size_t)n;
    }
    for (size_t i = 0; i < sizeof bytes; ++i) std::snprintf(s_token + 2 * i, 3, "%02x", bytes[i]);
    return true;
}

void remove_token_at_exit() { debug_out_remove_token(); }

bool within_budget()
{
    if (g_psx_fatal_reason) return true;  // post mortem: nothing else needs the thread
    const uint64_t now = host_clock_ns();
    if (s_frame_count != s_budget_frame || now - s_budget_start_ns >= kBudgetWindowNs) {
        s_budget_frame = s_frame_count;
        s_budget_start_ns = now;
        s_budget_used_ns = 0;
    }
    return s_budget_used_ns < kBudgetNs;
}

// Steps 4 and 5 of the poll: the command runs with the reply emptied.
void run_command(const char* line)
{
    s_resp_len = 0;
    if (s_resp_buf) s_resp_buf[0] = '\0';
    s_in_command = 1;
    if (line[0]) {
        const int32_t id = debug_request_id(line);
        if (!s_command_hook || !s_command_hook(id, line)) debug_command_dispatch(line);
    }
    s_in_command = 0;
}

}  // namespace

extern "C" {

const char* const kDebugIoReadRefusal =
    "address range includes I/O registers (reading them changes guest state); start the program with "
    "--debug-control to allow it";

void debug_server_configure(const char* out_dir, int allow_control)
{
    s_out_dir = out_dir && *out_dir ? out_dir : "quarrin-debug";
    s_allow_control = allow_control ? 1 : 0;
}

int debug_server_init(int port)
{
    if (port > 0) s_port = port;
    if (s_io_mutex || s_listen >= 0) return s_listen >= 0;  // started once per run
    std::string why;
    if (!debug_out_open(s_out_dir, &why)) {
        std::printf("quarrin: debug server not started: %s is not a private folder of this user\n",
                    s_out_dir.c_str());
        std::fflush(stdout);
        return 0;
    }
    debug_server_arm_boot_probes();

    s_listen = host_tcp_socket();
    if (s_listen < 0) {
        s_listen_err = host_socket_error();
        std::printf("quarrin: debug server socket() FAILED\n");
        std::fflush(stdout);
        return 0;
    }
    host_socket_set_reuseaddr(s_listen);
    if (host_socket_bind(s_listen, "127.0.0.1", s_port) != 0) {
        s_listen_err = host_socket_error();
        std::printf("quarrin: debug server bind(%d) FAILED\n", s_port);
        std::fflush(stdout);
        host_socket_close(s_listen);
        s_listen = -1;
        return 0;
    }
    std::string token_path;
    if (host_socket_listen(s_listen, 16) != 0 || !make_token() || !debug_out_write_token(s_token, &token_path)) {
        s_listen_err = host_socket_error();
        std::printf("quarrin: debug server not started: cannot write its access token to %s\n", s_out_dir.c_str());
        std::fflush(stdout);
        host_socket_close(s_listen);
        s_listen = -1;
        s_token[0] = '\0';
        return 0;
    }
    std::atexit(remove_token_at_exit);
    std::printf("quarrin: debug server LISTENING on 127.0.0.1:%d\n", s_port);
    std::printf("quarrin: debug server access token in %s\n", token_path.c_str());
    std::fflush(stdout);

    phase_sampler_start();
    s_io_mutex = new std::mutex;
    s_io_req_cv = new std::condition_variable;
    s_io_resp_cv = new std::condition_variable;
    s_stop_fd = host_stop_event_create();
    if (!reply_reserve(1) || s_stop_fd < 0) {
        s_io_mutex = nullptr;  // no io thread: the port listens but accepts nothing
    } else {
        s_io_running = 1;
        try {
            s_io_thread = new std::thread([] {
                pthread_setname_np(pthread_self(), "psx-dbg-io");
                io_thread_main();
            });
        } catch (...) {
            s_io_running = 0;
            s_io_thread = nullptr;
        }
    }
    debug_server_alloc_trace_buffers();
    return 1;
}

void debug_server_poll(void)
{
    starvation_watchdog_heartbeat();
    if (!s_io_posted.load(std::memory_order_relaxed)) return;
    if (s_in_command || !within_budget()) return;  // a command that reached a safe point runs no other
    uint64_t taken;
    {
        std::lock_guard<std::mutex> lock(*s_io_mutex);
        if (s_io_state != kPosted) return;
        std::memcpy(s_cmd_line, s_io_req, sizeof s_cmd_line);
        taken = s_io_req_seq;
        s_io_state = kRunning;
        s_io_posted.store(0, std::memory_order_relaxed);
    }
    const uint64_t start = host_clock_ns();
    run_command(s_cmd_line);
    s_budget_used_ns += host_clock_ns() - start;
    std::lock_guard<std::mutex> lock(*s_io_mutex);
    if (s_io_state == kRunning && s_io_req_seq == taken) {
        s_io_state = kReplyReady;
        s_io_resp_seq = taken;
        s_io_resp_cv->notify_all();
    }
}

const char* debug_server_execute(const char* line, uint64_t* len)
{
    if (!s_in_command) {
        reply_reserve(1);
        std::snprintf(s_cmd_line, sizeof s_cmd_line, "%s", line ? line : "");
        run_command(s_cmd_line);
    }
    if (len) *len = s_resp_len;
    return s_resp_buf ? s_resp_buf : "";
}

int debug_server_append_line(const char* text, size_t n)
{
    char* at = debug_server_line_begin(n);
    if (!at) return 0;
    std::memcpy(at, text, n);
    debug_server_line_end(n);
    return 1;
}

char* debug_server_line_begin(uint64_t room)
{
    if (!s_in_command || !reply_reserve(room + 2)) return nullptr;
    return s_resp_buf + s_resp_len;
}

void debug_server_line_end(uint64_t used)
{
    s_resp_buf[s_resp_len + used] = '\n';
    s_resp_buf[s_resp_len + used + 1] = '\0';
    s_resp_len += used + 1;
}

void debug_server_send_line(const char* text)
{
    if (text) debug_server_append_line(text, std::strlen(text));
}

void debug_server_send_fmt(const char* fmt, ...)
{
    if (!s_in_command || !fmt || !reply_reserve(2)) return;
    // Formatted straight into the reply: no large buffer on the stack, which
    // may be a guest fiber's.
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    const uint64_t room = s_resp_cap - s_resp_len;
    const int n = std::vsnprintf(s_resp_buf + s_resp_len, (size_t)room, fmt, ap);
    va_end(ap);
    bool ok = n >= 0;
    if (ok && (uint64_t)n + 2 > room) {
        ok = reply_reserve((uint64_t)n + 2);
        if (ok) std::vsnprintf(s_resp_buf + s_resp_len, (size_t)n + 1, fmt, again);
    }
    va_end(again);
    if (!ok) {
        s_resp_buf[s_resp_len] = '\0';
        return;
    }
    const size_t text = strnlen(s_resp_buf + s_resp_len, (size_t)n);  // up to a zero byte it may hold
    s_resp_buf[s_resp_len + text] = '\n';
    s_resp_buf[s_resp_len + text + 1] = '\0';
    s_resp_len += text + 1;
}

uint64_t send_all_blocking(int sock, const void* data, uint64_t len)
{
    const uint64_t start = host_clock_ms();
    host_socket_set_blocking(sock, 1);
    host_socket_set_send_timeout_ms(sock, kSendCallTimeoutMs);
    const char* p = (const char*)data;
    while (len > 0 && !s_stopping.load(std::memory_order_relaxed)) {
        if (host_clock_ms() - start > kSendTotalMs) break;
        const long sent = host_socket_send(sock, p, len < kSendChunk ? (size_t)len : kSendChunk);
        if (sent <= 0) break;
        p += sent;
        len -= (uint64_t)sent;
        starvation_watchdog_heartbeat();
    }
    host_socket_set_blocking(sock, 0);
    const uint64_t spent = host_clock_ms() - start;
    s_tcp_send_stall_ms.fetch_add(spent, std::memory_order_relaxed);
    return spent;
}

void debug_server_get_status(int* listening, int* port, int* listen_error)
{
    if (listening) *listening = s_listen >= 0 ? 1 : 0;
    if (port) *port = s_port;
    if (listen_error) *listen_error = s_listen_err;
}

void debug_server_shutdown(void)
{
    s_stopping = 1;
    s_io_running = 0;
    host_stop_event_signal(s_stop_fd);
    if (s_io_thread) {
        if (s_io_mutex) {
            std::lock_guard<std::mutex> lock(*s_io_mutex);
            s_io_resp_cv->notify_all();
        }
        s_io_thread->join();
        delete s_io_thread;
        s_io_thread = nullptr;
    }
    if (s_listen >= 0) host_socket_close(s_listen);
    s_listen = -1;
    debug_out_remove_token();
}

int debug_server_is_connected(void) { return 0; }
uint64_t debug_server_get_tcp_stall_ms(void) { return s_tcp_send_stall_ms.load(std::memory_order_relaxed); }
int debug_server_get_tcp_drops(void) { return 0; }

int debug_guest_change_allowed(int32_t id, const char* refusal)
{
    if (s_allow_control) return 1;
    send_error(id, refusal ? refusal : kGuestChangeRefusal);
    return 0;
}

void debug_server_set_reply_timeout_ms(uint32_t ms) { s_reply_timeout_ms = ms; }
void debug_server_set_command_hook(DebugCommandHook hook) { s_command_hook = hook; }
const char* debug_server_token(void) { return s_token; }

}
