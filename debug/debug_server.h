// The debug server and the diagnostic hooks the guest execution core feeds.
#pragma once
#include <cstdint>

struct CPUState;

extern "C" {

// The CPU context registered by start-up; null before.
extern CPUState* debug_cpu_ptr;
void debug_server_set_cpu(CPUState* ctx);

// Guest address of the function the dispatcher last dispatched.
extern uint32_t g_debug_current_func_addr;
// Host frame counter (the host frame owns it).
extern uint64_t s_frame_count;

// I/O access hooks (empty in this build).
void debug_server_trace_mmio_read(uint32_t addr, uint32_t value, uint8_t width);
void debug_server_trace_mmio_write(uint32_t addr, uint32_t value, uint8_t width);
// Word reads inside the watched RAM range of the current frame.
extern int32_t g_ram_read_watch_active;
void debug_server_trace_ram_read_watch(uint32_t ram_offset, uint32_t value);
// Armed store recorder; no effect on the store.
void parity_trace_note_write(uint32_t ram_offset, uint32_t width, uint32_t pc);
// Device-event trace (when armed).
void device_trace_note(int line, int tag);
// Services pending debug-server requests (devices call it at their own poll points).
void debug_server_poll(void);
// Blocks while the debugger has paused the guest.
void debug_server_wait_if_paused(void);
// Called on every serial-port register write.
void debug_server_log_sio_write(uint32_t addr);
// Debugger hooks: exception return and context restore, guest-thread events.
void debug_server_log_restore_event(int kind, uint32_t pc, int flag);
void debug_server_log_thread_event(int event, CPUState* ctx, uint32_t tcb_a, uint32_t tcb_b, uint32_t extra);
// The server's state; each pointer may be null.
void debug_server_get_status(int* listening, int* port, int* listen_error);
// The watchdog's freeze dump, tagged as fatal, with the reason.
void freeze_heartbeat_fatal_dump(const char* reason);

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
