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

    // Reads one manifest.toml into `package` (reset first). On failure the
    // error is "<manifest path>: <message>" and `package` must not be used.
    // `origin` and `overrides_bundled` are left for the catalogue.
    static bool read_manifest(const std::filesystem::path& manifest, ModPackage& package,
                              std::string* error = nullptr);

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
