/*
 * Gets from a BIOS name to an activated back end. resolve_bios_path yields a path;
 * validate_bios_for_launch then has bios_backend_for_file measure and hash the file and look it up
 * in the registry. Without a registry match, the same length and CRC-32 decide whether a module
 * may be built, and otherwise the player sees a message listing bios_accepted_images.
 * s_bios_exe_dir must be set before module support is asked for, because an empty one counts as no
 * support.
 */
#include "frontend/bios_select.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <vector>

#include "cdrom/crc32.h"
#include "config/host_path.h"
#include "frontend/bios_rom_name.h"
#include "frontend/frontend_state.h"
#include "frontend/runtime_files.h"
#include "overlay/bios_module.h"

namespace fs = std::filesystem;

const char* const psx_expected_bios_label = "SCPH1001.BIN";

namespace {

bool exists_quiet(const fs::path& p)
{
    std::error_code ec;
    return fs::exists(p, ec);
}

fs::path absolute_or_same(const fs::path& p)
{
    if (QuarrinV4::host_path_is_absolute(p)) return p;
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    return ec ? p : a;
}

const char* exe_dir_text() { return s_bios_exe_dir.empty() ? nullptr : s_bios_exe_dir.c_str(); }

bool modules_buildable() { return !s_bios_exe_dir.empty() && psx_bios_module_supported(s_bios_exe_dir.c_str()); }

}  // namespace

fs::path resolve_bios_path(const char* spec_text, const char* argv0)
{
    if (!spec_text || !*spec_text) return {};
    const fs::path spec(spec_text);
    if (exists_quiet(spec)) return absolute_or_same(spec);
    // resolve_bios_rom hands back its argument when it finds no image, so inequality means a file
    // of the same model was found.
    const fs::path by_model = QuarrinV4::resolve_bios_rom(spec);
    if (by_model != spec) return absolute_or_same(by_model);
    if (QuarrinV4::host_path_is_absolute(spec)) return spec;

    const fs::path exe = exe_dir_from_argv(argv0);
    const fs::path up = find_upward(exe, spec);
    if (!up.empty()) return up / spec;
    // Repeats the model search in the executable's folder and then in each parent. A root path is
    // its own parent, so the break on an unchanged parent is what ends the walk.
    for (fs::path d = absolute_or_same(exe);; d = d.parent_path()) {
        const fs::path joined = d / spec;
        const fs::path cand = QuarrinV4::resolve_bios_rom(joined);
        if (cand != joined && exists_quiet(cand)) return cand;
        if (d.parent_path().empty() || d.parent_path() == d) break;
    }
    const fs::path fallback = fs::path("quarrin-v4") / spec;
    const fs::path fb_dir = find_upward(exe, fallback);
    if (!fb_dir.empty()) return fb_dir / fallback;
    return spec;
}

const PsxBiosBackend* bios_backend_for_file(const fs::path& path, uint32_t* crc_out, uint64_t* length_out)
{
    // Opening at the end makes tellg return the size.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return nullptr;
    const std::streamoff end = in.tellg();
    // Covers an empty file and a failed tellg, which gives -1; crc_out is left untouched here.
    if (end <= 0) {
        if (length_out) *length_out = 0;
        return nullptr;
    }
    const uint64_t length = (uint64_t)end;
    if (length_out) *length_out = length;
    // Read in pieces: a large file given by mistake costs no more memory than a ROM.
    in.seekg(0);
    std::vector<char> piece(1u << 16);
    // The running state starts as all ones and is inverted after the last piece, as CRC-32
    // requires; the pieces must be fed in file order.
    uint32_t state = 0xFFFFFFFFu;
    uint64_t got = 0;
    while (got < length) {
        const std::streamsize want = (std::streamsize)std::min<uint64_t>(piece.size(), length - got);
        in.read(piece.data(), want);
        // A file that shrinks or fails midway matches nothing; its length is already stored but
        // its CRC-32 is not.
        if (in.gcount() != want) return nullptr;
        state = crc32_update(state, piece.data(), (uint64_t)want);
        got += (uint64_t)want;
    }
    const uint32_t crc = ~state;
    if (crc_out) *crc_out = crc;
    psx_bios_registry_seeded_count();  // the registry is seeded on first use
    for (uint32_t i = 0; i < psx_bios_registry_count; i++) {
        const PsxBiosBackend* b = psx_bios_registry[i];
        if (b && b->image && b->image->size == length && b->image->crc32 == crc) return b;
    }
    return nullptr;
}

std::string bios_accepted_images()
{
    std::string text;
    psx_bios_registry_seeded_count();
    for (uint32_t i = 0; i < psx_bios_registry_count; i++) {
        const PsxBiosBackend* b = psx_bios_registry[i];
        // Bundled images are left out, so a build with only those and no module support reaches
        // the closing text below.
        if (!b || !b->image || b->image->bundled) continue;
        if (!text.empty()) text += ", ";
        text += b->image->image_id ? b->image->image_id : "?";
        text += " (" + std::to_string(b->image->size / 1024) + " KB)";
    }
    if (modules_buildable()) {
        static const char* const kKnown[] = {"SCPH-1001", "SCPH-5500", "SCPH-5501", "SCPH-5552"};
        for (const char* label : kKnown) {
            // Skips a model the registry already listed, found by its label in the text so far.
            if (text.find(label) != std::string::npos) continue;
            if (!text.empty()) text += ", ";
            text += std::string(label) + " (" + std::to_string(524288 / 1024) + " KB, built on first use)";
        }
    }
    if (text.empty()) text = "(this build ships its own BIOS)";
    return text;
}

bool validate_bios_for_launch(const fs::path& path)
{
    uint32_t crc = 0;
    uint64_t length = 0;
    if (const PsxBiosBackend* b = bios_backend_for_file(path, &crc, &length)) return psx_bios_activate(b) != 0;

    // crc and length were filled by the failed lookup and stay 0 when the file could not be
    // opened.
    const char* known = modules_buildable() ? psx_bios_module_known_id(crc, length) : nullptr;
    if (known) {
        const std::string image = path.string();
        // Reported before the acquire call, since that may spend a minute compiling; a cached
        // module needs no notice.
        if (!psx_bios_module_is_cached(image.c_str(), exe_dir_text())) {
            const std::string msg = std::string(known) +
                                    " is not part of this build, so it will be compiled from your own image now. "
                                    "This happens once and can take a minute; the game starts when it finishes.";
            launcher_report(LauncherIcon::Information, "Preparing your BIOS", msg.c_str());
        }
        // Zeroed so that the message below stays a valid string if no error text is written.
        char error[256] = {};
        if (const PsxBiosBackend* b = psx_bios_module_acquire(image.c_str(), exe_dir_text(), 1, error, sizeof error))
            return psx_bios_activate(b) != 0;
        const std::string msg = std::string("Could not build a backend for this BIOS: ") + error +
                                "\n\nSee the log beside the executable. Clear the BIOS field to play on the bundled "
                                "OpenBIOS.";
        launcher_report(LauncherIcon::Warning, "BIOS Not Prepared", msg.c_str());
        return false;
    }

    char msg[512];
    std::snprintf(msg, sizeof msg,
                  "That BIOS (%llu bytes, CRC32 %08X) is not an image this build was compiled from.\n\n"
                  "This build accepts: %s\n\n"
                  "The compiled-in code would execute against mismatched data and crash.",
                  (unsigned long long)length, crc, bios_accepted_images().c_str());
    launcher_report(LauncherIcon::Warning, "BIOS Mismatch", msg);
    return false;
}
