/*
 * Turns live machine state into images and images back into sections, so that tests can inspect,
 * damage and compare them. Images come from the writer through save, sections_of inflates their
 * payloads, and assemble puts edited sections behind an existing header in raw form. The
 * comparison in difference works on those decoded sections, so the encoding of a payload does not
 * matter to it. The framing used throughout is a 36-byte header with the section count at byte 28,
 * then a 16-byte header before each payload, with numbers in little-endian order. A Machine has to
 * exist before an image is taken, because its constructor initialises the devices.
 */
#include "tests/savestate/state_kit.h"

#include <zlib.h>

#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

#include "cpu/gte.h"
#include "savestate/boot_state.h"
#include "savestate/savestate.h"
#include "tests/kit/console_boot.h"

namespace qstate {

// The temporary folder is a member declared ahead of the CPU record, so it already exists when the
// 512 KiB zero ROM is written into it. The console is set up before the COP2 registers are put in
// order, as the set-up fills the same record.
Machine::Machine()
{
    const std::string rom = dir.file("zero.rom");
    qtest::write_file(rom, std::string(524288, '\0'));
    qtest::ConsoleBootOptions o;
    o.bios_path = rom;
    qtest::init_console(nullptr, o, &cpu);
    // The COP2 registers as a load leaves them (LZCR follows LZCS).
    gte_canonicalize_cpu_state(&cpu);
}

std::string slot_path(int slot)
{
    char p[1024];
    EXPECT_EQ(savestate_slot_path(slot, p, sizeof p), 1);
    return p;
}

uint32_t get32(const Bytes& b, size_t at)
{
    // The caller keeps at + 3 inside the buffer. The top byte is widened to unsigned first,
    // because a byte of 0x80 or more shifted by 24 as an int would reach the sign bit. Bytes 42 58
    // 53 50 give 0x50535842.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}

void put32(Bytes& b, size_t at, uint32_t v)
{
    // Lowest byte first, the reverse of get32: 0x1234ABCD is stored as CD AB 34 12. The four bytes
    // must already exist, since nothing is resized here.
    for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (8 * i));
}

std::vector<Section> sections_of(const Bytes& image)
{
    std::vector<Section> out;
    // The callback is handed over as a plain function, so its lambda can capture nothing and gets
    // the image and the result list through the user pointer.
    struct Ctx {
        const Bytes* image;
        std::vector<Section>* out;
    } c{&image, &out};
    const uint32_t listed = boot_state_list_sections(
        image.data(), image.size(),
        [](const BootStateSectionInfo* s, void* user) {
            auto* c = static_cast<Ctx*>(user);
            Section sec;
            sec.id = s->id;
            sec.encoding = s->encoding;
            sec.offset = s->offset;
            // The reported offset is that of the section's 16-byte header, so the payload starts
            // 16 bytes later.
            const uint8_t* p = c->image->data() + s->offset + 16;
            if (s->encoding == 1) {
                sec.data.resize(s->data_length);
                uLongf n = (uLongf)s->data_length;
                // A compressed payload has four bytes before its zlib stream, hence p + 4 and the
                // length less 4. n goes in as the room available and comes out as the size
                // produced; an error or a short result leaves the section with empty data.
                if (uncompress(sec.data.data(), &n, p + 4, (uLong)(s->payload_length - 4)) != Z_OK || n != s->data_length)
                    sec.data.clear();
            } else {
                sec.data.assign(p, p + s->payload_length);
            }
            c->out->push_back(std::move(sec));
        },
        &c);
    EXPECT_EQ(listed, get32(image, 28)) << "a whole image";
    return out;
}

const Section* find(const std::vector<Section>& s, uint32_t id)
{
    for (const Section& x : s)
        if (x.id == id) return &x;
    return nullptr;
}

Bytes save(const CPUState& cpu, bool raw, uint32_t bios, uint32_t entry)
{
    uint8_t* data = nullptr;
    size_t n = 0;
    const int ok = raw ? boot_state_save_buffer_raw(&cpu, bios, entry, &data, &n)
                       : boot_state_save_buffer(&cpu, bios, entry, &data, &n);
    if (!ok) throw std::runtime_error("the writer failed");
    Bytes b(data, data + n);
    // The writer hands over a buffer that the caller must free, which is done once its bytes are
    // copied.
    std::free(data);
    return b;
}

Bytes assemble(const Bytes& like, const std::vector<Section>& sections, uint32_t count)
{
    Bytes b(like.begin(), like.begin() + 36);
    // A count other than 0 is written as given, so a test can make the header disagree with the
    // sections that follow.
    put32(b, 28, count ? count : (uint32_t)sections.size());
    for (const Section& s : sections) {
        const size_t at = b.size();
        // The 16 new bytes hold the id, encoding 0 and the length as two 32-bit halves, low half
        // first. A section of 12 bytes takes 28: if it is first it starts at 36 and the next one
        // at 64. The encoding and offset stored in the Section are not used.
        b.resize(at + 16);
        put32(b, at, s.id);
        put32(b, at + 4, 0);
        put32(b, at + 8, (uint32_t)s.data.size());
        put32(b, at + 12, (uint32_t)(s.data.size() >> 32));
        b.insert(b.end(), s.data.begin(), s.data.end());
    }
    return b;
}

Bytes machine_state(const CPUState& cpu) { return save(cpu, true); }

std::string difference(const Bytes& a, const Bytes& b)
{
    if (a == b) return "";
    const std::vector<Section> x = sections_of(a), y = sections_of(b);
    if (x.size() != y.size()) return "section counts " + std::to_string(x.size()) + " vs " + std::to_string(y.size());
    for (size_t i = 0; i < x.size(); i++) {
        if (x[i].id != y[i].id) return "section ids at " + std::to_string(i);
        if (x[i].data.size() != y[i].data.size()) return "section " + std::to_string(x[i].id) + " sizes";
        for (size_t k = 0; k < x[i].data.size(); k++)
            if (x[i].data[k] != y[i].data[k])
                return "section " + std::to_string(x[i].id) + " byte " + std::to_string(k) + ": " +
                       std::to_string(x[i].data[k]) + " vs " + std::to_string(y[i].data[k]);
    }
    // Reached when ids, sizes and decoded bytes all agree although the images differ. The
    // difference is then in the framing, for example one image compressed and the other raw.
    return "the headers";
}

}  // namespace qstate
