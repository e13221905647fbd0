// The mod runtime's session state: the package manager opened on the mods
// folder at start-up, the plan committed for the session with its disc
// sector indexes, and the guarded writes of the plan into the game's
// executable, applied when the game's entry is first dispatched and again
// after every savestate load. Until initialisation succeeds every operation
// behaves as if no mods were selected.
#include "mods/mod_runtime.h"

#include "cdrom/iso_reader.h"
#include "cdrom/sha256.h"
#include "mods/derived_disc.h"
#include "mods/dispatch_hooks.h"
#include "mods/image_fingerprint.h"
#include "mods/interp_hooks.h"
#include "mods/mod_package_manager.h"
#include "mods/plugin_context.h"
#include "mods/plugin_registry.h"
#include "mods/runtime_state.h"
#include "mods/selection_rules.h"
#include "platform/private_folder.h"
#include "runtime/dirty_ram.h"
#include "runtime/memory.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <vector>

namespace QuarrinV4 {

namespace fs = std::filesystem;

// The state is built on the first call and lives until the process ends, so the C entry points and
// the C++ operations below all work on the same object, and references to it stay valid.
RuntimeMods& runtime_mods()
{
    static RuntimeMods s;
    return s;
}

// Follows every change of what mod_runtime_on_dispatch tests first.
static void sync_entry_watch(const RuntimeMods& s)
{
    // The watch holds the entry address only while an initialised session still has its writes
    // pending. 0xFFFFFFFF means none: it lies above every address masked with 0x1FFFFFFF, so no
    // masked pc can equal it.
    g_mod_runtime_entry_watch = s.initialized && !s.writes_applied ? s.game_entry : 0xFFFFFFFFu;
}

// The run-time hook tables are filled by plug-in activation; with none
// active every gate stays closed.
void clear_function_entry_hooks() { mod_runtime_clear_hook_tables(); }

// Drops what a commit built but keeps the manager, the game id, the hashes and the stock disc
// path. The sector indexes hold positions in the plan's lists, so they have to be emptied together
// with the plan.
void clear_committed_plan(RuntimeMods& s)
{
    clear_function_entry_hooks();
    s.plan = ModResolution();
    s.last_resolution = ModResolution();
    s.raw_write_index.clear();
    s.user_write_index.clear();
    s.raw_overlay_index.clear();
    s.user_overlay_index.clear();
    s.effective_disc_path.clear();
    clear_disc_appends(s);
    s.writes_applied = s.disc_patches_enabled = s.disc_patches_rejected = false;
    // Must follow the reset of `writes_applied`. If the session is still marked initialised, this
    // arms the watch again.
    sync_entry_watch(s);
    s.last_error.clear();
}

namespace {

RuntimeMods& state() { return runtime_mods(); }

// A default-constructed plan has `ok` false, so an initialised session has no plan in effect until
// its first commit succeeds.
bool plan_in_effect(const RuntimeMods& s) { return s.initialized && s.plan.ok; }

std::string lower_extension(const fs::path& p)
{
    std::string ext = p.extension().string();
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 0x7F can have.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return (char)std::tolower(c); });
    return ext;
}

// --- texture-pack folders ---

std::string pack_folder_name(const std::string& game_id)
{
    std::string name = game_id;
    for (char& c : name) {
        // Everything but ASCII letters, digits, '-' and '_' becomes '_', so the name stays a
        // single path component: "AB/1.2" gives "AB_1_2" and ".." gives "__".
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!keep) c = '_';
    }
    return name.empty() ? "game" : name;
}

bool targets(const ModPackage& pkg, const std::string& game_id)
{
    for (const ModTarget& t : pkg.targets)
        if (t.game_id == game_id || t.game_id == "*") return true;
    return false;
}

// Gives each HD-texture feature with an unbound "pack" folder a default folder named after the
// game. The binding is made only in the manager's memory here; the next successful local commit
// writes it to disk with the other choices.
void prepare_texture_pack_folders(RuntimeMods& s)
{
    const std::string name = pack_folder_name(s.game_id);
    std::vector<std::string> ids;
    // The ids are copied first so that the loop calling the manager's editing method holds no
    // iterator into the catalogue.
    for (const auto& [id, versions] : s.manager.packages) ids.push_back(id);
    for (const std::string& id : ids) {
        const ModPackage* pkg = s.manager.selected_package(id);
        if (!pkg || !targets(*pkg, s.game_id)) continue;
        const std::vector<ModResource>& resources = pkg->resources;
        for (const ModPlugin& plugin : pkg->plugins) {
            if (plugin.id != "psx.hd-textures") continue;
            // A path that is already bound wins, so the player's own folder is never replaced by
            // the default one.
            if (!s.manager.feature_resource_path(id, plugin.feature, "pack").empty()) continue;
            const bool has_pack = std::any_of(resources.begin(), resources.end(), [&](const ModResource& r) {
                return r.feature == plugin.feature && r.id == "pack" && (r.format == "folder" || r.format == "directory");
            });
            if (!has_pack) continue;
            std::error_code ec;
            const fs::path folder = fs::absolute(s.manager.root() / "texture-packs" / name, ec);
            // Each step runs only if the one before it succeeded, and folders that already exist
            // are not an error. A failure is logged and skips this plug-in's binding; start-up
            // goes on.
            if (!ec) fs::create_directories(folder / "replacements", ec);
            if (!ec) fs::create_directories(folder / "dumps", ec);
            if (ec) {
                std::fprintf(stderr, "quarrin: texture pack folder: %s\n", ec.message().c_str());
                continue;
            }
            std::string why;
            if (!s.manager.set_feature_resource_path(id, plugin.feature, "pack", folder, &why))
                std::fprintf(stderr, "quarrin: texture pack folder: %s\n", why.c_str());
        }
    }
}

// --- resource preparation ---

// Where media preparers write: a folder of this user alone (the system's
// temporary folder is shared by every user, who could plant or swap files a
// preparer then trusts).
fs::path imports_folder()
{
    const char* data = std::getenv("XDG_DATA_HOME");
    // A variable that is set but empty counts as unset. With neither variable usable the result is
    // "/.local/share/quarrin/imports".
    if (data && *data) return fs::path(data) / "quarrin" / "imports";
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : "/") / ".local" / "share" / "quarrin" / "imports";
}

// Whether any selected version that targets the game names a preparer.
bool preparer_may_run(const RuntimeMods& s)
{
    for (const auto& [id, versions] : s.manager.packages) {
        const ModPackage* pkg = s.manager.selected_package(id);
        if (pkg && !pkg->prepare.empty() && targets(*pkg, s.game_id)) return true;
    }
    return false;
}

// Made (mode 0700) only when a preparer may run; one that exists must be private.
bool private_imports_folder(const fs::path& folder, std::string& error)
{
    std::error_code ec;
    // The error code is not tested here; a parent that could not be made is left for the open
    // below to report.
    fs::create_directories(folder.parent_path(), ec);
    std::string why;
    // The descriptor serves only as proof that the folder could be opened as private; it is closed
    // at once, and later code works with the path.
    const int fd = Quarrin::open_private_folder(folder.string(), true, &why);
    if (fd < 0) {
        error = "imports folder is not private: " + folder.string();
        return false;
    }
    ::close(fd);
    return true;
}

// --- stock overlay ranges ---

bool hash_stock_chd_range(const fs::path& image, const ModResolution::Overlay& v, std::string& digest,
                          std::string& error)
{
    PS1::ISOReader reader;
    if (!reader.Open(image.string())) {
        error = "cannot open stock CHD range: " + image.string();
        return false;
    }
    const bool raw = v.target == ModPatchTarget::DiscRaw;
    // The overlay's offset counts in its own byte space: whole 2352-byte sectors for disc_raw,
    // 2048 bytes of user data per sector otherwise.
    const uint64_t size = raw ? 2352 : 2048;
    psx_sha256_ctx ctx;
    psx_sha256_init(&ctx);
    uint8_t sector[2352];
    for (uint64_t o = v.offset, n = v.payload.size(); n > 0;) {
        // Splits the range at sector borders. With 2048-byte sectors, offset 5000 and 3000 bytes,
        // the first pass reads sector 2 from byte 904 and takes 1144 bytes; the second reads
        // sector 3 from byte 0 and takes the last 1856.
        const uint64_t lba = o / size, pos = o % size;
        // Compared in 64 bits, before the casts below narrow the sector number.
        if (lba >= reader.GetSectorCount()) {
            error = "overlay expected range exceeds stock CHD";
            return false;
        }
        if (!(raw ? reader.ReadRawSector((uint32_t)lba, sector) : reader.ReadSector((uint32_t)lba, sector))) {
            error = "cannot decode stock CHD overlay range";
            return false;
        }
        const uint64_t take = std::min(size - pos, n);
        psx_sha256_update(&ctx, sector + pos, take);
        o += take;
        n -= take;
    }
    std::vector<uint8_t> out(32);
    psx_sha256_final(&ctx, out.data());
    digest = hex_bytes(out);
    return true;
}

// Hashes the same range from an uncompressed image, where the offset can be turned straight into a
// file position. An empty path from `raw_image_path` means failure.
bool hash_stock_file_range(const fs::path& image, const ModResolution::Overlay& v, std::string& digest,
                           std::string& error)
{
    const fs::path file = raw_image_path(image, &error);
    if (file.empty()) return false;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = "cannot open stock image range: " + file.string();
        return false;
    }
    std::error_code ec;
    const uint64_t file_size = fs::file_size(file, ec);
    if (ec) {
        error = "cannot size stock image: " + file.string();
        return false;
    }
    // The sector layout is judged from the file size alone: a non-empty file of whole 2352-byte
    // units counts as raw sectors. This matters only for disc_user ranges; in other cases the
    // overlay offset is used as the file offset unchanged.
    const bool raw_sectors = file_size != 0 && file_size % 2352 == 0;
    psx_sha256_ctx ctx;
    psx_sha256_init(&ctx);
    std::vector<char> chunk(2048);
    for (uint64_t o = v.offset, n = v.payload.size(); n > 0;) {
        uint64_t at = o, take = n;
        if (v.target == ModPatchTarget::DiscUser && raw_sectors) {
            // User data of a Mode 2 Form 1 sector follows 12 sync, 4 header and 8 subheader bytes.
            const uint64_t pos = o % 2048;
            take = std::min<uint64_t>(2048 - pos, n);
            // User offset 5000 is byte 904 of sector 2, so it is read at 2 * 2352 + 24 + 904 =
            // 5632. `take` stops at the end of that sector's user data, because the bytes after it
            // in the file are not user data.
            at = o / 2048 * 2352 + 24 + pos;
        }
        // Keeps each read within the 2048-byte chunk buffer, also for ranges that need no sector
        // mapping.
        take = std::min<uint64_t>(take, 2048);
        // Testing `at` first keeps the subtraction from wrapping below zero, and subtracting
        // avoids an overflow that `at + take` could have.
        if (at > file_size || take > file_size - at) {
            error = "overlay expected range exceeds stock image";
            return false;
        }
        in.seekg((std::streamoff)at);
        if (!in.read(chunk.data(), (std::streamsize)take)) {
            error = "cannot read stock image overlay range";
            return false;
        }
        psx_sha256_update(&ctx, chunk.data(), take);
        o += take;
        n -= take;
    }
    std::vector<uint8_t> out(32);
    psx_sha256_final(&ctx, out.data());
    digest = hex_bytes(out);
    return true;
}

// Works on the resolution passed in, not on `s.plan`, because the commit calls it before the new
// plan is accepted. Overlays without an expected hash are not checked.
bool check_stock_overlays(RuntimeMods& s, const ModResolution& r)
{
    for (const ModResolution::Overlay& v : r.overlays) {
        if (v.expected_sha256.empty()) continue;
        std::string digest;
        // A CHD is compressed, so its ranges have to go through the sector reader; every other
        // extension is read as a plain file.
        const bool read = lower_extension(s.stock_disc_path) == ".chd"
                              ? hash_stock_chd_range(s.stock_disc_path, v, digest, s.last_error)
                              : hash_stock_file_range(s.stock_disc_path, v, digest, s.last_error);
        if (!read) return false;
        if (digest != v.expected_sha256) {
            s.last_error = v.package_id + "/" + v.feature_id + ": stock overlay range checksum failed";
            return false;
        }
    }
    return true;
}

// Maps sector numbers to positions in `s.plan.writes` and `s.plan.overlays`, so it must run after
// each replacement of the plan. Positions are added in ascending order, which keeps plan order
// within a sector.
void rebuild_sector_indexes(RuntimeMods& s)
{
    s.raw_write_index.clear();
    s.user_write_index.clear();
    s.raw_overlay_index.clear();
    s.user_overlay_index.clear();
    for (uint64_t i = 0; i < s.plan.writes.size(); ++i) {
        const ModResolution::Write& w = s.plan.writes[i];
        // A write is entered once, under the sector that holds its first byte: disc_user location
        // 5000 goes under sector 2. Main_exe writes enter no index.
        if (w.target == ModPatchTarget::DiscRaw) s.raw_write_index[(uint32_t)(w.location / 2352)].push_back(i);
        else if (w.target == ModPatchTarget::DiscUser) s.user_write_index[(uint32_t)(w.location / 2048)].push_back(i);
    }
    for (uint64_t i = 0; i < s.plan.overlays.size(); ++i) {
        const ModResolution::Overlay& v = s.plan.overlays[i];
        // An empty payload has no last byte; the `- 1` below would wrap at offset 0.
        if (v.payload.empty()) continue;
        const bool raw = v.target == ModPatchTarget::DiscRaw;
        const uint64_t size = raw ? 2352 : 2048;
        SectorIndex& index = raw ? s.raw_overlay_index : s.user_overlay_index;
        // An overlay is entered under every sector it touches: 200 bytes at user offset 4000 end
        // at byte 4199, so they go under sectors 1 and 2.
        for (uint64_t lba = v.offset / size; lba <= (v.offset + v.payload.size() - 1) / size; ++lba)
            index[(uint32_t)lba].push_back(i);
    }
}

// --- writes into the executable ---

void apply_main_write(const ModResolution::Write& w)
{
    const uint32_t at = (uint32_t)w.location;
    if (w.fields.empty()) {
        for (size_t i = 0; i < w.replace.size(); ++i) psx_host_write_byte(at + (uint32_t)i, w.replace[i]);
        // The bytes go to the address as the plan gives it, while the range is marked by physical
        // address: 0x80010000 is marked as 0x00010000.
        dirty_ram_mark_executable_range(at & 0x1FFFFFFF, (uint32_t)w.replace.size());
        return;
    }
    // Only the listed fields are written and marked; bytes between them keep what memory holds.
    for (const ModResolution::Write::Field& f : w.fields) {
        const uint32_t base = at + (uint32_t)f.offset;
        for (size_t j = 0; j < f.bytes.size(); ++j) psx_host_write_byte(base + (uint32_t)j, f.bytes[j]);
        dirty_ram_mark_executable_range(base & 0x1FFFFFFF, (uint32_t)f.bytes.size());
    }
}

// Applies every main_exe write; the number applied.
size_t apply_main_writes(const ModResolution& plan)
{
    size_t n = 0;
    // Writes go in plan order, so where two overlap the later one stays.
    for (const ModResolution::Write& w : plan.writes)
        if (w.target == ModPatchTarget::MainExe) {
            apply_main_write(w);
            ++n;
        }
    return n;
}

}  // namespace

// Without an initialised session there is nothing to prepare, which counts as success. The folder
// check comes first and stops the preparers from running if it fails.
bool mod_runtime_prepare_resources(const fs::path& disc, std::string* error)
{
    RuntimeMods& s = state();
    if (!s.initialized) return true;
    const fs::path imports = imports_folder();
    bool ok = !preparer_may_run(s) || private_imports_folder(imports, s.last_error);
    ok = ok && s.manager.prepare_resources(s.game_id, disc, imports, &s.last_error);
    // `error` only receives a copy; the text also stays in `s.last_error`, which the commit relies
    // on when it passes a null pointer here.
    if (!ok && error) *error = s.last_error;
    return ok;
}

// Resets the whole session first and sets `initialized` only at the end, so a scan, state file or
// exception that stops it half way leaves the runtime acting as if no mods were selected.
bool mod_runtime_initialize(const fs::path& mods_dir, const std::string& game_id, uint32_t entry_pc,
                            const fs::path& exe_path, std::string& error)
{
    RuntimeMods& s = state();
    forget_netplay_session();
    // This empties the catalogue that the old plan's package pointers lead into, so the plan has
    // to be cleared right after it.
    s.manager.set_root(fs::path());
    clear_committed_plan(s);
    s.game_id.clear();
    s.exe_sha256.clear();
    s.disc_sha256.clear();
    s.stock_disc_path.clear();
    s.game_entry = 0;
    s.initialized = false;
    // Needed again: `clear_committed_plan` synced the watch while an earlier session could still
    // be marked initialised.
    sync_entry_watch(s);

    try {
        s.manager.set_root(mods_dir);
        s.game_id = game_id;
        // Masked like the pc in `mod_runtime_on_dispatch`, so 0x80010000 and 0xA0010000 both match
        // as 0x00010000.
        s.game_entry = entry_pc & 0x1FFFFFFF;
        // The steps below compare the catalogue with the stored selections, so both must be loaded
        // first.
        if (!s.manager.scan(&s.last_error) || !s.manager.load_state(&s.last_error)) {
            error = s.last_error;
            return false;
        }
        for (const std::string& note : s.manager.notes)
            std::fprintf(stderr, "quarrin: mod manifest ignored: %s\n", note.c_str());
        for (const std::string& id : s.manager.dormant_selections())
            std::printf("quarrin: mod selection kept but inactive: %s is not in this build's mod catalog\n", id.c_str());
        prepare_texture_pack_folders(s);
        // A missing executable hash does not stop start-up: the plan is then resolved with an
        // empty hash and the error text is dropped.
        if (!sha256_file(exe_path, s.exe_sha256, &s.last_error)) {
            s.exe_sha256.clear();
            s.last_error.clear();
        }
    } catch (const std::exception& e) {
        s.last_error = e.what();
        error = s.last_error;
        return false;
    }
    s.initialized = true;
    sync_entry_watch(s);
    return true;
}

// Every step that can fail works on the local `r`; `s.plan` is replaced only after the last of
// them, so a failed commit leaves the previous plan in place. The error text, the last resolution,
// the disc hash and prepared resource paths may still have changed.
bool mod_runtime_commit(const fs::path& disc, std::string& error, bool local)
{
    RuntimeMods& s = state();
    if (!s.initialized) return true;
    auto failed = [&] {
        error = s.last_error;
        return false;
    };
    // The disc is hashed only when its path changes. One that cannot be hashed gets an empty
    // digest, and the commit goes on.
    if (disc != s.stock_disc_path) {
        std::string digest;
        s.disc_sha256 = sha256_file(disc, digest) ? digest : std::string();
        s.stock_disc_path = disc;
    }
    if (!mod_runtime_prepare_resources(disc, nullptr)) return failed();

    ModResolution r = s.manager.resolve(s.game_id, s.exe_sha256, s.disc_sha256, false);
    // Copied before `ok` is tested, so a failed resolution is kept here too.
    s.last_resolution = r;
    for (const ModResolution::ImplicitFeature& f : r.implicit_features)
        std::printf("quarrin: mod feature %s/%s activated implicitly (required by %s/%s)\n", f.package_id.c_str(),
                    f.feature_id.c_str(), f.required_by_package_id.c_str(), f.required_by_feature_id.c_str());
    if (!r.ok) {
        s.last_error.clear();
        for (size_t i = 0; i < r.errors.size(); ++i) s.last_error += (i ? "\n" : "") + r.errors[i];
        return failed();
    }
    if (!local) {
        // A resource passes only with its media loaded and a 64-digit hash, the length of a
        // SHA-256 in hex.
        for (const ModResolution::Resource& res : r.resources)
            if (!res.media || res.sha256.size() != 64) {
                s.last_error = res.package_id + "/" + res.feature_id +
                               ": netplay requires a verified size and SHA-256 for resource " + res.id;
                return failed();
            }
        if (!mod_runtime_verify_session_plan_fp(&s.last_error)) return failed();
    }
    // Runs before a derived disc is built, so a stock image with the wrong bytes is refused before
    // that work starts.
    if (!check_stock_overlays(s, r)) return failed();
    fs::path derived;
    if (!r.derived_discs.empty() && !build_derived_disc(r, s.stock_disc_path, s.manager.root(), derived, s.last_error))
        return failed();
    // Only a local commit stores the choices, and it does so before the switch, so a failed save
    // keeps the old plan.
    if (local && !s.manager.save_state(&s.last_error)) return failed();

    clear_function_entry_hooks();
    // `r` is moved from here and must not be read again; the indexes are built from `s.plan` and
    // so come after.
    s.plan = std::move(r);
    rebuild_sector_indexes(s);
    clear_disc_appends(s);
    s.effective_disc_path = derived;
    // Makes the new plan pending, and the sync then arms the watch for the next dispatch of the
    // entry.
    s.writes_applied = false;
    sync_entry_watch(s);
    s.last_error.clear();
    return true;
}

const std::string& mod_runtime_fingerprint()
{
    // Gives the returned reference something lasting to point at when no plan is in effect.
    static const std::string none;
    const RuntimeMods& s = state();
    return plan_in_effect(s) ? s.plan.fingerprint : none;
}

// Empty unless the last successful commit built a derived disc.
fs::path mod_runtime_effective_disc_path() { return state().effective_disc_path; }

// The pointer leads into the session state, so the next commit or initialisation changes what it
// shows.
const ModResolution* mod_runtime_plan_in_effect()
{
    const RuntimeMods& s = state();
    return plan_in_effect(s) ? &s.plan : nullptr;
}

const ModPackageManager& mod_runtime_manager() { return state().manager; }

}  // namespace QuarrinV4

using QuarrinV4::state;

extern "C" {

uint32_t g_mod_runtime_entry_watch = 0xFFFFFFFFu;

void mod_runtime_on_dispatch(uint32_t pc)
{
    QuarrinV4::RuntimeMods& s = state();
    if (!s.initialized || s.writes_applied || (pc & 0x1FFFFFFF) != s.game_entry) return;
    // Set before the guards, so the entry gets one attempt per commit: a failed guard or an absent
    // plan also closes the watch.
    s.writes_applied = true;
    QuarrinV4::sync_entry_watch(s);
    if (!s.plan.ok) return;
    // Every guard before the first byte is written: the plan goes in whole or not at all.
    for (const QuarrinV4::ModResolution::Write& w : s.plan.writes) {
        if (w.target != QuarrinV4::ModPatchTarget::MainExe) continue;
        for (size_t i = 0; i < w.expected.size(); ++i) {
            const uint32_t at = (uint32_t)w.location + (uint32_t)i;
            if ((uint8_t)psx_read_byte(at) != w.expected[i]) {
                std::fprintf(stderr,
                             "quarrin: mod plan %s rejected at 0x%08X (expected-byte guard failed; booting unmodified)\n",
                             s.plan.fingerprint.c_str(), at);
                return;
            }
        }
    }
    QuarrinV4::apply_main_writes(s.plan);
    if (!s.plan.writes.empty()) std::printf("quarrin: applied mod plan %s\n", s.plan.fingerprint.c_str());
}

void mod_runtime_on_savestate_loaded(void)
{
    using namespace QuarrinV4;
    RuntimeMods& s = state();
    if (!plan_in_effect(s)) return;
    if (!s.writes_applied) {
        // The state may have been saved with the plan applied: a byte the plan
        // itself puts there passes the guard too.
        std::map<uint32_t, uint8_t> final_bytes;
        // All final bytes are gathered before any guard is tested, in the order the writes are
        // applied, so a later write's byte replaces an earlier one at the same address.
        for (const ModResolution::Write& w : s.plan.writes) {
            if (w.target != ModPatchTarget::MainExe) continue;
            const uint32_t at = (uint32_t)w.location;
            if (w.fields.empty())
                for (size_t i = 0; i < w.replace.size(); ++i) final_bytes[at + (uint32_t)i] = w.replace[i];
            for (const ModResolution::Write::Field& f : w.fields)
                for (size_t j = 0; j < f.bytes.size(); ++j) final_bytes[at + (uint32_t)(f.offset + j)] = f.bytes[j];
        }
        for (const ModResolution::Write& w : s.plan.writes) {
            if (w.target != ModPatchTarget::MainExe) continue;
            for (size_t i = 0; i < w.expected.size(); ++i) {
                const uint32_t at = (uint32_t)w.location + (uint32_t)i;
                const uint8_t b = (uint8_t)psx_read_byte(at);
                auto f = final_bytes.find(at);
                // With expected byte 0x10 and planned byte 0x20, memory holding either passes and
                // 0x30 rejects the plan. The return comes before any write, so memory stays as
                // loaded, the plug-ins are not called and the writes stay pending.
                if (b == w.expected[i] || (f != final_bytes.end() && f->second == b)) continue;
                std::fprintf(stderr,
                             "quarrin: mod plan %s rejected after savestate restore at 0x%08X (expected-byte guard "
                             "failed)\n",
                             s.plan.fingerprint.c_str(), at);
                return;
            }
        }
    }
    const size_t applied = apply_main_writes(s.plan);
    // Set only once the bytes are in; the sync then closes the watch, so the entry's next dispatch
    // does not apply the plan again.
    s.writes_applied = true;
    sync_entry_watch(s);
    // Plug-ins are called after the writes, so they see patched memory, and they are called even
    // when the plan has no main_exe write.
    for (const ModResolution::Plugin& p : s.plan.plugins)
        call_plugin(p, nullptr, [&] { mod_invoke_savestate_plugin(p.id); });
    if (applied) std::printf("quarrin: reapplied mod plan %s after savestate restore\n", s.plan.fingerprint.c_str());
}

// Only raises the flag, whether or not a session is initialised. A commit leaves it as it is;
// `clear_committed_plan` lowers it.
void mod_runtime_enable_disc_patches(void) { state().disc_patches_enabled = true; }

}
