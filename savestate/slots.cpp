// The slot store (folders, file names, thumbnails, the one-time move of older
// files), the request queue and the safe-point executor.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cdrom/cdrom.h"
#include "frontend/frontend_services.h"
#include "frontend/netplay.h"
#include "gpu/gpu.h"
#include "mods/guest_calls.h"
#include "platform/atomic_file.h"
#include "runtime/cpu_state.h"
#include "runtime/cycles.h"
#include "runtime/dispatch.h"
#include "runtime/exception.h"
#include "runtime/interrupts.h"
#include "runtime/le_bytes.h"
#include "runtime/scheduler.h"
#include "savestate/boot_state.h"
#include "savestate/disc_scope.h"
#include "savestate/rollback.h"
#include "savestate/savestate.h"

namespace {

// Its presence in the root ends the move of older files, so deleting it makes the next
// savestate_configure with a BIOS token scan the root again.
constexpr const char* kFlagFile = ".pst_bios_isolated";
constexpr size_t kPathMax = 1024;

// --- Store configuration ---
bool s_configured = false;
// Both values go into every state this file saves and are passed to the loader and the
// compatibility check. The entry PC is also part of each slot's file name.
uint32_t s_bios_checksum = 0, s_entry_pc = 0;
// s_root and s_bios_token stay empty when savestate_configure gets no token; s_dir alone decides
// where slot files go, and empty means the working directory.
std::string s_root, s_bios_token, s_dir;
uint32_t s_openbios_wordsum = 0;
int s_disc_scope = 0;
// Sized for the largest int: "_disc2147483647" is 15 characters plus the terminating zero. Empty
// means names carry no disc part.
char s_disc_token[16] = "";

// --- Requests and results ---
int s_save_pending = -1, s_load_pending = -1;
// A malloc'd copy owned by this file. While it is set, run_load takes its bytes instead of the
// slot file.
uint8_t* s_load_blob = nullptr;
size_t s_load_blob_len = 0;
// The slot whose save is being put off, and when that began. A value other than the pending slot
// makes run_save start a new wait.
int s_save_defer_slot = -1;
double s_save_defer_t0 = 0;
// Goes up by one for each finished request, good or bad, so a poller sees a result by comparing it
// with the number it read before.
uint32_t s_status_generation = 0;
bool s_status_pending = false;
int s_status_last_ok = 0;
bool s_status_last_load = false;
int s_status_last_slot = -1;
bool s_save_failed = false, s_load_failed = false, s_load_completed = false;
uint32_t s_last_save_pc = 0;

// --- Folders and names ---

// Creates every folder along the path; existing ones are no error.
void ensure_dir(const std::string& path)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p.empty()) return;
    // Starts at 1 so that a leading slash does not ask for an empty name. "a/b/c" makes "a" and
    // "a/b" here and "a/b/c" after the loop. Errors are not reported; a folder that could not be
    // made shows up when a file is written there.
    for (size_t i = 1; i < p.size(); i++)
        if (p[i] == '/') mkdir(p.substr(0, i).c_str(), 0755);
    mkdir(p.c_str(), 0755);
}

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// "state_", 1-8 hex digits, then `rest` exactly (e.g. "_slot", two digits, ".pst").
bool legacy_slot_name(const char* name)
{
    if (std::strncmp(name, "state_", 6) != 0) return false;
    const char* p = name + 6;
    int digits = 0;
    while (std::isxdigit((unsigned char)p[digits]) && digits < 9) digits++;
    if (digits < 1 || digits > 8) return false;
    p += digits;
    // "state_80010000_slot03.pst" passes; "state_80010000_disc1_slot03.pst" does not, since
    // "_slot" must follow the digits at once. Each test runs only if the one before it held, so a
    // short name is not read past its end.
    return std::strncmp(p, "_slot", 5) == 0 && std::isdigit((unsigned char)p[5]) &&
           std::isdigit((unsigned char)p[6]) && std::strcmp(p + 7, ".pst") == 0;
}

bool regular_entry(const std::string& dir, const dirent* e)
{
    // Only directories are turned away. Some file systems give no type in the directory entry
    // (DT_UNKNOWN), and then stat has to decide.
    if (e->d_type == DT_DIR) return false;
    if (e->d_type != DT_UNKNOWN) return true;
    struct stat st;
    return stat((dir + "/" + e->d_name).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The family an older file belongs to: "openbios" when its header names the
// built-in image's checksum, else "scph1001".
const char* family_of(const std::string& path)
{
    uint8_t h[12] = {};
    FILE* f = std::fopen(path.c_str(), "rb");
    // A file shorter than the 12 header bytes leaves whole false; the zeroed array keeps the reads
    // below defined in that case, and the result is "scph1001".
    const bool whole = f && std::fread(h, 1, sizeof h, f) == sizeof h;
    if (f) std::fclose(f);
    psxle::Reader r{h};
    const uint32_t magic = r.u32(), version = r.u32(), bios = r.u32();
    const bool header = whole && magic == BOOT_STATE_MAGIC && version >= BOOT_STATE_OLDEST_VERSION &&
                        version <= BOOT_STATE_VERSION;
    // A checksum of 0 means the built-in image is unknown, so no file can be matched to it.
    return header && s_openbios_wordsum != 0 && bios == s_openbios_wordsum ? "openbios" : "scph1001";
}

// Moves a file without ever replacing one (rename would replace silently).
bool move_no_replace(const std::string& from, const std::string& to)
{
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    // Only "flag or call not supported" leads on to the hard link. Any other error, such as the
    // target already existing, is a real refusal.
    if (errno != EINVAL && errno != ENOSYS) return false;
    // File systems without the flag: a hard link fails on an existing name.
    if (link(from.c_str(), to.c_str()) != 0) return false;
    // Until this line both names point at the same file, so an interruption between the two steps
    // loses no data.
    unlink(from.c_str());
    return true;
}

// Once per root: older slot files directly in the root move into the family
// folders.
void migrate_legacy_files()
{
    const std::string flag = s_root + "/" + kFlagFile;
    if (exists(flag)) return;
    ensure_dir(s_root);
    int moved = 0, skipped = 0;
    if (DIR* d = opendir(s_root.c_str())) {
        while (const dirent* e = readdir(d)) {
            if (!legacy_slot_name(e->d_name) || !regular_entry(s_root, e)) continue;
            const std::string from = s_root + "/" + e->d_name;
            const std::string folder = s_root + "/" + family_of(from);
            ensure_dir(folder);
            const std::string to = folder + "/" + e->d_name;
            if (!exists(to) && move_no_replace(from, to)) moved++;
            else skipped++;
        }
        closedir(d);
    }
    char text[96];
    std::snprintf(text, sizeof text, "quarrin-pst-bios-isolated-v1\nmoved=%d\nskipped=%d\n", moved, skipped);
    // Written after the scan whatever the counts are, so skipped files are not tried again at the
    // next start. A run cut short before this line scans again, and the files it had already moved
    // are no longer in the root.
    Quarrin::atomic_write_file(flag, std::string(text));
    if (moved > 0 || skipped > 0)
        std::printf("quarrin: savestate BIOS isolate — migrated %d legacy .pst (skipped %d) under %s\n", moved, skipped,
                    s_root.c_str());
}

// Slot files of this game named without a disc token: not used on a
// multi-disc set, where nothing says which disc they were taken on.
void report_unscoped_files()
{
    if (!s_disc_token[0]) return;
    char prefix[32];
    // legacy_slot_name accepts only names without a disc part, so together with this prefix the
    // count covers this game's files that slot_file would not produce while a disc token is set.
    std::snprintf(prefix, sizeof prefix, "state_%08X_slot", s_entry_pc);
    int count = 0;
    if (DIR* d = opendir(s_dir.empty() ? "." : s_dir.c_str())) {
        while (const dirent* e = readdir(d))
            if (legacy_slot_name(e->d_name) && std::strncmp(e->d_name, prefix, std::strlen(prefix)) == 0) count++;
        closedir(d);
    }
    if (count > 0)
        std::printf("quarrin: %d savestate(s) in %s predate per-disc naming and are not listed; nothing in them says "
                    "which disc they were taken on, so rename with the disc token to use one.\n",
                    count, s_dir.empty() ? "." : s_dir.c_str());
}

bool slot_ok(int slot) { return slot >= 0 && slot < SAVESTATE_SLOTS; }

// A slot's file name with the given extension; false when it does not fit.
bool slot_file(int slot, const char* ext, char* buffer, size_t size)
{
    if (!slot_ok(slot) || !buffer || size == 0 || !s_configured) return false;
    // With folder "saves/openbios", entry PC 0x80010000, disc 2 and slot 3 this gives
    // "saves/openbios/state_80010000_disc2_slot03.pst".
    const int n = std::snprintf(buffer, size, "%s%sstate_%08X%s_slot%02d.%s", s_dir.c_str(), s_dir.empty() ? "" : "/",
                                s_entry_pc, s_disc_token, slot, ext);
    // snprintf returns the length without the terminating zero, so n equal to size already means a
    // cut name. The buffer is emptied so that a shortened path cannot be opened by mistake.
    if (n < 0 || (size_t)n >= size) {
        buffer[0] = 0;
        return false;
    }
    return true;
}

// What saves cut short by a kill left beside this game's slot files.
void remove_stale_slot_temporaries()
{
    char path[kPathMax];
    // Covers just the names slot_file builds from the current folder, entry PC and disc token;
    // leftovers of other games stay.
    for (int slot = 0; slot < SAVESTATE_SLOTS; slot++)
        for (const char* ext : {"pst", "thumb"})
            if (slot_file(slot, ext, path, sizeof path)) Quarrin::remove_stale_temporaries(path);
}

// A regular file of 1 byte or more.
bool nonempty_file(const char* path, struct stat* out)
{
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return false;
    if (out) *out = st;
    // A file that cannot be read counts as absent, so the slot is shown as empty rather than
    // failing later on opening.
    return access(path, R_OK) == 0;
}

// --- Requests ---

bool netplay_refuses()
{
    if (!psx_netplay_active()) return false;
    std::fprintf(stderr, psx_netplay_is_host() ? "savestate: during netplay use host Shift+F / F (synced path)\n"
                                               : "savestate: netplay guest cannot save/load (host-only)\n");
    return true;
}

// A return of 1 only means the save is queued. The work is done by a later savestate_poll, and the
// outcome is found through the status, the take functions or the frontend notification.
int request_save_inner(int slot)
{
    if (!s_configured) {
        std::fprintf(stderr, "savestate: not configured\n");
        psx_frontend_on_savestate_refused(0, slot, "Save states are not available yet");
        return 0;
    }
    if (!slot_ok(slot)) return 0;
    s_save_failed = false;
    s_last_save_pc = 0;
    // Forgets an earlier wait, so asking again for the same slot gets the full SAVESTATE_DEFER_MS
    // and not what was left of it.
    s_save_defer_slot = -1;
    s_save_pending = slot;
    s_status_pending = true;
    s_status_last_load = false;
    s_status_last_slot = slot;
    return 1;
}

int request_load_inner(int slot)
{
    if (!s_configured) {
        std::fprintf(stderr, "savestate: not configured\n");
        psx_frontend_on_savestate_refused(1, slot, "Save states are not available yet");
        return 0;
    }
    if (!slot_ok(slot)) return 0;
    // Checked at request time because run_load ends in psx_scheduler_resume_at, which needs that
    // scheduler.
    if (!psx_hle_scheduler_enabled()) {
        std::fprintf(stderr, "savestate: load requires the HLE scheduler (default); PSX_HLE_SCHEDULER=0 run cannot "
                             "load states.\n");
        psx_frontend_on_savestate_refused(1, slot, "Cannot load: this run uses the legacy thread scheduler");
        return 0;
    }
    s_load_failed = false;
    s_load_completed = false;
    s_load_pending = slot;
    s_status_pending = true;
    s_status_last_load = true;
    s_status_last_slot = slot;
    return 1;
}

// Freeing and clearing go together: a non-null pointer is what tells run_load to use the blob.
void drop_blob()
{
    std::free(s_load_blob);
    s_load_blob = nullptr;
    s_load_blob_len = 0;
}

// A request that ended: the status and the generation.
void finish(int ok)
{
    s_status_pending = false;
    s_status_last_ok = ok;
    s_status_generation++;
}

// --- The executor ---

// The save half: false while the save is deferred (nothing else runs then).
bool run_save(CPUState* ctx, uint32_t hint)
{
    const int slot = s_save_pending;
    const int32_t site = psx_irq_resume_context_snapshot_site();
    const uint32_t compiled = psx_compiled_irq_resume_pc(), last = psx_last_irq_check_pc();
    const uint32_t sticky = psx_netplay_rb_sticky_bb_pc(), ra = ctx->gpr[PSX_REG_RA];
    // May differ from the hint: it is the first usable address among several, or 0 when there is
    // none.
    const uint32_t resume = savestate_pick_resume_pc(ctx, hint);
    const int safe = psx_irq_resume_context_snapshot_safe_at(resume);
    // Compares without the top three address bits, so 0x00010000, 0x80010000 and 0xA0010000 count
    // as the same place.
    const bool match = ctx->pc != 0 && (ctx->pc & 0x1FFFFFFFu) == (resume & 0x1FFFFFFFu);

    // A hint vouches for the caller's position. Without one, the chosen PC must be where the CPU
    // really is: with hint 0 and ctx->pc 0, a usable return address is picked as resume but the
    // save still waits.
    if (!(resume && safe && (hint || match))) {
        const double now = boot_state_mono_ms();
        const char* fields = "no safe resume PC (hint=0x%08X cpu=0x%08X compiled=0x%08X last=0x%08X sticky=0x%08X "
                             "ra=0x%08X safe=%d site=%d)\n";
        char detail[192];
        std::snprintf(detail, sizeof detail, fields, hint, ctx->pc, compiled, last, sticky, ra, safe, site);
        // The first refused poll only notes the time and logs once; later polls return quietly
        // until the limit has passed. The slot stays pending meanwhile, which also holds back a
        // queued load.
        if (s_save_defer_slot != slot) {
            s_save_defer_slot = slot;
            s_save_defer_t0 = now;
            std::fprintf(stderr, "savestate: deferring slot %d — %s", slot, detail);
            return false;
        }
        // Giving up ends the request as a failure, so a guest that never reaches a fitting point
        // cannot keep savestate_pending at 1 for ever.
        if (now - s_save_defer_t0 < (double)SAVESTATE_DEFER_MS) return false;
        s_save_pending = -1;
        s_save_defer_slot = -1;
        s_last_save_pc = 0;
        s_save_failed = true;
        finish(0);
        std::fprintf(stderr, "savestate: SAVE FAILED slot %d — %s", slot, detail);
        psx_frontend_on_savestate_notify(0, slot, 0);
        return true;
    }

    s_save_pending = -1;
    s_save_defer_slot = -1;
    if (hint == 0) std::fprintf(stderr, "savestate: slot %d resume_pc was 0 — using fallback pc=0x%08X\n", slot, resume);
    char path[kPathMax];
    int ok = 0;
    const bool named = slot_file(slot, "pst", path, sizeof path);
    if (named) {
        // The resume PC goes into a copy, so the running CPU keeps its own PC and carries on
        // unchanged after the save.
        CPUState copy = *ctx;
        copy.pc = resume;
        ensure_dir(s_dir);
        ok = boot_state_save(&copy, s_bios_checksum, s_entry_pc, path);
    }
    s_last_save_pc = ok ? resume : 0;
    s_save_failed = !ok;
    // Taken only after the state was written, so a failed save leaves the slot's existing picture
    // alone. Its result is not looked at: a missing thumbnail does not make the save fail.
    if (ok) savestate_capture_thumb(slot);
    finish(ok);
    if (named)
        std::fprintf(stderr, "savestate: %s slot %d @ pc=0x%08X -> %s\n", ok ? "SAVED" : "SAVE FAILED", slot, resume,
                     path);
    psx_frontend_on_savestate_notify(0, slot, ok);
    return true;
}

// Takes over the rollback buffer and frees it; null is fine. Any restoring from it has to be done
// before this call.
void load_failed(int slot, uint8_t* rollback)
{
    s_load_failed = true;
    psx_frontend_on_savestate_notify(1, slot, 0);
    std::free(rollback);
    finish(0);
}

// The load half. No object with a destructor lives here: a good load leaves
// through the scheduler's jump buffer.
void run_load(CPUState* ctx)
{
    const int slot = s_load_pending;
    // Cleared before any work, because a good load does not return here and would otherwise be run
    // again at the next poll.
    s_load_pending = -1;
    const double t0 = boot_state_mono_ms();

    // The machine as it is now, to undo a load that cannot be finished.
    uint8_t* rollback = nullptr;
    size_t rollback_len = 0;
    // A missing buffer does not stop the load. It only means there is nothing to go back to, which
    // is why each use below tests the pointer.
    boot_state_save_buffer_raw(ctx, s_bios_checksum, s_entry_pc, &rollback, &rollback_len);

    const bool blob = s_load_blob != nullptr;
    const char* tag = blob ? " [blob]" : "";
    int partly = 0, ok = 0;
    if (blob) {
        ok = boot_state_load_buffer_ex(s_load_blob, s_load_blob_len, s_bios_checksum, s_entry_pc, ctx, &partly);
        if (!ok)
            std::fprintf(stderr, "savestate: LOAD FAILED blob (%zu bytes, entry=%08X)\n", s_load_blob_len, s_entry_pc);
        // Dropped after good and bad loads alike, so the bytes serve one request and the next one
        // can read a slot file.
        drop_blob();
    } else {
        char path[kPathMax];
        if (slot_file(slot, "pst", path, sizeof path)) {
            ok = boot_state_load_ex(path, s_bios_checksum, s_entry_pc, ctx, &partly);
            if (!ok) std::fprintf(stderr, "savestate: LOAD FAILED slot %d %s\n", slot, path);
        } else {
            std::fprintf(stderr, "savestate: LOAD FAILED slot %d (no path)\n", slot);
        }
    }
    const double t_loaded = boot_state_mono_ms();
    if (!ok) {
        // partly stays 0 when the image was refused before anything was applied; the machine is
        // then untouched and needs no restoring.
        if (partly) {
            // A device refused a section the validation had passed: the
            // sections before it are in; put the machine back as it was.
            const int back = rollback && boot_state_load_buffer(rollback, rollback_len, s_bios_checksum, s_entry_pc, ctx);
            std::fprintf(stderr, back ? "savestate: slot %d was partly applied — restored the state from before the "
                                        "load%s\n"
                                      : "savestate: slot %d was partly applied and the state from before the load "
                                        "could not be restored%s\n",
                         slot, tag);
        }
        load_failed(slot, rollback);
        return;
    }

    const uint32_t pc = ctx->pc;
    // The PC comes from the loaded image, so it can only be judged once the load has replaced the
    // machine. A refusal here therefore restores the rollback without asking partly.
    if (!savestate_resume_pc_usable(pc)) {
        std::fprintf(stderr, "savestate: LOAD FAILED slot %d — resume pc=0x%08X (null/undispatchable)%s\n", slot, pc,
                     tag);
        if (rollback) boot_state_load_buffer(rollback, rollback_len, s_bios_checksum, s_entry_pc, ctx);
        load_failed(slot, rollback);
        return;
    }
    // Has to be freed here: the jump at the end of the function skips whatever would follow it.
    std::free(rollback);

    // From here on the load stands. These calls come after the PC check so that they do not run
    // for a state that is about to be undone.
    psx_cycles_resync_after_restore(ctx);
    interrupts_resync_after_restore();
    cdrom_accelerate_after_savestate();
    s_load_completed = true;
    finish(1);
    psx_frontend_on_savestate_loaded();
    const double t_end = boot_state_mono_ms();
    std::fprintf(stderr, "savestate: LOADED slot %d -> resuming pc=0x%08X (boot=%.1f frontend=%.1f poll_total=%.1f ms)%s\n",
                 slot, pc, t_loaded - t0, t_end - t_loaded, t_end - t0, tag);
    psx_frontend_on_savestate_notify(1, slot, 1);
    // Must stay last. Status, log and notification are complete before it, since control goes on
    // in the guest at pc and not in savestate_poll.
    psx_scheduler_resume_at(pc);
}

}  // namespace

extern "C" {

// --- Disc scope ---

void savestate_set_disc_scope(int n)
{
    s_disc_scope = n > 0 ? n : 0;
    if (s_disc_scope) std::snprintf(s_disc_token, sizeof s_disc_token, "_disc%d", s_disc_scope);
    else s_disc_token[0] = 0;
}

int savestate_disc_scope(void) { return s_disc_scope; }

// --- Configuration ---

void savestate_configure(const char* root, uint32_t bios_checksum, uint32_t game_entry_pc, const char* bios_token,
                         uint32_t openbios_wordsum)
{
    s_bios_checksum = bios_checksum;
    s_entry_pc = game_entry_pc;
    // Set even when the root is empty: slots then work with names relative to the working
    // directory.
    s_configured = true;
    s_root.clear();
    s_bios_token.clear();
    s_dir.clear();
    s_openbios_wordsum = 0;
    const std::string r = root ? root : "";
    if (r.empty()) return;
    // Without a token there are no family folders: files go directly into the root given, and
    // neither the move nor the clean-up runs.
    if (!bios_token || !*bios_token) {
        s_dir = r;
        ensure_dir(s_dir);
        return;
    }
    s_root = r;
    while (s_root.size() > 1 && s_root.back() == '/') s_root.pop_back();
    s_bios_token = std::string(bios_token).substr(0, 31);
    // Must come before migrate_legacy_files, or family_of would file every older state under
    // "scph1001".
    s_openbios_wordsum = openbios_wordsum;
    migrate_legacy_files();
    // Set after the move and before the report and clean-up, which both look in this folder.
    s_dir = s_root + "/" + s_bios_token;
    ensure_dir(s_dir);
    report_unscoped_files();
    remove_stale_slot_temporaries();
}

const char* savestate_dir(void) { return s_dir.c_str(); }
const char* savestate_root_dir(void) { return s_root.c_str(); }
const char* savestate_bios_token(void) { return s_bios_token.c_str(); }
uint32_t savestate_openbios_wordsum(void) { return s_openbios_wordsum; }

void savestate_get_integrity(uint32_t* bios_checksum, uint32_t* entry_pc)
{
    if (bios_checksum) *bios_checksum = s_bios_checksum;
    if (entry_pc) *entry_pc = s_entry_pc;
}

// --- Slot files ---

int savestate_slot_path(int slot, char* buffer, size_t size) { return slot_file(slot, "pst", buffer, size) ? 1 : 0; }

int savestate_slot_exists(int slot)
{
    char path[kPathMax];
    return slot_file(slot, "pst", path, sizeof path) && nonempty_file(path, nullptr) ? 1 : 0;
}

int savestate_slot_mtime(int slot, int64_t* mtime)
{
    if (mtime) *mtime = 0;
    char path[kPathMax];
    struct stat st;
    if (!slot_file(slot, "pst", path, sizeof path) || !nonempty_file(path, &st)) return 0;
    if (mtime) *mtime = (int64_t)st.st_mtime;
    return 1;
}

// On success the caller owns the buffer and frees it with std::free. On any failure both outputs
// are null and 0, provided their pointers were given.
int savestate_read_slot(int slot, uint8_t** out_data, size_t* out_length)
{
    if (!out_data || !out_length) return 0;
    *out_data = nullptr;
    *out_length = 0;
    char path[kPathMax];
    struct stat st;
    if (!slot_file(slot, "pst", path, sizeof path) || !nonempty_file(path, &st)) return 0;
    // Tested before the malloc, so an oversized file does not cause a large allocation.
    if (st.st_size > SAVESTATE_SLOT_FILE_MAX) return 0;
    FILE* f = std::fopen(path, "rb");
    if (!f) return 0;
    const size_t n = (size_t)st.st_size;
    uint8_t* data = static_cast<uint8_t*>(std::malloc(n));
    // A file that changed size since stat is refused rather than read in part.
    const bool ok = data && std::fread(data, 1, n, f) == n && std::fgetc(f) == EOF;
    std::fclose(f);
    if (!ok) {
        std::free(data);
        return 0;
    }
    *out_data = data;
    *out_length = n;
    return 1;
}

// Stores the bytes as given, without checking that they form a state; savestate_slot_compatible
// can judge them afterwards.
int savestate_write_slot(int slot, const void* data, size_t length)
{
    if (!data || length == 0) return 0;
    char path[kPathMax];
    if (!slot_file(slot, "pst", path, sizeof path)) {
        std::fprintf(stderr, "savestate: write_slot=%d failed (not configured / bad slot) dir='%s' configured=%d\n",
                     slot, s_dir.c_str(), s_configured ? 1 : 0);
        return 0;
    }
    ensure_dir(s_dir);
    std::string error;
    if (Quarrin::atomic_write_file(path, data, length, &error)) return 1;
    // The step that failed: creating, writing or flushing/renaming the new file.
    const char* reason = std::strrchr(error.c_str(), ':');
    // Steps over the colon and the space after it, keeping the system's message from the end of
    // the error text.
    reason = reason ? reason + 2 : error.c_str();
    if (error.rfind("cannot create", 0) == 0)
        std::fprintf(stderr, "savestate: write_slot fopen('%s') failed: %s\n", path, reason);
    else if (error.rfind("cannot write", 0) == 0)
        std::fprintf(stderr, "savestate: write_slot fwrite('%s') %zu/%zu failed: %s\n", path, (size_t)0, length, reason);
    else
        std::fprintf(stderr, "savestate: write_slot flush/close('%s') failed: %s\n", path, reason);
    return 0;
}

int savestate_slot_compatible(int slot, char* reason, size_t reason_size)
{
    if (reason && reason_size) reason[0] = 0;
    // Returns 0 so that each early exit can fill in the reason and report "not compatible" in one
    // statement.
    const auto say = [&](const char* text) {
        if (reason && reason_size) std::snprintf(reason, reason_size, "%s", text);
        return 0;
    };
    if (!s_configured) return say("not_configured");
    uint8_t* data = nullptr;
    size_t length = 0;
    if (!savestate_read_slot(slot, &data, &length)) return say("missing");
    const int ok = boot_state_check_buffer(data, length, s_bios_checksum, s_entry_pc, reason, reason_size);
    std::free(data);
    return ok;
}

int savestate_capture_thumb(int slot)
{
    char path[kPathMax];
    if (!slot_file(slot, "thumb", path, sizeof path)) return 0;
    std::vector<uint32_t> pixels(SAVESTATE_THUMB_W * SAVESTATE_THUMB_H);
    // A disabled display is stored as opaque black.
    savestate_sample_display(pixels.data(), 0xFF000000u);
    std::string file(SAVESTATE_THUMB_BYTES, '\0');
    psxle::Writer out{reinterpret_cast<uint8_t*>(file.data())};
    out.u32(SAVESTATE_THUMB_MAGIC);
    out.u32(SAVESTATE_THUMB_W);
    out.u32(SAVESTATE_THUMB_H);
    for (uint32_t p : pixels) out.u32(p);
    return Quarrin::atomic_write_file(path, file) ? 1 : 0;
}

void savestate_sample_display(uint32_t* pixels, uint32_t disabled_fill)
{
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    // A size of 0 falls back to 320x240. The scaling below picks one source pixel per thumbnail
    // pixel, and since x stays below SAVESTATE_THUMB_W, x * w / SAVESTATE_THUMB_W stays below w.
    const uint32_t w = info.width ? info.width : 320, h = info.height ? info.height : 240;
    for (uint32_t y = 0; y < SAVESTATE_THUMB_H; y++)
        for (uint32_t x = 0; x < SAVESTATE_THUMB_W; x++)
            *pixels++ = info.disabled ? disabled_fill
                                      : 0xFF000000u | gpu_display_pixel_argb(&info, x * w / SAVESTATE_THUMB_W,
                                                                              h * y / SAVESTATE_THUMB_H);
}

int savestate_read_thumb(int slot, uint32_t* pixels, int width, int height)
{
    if (!pixels || width != SAVESTATE_THUMB_W || height != SAVESTATE_THUMB_H) return 0;
    char path[kPathMax];
    std::string file;
    if (!slot_file(slot, "thumb", path, sizeof path) || !Quarrin::read_whole_file(path, file)) return 0;
    // The exact size is required first, so the reads below stay inside the file's bytes.
    if (file.size() != SAVESTATE_THUMB_BYTES) return 0;
    psxle::Reader in{reinterpret_cast<const uint8_t*>(file.data())};
    if (in.u32() != SAVESTATE_THUMB_MAGIC || in.u32() != SAVESTATE_THUMB_W || in.u32() != SAVESTATE_THUMB_H) return 0;
    for (int i = 0; i < SAVESTATE_THUMB_W * SAVESTATE_THUMB_H; i++) pixels[i] = in.u32();
    return 1;
}

// --- Requests ---

int savestate_request_save(int slot) { return netplay_refuses() ? 0 : request_save_inner(slot); }
int savestate_request_load(int slot) { return netplay_refuses() ? 0 : request_load_inner(slot); }
// The protocol variants skip the netplay refusal, so they remain usable during a session where the
// plain requests return 0.
int savestate_request_save_protocol(int slot) { return request_save_inner(slot); }

int savestate_request_load_protocol(int slot)
{
    // A queued blob would take precedence over the slot file in run_load, so it has to go first.
    drop_blob();
    return request_load_inner(slot);
}

int savestate_request_load_blob_protocol(const void* image, size_t length)
{
    if (!s_configured) {
        std::fprintf(stderr, "savestate: load_blob — not configured\n");
        return 0;
    }
    if (!image || length == 0 || length > BOOT_STATE_MAX_BYTES) return 0;
    if (!psx_hle_scheduler_enabled()) {
        std::fprintf(stderr, "savestate: load_blob requires the HLE scheduler\n");
        return 0;
    }
    // Copied before the old blob is dropped: if memory runs out, an earlier queued blob is still
    // intact. The caller keeps its own image.
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(length));
    if (!copy) {
        std::fprintf(stderr, "savestate: load_blob malloc(%zu) failed\n", length);
        return 0;
    }
    std::memcpy(copy, image, length);
    drop_blob();
    s_load_blob = copy;
    s_load_blob_len = length;
    s_load_failed = false;
    s_load_completed = false;
    // 0 only marks a load as waiting; with the blob set, no slot file is opened. Logs and
    // notifications still name slot 0.
    s_load_pending = 0;
    return 1;
}

// --- State ---

int savestate_pending(void) { return s_save_pending >= 0 || s_load_pending >= 0 ? 1 : 0; }

void savestate_status_json(char* buffer, size_t size)
{
    if (!buffer || size == 0) return;
    // Writes the members without braces, for a caller that puts them inside its own object. While
    // pending is 1 after a slot request, last_op and last_slot already name the waiting request,
    // but last_ok still belongs to the one that finished before.
    std::snprintf(buffer, size, "\"generation\":%u,\"pending\":%d,\"last_ok\":%d,\"last_op\":\"%s\",\"last_slot\":%d",
                  s_status_generation, s_status_pending ? 1 : 0, s_status_last_ok,
                  s_status_last_load ? "load" : "save", s_status_last_slot);
}

// Reads and clears, so each outcome is reported to one caller once.
static int take(bool& flag)
{
    const int v = flag ? 1 : 0;
    flag = false;
    return v;
}
int savestate_take_load_completed(void) { return take(s_load_completed); }
int savestate_take_load_failed(void) { return take(s_load_failed); }
int savestate_take_save_failed(void) { return take(s_save_failed); }
uint32_t savestate_last_save_pc(void) { return s_last_save_pc; }

// --- The executor ---

int savestate_resume_pc_usable(uint32_t pc)
{
    // Instructions are four bytes long and aligned, so the low two bits must be 0. The three fixed
    // addresses are refused even if they could be dispatched.
    return pc != 0 && (pc & 3) == 0 && pc != 0x80000000u && pc != 0x80000080u && pc != 0xBFC00180u &&
           psx_is_dispatchable(pc);
}

uint32_t savestate_pick_resume_pc(const CPUState* ctx, uint32_t hint)
{
    // Room for the snapshot PC plus the six below. The order is the preference: the snapshot PC
    // first when there is a site, then the hint, and the return address last.
    uint32_t candidates[7];
    int n = 0;
    if (psx_irq_resume_context_snapshot_site()) candidates[n++] = psx_irq_resume_context_snapshot_pc();
    for (uint32_t c : {hint, ctx->pc, psx_compiled_irq_resume_pc(), psx_last_irq_check_pc(),
                       psx_netplay_rb_sticky_bb_pc(), ctx->gpr[PSX_REG_RA]})
        candidates[n++] = c;
    for (int i = 0; i < n; i++)
        if (savestate_resume_pc_usable(candidates[i])) return candidates[i];
    return 0;
}

void savestate_poll(CPUState* ctx, uint32_t pc)
{
    if (!ctx || (s_save_pending < 0 && s_load_pending < 0)) return;
    // A plug-in's function-entry handler is a host call into guest code: no
    // state is consistent until it returns.
    if (psx_mod_function_entry_active()) return;
    // The save goes first, so with both queued it captures the machine before the load replaces
    // it. A deferred save also stops the load; a finished one, good or failed, lets it run in the
    // same poll.
    if (s_save_pending >= 0 && !run_save(ctx, pc)) return;
    if (s_load_pending >= 0) run_load(ctx);
}

void savestate_reset_for_test(void)
{
    s_configured = false;
    s_bios_checksum = s_entry_pc = 0;
    s_root.clear();
    s_bios_token.clear();
    s_dir.clear();
    s_openbios_wordsum = 0;
    savestate_set_disc_scope(0);
    s_save_pending = s_load_pending = s_save_defer_slot = -1;
    drop_blob();
    s_status_generation = 0;
    s_status_pending = false;
    s_status_last_ok = 0;
    s_status_last_load = false;
    s_status_last_slot = -1;
    s_save_failed = s_load_failed = s_load_completed = false;
    s_last_save_pc = 0;
}

}  // extern "C"
