// The debug command table: every command name in search order with its
// handler, and the handlers built so far. A handler takes the request id and
// the whole request line and writes its reply with the reply functions.
#pragma once
#include <cstdint>

extern "C" {

typedef void (*DebugCommandHandler)(int32_t id, const char* line);
typedef struct DebugCommand {
    const char* name;
    DebugCommandHandler handler;
} DebugCommand;

// 336 rows, then a row whose name is null.
extern const DebugCommand s_commands[];
enum { DEBUG_COMMAND_COUNT = 336 };

// Finds the line's command (exact, case-sensitive, first match) and runs it;
// a name not in the table gets the "unknown command" error.
void debug_command_dispatch(const char* line);

// Rows whose command family is not in this build.
void handle_not_built(int32_t id, const char* line);

// Registers and memory.
void handle_get_registers(int32_t id, const char* line);
void handle_read_ram(int32_t id, const char* line);  // also "dump_ram"
void handle_write_ram(int32_t id, const char* line);
// The debug frame number.
void handle_frame(int32_t id, const char* line);
// The text translator's report.
void handle_xlate(int32_t id, const char* line);
// The hardware event ring.
void handle_event_ring_dump(int32_t id, const char* line);
void handle_event_ring_tail(int32_t id, const char* line);
void handle_event_ring_clear(int32_t id, const char* line);

}
