/*
 * Turns a PS-X EXE image into a checked header and payload, and can later cut that payload to a
 * configured bound. The file reader hands its bytes to the buffer parser, which validates the
 * header, compares the exact length, copies the payload, decodes the guard count and then checks
 * the BSS placement. The header check has to come first, because the later address sums rely on
 * its size and window limits. A failure leaves its message in the caller's string, but so does a
 * warning on success, so callers go by the return value.
 */
#include "config/ps1_exe.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

namespace Quarrin {
namespace {

constexpr size_t kMinFileSize = PS1ExeHeader::kSize + 4;  // a header and one word
constexpr uint32_t kRamWindow = 0x800000;                 // 8 MiB main-RAM window per segment
// Clears the three segment bits, so 0x80010000 and 0xA0010000 both become 0x00010000 and can be
// compared as physical addresses.
constexpr uint32_t kPhysMask = 0x1FFFFFFF;

uint32_t segment_bits(uint32_t addr) { return addr >> 29; }

// The segment test alone is not enough: 0x80800000 has segment bits 4, but its physical part
// 0x800000 is the first address past the window, so it is refused.
bool in_main_ram(uint32_t addr)
{
    const uint32_t seg = segment_bits(addr);
    return (seg == 0 || seg == 4 || seg == 5) && (addr & kPhysMask) < kRamWindow;
}

const char* segment_name(uint32_t addr)
{
    switch (segment_bits(addr)) {
    case 0: return "KUSEG";
    case 4: return "KSEG0";
    case 5: return "KSEG1";
    default: return "?";
    }
}

std::string size_mismatch(uint32_t text_size, uint64_t got)
{
    return fmt::format("File size mismatch: header specifies {} bytes total (2048 + {}), got {}",
                       PS1ExeHeader::kSize + text_size, text_size, got);
}

}  // namespace

uint32_t PS1ExeHeader::word(size_t offset) const
{
    // Each byte is widened to unsigned before its shift, since a promoted signed int could not
    // hold a top byte of 0x80 or more. Bytes 00 00 01 80 give 0x80010000 on any host. The caller
    // keeps offset + 3 inside the header.
    return (uint32_t)bytes[offset] | (uint32_t)bytes[offset + 1] << 8 | (uint32_t)bytes[offset + 2] << 16 |
           (uint32_t)bytes[offset + 3] << 24;
}

void PS1ExeHeader::set_word(size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; i++) bytes[offset + i] = (uint8_t)(value >> (8 * i));
}

uint32_t decode_analysis_guard_bytes(const PS1ExeHeader& header, uint32_t payload_size)
{
    if (std::memcmp(&header.bytes[PS1ExeHeader::kGuardTag], "QUARGRD1", 8) != 0) return 0;
    const uint32_t g = header.word(PS1ExeHeader::kGuardBytes);
    // With the multiple-of-four test the smallest count that passes is 4, the largest 4096.
    if (g < 1 || g > 4096 || g % 4 != 0) return 0;
    // At least one payload word must remain outside the guard: a 2048-byte payload allows a guard
    // of up to 2044 bytes.
    if ((uint64_t)payload_size < (uint64_t)g + 4) return 0;
    return g;
}

bool PS1ExeParser::validate_header(const PS1ExeHeader& header, std::string& error)
{
    if (std::memcmp(header.bytes.data(), "PS-X EXE", 8) != 0) {
        const char* magic = reinterpret_cast<const char*>(header.bytes.data());
        // The eight bytes carry no terminator, so strnlen stops at a NUL or at the eighth byte,
        // whichever comes first.
        error = fmt::format("Invalid magic identifier. Expected 'PS-X EXE', got '{}'",
                            std::string(magic, strnlen(magic, 8)));
        return false;
    }
    const uint32_t load = header.load_address();
    const uint32_t size = header.text_size();
    const uint32_t entry = header.entry_pc();
    if (!in_main_ram(load)) {
        error = fmt::format("Invalid load address 0x{:08X}. Must be in main RAM: KUSEG 0x00000000-0x007FFFFF, "
                            "KSEG0 0x80000000-0x807FFFFF or KSEG1 0xA0000000-0xA07FFFFF",
                            load);
        return false;
    }
    if (size == 0) {
        error = "Invalid file size: 0 bytes";
        return false;
    }
    // This limit also keeps the next sum from wrapping, as both of its terms are then at most
    // 0x800000.
    if (size > kRamWindow) {
        error = fmt::format("Suspicious file size: {} bytes (> 8 MiB main-RAM window)", size);
        return false;
    }
    // A load address of 0x80010000 with size 0x7F0000 ends exactly at the window's end and passes;
    // one byte more fails.
    if ((load & (kRamWindow - 1)) + size > kRamWindow) {
        error = fmt::format("Load region overflows RAM: 0x{:08X}-0x{:08X} (beyond 0x{:08X})", load,
                            (uint32_t)(load + size), (load & ~kPhysMask) + kRamWindow);
        return false;
    }
    if (!in_main_ram(entry)) {
        error = fmt::format("Invalid entry point 0x{:08X}. Must be in main RAM (KUSEG, KSEG0 or KSEG1)", entry);
        return false;
    }
    // The segments must match even where the physical addresses agree: entry 0xA0010000 with load
    // 0x80010000 is refused.
    if (segment_bits(entry) != segment_bits(load)) {
        error = fmt::format("Entry point 0x{:08X} ({}) and load address 0x{:08X} ({}) are in different segments; "
                            "an image has one link segment",
                            entry, segment_name(entry), load, segment_name(load));
        return false;
    }
    // The end cannot wrap: the load region was checked to stay inside its window.
    if (entry >= load && entry < load + size) return true;
    // Reached with a usable header, so the text is only a warning and the result stays true.
    error = fmt::format("Warning: Entry point 0x{:08X} is outside loaded range [0x{:08X}, 0x{:08X}). "
                        "This may indicate overlay-based loading.",
                        entry, load, load + size);
    return true;
}

bool PS1Executable::validate(std::string& error) const
{
    if (!PS1ExeParser::validate_header(header, error)) return false;
    const uint32_t size = header.text_size();
    if (payload.size() != size) {
        error = fmt::format("Code data size mismatch: header specifies {} bytes, got {}", size, payload.size());
        return false;
    }
    const uint32_t bss = header.bss_address(), bss_size = header.bss_size();
    // Without a size the BSS address has no meaning and is not checked.
    if (bss_size == 0) return true;
    const uint32_t load = header.load_address();
    // Masking lets a KSEG1 BSS be compared with a KSEG0 load address. Load 0x80010000 with size
    // 0x800 gives c0 = 0x10000 and c1 = 0x10800.
    const uint32_t b = bss & kPhysMask, c0 = load & kPhysMask, c1 = c0 + size;
    if (b >= c1) return true;
    if (b < c0) {
        error = fmt::format("BSS section [0x{:08X}, 0x{:08X}) begins before code [0x{:08X}, 0x{:08X})", bss,
                            (uint32_t)(bss + bss_size), load, load + size);
        return false;
    }
    // An overlap is accepted only if the payload is zero from the BSS start to the payload's end.
    // With c0 = 0x10000 and b = 0x10700 the scan starts at index 0x700.
    for (size_t i = b - c0; i < payload.size(); i++) {
        if (payload[i] != 0) {
            error = fmt::format("BSS section [0x{:08X}, 0x{:08X}) overlaps non-zero code/data [0x{:08X}, 0x{:08X})",
                                bss, (uint32_t)(bss + bss_size), load, load + size);
            return false;
        }
    }
    return true;
}

std::optional<PS1Executable> PS1ExeParser::parse_buffer(const std::vector<uint8_t>& data, std::string& error)
{
    if (data.size() < kMinFileSize) {
        error = fmt::format("Buffer too small: {} bytes (minimum {} bytes)", data.size(), kMinFileSize);
        return std::nullopt;
    }
    PS1Executable exe;
    std::memcpy(exe.header.bytes.data(), data.data(), PS1ExeHeader::kSize);
    if (!validate_header(exe.header, error)) return std::nullopt;
    const uint32_t size = exe.header.text_size();
    const uint64_t expected = (uint64_t)PS1ExeHeader::kSize + size;
    // The length must match exactly, so trailing bytes are refused as well as missing ones.
    if (data.size() != expected) {
        error = size_mismatch(size, data.size());
        return std::nullopt;
    }
    exe.payload.assign(data.begin() + PS1ExeHeader::kSize, data.end());
    exe.analysis_guard_bytes = decode_analysis_guard_bytes(exe.header, size);
    if (!exe.validate(error)) return std::nullopt;
    return exe;
}

std::optional<PS1Executable> PS1ExeParser::parse_file(const std::string& path, std::string& error)
{
    // Opening at the end makes tellg return the file size; the seek below rewinds before the first
    // read.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        error = fmt::format("Failed to open file: {}", path);
        return std::nullopt;
    }
    const std::streamoff end = in.tellg();
    in.seekg(0);
    // A folder opens but has no size.
    if (end < 0) {
        error = "Failed to read file";
        return std::nullopt;
    }
    const uint64_t size = (uint64_t)end;
    if (size < kMinFileSize) {
        error = fmt::format("File too small: {} bytes (minimum {} bytes)", size, kMinFileSize);
        return std::nullopt;
    }
    // Nothing larger can pass the size check: judge it by its header alone
    // rather than reading (say) a whole disc image named by mistake.
    if (size > PS1ExeHeader::kSize + (uint64_t)kRamWindow) {
        PS1ExeHeader header;
        if (!in.read(reinterpret_cast<char*>(header.bytes.data()), PS1ExeHeader::kSize)) {
            error = "Failed to read file";
            return std::nullopt;
        }
        if (!PS1ExeParser::validate_header(header, error)) return std::nullopt;
        error = size_mismatch(header.text_size(), size);
        return std::nullopt;
    }
    // The checks above limit this allocation to 8 MiB plus the header.
    std::vector<uint8_t> data(size);
    if (!in.read(reinterpret_cast<char*>(data.data()), (std::streamsize)size)) {
        error = "Failed to read file";
        return std::nullopt;
    }
    return parse_buffer(data, error);
}

// Expects an executable that already passed the parser. Only a bound smaller than the header's
// size changes it; an equal or page-rounded bound succeeds and leaves it as it was.
bool apply_static_analysis_bound(PS1Executable& exe, uint32_t n, std::string& error)
{
    const uint32_t load = exe.header.load_address();
    const uint32_t entry = exe.header.entry_pc();
    const uint32_t size = exe.header.text_size();
    if (n == 0) {
        error = "game.text_size must be nonzero";
        return false;
    }
    if (n % 4 != 0) {
        error = fmt::format("game.text_size 0x{:X} is not instruction-aligned", n);
        return false;
    }
    // n comes from configuration and has no upper limit yet, so the sum is made in 64 bits.
    if ((uint64_t)(load & kPhysMask) + n > kRamWindow) {
        error = fmt::format("game.text_size 0x{:X} extends past PS1 RAM", n);
        return false;
    }
    // The entry must lie in bytes that are both kept and present in the file. The parser merely
    // warns about an entry outside the image; here it is an error.
    if (entry < load || (uint64_t)entry >= (uint64_t)load + std::min(n, size)) {
        error = fmt::format("game.text_size 0x{:X} excludes entry_pc 0x{:08X}", n, entry);
        return false;
    }
    if (n > size) {
        // Rounds up to the next 4 KiB: a size of 0x1234 gives 0x2000, the one larger bound that is
        // accepted.
        const uint64_t page_rounded = ((uint64_t)size + 4095) & ~(uint64_t)4095;
        if (n == page_rounded) return true;
        error = fmt::format(
            "game.text_size 0x{:X} exceeds PS-X EXE size 0x{:X} and is not its canonical page-rounded reservation", n,
            size);
        return false;
    }
    if (n == size) return true;
    if (n % 4096 != 0) {
        error = fmt::format("truncated game.text_size 0x{:X} must be 4 KiB page-aligned", n);
        return false;
    }
    // If the payload were shorter than the header says, the resize below could pad it with zeros
    // instead of cutting it.
    if (exe.payload.size() != size) {
        error = fmt::format("cannot apply analysis bound: EXE payload is {} bytes, header is {}", exe.payload.size(),
                            size);
        return false;
    }
    // Header and payload change together, because validate() compares them. The guard count was
    // checked against the longer payload, so it is dropped.
    exe.header.set_word(PS1ExeHeader::kTextSize, n);
    exe.payload.resize(n);
    exe.analysis_guard_bytes = 0;
    return true;
}

}  // namespace Quarrin
