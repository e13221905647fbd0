// "xlate": the text translator's report for a sub-command.
#include "debug/command_table.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/debug_server.h"
#include "debug/request_parse.h"
#include "debug/server_internal.h"
#include "mods/text_xlate.h"

extern "C" {

void handle_xlate(int32_t id, const char* line)
{
    constexpr int kSize = 1 << 20;
    char sub[32];
    if (!json_get_str(line, "sub", sub, sizeof sub)) std::snprintf(sub, sizeof sub, "stats");
    // Patching VRAM now and re-reading the tables change what the guest sees.
    if ((std::strcmp(sub, "vpatch") == 0 || std::strcmp(sub, "reload") == 0) && !debug_guest_change_allowed(id, nullptr))
        return;
    // Heap, not stack: the command may run on a guest fiber's small stack.
    char* buf = static_cast<char*>(std::malloc(kSize));
    if (!buf) {
        send_error(id, "out of memory");
        return;
    }
    const int n = text_xlate_debug_json(sub, buf, kSize);
    buf[n < 0 ? 0 : n >= kSize ? kSize - 1 : n] = 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"xlate\":%s}", id, buf);
    std::free(buf);
}

}
