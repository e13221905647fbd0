// A renderer back end for tests: every operation call is logged as text,
// "name(arg,arg,...)" with integers in decimal, and the VRAM operations act on
// the array the GPU hands to init, so uploads and reads behave.
#pragma once
#include <string>
#include <vector>

namespace qtest {

// Installs the recording table as the current back end (before gpu_init).
void recording_backend_install();
// Every call since the last clear, in order.
const std::vector<std::string>& recorded_calls();
void recorded_clear();
// The calls whose text starts with one of the prefixes.
std::vector<std::string> recorded_matching(const std::vector<std::string>& prefixes);
// The drawing calls only (fills, copies, triangles, rectangles, lines).
std::vector<std::string> recorded_draws();

}  // namespace qtest
