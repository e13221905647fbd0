// A synthetic machine for the capture tests: patterned RAM and the code
// bitmaps the interpreter keeps, set bit by bit; and readers of what the
// capture writer leaves on disk.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tests/kit/json.h"
#include "tests/kit/paths.h"

namespace qcap {

// Clears the bitmaps and every capture state; fills RAM with a pattern (2 MiB).
void reset_machine(uint32_t overlay_floor = 0x30000);
uint8_t pattern_byte(uint32_t offset);
// Marks an executed pc / a dispatch entry through a segment (0 kuseg, 1 kseg0,
// 2 kseg1) at a RAM offset.
void executed(uint32_t offset);
void dispatched(uint32_t offset, int segment);
bool executed_bit(uint32_t offset);
bool dispatched_bit(uint32_t offset);
bool executed_page_bit(uint32_t offset);
// Commits the live state of the pages with executed code in [start, end).
uint64_t commit_live(const char* reason, uint64_t sequence, uint32_t start = 0, uint32_t end = 0x200000);

std::vector<uint8_t> base64_decode(const std::string& text);
// The parsed capture array of a file (fails the test when it is not JSON).
qtest::Json read_capture(const std::string& path);
std::vector<std::string> lines_of(const std::string& path);
// The files of a folder (names only), sorted.
std::vector<std::string> folder_files(const std::string& dir);
std::string hex16(uint64_t v);

}  // namespace qcap
