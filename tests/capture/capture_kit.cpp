/*
 * Puts the process-wide RAM and code bitmaps into a known state, marks code in them bit by bit,
 * and hands them to the capture writer. A test first resets the machine, then marks executed pcs
 * and dispatch entries, then commits; marks made before a reset are lost. The remaining helpers
 * read back what was written to disk, and fail the running test on text that does not parse.
 */
#include "tests/capture/capture_kit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>

#include "cpu/dirty_ram_dispatch.h"
#include "overlay/overlay_capture.h"
#include "runtime/memory.h"

namespace qcap {

// The page term makes equal offsets in neighbouring pages differ: offset 0 gives 1, offset 0x1000
// gives 14.
uint8_t pattern_byte(uint32_t offset) { return (uint8_t)(offset * 7 + (offset >> 12) * 13 + 1); }

void reset_machine(uint32_t overlay_floor)
{
    overlay_capture_reset_for_test();
    g_psx_ram_size = 0x200000;
    g_psx_ram_mask = 0x1FFFFF;
    for (uint32_t i = 0; i < g_psx_ram_size; i++) g_psx_ram[i] = pattern_byte(i);
    std::memset(g_dirty_ram_exec_pc_bitmap, 0, sizeof g_dirty_ram_exec_pc_bitmap);
    std::memset(g_dirty_ram_dispatch_pc_bitmap, 0, sizeof g_dirty_ram_dispatch_pc_bitmap);
    std::memset(g_dirty_ram_dispatch_seg_bitmap, 0, sizeof g_dirty_ram_dispatch_seg_bitmap);
    std::memset(g_dirty_ram_exec_page_bitmap, 0, sizeof g_dirty_ram_exec_page_bitmap);
    g_overlay_region_floor = overlay_floor;
}

// One bit per instruction word and one per page: 0x2FFC sets bit 31 of word 95, and bit 2 of page
// word 0.
void executed(uint32_t offset)
{
    g_dirty_ram_exec_pc_bitmap[offset >> 7] |= 1u << ((offset >> 2) & 31);
    g_dirty_ram_exec_page_bitmap[offset >> 17] |= 1u << ((offset >> 12) & 31);
}

// Leaves the executed bits alone, so a dispatch entry by itself does not get its page captured.
void dispatched(uint32_t offset, int segment)
{
    g_dirty_ram_dispatch_pc_bitmap[offset >> 7] |= 1u << ((offset >> 2) & 31);
    g_dirty_ram_dispatch_seg_bitmap[segment][offset >> 7] |= 1u << ((offset >> 2) & 31);
}

bool executed_bit(uint32_t offset) { return (g_dirty_ram_exec_pc_bitmap[offset >> 7] >> ((offset >> 2) & 31)) & 1; }
bool dispatched_bit(uint32_t offset)
{
    bool any = (g_dirty_ram_dispatch_pc_bitmap[offset >> 7] >> ((offset >> 2) & 31)) & 1;
    // Looks at the combined bitmap and every segment plane, so false means the entry is cleared
    // everywhere.
    for (auto& plane : g_dirty_ram_dispatch_seg_bitmap) any |= (plane[offset >> 7] >> ((offset >> 2) & 31)) & 1;
    return any;
}
bool executed_page_bit(uint32_t offset)
{
    return (g_dirty_ram_exec_page_bitmap[offset >> 17] >> ((offset >> 12) & 31)) & 1;
}

uint64_t commit_live(const char* reason, uint64_t sequence, uint32_t start, uint32_t end)
{
    uint32_t pages[64];
    capture_executed_pages(pages, 16, g_dirty_ram_exec_pc_bitmap, start, end, 0);
    const uint32_t* seg[3] = {g_dirty_ram_dispatch_seg_bitmap[0], g_dirty_ram_dispatch_seg_bitmap[1],
                              g_dirty_ram_dispatch_seg_bitmap[2]};
    return write_and_commit_snapshot(16, pages, g_dirty_ram_dispatch_pc_bitmap, seg, g_dirty_ram_exec_pc_bitmap,
                                     g_psx_ram, reason, sequence);
}

std::vector<uint8_t> base64_decode(const std::string& text)
{
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    for (const char c : text) {
        if (c == '=') break;
        const int v = value(c);
        if (v < 0) {
            ADD_FAILURE() << "not Base64: " << c;
            return {};
        }
        // Old high bits may fall out of the accumulator; fewer than 8 are ever still needed.
        // "AQI=" gives 1, then 2, and drops the two bits left over.
        acc = acc << 6 | (uint32_t)v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back((uint8_t)(acc >> bits));
        }
    }
    return out;
}

qtest::Json read_capture(const std::string& path)
{
    qtest::Json j;
    std::string error;
    EXPECT_TRUE(qtest::json_parse(qtest::read_file(path), &j, &error)) << path << ": " << error;
    return j;
}

// A last line without its line end is returned too, and a missing file gives no lines.
std::vector<std::string> lines_of(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<std::string> folder_files(const std::string& dir)
{
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) out.push_back(e->d_name);
        closedir(d);
    }
    // readdir returns names in no fixed order.
    std::sort(out.begin(), out.end());
    return out;
}

std::string hex16(uint64_t v)
{
    char b[20];
    std::snprintf(b, sizeof b, "%016llX", (unsigned long long)v);
    return b;
}

}  // namespace qcap
