// Guest memory for tests: a synthetic 512 KiB BIOS image and a booted memory map.
#pragma once
#include <cstdint>
#include <string>

#include "runtime/memory.h"
#include "tests/kit/paths.h"

namespace qtest {

// ROM word i of the synthetic image.
inline uint32_t bios_word(uint32_t i) { return 0xB0000000u + i; }

// Writes the synthetic image (or `bytes` bytes of it) and returns its path.
inline std::string write_bios_image(const TempDir& dir, size_t bytes = 0x80000)
{
    std::string img(bytes, '\0');
    for (size_t i = 0; i + 4 <= bytes; i += 4) {
        const uint32_t w = bios_word((uint32_t)(i / 4));
        for (int b = 0; b < 4; b++) img[i + b] = (char)(w >> (8 * b));
    }
    const std::string path = dir.file("bios.bin");
    write_file(path, img);
    return path;
}

// memory_init on the synthetic image, with 2 MiB or 8 MiB of RAM.
inline void boot_memory(const TempDir& dir, bool eight_mb = false)
{
    psx_mod_set_main_ram_8mb(eight_mb ? 1 : 0);
    memory_init(write_bios_image(dir).c_str());
}

}  // namespace qtest
