// The pages that hold a function-entry hook: one bit per 4 KiB page of the
// low 29 address bits (the hooks match KUSEG, KSEG0 and KSEG1 views of one
// location alike). A control transfer into a page whose bit is clear cannot
// meet a hook, so the interpreter keeps such transfers inside its fast runs
// and skips the hook lookup; only pages holding a hooked address lose that.
#pragma once
#include <cstdint>

extern "C" {

enum { PSX_ENTRY_HOOK_PAGE_WORDS = (1u << 17) / 64 };
extern uint64_t g_psx_entry_hook_pages[PSX_ENTRY_HOOK_PAGE_WORDS];

// Published by the hook tables whenever they are built or cleared.
void psx_entry_hook_pages_clear(void);
void psx_entry_hook_pages_mark(uint32_t address);

}

// Whether the page of `address` holds a hooked address.
inline bool psx_entry_hook_page(uint32_t address)
{
    const uint32_t page = (address & 0x1FFFFFFFu) >> 12;
    return (g_psx_entry_hook_pages[page >> 6] >> (page & 63)) & 1;
}
