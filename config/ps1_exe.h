// PS-X EXE files: a 2,048-byte header followed by the payload the console
// copies to RAM. The parser validates the header and the payload against main
// RAM and reports every problem as one message in a caller-supplied string;
// it never throws for malformed input.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Quarrin {

// The raw header; fields are little-endian words at fixed offsets and every
// other byte is kept as read.
struct PS1ExeHeader {
    static constexpr size_t kSize = 2048;
    static constexpr size_t kEntryPc = 0x010;
    static constexpr size_t kLoadAddress = 0x018;
    static constexpr size_t kTextSize = 0x01C;
    static constexpr size_t kBssAddress = 0x028;
    static constexpr size_t kBssSize = 0x02C;
    static constexpr size_t kGuardTag = 0x7E0;    // "QUARGRD1"
    static constexpr size_t kGuardBytes = 0x7E8;

    std::array<uint8_t, kSize> bytes{};

    uint32_t word(size_t offset) const;
    void set_word(size_t offset, uint32_t value);
    uint32_t entry_pc() const { return word(kEntryPc); }
    uint32_t load_address() const { return word(kLoadAddress); }
    uint32_t text_size() const { return word(kTextSize); }
    uint32_t bss_address() const { return word(kBssAddress); }
    uint32_t bss_size() const { return word(kBssSize); }
};

struct PS1Executable {
    PS1ExeHeader header;
    std::vector<uint8_t> payload;       // exactly text_size bytes: the file from offset 2048
    uint32_t analysis_guard_bytes = 0;  // 0 without a valid guard trailer

    // Checks the header and the payload (size, BSS placement).
    bool validate(std::string& error) const;
};

class PS1ExeParser {
public:
    static std::optional<PS1Executable> parse_file(const std::string& path, std::string& error);
    // On success `error` is untouched or holds the entry-point warning.
    static std::optional<PS1Executable> parse_buffer(const std::vector<uint8_t>& data, std::string& error);
    // True when the header passes, possibly with a warning left in `error`.
    static bool validate_header(const PS1ExeHeader& header, std::string& error);
};

// The analysis guard count of the trailer at 0x7E0, or 0 when there is none
// or it does not fit the payload.
uint32_t decode_analysis_guard_bytes(const PS1ExeHeader& header, uint32_t payload_size);

// Checks a game.text_size bound against the executable and, when it is a
// valid truncation, cuts the payload to it (clearing the guard count).
bool apply_static_analysis_bound(PS1Executable& exe, uint32_t text_size, std::string& error);

}  // namespace Quarrin
