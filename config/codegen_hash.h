// The code-generation configuration hash: the settings of game.toml that
// change the native code produced for game overlays, reduced to 32 bits that
// name the overlay cache directory. The byte sequence is a format shared with
// whatever publishes modules into that cache: labels, order, widths, masks and
// sort keys must not change.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "config/game_config.h"

namespace QuarrinV4 {

// FNV-1a over a byte sequence, from its own start value.
class ConfigHash {
public:
    static constexpr uint32_t kStart = 0x8FA669A6u;

    void byte(uint8_t b) { state_ = (state_ ^ b) * 0x01000193u; }
    void label(const char* text);            // the bytes and a terminating zero
    void word(uint32_t v);                   // four bytes, least significant first
    void count(size_t n) { word((uint32_t)n); }
    void flag(bool b) { word(b ? 1u : 0u); }
    // Label, then the sorted distinct words with their count.
    void words(const char* label_text, std::vector<uint32_t> list);

    uint32_t value() const { return state_; }

private:
    uint32_t state_ = kStart;
};

uint32_t overlay_codegen_config_hash(const GameConfig& cfg);

} // namespace QuarrinV4
