/*
 * Finds this process's threads through /proc/self/task and reads or sets their CPU affinity with
 * the sched calls. The ids from host_threads_named are kernel thread ids, the form that
 * host_thread_cpus and host_thread_limit_cpus pass to the scheduler, where 0 means the calling
 * thread. CPU sets are fixed-size masks, so CPU numbers run from 0 to CPU_SETSIZE - 1. On other
 * hosts the functions are stubs.
 */
#include "platform/thread_cpus.h"

#ifdef __linux__
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int set_to_list(const cpu_set_t& set, int* cpus, int max)
{
    int n = 0;
    for (int c = 0; c < CPU_SETSIZE && n < max; ++c)
        if (CPU_ISSET(c, &set)) cpus[n++] = c;
    return n;
}

// The thread's name as procfs has it, without the line end ("" when gone).
void thread_name(const char* tid, char* out, size_t size)
{
    out[0] = 0;
    char path[320];
    std::snprintf(path, sizeof path, "/proc/self/task/%s/comm", tid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const ssize_t got = read(fd, out, size - 1);
    close(fd);
    if (got <= 0) return;
    out[got] = 0;
    if (char* nl = std::strchr(out, '\n')) *nl = 0;
}

}  // namespace

extern "C" {

int host_cpus_allowed(int* cpus, int max) { return host_thread_cpus(0, cpus, max); }

int host_cpu_current(void) { return sched_getcpu(); }

int host_threads_named(const char* prefix, int64_t* ids, int max)
{
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return 0;
    const size_t plen = std::strlen(prefix);
    int n = 0;
    while (const dirent* e = readdir(dir)) {
        if (n >= max) break;
        char* end = nullptr;
        const long long tid = std::strtoll(e->d_name, &end, 10);
        // Skips "." and "..", which are not whole decimal numbers.
        if (end == e->d_name || *end) continue;
        char name[32];
        thread_name(e->d_name, name, sizeof name);
        // The bare prefix is no match: with prefix "work", "work12" passes, while "work" and
        // "work1a" do not. A thread that ended during the walk has an empty name and drops out
        // here too.
        if (std::strncmp(name, prefix, plen) != 0 || !name[plen]) continue;
        const char* digit = name + plen;
        while (*digit >= '0' && *digit <= '9') ++digit;
        if (!*digit) ids[n++] = tid;
    }
    closedir(dir);
    // readdir promises no order, so the ids found are sorted afterwards.
    std::sort(ids, ids + n);
    return n;
}

int host_thread_limit_cpus(int64_t id, const int* cpus, int n)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = 0; i < n; ++i) {
        // One CPU number outside the mask refuses the whole list before the system call, so the
        // thread keeps its old set.
        if (cpus[i] < 0 || cpus[i] >= CPU_SETSIZE) return 0;
        CPU_SET(cpus[i], &set);
    }
    return n > 0 && sched_setaffinity((pid_t)id, sizeof set, &set) == 0;
}

int host_thread_cpus(int64_t id, int* cpus, int max)
{
    cpu_set_t set;
    if (sched_getaffinity((pid_t)id, sizeof set, &set) != 0) return 0;
    return set_to_list(set, cpus, max);
}

}  // extern "C"

#else

extern "C" {
int host_cpus_allowed(int*, int) { return 0; }
int host_cpu_current(void) { return -1; }
int host_threads_named(const char*, int64_t*, int) { return 0; }
int host_thread_limit_cpus(int64_t, const int*, int) { return 0; }
int host_thread_cpus(int64_t, int*, int) { return 0; }
}

#endif
