/*
 * Builds throwaway cache trees on disk, with guest RAM to match, so tests can run the real loader
 * on them. Data flows one way: fill_fixture_ram writes code words, fixture_fns takes CRCs of those
 * bytes, manifest prints them and place puts the text beside a copied library. RAM must therefore
 * be filled before the CRCs are taken, and a refill with another salt makes earlier manifests
 * stale. Log lines gather in one file-level vector, which the Cache constructor empties.
 */
#include "tests/overlay/cache_kit.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cdrom/crc32.h"
#include "overlay/overlay_module_abi.h"
#include "platform/host.h"
#include "runtime/memory.h"
#include "tests/kit/guest_memory.h"

extern "C" {
int qovl_fixture_calls = 0;
}

namespace qcache {

namespace {
std::vector<std::string> s_lines;
void sink(const char* line) { s_lines.push_back(line); }
}  // namespace

std::string fixture(const std::string& variant)
{
    return std::string(QOVL_FIXTURE_DIR "/fx_") + variant + QUARRIN_HOST_MODULE_SUFFIX;
}

std::string tag(uint32_t h)
{
    char t[64];
    std::snprintf(t, sizeof t, "cg%d_%08x_gc%08x_f%u", OVERLAY_CODEGEN_VERSION, OVERLAY_CODEGEN_HASH, h,
                  OVERLAY_MODULE_FLAVOR);
    return t;
}

std::string tier_dir(const std::string& root, int tier, const std::string& seg, uint32_t h)
{
    std::string d = root + "/" + kGame + "/" + (tier ? "tcc" : "gcc") + "/" + QUARRIN_HOST_PLATFORM_TAG + "/" + tag(h);
    return seg.empty() ? d : d + "/" + seg;
}

void make_dirs(const std::string& path)
{
    // Starts at 1 so a leading slash never yields an empty name. Results are ignored, so folders
    // that exist already are fine and keep their mode.
    for (size_t p = 1; p <= path.size(); p++)
        if (p == path.size() || path[p] == '/') mkdir(path.substr(0, p).c_str(), 0700);
}

void copy_file(const std::string& from, const std::string& to, unsigned mode)
{
    qtest::write_file(to, qtest::read_file(from));
    chmod(to.c_str(), mode);
}

uint32_t ram_crc(const std::vector<std::pair<uint32_t, uint32_t>>& ranges)
{
    uint32_t c = 0xFFFFFFFFu;
    // The mask drops the segment bits: 0x80100000 reads RAM offset 0x100000. One CRC runs through
    // the ranges, so their order matters.
    for (const auto& r : ranges) c = crc32_update(c, g_psx_ram + (r.first & 0x1FFFFFFFu), r.second);
    return ~c;
}

std::string manifest(const std::vector<Fn>& fns, const std::string& pair, uint32_t segment)
{
    std::string t = "# quarrin overlay provenance hosted-v1\n";
    char line[64];
    if (segment != 0x80000000u) {
        std::snprintf(line, sizeof line, "S %08X\n", segment);
        t += line;
    }
    if (!pair.empty()) t += "P " + pair + "\n";
    for (const Fn& f : fns) {
        std::snprintf(line, sizeof line, "F %08X %08X\n", f.entry, f.crc);
        t += line;
        for (const auto& r : f.ranges) {
            std::snprintf(line, sizeof line, "R %08X %08X\n", r.first, r.second);
            t += line;
        }
    }
    return t;
}

std::vector<Fn> fixture_fns(int n, uint32_t segment)
{
    std::vector<Fn> out;
    for (int k = 0; k < n; k++) {
        const uint32_t a = 0x00100000u + 0x10u * (uint32_t)k;
        // Only the entry carries the segment: with 0xA0000000 and k = 1 it is 0xA0100010, while
        // the range stays at 0x80100010.
        Fn f{segment | a, {{0x80000000u | a, 0x10}}, 0};
        f.crc = ram_crc(f.ranges);
        out.push_back(f);
    }
    return out;
}

void fill_fixture_ram(uint32_t salt)
{
    for (uint32_t o = 0; o < 0x800; o += 4) {
        const uint32_t w = 0x24020000u | ((o / 4 + salt) & 0xFFFF);  // addiu v0, zero, n
        std::memcpy(g_psx_ram + 0x100000 + o, &w, 4);
    }
}

std::string manifest_path(const std::string& lib)
{
    return lib.substr(0, lib.size() - std::strlen(QUARRIN_HOST_MODULE_SUFFIX)) + ".ranges";
}

std::string place(const std::string& dir, const std::string& name, const std::string& lib, const std::string& text)
{
    make_dirs(dir);
    const std::string path = dir + "/" + name;
    copy_file(lib, path);
    if (!text.empty()) {
        qtest::write_file(manifest_path(path), text);
        // The mode is set outright because the loader refuses a manifest that others can write.
        chmod(manifest_path(path).c_str(), 0644);
    }
    return path;
}

void collect_log()
{
    s_lines.clear();
    overlay_loader_set_log_sink(sink);
}
std::vector<std::string>& log_lines() { return s_lines; }
bool logged(const std::string& line)
{
    for (const std::string& l : s_lines)
        if (l == line) return true;
    return false;
}
std::string log_text()
{
    std::string t;
    for (const std::string& l : s_lines) t += l + "\n";
    return t;
}

Cache::Cache()
{
    char real[4096];
    root = realpath(tmp.path().c_str(), real) ? std::string(real) + "/cache" : tmp.path() + "/cache";
    make_dirs(root);
    // Must precede init, or queued image loads would run beside the test; the warm-up tests unset
    // it again.
    setenv("PSX_OVERLAY_IMAGE_WARM", "0", 1);
    qtest::boot_memory(tmp);
    fill_fixture_ram();
    qovl_fixture_calls = 0;
    collect_log();
}

}  // namespace qcache
