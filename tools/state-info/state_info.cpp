// state-info FILE [--bios HEX] [--entry HEX]: the header and sections of a
// savestate image, then whether this build would load it ("ok", status 0) or
// why not (status 1), without loading anything. The BIOS checksum and entry pc
// are checked against the given values, or against the image's own.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/atomic_file.h"
#include "runtime/le_bytes.h"
#include "savestate/boot_state.h"

namespace {

const char* section_name(uint32_t id)
{
    // Indexed directly by section id, so the order is fixed: the empty entry fills slot 0 because
    // ids start at 1, and "game_started" sits at 18.
    static const char* const names[] = {"",        "cpu",   "ram",   "scratchpad", "interrupts", "timers",
                                        "cycles",  "gpu",   "vram",  "spu",        "spu_ram",    "cdrom",
                                        "dma",     "sio",   "dirty_pages", "mdec", "icache",     "mod_arenas",
                                        "game_started"};
    // The bound must grow with the table. An id of 0 or 19 gives "unknown" instead of reading a
    // wrong or missing entry.
    return id >= 1 && id <= 18 ? names[id] : "unknown";
}

int usage()
{
    std::fprintf(stderr, "usage: state-info FILE [--bios HEX] [--entry HEX]\n");
    return 2;
}

// Accepts text only if all of it is hex, with or without a 0x prefix; "12G" stops at the G and
// fails. On failure *out is left untouched.
bool parse_hex(const char* text, uint32_t* out)
{
    // strtoul sets errno on overflow but never clears it, so an old value would look like a
    // failure here.
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text, &end, 16);
    // Empty text needs its own test, since there end also points at the terminator. The range test
    // matters where unsigned long is 64 bits: 100000000 then parses without an error but does not
    // fit in 32 bits.
    if (!*text || *end || errno || v > 0xFFFFFFFFul) return false;
    *out = (uint32_t)v;
    return true;
}

// Callback for boot_state_list_sections, which passes one section at a time; the user pointer is
// unused.
void print_section(const BootStateSectionInfo* s, void*)
{
    std::printf("section %u: id %u (%s) %s %" PRIu64 " bytes", s->index, s->id, section_name(s->id),
                s->encoding == BOOT_STATE_ENCODING_RAW ? "raw" : s->encoding == BOOT_STATE_ENCODING_ZLIB ? "zlib" : "encoding?",
                s->payload_length);
    if (s->encoding == BOOT_STATE_ENCODING_ZLIB) std::printf(" (%" PRIu64 " inflated)", s->data_length);
    std::printf(" at %" PRIu64 "\n", s->offset);
}

}  // namespace

int main(int argc, char** argv)
{
    const char* path = nullptr;
    uint32_t bios = 0, entry = 0;
    bool have_bios = false, have_entry = false;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if ((a == "--bios" || a == "--entry") && i + 1 < argc) {
            uint32_t* v = a == "--bios" ? &bios : &entry;
            if (!parse_hex(argv[++i], v)) return usage();
            (a == "--bios" ? have_bios : have_entry) = true;
        } else if (!path && a.rfind("--", 0) != 0) {
            // Only the first argument without a leading "--" is the path. A second one, or a final
            // --bios with no value after it, ends in usage.
            path = argv[i];
        } else {
            return usage();
        }
    }
    if (!path) return usage();

    std::string image, error;
    if (!Quarrin::read_whole_file(path, image, &error)) {
        std::fprintf(stderr, "state-info: %s\n", error.c_str());
        return 1;
    }
    const uint8_t* p = reinterpret_cast<const uint8_t*>(image.data());
    std::printf("file %s: %zu bytes\n", path, image.size());
    // A shorter image skips the listing but still goes to the validator, which supplies the reason
    // printed below.
    if (image.size() >= BOOT_STATE_HEADER_BYTES) {
        psxle::Reader r{p};
        uint32_t h[9];
        for (uint32_t& v : h) v = r.u32();
        std::printf("header: magic %08X version %u bios %08X entry %08X codegen_hash %08X abi_tag %08X codegen_ver %u "
                    "sections %u layout %08X\n",
                    h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], h[8]);
        // With the option omitted, the image's own value is handed back to the validator, so that
        // field is compared with itself.
        if (!have_bios) bios = h[2];
        if (!have_entry) entry = h[3];
        // Listing comes before validation, so a rejected image still shows its sections.
        boot_state_list_sections(p, image.size(), print_section, nullptr);
    }

    BootStateVerdict v{};
    if (boot_state_validate_buffer(p, image.size(), bios, entry, &v)) {
        std::printf("ok\n");
        return 0;
    }
    // From broad to narrow: a bad header has only a reason, a section of 0 or more names the one
    // at fault, and a negative section means the rule concerns the image as a whole.
    if (!v.header_ok) std::printf("boot_state: reject — %s\n", v.reason[0] ? v.reason : "unknown");
    else if (v.section >= 0)
        std::printf("section %d: id %u at offset %" PRIu64 ": %s\n", v.section, v.section_id, v.offset, v.rule);
    else std::printf("image at offset %" PRIu64 ": %s\n", v.offset, v.rule);
    return 1;
}
