// The process's memory mappings, read without allocating so that a crash
// handler can use them: which addresses are readable, and which module (file
// mapped with execute rights) an address belongs to.
#pragma once
#include <cstdint>

extern "C" {

enum { HOST_MAPS_MAX = 4096, HOST_MAPS_PATH_POOL = 131072 };
enum { HOST_MAP_READ = 1, HOST_MAP_WRITE = 2, HOST_MAP_EXEC = 4 };

typedef struct HostMapEntry {
    uintptr_t start, end;  // [start, end)
    uint64_t file_offset;
    uint32_t path_off;     // into HostMaps.paths; the empty string for anonymous memory
    uint8_t prot;          // HOST_MAP_* bits
} HostMapEntry;

typedef struct HostMaps {
    uint32_t count;
    uint32_t paths_used;
    HostMapEntry entries[HOST_MAPS_MAX];
    char paths[HOST_MAPS_PATH_POOL];
} HostMaps;

// Fills `m` from the operating system (async-signal-safe: open, read, close).
// 0 when the mappings cannot be read; m then holds none.
int host_maps_read(HostMaps* m);
// The mapping containing addr, or null.
const HostMapEntry* host_maps_find(const HostMaps* m, uintptr_t addr);
// 1 when [addr, addr + bytes) lies in readable mappings.
int host_maps_readable(const HostMaps* m, uintptr_t addr, uintptr_t bytes);
// The file path of a mapping ("" when anonymous).
const char* host_maps_path(const HostMaps* m, const HostMapEntry* e);
// The load address of the file behind e: the start of that file's mapping at
// offset 0 (e's own start when none is found).
uintptr_t host_maps_module_base(const HostMaps* m, const HostMapEntry* e);

}
