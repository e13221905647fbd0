// "event_ring_dump", "event_ring_tail" and "event_ring_clear".
#include <cstdio>
#include <cstdlib>

#include "debug/command_table.h"
#include "debug/debug_server.h"
#include "debug/event_ring.h"
#include "debug/output_folder.h"
#include "debug/request_parse.h"
#include "debug/server_internal.h"

extern "C" {

// The records go to a temporary file that takes the requested name only at the commit, so a failed
// dump leaves an earlier file of that name as it was.
void handle_event_ring_dump(int32_t id, const char* line)
{
    char path[256];
    if (!json_get_out_path(id, line, "path", "event_ring.json", path, sizeof path)) return;
    DebugOutFile f;
    if (!debug_out_begin(&f, path)) {
        send_error(id, "event_ring file open failed");
        return;
    }
    const int entries = event_ring_dump_stream(f.f);
    if (!debug_out_commit(&f)) {
        send_error(id, "event_ring file open failed");
        return;
    }
    char file[512];
    debug_json_escape(file, sizeof file, path);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"file\":\"%s\",\"entries\":%d}\n", id, file, entries);
}

void handle_event_ring_tail(int32_t id, const char* line)
{
    int32_t n = json_get_int(line, "n", 64);
    n = n < 1 ? 1 : (n > 4000 ? 4000 : n);
    // The clamp bounds this product: n = 4000 gives 1,024,512 bytes, well within an int, and n = 1
    // gives 768, enough for one record beyond the dump's 600-byte reserve.
    const int size = n * 256 + 512;
    char* text = debug_server_line_begin((uint64_t)size);
    if (!text) {
        send_error(id, "alloc failed");
        return;
    }
    int len = std::snprintf(text, (size_t)size, "{\"id\":%d,\"ok\":true,\"ring\":", id);
    // Two bytes are held back so that the closing brace still fits after the dump.
    len += event_ring_dump_json(text + len, size - len - 2, n);
    text[len++] = '}';
    debug_server_line_end((uint64_t)len);
}

void handle_event_ring_clear(int32_t id, const char*)
{
    // Sequence numbers restart at 0 as well, so one taken from an earlier reply may name a
    // different record afterwards.
    event_ring_clear();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"cleared\":true}\n", id);
}

}
