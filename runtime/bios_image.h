// Translated BIOS images: the descriptor of the ROM each was built from and
// its kernel tables, and the copy of the active back end's (bios_registry.h).
//
// Descriptors also come from separately built BIOS back-end modules, so the
// field order and widths of these records are an ABI.
#pragma once
#include <cstdint>

extern "C" {

typedef struct PsxBiosImage {
    uint32_t kbless_ram_lo;      // physical start of the kernel's RAM copy
    uint32_t kbless_ram_hi;      // physical end (exclusive)
    uint32_t kbless_rom_off;     // ROM offset the kernel copy is made from
    uint32_t shell_entry_phys;   // anchor of the boot skip; 0 = none
    uint32_t deliver_event_ret;  // return address inside the kernel's DeliverEvent; 0 = none
    uint32_t size;               // ROM size in bytes
    uint32_t crc32;              // CRC-32 of the ROM the back end was translated from
    uint32_t image_wordsum;      // wrapping sum of its little-endian 32-bit words
    const char* sha256;          // 64 lower-case hexadecimal characters
    const char* image_id;        // e.g. "SCPH-1001"
    uint32_t bundled;            // 1: ships beside the executable; 0: the player supplies it
} PsxBiosImage;

// One kernel entry that may run natively from RAM, and the translated body containing it.
typedef struct PsxBiosKernelBody {
    uint32_t entry;
    uint32_t body_start;
    uint32_t body_end;  // exclusive
} PsxBiosKernelBody;

// Kernel words the BIOS itself changes at run time; the kernel comparison skips them.
typedef struct PsxBiosKernelPatchRange {
    uint32_t start;
    uint32_t end;  // exclusive
} PsxBiosKernelPatchRange;

// --- The active back end's image (a copy) and tables ---
extern PsxBiosImage psx_bios_image;
extern const PsxBiosKernelBody* psx_bios_kernel_bodies;
extern uint32_t psx_bios_kernel_body_count;
extern const PsxBiosKernelPatchRange* psx_bios_kernel_patch_ranges;
extern uint32_t psx_bios_kernel_patch_range_count;

// CRC-32 of the SCPH-1001 ROM image: the kernel-site guards apply only when
// the active descriptor names that ROM.
enum : uint32_t { PSX_BIOS_SCPH1001_CRC32 = 0x37157331u };

}
