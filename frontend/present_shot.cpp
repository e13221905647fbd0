/*
 * A one-slot mailbox between whoever wants a screenshot and the presenter: the path passes under a
 * mutex and is handed over once, and the outcome comes back through two atomics that can be polled
 * without the lock.
 */
#include "frontend/present_shot.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "frontend/frontend_services.h"
#include "frontend/frontend_state.h"

namespace {
std::mutex s_present_shot_mtx;
char s_present_shot_path[512];
bool s_present_shot_pending = false;
std::atomic<int> s_present_shot_ok{0};
std::atomic<int> s_present_shot_seq{0};
}  // namespace

extern "C" {

int present_shot_request(const char* path)
{
    if (!path || !*path || g_headless || g_vk_active) return 0;
    std::lock_guard<std::mutex> lock(s_present_shot_mtx);
    std::strncpy(s_present_shot_path, path, sizeof s_present_shot_path - 1);
    s_present_shot_path[sizeof s_present_shot_path - 1] = '\0';
    s_present_shot_pending = true;
    return 1;
}

int present_shot_take(char* buffer, int size)
{
    if (!buffer || size <= 0) return 0;
    std::lock_guard<std::mutex> lock(s_present_shot_mtx);
    if (!s_present_shot_pending) return 0;
    std::strncpy(buffer, s_present_shot_path, (size_t)size - 1);
    buffer[size - 1] = '\0';
    s_present_shot_pending = false;
    return 1;
}

void present_shot_done(int ok)
{
    // The outcome goes in before the counter moves, so a reader that sees the new count also sees
    // this outcome or a later one.
    s_present_shot_ok.store(ok ? 1 : 0, std::memory_order_relaxed);
    s_present_shot_seq.fetch_add(1);
}

int present_shot_ok(void) { return s_present_shot_ok.load(std::memory_order_relaxed); }
int present_shot_seq(void) { return s_present_shot_seq.load(); }

}
