/*
 * Finds where the main program is loaded and where its ".text" section lies relative to that
 * address. The load address comes from the dynamic linker's list and the section range from the
 * headers of the program's own file. The first call computes both and keeps them in s_text; later
 * calls return the stored values. When the section can't be found, the base is still given and
 * both offsets are 0.
 */
#include "platform/program_image.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace {

struct Text {
    uint64_t base = 0, lo = 0, hi = 0;
};
Text s_text;
// Set with release after s_text is written and read with acquire, so a caller that sees 1 also
// sees the finished values.
std::atomic<int> s_ready{0};

// The main program is the first object the dynamic linker lists.
int first_object(dl_phdr_info* info, size_t, void* out)
{
    uint64_t lowest = UINT64_MAX;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD && ph.p_vaddr < lowest) lowest = ph.p_vaddr;
    }
    auto* r = (uint64_t*)out;
    r[0] = info->dlpi_addr;
    r[1] = lowest == UINT64_MAX ? 0 : lowest;
    // A nonzero result ends dl_iterate_phdr after this first object.
    return 1;
}

// A short read counts as a failure.
bool read_at(int fd, uint64_t off, void* dst, size_t n) { return pread(fd, dst, n, (off_t)off) == (ssize_t)n; }

// The ".text" section's link-time address range from the program file.
bool text_section(uint64_t* lo, uint64_t* hi)
{
    const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool found = false;
    ElfW(Ehdr) eh;
    // The entry size must match the struct the table is read into, and the name table's index must
    // lie inside the table.
    if (read_at(fd, 0, &eh, sizeof eh) && std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 &&
        eh.e_shentsize == sizeof(ElfW(Shdr)) && eh.e_shstrndx < eh.e_shnum) {
        std::vector<ElfW(Shdr)> sh(eh.e_shnum);
        if (read_at(fd, eh.e_shoff, sh.data(), sh.size() * sizeof(ElfW(Shdr)))) {
            const ElfW(Shdr)& names = sh[eh.e_shstrndx];
            // The extra zero byte ends the last name even if the file's table does not.
            std::vector<char> str(names.sh_size + 1, '\0');
            if (read_at(fd, names.sh_offset, str.data(), names.sh_size)) {
                for (const ElfW(Shdr)& s : sh) {
                    if (s.sh_name < names.sh_size && std::strcmp(str.data() + s.sh_name, ".text") == 0) {
                        *lo = s.sh_addr;
                        *hi = s.sh_addr + s.sh_size;
                        found = true;
                        break;
                    }
                }
            }
        }
    }
    close(fd);
    return found;
}

}  // namespace

extern "C" {

void host_program_text(uint64_t* base, uint64_t* text_lo_rva, uint64_t* text_hi_rva)
{
    if (!s_ready.load(std::memory_order_acquire)) {
        uint64_t obj[2] = {0, 0};
        dl_iterate_phdr(first_object, obj);
        Text t;
        t.base = obj[0] + obj[1];
        uint64_t lo = 0, hi = 0;
        // Section addresses are link-time ones, so the lowest segment address is taken off. With a
        // lowest of 0x400000 and .text at 0x401000, the offset is 0x1000.
        if (text_section(&lo, &hi) && lo >= obj[1]) {
            t.lo = lo - obj[1];
            t.hi = hi - obj[1];
        }
        s_text = t;
        s_ready.store(1, std::memory_order_release);
    }
    if (base) *base = s_text.base;
    if (text_lo_rva) *text_lo_rva = s_text.lo;
    if (text_hi_rva) *text_hi_rva = s_text.hi;
}

}
