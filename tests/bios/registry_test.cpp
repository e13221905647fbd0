// The BIOS back-end registry over this program's built-in list (the fixture
// back end, a null entry, a player-supplied image) and activation.
#include <cstring>

#include <gtest/gtest.h>

#include "cdrom/crc32.h"
#include "cdrom/sha256.h"
#include "runtime/bios_hle.h"
#include "runtime/bios_registry.h"
#include "runtime/cpu_state.h"
#include "runtime/memory.h"
#include "runtime/translated_unit.h"
#include "tests/bios/bios_test_support.h"
#include "tests/kit/bios_fixture.h"
#include "tests/kit/paths.h"

namespace {

// Checks the list of BIOS back ends and what activating one of them replaces. The helpers build
// minimal images and back ends with the other fields zero, and the tests keep these in static
// storage because the registry hands back the very pointers it was given. Registering puts a back
// end in the list where it can be found by image id; activating fills the global image, tables and
// emulation hook and works without registering. Expected counts are absolute, so a test relies on
// the list holding just the two built-in entries when it starts.
PsxBiosImage image_named(const char* id, uint32_t bundled)
{
    PsxBiosImage im = {};
    im.image_id = id;
    im.bundled = bundled;
    return im;
}

// Keeps the pointer, so the image has to outlive the back end. Passing null makes the back end
// without an image that registering and activating must refuse.
PsxBiosBackend backend_of(const PsxBiosImage* im)
{
    PsxBiosBackend b = {};
    b.image = im;
    return b;
}

TEST(BiosRegistry, SeedsFromTheBuiltInListInOrderSkippingNullEntries)
{
    EXPECT_EQ(psx_bios_registry_seeded_count(), 2u);
    EXPECT_EQ(psx_bios_registry[0], &QFIX_psx_bios_backend);
    // The null entry takes no slot: the player's back end follows directly at index 1.
    EXPECT_EQ(psx_bios_registry[1], &QFIX_player_bios_backend);
    EXPECT_EQ(psx_bios_bundled(), &QFIX_psx_bios_backend);
    EXPECT_EQ(psx_bios_has_selectable(), 1);
    EXPECT_EQ(psx_bios_active, nullptr) << "seeding activates nothing";
    EXPECT_EQ(g_psx_cps_mode, 1) << "the translated BIOS unit marks the continuation rule";
}

TEST(BiosRegistry, FindComparesImageIdsExactly)
{
    EXPECT_EQ(psx_bios_find("QFIX-PLAYER"), &QFIX_player_bios_backend);
    EXPECT_EQ(psx_bios_find("QFIX-BIOS"), &QFIX_psx_bios_backend);
    EXPECT_EQ(psx_bios_find("qfix-player"), nullptr) << "case-sensitive";
    // A common prefix of both registered ids, so a comparison that stopped early would match here.
    EXPECT_EQ(psx_bios_find("QFIX"), nullptr);
    EXPECT_EQ(psx_bios_find(""), nullptr);
    EXPECT_EQ(psx_bios_find(nullptr), nullptr);

    // An image without an id never matches; later registrations are found after earlier ones.
    static const PsxBiosImage no_id = image_named(nullptr, 0);
    // The id is already taken, but that is no reason to refuse a different object. Which of the
    // two is found depends on the order alone.
    static const PsxBiosImage dup = image_named("QFIX-PLAYER", 1);
    static const PsxBiosBackend b_no_id = backend_of(&no_id), b_dup = backend_of(&dup);
    ASSERT_EQ(psx_bios_register(&b_no_id), 1);
    ASSERT_EQ(psx_bios_register(&b_dup), 1);
    EXPECT_EQ(psx_bios_find("QFIX-PLAYER"), &QFIX_player_bios_backend) << "first in registration order";
}

TEST(BiosRegistry, RegistersOnceAndRefusesTheNinth)
{
    EXPECT_EQ(psx_bios_register(&QFIX_psx_bios_backend), 1) << "already present";
    EXPECT_EQ(psx_bios_registry_count, 2u) << "no second entry";
    EXPECT_EQ(psx_bios_register(nullptr), 0);
    static const PsxBiosBackend no_image = backend_of(nullptr);
    EXPECT_EQ(psx_bios_register(&no_image), 0) << "a back end without an image is invalid";

    // Two seeded entries and six of these fill the eight slots, and the seventh is the one too
    // many. They are static because the registry keeps their addresses.
    static PsxBiosImage images[7];
    static PsxBiosBackend extra[7];
    // Eight bytes hold "EXTRA-6" with its terminator exactly.
    static char ids[7][8];
    for (int i = 0; i < 7; i++) {
        std::snprintf(ids[i], sizeof ids[i], "EXTRA-%d", i);
        images[i] = image_named(ids[i], 0);
        extra[i] = backend_of(&images[i]);
    }
    for (int i = 0; i < 6; i++) EXPECT_EQ(psx_bios_register(&extra[i]), 1) << i;
    EXPECT_EQ(psx_bios_registry_count, 8u);
    EXPECT_EQ(psx_bios_register(&extra[6]), 0) << "the ninth is refused";
    EXPECT_EQ(psx_bios_registry_count, 8u);
    EXPECT_EQ(psx_bios_find("EXTRA-6"), nullptr);
    // Being present has to be checked before being full, or registering again would fail once the
    // list is full.
    EXPECT_EQ(psx_bios_register(&extra[5]), 1) << "a present one is still accepted when full";
    EXPECT_EQ(psx_bios_find("EXTRA-5"), &extra[5]);
}

TEST(BiosRegistry, ActivationCopiesTheImageAndTablesAndSwitchesTheCallEmulationOff)
{
    EXPECT_EQ(psx_bios_activate(nullptr), 0);
    static const PsxBiosBackend no_image = backend_of(nullptr);
    EXPECT_EQ(psx_bios_activate(&no_image), 0);
    EXPECT_EQ(psx_bios_active, nullptr);

    ASSERT_EQ(psx_bios_activate(&QFIX_psx_bios_backend), 1);
    EXPECT_EQ(psx_bios_active, &QFIX_psx_bios_backend);
    EXPECT_EQ(psx_bios_image.deliver_event_ret, 0x80000590u);
    EXPECT_EQ(psx_bios_image.kbless_ram_lo, 0x500u);
    EXPECT_EQ(psx_bios_image.kbless_ram_hi, 0x600u);
    EXPECT_STREQ(psx_bios_image.image_id, "QFIX-BIOS");
    // The same pointer, not equal contents: the active table is the back end's own, so it must
    // stay in place while active.
    EXPECT_EQ(psx_bios_kernel_bodies, QFIX_psx_bios_backend.kernel_bodies);
    EXPECT_EQ(psx_bios_kernel_body_count, 5u);
    EXPECT_EQ(psx_bios_kernel_patch_ranges, QFIX_psx_bios_backend.kernel_patch_ranges);
    EXPECT_EQ(psx_bios_kernel_patch_range_count, 1u);

    // Switches the emulation on so that its hook is set; without this the null hook after the next
    // activation would show nothing.
    psx_bios_hle_configure(1, 1);
    ASSERT_NE(g_psx_bios_hle_hook, nullptr);

    // Another back end replaces all of it, registered or not.
    static const PsxBiosImage other = {0x500, 0x8500, 0x10000, 0x30000, 0x80001720u, 0x80000, 1, 2, "", "OTHER", 0};
    static const PsxBiosBackend b_other = backend_of(&other);
    ASSERT_EQ(psx_bios_activate(&b_other), 1);
    EXPECT_EQ(psx_bios_active, &b_other);
    EXPECT_EQ(psx_bios_image.deliver_event_ret, 0x80001720u);
    EXPECT_EQ(psx_bios_image.kbless_ram_hi, 0x8500u);
    // This back end brings no tables, so anything kept from the fixture back end would show here.
    EXPECT_EQ(psx_bios_kernel_bodies, nullptr);
    EXPECT_EQ(psx_bios_kernel_body_count, 0u);
    EXPECT_EQ(psx_bios_kernel_patch_range_count, 0u);
    EXPECT_EQ(g_psx_bios_hle_hook, nullptr) << "activation re-plans the emulation with both tiers off";
    EXPECT_EQ(psx_bios_hle_enabled(), 0);
    EXPECT_EQ(psx_bios_find("OTHER"), nullptr) << "activation does not register";
}

TEST(BiosRegistry, DispatchWithoutAnActiveBackEndRunsNothing)
{
    CPUState c = {};
    c.gpr[31] = 0x1234;
    // The reset vector, where a BIOS would start. With nothing active both entry points must come
    // back, leave pc at 0 and add nothing to the fixture's log.
    psx_dispatch(&c, 0xBFC00000);
    psx_dispatch_call(&c, 0xBFC00000, 0x1234);
    EXPECT_EQ(c.pc, 0u);
    EXPECT_TRUE(qfix::bios_log().empty());
}

TEST(BiosRegistry, TheFixtureDescriptorCarriesTheDigestsOfItsRom)
{
    CPUState c;
    QFIX_REQUIRE_BIOS(&c);
    const std::string rom = qtest::read_file(qfix::bios_fixture_rom_path());
    ASSERT_EQ(rom.size(), 524288u);
    EXPECT_EQ(QFIX_psx_bios_image.size, rom.size());
    EXPECT_EQ(QFIX_psx_bios_image.crc32, crc32_compute(rom.data(), rom.size()));
    EXPECT_EQ(QFIX_psx_bios_image.image_wordsum, memory_get_bios_checksum()) << "the sum memory computes for the ROM";
    uint8_t sha[32];
    psx_sha256_compute(rom.data(), rom.size(), sha);
    char hex[65];
    // Each call writes two digits and a terminator that the next call overwrites. The last one
    // lands in hex[64], which is why the buffer has 65 bytes.
    for (int i = 0; i < 32; i++) std::snprintf(hex + 2 * i, 3, "%02x", sha[i]);
    EXPECT_STREQ(QFIX_psx_bios_image.sha256, hex);
}

}  // namespace
