// A BIOS back end without any translated code: every address goes to the
// dirty-RAM dispatch, so guest code placed in RAM by a test runs in the
// interpreter.
#pragma once

#include "runtime/bios_registry.h"

namespace qtest {

const PsxBiosBackend* bare_bios_backend();

}  // namespace qtest
