// Installing a package version from a ZIP archive. Everything is checked and
// extracted in a staging folder first; "installed" changes only by the one
// rename that publishes a complete, validated version. Nothing from the
// archive is run or loaded: its files are data for the mod runtime.
#include "mods/mod_package_manager.h"

#include "cdrom/crc32.h"
#include "mods/mod_helpers.h"
#include "mods/zip_archive.h"

#include <cstdio>

namespace QuarrinV4 {

namespace fs = std::filesystem;

namespace {

bool fail(std::string* error, std::string message)
{
    if (error) *error = std::move(message);
    return false;
}

bool exists_as_anything(const fs::path& p)
{
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(p, ec);
    return fs::status_known(st) && st.type() != fs::file_type::not_found;
}

bool write_new_file(const fs::path& path, const uint8_t* data, size_t size)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool written = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && written;
}

// The manifest's version names a folder: it must be one path component, and
// the target must stay below the installed root once normalised.
bool safe_version_folder(const fs::path& installed_root, const std::string& id, const std::string& version)
{
    if (version.empty() || version.find_first_of(std::string("/\\\0", 3)) != std::string::npos) return false;
    const fs::path base = installed_root.lexically_normal();
    const fs::path rel = (installed_root / id / version).lexically_normal().lexically_relative(base);
    auto it = rel.begin();
    if (it == rel.end() || *it != id || ++it == rel.end() || *it != version) return false;
    return ++it == rel.end();
}

// Removes the staging folder unless the installation published it.
struct StagingGuard {
    fs::path path;
    bool armed = true;
    ~StagingGuard()
    {
        if (!armed) return;
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

}  // namespace

bool ModPackageManager::install_archive(const fs::path& archive, std::string* id_out, std::string* version_out,
                                        std::string* error)
{
    std::vector<uint8_t> bytes;
    if (!read_file(archive, bytes, error)) return false;
    std::vector<ZipEntry> entries;
    if (!read_zip_directory(bytes, entries, error)) return false;

    std::error_code ec;
    const fs::path staging_root = root_ / ".staging";
    fs::create_directories(staging_root, ec);
    if (ec) return fail(error, "cannot create install staging root: " + ec.message());
    // Named by the archive's checksum, so a run that was interrupted blocks
    // the same archive until the player has looked at what it left.
    const fs::path staging = staging_root / ("install-" + std::to_string(crc32_compute(bytes.data(), bytes.size())));
    if (exists_as_anything(staging))
        return fail(error, "install staging path already exists; remove " + staging.string());
    if (!fs::create_directory(staging, ec) && !ec) ec = std::make_error_code(std::errc::file_exists);
    if (ec) return fail(error, "cannot create staging directory: " + ec.message());
    StagingGuard guard{staging};

    std::vector<uint8_t> buffer;
    for (const ZipEntry& e : entries) {
        // The checked, normalised name: never the raw one.
        const std::string stored = e.directory ? e.name.substr(0, e.name.size() - 1) : e.name;
        const fs::path path = staging / *normalize_archive_name(stored);
        if (e.directory) {
            fs::create_directories(path, ec);
            if (ec) return fail(error, "cannot create archive directory: " + ec.message());
            continue;
        }
        const uint8_t* data = nullptr;
        size_t size = 0;
        if (!read_zip_entry_data(bytes, e, buffer, data, size, error)) return false;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return fail(error, "cannot create archive parent directory: " + ec.message());
        if (!write_new_file(path, data, size)) return fail(error, "cannot extract archive entry: " + e.name);
    }
    std::vector<uint8_t>().swap(buffer);

    ModPackage pkg;
    if (!read_manifest(staging / "manifest.toml", pkg, error)) return false;
    if (!developer_features_ && !strip_developer_features(pkg))
        return fail(error,
                    "this package contains only developer-channel features, which are not available in this build");
    if (!safe_version_folder(installed_root(), pkg.id, pkg.version))
        return fail(error, "unsafe package version: " + pkg.version);
    const fs::path target = installed_root() / pkg.id / pkg.version;
    if (exists_as_anything(target)) return fail(error, "package version is already installed");
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(error, "cannot create package directory: " + ec.message());
    fs::rename(staging, target, ec);
    if (ec) return fail(error, "cannot publish installed package: " + ec.message());
    guard.armed = false;

    // Read again from where it now lives, so that every path the reader
    // joined (overlay files, derived-disc patches) names the installed
    // folder. The bytes are the ones just validated; should the second read
    // fail all the same, the staged record with its folder moved stands
    // until the next scan.
    ModPackage installed;
    if (read_manifest(target / "manifest.toml", installed) &&
        (developer_features_ || strip_developer_features(installed)))
        pkg = std::move(installed);
    pkg.directory = target;
    pkg.origin = ModPackageOrigin::Installed;
    pkg.overrides_bundled = overrides_bundled_version(pkg.id);
    if (id_out) *id_out = pkg.id;
    if (version_out) *version_out = pkg.version;
    const std::string id = pkg.id, version = pkg.version;
    packages[id][version] = std::move(pkg);
    return true;
}

}  // namespace QuarrinV4
