// The plug-in audit: which plug-in ids the manifests under some roots
// declare, and which registered plug-ins no manifest declares (those can
// never run). Nothing here throws: every problem becomes one error text.
#include "mods/mod_package_manager.h"
#include "mods/plugin_registry.h"

#include <set>

namespace QuarrinV4 {

namespace fs = std::filesystem;

ModPluginAudit mod_audit_registered_plugins(const std::vector<fs::path>& roots)
{
    ModPluginAudit audit;
    std::set<std::string> declared;
    for (const fs::path& root : roots) {
        std::error_code ec;
        if (!fs::is_directory(fs::status(root, ec))) {
            audit.manifest_errors.push_back(root.string() + ": not a directory");
            continue;
        }
        const fs::recursive_directory_iterator end;
        for (fs::recursive_directory_iterator it(root, ec); !ec && it != end; it.increment(ec)) {
            std::error_code fec;
            if (it->path().filename() != "manifest.toml" || !it->is_regular_file(fec)) continue;
            ModPackage pkg;
            std::string why;
            if (!ModPackageManager::read_manifest(it->path(), pkg, &why)) {
                audit.manifest_errors.push_back(why);
                continue;
            }
            ++audit.manifest_count;
            for (const ModPlugin& p : pkg.plugins) declared.insert(p.id);
        }
        if (ec) audit.manifest_errors.push_back(root.string() + ": " + ec.message());
    }
    audit.declared_ids.assign(declared.begin(), declared.end());
    for (const std::string& id : mod_registered_plugin_ids())
        if (!declared.count(id)) audit.undeclared_ids.push_back(id);
    return audit;
}

}  // namespace QuarrinV4
