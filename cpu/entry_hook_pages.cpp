/*
 * Keeps the page bitmap that psx_entry_hook_page tests; marking only sets bits, so dropping a hook
 * takes a clear and re-marking.
 */
#include "cpu/entry_hook_pages.h"

#include <cstring>

extern "C" {

uint64_t g_psx_entry_hook_pages[PSX_ENTRY_HOOK_PAGE_WORDS];

void psx_entry_hook_pages_clear(void) { std::memset(g_psx_entry_hook_pages, 0, sizeof g_psx_entry_hook_pages); }

void psx_entry_hook_pages_mark(uint32_t address)
{
    const uint32_t page = (address & 0x1FFFFFFFu) >> 12;
    g_psx_entry_hook_pages[page >> 6] |= 1ull << (page & 63);
}

}
