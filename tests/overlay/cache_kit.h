// Overlay module cache trees for the loader's tests: tier folders made as the
// toolchain makes them, hand-written fixture modules (tests/overlay/
// fixture_module.cpp) placed with manifests written here, guest RAM holding
// the bytes those manifests name, and the loader's log lines collected.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "overlay/overlay_loader.h"
#include "tests/kit/paths.h"

extern "C" int qovl_fixture_calls;  // what fixture code ran: overlay_init 1, each function 100

namespace qcache {

constexpr const char* kGame = "QUARRIN-TEST";

// The library of a fixture variant (fx_<variant>).
std::string fixture(const std::string& variant);
// This build's tag for a configuration hash.
std::string tag(uint32_t config_hash = 0);
// The folder of a tier (0 gcc, 1 tcc) and segment suffix ("", "seg-kuseg", "seg-kseg1") below root.
std::string tier_dir(const std::string& root, int tier, const std::string& seg = "", uint32_t config_hash = 0);
void make_dirs(const std::string& path);  // 0700 each
void copy_file(const std::string& from, const std::string& to, unsigned mode = 0644);

struct Fn {
    uint32_t entry;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;  // kseg0 start, length
    uint32_t crc;
};
// CRC-32 of ranges in live RAM.
uint32_t ram_crc(const std::vector<std::pair<uint32_t, uint32_t>>& ranges);
// Manifest text: provenance line, S (unless kseg0), P (when pair is non-empty), F/R.
std::string manifest(const std::vector<Fn>& fns, const std::string& pair = "", uint32_t segment = 0x80000000u);
// The fixture's first n functions (0x80100000 + 0x10 k in the segment, 16
// bytes each) with the CRCs of what RAM holds now.
std::vector<Fn> fixture_fns(int n, uint32_t segment = 0x80000000u);
// Fills the fixture's guest code (no transfers) into RAM; salt changes the words.
void fill_fixture_ram(uint32_t salt = 0);
// Copies a library to dir/name and writes the manifest beside it (none when
// the text is empty). Returns the library path.
std::string place(const std::string& dir, const std::string& name, const std::string& lib,
                  const std::string& manifest_text);
std::string manifest_path(const std::string& lib_path);

// The loader's log lines since the last clear.
void collect_log();
std::vector<std::string>& log_lines();
bool logged(const std::string& line);
std::string log_text();

// A cache root inside a fresh folder, with guest memory booted and the image
// warm-up switched off unless asked for.
struct Cache {
    qtest::TempDir tmp;
    std::string root;
    Cache();
    std::string dir(int tier = 0, const std::string& seg = "") const { return tier_dir(root, tier, seg); }
    void init() const { overlay_loader_init(root.c_str(), kGame, 0); }
};

}  // namespace qcache
