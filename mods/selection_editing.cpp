// Edits of the player's stored selections. Each edit is checked in full
// before anything changes: the constraint-checked ones work on a copy of the
// package's selection and store it only when every constraint holds.
#include "mods/mod_package_manager.h"

#include "config/small_parsers.h"
#include "mods/mod_helpers.h"
#include "mods/selection_rules.h"

namespace QuarrinV4 {

namespace fs = std::filesystem;

namespace {

// Always returns false, so a caller can set the message and leave in one statement; a null error
// pointer is accepted.
bool refuse(std::string* error, const char* message)
{
    if (error) *error = message;
    return false;
}

// The package's stored selection, or an all-default one.
ModSelection stored_or_default(const std::map<std::string, ModSelection>& selections, const std::string& package)
{
    // Returns a copy, so a caller's changes reach the stored selection only if they are committed.
    auto it = selections.find(package);
    return it == selections.end() ? ModSelection() : it->second;
}

}  // namespace

// Works from the stored selections, not the effective ones that resolve uses, and takes a package
// with no stored selection as all-default.
const ModPackage* ModPackageManager::selected_package(const std::string& package) const
{
    auto it = selections.find(package);
    return find_selected(packages, package, it == selections.end() ? ModSelection() : it->second);
}

bool ModPackageManager::set_enabled(const std::string& package, bool enabled, std::string* error)
{
    // Tells an unknown package apart from one whose selected version is missing, which the next
    // check reports.
    if (!packages.count(package)) return refuse(error, "package is not installed");
    const ModPackage* pkg = selected_package(package);
    if (!pkg) return refuse(error, "package/version is not installed");
    if (!is_legacy_package(*pkg)) return refuse(error, "feature-style packages must be enabled per feature");
    // operator[] creates the selection on a package's first edit. It comes after every check, so a
    // refused edit adds no entry.
    selections[package].enabled = enabled;
    return true;
}

// Changes the version alone. Stored feature choices and option values stay as they are and are not
// checked against the new version here; resolve checks the constraints, and the values of features
// that are on, when it builds a plan.
bool ModPackageManager::select_version(const std::string& package, const std::string& version, std::string* error)
{
    auto it = packages.find(package);
    if (it == packages.end() || !it->second.count(version)) return refuse(error, "package version is not installed");
    selections[package].version = version;
    return true;
}

bool ModPackageManager::set_option(const std::string& package, const std::string& option, const std::string& value,
                                   std::string* error)
{
    const ModPackage* pkg = selected_package(package);
    if (!pkg) return refuse(error, "package/version is not installed");
    if (!is_legacy_package(*pkg)) return refuse(error, "feature-style package options must name a feature");
    // Options of a legacy package are looked up under the fixed feature id "legacy", while their
    // values are stored directly on the selection, without a feature entry.
    const ModOption* o = find_option(*pkg, "legacy", option);
    if (!o) return refuse(error, "unknown package option");
    if (!valid_option_value(*o, value)) return refuse(error, "invalid option value");
    selections[package].values[option] = value;
    return true;
}

namespace {

// Stores `candidate` when every constraint of the package holds under it;
// else the error names the failing feature (`edited` when it has none).
bool commit_checked(std::map<std::string, ModSelection>& selections, const ModPackage& pkg,
                    const std::string& package, const std::string& edited, ModSelection&& candidate,
                    std::string* error)
{
    std::string failing, reason;
    // The candidate is judged as a whole, including whatever the caller's requirement and cascade
    // steps changed in it. On failure it is dropped and the stored selection remains as it was.
    if (!package_constraints_satisfied(pkg, candidate, failing, reason)) {
        // For package "p" and edited feature "f", the message begins "p/f: " unless the constraint
        // check names another feature.
        if (error) *error = package + "/" + (failing.empty() ? edited : failing) + ": " + reason;
        return false;
    }
    selections[package] = std::move(candidate);
    return true;
}

}  // namespace

bool ModPackageManager::set_feature_enabled(const std::string& package, const std::string& feature, bool enabled,
                                            std::string* error)
{
    const ModPackage* pkg = selected_package(package);
    // A missing package or version gives a null feature too, so it ends in the same refusal as an
    // unknown feature.
    const ModFeature* f = pkg ? find_feature(*pkg, feature) : nullptr;
    if (!f || f->legacy) return refuse(error, "unknown package feature");
    ModSelection copy = stored_or_default(selections, package);
    if (enabled) {
        std::set<std::string> visiting;
        // Works on the copy, so anything changed before a failure is discarded with it. The
        // feature itself is switched on only after its requirements have been applied.
        if (!apply_feature_requirements(*pkg, copy, feature, visiting, error)) return false;
    }
    ModFeatureSelection& chosen = copy.features[feature];
    chosen.enabled = enabled;
    // Set for switching off as well as on, so that an explicit "off" differs from no choice at
    // all.
    chosen.enabled_set = true;
    // Must follow the change above, because it looks for features whose requirements no longer
    // hold in the edited copy.
    if (!enabled) cascade_unsatisfied_feature_requirements(*pkg, copy);
    return commit_checked(selections, *pkg, package, feature, std::move(copy), error);
}

bool ModPackageManager::set_feature_option(const std::string& package, const std::string& feature,
                                           const std::string& option, const std::string& value, std::string* error)
{
    const ModPackage* pkg = selected_package(package);
    const ModFeature* f = pkg ? find_feature(*pkg, feature) : nullptr;
    // Each step passes null on, so a missing package, a legacy feature and an unknown option share
    // one refusal.
    const ModOption* o = f && !f->legacy ? find_option(*pkg, feature, option) : nullptr;
    if (!o) return refuse(error, "unknown feature option");
    if (!valid_option_value(*o, value)) return refuse(error, "invalid feature option value");
    ModSelection copy = stored_or_default(selections, package);
    // May create the feature's entry, but does not touch enabled or enabled_set, so setting an
    // option is not a choice to switch the feature on.
    copy.features[feature].values[option] = value;
    // Runs once the new value is in the copy, so requirements are judged under that value and not
    // the old one.
    cascade_unsatisfied_feature_requirements(*pkg, copy);
    return commit_checked(selections, *pkg, package, feature, std::move(copy), error);
}

bool ModPackageManager::set_feature_resource_path(const std::string& package, const std::string& feature,
                                                  const std::string& resource, const fs::path& path,
                                                  std::string* error)
{
    const ModPackage* pkg = selected_package(package);
    const ModFeature* f = pkg ? find_feature(*pkg, feature) : nullptr;
    const ModResource* r = f && !f->legacy ? find_resource(*pkg, feature, resource) : nullptr;
    if (!r) return refuse(error, "unknown feature resource");
    if (path.empty()) return refuse(error, "resource path is empty");
    // The path is kept as UTF-8 text in state.toml, which holds nothing else.
    if (!valid_utf8(path.string())) return refuse(error, "resource path is not valid UTF-8");
    // These two format names ask for a directory; every other format asks for a regular file, so a
    // device or pipe is refused.
    const bool wants_directory = r->format == "folder" || r->format == "directory";
    std::error_code ec;
    // The error_code form does not throw; a failed query yields a type that matches neither check
    // below, so ec need not be read.
    const fs::file_type type = fs::status(path, ec).type();  // links followed; missing is the wrong type
    if (wants_directory && type != fs::file_type::directory)
        return refuse(error, "selected resource path is not a directory");
    if (!wants_directory && type != fs::file_type::regular) return refuse(error, "selected resource path is not a file");
    // A shared path goes into the manager's sources under the source's name, not into this
    // package's selection. Resources naming the same source use one entry, so a later path
    // replaces the earlier one.
    if (!r->shared_source.empty()) {
        sources[r->shared_source] = path;
        return true;
    }
    // Stored directly, without the cascade or constraint check that option edits go through.
    // prepare_resources puts the outputs of media preparers in this same map.
    selections[package].features[feature].resources[resource] = path.string();
    return true;
}

}  // namespace QuarrinV4
