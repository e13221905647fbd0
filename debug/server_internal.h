// What the debug server's own units share: the CPU record the commands
// read, reply output, the guest-change gate and the test seams.
#pragma once
#include <cstddef>
#include <cstdint>

struct CPUState;

extern "C" {

// The guest CPU record the commands read (the same as debug_cpu_ptr).
extern CPUState* s_cpu;

// Appends n bytes and a line feed to the reply as one line; 0 when the line
// would take the reply past 64 MiB or memory ran out (the line is left out).
int debug_server_append_line(const char* text, size_t n);

// A reply line written in place: room for `room` bytes at the end of the
// reply (null when that would pass 64 MiB or memory ran out), then the bytes
// used, which become one line. Nothing else may be written in between.
char* debug_server_line_begin(uint64_t room);
void debug_server_line_end(uint64_t used);

// The one gate every command calls before its first change of guest state:
// 1 when the program was started with --debug-control; otherwise the refusal
// (the given text, or the general one when null) is the reply and 0 returned.
int debug_guest_change_allowed(int32_t id, const char* refusal);
// The refusal of a read whose range reaches beyond RAM, scratchpad and BIOS ROM.
extern const char* const kDebugIoReadRefusal;

// Runs one request line on the calling thread exactly as the safe-point poll
// does and returns the reply (valid until the next command); its length in *len.
const char* debug_server_execute(const char* line, uint64_t* len);

// Test seams: the io thread's wait for a reply (30 s unless set), and a hook
// that sees every request line before the command table; a hook returning
// non-zero has answered the request itself.
void debug_server_set_reply_timeout_ms(uint32_t ms);
typedef int (*DebugCommandHook)(int32_t id, const char* line);
void debug_server_set_command_hook(DebugCommandHook hook);
// The run's access token (64 hexadecimal digits), empty before the start.
const char* debug_server_token(void);

// Steps of the start that belong to the boot-time probes and trace buffers
// and to the phase sampler.
void debug_server_arm_boot_probes(void);
void debug_server_alloc_trace_buffers(void);
void phase_sampler_start(void);

}
