/*
 * Reads /proc/self/maps into a fixed table and answers address questions from it. host_maps_read
 * loads the text into a static buffer, and parse_line turns each line into an entry, with its path
 * copied into a shared pool. The lookups work only on the filled table, so they show the mappings
 * as they were at that read. The binary search relies on entries staying in the order they were
 * read, and the range check is built on it.
 */
#include "platform/proc_maps.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The whole maps text; static so that a handler on a small stack can read it.
char s_text[1 << 20];

// Reads digits up to the first other character and leaves p there: "1f-" stores 31 and stops at
// '-'. Returns false when there was no digit.
bool hex_field(const char*& p, const char* end, uint64_t* out)
{
    uint64_t v = 0;
    const char* start = p;
    for (; p < end; p++) {
        const char c = *p;
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else break;
        v = v << 4 | (uint64_t)d;
    }
    *out = v;
    return p != start;
}

void skip_spaces(const char*& p, const char* end)
{
    while (p < end && *p == ' ') p++;
}

// Moves past the rest of the current field and the spaces after it, to the start of the next one.
void skip_field(const char*& p, const char* end)
{
    while (p < end && *p != ' ') p++;
    skip_spaces(p, end);
}

// One line: "start-end perms offset dev inode   path".
void parse_line(HostMaps* m, const char* p, const char* end)
{
    uint64_t start, stop, offset;
    // The condition moves p as it goes: start, then the dash, then stop. A line that fails here
    // adds no entry.
    if (!hex_field(p, end, &start) || p >= end || *p++ != '-' || !hex_field(p, end, &stop)) return;
    skip_spaces(p, end);
    if (end - p < 4) return;
    uint8_t prot = 0;
    if (p[0] == 'r') prot |= HOST_MAP_READ;
    if (p[1] == 'w') prot |= HOST_MAP_WRITE;
    if (p[2] == 'x') prot |= HOST_MAP_EXEC;
    skip_field(p, end);
    if (!hex_field(p, end, &offset)) return;
    skip_spaces(p, end);
    skip_field(p, end);  // device
    skip_field(p, end);  // inode
    // Once the table is full, further mappings are left out.
    if (m->count >= HOST_MAPS_MAX) return;
    HostMapEntry& e = m->entries[m->count++];
    e.start = (uintptr_t)start;
    e.end = (uintptr_t)stop;
    e.file_offset = offset;
    e.prot = prot;
    const size_t len = (size_t)(end - p);
    // The extra 1 is the closing NUL. A path that no longer fits is dropped, but its mapping is
    // kept and then looks anonymous.
    if (len && m->paths_used + len + 1 <= HOST_MAPS_PATH_POOL) {
        e.path_off = m->paths_used;
        std::memcpy(m->paths + m->paths_used, p, len);
        m->paths[m->paths_used + len] = '\0';
        m->paths_used += (uint32_t)len + 1;
    } else {
        e.path_off = 0;  // the pool's first byte is the empty string
    }
}

}  // namespace

extern "C" {

int host_maps_read(HostMaps* m)
{
    m->count = 0;
    m->paths[0] = '\0';
    // Byte 0 is taken by the empty string, so a stored path never has offset 0 and path_off == 0
    // can mean "no path".
    m->paths_used = 1;
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    size_t used = 0;
    for (;;) {
        // A text longer than the buffer is cut here; the mappings read so far are still parsed.
        if (used >= sizeof s_text) break;
        const ssize_t n = read(fd, s_text + used, sizeof s_text - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) break;
        used += (size_t)n;
    }
    close(fd);
    const char* p = s_text;
    const char* const end = s_text + used;
    while (p < end) {
        const char* nl = (const char*)std::memchr(p, '\n', (size_t)(end - p));
        const char* line_end = nl ? nl : end;
        parse_line(m, p, line_end);
        p = line_end + 1;
    }
    return m->count != 0;
}

const HostMapEntry* host_maps_find(const HostMaps* m, uintptr_t addr)
{
    // The kernel lists mappings in address order.
    uint32_t lo = 0, hi = m->count;
    while (lo < hi) {
        const uint32_t mid = (lo + hi) / 2;
        const HostMapEntry& e = m->entries[mid];
        // The end is exclusive: for a mapping 0x1000 to 0x2000, address 0x2000 goes on to the
        // upper half.
        if (addr < e.start) hi = mid;
        else if (addr >= e.end) lo = mid + 1;
        else return &e;
    }
    return nullptr;
}

int host_maps_readable(const HostMaps* m, uintptr_t addr, uintptr_t bytes)
{
    uintptr_t a = addr;
    // A length of 0 is checked as one byte. The last byte is used, not the end, so a range may
    // reach the very top of the address space.
    const uintptr_t last = addr + (bytes ? bytes - 1 : 0);
    // The range wrapped around.
    if (last < addr) return 0;
    for (;;) {
        const HostMapEntry* e = host_maps_find(m, a);
        if (!e || !(e->prot & HOST_MAP_READ)) return 0;
        if (last < e->end) return 1;
        // Goes on in the next mapping: 0x1ff0 with 0x20 bytes needs the one holding 0x1ff0 and, if
        // that ends at 0x2000, a readable one starting there. A gap makes the next lookup fail.
        a = e->end;
    }
}

const char* host_maps_path(const HostMaps* m, const HostMapEntry* e) { return m->paths + e->path_off; }

uintptr_t host_maps_module_base(const HostMaps* m, const HostMapEntry* e)
{
    if (e->path_off == 0) return e->start;
    const char* path = host_maps_path(m, e);
    for (uint32_t i = 0; i < m->count; i++) {
        const HostMapEntry& c = m->entries[i];
        // A file usually has several mappings with different offsets; the paths are compared as
        // text because each entry has its own copy in the pool.
        if (c.file_offset == 0 && c.path_off && std::strcmp(m->paths + c.path_off, path) == 0) return c.start;
    }
    return e->start;
}

}
