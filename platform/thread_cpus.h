// Which CPUs the threads of this process run on: the calling thread's allowed
// CPUs, the process's threads found by name, and one thread limited to a set
// of CPUs. Where the host has no such calls, nothing is found and nothing is
// changed.
#pragma once
#include <cstdint>

extern "C" {

// The CPUs the calling thread may run on, ascending, into cpus[0..max);
// returns how many were written (0 when unknown).
int host_cpus_allowed(int* cpus, int max);
// The CPU the calling thread runs on now (-1 when unknown).
int host_cpu_current(void);
// The ids of this process's threads named `prefix` followed by a decimal
// number (as worker pools name theirs), into ids[0..max) in ascending order;
// returns how many were written.
int host_threads_named(const char* prefix, int64_t* ids, int max);
// Limits thread `id` of this process to cpus[0..n). 0 when refused (the
// thread is gone, no CPU of the list may be used); the thread is then
// unchanged.
int host_thread_limit_cpus(int64_t id, const int* cpus, int n);
// The CPUs thread `id` of this process may run on (as host_cpus_allowed).
int host_thread_cpus(int64_t id, int* cpus, int max);

}
