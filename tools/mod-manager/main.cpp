// mod-manager: the mod package manager from the command line.
//
//   mod-manager check FOLDER      reads FOLDER/manifest.toml: "ok <id> <version>",
//                                 or the reader's error and status 1
//   mod-manager --mods DIR list   scans the mods root DIR: one line per catalogued
//                                 version ("<id> <version> <origin>"), then each
//                                 catalogue note ("note: <text>")
//   mod-manager --mods DIR install ARCHIVE
//                                 installs the package version a ZIP archive
//                                 holds: "installed <id> <version>"
//   mod-manager --mods DIR status the selected version of every package with its
//                                 features on or off as they take effect (those
//                                 only another package's requirements switch on
//                                 marked "implicit"), every unmet
//                                 requirement ("diagnostic: ...") and every kept
//                                 selection of a package that is not there
//                                 ("dormant: <id>")
//   mod-manager --mods DIR plan --game ID [--exe-sha256 HEX | --exe FILE]
//                                 [--disc-sha256 HEX | --disc IMAGE]
//                                 resolves the choices into one mod plan for
//                                 that game image: each implicitly activated
//                                 feature, the plan text line by line and
//                                 "fingerprint <64 hex>"; or each error
//                                 ("mod-manager: <error>") and each
//                                 diagnostic's code ("diagnostic: <code>") on
//                                 standard error with status 1
//
// Edits of the player's choices in DIR/state.toml (each saved only when it is
// accepted; a refusal writes nothing):
//   enable ID [FEATURE]           a legacy package, or one feature
//   disable ID [FEATURE]
//   select ID VERSION             the version to use (default: the newest)
//   option ID [FEATURE] OPTION VALUE
//   resource ID FEATURE RESOURCE PATH
//   uninstall ID VERSION          deletes an installed version (its features
//                                 are switched off first when it is the
//                                 selected one)
//
// Errors print "mod-manager: <message>" on standard error with status 1;
// a command line it does not understand prints the usage with status 2.
#include "mods/image_fingerprint.h"
#include "mods/mod_package_manager.h"
#include "mods/selection_rules.h"

#include <cstdio>
#include <string>
#include <vector>

using namespace QuarrinV4;

namespace {

int usage()
{
    std::fprintf(stderr,
                 "usage: mod-manager check FOLDER\n"
                 "       mod-manager --mods DIR list | status\n"
                 "       mod-manager --mods DIR install ARCHIVE\n"
                 "       mod-manager --mods DIR plan --game ID [--exe-sha256 HEX | --exe FILE]\n"
                 "                                   [--disc-sha256 HEX | --disc IMAGE]\n"
                 "       mod-manager --mods DIR uninstall ID VERSION\n"
                 "       mod-manager --mods DIR enable|disable ID [FEATURE]\n"
                 "       mod-manager --mods DIR select ID VERSION\n"
                 "       mod-manager --mods DIR option ID [FEATURE] OPTION VALUE\n"
                 "       mod-manager --mods DIR resource ID FEATURE RESOURCE PATH\n");
    return 2;
}

int refused(const std::string& message)
{
    std::fprintf(stderr, "mod-manager: %s\n", message.c_str());
    return 1;
}

int check(const std::string& folder)
{
    ModPackage pkg;
    std::string error;
    if (!ModPackageManager::read_manifest(std::filesystem::path(folder) / "manifest.toml", pkg, &error))
        return refused(error);
    std::printf("ok %s %s\n", pkg.id.c_str(), pkg.version.c_str());
    return 0;
}

const char* origin_word(const ModPackage& pkg)
{
    if (pkg.origin == ModPackageOrigin::Bundled) return "bundled";
    return pkg.overrides_bundled ? "installed over bundled" : "installed";
}

int list(ModPackageManager& manager)
{
    std::string error;
    if (!manager.scan(&error)) return refused(error);
    for (const auto& [id, versions] : manager.packages)
        for (const auto& [version, pkg] : versions) std::printf("%s %s %s\n", id.c_str(), version.c_str(), origin_word(pkg));
    for (const std::string& note : manager.notes) std::printf("note: %s\n", note.c_str());
    return 0;
}

// The catalogue and the stored choices, as every command but `list` needs them.
bool open_state(ModPackageManager& manager, std::string& error) { return manager.scan(&error) && manager.load_state(&error); }

int status(ModPackageManager& manager)
{
    std::string error;
    if (!open_state(manager, error)) return refused(error);
    std::vector<ModResolution::ImplicitFeature> implicit;
    std::vector<std::string> messages;
    const auto effective = manager.effective_selections(&implicit, nullptr, &messages);
    for (const auto& [id, versions] : manager.packages) {
        const ModPackage* pkg = manager.selected_package(id);
        if (!pkg) {  // the stored selection names a version that is not here
            auto s = manager.selections.find(id);
            std::printf("%s %s (not installed)\n", id.c_str(), s == manager.selections.end() ? "" : s->second.version.c_str());
            continue;
        }
        std::printf("%s %s\n", id.c_str(), pkg->version.c_str());
        auto e = effective.find(id);
        const ModSelection& chosen = e == effective.end() ? ModSelection() : e->second;
        for (const ModFeature& f : pkg->features) {
            const bool on = feature_on(*pkg, chosen, f.id);
            std::string mark;
            if (on && !manager.feature_enabled(id, f.id)) {
                // Switched on for another package, or pulled in by a feature that was.
                mark = " (implicit)";
                for (const ModResolution::ImplicitFeature& i : implicit)
                    if (i.package_id == id && i.feature_id == f.id) {
                        mark = " (implicit: required by " + i.required_by_package_id + "/" + i.required_by_feature_id + ")";
                        break;
                    }
            }
            std::printf("  %s %s%s\n", f.id.c_str(), on ? "on" : "off", mark.c_str());
        }
    }
    for (const std::string& m : messages) std::printf("diagnostic: %s\n", m.c_str());
    for (const std::string& id : manager.dormant_selections()) std::printf("dormant: %s\n", id.c_str());
    return 0;
}

// One edit of the stored choices, saved when it is accepted.
int edit(ModPackageManager& manager, const std::vector<std::string>& a)
{
    std::string error;
    if (!open_state(manager, error)) return refused(error);
    bool ok = false;
    const std::string& cmd = a[0];
    if ((cmd == "enable" || cmd == "disable") && a.size() == 2) ok = manager.set_enabled(a[1], cmd == "enable", &error);
    else if (cmd == "enable" || cmd == "disable") ok = manager.set_feature_enabled(a[1], a[2], cmd == "enable", &error);
    else if (cmd == "select") ok = manager.select_version(a[1], a[2], &error);
    else if (cmd == "option" && a.size() == 4) ok = manager.set_option(a[1], a[2], a[3], &error);
    else if (cmd == "option") ok = manager.set_feature_option(a[1], a[2], a[3], a[4], &error);
    else {
        // Kept as an absolute path: the runtime that reads it later runs from another folder.
        const std::filesystem::path path = a[4].empty() ? std::filesystem::path() : std::filesystem::absolute(a[4]);
        ok = manager.set_feature_resource_path(a[1], a[2], a[3], path, &error);
    }
    if (!ok || !manager.save_state(&error)) return refused(error);
    return 0;
}

// Whether `args` is an edit with the right number of words.
bool is_edit(const std::vector<std::string>& args)
{
    const std::string& cmd = args[0];
    const size_t n = args.size();
    if (cmd == "enable" || cmd == "disable") return n == 2 || n == 3;
    if (cmd == "select") return n == 3;
    if (cmd == "option") return n == 4 || n == 5;
    if (cmd == "resource") return n == 5;
    return false;
}

int install(ModPackageManager& manager, const std::string& archive)
{
    std::string id, version, error;
    if (!manager.install_archive(archive, &id, &version, &error)) return refused(error);
    std::printf("installed %s %s\n", id.c_str(), version.c_str());
    return 0;
}

// Removes one installed version. When it is the version the player's
// selection stands for, its features are switched off first, so that only
// another package's need of it can refuse the removal; the choices are saved
// only after the folder is gone, so a refusal writes nothing.
int uninstall(ModPackageManager& manager, const std::string& id, const std::string& version)
{
    std::string error;
    if (!open_state(manager, error)) return refused(error);
    const ModPackage* selected = manager.selected_package(id);
    if (selected && selected->version == version) {
        ModSelection& s = manager.selections[id];
        s.enabled = false;
        for (const ModFeature& f : selected->features) {
            if (f.legacy) continue;  // its state is the package's `enabled`
            ModFeatureSelection& fs = s.features[f.id];
            fs.enabled = false;
            fs.enabled_set = true;
        }
    }
    if (!manager.remove_version(id, version, &error) || !manager.save_state(&error)) return refused(error);
    return 0;
}

// `args` after the word "plan": --game ID, and optionally the two hashes.
int plan(ModPackageManager& manager, const std::vector<std::string>& args)
{
    std::string game, exe, disc;
    bool have_game = false;
    for (size_t i = 1; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) return usage();
        const std::string& key = args[i];
        if (key == "--game") {
            game = args[i + 1];
            have_game = true;
        } else if (key == "--exe-sha256") {
            exe = args[i + 1];
        } else if (key == "--disc-sha256") {
            disc = args[i + 1];
        } else if (key == "--exe" || key == "--disc") {
            // Hashed as the runtime hashes the images it is given.
            std::string error;
            if (!sha256_file(args[i + 1], key == "--exe" ? exe : disc, &error)) return refused(error);
        } else {
            return usage();
        }
    }
    if (!have_game) return usage();
    std::string error;
    if (!open_state(manager, error)) return refused(error);
    const ModResolution r = manager.resolve(game, exe, disc);
    for (const ModResolution::ImplicitFeature& f : r.implicit_features)
        std::printf("mod feature %s/%s activated implicitly (required by %s/%s)\n", f.package_id.c_str(),
                    f.feature_id.c_str(), f.required_by_package_id.c_str(), f.required_by_feature_id.c_str());
    if (!r.ok) {
        std::fflush(stdout);  // the lines above come first also when both streams share one pipe
        for (const std::string& e : r.errors) std::fprintf(stderr, "mod-manager: %s\n", e.c_str());
        for (const ModResolution::Diagnostic& d : r.diagnostics) std::fprintf(stderr, "diagnostic: %s\n", d.code.c_str());
        return 1;
    }
    std::fputs(mod_plan_text(r, disc).c_str(), stdout);
    std::printf("fingerprint %s\n", r.fingerprint.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string mods;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--mods") {
            if (i + 1 >= argc) return usage();
            mods = argv[++i];
        } else {
            args.push_back(a);
        }
    }
    if (args.size() == 2 && args[0] == "check") return check(args[1]);
    if (args.empty() || mods.empty()) return usage();
    ModPackageManager manager(mods);
    if (args.size() == 1 && args[0] == "list") return list(manager);
    if (args.size() == 2 && args[0] == "install") return install(manager, args[1]);
    if (args.size() == 3 && args[0] == "uninstall") return uninstall(manager, args[1], args[2]);
    if (args.size() == 1 && args[0] == "status") return status(manager);
    if (args[0] == "plan") return plan(manager, args);
    if (is_edit(args)) return edit(manager, args);
    return usage();
}
