// The registry in a build without translated BIOS images: the built-in list is
// empty, and back ends come only from registration.
#include <gtest/gtest.h>

#include "runtime/bios_registry.h"
#include "tests/kit/bios_fixture.h"

namespace {

TEST(BiosRegistryEmptyBuild, NothingIsBuiltInUntilABackEndIsRegistered)
{
    EXPECT_EQ(psx_bios_builtin_registry_count, 0u);
    EXPECT_EQ(psx_bios_registry_seeded_count(), 0u);
    EXPECT_EQ(psx_bios_bundled(), nullptr);
    EXPECT_EQ(psx_bios_has_selectable(), 0);
    EXPECT_EQ(psx_bios_find("QFIX-BIOS"), nullptr);

    ASSERT_EQ(psx_bios_register(&QFIX_psx_bios_backend), 1);
    EXPECT_EQ(psx_bios_bundled(), &QFIX_psx_bios_backend);
    EXPECT_EQ(psx_bios_has_selectable(), 0) << "the only image ships with the program";

    static const PsxBiosImage player = {0x500, 0x600, 0x10000, 0x30000, 0, 0x80000, 0, 0, "", "PLAYER", 0};
    PsxBiosBackend b = {};
    b.image = &player;
    static const PsxBiosBackend b_player = b;
    ASSERT_EQ(psx_bios_register(&b_player), 1);
    EXPECT_EQ(psx_bios_has_selectable(), 1);
    EXPECT_EQ(psx_bios_bundled(), &QFIX_psx_bios_backend);
    EXPECT_EQ(psx_bios_registry_seeded_count(), 2u);
}

}  // namespace
