// The overlay autocompile runner: runs the game's recompiler command in the
// background, registers every shard it announces, rescans the cache when the
// run ends and backs off when runs fail; and the choice of compiler tier with
// the code-provider descriptor autocapture asks for compiles through.
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {

// 1 when a directory of PATH holds a C++ compiler ("c++", "g++" or
// "clang++"); looked up once per process.
int autocompile_toolchain_available(void);

// Keeps the command (split into an argv, never given to a shell) and the
// working directory (null: this process's), and checks what the command
// names, reporting what cannot work.
void autocompile_configure(const char* command, const char* working_dir);
// Handed to the child in PSX_OVERLAY_CACHE_DIR and PSX_OVERLAY_CAPTURES.
void autocompile_set_cache_paths(const char* cache_dir, const char* capture_path);
int autocompile_configured(void);
int autocompile_busy(void);
// 1 when a run started.
int autocompile_request(void);
// Once per host frame on the emulation thread: registers a prepared shard,
// ends a finished run.
void autocompile_poll_main(void);
// Ends a run (the child's whole process tree) and frees what it prepared;
// returns within 3 s.
void autocompile_shutdown(void);

const char* autocompile_degraded_reason(void);  // null: not degraded
void autocompile_set_degraded(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The status object for the debug server and tests.
void autocompile_status_json(char* out, size_t size);
// The runner's last message (the back-end choice).
const char* autocompile_last_msg(void);
// Test seam: the clock (milliseconds) the back-off is measured on; null: the
// steady clock.
void autocompile_set_clock(uint64_t (*clock_ms)(void));
// Test seam: a prepared shard queued as the prepare thread queues one.
typedef struct OverlayPublished OverlayPublished;
void autocompile_queue_prepared(OverlayPublished* pub);

// Back ends: 1 gcc, 2 auto, 3 tcc, 4 auto-no-gcc (0: not configured).
int overlay_backend_resolve(const char* configured, int gcc_toolchain);
const char* overlay_backend_name(int choice);
int overlay_backend_active(void);

typedef struct PsxCodeProvider PsxCodeProvider;
void code_provider_init(const char* configured_backend, int gcc_toolchain);

}
