// Mods for the demo game in program runs: a package whose one write puts
// other text over the demo's title in its executable, guarded by the stock
// bytes, the plan fingerprint `mod-manager plan` gives a mods folder, and
// the comparison of the pictures such runs take.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qtest {

// The guest address of the first "QUARRIN" of the demo's title text.
uint32_t demo_title_address();
// The manifest of package `id` (feature "main", on by default) writing
// `replace` over the title where the executable holds `expected`.
std::string demo_title_package(const std::string& id, const std::string& expected, const std::string& replace);
// The fingerprint `mod-manager plan` prints for the demo under `mods`, with
// the demo's executable and disc hashed; empty when it fails (a test failure).
// `tool` is another build of mod-manager (empty: the tools' one).
std::string demo_plan_fingerprint(const std::string& mods, const std::string& tool = "");

// The pixels (x, y) where two pictures (PNG files) of one size differ; a
// test failure when they cannot be read or differ in size.
std::vector<std::pair<int, int>> picture_differences(const std::string& a, const std::string& b);
// `modded` differs from `stock` inside the title's character cells 1 to 6
// only, and in each of them (a test failure otherwise). QUARRIN_KEEP_SHOTS=
// PREFIX keeps both pictures as PREFIX.stock.png and PREFIX.modded.png.
void expect_demo_title_cells_differ(const std::string& stock, const std::string& modded);

}  // namespace qtest
