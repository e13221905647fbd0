// The debug server and the diagnostic hooks the guest execution core feeds.
#pragma once
#include <cstdint>

struct CPUState;

extern "C" {

// --- The guest CPU record and the debug frame number (always kept) ---
// The CPU context registered by start-up; null before.
extern CPUState* debug_cpu_ptr;
void debug_server_set_cpu(CPUState* ctx);
// General registers 31 and 29 of that context, 0 before it is registered.
uint32_t debug_guest_ra(void);
uint32_t debug_guest_sp(void);

// Guest address of the function the dispatcher last dispatched.
extern uint32_t g_debug_current_func_addr;
// The debug frame number: host frames since start (the host frame raises it).
extern uint64_t s_frame_count;

// --- The server: a loopback TCP port whose requests run on the emulation thread ---
// Settings of a run started with --debug-server, set before debug_server_init:
// the private folder for the access token and every file a command writes
// (null: "quarrin-debug" in the working directory), and whether commands may
// change guest state (--debug-control).
void debug_server_configure(const char* out_dir, int allow_control);
// Starts the server on 127.0.0.1 (port > 0 replaces the default 4370).
// Returns 1 when it listens.
int debug_server_init(int port);
// The emulation thread's safe point: runs a posted request and hands its
// reply back. Costs one flag test when nothing is posted.
void debug_server_poll(void);
// Reply output of the command now running (ignored outside a command): one
// line each, a line feed appended.
void debug_server_send_line(const char* text);
void debug_server_send_fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Sends in blocking mode (2 s per send, 15 s in all); returns the milliseconds spent.
uint64_t send_all_blocking(int sock, const void* data, uint64_t len);
// Whether the server listens, its port and the last socket error; each pointer may be null.
void debug_server_get_status(int* listening, int* port, int* listen_error);
// Stops the io thread, closes the port, removes the token file. Safe when never started.
void debug_server_shutdown(void);
int debug_server_is_connected(void);        // always 0: one request per connection
uint64_t debug_server_get_tcp_stall_ms(void);
int debug_server_get_tcp_drops(void);       // always 0

// --- Trace hooks: the emulation's fixed calls into the diagnostics ---
// I/O accesses of the memory bus.
void debug_server_trace_mmio_read(uint32_t addr, uint32_t value, uint8_t width);
void debug_server_trace_mmio_write(uint32_t addr, uint32_t value, uint8_t width);
// Word reads inside the watched RAM range of the current frame.
extern int32_t g_ram_read_watch_active;
void debug_server_trace_ram_read_watch(uint32_t ram_offset, uint32_t value);
// Armed store recorder; no effect on the store.
void parity_trace_note_write(uint32_t ram_offset, uint32_t width, uint32_t pc);
// Device-event trace (when armed).
void device_trace_note(int line, int tag);
// Blocks while the debugger has paused the guest.
void debug_server_wait_if_paused(void);
// Called on every serial-port register write.
void debug_server_log_sio_write(uint32_t addr);
// Debugger hooks: exception return and context restore, guest-thread events.
void debug_server_log_restore_event(int kind, uint32_t pc, int flag);
void debug_server_log_thread_event(int event, CPUState* ctx, uint32_t tcb_a, uint32_t tcb_b, uint32_t extra);
// Probe points of translated BIOS code.
void debug_server_log_probe(uint32_t addr, CPUState* ctx);
void debug_server_cyc_observe(void);
void debug_server_log_call_entry_cpu(void);
void debug_server_trace_write_check(void);
// The watchdog's freeze dump, tagged as fatal, with the reason.
void freeze_heartbeat_fatal_dump(const char* reason);

// --- Input overrides of the input-injection commands ---
// Pad buttons for this input poll, or -1 when no override is active.
int32_t debug_server_get_input_override(void);
// 1 with the four axis bytes in *axes when an axis override is active, else 0.
int debug_server_get_axis_override(uint8_t axes[4]);
int debug_server_turbo_enabled(void);

// Every table hit of the BIOS dispatchers (an empty hook in this build).
void debug_server_trace_dispatch(uint32_t addr);
// The instruction log's frozen flag; the function trace sets it on a dispatch
// into the first 64 bytes of the address space.
extern int32_t g_insn_log_frozen;

// Parity trace: kind 0 dispatch, 3 yield; the reader returns the guest word at
// an address for the reader context.
typedef uint32_t (*PsxGuestWordReader)(void* ctx, uint32_t addr);
int parity_trace_is_armed(void);
void parity_trace_record(uint32_t kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t target,
                         PsxGuestWordReader reader, void* reader_ctx);

// Unknown-dispatch ring and per-target counts.
void psx_unknown_dispatch_record(uint32_t addr, uint32_t phys, uint32_t ra, uint32_t a0, uint32_t a1);
// The crash trace's dispatch ring (65,536 entries, index = sequence mod size).
uint64_t crash_trace_dispatch_seq_get(void);
uint32_t crash_trace_dispatch_ring_get(uint32_t index);

}
