/*
 * Helpers for the boot tests: options for booting the demo disc, comparison of a displayed picture
 * with a stored PNG, test bodies run in forked processes, and a lookup of ELF sections.
 * matches_golden goes through write_picture both to replace a golden and to keep a picture that
 * differs. Bodies run in a child hand back only their string, through a pipe; memory they change
 * and gtest failures they record stay in the child.
 */
#include <gtest/gtest.h>

#include "tests/openbios/boot_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/kit/png.h"

namespace qboot {

qtest::ConsoleBootOptions demo_options(bool boot_skip)
{
    qtest::ConsoleBootOptions o;
    o.bios_path = kBiosBin;
    o.disc_path = kDemoCue;
    o.game_exe = kDemoExe;
    o.boot_skip = boot_skip;
    return o;
}

// Compressed (the program's own writer stores the pixels uncompressed, which
// would make every golden picture 230 KB).
bool write_picture(const std::string& path, const qtest::DisplayPicture& p)
{
    return p.width != 0 && qtest::write_png(path, p.rgb.data(), p.width, p.height, 3);
}

::testing::AssertionResult matches_golden(const qtest::DisplayPicture& p, const std::string& name)
{
    const std::string golden = std::string(QUARRIN_GOLDEN_DIR) + "/" + name + ".png";
    const char* update = std::getenv("QUARRIN_UPDATE_GOLDEN");
    // Unset, empty or starting with '0' means compare; "1" rewrites the golden and passes without
    // comparing. An empty picture still fails here, since write_picture refuses width 0.
    if (update && *update && *update != '0') {
        if (!write_picture(golden, p)) return ::testing::AssertionFailure() << "cannot write " << golden;
        return ::testing::AssertionSuccess() << "updated " << golden;
    }
    if (p.width == 0) return ::testing::AssertionFailure() << "nothing is displayed";
    if (!std::filesystem::exists(golden)) return ::testing::AssertionFailure() << golden << " is missing";
    const qtest::Rgba8Image want = qtest::read_png(golden);
    int differ = 0;
    if ((uint32_t)want.width != p.width || (uint32_t)want.height != p.height) {
        // -1 marks a size mismatch, which keeps the pixel loop from indexing a golden of other
        // dimensions.
        differ = -1;
    } else {
        for (uint32_t y = 0; y < p.height; y++)
            for (uint32_t x = 0; x < p.width; x++) {
                const uint8_t* w = want.at((int)x, (int)y);
                // Rows are packed at 3 bytes a pixel: at width 320, x=2, y=1 starts at byte
                // (320+2)*3 = 966. The golden's alpha is not compared.
                const uint8_t* g = &p.rgb[((size_t)y * p.width + x) * 3];
                if (w[0] != g[0] || w[1] != g[1] || w[2] != g[2]) differ++;
            }
    }
    if (differ == 0) return ::testing::AssertionSuccess();
    const std::string kept = (std::filesystem::temp_directory_path() / (name + ".actual.png")).string();
    write_picture(kept, p);
    ::testing::AssertionResult r = ::testing::AssertionFailure();
    if (differ < 0)
        r << "displayed " << p.width << "x" << p.height << ", golden " << want.width << "x" << want.height;
    else
        r << differ << " pixels differ from " << golden;
    return r << " (picture kept as " << kept << ")";
}

std::vector<std::string> in_children(const std::vector<std::function<void(std::string* out)>>& bodies)
{
    struct Child {
        pid_t pid = -1;
        int fd = -1;
    };
    std::vector<Child> children;
    std::vector<std::string> got(bodies.size());
    // Output still buffered at the fork would be copied into each child and printed again by the
    // child's own flush.
    std::fflush(nullptr);
    for (size_t i = 0; i < bodies.size(); i++) {
        int fd[2];
        if (pipe(fd) != 0) {
            got[i] = "pipe failed";
            // The placeholder keeps children[i] in step with bodies[i] and got[i]; its pid of -1
            // makes the collecting loop skip it.
            children.push_back({});
            continue;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            close(fd[0]);
            std::string out;
            bodies[i](&out);
            size_t done = 0;
            while (done < out.size()) {
                const ssize_t n = write(fd[1], out.data() + done, out.size() - done);
                if (n <= 0) break;
                done += (size_t)n;
            }
            close(fd[1]);
            std::fflush(nullptr);
            // _exit skips the exit handlers and static destructors inherited from the parent,
            // hence the flush by hand before it.
            _exit(0);
        }
        // While the parent held a write end, its read loop would never see end of file.
        close(fd[1]);
        if (pid < 0) {
            close(fd[0]);
            got[i] = "fork failed";
            children.push_back({});
            continue;
        }
        children.push_back({pid, fd[0]});
    }
    // All children are already running here. Each pipe is drained before waitpid, because a child
    // blocked on a full pipe would never exit.
    for (size_t i = 0; i < children.size(); i++) {
        if (children[i].pid < 0) continue;
        char buf[4096];
        ssize_t n;
        while ((n = read(children[i].fd, buf, sizeof buf)) > 0) got[i].append(buf, (size_t)n);
        close(children[i].fd);
        int status = 0;
        waitpid(children[i].pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            got[i] = "child failed (status " + std::to_string(status) + ")";
    }
    return got;
}

std::string in_child(const std::function<void(std::string* out)>& body) { return in_children({body})[0]; }

// Returns false, with *out untouched, for a missing file, a non-ELF file or an unknown section.
bool elf_section(const std::string& elf_path, const std::string& name, ElfSection* out)
{
    std::ifstream f(elf_path, std::ios::binary);
    const std::vector<uint8_t> e((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Reads past the end give 0, so a truncated file yields zero fields.
    auto rd32 = [&](size_t o) { return o + 4 <= e.size() ? (uint32_t)e[o] | e[o + 1] << 8 | e[o + 2] << 16 | (uint32_t)e[o + 3] << 24 : 0u; };
    auto rd16 = [&](size_t o) { return o + 2 <= e.size() ? (uint32_t)(e[o] | e[o + 1] << 8) : 0u; };
    if (e.size() < 52 || std::memcmp(e.data(), "\x7f" "ELF", 4) != 0) return false;
    const uint32_t phoff = rd32(28), shoff = rd32(32);
    const uint32_t phentsize = rd16(42), phnum = rd16(44), shentsize = rd16(46), shnum = rd16(48), shstrndx = rd16(50);
    const uint32_t strtab = rd32(shoff + shstrndx * shentsize + 16);
    for (uint32_t i = 0; i < shnum; i++) {
        const size_t sh = shoff + (size_t)i * shentsize;
        const uint32_t nm = rd32(sh);
        if (strtab + nm >= e.size() || std::strcmp((const char*)&e[strtab + nm], name.c_str()) != 0) continue;
        out->addr = rd32(sh + 12);
        out->size = rd32(sh + 20);
        const uint32_t off = rd32(sh + 16);
        out->load = out->addr;
        // The load address comes from the PT_LOAD segment holding the section's file offset:
        // segment offset 0x1000 at physical 0xBFC10000 puts a section at offset 0x1200 at
        // 0xBFC10200. Without such a segment it stays equal to addr.
        for (uint32_t k = 0; k < phnum; k++) {
            const size_t ph = phoff + (size_t)k * phentsize;
            const uint32_t poff = rd32(ph + 4), filesz = rd32(ph + 16);
            if (rd32(ph) == 1 && off >= poff && off < poff + filesz) out->load = rd32(ph + 12) + (off - poff);
        }
        return true;
    }
    return false;
}

}  // namespace qboot
