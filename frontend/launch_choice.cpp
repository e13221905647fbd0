/*
 * Settles which disc image and which BIOS a start uses, trying sources in a fixed order and asking
 * the user last. Saved settings are first folded into the StartupState, which the disc choice then
 * reads, so apply_settings_disc has to run before choose_disc to have an effect. Both choosers
 * return an empty path when no usable image was settled on. Picks made in a dialog are remembered
 * in small cache files and tried again at the next start.
 */
#include "frontend/launch_choice.h"

#include <cctype>
#include <cstdio>
#include <string>
#include <system_error>

#include "config/host_path.h"
#include "frontend/bios_select.h"
#include "frontend/disc_select.h"
#include "frontend/frontend_state.h"
#include "frontend/launch_settings.h"
#include "frontend/runtime_files.h"
#include "overlay/bios_module.h"
#include "runtime/bios_registry.h"

namespace fs = std::filesystem;

namespace {

// The error_code overload keeps an unreadable location from throwing; such a path simply counts as
// absent.
bool exists_quiet(const fs::path& p)
{
    std::error_code ec;
    return !p.empty() && fs::exists(p, ec);
}

// A filesystem error hands the path back as given, leaving the later existence check to decide.
fs::path resolve_on_exe_dir(const StartupState& st, const fs::path& p)
{
    try {
        return QuarrinV4::host_resolve(exe_dir_from_argv(st.argv0), p);
    } catch (const fs::filesystem_error&) {
        return p;
    }
}

// Accepted when it exists and validates; nothing is said about a missing file.
bool usable_disc(const fs::path& p, const StartupState& st)
{
    return exists_quiet(p) && validate_disc_for_launch(p, st.game_id);
}

}  // namespace

// A disc on the command line wins: the configured disc is then left alone and only the slot number
// is worked out.
void apply_settings_disc(const QuarrinV4::UserSettings& s, StartupState& st)
{
    const bool cli_disc = st.opts.disc_arg && *st.opts.disc_arg;
    if (s.disc_path_set && !cli_disc) {
        // A setting that is present but empty clears the configured disc, unlike an absent one,
        // which keeps it.
        if (s.disc_path.empty())
            st.configured_disc.clear();
        else
            st.configured_disc = normalize_disc_path_for_launch(resolve_on_exe_dir(st, s.disc_path));
    }
    st.disc_slot = 1;
    const int n = (int)st.roster.size();
    // Slots count from 1 and are clamped to the roster: with three discs, a saved 5 becomes 3 and
    // a saved 0 becomes 1. An empty roster keeps slot 1.
    if (n > 0 && s.disc_selected_set) st.disc_slot = s.disc_selected < 1 ? 1 : s.disc_selected > n ? n : s.disc_selected;
    if (cli_disc || n < 2) return;
    if (s.disc_selected_set) {
        const fs::path& entry = st.roster[(size_t)st.disc_slot - 1];
        // When both stems give the same key, the configured path is kept, so a copy in another
        // folder is not replaced by the roster's path.
        const bool same = !st.configured_disc.empty() && disc_stem_key(st.configured_disc) == disc_stem_key(entry);
        if (!same) st.configured_disc = entry;
        st.configured_disc = normalize_disc_path_for_launch(st.configured_disc);
    } else {
        // With no saved selection the slot follows the configured disc instead; a negative index
        // means it is not in the roster and slot 1 stays.
        const int at = roster_index_for_disc(st.roster, st.configured_disc);
        if (at >= 0) st.disc_slot = at + 1;
    }
}

fs::path choose_disc(StartupState& st)
{
    const bool cli_disc = st.opts.disc_arg && *st.opts.disc_arg;
    // With no game and no disc named anywhere, the result is empty without opening a dialog.
    if (!st.has_game && !cli_disc && st.configured_disc.empty()) return {};
    if (cli_disc) {
        const fs::path d = normalize_disc_path_for_launch(st.opts.disc_arg);
        // A command-line disc that fails validation ends the search; no other source is tried in
        // its place.
        return validate_disc_for_launch(d, st.game_id) ? d : fs::path();
    }
    if (!st.configured_disc.empty()) {
        fs::path d = st.configured_disc;
        // A relative path that cannot be found is kept as it is and then fails the existence
        // check, which passes control on to the remembered disc.
        if (!QuarrinV4::host_path_is_absolute(d)) {
            const fs::path found = resolve_existing_runtime_path(d.string().c_str(), st.argv0);
            if (!found.empty()) d = found;
        }
        d = normalize_disc_path_for_launch(d);
        if (usable_disc(d, st)) return d;
    }
    const fs::path remembered = read_cached_path(st.argv0, "disc.cfg");
    if (!remembered.empty()) {
        const fs::path d = normalize_disc_path_for_launch(resolve_on_exe_dir(st, remembered));
        if (usable_disc(d, st)) return d;
    }
    // Repeats until a pick validates or the dialog yields none. The path is cached only after
    // validation, so a rejected image is not remembered.
    for (;;) {
        fs::path picked;
        if (!pick_disc_image(picked)) return {};
        const fs::path d = normalize_disc_path_for_launch(picked);
        if (validate_disc_for_launch(d, st.game_id)) {
            write_cached_path(st.argv0, "disc.cfg", d);
            return d;
        }
    }
}

namespace {

const char* const kSetupHostText =
    "This executable is the first-run setup host (no game/BIOS code linked).\n\nUse Generate & rebuild in the "
    "launcher. After that succeeds, open this same shortcut again \xE2\x80\x94 it starts the game from "
    "build-release/ (where bios/, mods/, and settings live).\n\nOr run build-release/<game>.exe directly.";

// The image that ships beside the executable, when it is there and matches.
fs::path bundled_bios(const StartupState& st, const PsxBiosBackend* bundled)
{
    const fs::path p = resolve_bios_path(s_bundled_bios_rel.c_str(), st.argv0);
    // The order matters: activation comes last, so a missing file or one belonging to another
    // backend does not activate the bundled one.
    if (bundled && exists_quiet(p) && bios_backend_for_file(p) == bundled && psx_bios_activate(bundled)) return p;
    std::string text = "This build ships its own BIOS (";
    text += bundled && bundled->image && bundled->image->image_id ? bundled->image->image_id : "?";
    text += "), but the bundled image is missing or does not match.\n\nExpected next to the executable:\n";
    text += s_bundled_bios_rel.empty() ? std::string("(default path)") : s_bundled_bios_rel;
    text += "\n\nReinstall or rebuild.";
    launcher_warning("Bundled BIOS Missing", text.c_str());
    return {};
}

fs::path ask_for_bios(const StartupState& st)
{
    const std::string accepted = bios_accepted_images();
    const std::string title = s_picker_game_name + " \xE2\x80\x94 PlayStation BIOS needed";
    const std::string text =
        s_picker_game_name +
        " requires a PlayStation BIOS.\n\nStep 1 of 2 \xE2\x80\x94 PlayStation BIOS\n\nIn the next window, select your "
        "PlayStation BIOS dump. This build requires the exact image it was compiled from: " +
        accepted + ". Usually named " + psx_expected_bios_label +
        " and exactly 512 KB. Dump from your own console or otherwise legally obtain it.\n\n(This is NOT the game "
        "disc \xE2\x80\x94 that is asked for next.)";
    launcher_report(LauncherIcon::Information, title.c_str(), text.c_str());
    // The explanation is shown once, while a rejected file only reopens the picker. Returning
    // empty here means that no file was picked.
    for (;;) {
        fs::path picked;
        if (!pick_bios_image(picked, accepted)) return {};
        if (validate_bios_for_launch(picked)) {
            write_cached_path(st.argv0, "bios.cfg", picked);
            return picked;
        }
    }
}

}  // namespace

fs::path choose_bios(StartupState& st)
{
    // Set before the module check below, which takes this folder; when it is empty the check is
    // skipped.
    s_bios_exe_dir = exe_dir_from_argv(st.argv0).string();
    const PsxBiosBackend* bundled = psx_bios_bundled();
    const bool choice = psx_bios_has_selectable() ||
                        (!s_bios_exe_dir.empty() && psx_bios_module_supported(s_bios_exe_dir.c_str()));
    // Tested before any path is tried, because an empty registry means this executable can only
    // show the set-up notice.
    if (psx_bios_registry_seeded_count() == 0) {
        launcher_warning("Setup host \xE2\x80\x94 finish Generate & rebuild", kSetupHostText);
        return {};
    }
    const bool builtin_allowed = s_openbios_allowed && bundled;
    // With only the bundled BIOS to run, an explicit argument is reported on stderr and not used,
    // and the remembered path is not read.
    if (builtin_allowed && !choice) {
        if (st.opts.bios_explicit && st.opts.bios_arg && *st.opts.bios_arg)
            std::fprintf(stderr, "quarrin: BIOS %s set aside: this build runs only the BIOS that ships with it (%s)\n",
                         st.opts.bios_arg, bundled->image->image_id ? bundled->image->image_id : "?");
        return bundled_bios(st, bundled);
    }

    fs::path candidate;
    if (st.opts.bios_explicit && st.opts.bios_arg && *st.opts.bios_arg) {
        candidate = resolve_bios_path(st.opts.bios_arg, st.argv0);
    } else {
        const fs::path remembered = read_cached_path(st.argv0, "bios.cfg");
        // A remembered file that has gone leaves the candidate empty, so the choice goes on as if
        // none had been stored.
        if (exists_quiet(remembered)) candidate = remembered;
    }
    // An existing candidate that fails validation falls back to the bundled image if allowed, else
    // gives an empty result without a picker. A missing one, even if named explicitly, reaches the
    // steps below, where the user may be asked.
    if (exists_quiet(candidate)) {
        if (validate_bios_for_launch(candidate)) return candidate;
        return builtin_allowed ? bundled_bios(st, bundled) : fs::path();
    }
    if (builtin_allowed) return bundled_bios(st, bundled);
    return ask_for_bios(st);
}
