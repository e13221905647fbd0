// Rewind on a machine without a guest: turned on, its storage made, and its
// overlay opened (no snapshots yet), for tests of the overlay and its keys.
#pragma once
#include <cstdlib>

#include <gtest/gtest.h>

#include "savestate/rewind.h"

namespace qtest {

inline void open_bare_rewind_overlay()
{
    unsetenv("PSX_REWIND");
    psx_rewind_reset_for_test();
    psx_rewind_set_enabled(1);
    testing::internal::CaptureStderr();  // the start line
    const int configured = psx_rewind_configure(0x1234ABCDu, 0x80010000u);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(configured, 1);
    ASSERT_EQ(psx_rewind_toggle(), 1);
    ASSERT_EQ(psx_rewind_is_open(), 1);
}

}  // namespace qtest
