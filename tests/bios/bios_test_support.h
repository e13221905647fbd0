// What the BIOS tests share: the second built-in back end of this program
// (a player-supplied image on the fixture's code), and watches on the
// interpreter's dispatch and on segment notes (the program links with
// --wrap for both).
#pragma once
#include <cstdint>
#include <vector>

#include "runtime/bios_registry.h"

struct CPUState;

extern "C" {
// The built-in list of this program: the fixture, a null entry, then this one.
extern const PsxBiosImage QFIX_player_bios_image;
extern const PsxBiosBackend QFIX_player_bios_backend;
}

namespace qbios {

struct RamRoute {
    uint32_t pc;
    uint32_t ret;
    bool operator==(const RamRoute&) const = default;
};
// Every call of dirty_ram_dispatch since the last clear.
std::vector<RamRoute> ram_routes();
void ram_routes_clear();
// While set, dirty_ram_dispatch claims this pc: it "runs" it by returning to ra.
// Every other pc is declined (the interpreter itself is not under test here).
void ram_route_claim(uint32_t pc);

struct SegmentNote {
    uint32_t pc;
    uint32_t canonical;
    uint32_t kind;
    bool operator==(const SegmentNote&) const = default;
};
std::vector<SegmentNote> segment_notes();
void segment_notes_clear();

}  // namespace qbios
