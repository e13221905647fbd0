// Registers and memory: "get_registers", "read_ram" (also "dump_ram") and
// "write_ram". Reads go through the guest memory bus, so a read of an I/O
// register has that register's side effects (FIFOs pop, flags clear): such
// reads, and every write, pass the guest-change gate first.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/command_table.h"
#include "debug/debug_server.h"
#include "debug/request_parse.h"
#include "debug/server_internal.h"
#include "runtime/cpu_state.h"
#include "runtime/interrupts.h"
#include "runtime/memory.h"

namespace {

// Where the bytes from addr on lie in one region that reading cannot
// disturb (RAM and its mirrors, the scratchpad, the BIOS ROM): their host
// memory and how many follow there; null when addr lies in none.
const uint8_t* quiet_bytes(uint32_t addr, uint32_t* run)
{
    if (addr >= 0xC0000000u) return nullptr;
    const uint32_t p = addr & 0x1FFFFFFFu;
    if (p < 0x800000u) {
        const uint32_t off = p & g_psx_ram_mask;  // a mirror ends where the RAM does
        *run = g_psx_ram_mask + 1 - off;
        return memory_get_ram_ptr() + off;
    }
    if ((p & 0x1FFFFC00u) == 0x1F800000u) {
        *run = 0x1F800400u - p;
        return memory_get_scratchpad_ptr() + (p - 0x1F800000u);
    }
    if ((p & 0x1FF80000u) == 0x1FC00000u) {
        *run = 0x1FC80000u - p;
        return memory_get_bios_ptr() + (p - 0x1FC00000u);
    }
    return nullptr;
}

// Whether every byte of [addr, addr + len) (wrapping at 4 GiB, as the reads do) lies in such regions.
bool quiet_range(uint32_t addr, uint32_t len)
{
    for (uint64_t done = 0; done < len;) {
        uint32_t run = 0;
        if (!quiet_bytes((uint32_t)(addr + done), &run)) return false;
        done += run;
    }
    return true;
}

// Each byte's two lower-case hexadecimal digits, in memory order.
struct HexPairs {
    char pair[256][2];
    constexpr HexPairs() : pair()
    {
        const char digits[] = "0123456789abcdef";
        for (int b = 0; b < 256; ++b) {
            pair[b][0] = digits[b >> 4];
            pair[b][1] = digits[b & 15];
        }
    }
};
constexpr HexPairs kHexPairs;

char* put_hex(char* out, const uint8_t* bytes, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i, out += 2) std::memcpy(out, kHexPairs.pair[bytes[i]], 2);
    return out;
}

}  // namespace

extern "C" {

void handle_get_registers(int32_t id, const char*)
{
    if (!s_cpu) {
        send_error(id, "no cpu");
        return;
    }
    const size_t cap = 4096;
    char* text = debug_server_line_begin(cap);
    if (!text) {
        send_error(id, "alloc failed");
        return;
    }
    int n = std::snprintf(text, cap, "{\"id\":%d,\"ok\":true,\"frame\":%llu,\"gpr\":[", id,
                          (unsigned long long)s_frame_count);
    for (int r = 0; r < 32; ++r) n += std::snprintf(text + n, cap - n, r ? ",\"0x%08X\"" : "\"0x%08X\"", s_cpu->gpr[r]);
    n += std::snprintf(text + n, cap - n,
                       "],\"hi\":\"0x%08X\",\"lo\":\"0x%08X\",\"cop0_sr\":\"0x%08X\",\"cop0_cause\":\"0x%08X\","
                       "\"cop0_epc\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"pc\":\"0x%08X\"}",
                       s_cpu->hi, s_cpu->lo, s_cpu->cop0[PSX_COP0_SR], s_cpu->cop0[PSX_COP0_CAUSE],
                       s_cpu->cop0[PSX_COP0_EPC], i_stat, i_mask, s_cpu->pc);
    debug_server_line_end((uint64_t)n);
}

void handle_read_ram(int32_t id, const char* line)
{
    uint32_t addr = 0;
    if (!json_get_hex(line, "addr", &addr)) {
        send_error(id, "missing addr");
        return;
    }
    int32_t len = json_get_int(line, "len", 1);
    if (len < 1) len = 1;
    if ((uint32_t)len > g_psx_ram_size) len = (int32_t)g_psx_ram_size;
    const bool quiet = quiet_range(addr, (uint32_t)len);
    if (!quiet && !debug_guest_change_allowed(id, kDebugIoReadRefusal)) return;
    const size_t cap = 2 * (size_t)len + 256;
    char* text = debug_server_line_begin(cap);
    if (!text) {
        send_error(id, "alloc failed");
        return;
    }
    char* p = text + std::snprintf(text, cap, "{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"len\":%d,\"hex\":\"", id,
                                   addr, len);
    if (quiet) {
        // Plain memory: the bytes the bus would return, without a bus call per byte.
        for (uint32_t done = 0; done < (uint32_t)len;) {
            uint32_t run = 0;
            const uint8_t* src = quiet_bytes(addr + done, &run);
            if (run > (uint32_t)len - done) run = (uint32_t)len - done;
            p = put_hex(p, src, run);
            done += run;
        }
    } else {
        for (uint32_t i = 0; i < (uint32_t)len; ++i) {
            const uint8_t b = (uint8_t)psx_read_byte(addr + i);
            p = put_hex(p, &b, 1);
        }
    }
    size_t n = (size_t)(p - text);
    text[n++] = '"';
    text[n++] = '}';
    debug_server_line_end(n);
}

void handle_write_ram(int32_t id, const char* line)
{
    uint32_t addr = 0, val = 0;
    if (!json_get_hex(line, "addr", &addr)) {
        send_error(id, "missing addr");
        return;
    }
    if (!json_get_hex(line, "val", &val)) {
        send_error(id, "missing val");
        return;
    }
    if (!debug_guest_change_allowed(id, nullptr)) return;
    psx_host_write_byte(addr, val & 0xFF);
    send_ok(id);
}

}
