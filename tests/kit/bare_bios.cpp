/*
 * Builds a BIOS back end from an image without dispatch rows, using the shared dispatcher
 * template.
 */
#include "tests/kit/bare_bios.h"

#include "runtime/bios_dispatch.h"

namespace {

// Zero rows and zero-length windows mean no address can match a translated function or fall inside
// the kernel or shell.
struct EmptyImage {
    static constexpr const PsxBiosDispatchRow* table = nullptr;
    static constexpr uint32_t rows = 0;
    static constexpr uint32_t kernel_ram_lo = 0, kernel_len = 0, kernel_rom_lo = 0;
    static constexpr uint32_t shell_ram_lo = 0, shell_len = 0, shell_rom_lo = 0;
    static constexpr uint32_t special_pc = 0;
    static constexpr void (*special_fn)(CPUState*) = nullptr;
};

}  // namespace

PSX_BIOS_DISPATCHER(qtest_bare_, EmptyImage)

namespace qtest {

const PsxBiosBackend* bare_bios_backend()
{
    // Static, so the returned pointer stays valid for later callers.
    static const PsxBiosImage image = {0, 0, 0, 0, 0, 0x80000, 0, 0, "", "EMPTY", 0};
    static const PsxBiosBackend backend = {&image, qtest_bare_psx_dispatch, qtest_bare_psx_dispatch_call, nullptr, 0,
                                           nullptr, 0};
    return &backend;
}

}  // namespace qtest
