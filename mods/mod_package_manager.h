// The mod package manager: reads package manifests and keeps the catalogue
// of the package versions under one mods root.
//
// Mods root layout: "installed/<id>/<version>/manifest.toml" for versions the
// player installed, "bundled/<id>/<version>/manifest.toml" for versions that
// ship with the game, and "packages/..." of an older layout, which every scan
// first moves into "installed". Operations return bool and take an optional
// error text as their last argument; a null pointer only suppresses the message.
#pragma once
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "mods/mod_package.h"
#include "mods/mod_plan.h"
#include "mods/mod_selection.h"

namespace QuarrinV4 {

class ModPackageManager {
public:
    // Nothing is read: the catalogue, selections and sources start empty and
    // developer-channel features are available.
    explicit ModPackageManager(std::filesystem::path root);
    // Replaces the root and empties the catalogue, selections and sources
    // (the notes and the developer flag stay).
    void set_root(std::filesystem::path root);
    const std::filesystem::path& root() const { return root_; }

    bool developer_features() const { return developer_features_; }
    // Tests only: the program never turns developer features off.
    void set_developer_features_for_tests(bool on) { developer_features_ = on; }

    std::filesystem::path installed_root() const { return root_ / "installed"; }
    std::filesystem::path bundled_root() const { return root_ / "bundled"; }

    // Rebuilds `packages` and `notes` from disk: migrates the legacy root,
    // then catalogues "bundled" and then "installed" (an installed version
    // replaces a bundled one of the same id and version). A manifest that
    // cannot be used leaves a note; only a file-system error while listing
    // fails the scan ("cannot scan packages: <system message>").
    bool scan(std::string* error = nullptr);

    // Installs one package version from a ZIP archive into installed/<id>/<version>:
    // the archive is read whole, checked, extracted into a private staging
    // folder under "<root>/.staging", validated as a package and then published
    // by one rename, so "installed" never holds a partial version. On success
    // the version is catalogued and its id and version written to the given
    // strings; on failure nothing changes but an empty staging root (the
    // staging folder of an interrupted run stays and blocks the same archive
    // until the player removes it, which the message says).
    bool install_archive(const std::filesystem::path& archive, std::string* id = nullptr,
                         std::string* version = nullptr, std::string* error = nullptr);

    // Reads one manifest.toml into `package` (reset first). On failure the
    // error is "<manifest path>: <message>" and `package` must not be used.
    // `origin` and `overrides_bundled` are left for the catalogue.
    static bool read_manifest(const std::filesystem::path& manifest, ModPackage& package,
                              std::string* error = nullptr);

    // --- the player's choices ("state.toml" in the mods root) ---

    std::filesystem::path state_path() const;
    // Replaces `selections` and `sources` with the file's content; a missing
    // file gives empty ones. On failure the error is "<state path>: <message>"
    // and what was read before the fault stays.
    bool load_state(std::string* error = nullptr);
    // Writes `selections` and `sources`; the previous file stays whole until
    // the new one replaces it.
    bool save_state(std::string* error = nullptr) const;

    // Edits of the stored selections. Each refusal leaves `selections` and
    // `sources` exactly as they were; nothing is written to disk.
    bool set_enabled(const std::string& package, bool enabled, std::string* error = nullptr);
    bool select_version(const std::string& package, const std::string& version, std::string* error = nullptr);
    bool set_option(const std::string& package, const std::string& option, const std::string& value,
                    std::string* error = nullptr);
    // Enabling pulls in what the feature's requires_feature constraints name;
    // disabling cascades to the features that required it.
    bool set_feature_enabled(const std::string& package, const std::string& feature, bool enabled,
                             std::string* error = nullptr);
    bool set_feature_option(const std::string& package, const std::string& feature, const std::string& option,
                            const std::string& value, std::string* error = nullptr);
    // A resource with a shared source binds the path in `sources` for every
    // package that shares it.
    bool set_feature_resource_path(const std::string& package, const std::string& feature,
                                   const std::string& resource, const std::filesystem::path& path,
                                   std::string* error = nullptr);
    // The catalogued version the stored selection (or an all-default one) stands for.
    const ModPackage* selected_package(const std::string& package) const;

    // The stored selections plus every feature that another package's
    // requirement entries switch on. Each out list given is appended to: the
    // features switched on, and one diagnostic and message per requirement
    // that could not be met.
    std::map<std::string, ModSelection> effective_selections(
        std::vector<ModResolution::ImplicitFeature>* implicit = nullptr,
        std::vector<ModResolution::Diagnostic>* diagnostics = nullptr,
        std::vector<std::string>* messages = nullptr) const;
    // Stored selections, in id order, of packages the catalogue has no version of.
    std::vector<std::string> dormant_selections() const;
    // The stored state of a feature of the selected version (requirements of
    // other packages not considered).
    bool feature_enabled(const std::string& package, const std::string& feature) const;
    // Off as stored, but switched on by another package's requirement.
    bool feature_implicitly_enabled(const std::string& package, const std::string& feature) const;
    const ModFeature* selected_feature(const std::string& package, const std::string& feature) const;
    std::string feature_option_value(const std::string& package, const std::string& feature,
                                     const std::string& option) const;
    // The same, with the selection the plan was resolved from.
    std::string feature_option_value(const ModResolution& plan, const std::string& package,
                                     const std::string& feature, const std::string& option) const;
    std::filesystem::path feature_resource_path(const std::string& package, const std::string& feature,
                                                const std::string& resource) const;
    // --- resources and the plan ---

    // Runs the media preparer of every feature that is on (implicitly too) in
    // each selected package version that names one and targets `game_id` (or
    // "*"), and records the outputs as the feature's resource paths. All or
    // nothing: on any failure, also an exception a preparer throws, the stored
    // selections stay as they were. Nothing is written to disk here; files a
    // preparer wrote before a failure stay where it put them.
    bool prepare_resources(const std::string& game_id, const std::filesystem::path& disc_path,
                           const std::filesystem::path& imports_dir, std::string* error = nullptr);

    // The one plan for a game image: the effective selections, the active
    // packages in dependency order, what each contributes, merged first-come
    // with every collision reported. Reads overlay payloads and loads verified
    // media; changes nothing in the manager. Every problem is one entry of
    // the plan's errors (never an exception) and makes the plan not ok.
    // `skip_preparer_inputs`: packages that name a media preparer contribute
    // no resources. The plan's `packages` point into this catalogue.
    ModResolution resolve(const std::string& game_id, const std::string& exe_sha256, const std::string& disc_sha256,
                          bool skip_preparer_inputs = false) const;

    // Deletes an installed version's folder and drops it from the catalogue,
    // unless an effective selection still needs it. Stored selections stay.
    bool remove_version(const std::string& package, const std::string& version, std::string* error = nullptr);

    // Test seam: the file operations of the legacy migration that can fail
    // part way, moving a folder and copying one file. Defaults: the file system's.
    struct MigrationFileOps {
        void (*rename)(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);
        void (*copy_file)(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);
    };
    void set_migration_file_ops_for_tests(const MigrationFileOps& ops) { migration_ops_ = ops; }

    // Catalogue notes of the last scan, one line each ("<manifest path>: <why>").
    std::vector<std::string> notes;
    // id -> version text -> package; both levels in byte-wise order.
    std::map<std::string, std::map<std::string, ModPackage>> packages;
    std::map<std::string, ModSelection> selections;
    // Shared source id -> the one file bound to it for every package.
    std::map<std::string, std::filesystem::path> sources;

private:
    bool scan_root(const std::filesystem::path& package_root, ModPackageOrigin origin, std::string* error);
    void migrate_legacy_root();
    // Whether an installed version of `id` entered now replaces or sits beside a bundled one.
    bool overrides_bundled_version(const std::string& id) const;
    bool copy_version_folder(const std::filesystem::path& from, const std::filesystem::path& to);

    std::filesystem::path root_;
    bool developer_features_ = true;
    MigrationFileOps migration_ops_;
};

// Removes the developer-channel features and every option, constraint,
// feature requirement, patch, overlay, plug-in and resource they own, keeping
// the order of the rest. True when at least one feature remains.
bool strip_developer_features(ModPackage& package);

}  // namespace QuarrinV4
