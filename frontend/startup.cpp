// The start-up sequence, the guest run and the end of the run. The steps run
// in a fixed order on the main thread; each failure writes its line and ends
// start-up with status 1.
#include "frontend/startup.h"

#include <SDL.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cdrom/cdrom.h"
#include "cdrom/disc_identity.h"
#include "cdrom/disc_path.h"
#include "config/game_config.h"
#include "config/host_path.h"
#include "config/game_options_file.h"
#include "config/game_options_persist.h"
#include "config/user_settings.h"
#include "debug/debug_server.h"
#include "debug/diag_traces.h"
#include "devices/mdec/mdec.h"
#include "devices/sio/memcard.h"
#include "devices/sio/sio.h"
#include "devices/spu/spu.h"
#include "frontend/bios_select.h"
#include "frontend/command_line.h"
#include "frontend/config_handoff.h"
#include "frontend/disc_select.h"
#include "frontend/exit_status.h"
#include "frontend/exit_trace.h"
#include "frontend/frame_pacing.h"
#include "frontend/frontend_services.h"
#include "frontend/frontend_state.h"
#include "frontend/host_frame.h"
#include "frontend/host_keymap.h"
#include "frontend/host_setup.h"
#include "frontend/launch_choice.h"
#include "frontend/launch_settings.h"
#include "frontend/netplay.h"
#include "frontend/netplay_frame.h"
#include "frontend/netplay_launch.h"
#include "frontend/overlay_cache_worker.h"
#include "frontend/present.h"
#include "frontend/renderer_setup.h"
#include "frontend/run_summary.h"
#include "frontend/runtime_files.h"
#include "frontend/session_reset.h"
#include "frontend/startup_state.h"
#include "frontend/text_image_guard.h"
#include "gpu/gpu.h"
#include "gpu/vk_renderer.h"
#include "mods/mod_runtime.h"
#include "mods/text_xlate.h"
#include "overlay/overlay_loader.h"
#include "platform/atomic_file.h"
#include "render_gl/gl_renderer.h"
#include "runtime/bios_hle.h"
#include "runtime/bios_registry.h"
#include "runtime/cpu_state.h"
#include "runtime/cycles.h"
#include "runtime/dma.h"
#include "runtime/fatal.h"
#include "runtime/fntrace.h"
#include "runtime/idle_skip.h"
#include "runtime/interrupts.h"
#include "runtime/memory.h"
#include "runtime/scheduler.h"
#include "runtime/timers.h"
#include "savestate/disc_scope.h"
#include "savestate/rewind.h"
#include "savestate/savestate.h"

namespace fs = std::filesystem;

namespace {

// The CPU context outlives the entry: exit handlers and the crash report read it.
CPUState s_cpu;
// BIOS loads in this process; above 0 a later session ("rematch").
int s_emu_session = 0;

// Static because the streams go on using these buffers after SDL_main has returned, until they are
// closed at exit.
char s_stdout_buf[512];
char s_stderr_buf[512];

bool env_flag(const char* name)
{
    // Only the first character counts: unset, empty, "0" and "01" are off; "1" and "yes" are on.
    const char* v = std::getenv(name);
    return v && *v && *v != '0';
}

// A reader's message as one line: its lines joined, blank and bare "|" lines dropped.
std::string one_line(const std::string& text)
{
    // flush trims the collected line and appends it to out with one space between pieces. For
    // example, "bad value\n  |\n  at key" becomes "bad value at key".
    std::string out, line;
    auto flush = [&] {
        size_t b = line.find_first_not_of(" \t\r");
        size_t e = line.find_last_not_of(" \t\r");
        if (b != std::string::npos) {
            const std::string t = line.substr(b, e - b + 1);
            if (t != "|") {
                if (!out.empty()) out += ' ';
                out += t;
            }
        }
        line.clear();
    };
    for (char c : text) {
        if (c == '\n')
            flush();
        else
            line += c;
    }
    // The last line may have no newline after it, so it is still waiting in line here.
    flush();
    return out;
}

const char* rematch_suffix(int session) { return session > 0 ? " (rematch)" : ""; }

// Step 7.
fs::path locate_game_file(const StartupState& st)
{
    // An absolute path is used as given. A relative one that the search does not find is also
    // returned as given, so that the reader reports the failure instead of start-up going on
    // without a game. With no option, an empty result means that there is no game file.
    if (st.opts.game_file) {
        if (QuarrinV4::host_path_is_absolute(st.opts.game_file)) return st.opts.game_file;
        const fs::path found = resolve_existing_runtime_path(st.opts.game_file, st.argv0);
        return found.empty() ? fs::path(st.opts.game_file) : found;
    }
    return resolve_existing_runtime_path("game.toml", st.argv0);
}

// Step 9; false after the reader's error was reported.
bool read_game_file(StartupState& st)
{
    // The handoff is inside the try block as well, so a value it rejects by throwing is reported
    // in the same way as a reading error.
    try {
        const QuarrinV4::GameConfig cfg = QuarrinV4::load_game_config(st.game_file);
        handoff_game_config(cfg, st);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quarrin: cannot use the game file %s: %s\n", st.game_file.string().c_str(),
                     one_line(e.what()).c_str());
        return false;
    }
    std::printf("quarrin: loaded game config %s (%s, %s)\n", st.game_file.string().c_str(), st.game_name.c_str(),
                st.game_id.c_str());
    // An unnamed game leaves the picker's present name in place.
    if (!st.game_name.empty()) s_picker_game_name = st.game_name;
    return true;
}

// Step 10; false after an error other than a syntax error was reported.
bool read_settings_file(StartupState& st)
{
    const fs::path path = exe_dir_from_argv(st.argv0) / "settings.toml";
    QuarrinV4::UserSettings s;
    try {
        s = QuarrinV4::load_user_settings(path);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quarrin: cannot use the settings file %s: %s\n", path.string().c_str(),
                     one_line(e.what()).c_str());
        return false;
    }
    // A syntax error does not end start-up: the file is moved aside, the user is warned, and the
    // run continues with whatever the reader returned.
    if (s.parse_error) {
        fs::path bad = path;
        // += extends the file name itself, giving settings.toml.bad; /= would have made a path
        // below settings.toml.
        bad += ".bad";
        std::error_code ec;
        fs::remove(bad, ec);
        // An earlier .bad file was removed first, so the latest broken file is the one kept. The
        // rename overwrites the removal's result in ec, so the message below depends on the rename
        // alone.
        fs::rename(path, bad, ec);
        std::string text =
            "settings.toml has a TOML syntax error, so ALL settings in it were ignored this run (renderer, BIOS/disc "
            "paths, everything).\n\n";
        text += ec ? "The broken file was left at:\n" + path.string() : "The broken file was preserved as:\n" + bad.string();
        text += "\n\nFix the syntax error and restore the file, or set your options again from the launcher (a fresh "
                "settings.toml will be written).";
        launcher_warning("Settings file ignored", text.c_str());
    }
    handoff_user_settings(s, st);
    handoff_locks_clamps_env(s, st);
    return true;
}

// Steps 11 and 18: --memcard-dir replaces the writable-state directory.
bool apply_memcard_dir_option(StartupState& st, bool create)
{
    // Called twice from SDL_main. The first call creates the directory; the second, after the
    // plug-ins were activated, sets the same values again, so the option prevails over anything
    // written to these fields in between.
    if (!st.opts.memcard_dir) return true;
    fs::path dir = st.opts.memcard_dir;
    if (!QuarrinV4::host_path_is_absolute(dir)) dir = exe_dir_from_argv(st.argv0) / dir;
    // Works on the text alone, without touching the disk: "saves/../cards" becomes "cards".
    dir = dir.lexically_normal();
    st.writable_dir = dir;
    // Empty card paths are passed to memcard_init_slots as null, together with the new directory.
    st.card1.clear();
    st.card2.clear();
    if (!create) return true;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "quarrin: cannot create --memcard-dir %s: %s\n", dir.string().c_str(),
                     ec.message().c_str());
        return false;
    }
    std::printf("quarrin: CLI writable-state directory = %s\n", dir.string().c_str());
    return true;
}

// Step 13.
void arm_game_options(const StartupState& st)
{
    // Unlike the game file, a game_options.toml that cannot be loaded is not fatal: the line is
    // written and the run goes on without persistence.
    QuarrinV4::GameOptions options;
    try {
        options = QuarrinV4::load_game_options(st.game_file.parent_path() / "game_options.toml");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quarrin: game_options.toml ignored: %s\n", one_line(e.what()).c_str());
        return;
    }
    if (options.empty()) return;
    // The file is named after the game id, or game.options when there is none, so games with
    // different ids can share one directory.
    const fs::path file = st.writable_dir / ((st.game_id.empty() ? std::string("game") : st.game_id) + ".options");
    std::vector<uint32_t> addrs;
    std::vector<uint8_t> sizes;
    std::vector<const char*> names;
    std::vector<int32_t> mins, maxs;
    for (const QuarrinV4::GameOption& o : options) {
        addrs.push_back(o.addr);
        sizes.push_back((uint8_t)o.size);
        // These pointers borrow the strings held by options, which must stay unchanged until the
        // configure call below has been made.
        names.push_back(o.name.c_str());
        // An option without a range gets the full 32-bit limits, so no special case is needed for
        // it.
        mins.push_back(o.has_range ? (int32_t)o.min : INT32_MIN);
        maxs.push_back(o.has_range ? (int32_t)o.max : INT32_MAX);
    }
    const std::string path = file.string();
    game_options_configure(path.c_str(), addrs.data(), sizes.data(), names.data(), mins.data(), maxs.data(),
                           (int)options.size());
    std::printf("quarrin: game options persistence armed (%d field(s)) -> %s\n", (int)options.size(), path.c_str());
}

// Step 15; false after the worker's error was reported.
bool run_overlay_cache_worker(const StartupState& st)
{
    OverlayCacheInputs in;
    // The inputs borrow argv0 and the overlay runtime from st, which must therefore outlive the
    // worker's run.
    in.argv0 = st.argv0;
    in.project_root = st.project_root;
    in.game_id = st.game_id;
    in.codegen_hash = st.codegen_hash;
    in.runtime = &st.overlay_runtime;
    in.game_file = st.game_file.string();
    return run_overlay_cache_worker_thread(in);
}

// Step 17; false after the failure line.
bool commit_mods(const StartupState& st)
{
    // Offline, the selected mods are committed. In netplay they are committed only when content
    // negotiation is on; otherwise they are cleared. Each path fills error on its own, and a
    // failure ends start-up.
    std::string error;
    if (!st.net.enabled) {
        if (QuarrinV4::mod_runtime_commit(st.chosen_disc, error, true)) return true;
        std::fprintf(stderr, "quarrin: cannot launch with selected mods: %s\n", error.c_str());
        return false;
    }
    if (g_netplay_content_negotiation) {
        const PsxLobbyMatchCaps* caps = psx_lobby_match_caps();
        // Lobby capabilities with a non-empty summary select the lobby commit. Null capabilities
        // or an empty summary select the direct-connection one.
        const bool ok = caps && caps->summary[0]
                            ? QuarrinV4::mod_runtime_commit_for_netplay(st.chosen_disc, error)
                            : QuarrinV4::mod_runtime_commit_for_direct_netplay(st.chosen_disc, error);
        if (ok) return true;
        std::fprintf(stderr, "quarrin: cannot apply netplay mods: %s\n", error.c_str());
        return false;
    }
    if (QuarrinV4::mod_runtime_clear_for_netplay(error)) return true;
    std::fprintf(stderr, "quarrin: cannot clear mods for netplay: %s\n", error.c_str());
    return false;
}

// Step 20; false after the failure line.
bool load_bios(StartupState& st)
{
    // From here on mounted_disc is what the drive gets, while chosen_disc keeps naming the disc
    // the user picked. They differ when the mod runtime supplies a disc of its own.
    const fs::path effective = QuarrinV4::mod_runtime_effective_disc_path();
    if (!effective.empty()) {
        st.mounted_disc = effective.string();
        std::printf("quarrin: stock disc remains %s; mounting private mod cache %s\n", st.chosen_disc.string().c_str(),
                    st.mounted_disc.c_str());
    } else {
        st.mounted_disc = st.chosen_disc.string();
    }
    // The first load gets 0 and the next gets 1. Counting happens before the BIOS is validated, so
    // a failed activation uses up a number too.
    st.session = s_emu_session++;
    const std::string bios = st.bios_file.string();
    std::printf("quarrin runtime: loading BIOS from %s%s\n", bios.c_str(), rematch_suffix(st.session));
    psx_cycles_reset_for_boot();
    starvation_ring_reset();
    session_reset_at_bios_load();
    // Checked before memory_init, so memory is not set up from a file that was refused.
    if (!validate_bios_for_launch(st.bios_file)) {
        std::fprintf(stderr, "quarrin: BIOS activate failed for %s%s\n", bios.c_str(), rematch_suffix(st.session));
        return false;
    }
    if (st.session > 0) {
        const PsxBiosImage& im = psx_bios_image;
        std::printf("quarrin: rematch BIOS activated id=%s bundled=%d deliver_event_ret=0x%x shell_entry=0x%x\n",
                    im.image_id ? im.image_id : "?", im.bundled ? 1 : 0, im.deliver_event_ret, im.shell_entry_phys);
        std::fflush(stdout);
    }
    memory_init(bios.c_str());
    return true;
}

// Steps 26 to 32; false when the drive could not mount the chosen disc.
bool setup_drive(StartupState& st)
{
    const bool have_disc = !st.mounted_disc.empty();
    // A null path starts the drive empty, which is allowed. An empty drive is an error only when a
    // disc was expected, as tested next.
    cdrom_init(have_disc ? st.mounted_disc.c_str() : nullptr);
    if (have_disc && !cdrom_has_disc()) {
        std::string text =
            "The disc image was found and verified, but the CD-ROM drive could not mount it, so the game would boot "
            "with an empty drive.\n\nSelected:\n" +
            st.mounted_disc;
        const QuarrinV4::DiscPathResolution r = QuarrinV4::resolve_disc_path(st.mounted_disc);
        // The path is added only when resolution led to a different file from the one selected.
        if (r.mount_path != fs::path(st.mounted_disc)) text += "\nMounted as:\n" + r.mount_path.string();
        if (!r.message.empty()) text += "\n\n" + r.message;
        text += "\n\nIf this is a .cue, check that every FILE line it names exists next to it; selecting the .bin "
                "directly also works.";
        launcher_warning("Disc Could Not Be Mounted", text.c_str());
        return false;
    }
    if (st.roster.size() >= 2) {
        std::vector<std::string> paths;
        for (const fs::path& p : st.roster) paths.push_back(normalize_disc_path_for_launch(p).string());
        // The pointers are taken in a second loop, once paths is complete: growing the vector may
        // move its strings and leave earlier c_str() results dangling.
        std::vector<const char*> ptrs;
        for (const std::string& p : paths) ptrs.push_back(p.c_str());
        const int at = roster_index_for_disc(st.roster, st.mounted_disc);
        // The roster index counts from 0 and disc slots from 1, so index 0 is passed as slot 1. If
        // the mounted disc is not found in the roster, the slot already in st is used.
        cdrom_disc_roster_set(ptrs.data(), (int)ptrs.size(), at >= 0 ? at + 1 : st.disc_slot);
    }
    for (const QuarrinV4::RuntimeConfig::WarmCdRoute& r : st.warm_routes) {
        const std::vector<uint32_t> lbas(r.lbas.begin(), r.lbas.end());
        cdrom_register_warm_route(r.arm_lba, lbas.data(), (int)lbas.size(), r.instant_max_per_frame);
        std::printf("quarrin: warm CD route armed at LBA %d (%zu entries, %d sectors/frame)\n", r.arm_lba, lbas.size(),
                    r.instant_max_per_frame);
    }
    // Stays false with no disc and for every region text other than "PAL", including an empty one.
    bool pal = false;
    if (have_disc) {
        const QuarrinV4::DiscIdentity id =
            QuarrinV4::identify_disc(st.mounted_disc, st.game_id, st.disc_crc, st.has_disc_crc, false, nullptr);
        pal = id.region == "PAL";
        if (!id.region.empty())
            std::printf("quarrin: disc region %s (serial %s)\n", id.region.c_str(), id.serial.c_str());
    }
    // The video standard is set before the cadence is synchronised to it; in the other order the
    // cadence would follow the old standard.
    gpu_set_power_on_video_mode(pal ? 1 : 0);
    sync_guest_cadence_to_video_standard();
    if (st.has_game) {
        const std::string exe = st.exe_path.string();
        // The guard is given the mounted disc, not the chosen one, so it works with the same image
        // as the drive.
        arm_text_image_guard(exe.c_str(), st.load_address, st.mounted_disc.c_str());
        mod_runtime_enable_disc_patches();
    }
    const std::string& speed = st.disc_speed;
    // "instant" gives 0, "4x" gives 4, "2x" gives 2, and any other text gives 1. A plug-in's value
    // replaces it even when it is 0, because -1 is the mark for no request.
    int divisor = speed == "instant" ? 0 : speed == "4x" ? 4 : speed == "2x" ? 2 : 1;
    if (g_mod_disc_speed_divisor >= 0) divisor = g_mod_disc_speed_divisor;
    cdrom_set_game_speed(divisor);
    // Here 0 is not a usable request, so the plug-in's rate must be above 0 to win. If neither
    // source gives a positive budget, the drive's present rate is left alone.
    const int budget = g_mod_disc_instant_rate > 0 ? g_mod_disc_instant_rate : st.instant_budget;
    if (budget > 0) cdrom_set_instant_rate(budget);
    if (divisor != 1)
        std::printf("quarrin: disc speed divisor=%d (applied post-BIOS, instant budget %d/frame)\n", divisor,
                    cdrom_get_instant_rate());
    return true;
}

// Step 39.
void plan_bios_boot(const StartupState& st)
{
    // A variable that is set decides alone, even when empty: PSX_BIOS_HLE= turns the tier off
    // whatever the configuration says. The configured value counts only when the variable is
    // unset.
    const bool call_hle = std::getenv("PSX_BIOS_HLE") ? env_flag("PSX_BIOS_HLE") : st.bios_hle;
    const bool keep_intro = std::getenv("PSX_BIOS_HLE_KEEP_INTRO") ? env_flag("PSX_BIOS_HLE_KEEP_INTRO") : st.keep_intro;
    // The plan weighs what was asked for against what the image offers. An address of 0 means that
    // the image lacks that anchor, or that no game entry is known.
    const PsxHlePlanInput in{call_hle ? 1u : 0u,
                             keep_intro ? 1u : 0u,
                             st.boot_skip ? 1u : 0u,
                             psx_bios_image.deliver_event_ret ? 1u : 0u,
                             psx_bios_image.shell_entry_phys ? 1u : 0u,
                             st.entry_pc ? 1u : 0u};
    PsxHlePlan plan{};
    psx_bios_hle_plan(&plan, &in);
    const char* id = psx_bios_image.image_id ? psx_bios_image.image_id : "?";
    if (plan.call_hle_unavailable)
        std::printf("quarrin: bios_hle kernel-call tier unavailable on %s (no DeliverEvent anchor); kernel calls stay "
                    "LLE\n",
                    id);
    if (plan.boot_skip_unavailable)
        std::printf("quarrin: BIOS boot-skip unavailable on %s (no shell entry anchor); playing the real intro\n", id);
    psx_bios_hle_configure((int)plan.call_hle_on, (int)plan.boot_skip_on);
    // Printed from the getters after configuring, so the line shows what is in force rather than
    // what was requested.
    std::printf("quarrin: bios_backend=%s  bios_boot=%s  image=%s\n", psx_bios_hle_backend_name(),
                psx_bios_hle_boot_skip_enabled() ? "HLE (shell skipped)" : "LLE (real intro)", id);
    // The MIPS reset state: execution starts at the reset vector in uncached ROM, and status bit
    // 22 (BEV) sends exceptions to the ROM vectors. psx_cpu_state_init has to run before this,
    // since it prepares the same context.
    s_cpu.pc = 0xBFC00000u;
    s_cpu.cop0[PSX_COP0_SR] = 0x00400000u;
}

bool regular_file(const fs::path& p)
{
    // The overload with an error code does not throw, so a path that cannot be examined counts as
    // not a regular file.
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Step 41.
void configure_savestates(const StartupState& st)
{
    // Scope 0 stands for a game without a disc roster; with two or more discs the scope is the
    // disc slot.
    savestate_set_disc_scope(st.roster.size() >= 2 ? st.disc_slot : 0);
    const PsxBiosBackend* bundled = psx_bios_bundled();
    const bool builtin = psx_bios_image.bundled != 0;
    savestate_configure(st.writable_dir.string().c_str(), memory_get_bios_checksum(), st.entry_pc,
                        builtin ? "openbios" : "scph1001", bundled && bundled->image ? bundled->image->image_wordsum : 0);
    psx_rewind_set_enabled(g_rewind_enabled);
    psx_rewind_set_depth(g_rewind_depth);
    psx_rewind_set_interval(g_rewind_interval);
    psx_rewind_configure(memory_get_bios_checksum(), st.entry_pc);
    // Staged after savestate_configure, which sets the directory the slots belong to. Slots 0 to
    // 11 are accepted and others are ignored without a line. During netplay the request is
    // announced as ignored and not staged.
    if (const char* v = std::getenv("PSX_LOAD_SLOT")) {
        const int slot = std::atoi(v);
        if (slot < 0 || slot > 11) return;
        if (psx_netplay_active())
            std::printf("quarrin: PSX_LOAD_SLOT=%d ignored (use the save-state menu after netplay starts)\n", slot);
        else if (savestate_request_load(slot))
            std::printf("quarrin: PSX_LOAD_SLOT=%d staged\n", slot);
    }
}

uint32_t env_number(const char* name, uint32_t fallback)
{
    const char* v = std::getenv(name);
    // Base 0 lets the prefix choose the radix: "0x20" is 32, "32" is 32 and "040" is 32. An empty
    // value counts as unset.
    return v && *v ? (uint32_t)std::strtoul(v, nullptr, 0) : fallback;
}

// Step 44.
void arm_diagnostic_traces()
{
    const bool parity = env_flag("PSX_PARITY_TRACE");
    if (parity) {
        const uint32_t tcb = env_number("PSX_PARITY_TCB", 0xA000E35Cu);
        const uint32_t trigger = env_number("PSX_PARITY_TRIGGER", 0x800CD3F8u);
        std::vector<uint32_t> watch;
        const char* list = std::getenv("PSX_PARITY_WATCH");
        if (list && *list) {
            std::string item;
            // The terminating zero is handled like a comma before the loop ends, so the last item
            // is not lost. Empty items are skipped: "0x10,,0x20" yields two addresses. Items after
            // the sixth are dropped.
            for (const char* p = list;; ++p) {
                if (*p == ',' || *p == '\0') {
                    if (!item.empty() && watch.size() < 6) watch.push_back((uint32_t)std::strtoul(item.c_str(), nullptr, 0));
                    item.clear();
                    if (!*p) break;
                } else {
                    item += *p;
                }
            }
        } else {
            watch = {0x801FEB78u, 0x8006D9ACu, 0x800CD3F8u, 0x800CD3FCu, 0x800CD404u, 0x800200F4u};
        }
        parity_trace_config(tcb, trigger, 0x88, 0, watch.data(), (int)watch.size());
        parity_trace_arm(1);
        std::printf("quarrin: parity trace ARMED tcb=0x%08X trigger=0x%08X (%d watch)\n", tcb, trigger,
                    (int)watch.size());
        std::fflush(stdout);
    }
    // The parity trace brings the device trace with it; PSX_DEVTRACE arms the latter alone.
    if (parity || env_flag("PSX_DEVTRACE")) {
        device_trace_arm(1);
        std::printf("quarrin: device-event trace ARMED\n");
        std::fflush(stdout);
    }
}

// Step 45; false when a return to the lobby ended the session before the guest ran.
bool admit_netplay(const StartupState& st)
{
    if (!psx_netplay_active()) return true;
    // Pumping first moves waiting system events into SDL's queue, where the flush can drop them.
    // Otherwise a window close from before this point could end the session during the wait.
    SDL_PumpEvents();
    SDL_FlushEvent(SDL_QUIT);
    std::printf("quarrin: netplay waiting for peer START + tick-0 admit\xE2\x80\xA6\n");
    std::fflush(stdout);
    netplay_barrier_admit(-1);
    if (psx_return_to_lobby_requested()) {
        // The game session is taken down first, then the mod runtime's netplay state, the lobby
        // connection and finally SDL, which the earlier steps may still need.
        teardown_game_session_keep_lobby();
        QuarrinV4::mod_runtime_end_netplay();
        psx_lobby_disconnect();
        SDL_Quit();
        return false;
    }
    // The flag records that vsync is off because of netplay; teardown_game_session_keep_lobby
    // clears it and applies the cadence again.
    g_netplay_vsync_forced_off = 1;
    apply_present_cadence();
    if (g_idle_skip_enabled == 1) {
        psx_idle_skip_set_enabled(0);
        std::printf("quarrin: netplay \xE2\x80\x94 idle_skip forced off\n");
    }
    // This overwrites the user's setting for the running session. session_reset_before_plugins
    // restores it from its baseline in a later one.
    g_auto_skip_fmv = 0;
    std::printf("quarrin: netplay lockstep armed (sim_tick=%u, vsync off)\n", psx_netplay_sim_tick());
    std::fflush(stdout);
    if (st.session > 0) {
        char stall[64] = {};
        uint32_t sim = 0;
        int32_t lead = 0;
        psx_netplay_admit_wait_info(stall, sizeof stall, &sim, &lead);
        // stall was zeroed above, so an empty reason prints as "-".
        std::fprintf(stderr, "quarrin: rematch enter-guest sim=%u stall=%s lead=%d device_svc=%d call_unit=%d cyc=%llu\n",
                     sim, stall[0] ? stall : "-", lead, psx_in_device_service, g_call_unit_depth,
                     (unsigned long long)psx_get_cycle_count());
        std::fflush(stderr);
    }
    return true;
}

// Steps 21 to 45.
int prepare_guest(StartupState& st)
{
    // Returns 0 when the guest is ready to run, 1 after a failure and -1 when a return to the
    // lobby ended the session. The devices are initialised before the drive, the cards and the
    // host front end, and the CPU context is filled in after them.
    setup_renderer_backend(st);
    setup_picture_options(st);
    dma_init();
    mdec_init();
    timers_init();
    interrupts_init();
    sio_init();
    psx_event_step_conservative_env_init();
    setup_controller_slots(st);
    spu_shadow_set_enabled(g_audio_spu_hq);
    if (g_audio_spu_hq == 1) std::printf("quarrin: SPU float-shadow enabled (verified-enhancement)\n");
    spu_init();
    if (!setup_drive(st)) return 1;

    const std::string c1 = st.card1.string(), c2 = st.card2.string();
    // The slot configuration borrows its pointers from c1 and c2, so both strings must live until
    // memcard_init_slots returns.
    const MemcardSlotConfig cards{c1.empty() ? nullptr : c1.c_str(), st.card1_enabled,
                                  c2.empty() ? nullptr : c2.c_str(), st.card2_enabled};
    memcard_init_slots(st.writable_dir.string().c_str(), &cards);
    // Registered in the first session only, since exit handlers belong to the process and would
    // otherwise run once per session. They run in reverse order, so the game options are saved
    // before the cards are flushed.
    if (st.session == 0) {
        std::atexit(memcard_flush_at_exit);
        std::atexit(game_options_save_now);
        freeze_heartbeat_start("psx-runtime");
    }
    if (st.entry_pc) fntrace_set_game_range(st.entry_pc, 0);
    if (setup_host_frontend(st)) return 1;
    if (st.net.enabled && launch_netplay(st)) return 1;

    psx_cpu_state_init(&s_cpu);
    plan_bios_boot(st);
    const fs::path beside = exe_dir_from_argv(st.argv0) / "config.ini";
    // A config.ini beside the executable wins over one in the current directory; null is passed
    // when neither exists.
    if (regular_file(beside))
        host_keymap_load(beside.string().c_str());
    else if (regular_file("config.ini"))
        host_keymap_load("config.ini");
    else
        host_keymap_load(nullptr);
    if (st.entry_pc) configure_savestates(st);
    psx_netplay_bind_guest_saves();
    // Comes after plan_bios_boot, so the published context already holds the starting PC and
    // status register.
    psx_cpu_state_publish(&s_cpu, memory_get_bios_checksum(), st.entry_pc);
    if (st.opts.debug_server) {
        debug_server_configure(st.opts.debug_out, st.opts.debug_control ? 1 : 0);
        debug_server_init(st.opts.debug_port);
    }
    std::printf("quarrin runtime: executing from PC=0x%08X\n", s_cpu.pc);
    std::printf("quarrin: thread scheduler = %s (PSX_HLE_SCHEDULER)\n",
                psx_hle_scheduler_enabled() ? "HLE (deterministic TCB)" : "LLE (host fibers)");
    std::fflush(stdout);
    arm_diagnostic_traces();
    return admit_netplay(st) ? 0 : -1;
}

// Steps 46 to 51.
int run_guest(StartupState& st)
{
    run_summary_arm(&s_cpu, st.mounted_disc, st.bios_file.string());
    // Holds this thread until the guest's run ends. The trace file is written straight afterwards,
    // while s_cpu still shows where it stopped.
    const int result = psx_scheduler_run(&s_cpu);
    write_exit_trace_file(&s_cpu);
    // Placed before shutdown_runtime, so the devices and the debug server are still up for
    // inspection.
    if (env_flag("PSX_EXIT_HALT"))
        psx_fatal_halt("top-level dispatch returned PC=0 (abnormal boot exit \xE2\x80\x94 inspect live)");
    std::printf("quarrin runtime: execution completed, PC=0x%08X\n", s_cpu.pc);
    run_summary_slice_line();
    // A return to the lobby is the one result treated as intended; any other raises the
    // guest-returned status.
    const bool guest_returned = result != SCHED_ESCAPE_RETURN_TO_LOBBY;
    if (guest_returned) {
        // A normal run never gets here: the guest left its boot code.
        std::fprintf(stderr,
                     "quarrin: the guest's top-level dispatch returned (PC=0x%08X, ra=0x%08X): it left its boot code; "
                     "see psx_cps_exit_trace.json\n",
                     s_cpu.pc, s_cpu.gpr[PSX_REG_RA]);
        exit_status_raise(PSX_EXIT_GUEST_RETURNED);
    }
    psx_crash_trace_set_exit_origin(guest_returned ? "guest_returned" : "return_to_lobby");
    // Flushes the cards and stops the worker threads before the host front end goes. A later
    // request from an exit handler does nothing, because shutdown_runtime runs its steps once.
    shutdown_runtime();
    teardown_host_frontend();
    return exit_status_pending();
}

}  // namespace

extern "C" int SDL_main(int argc, char* argv[])
{
    // The standard requires setvbuf before any other operation on the stream, so nothing may be
    // printed above these lines.
    std::setvbuf(stdout, s_stdout_buf, _IOLBF, sizeof s_stdout_buf);
    std::setvbuf(stderr, s_stderr_buf, _IOLBF, sizeof s_stderr_buf);
    std::fprintf(stderr, "quarrin: main() entered\n");
    std::fflush(stderr);
    // An audit run ends here, before the exit and crash handlers are installed and before any
    // session state exists.
    if (command_line_wants_audit(argc, argv)) return run_plugin_audit(argc, argv);
    exit_status_install_final_handler();
    psx_crash_trace_install_handlers();
    run_summary_start_clock();

    StartupState st;
    st.argc = argc;
    st.argv = argv;
    st.argv0 = argc > 0 ? argv[0] : nullptr;
    // Reserved up front so that as many entries as there are arguments can be added without a
    // reallocation, which would move the earlier ones.
    st.owned.reserve((size_t)(argc > 0 ? argc : 1));
    // Later writers win: defaults first, then the environment, then the command line.
    psx_netplay_config_defaults(&st.net);
    psx_netplay_apply_env(&st.net);
    parse_command_line(argc, argv, st.owned, st.opts, st.net);
    if (env_flag("PSX_HEADLESS")) g_headless = 1;
    // What a run killed while it remembered a choice left behind; the memory
    // cards, game options, input.ini and keybinds.ini clean up beside
    // themselves when they are bound.
    for (const char* remembered : {"disc.cfg", "bios.cfg"})
        Quarrin::remove_stale_temporaries(sidecar_cfg_path(st.argv0, remembered).string());

    st.game_file = locate_game_file(st);
    st.has_game = !st.game_file.empty();
    // g_active_config_path points into this string, so it must stay unchanged for as long as
    // SDL_main runs.
    const std::string game_file_text = st.game_file.string();
    g_active_config_path = st.has_game ? game_file_text.c_str() : nullptr;
    if (st.has_game && !read_game_file(st)) return 1;
    if (!read_settings_file(st)) return 1;
    if (!apply_memcard_dir_option(st, true)) return 1;
    // The fallback must be in place before arm_game_options, which builds its file path from
    // writable_dir.
    if (st.writable_dir.empty()) st.writable_dir = exe_dir_from_argv(st.argv0);
    if (st.has_game) arm_game_options(st);

    std::string mods_error;
    // A failure here is only reported. Start-up goes on, and commit_mods decides later whether the
    // launch can proceed.
    if (!QuarrinV4::mod_runtime_initialize(exe_dir_from_argv(st.argv0) / "mods", st.game_id, st.entry_pc, st.exe_path,
                                           mods_error))
        std::fprintf(stderr, "quarrin: mods unavailable: %s\n", mods_error.c_str());
    if (st.has_game && st.overlay_cache && !run_overlay_cache_worker(st)) return 1;

    st.chosen_disc = choose_disc(st);
    // Without a game file an empty choice is accepted, and the BIOS then starts with an empty
    // drive.
    if (st.has_game && st.chosen_disc.empty()) {
        std::fprintf(stderr, "quarrin: no disc image selected; exiting.\n");
        return 1;
    }
    if (!commit_mods(st)) return 1;
    // Between commit and activation: the committed plug-ins start from clean overrides, and what
    // they write is picked up within session_activate_plugins.
    session_reset_before_plugins();
    session_activate_plugins(st);
    text_xlate_set_language(st.language.c_str());
    // Applied after activation, so a renderer or title given on the command line has the last
    // word. A negative renderer means that none was given.
    if (st.opts.renderer >= 0) g_video_renderer = st.opts.renderer;
    if (st.opts.window_title) st.window_title = st.opts.window_title;
    apply_memcard_dir_option(st, false);

    st.bios_file = choose_bios(st);
    if (st.bios_file.empty()) {
        std::fprintf(stderr, "quarrin: no BIOS selected; exiting.\n");
        return 1;
    }
    if (!load_bios(st)) return 1;
    const int prepared = prepare_guest(st);
    // A return to the lobby (-1) is an orderly end and gives status 0, unlike a failed step.
    if (prepared > 0) return 1;
    if (prepared < 0) return 0;
    return run_guest(st);
}
