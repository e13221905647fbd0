/*
 * Finds the game's executable, strips its header and registers the remaining text bytes with the
 * dirty-RAM code. The local file is tried first and the disc second; on the disc, the local file's
 * name is looked up before the one SYSTEM.CNF boots. Both routes check the size before allocating
 * and end in hand_over, which keeps the buffer alive at file level. If neither succeeds, nothing
 * is registered and the run goes on with a warning.
 */
#include "frontend/text_image_guard.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <string>

#include "cdrom/iso_reader.h"
#include "runtime/dirty_ram.h"

namespace {

constexpr uint32_t kHeader = 2048;
// The most text a game can have: the whole of the largest RAM. A file (or a
// directory record) claiming more is not a game executable, and copying it
// would cost gigabytes before the guard could be armed.
constexpr uint32_t kMaxText = 8u << 20;

// The text after the last '/' or '\'.
std::string last_component(const std::string& p)
{
    const size_t cut = p.find_last_of("/\\");
    return cut == std::string::npos ? p : p.substr(cut + 1);
}

// The copy the guard reads for the rest of the run; a later registration replaces it.
std::unique_ptr<uint8_t[]> s_registered;

// The mask reduces a segment address to a physical one: 0x80010000 becomes 0x00010000. The new
// buffer is registered before the assignment frees the old one, so the guard is never left
// pointing at freed memory.
void hand_over(uint32_t text_addr, std::unique_ptr<uint8_t[]> bytes, uint32_t length)
{
    dirty_ram_register_text_image(text_addr & 0x1FFFFFFFu, bytes.get(), length);
    s_registered = std::move(bytes);
}

bool from_local_exe(const char* local_exe, uint32_t text_addr)
{
    if (!local_exe || !*local_exe) return false;
    std::ifstream in(local_exe, std::ios::binary | std::ios::ate);
    if (!in) return false;
    const std::streamoff size = in.tellg();
    // At least one byte must follow the header: a 2049-byte file passes with a length of 1, a
    // 2048-byte file does not. A failed tellg gives -1 and is rejected here too.
    if (size <= (std::streamoff)kHeader || size > (std::streamoff)kHeader + kMaxText) return false;
    const uint32_t length = (uint32_t)(size - kHeader);
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[length]);
    if (!bytes) return false;
    in.seekg(kHeader);
    in.read(reinterpret_cast<char*>(bytes.get()), length);
    if ((uint32_t)in.gcount() != length) return false;
    hand_over(text_addr, std::move(bytes), length);
    std::printf("quarrin: text image guard armed (0x%08X..0x%08X, local EXE)\n", text_addr, text_addr + length);
    return true;
}

// The executable SYSTEM.CNF boots ("cdrom:\NAME.EXE;1"), last component only;
// empty when the file holds no boot line.
std::string boot_name_from_system_cnf(PS1::ISOReader& disc)
{
    char text[2048] = {};
    const uint64_t n = disc.ReadFile("SYSTEM.CNF", reinterpret_cast<uint8_t*>(text), sizeof text - 1);
    // The lower-case copy serves only the search. Its offsets match the original, from which the
    // name is then taken with its case kept.
    std::string lower(text, (size_t)n);
    for (char& c : lower) c = (char)std::tolower((unsigned char)c);
    size_t at = std::string::npos;
    for (size_t i = 0; i + 6 <= lower.size(); ++i)
        if (lower.compare(i, 6, "cdrom:") == 0) {
            at = i;
            break;
        }
    if (at == std::string::npos) return {};
    size_t p = at + 6;
    while (p < n && (text[p] == '\\' || text[p] == '/')) ++p;
    std::string name;
    // For cdrom:\DIR\MAIN.EXE;1 this collects DIR\MAIN.EXE, stopping at the semicolon, and
    // last_component leaves MAIN.EXE. At most 65 characters are taken.
    while (p < n && name.size() < 65) {
        const char c = text[p];
        if (c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ';') break;
        name += c;
        ++p;
    }
    return last_component(name);
}

bool from_disc(const char* local_exe, uint32_t text_addr, const char* disc_path)
{
    if (!disc_path || !*disc_path) return false;
    PS1::ISOReader disc;
    if (!disc.Open(disc_path)) return false;
    PS1::ISOFileEntry entry;
    std::string candidate = last_component(local_exe ? local_exe : "");
    if (candidate.empty() || !disc.FindFile(candidate, entry)) {
        const std::string booted = boot_name_from_system_cnf(disc);
        if (!booted.empty() && disc.FindFile(booted, entry)) candidate = booted;
    }
    // Looked up again so that entry describes the final candidate, whichever of the searches above
    // ran last.
    if (candidate.empty() || !disc.FindFile(candidate, entry) || entry.size <= kHeader) return false;
    if (entry.size > kHeader + kMaxText) return false;
    std::unique_ptr<uint8_t[]> whole(new (std::nothrow) uint8_t[entry.size]);
    if (!whole) return false;
    const uint64_t got = disc.ReadFile(candidate, whole.get(), entry.size);
    if (got <= kHeader) return false;
    // The length follows the bytes actually read, not the size in the directory record.
    const uint32_t length = (uint32_t)(got - kHeader);
    std::unique_ptr<uint8_t[]> text(new (std::nothrow) uint8_t[length]);
    if (!text) return false;
    std::memcpy(text.get(), whole.get() + kHeader, length);
    hand_over(text_addr, std::move(text), length);
    std::printf("quarrin: text image guard armed (0x%08X..0x%08X, disc %s)\n", text_addr, text_addr + length,
                candidate.c_str());
    return true;
}

}  // namespace

void arm_text_image_guard(const char* local_exe, uint32_t text_addr, const char* disc_path)
{
    if (from_local_exe(local_exe, text_addr)) return;
    if (from_disc(local_exe, text_addr, disc_path)) return;
    std::printf("quarrin: WARNING: text image guard NOT armed (no local EXE, no disc boot EXE) \xE2\x80\x94 native "
                "text dispatch will be conservative\n");
}
