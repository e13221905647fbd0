#include "tests/kit/demo_mods.h"

#include "mods/selection_rules.h"
#include "tests/kit/child_process.h"
#include "tests/kit/paths.h"
#include "tests/kit/png.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

namespace qtest {

namespace {

namespace fs = std::filesystem;

std::string hex(const std::string& text) { return QuarrinV4::hex_bytes(std::vector<uint8_t>(text.begin(), text.end())); }

// The demo prints its title at (8, 8), one character every 6 pixels: a cell
// is the 5 x 7 glyph and its shadow one pixel right and down, 6 x 8 pixels.
// The cell of the first seven characters a pixel lies in, or -1.
int title_cell(int x, int y)
{
    if (y < 8 || y >= 16 || x < 8 || x >= 8 + 7 * 6) return -1;
    return (x - 8) / 6;
}

}  // namespace

// A PS-X EXE: the text is loaded at the header's address from file offset 0x800.
uint32_t demo_title_address()
{
    const std::string exe = read_file(guest_path("demo.exe"));
    const size_t at = exe.find("QUARRIN DEMO");
    EXPECT_NE(at, std::string::npos);
    const uint32_t t_addr = (uint8_t)exe[0x18] | (uint8_t)exe[0x19] << 8 | (uint8_t)exe[0x1a] << 16 |
                            (uint32_t)(uint8_t)exe[0x1b] << 24;
    return t_addr + (uint32_t)(at - 0x800);
}

std::string demo_title_package(const std::string& id, const std::string& expected, const std::string& replace)
{
    char address[16];
    std::snprintf(address, sizeof address, "0x%08X", demo_title_address());
    return "format_version = 7\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"" + id +
           "\"\n[[target]]\ngame_id = \"QRIN-00001\"\n[[feature]]\nid = \"main\"\nname = \"Main\"\n"
           "default_enabled = true\n[[patch]]\nfeature = \"main\"\ntarget = \"main_exe\"\naddress = " +
           address + "\nexpected = \"" + hex(expected) + "\"\nreplace = \"" + hex(replace) + "\"\n";
}

std::string demo_plan_fingerprint(const std::string& mods, const std::string& tool)
{
    const RunResult r = run_program(tool.empty() ? tool_path("mod-manager") : tool, {"--mods", mods, "plan", "--game", "QRIN-00001", "--exe",
                                                               guest_path("demo.exe"), "--disc",
                                                               built("demo/quarrin-demo.cue")});
    EXPECT_EQ(r.status, 0) << r.output;
    const size_t at = r.output.rfind("fingerprint ");
    return at == std::string::npos ? "" : r.output.substr(at + 12, 64);
}

std::vector<std::pair<int, int>> picture_differences(const std::string& a_path, const std::string& b_path)
{
    const Rgba8Image a = read_png(a_path), b = read_png(b_path);
    std::vector<std::pair<int, int>> d;
    EXPECT_TRUE(a.width == b.width && a.height == b.height && a.width > 0) << a_path << " " << b_path;
    if (a.width != b.width || a.height != b.height) return d;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            if (std::memcmp(a.at(x, y), b.at(x, y), 3) != 0) d.push_back({x, y});
    return d;
}

// A write over the title's seven bytes leaves the first cell as it was: the
// demo's code copies the title with its first character as an immediate
// ("li a0,0x51" before the copy loop, which reads the text from its second
// byte on), so the first byte in memory is never read.
void expect_demo_title_cells_differ(const std::string& stock, const std::string& modded)
{
    if (const char* keep = std::getenv("QUARRIN_KEEP_SHOTS")) {
        fs::copy_file(stock, std::string(keep) + ".stock.png", fs::copy_options::overwrite_existing);
        fs::copy_file(modded, std::string(keep) + ".modded.png", fs::copy_options::overwrite_existing);
    }
    int per_cell[7] = {};
    for (const auto& [x, y] : picture_differences(stock, modded)) {
        const int cell = title_cell(x, y);
        EXPECT_GE(cell, 1) << "a pixel outside the title's cells 1 to 6 differs: " << x << "," << y;
        if (cell >= 0) ++per_cell[cell];
    }
    for (int c = 1; c < 7; ++c) EXPECT_GT(per_cell[c], 0) << "character " << c << " is unchanged";
}

}  // namespace qtest
