// What the savestate tests share: a machine to take states of, the sections of
// an image decoded, and edits of an image's framing.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/cpu_state.h"
#include "tests/kit/paths.h"

namespace qstate {

using Bytes = std::vector<uint8_t>;

// Every device initialised as start-up does, on an all-zero ROM, no back end
// and no disc; the CPU record at the reset vector. Once per process.
struct Machine {
    qtest::TempDir dir;
    CPUState cpu{};
    Machine();
};

struct Section {
    uint32_t id = 0, encoding = 0;
    uint64_t offset = 0;   // of its header
    Bytes data;            // the payload inflated
};
// Every section of a well-formed image, in file order (fails the test otherwise).
std::vector<Section> sections_of(const Bytes& image);
// The first section with the id, or null.
const Section* find(const std::vector<Section>& s, uint32_t id);

// Images of the live machine (with the test's BIOS checksum and entry pc).
constexpr uint32_t kBios = 0x1234ABCDu, kEntry = 0x80010000u;
Bytes save(const CPUState& cpu, bool raw = false, uint32_t bios = kBios, uint32_t entry = kEntry);
// An image assembled from sections (raw encoding) behind the header of `like`
// with the given count (the number of sections when 0).
Bytes assemble(const Bytes& like, const std::vector<Section>& sections, uint32_t count = 0);

// The configured store's path of a slot (fails the test when there is none).
std::string slot_path(int slot);

uint32_t get32(const Bytes& b, size_t at);
void put32(Bytes& b, size_t at, uint32_t v);

// The machine's whole state as the writer sees it (every section's bytes).
Bytes machine_state(const CPUState& cpu);
// Where two images differ: "" when equal, else the first differing section
// and byte ("section 11 byte 40: 3 vs 4").
std::string difference(const Bytes& a, const Bytes& b);

}  // namespace qstate
