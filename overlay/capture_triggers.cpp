// When capture files are written: before a CD-ROM DMA overwrites RAM that
// held executed code (the preserve writer), periodically while the
// interpreter runs much code in RAM (autocapture, which then asks the code
// provider to compile), and at shutdown. The emulation thread only copies
// memory; the two writer threads do the slow part at a lower priority.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "cdrom/cdrom.h"
#include "cdrom/crc32.h"
#include "debug/debug_server.h"
#include "overlay/capture_internal.h"
#include "overlay/overlay_capture.h"
#include "overlay/overlay_loader.h"
#include "platform/clock.h"
#include "runtime/fntrace.h"
#include "runtime/memory.h"

namespace {

// Keeps a record of code that ran in RAM before that code is lost. Around a DMA, one hook
// snapshots pages with executed code, queues them for the preserve writer and clears their bits,
// while another stores the loaded bytes in a table and turns capture on once the game has started.
// The tick moves autocapture along in stages: sample the counters, start a write, join it, pass
// its hash on as a compile request. At exit overlay_autocapture_shutdown joins a running write,
// then overlay_capture_wait_pending empties what is left. The preserve queue is shared under a
// mutex; the autocapture job changes hands through s_autocap_write_state.
constexpr uint32_t kPage = 4096;
constexpr uint32_t kTableCap = 4096;

// --- Capture activity and the DMA load table (emulation thread) ---
uint8_t s_active = 0;
struct DmaLoad {
    uint32_t address = 0, length = 0;
    uint8_t* bytes = nullptr;
    int32_t flag = 0;
};
DmaLoad s_entries[kTableCap];
uint32_t s_count = 0;

// --- Preserve writer ---
// Threads held for the whole process (a joinable thread destroyed at exit would end it).
std::thread& s_preserve_thread = *new std::thread;
// Never destroyed either: a condition variable destroyed at exit while the
// writer waits on it would block the exit.
std::mutex& s_preserve_mutex = *new std::mutex;
std::condition_variable& s_preserve_cond = *new std::condition_variable;
bool s_preserve_stop = false;
// A linked queue through CaptureSnapshot::next, guarded by s_preserve_mutex. The queue owns its
// snapshots, and the tail is null exactly when the head is.
CaptureSnapshot* s_preserve_head = nullptr;
CaptureSnapshot* s_preserve_tail = nullptr;

// --- Autocapture (emulation thread, but for the write state) ---
int32_t s_autocap_enabled = 0;
std::atomic<int32_t> s_autocap_write_state{0};  // 0 idle, 1 writing, 2 written
// Belongs to the write thread while the state is 1 and to the emulation thread otherwise. Non-null
// with state 0 means a failed write that waits for its retry frame.
CaptureSnapshot* s_autocap_write_job = nullptr;
std::thread& s_autocap_write_thread = *new std::thread;
// Hash of a committed snapshot that the provider has not yet accepted a request for, 0 for none.
// While it is set the tick takes no new snapshot.
uint64_t s_autocap_provider_sig_pending = 0;
uint32_t s_autocap_provider_attempts = 0;
uint64_t s_autocap_provider_retry_frame = 0;
uint64_t s_autocap_sig_at_req = ~0ull;
int64_t s_autocap_reg_at_req = -1;
uint32_t s_autocap_backoff = 1;
uint64_t s_autocap_futile = 0, s_autocap_triggers = 0;
uint64_t s_autocap_last_check = 0, s_autocap_last_check_ms = 0;
uint64_t s_autocap_last_sample_ms = 0;
uint64_t s_autocap_last_disp = 0, s_autocap_last_insns = 0;
uint64_t s_autocap_last_delta = 0, s_autocap_last_insns_delta = 0;
uint64_t s_autocap_next_ok = 0, s_autocap_next_ok_ms = 0;
int32_t s_autocap_gate_hit = 0;

uint64_t (*s_now_ms)(void) = nullptr;
const PsxCodeProvider* (*s_provider_source)(void) = nullptr;
int (*s_cd_loading)(void) = nullptr;

uint64_t now_ms() { return s_now_ms ? s_now_ms() : host_clock_ms(); }
const PsxCodeProvider* provider() { return s_provider_source ? s_provider_source() : code_provider_active(); }
bool cd_loading() { return s_cd_loading ? s_cd_loading() != 0 : cdrom_load_in_progress() != 0; }
bool provider_busy(const PsxCodeProvider* p) { return p && p->busy && p->busy(); }
// Elapsed time, held at 0 when the clock is behind the stored value; the unsigned difference would
// otherwise wrap to a huge interval and open the time gates.
uint64_t since(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

// --- Preserve writer ---

void preserve_write_thread_main()
{
    capture_lower_thread_priority();
    std::unique_lock<std::mutex> lock(s_preserve_mutex);
    for (;;) {
        // The mutex is held for every queue edit but released for the slow commit and the retry
        // sleep, so the emulation thread can go on queueing meanwhile.
        s_preserve_cond.wait(lock, [] { return s_preserve_head || s_preserve_stop; });
        if (!s_preserve_head) break;  // stop requested and nothing left
        CaptureSnapshot* s = s_preserve_head;
        s_preserve_head = s->next;
        if (!s_preserve_head) s_preserve_tail = nullptr;
        s->next = nullptr;
        lock.unlock();
        s->result = capture_snapshot_commit(s, "preserve-outgoing");
        lock.lock();
        if (s->result) {
            capture_snapshot_free(s);
            continue;
        }
        s->retries++;
        // Failures before the stop are retried without limit. Once stop is set, four more failures
        // are tolerated and the fifth drops the snapshot, so a disk that cannot be written does
        // not hold up the exit for ever.
        if (s_preserve_stop && ++s->retries_after_stop > 4) {
            std::fprintf(stderr,
                         "quarrin: ERROR: outgoing overlay snapshot could not be retained after shutdown retries\n");
            capture_snapshot_free(s);
            continue;
        }
        // A failed snapshot goes to the back, which gives those queued behind it their turn first.
        if (s_preserve_tail) s_preserve_tail->next = s;
        else s_preserve_head = s;
        s_preserve_tail = s;
        // Waits 100, 200 and 300 ms after the first three failures and 1000 ms from the fourth on.
        // A stop request does not cut the sleep short.
        const uint32_t wait_ms = s->retries >= 4 ? 1000 : s->retries * 100;
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
        lock.lock();
    }
}

bool preserve_writer_running()
{
    std::lock_guard<std::mutex> lock(s_preserve_mutex);
    return s_preserve_thread.joinable();
}

// --- Autocapture ---

void autocap_write_thread_main(CaptureSnapshot* job)
{
    capture_lower_thread_priority();
    // The result must be in place before state 2 is stored, because the tick acts on it once it
    // sees that value.
    job->result = capture_snapshot_commit(job, "autocap");
    s_autocap_write_state.store(2);
}

bool autocap_thread_start(CaptureSnapshot* job)
{
    // Set before the thread exists: a quick write may store 2 before the constructor returns, and
    // a later store of 1 would hide that and leave the thread unjoined. The previous thread must
    // have been joined by now, as assigning over a joinable std::thread ends the process.
    s_autocap_write_state.store(1);
    try {
        s_autocap_write_thread = std::thread(autocap_write_thread_main, job);
    } catch (...) {
        s_autocap_write_state.store(0);
        return false;
    }
    return true;
}

void autocap_write_start()
{
    CaptureSnapshot* job = capture_snapshot_create(0, g_psx_ram_size);
    if (!job) return;
    s_autocap_write_job = job;
    if (!autocap_thread_start(job)) {
        s_autocap_write_job = nullptr;
        capture_snapshot_free(job);
        return;
    }
    // The next snapshot shows only what runs from now on.
    capture_clear_bitmaps(0, capture_word_count() * 32);
}

void schedule_write_retry(CaptureSnapshot* job, uint64_t frame)
{
    // Backs off by 6 frames per failure up to 60: the first retry comes 6 frames later, the third
    // 18, the tenth and later ones 60.
    job->retries++;
    job->retry_frame = frame + std::min<uint64_t>((uint64_t)job->retries * 6, 60);
}

void autocap_provider_request_try(const PsxCodeProvider* p, uint64_t frame)
{
    if (!s_autocap_provider_sig_pending || frame < s_autocap_provider_retry_frame) return;
    if (provider_busy(p)) return;
    const int64_t registered = overlay_loader_registered_count();
    if (s_autocap_provider_sig_pending == s_autocap_sig_at_req && registered == s_autocap_reg_at_req) {
        // The same code with no new candidates since: compiling again changes nothing.
        s_autocap_futile++;
        if (s_autocap_backoff < 128) s_autocap_backoff *= 2;  // 2, 4, ... 128
        // With the backoff just raised to 2 the next snapshot waits 600 frames or 10 seconds, at
        // the ceiling of 128 it waits 38400 frames or 640 seconds. Whichever limit passes first
        // lets it through.
        s_autocap_next_ok = frame + (uint64_t)s_autocap_backoff * 300;
        s_autocap_next_ok_ms = now_ms() + (uint64_t)s_autocap_backoff * 5000;
        s_autocap_provider_sig_pending = 0;
        return;
    }
    // With no provider, or one that refuses, the hash stays pending and is tried again after 6, 12
    // and up to 60 frames, however often that takes.
    if (!p || !p->request || !p->request()) {
        s_autocap_provider_attempts++;
        s_autocap_provider_retry_frame = frame + std::min<uint64_t>((uint64_t)s_autocap_provider_attempts * 6, 60);
        return;
    }
    s_autocap_backoff = 1;
    s_autocap_sig_at_req = s_autocap_provider_sig_pending;
    s_autocap_reg_at_req = registered;
    s_autocap_triggers++;
    s_autocap_provider_sig_pending = 0;
}

void free_table()
{
    for (uint32_t i = 0; i < s_count; i++) std::free(s_entries[i].bytes);
    for (DmaLoad& e : s_entries) e = DmaLoad{};
    s_count = 0;
}

}  // namespace

int capture_active(void) { return s_active; }

// Linux keeps a nice value per thread, so giving the kernel thread id lowers the calling writer
// and leaves the emulation thread alone.
void capture_lower_thread_priority(void) { setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), 10); }

void capture_clear_bitmaps(uint32_t first_page, uint32_t end_page)
{
    end_page = std::min<uint32_t>(end_page, DIRTY_RAM_WORD_BITMAP_WORDS / 32);
    if (first_page >= end_page) return;
    // Each bit stands for one 4-byte word, so a page takes 1024 bits or 32 bitmap words. Clearing
    // pages 2 and 3 zeroes words 64 to 127, which is 256 bytes in each bitmap.
    const size_t at = (size_t)first_page * 32, n = (size_t)(end_page - first_page) * 32 * 4;
    std::memset(g_dirty_ram_exec_pc_bitmap + at, 0, n);
    std::memset(g_dirty_ram_dispatch_pc_bitmap + at, 0, n);
    for (auto& plane : g_dirty_ram_dispatch_seg_bitmap) std::memset(plane + at, 0, n);
    for (uint32_t p = first_page; p < end_page; p++) g_dirty_ram_exec_page_bitmap[p >> 5] &= ~(1u << (p & 31));
}

int preserve_writer_start(void)
{
    std::lock_guard<std::mutex> lock(s_preserve_mutex);
    if (s_preserve_thread.joinable()) return 1;
    s_preserve_stop = false;
    try {
        s_preserve_thread = std::thread(preserve_write_thread_main);
    } catch (...) {
        return 0;
    }
    return 1;
}

// On 0 the caller still owns the snapshot and must free it. On 1 the writer owns it and may free
// it at any moment.
int preserve_enqueue(CaptureSnapshot* s)
{
    {
        std::lock_guard<std::mutex> lock(s_preserve_mutex);
        if (!s_preserve_thread.joinable()) return 0;
        s->next = nullptr;
        if (s_preserve_tail) s_preserve_tail->next = s;
        else s_preserve_head = s;
        s_preserve_tail = s;
    }
    s_preserve_cond.notify_one();
    return 1;
}

extern "C" {

void overlay_capture_on_dma(uint32_t ram_offset, uint32_t bytes, const uint8_t* data)
{
    if (bytes == 0 || !capture_enabled() || !data) return;
    if (!s_active) {
        if (!fntrace_is_game_started()) return;
        s_active = 1;
    }
    for (uint32_t i = 0; i < s_count; i++) {
        DmaLoad& e = s_entries[i];
        if (e.address != ram_offset) continue;
        // A repeat of the same load changes nothing. Different content takes over the entry, and
        // the old bytes are freed only once the new copy exists, so a failed allocation leaves the
        // entry as it was.
        if (e.length == bytes && std::memcmp(e.bytes, data, bytes) == 0) return;
        uint8_t* copy = static_cast<uint8_t*>(std::malloc(bytes));
        if (!copy) return;
        std::memcpy(copy, data, bytes);
        std::free(e.bytes);
        e.bytes = copy;
        e.length = bytes;
        e.flag = 0;
        return;
    }
    if (s_count >= kTableCap) return;
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(bytes));
    if (!copy) return;
    std::memcpy(copy, data, bytes);
    s_entries[s_count++] = DmaLoad{ram_offset, bytes, copy, 0};
}

uint32_t overlay_capture_count(void) { return s_count; }

uint32_t overlay_capture_get_region_crc(uint32_t address, uint32_t size)
{
    if (size > 0x800000u) return 0;
    // Zeroed so that gaps between loads hash the same each time. At size 0 one byte is requested,
    // since calloc may return null for an empty request.
    uint8_t* buf = static_cast<uint8_t*>(std::calloc(size ? size : 1, 1));
    if (!buf) return 0;
    for (uint32_t i = 0; i < s_count; i++) {
        const DmaLoad& e = s_entries[i];
        // Only loads that begin inside the region count, cut at its end. For address 0x10000 and
        // size 0x1000, a 0x1000-byte load at 0x10800 lands at 0x800 and gives its first 0x800
        // bytes. Where two overlap, the later table slot wins.
        if (e.address < address || e.address - address >= size) continue;
        const uint32_t at = e.address - address;
        std::memcpy(buf + at, e.bytes, std::min(e.length, size - at));
    }
    const uint32_t crc = crc32_compute(buf, size);
    std::free(buf);
    return crc;
}

// Must run before the transfer touches RAM, since the snapshot copies live memory.
void overlay_capture_before_dma(uint32_t ram_offset, uint32_t bytes)
{
    if (!capture_enabled() || !s_active || bytes == 0) return;
    const uint32_t start = ram_offset & g_psx_ram_mask & 0x7FFFFFu;
    if (start >= g_psx_ram_size) return;
    const uint32_t end = (uint32_t)std::min<uint64_t>((uint64_t)start + bytes, g_psx_ram_size);
    // Rounds outward to whole pages: start 0x1800 and end 0x2800 give first 1 and end_page 3, so
    // bitmap words 32 to 95 are searched.
    const uint32_t first = start / kPage, end_page = (end + kPage - 1) / kPage;
    bool executed = false;
    for (uint32_t w = first * 32; w < end_page * 32 && !executed; w++) executed = g_dirty_ram_exec_pc_bitmap[w] != 0;
    if (!executed) return;
    CaptureSnapshot* s = preserve_writer_start() ? capture_snapshot_create(start, end) : nullptr;
    // The fallback writes on the emulation thread, which stalls it but gets the old code out
    // before the transfer. The bits are cleared even if this fails too, because they would
    // otherwise describe the incoming bytes.
    if (!s || !preserve_enqueue(s)) {
        capture_snapshot_free(s);
        if (!overlay_capture_write_current("preserve-sync-fallback", start, end, 1))
            std::fprintf(stderr,
                         "quarrin: ERROR: could not preserve outgoing overlay evidence; discarding stale epoch\n");
    }
    // The incoming code starts with clean bitmaps.
    capture_clear_bitmaps(first, end_page);
}

void overlay_autocapture_set_enabled(int on) { s_autocap_enabled = on ? 1 : 0; }

void overlay_autocapture_tick(void)
{
    const uint64_t frame = s_frame_count;
    const PsxCodeProvider* p = provider();
    if (s_autocap_write_state.load() == 2) {
        s_autocap_gate_hit = 1;
        if (s_autocap_write_thread.joinable()) s_autocap_write_thread.join();
        s_autocap_write_state.store(0);
        CaptureSnapshot* job = s_autocap_write_job;
        if (job && job->result) {
            s_autocap_provider_sig_pending = job->result;
            s_autocap_provider_retry_frame = frame;
            s_autocap_provider_attempts = 0;
            capture_snapshot_free(job);
            s_autocap_write_job = nullptr;
            autocap_provider_request_try(p, frame);
        } else if (job) {
            schedule_write_retry(job, frame);
        }
        return;
    }
    // A job held while the writer is idle is waiting for its retry.
    if (CaptureSnapshot* job = s_autocap_write_job; job && s_autocap_write_state.load() == 0) {
        s_autocap_gate_hit = 2;
        // Retries the same snapshot instead of taking a new one, since its bits were already
        // cleared from the live bitmaps.
        if (frame >= job->retry_frame && !autocap_thread_start(job)) schedule_write_retry(job, frame);
        return;
    }
    if (s_autocap_provider_sig_pending) {
        s_autocap_gate_hit = 3;
        autocap_provider_request_try(p, frame);
        return;
    }
    if (!s_autocap_enabled || !s_active) {
        s_autocap_gate_hit = 4;
        return;
    }
    if (s_autocap_write_state.load() != 0) {
        s_autocap_gate_hit = 5;
        return;
    }
    const uint64_t now = now_ms();
    // Samples once either 120 frames or 2 seconds have passed, so a low frame rate does not starve
    // it.
    if (since(frame, s_autocap_last_check) < 120 && since(now, s_autocap_last_check_ms) < 2000) {
        s_autocap_gate_hit = 6;
        return;
    }
    s_autocap_gate_hit = 0;
    s_autocap_last_check = frame;
    s_autocap_last_check_ms = now;
    s_autocap_last_sample_ms = now;
    const uint64_t disp = g_dirty_window_dispatches, insns = g_dirty_ram_insns_run;
    // The baselines move at each sample, also when a test below ends the tick, so activity seen
    // during a CD load is not counted again afterwards.
    s_autocap_last_delta = disp - s_autocap_last_disp;
    s_autocap_last_insns_delta = insns - s_autocap_last_insns;
    s_autocap_last_disp = disp;
    s_autocap_last_insns = insns;
    // Either measure suffices: 50 dispatches with 120000 instructions pass, 50 with 90000 do not.
    if (s_autocap_last_delta < 128 && s_autocap_last_insns_delta < 100000) return;
    if (cd_loading() || provider_busy(p)) return;
    if (frame < s_autocap_next_ok && now < s_autocap_next_ok_ms) return;
    s_autocap_next_ok = frame + 300;
    s_autocap_next_ok_ms = now + 5000;
    autocap_write_start();
}

void overlay_autocapture_shutdown(void)
{
    // State 0 has no running write to join; a job waiting for its retry is left for
    // overlay_capture_wait_pending.
    if (s_autocap_write_state.load() == 0) return;
    if (s_autocap_write_thread.joinable()) s_autocap_write_thread.join();
    s_autocap_write_state.store(0);
    // A committed snapshot is done with; one whose write failed waits for its
    // retry, which overlay_capture_wait_pending hands to the preserve writer.
    if (s_autocap_write_job && s_autocap_write_job->result) {
        capture_snapshot_free(s_autocap_write_job);
        s_autocap_write_job = nullptr;
    }
}

void overlay_capture_wait_pending(void)
{
    if (CaptureSnapshot* job = s_autocap_write_job) {
        // The join comes first because the write thread fills in job->result.
        if (s_autocap_write_thread.joinable()) s_autocap_write_thread.join();
        s_autocap_write_state.store(0);
        s_autocap_write_job = nullptr;
        if (job->result) {
            capture_snapshot_free(job);
        } else if (!preserve_writer_start() || !preserve_enqueue(job)) {
            std::fprintf(stderr, "quarrin: ERROR: periodic overlay snapshot could not be queued for shutdown retry\n");
            capture_snapshot_free(job);
        }
    }
    if (!preserve_writer_running()) return;
    {
        // The flag changes under the mutex, so the writer cannot find it unset, miss the notify
        // and then sleep for ever.
        std::lock_guard<std::mutex> lock(s_preserve_mutex);
        s_preserve_stop = true;
    }
    s_preserve_cond.notify_all();
    // Joined with the mutex free, as the writer needs it to empty the queue before it leaves.
    // Failed writes are still retried meanwhile, so this can block for seconds.
    s_preserve_thread.join();
    std::lock_guard<std::mutex> lock(s_preserve_mutex);
    s_preserve_stop = false;
}

void overlay_autocapture_get_status(int* enabled, uint64_t* triggers, uint64_t* last_dispatch_delta)
{
    if (enabled) *enabled = s_autocap_enabled;
    if (triggers) *triggers = s_autocap_triggers;
    if (last_dispatch_delta) *last_dispatch_delta = s_autocap_last_delta;
}

uint64_t overlay_autocapture_last_insns_delta(void) { return s_autocap_last_insns_delta; }

void overlay_autocapture_get_futility(uint32_t* backoff, uint64_t* futile)
{
    if (backoff) *backoff = s_autocap_backoff;
    if (futile) *futile = s_autocap_futile;
}

const char* overlay_autocapture_gate_name(void)
{
    switch (s_autocap_gate_hit) {
    case 1: return "write-join";
    case 2: return "write-retry";
    case 3: return "provider-pending";
    case 4: return "disabled";
    case 5: return "write-busy";
    case 6: return "interval";
    default: return "none";
    }
}

uint64_t overlay_autocapture_ms_since_sample(void)
{
    return s_autocap_last_sample_ms ? since(now_ms(), s_autocap_last_sample_ms) : 0;
}

void overlay_autocapture_get_gates(int* active, int* write_state, int* job_present, uint32_t* job_retries,
                                   int* request_pending, uint32_t* request_attempts)
{
    if (active) *active = s_active;
    if (write_state) *write_state = s_autocap_write_state.load();
    if (job_present) *job_present = s_autocap_write_job != nullptr;
    if (job_retries) *job_retries = s_autocap_write_job ? s_autocap_write_job->retries : 0;
    if (request_pending) *request_pending = s_autocap_provider_sig_pending != 0;
    if (request_attempts) *request_attempts = s_autocap_provider_attempts;
}

void overlay_autocapture_set_clock_for_test(uint64_t (*fn)(void)) { s_now_ms = fn; }
void overlay_autocapture_set_provider_for_test(const PsxCodeProvider* (*fn)(void)) { s_provider_source = fn; }
void overlay_autocapture_set_cd_loading_for_test(int (*fn)(void)) { s_cd_loading = fn; }

void overlay_capture_reset_for_test(void)
{
    if (s_autocap_write_thread.joinable()) s_autocap_write_thread.join();
    capture_snapshot_free(s_autocap_write_job);
    s_autocap_write_job = nullptr;
    s_autocap_write_state.store(0);
    if (preserve_writer_running()) {
        {
            std::lock_guard<std::mutex> lock(s_preserve_mutex);
            // The writer still drains its queue after this, so a reset can commit snapshots that
            // were queued earlier.
            s_preserve_stop = true;
        }
        s_preserve_cond.notify_all();
        s_preserve_thread.join();
    }
    s_preserve_stop = false;
    free_table();
    s_active = 0;
    s_autocap_enabled = 0;
    s_autocap_provider_sig_pending = 0;
    s_autocap_provider_attempts = 0;
    s_autocap_provider_retry_frame = 0;
    s_autocap_sig_at_req = ~0ull;
    s_autocap_reg_at_req = -1;
    s_autocap_backoff = 1;
    s_autocap_futile = s_autocap_triggers = 0;
    s_autocap_last_check = s_autocap_last_check_ms = s_autocap_last_sample_ms = 0;
    s_autocap_last_disp = s_autocap_last_insns = 0;
    s_autocap_last_delta = s_autocap_last_insns_delta = 0;
    s_autocap_next_ok = s_autocap_next_ok_ms = 0;
    s_autocap_gate_hit = 0;
    s_now_ms = nullptr;
    s_provider_source = nullptr;
    s_cd_loading = nullptr;
    capture_file_reset_for_test();
}

}  // extern "C"
