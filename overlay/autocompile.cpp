// The overlay autocompile runner. A run is one child process (the game's
// recompiler command) in a process group of its own; its watch thread reads
// the output and queues every shard it announces, the prepare thread opens
// and pre-loads each one, and the emulation thread registers it in the next
// poll. Nothing here makes the emulation thread wait on the child or on a
// disk write: the poll only takes what is ready.
#include "overlay/autocompile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "overlay/overlay_loader.h"
#include "platform/child_process.h"

namespace {

// Runs a configured command in the background, hands the shards it announces to the overlay
// loader, and backs off after failed runs. A run follows s_state: autocompile_request sets 1, the
// prepare thread sets 2 once the output is over and no request is left, and autocompile_poll_main
// joins the threads, judges the run and returns to 0. Queues, counters and output buffers are
// shared under s_mu, and s_cv is signalled when a wait's condition may have changed.
// autocompile_configure has to come before the first request. The end of the file renders the
// state as JSON, picks the back end and gives out the function table.
constexpr size_t kCommandLimit = 8191;
// A line longer than this is counted as a parse failure. The announcement prefix takes 20
// characters, so even the longest accepted path, 767, makes a line of 787 that fits.
constexpr size_t kLineMax = 1023;
constexpr size_t kTailMax = 8192;
constexpr size_t kPathMax = 767;
constexpr size_t kTokenMax = 259;

uint64_t steady_ms()
{
    using namespace std::chrono;
    return (uint64_t)duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
std::atomic<uint64_t (*)(void)> s_clock{steady_ms};  // the back-off's clock (tests set their own)
// Used for the back-off and its status field only. The watch thread calls steady_ms directly, so a
// clock set by a test does not disturb its timing.
uint64_t now_ms() { return s_clock.load()(); }
uint64_t now_us()
{
    using namespace std::chrono;
    return (uint64_t)duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// --- configuration (emulation thread, between runs) ---
std::string s_command;
std::string s_cwd;
std::string s_cache_dir;
std::string s_capture_path;

// --- one lock and one condition variable for everything the threads share ---
std::mutex s_mu;
std::condition_variable s_cv;
std::atomic<int> s_state{0};  // 0 idle, 1 running, 2 done
// Ends both threads. It is cleared only when they are joined or before new ones start, so neither
// can miss it.
bool s_stop = false;
// Set by the watch thread as its last step: no further request will be queued. Until then an empty
// request queue only means that the child has not announced anything new.
bool s_input_done = false;
int s_stop_fds[2] = {-1, -1};  // the watch thread's poll wakes on the read end

// watch_main works on the raw pointer, so this is reset only after that thread has been joined or
// when it never started.
std::unique_ptr<Quarrin::ChildProcess> s_child;  // the watch thread's during a run
std::thread s_watch;
std::thread s_prepare;

// Output.
char s_line[kLineMax + 1];
// The partial line is kept between reads, because a read can end in the middle of a line.
size_t s_line_len = 0;
bool s_line_over = false;
// Not terminated by a zero byte: use it only together with s_tail_len.
char s_tail[kTailMax];
size_t s_tail_len = 0;

// Publication queues.
struct RawRequest {
    RawRequest* next;
    char path[kPathMax + 1];
};
RawRequest* s_raw_head = nullptr;
RawRequest* s_raw_tail = nullptr;
// Holds a prepared shard until the poll commits it or discard_all_locked gives it back to the
// loader.
struct Ready {
    Ready* next;
    OverlayPublished* pub;
};
Ready* s_ready_head = nullptr;
Ready* s_ready_tail = nullptr;
std::atomic<unsigned> s_ready_count{0};  // read without the lock by the poll's quick test
unsigned s_ready_high = 0;
// This count and the next cover work that has left its queue but is still being handled outside
// the lock. Without them the poll could see two empty queues and end the run while a shard is
// under way.
unsigned s_preparing = 0;
unsigned s_commit_active = 0;

// Reset by each accepted request. Both initialisers go by position and put -1, meaning no exit
// code yet, in the eighth place, so a field added before exit_code has to be added there too.
struct RunCounters {
    unsigned drops, parse_fail, load_fail;
    unsigned ok, failed, skipped;
    int result_seen;
    int exit_code;
    unsigned prep_count, prep_fail, prep_retry, prep_giveup;
    uint64_t prep_total_us, prep_max_us, prep_last_us;
};
RunCounters s_run = {0, 0, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0};

// Process-wide.
unsigned s_runs = 0, s_failed_runs = 0, s_consecutive = 0, s_rescans = 0, s_fail_total = 0;
// Requests before this time are refused; 0 means no back-off.
uint64_t s_retry_at_ms = 0;
bool s_reported_broken = false;
char s_degraded[600];
std::atomic<bool> s_is_degraded{false};
char s_msg[256];

// --- output lines ---

// "PSX_SHARD_RESULT ok=%u failed=%u skipped=%u" followed by nothing but
// name=digits tokens.
bool parse_shard_result(const char* line, unsigned* ok, unsigned* failed, unsigned* skipped)
{
    unsigned o = 0, f = 0, s = 0;
    int used = 0;
    // %n does not count in sscanf's result, so a full match gives 3. With " ms=42" after the
    // counts the line is accepted; with " ms=4x" it is refused, because the digits must end at a
    // blank or at the end of the line. The outputs are written only on success.
    if (std::sscanf(line, "PSX_SHARD_RESULT ok=%u failed=%u skipped=%u%n", &o, &f, &s, &used) != 3 || used == 0)
        return false;
    const char* p = line + used;
    for (;;) {
        while (*p == ' ' || *p == '\t') p++;
        if (!*p) break;
        const char* name = p;
        while ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '_') p++;
        if (p == name || *p != '=') return false;
        p++;
        const char* digits = p;
        while (*p >= '0' && *p <= '9') p++;
        if (p == digits || (*p && *p != ' ' && *p != '\t')) return false;
    }
    *ok = o;
    *failed = f;
    *skipped = s;
    return true;
}

// Under s_mu.
void handle_line(const char* line)
{
    static const char kPublished[] = "PSX_SHARD_PUBLISHED ";
    if (std::strncmp(line, kPublished, sizeof kPublished - 1) == 0) {
        const char* path = line + sizeof kPublished - 1;
        const size_t n = std::strlen(path);
        if (n == 0) return;
        // Refused and not shortened, since a cut path would name a different file. The count makes
        // the run fail.
        if (n > kPathMax) {
            s_run.parse_fail++;
            return;
        }
        // calloc leaves next null, so the record can go straight to the end of the list.
        auto* r = static_cast<RawRequest*>(std::calloc(1, sizeof(RawRequest)));
        if (!r) {
            s_run.drops++;
            return;
        }
        std::memcpy(r->path, path, n + 1);
        if (s_raw_tail)
            s_raw_tail->next = r;
        else
            s_raw_head = r;
        s_raw_tail = r;
        s_cv.notify_all();
        return;
    }
    unsigned ok, failed, skipped;
    // Other output is ignored here. If several result lines arrive, the last one counts.
    if (parse_shard_result(line, &ok, &failed, &skipped)) {
        s_run.ok = ok;
        s_run.failed = failed;
        s_run.skipped = skipped;
        s_run.result_seen = 1;
    }
}

// Under s_mu.
void append_tail(const char* data, size_t n)
{
    if (n >= kTailMax) {
        std::memcpy(s_tail, data + n - kTailMax, kTailMax);
        s_tail_len = kTailMax;
        return;
    }
    // Drops just enough of the oldest bytes: with 8000 held and 500 new, 308 go, 7692 move to the
    // front and the buffer is full at 8192. The two ranges can overlap, hence memmove.
    if (s_tail_len + n > kTailMax) {
        const size_t drop = s_tail_len + n - kTailMax;
        std::memmove(s_tail, s_tail + drop, s_tail_len - drop);
        s_tail_len -= drop;
    }
    std::memcpy(s_tail + s_tail_len, data, n);
    s_tail_len += n;
}

// Under s_mu.
void feed_output(const char* data, size_t n)
{
    // The raw bytes are kept before the line split, so that result_from_tail can still find a
    // result that was not read as a line.
    append_tail(data, n);
    for (size_t i = 0; i < n; i++) {
        const char c = data[i];
        if (c == '\r') continue;
        if (c == '\n') {
            s_line[s_line_len] = 0;
            // An over-long line is dropped whole; its first 1023 characters are not taken for a
            // message.
            if (s_line_over)
                s_run.parse_fail++;
            else
                handle_line(s_line);
            s_line_len = 0;
            s_line_over = false;
            continue;
        }
        if (s_line_len < kLineMax)
            s_line[s_line_len++] = c;
        else
            s_line_over = true;
    }
}

// The last result line in the output tail (a run whose line was not read as
// a line, e.g. cut by an over-long line before it).
bool result_from_tail(unsigned* ok, unsigned* failed, unsigned* skipped)
{
    std::string tail(s_tail, s_tail_len);
    // Walks backwards one line at a time, with `end` on the line feed that closes the line. After
    // a final line feed the first step sees an empty line and moves on to the one before it.
    for (size_t end = tail.size(); end > 0;) {
        size_t start = tail.rfind('\n', end - 1);
        start = start == std::string::npos ? 0 : start + 1;
        std::string line = tail.substr(start, end - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        // The last line that starts this way decides, even when it does not parse; earlier ones
        // are not tried.
        if (line.compare(0, 16, "PSX_SHARD_RESULT") == 0) return parse_shard_result(line.c_str(), ok, failed, skipped);
        if (start == 0) break;
        end = start - 1;
    }
    return false;
}

bool stop_requested()
{
    // Takes s_mu itself, so a caller that already holds it would deadlock.
    std::lock_guard<std::mutex> lk(s_mu);
    return s_stop;
}

// --- threads ---

// Starts the child, reads its output to the end and ends what is left of its
// tree. The child starts here, not on the emulation thread that asked for the
// run: a spawn returns only once the child has begun its program, which on a
// busy host can take many frames.
void watch_main(Quarrin::ChildProcess* child, std::vector<std::string> argv, Quarrin::ChildOptions options)
{
    std::string why;
    if (!child->start(argv, options, &why)) {
        std::lock_guard<std::mutex> lk(s_mu);
        const std::string line = "quarrin: overlay autocompile could not start: " + why + "\n";
        append_tail(line.data(), line.size());
        // The exit code stays at -1, so the poll will judge this run as failed. The prepare thread
        // needs this flag to finish and move the state to 2.
        s_input_done = true;
        s_cv.notify_all();
        return;
    }
    char buf[1024];
    int quiet_after_exit = 0;
    child->note_descendants();
    uint64_t noted = steady_ms();
    for (;;) {
        const long n = child->read_output(buf, sizeof buf, s_stop_fds[0], 100);
        // Checked after each read, with data or without, so steady output does not put this off.
        if (steady_ms() - noted >= 100) {
            child->note_descendants();
            noted = steady_ms();
        }
        // A positive result is data and 0 is the end of the output; a negative one falls through
        // to the stop and exit tests below.
        if (n > 0) {
            std::lock_guard<std::mutex> lk(s_mu);
            feed_output(buf, (size_t)n);
            continue;
        }
        if (n == 0 || stop_requested()) break;
        // The child has ended but something it started keeps the pipe open:
        // once that has been quiet for half a second the output is over.
        if (child->poll_exit() && ++quiet_after_exit >= 5) break;
    }
    child->close_output();
    // The exit code: the child normally ends with its output; a child that
    // closed its output and lingers is waited for until a stop.
    while (!child->poll_exit() && !stop_requested()) {
        if (steady_ms() - noted >= 100) {
            child->note_descendants();
            noted = steady_ms();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Nothing of the run outlives it: what is left of its tree ends now.
    const bool stopping = stop_requested();
    // Asked before kill_group, so that a child which ends only because of the kill is recorded as
    // 1 and not by its own code.
    const bool exited = child->poll_exit();
    child->kill_group(stopping ? 2000 : 200);
    std::lock_guard<std::mutex> lk(s_mu);
    s_run.exit_code = exited ? child->exit_code() : 1;
    // Such a line is not handled as a line, so the run counts as failed even with exit code 0. A
    // result in it can still be read from the tail.
    if (s_line_len > 0 || s_line_over) s_run.parse_fail++;  // an unfinished last line
    s_line_len = 0;
    s_line_over = false;
    // Set under the same lock as the exit code. State 2 comes only after this, so the poll finds
    // the code already final.
    s_input_done = true;
    s_cv.notify_all();
}

// Under s_mu: a prepared shard joins the ready queue; false (and the shard
// freed) when there is no memory for its record.
bool queue_ready_locked(OverlayPublished* pub)
{
    auto* ready = static_cast<Ready*>(std::calloc(1, sizeof(Ready)));
    if (!ready) {
        overlay_loader_discard_prepared(pub);
        return false;
    }
    ready->pub = pub;
    if (s_ready_tail)
        s_ready_tail->next = ready;
    else
        s_ready_head = ready;
    s_ready_tail = ready;
    // Writers hold s_mu, so a separate load and store lose no update; the atomic is there for the
    // reader without the lock.
    const unsigned count = s_ready_count.load() + 1;
    s_ready_count.store(count);
    if (count > s_ready_high) s_ready_high = count;
    return true;
}

// The prepare thread's loop: take one request, prepare it with the lock released, queue the
// result. It ends on a stop, or with state 2 when no request is left and none can come. On a stop
// it leaves the state to the thread that asked for it.
void prepare_main()
{
    std::unique_lock<std::mutex> lk(s_mu);
    for (;;) {
        s_cv.wait(lk, [] { return s_stop || s_raw_head || s_input_done; });
        if (s_stop) break;
        if (!s_raw_head) {
            // A prepared shard may still be in the ready queue at this point; the poll ends the
            // run only after taking it.
            s_state.store(2);
            break;
        }
        // One prepared shard at a time: the emulation thread takes it first.
        s_cv.wait(lk, [] { return s_stop || (s_commit_active == 0 && !s_ready_head); });
        if (s_stop) break;
        RawRequest* r = s_raw_head;
        s_raw_head = r->next;
        if (!s_raw_head) s_raw_tail = nullptr;
        // Raised under the same lock that took the request off the queue, so the request is
        // visible to the poll at every moment either as queued or as being prepared.
        s_preparing++;
        lk.unlock();
        const uint64_t t0 = now_us();
        OverlayPublished* pub = nullptr;
        unsigned retries = 0;
        bool aborted = false;
        // Up to three tries with 100 ms between them, so a shard that never loads costs two waits
        // and counts two retries. There is no wait after the third try.
        for (int attempt = 0; attempt < 3; attempt++) {
            pub = overlay_loader_prepare_published(r->path);
            if (pub || attempt == 2) break;
            retries++;
            // Waits on s_cv and does not sleep, so a stop cuts the pause short.
            std::unique_lock<std::mutex> wait_lk(s_mu);
            if (s_cv.wait_for(wait_lk, std::chrono::milliseconds(100), [] { return s_stop; })) {
                aborted = true;
                break;
            }
        }
        // Includes the pauses between tries, not just the loader's own time.
        const uint64_t took = now_us() - t0;
        std::free(r);
        lk.lock();
        s_preparing--;
        s_run.prep_count++;
        s_run.prep_retry += retries;
        s_run.prep_total_us += took;
        s_run.prep_last_us = took;
        if (took > s_run.prep_max_us) s_run.prep_max_us = took;
        if (!pub) {
            // A try cut short by a stop is not the shard's failure and is left out of the failure
            // counts.
            if (!aborted) {
                s_run.prep_fail++;
                s_run.prep_giveup++;
                s_run.load_fail++;
            }
        } else if (s_stop) {
            // The stop came while the shard was being prepared and no poll will take it, so it is
            // given back here.
            overlay_loader_discard_prepared(pub);
        } else if (!queue_ready_locked(pub)) {
            s_run.drops++;
        }
        // Wakes this thread's own waits no more than needed, since each of them tests its
        // condition again; the counters above are already up to date.
        s_cv.notify_all();
    }
}

// Under s_mu: frees every queued request and prepared shard.
void discard_all_locked()
{
    while (RawRequest* r = s_raw_head) {
        s_raw_head = r->next;
        std::free(r);
    }
    s_raw_tail = nullptr;
    while (Ready* r = s_ready_head) {
        s_ready_head = r->next;
        overlay_loader_discard_prepared(r->pub);
        std::free(r);
    }
    s_ready_tail = nullptr;
    s_ready_count.store(0);
}

// The read end does not block, so the loop ends when the pipe is empty. A byte left from an
// earlier stop could wake the next run's reads for no reason.
void drain_stop_pipe()
{
    char b[64];
    if (s_stop_fds[0] >= 0)
        while (read(s_stop_fds[0], b, sizeof b) > 0) {
        }
}

// Counts a failed run and sets the next permitted start. Takes s_mu itself, so call it without the
// lock.
void note_failure()
{
    std::string tail;
    unsigned consecutive;
    int last_exit;
    bool report = false;
    {
        std::lock_guard<std::mutex> lk(s_mu);
        s_failed_runs++;
        if (s_consecutive < 31) s_consecutive++;
        // The delay doubles from 1 s: 1000 ms after the first failure, 4000 after the third,
        // 256000 after the ninth, and from the tenth on the limit of 300000. The limit on the
        // shift keeps the product small for longer series.
        const unsigned shift = s_consecutive - 1 < 18 ? s_consecutive - 1 : 18;
        uint64_t delay = 1000ull << shift;
        if (delay > 300000) delay = 300000;
        s_retry_at_ms = now_ms() + delay;
        consecutive = s_consecutive;
        last_exit = s_run.exit_code;
        // Reported once per process, at the third failure in a row; a later success does not clear
        // the flag.
        if (s_consecutive >= 3 && !s_reported_broken) {
            s_reported_broken = true;
            report = true;
            const size_t n = s_tail_len > 8191 ? 8191 : s_tail_len;
            tail.assign(s_tail + s_tail_len - n, n);
        }
    }
    // The rest runs without the lock, because autocompile_set_degraded takes it and a slow console
    // must not hold up the other threads.
    if (!report) return;
    autocompile_set_degraded(
        "overlay autocompile failed %u consecutive runs (last exit %d); nothing is being compiled to native code, so "
        "overlay execution stays in the interpreter. Check [runtime] overlay_autocompile_cmd in game.toml: every path "
        "in it must resolve from the process working directory.",
        consecutive, last_exit);
    // Also makes the tail.back() below valid, which needs a string that is not empty.
    if (tail.empty()) tail = "    (no output captured)\n";
    std::printf(
        "quarrin: WARNING: overlay autocompile has failed %u consecutive runs (last exit %d).\n"
        "  Nothing is being compiled to native code, so overlay execution stays in the interpreter and\n"
        "  frame times will be far worse than this build is capable of.\n"
        "  Check [runtime] overlay_autocompile_cmd in game.toml: every path in it must resolve from the\n"
        "  process working directory, and the recompiler and tools/compile_overlays.py it names must exist.\n"
        "  Last compiler output:\n%s%s",
        consecutive, last_exit, tail.c_str(), tail.back() == '\n' ? "" : "\n");
    std::fflush(stdout);
}

bool is_absolute(const std::string& p) { return !p.empty() && p[0] == '/'; }

bool exists(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// The value of an option in the command: after blanks or "=", quoted or up
// to a blank. False when the option is not there.
bool option_value(const std::string& cmd, const char* option, std::string* value)
{
    const size_t on = std::strlen(option);
    for (size_t at = cmd.find(option); at != std::string::npos; at = cmd.find(option, at + 1)) {
        size_t i = at + on;
        // Skips a match inside a longer word on either side: "--recompiler" is not found in
        // "--recompiler-x". For --recompiler="/opt/a b/rec" the value is /opt/a b/rec.
        if (at > 0 && cmd[at - 1] != ' ' && cmd[at - 1] != '\t' && cmd[at - 1] != '"') continue;
        if (i < cmd.size() && cmd[i] != ' ' && cmd[i] != '\t' && cmd[i] != '=') continue;
        while (i < cmd.size() && (cmd[i] == ' ' || cmd[i] == '\t' || cmd[i] == '=')) i++;
        std::string v;
        if (i < cmd.size() && cmd[i] == '"') {
            for (i++; i < cmd.size() && cmd[i] != '"'; i++) v += cmd[i];
        } else {
            for (; i < cmd.size() && cmd[i] != ' ' && cmd[i] != '\t'; i++) v += cmd[i];
        }
        if (v.size() > kTokenMax) v.resize(kTokenMax);
        *value = v;
        return true;
    }
    return false;
}

}  // namespace

extern "C" {

void autocompile_set_degraded(const char* fmt, ...)
{
    std::lock_guard<std::mutex> lk(s_mu);
    if (s_is_degraded.load()) return;  // the first reason is the one that matters
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(s_degraded, sizeof s_degraded, fmt, ap);
    va_end(ap);
    // Stored after the text is complete. The flag is not cleared again and the text is not
    // rewritten, so autocompile_degraded_reason can return the buffer without the lock.
    s_is_degraded.store(true);
}

const char* autocompile_degraded_reason(void) { return s_is_degraded.load() ? s_degraded : nullptr; }

// The text comes from overlay_backend_resolve, not from a compile run; it is empty until that has
// been called.
const char* autocompile_last_msg(void) { return s_msg; }

void autocompile_set_clock(uint64_t (*clock_ms)(void)) { s_clock.store(clock_ms ? clock_ms : steady_ms); }

void autocompile_set_cache_paths(const char* cache_dir, const char* capture_path)
{
    // Takes effect with the next request, which builds the child's environment from these strings.
    s_cache_dir = cache_dir ? cache_dir : "";
    s_capture_path = capture_path ? capture_path : "";
    if (s_cache_dir.size() > 511) s_cache_dir.resize(511);
    if (s_capture_path.size() > 511) s_capture_path.resize(511);
}

void autocompile_configure(const char* command, const char* working_dir)
{
    // Made once and kept for later runs. If it fails, both ends stay at -1 and a stop is noticed
    // through s_stop alone, once a read brings no data.
    if (s_stop_fds[0] < 0 && pipe2(s_stop_fds, O_CLOEXEC | O_NONBLOCK) != 0) s_stop_fds[0] = s_stop_fds[1] = -1;
    const std::string cmd = command ? command : "";
    s_cwd = working_dir ? working_dir : "";
    if (s_cwd.size() > 511) s_cwd.resize(511);
    if (cmd.size() > kCommandLimit) {
        std::fprintf(stderr,
                     "quarrin: overlay autocompile command is %zu chars, over the %zu-char limit; autocompile "
                     "DISABLED. Shorten the command (an @file for long --force-interior lists) instead of relying on "
                     "truncation.\n",
                     cmd.size(), kCommandLimit);
        s_command.clear();
        return;
    }
    // Kept whatever the checks below find: they only report, and a run can still be requested.
    s_command = cmd;
    if (cmd.empty()) return;

    // The interpreter: the first token as the child will see it.
    std::string first;
    size_t i = 0;
    while (i < cmd.size() && (cmd[i] == ' ' || cmd[i] == '\t')) i++;
    if (i < cmd.size() && cmd[i] == '"') {
        for (i++; i < cmd.size() && cmd[i] != '"'; i++) first += cmd[i];
    } else {
        for (; i < cmd.size() && cmd[i] != ' ' && cmd[i] != '\t'; i++) first += cmd[i];
    }
    if (first.size() > kTokenMax) first.resize(kTokenMax);
    std::string found;
    if (first.find('/') != std::string::npos) {
        // A relative path counts from the child's working directory: tools/py with /game becomes
        // /game/tools/py. A name without a slash is looked up on PATH instead.
        const std::string p = is_absolute(first) || s_cwd.empty() ? first : s_cwd + "/" + first;
        if (exists(p)) found = p;
    } else {
        found = Quarrin::find_program_on_path(first);
    }
    if (!found.empty()) {
        std::printf("quarrin: overlay autocompile interpreter: %s\n", found.c_str());
    } else {
        autocompile_set_degraded(
            "overlay autocompile interpreter \"%s\" does not resolve on PATH; every compile run will fail and overlay "
            "execution will stay in the interpreter.",
            first.c_str());
        std::printf("quarrin: overlay autocompile interpreter '%s' does not resolve on PATH \xE2\x80\x94 every compile "
                    "run will fail.\n",
                    first.c_str());
    }

    // Each missing path is printed, but only the first problem found becomes the degraded reason,
    // so a missing interpreter hides these there.
    for (const char* option : {"--recompiler", "--runtime-include"}) {
        std::string value;
        if (!option_value(cmd, option, &value)) continue;
        const std::string resolved = is_absolute(value) || s_cwd.empty() ? value : s_cwd + "/" + value;
        if (exists(resolved)) continue;
        autocompile_set_degraded(
            "overlay autocompile cannot start: %s \"%s\" does not exist (resolved to \"%s\"). Every compile will fail "
            "and overlay execution will stay in the interpreter. Fix the path in [runtime] overlay_autocompile_cmd, or "
            "build the recompiler where it points.",
            option, value.c_str(), resolved.c_str());
        std::printf("quarrin: WARNING: overlay autocompile %s \"%s\" does not exist (resolved to \"%s\").\n"
                    "  Every overlay compile will fail and execution will stay in the interpreter.\n"
                    "  Query the debug server's autocompile_status (\"degraded_reason\") to see this without a "
                    "console.\n",
                    option, value.c_str(), resolved.c_str());
    }
    std::fflush(stdout);
}

int autocompile_configured(void) { return s_command.empty() ? 0 : 1; }

// State 2 is busy too: the run is over only when a poll has joined the threads and judged it.
int autocompile_busy(void) { return s_state.load() != 0 ? 1 : 0; }

int autocompile_request(void)
{
    // 0 means that no run was started: there is no command, a run is not finished yet, or the
    // back-off has not passed.
    if (s_command.empty() || s_state.load() != 0 || now_ms() < s_retry_at_ms) return 0;
    {
        std::lock_guard<std::mutex> lk(s_mu);
        if (s_commit_active || s_preparing) return 0;
        discard_all_locked();
        s_run = RunCounters{0, 0, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0};
        s_line_len = 0;
        s_line_over = false;
        s_tail_len = 0;
        s_stop = false;
        s_input_done = false;
    }
    // No watch thread exists at this point, so nothing else reads the pipe.
    drain_stop_pipe();

    // The child's own environment: the runtime's is never changed while its
    // other threads may be reading it.
    std::vector<std::string> vars{"PSX_OVERLAY_LIVE_AUTOCOMPILE=1", "PSX_OVERLAY_FLAVOR=2",
                                  "PSX_OVERLAY_ARCH_ABI=linux-x64"};
    if (!s_cache_dir.empty()) vars.push_back("PSX_OVERLAY_CACHE_DIR=" + s_cache_dir);
    if (!s_capture_path.empty()) vars.push_back("PSX_OVERLAY_CAPTURES=" + s_capture_path);
    Quarrin::ChildOptions options;
    options.env = Quarrin::child_environment(vars);
    options.cwd = s_cwd;
    std::vector<std::string> argv = Quarrin::split_command_line(s_command);
    // A program that is not there is known at once; the child itself starts
    // on the watch thread.
    if (argv.empty() || argv[0].empty() || Quarrin::find_program_on_path(argv[0]).empty()) {
        {
            // The state is still 0 and no thread has started, so there is nothing to undo. The
            // attempt still counts as a run and as a failure, which starts the back-off.
            std::lock_guard<std::mutex> lk(s_mu);
            s_runs++;
            const std::string why = argv.empty() || argv[0].empty() ? "empty command" : argv[0] + ": not found on PATH";
            const std::string line = "quarrin: overlay autocompile could not start: " + why + "\n";
            append_tail(line.data(), line.size());
        }
        note_failure();
        return 0;
    }
    s_child = std::make_unique<Quarrin::ChildProcess>();
    // Set before the threads start. A child that cannot start may bring the prepare thread to
    // state 2 at once, and a later store of 1 would overwrite that and leave the run without an
    // end.
    s_state.store(1);
    {
        std::lock_guard<std::mutex> lk(s_mu);
        s_runs++;
    }
    // Creating a thread can throw. If only the prepare thread exists by then, it has to be stopped
    // and joined, since replacing or destroying a joinable std::thread ends the process.
    try {
        s_prepare = std::thread(prepare_main);
        s_watch = std::thread(watch_main, s_child.get(), std::move(argv), std::move(options));
    } catch (...) {
        {
            std::lock_guard<std::mutex> lk(s_mu);
            s_stop = true;
            s_cv.notify_all();
        }
        if (s_prepare.joinable()) s_prepare.join();
        s_child->kill_group(0);
        s_child.reset();
        {
            std::lock_guard<std::mutex> lk(s_mu);
            s_run.exit_code = 8;
            discard_all_locked();
        }
        s_state.store(0);
        note_failure();
        return 0;
    }
    return 1;
}

void autocompile_queue_prepared(OverlayPublished* pub)
{
    // Needs no run: the poll also takes ready shards in state 0. Ownership of `pub` passes on in
    // either case, because the shard is given back to the loader if it cannot be queued.
    std::lock_guard<std::mutex> lk(s_mu);
    queue_ready_locked(pub);
}

void autocompile_poll_main(void)
{
    // Nothing to do is the common case: two loads.
    if (s_ready_count.load(std::memory_order_acquire) == 0 && s_state.load(std::memory_order_acquire) != 2) return;

    Ready* ready = nullptr;
    {
        std::lock_guard<std::mutex> lk(s_mu);
        // At most one shard per call, which limits what a single poll costs. s_commit_active goes
        // up under the same lock, so the prepare thread does not start on the next shard until
        // this one is committed.
        if ((ready = s_ready_head)) {
            s_ready_head = ready->next;
            if (!s_ready_head) s_ready_tail = nullptr;
            s_ready_count.store(s_ready_count.load() - 1);
            s_commit_active++;
        }
    }
    if (ready) {
        // Called without s_mu, so the watch thread can go on queueing output meanwhile.
        const int loaded = overlay_loader_commit_published(ready->pub);
        std::free(ready);
        std::lock_guard<std::mutex> lk(s_mu);
        if (loaded < 1) s_run.load_fail++;
        s_commit_active--;
        s_rescans++;
        s_cv.notify_all();
    }

    if (s_state.load() != 2) return;
    {
        std::lock_guard<std::mutex> lk(s_mu);
        // The state can reach 2 while a shard is still waiting; a later poll then ends the run.
        if (s_raw_head || s_ready_head || s_preparing || s_commit_active) return;
    }
    // These joins are short: state 2 follows s_input_done, which is the watch thread's last act,
    // and the prepare thread leaves its loop right after setting it.
    if (s_watch.joinable()) s_watch.join();
    if (s_prepare.joinable()) s_prepare.join();
    s_child.reset();
    bool failed;
    {
        std::lock_guard<std::mutex> lk(s_mu);
        if (!s_run.result_seen &&
            result_from_tail(&s_run.ok, &s_run.failed, &s_run.skipped))
            s_run.result_seen = 1;
        if (s_run.result_seen) s_fail_total += s_run.failed;
        // A clean exit is not enough: exit code 0 with "ok=5 failed=1 skipped=0" is still a failed
        // run and starts the back-off, as does a run without a result line.
        failed = s_run.exit_code != 0 || !s_run.result_seen || s_run.failed != 0 || s_run.drops || s_run.load_fail ||
                 s_run.parse_fail;
    }
    s_state.store(0);
    overlay_loader_rescan();
    {
        std::lock_guard<std::mutex> lk(s_mu);
        s_rescans++;
    }
    if (failed) {
        note_failure();
    } else {
        std::lock_guard<std::mutex> lk(s_mu);
        // One good run ends the back-off. A degraded reason that has been set stays.
        s_consecutive = 0;
        s_retry_at_ms = 0;
    }
}

void autocompile_shutdown(void)
{
    {
        std::lock_guard<std::mutex> lk(s_mu);
        // The flag goes up before the byte is written, so the watch thread finds it set when the
        // byte wakes it.
        s_stop = true;
        s_cv.notify_all();
    }
    if (s_stop_fds[1] >= 0) {
        const char b = 1;
        ssize_t ignored = write(s_stop_fds[1], &b, 1);
        (void)ignored;
    }
    // The watch thread ends the child's tree itself (SIGTERM, SIGKILL after
    // 2 s): its poll wakes on the stop descriptor, never stuck in a read.
    if (s_watch.joinable()) s_watch.join();
    if (s_prepare.joinable()) s_prepare.join();
    s_child.reset();
    {
        std::lock_guard<std::mutex> lk(s_mu);
        discard_all_locked();
        // Only now that both threads are joined. With the state back at 0 a new run can be
        // requested, and the stopped one is not counted as a failure.
        s_stop = false;
    }
    drain_stop_pipe();
    s_state.store(0);
}

}  // extern "C"

// --- status ---

namespace {

// Tab as \t, line feed as \n, CR dropped, quote and backslash escaped, other
// control characters and bytes from 0x80 as \u00XX; stops while fewer than 8
// characters of room remain.
void json_escape_into(char* out, size_t cap, const char* src, size_t len)
{
    size_t o = 0;
    // The longest escape takes six characters and the end one more, so eight free characters are
    // always enough for a step. `cap` must be at least 1 for the final zero.
    for (size_t i = 0; i < len && cap - o >= 8; i++) {
        const unsigned char c = (unsigned char)src[i];
        if (c == '\t') {
            out[o++] = '\\';
            out[o++] = 't';
        } else if (c == '\n') {
            out[o++] = '\\';
            out[o++] = 'n';
        } else if (c == '\r') {
        } else if (c == '"' || c == '\\') {
            out[o++] = '\\';
            out[o++] = (char)c;
        } else if (c < 0x20 || c >= 0x80) {
            o += (size_t)std::snprintf(out + o, cap - o, "\\u%04x", c);
        } else {
            out[o++] = (char)c;
        }
    }
    out[o] = 0;
}

}  // namespace

extern "C" void autocompile_status_json(char* out, size_t size)
{
    if (!out || size == 0) return;
    char reason[720], tail[2048];
    // Held to the end, so that the counters and the tail belong to the same moment.
    std::lock_guard<std::mutex> lk(s_mu);
    const bool degraded = s_is_degraded.load();
    json_escape_into(reason, sizeof reason, degraded ? s_degraded : "", degraded ? std::strlen(s_degraded) : 0);
    // The newest 900 bytes: even if each became a two-character escape, the 1800 would fit in the
    // buffer. With many six-character escapes the end is cut.
    const size_t tn = s_tail_len > 900 ? 900 : s_tail_len;
    json_escape_into(tail, sizeof tail, s_tail + s_tail_len - tn, tn);
    const uint64_t now = now_ms();
    const int state = s_state.load();
    // Text that does not fit in `size` is cut but still terminated. The retry time is compared
    // before it is subtracted, so a time already past gives 0 and not a wrapped number.
    std::snprintf(
        out, size,
        "{\"degraded\":%d,\"degraded_reason\":\"%s\",\"configured\":%d,\"state\":\"%s\",\"runs\":%u,\"fails\":%u,"
        "\"rescans\":%u,\"last_exit\":%d,\"consecutive_fails\":%u,\"retry_ms\":%llu,\"shard_ok\":%u,\"shard_fail\":%u,"
        "\"shard_skipped\":%u,\"shard_fail_total\":%u,\"shard_result_seen\":%d,\"publish_ready\":%u,"
        "\"publish_ready_highwater\":%u,\"publish_preparing\":%u,\"publish_prepare_count\":%u,"
        "\"publish_prepare_fail\":%u,\"publish_prepare_retry\":%u,\"publish_prepare_giveup\":%u,"
        "\"publish_prepare_total_us\":%llu,\"publish_prepare_max_us\":%llu,\"publish_prepare_last_us\":%llu,"
        "\"output_tail\":\"%s\"}",
        degraded ? 1 : 0, reason, s_command.empty() ? 0 : 1, state == 1 ? "running" : state == 2 ? "done" : "idle",
        s_runs, s_failed_runs, s_rescans, s_run.exit_code, s_consecutive,
        (unsigned long long)(s_retry_at_ms > now ? s_retry_at_ms - now : 0), s_run.ok, s_run.failed, s_run.skipped,
        s_fail_total, s_run.result_seen, s_ready_count.load(), s_ready_high, s_preparing, s_run.prep_count,
        s_run.prep_fail, s_run.prep_retry, s_run.prep_giveup, (unsigned long long)s_run.prep_total_us,
        (unsigned long long)s_run.prep_max_us, (unsigned long long)s_run.prep_last_us, tail);
}

// --- the back end and the provider ---

namespace {

std::atomic<int> s_backend{0};
std::atomic<bool> s_provider_ready{false};
const PsxCodeProvider s_provider = {"gcc", autocompile_configured, autocompile_request, autocompile_busy,
                                    autocompile_poll_main};

int choice_of(const char* name)
{
    // Null, "auto" and unknown names all give 0, the automatic choice. The value 2 does not come
    // from here; it stands for an "auto" asked for through the environment.
    if (!name) return 0;
    if (!std::strcmp(name, "gcc")) return 1;
    if (!std::strcmp(name, "tcc")) return 3;
    if (!std::strcmp(name, "auto-no-gcc")) return 4;
    return 0;
}

}  // namespace

extern "C" {

const char* overlay_backend_name(int choice)
{
    switch (choice) {
    case 1: return "gcc";
    case 2: return "auto";
    case 3: return "tcc";
    case 4: return "auto-no-gcc";
    default: return "auto";
    }
}

int overlay_backend_active(void) { return s_backend.load(); }

int overlay_backend_resolve(const char* configured, int gcc_toolchain)
{
    const int cfg = choice_of(configured);
    // `want` is the choice that was asked for and `got` the one in effect, which ends up as 1 or
    // 3. An environment value that is set and known wins over the configuration; an unknown one
    // leaves `got` at 0 and is ignored.
    int want = cfg, got = 0;
    const char* env = std::getenv("PSX_OVERLAY_BACKEND");
    if (env && *env) {
        if (!std::strcmp(env, "gcc")) {
            want = got = 1;
        } else if (!std::strcmp(env, "tcc")) {
            want = got = 3;
        } else if (!std::strcmp(env, "auto-no-gcc")) {
            want = 4;
            got = 3;
        } else if (!std::strcmp(env, "auto")) {
            want = 2;
            // This replaces even an explicit configuration: "auto" here with a configured "tcc"
            // gives 1 when gcc_toolchain is set.
            got = gcc_toolchain ? 1 : 3;
        }
    }
    if (!got) {
        want = cfg;
        // "auto-no-gcc" becomes 3, the automatic choice follows gcc_toolchain, and an explicit
        // name is kept: a configured "gcc" stays 1 even when gcc_toolchain is 0.
        got = cfg == 4 ? 3 : cfg == 0 ? (gcc_toolchain ? 1 : 3) : cfg;
    }
    s_backend.store(got);
    std::snprintf(s_msg, sizeof s_msg, "backend resolved: want=%s effective=%s (gcc_toolchain=%d)",
                  overlay_backend_name(want), overlay_backend_name(got), gcc_toolchain ? 1 : 0);
    return got;
}

void code_provider_init(const char* configured_backend, int gcc_toolchain)
{
    // Resolved before the flag is set, so whoever gets the provider from code_provider_active also
    // finds the back end chosen.
    overlay_backend_resolve(configured_backend, gcc_toolchain);
    s_provider_ready.store(true);
}

const PsxCodeProvider* code_provider_active(void) { return s_provider_ready.load() ? &s_provider : nullptr; }

}  // extern "C"
