// The package catalogue: which package versions exist under the mods root.
// Single manifests never fail a scan (they become notes); only a file-system
// error while listing does.
#include "mods/mod_package_manager.h"

#include <algorithm>
#include <set>

namespace QuarrinV4 {

namespace fs = std::filesystem;

namespace {

void fs_rename(const fs::path& from, const fs::path& to, std::error_code& ec) { fs::rename(from, to, ec); }
void fs_copy_file(const fs::path& from, const fs::path& to, std::error_code& ec) { fs::copy_file(from, to, ec); }

// Present as anything, a dangling link included.
bool exists_as_anything(const fs::path& p)
{
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(p, ec);
    return fs::status_known(st) && st.type() != fs::file_type::not_found;
}

bool is_directory_entry(const fs::directory_entry& e)
{
    std::error_code ec;
    return e.is_directory(ec);
}

template <typename T, typename Owned>
void erase_owned(std::vector<T>& list, const Owned& owned)
{
    list.erase(std::remove_if(list.begin(), list.end(), [&](const T& x) { return owned.count(x.feature) != 0; }),
               list.end());
}

}  // namespace

ModPackageManager::ModPackageManager(fs::path root) : root_(std::move(root)), migration_ops_{fs_rename, fs_copy_file} {}

void ModPackageManager::set_root(fs::path root)
{
    root_ = std::move(root);
    packages.clear();
    selections.clear();
    sources.clear();
}

bool strip_developer_features(ModPackage& package)
{
    std::set<std::string> developer;
    for (const ModFeature& f : package.features)
        if (f.channel == ModChannel::Developer) developer.insert(f.id);
    if (developer.empty()) return !package.features.empty();
    package.features.erase(std::remove_if(package.features.begin(), package.features.end(),
                                          [&](const ModFeature& f) { return developer.count(f.id) != 0; }),
                           package.features.end());
    erase_owned(package.options, developer);
    erase_owned(package.constraints, developer);
    erase_owned(package.requirements, developer);
    erase_owned(package.patches, developer);
    erase_owned(package.overlays, developer);
    erase_owned(package.plugins, developer);
    erase_owned(package.resources, developer);
    return !package.features.empty();
}

bool ModPackageManager::scan(std::string* error)
{
    packages.clear();
    notes.clear();
    migrate_legacy_root();
    if (!scan_root(bundled_root(), ModPackageOrigin::Bundled, error)) return false;
    return scan_root(installed_root(), ModPackageOrigin::Installed, error);
}

bool ModPackageManager::scan_root(const fs::path& package_root, ModPackageOrigin origin, std::string* error)
{
    std::error_code ec;
    if (!fs::exists(fs::status(package_root, ec))) return true;  // absent, or its status cannot be read
    auto failed = [&](const std::error_code& why) {
        if (error) *error = "cannot scan packages: " + why.message();
        return false;
    };
    const fs::directory_iterator end;
    for (fs::directory_iterator ids(package_root, ec); !ec && ids != end; ids.increment(ec)) {
        if (!is_directory_entry(*ids)) continue;
        const std::string id_folder = ids->path().filename().string();
        std::error_code vec;
        for (fs::directory_iterator versions(ids->path(), vec); !vec && versions != end; versions.increment(vec)) {
            if (!is_directory_entry(*versions)) continue;
            const fs::path manifest = versions->path() / "manifest.toml";
            std::error_code mec;
            const bool present = fs::exists(manifest, mec);
            if (mec) return failed(mec);
            if (!present) continue;
            ModPackage pkg;
            std::string why;
            if (!read_manifest(manifest, pkg, &why)) {
                notes.push_back(why);
                continue;
            }
            if (pkg.id != id_folder || pkg.version != versions->path().filename().string()) {
                notes.push_back(manifest.string() + ": package path does not match manifest id/version");
                continue;
            }
            if (!developer_features_ && !strip_developer_features(pkg)) continue;
            pkg.origin = origin;
            pkg.overrides_bundled = origin == ModPackageOrigin::Installed && overrides_bundled_version(pkg.id);
            const std::string id = pkg.id, version = pkg.version;
            packages[id][version] = std::move(pkg);
        }
        if (vec) return failed(vec);
    }
    if (ec) return failed(ec);
    return true;
}

bool ModPackageManager::overrides_bundled_version(const std::string& id) const
{
    // A bundled version that an installed one already replaced still counts
    // (its replacement carries the flag), so the result does not depend on the
    // order in which the versions are listed.
    auto it = packages.find(id);
    if (it == packages.end()) return false;
    for (const auto& [v, earlier] : it->second)
        if (earlier.origin == ModPackageOrigin::Bundled || earlier.overrides_bundled) return true;
    return false;
}

// Everything below `from` into the new folder `to`: folders, regular files,
// and links as links (a link in a package may point anywhere; it is kept as
// it was, as a rename would keep it). Anything else fails the copy.
bool ModPackageManager::copy_version_folder(const fs::path& from, const fs::path& to)
{
    std::error_code ec;
    if (!fs::create_directory(to, from, ec) || ec) return false;
    const fs::directory_iterator end;
    for (fs::directory_iterator it(from, ec); !ec && it != end; it.increment(ec)) {
        const fs::path target = to / it->path().filename();
        std::error_code sec;
        const fs::file_status st = fs::symlink_status(it->path(), sec);
        if (sec) return false;
        if (fs::is_symlink(st)) fs::copy_symlink(it->path(), target, sec);
        else if (fs::is_directory(st)) {
            if (!copy_version_folder(it->path(), target)) return false;
        } else if (fs::is_regular_file(st)) migration_ops_.copy_file(it->path(), target, sec);
        else return false;
        if (sec) return false;
    }
    return !ec;
}

// Moves the versions of the older "packages" tree into "installed". A
// version is deleted from there only once a complete copy exists elsewhere:
// a copy is made beside its destination under a hidden name and renamed into
// place only when it is whole, so an interrupted or failed copy never stands
// where a later scan would take it for the installed version.
void ModPackageManager::migrate_legacy_root()
{
    const fs::path legacy = root_ / "packages";
    std::error_code ec;
    if (!fs::exists(fs::status(legacy, ec))) return;

    unsigned failures = 0;
    bool listing_failed = false;
    const fs::directory_iterator end;
    for (fs::directory_iterator ids(legacy, ec); !ec && ids != end; ids.increment(ec)) {
        if (!is_directory_entry(*ids)) continue;
        const std::string id = ids->path().filename().string();
        // Listed first: the loop below moves and deletes entries of this folder.
        std::vector<std::string> versions;
        std::error_code vec;
        for (fs::directory_iterator v(ids->path(), vec); !vec && v != end; v.increment(vec))
            if (is_directory_entry(*v)) versions.push_back(v->path().filename().string());
        if (vec) listing_failed = true;

        for (const std::string& version : versions) {
            const fs::path from = ids->path() / version;
            std::error_code ignored;
            if (exists_as_anything(bundled_root() / id / version) || exists_as_anything(installed_root() / id / version)) {
                fs::remove_all(from, ignored);
                continue;
            }
            std::error_code dec;
            fs::create_directories(installed_root() / id, dec);
            if (dec) {
                ++failures;
                continue;
            }
            const fs::path to = installed_root() / id / version;
            const fs::path staging = installed_root() / id / (".migrate-" + version);
            fs::remove_all(staging, ignored);  // left by an interrupted migration
            std::error_code rec;
            migration_ops_.rename(from, to, rec);
            if (!rec) continue;
            // Not movable in one step (another file system, say): copy, then publish whole.
            if (!copy_version_folder(from, staging)) {
                fs::remove_all(staging, ignored);
                ++failures;
                continue;
            }
            migration_ops_.rename(staging, to, rec);
            if (rec) {
                fs::remove_all(staging, ignored);
                ++failures;
                continue;
            }
            fs::remove_all(from, ignored);
        }
    }
    if (ec) listing_failed = true;

    if (failures == 0 && !listing_failed) {
        std::error_code ignored;
        fs::remove_all(legacy, ignored);
        return;
    }
    notes.push_back(legacy.string() + ": could not migrate " + std::to_string(failures) + " package version(s) to " +
                    installed_root().string() + "; the old catalog was left in place");
}

}  // namespace QuarrinV4
