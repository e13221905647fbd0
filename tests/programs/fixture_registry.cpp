// The program with the fixture BIOS back ends in its registry, so that the
// start-up tests can choose, refuse and boot BIOS images: the fixture ROM as
// the image that ships beside the executable, and the same code as an image
// the player supplies (a selectable back end makes the player's choice count).
#include "runtime/bios_registry.h"
#include "tests/kit/bios_fixture.h"

namespace {

const PsxBiosImage k_dump_image = [] {
    PsxBiosImage im = QFIX_psx_bios_image;
    im.image_id = "QFIX-DUMP";
    im.bundled = 0;
    return im;
}();

const PsxBiosBackend k_dump_backend = [] {
    PsxBiosBackend b = QFIX_psx_bios_backend;
    b.image = &k_dump_image;
    return b;
}();

}  // namespace

extern "C" {

const PsxBiosBackend* const psx_bios_builtin_registry[2] = {&QFIX_psx_bios_backend, &k_dump_backend};
const uint32_t psx_bios_builtin_registry_count = 2;

}
