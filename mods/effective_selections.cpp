// Effective selections: the stored ones plus every feature that another
// package's requirement entries switch on, with a diagnostic for each
// requirement that cannot be met. Also the read-only queries over selections
// and the removal of a package version, which effective selections guard.
#include "mods/mod_package_manager.h"

#include "mods/mod_helpers.h"
#include "mods/selection_rules.h"

#include <set>
#include <tuple>

namespace QuarrinV4 {

namespace fs = std::filesystem;

// Accepts nothing or "*" (any version), a comparison with >=, <=, > or <, a caret range, or an
// exact version.
bool version_satisfies(const std::string& version, const std::string& requirement)
{
    if (requirement.empty() || requirement == "*") return true;
    auto rest = [&](size_t n) { return requirement.substr(n); };
    // The two-character operators must be tested before the one-character ones; otherwise
    // ">=1.2.0" would be taken as ">" with "=1.2.0" as its version.
    if (requirement.rfind(">=", 0) == 0) return compare_semver(version, rest(2)) >= 0;
    if (requirement.rfind("<=", 0) == 0) return compare_semver(version, rest(2)) <= 0;
    if (requirement[0] == '>') return compare_semver(version, rest(1)) > 0;
    if (requirement[0] == '<') return compare_semver(version, rest(1)) < 0;
    if (requirement[0] == '^') {
        // Same major version and not older than the base: "^1.2.0" accepts 1.2.0 and 1.9.3 but
        // refuses 1.1.9 and 2.0.0. If either side does not parse, the answer is no.
        const ParsedVersion base = parse_semver(rest(1)), v = parse_semver(version);
        return base.valid && v.valid && base.major == v.major && compare_semver(version, rest(1)) >= 0;
    }
    // Without an operator the texts must be identical, so "1.0" does not match "1.0.0".
    return version == requirement;
}

std::string hex_bytes(const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        // High four bits first, so 0x0a becomes "0a" and the text is twice as long as the input.
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

namespace {

// Returns a reference into `selections`, or to one shared empty selection when the package has no
// entry. Looking up therefore never inserts, but the result must not outlive the map or be kept
// across a change to that entry.
const ModSelection& selection_or_default(const std::map<std::string, ModSelection>& selections,
                                         const std::string& package)
{
    static const ModSelection none;
    auto it = selections.find(package);
    return it == selections.end() ? none : it->second;
}

bool any_feature_on(const ModPackage& pkg, const ModSelection& selection)
{
    for (const ModFeature& f : pkg.features)
        if (feature_on(pkg, selection, f.id)) return true;
    return false;
}

}  // namespace

// Repeats passes over the catalogue until one switches nothing on, because a newly enabled feature
// can bring requirements of its own. If A needs B/x and B/x needs C/y, a pass that visits B before
// A finds C/y only next time round. It ends because each change uses up an entry in `processed`.
// The stored selections stay untouched; the three output pointers may be null.
std::map<std::string, ModSelection> ModPackageManager::effective_selections(
    std::vector<ModResolution::ImplicitFeature>* implicit, std::vector<ModResolution::Diagnostic>* diagnostics,
    std::vector<std::string>* messages) const
{
    std::map<std::string, ModSelection> working = selections;
    // (requiring package, requiring feature, required package, required feature):
    // each requirement is tried once, so a failed one is reported once.
    std::set<std::tuple<std::string, std::string, std::string, std::string>> processed;

    for (bool enabled_any = true; enabled_any;) {
        enabled_any = false;
        for (const auto& [p, versions] : packages) {
            const ModPackage* v = find_selected(packages, p, selection_or_default(working, p));
            if (!v) continue;
            for (const ModFeatureRequirement& req : v->requirements) {
                // Re-read each time: an earlier requirement may have changed it.
                const ModSelection& ps = selection_or_default(working, p);
                // This test comes before the requirement is recorded as processed, so one whose
                // feature is off or whose conditions do not match yet can still be tried in a
                // later pass.
                if (!feature_on(*v, ps, req.feature) || !conditions_match(*v, ps, req.feature, req.conditions))
                    continue;
                if (!processed.emplace(p, req.feature, req.package, req.requires_feature).second) continue;
                const std::string& t = req.package;
                const std::string& g = req.requires_feature;
                // The text reads like "a/x requires b/y, but ...", and the diagnostic carries
                // "requirement:b/y" with the four names as separate fields. Callers may ask for
                // either form or both.
                auto report = [&](const std::string& reason) {
                    const std::string message = p + "/" + req.feature + " requires " + t + "/" + g + ", but " + reason;
                    if (messages) messages->push_back(message);
                    if (diagnostics)
                        diagnostics->push_back({message, "requirement:" + t + "/" + g, p, req.feature, t, g});
                };
                auto target = packages.find(t);
                // The checks run from package to selected version, version range and feature, so
                // the first obstacle is the one reported. A package entry without versions counts
                // as absent.
                if (target == packages.end() || target->second.empty()) {
                    report("package " + t + " is not in this build's mod catalog");
                    continue;
                }
                const ModPackage* w = find_selected(packages, t, selection_or_default(working, t));
                if (!w) {
                    report("the selected version of " + t + " is not installed");
                    continue;
                }
                if (!version_satisfies(w->version, req.version)) {
                    report(t + " " + w->version + " does not satisfy " + req.version);
                    continue;
                }
                const ModFeature* gf = find_feature(*w, g);
                // A legacy feature cannot be the target of a requirement and is reported as if it
                // did not exist.
                if (!gf || gf->legacy) {
                    report(t + " has no feature " + g);
                    continue;
                }
                // Already on, by the player's choice or an earlier requirement: nothing changes,
                // and no implicit entry is added for this requirer.
                if (feature_on(*w, selection_or_default(working, t), g)) continue;
                // Worked on as a copy, so that a failure in apply_feature_requirements leaves
                // `working` as it was, without a half-enabled feature.
                ModSelection copy = selection_or_default(working, t);
                ModFeatureSelection& chosen = copy.features[g];
                chosen.enabled = true;
                chosen.enabled_set = true;
                std::set<std::string> visiting;
                std::string why;
                if (!apply_feature_requirements(*w, copy, g, visiting, &why)) {
                    report(why);
                    continue;
                }
                working[t] = std::move(copy);
                // Packages already visited in this pass may now have active requirements, so
                // another pass is needed.
                enabled_any = true;
                if (implicit) implicit->push_back({t, g, p, req.feature});
            }
        }
    }
    return working;
}

// Stored selections whose package has no version in the catalogue. A package that lacks just the
// selected version is not listed.
std::vector<std::string> ModPackageManager::dormant_selections() const
{
    std::vector<std::string> out;
    for (const auto& [id, s] : selections) {
        auto it = packages.find(id);
        if (it == packages.end() || it->second.empty()) out.push_back(id);
    }
    return out;
}

// Looks at the stored selections alone; a feature that is on only through another package's
// requirement gives false here and is found by feature_implicitly_enabled.
bool ModPackageManager::feature_enabled(const std::string& package, const std::string& feature) const
{
    const ModPackage* pkg = selected_package(package);
    return pkg && feature_on(*pkg, selection_or_default(selections, package), feature);
}

bool ModPackageManager::feature_implicitly_enabled(const std::string& package, const std::string& feature) const
{
    if (feature_enabled(package, feature)) return false;
    std::vector<ModResolution::ImplicitFeature> implicit;
    // Works out the whole set of effective selections on each call and keeps just the list of
    // implicit features, so calling this in a loop repeats that work.
    effective_selections(&implicit);
    for (const ModResolution::ImplicitFeature& f : implicit)
        if (f.package_id == package && f.feature_id == feature) return true;
    return false;
}

const ModFeature* ModPackageManager::selected_feature(const std::string& package, const std::string& feature) const
{
    const ModPackage* pkg = selected_package(package);
    return pkg ? find_feature(*pkg, feature) : nullptr;
}

std::string ModPackageManager::feature_option_value(const std::string& package, const std::string& feature,
                                                    const std::string& option) const
{
    const ModPackage* pkg = selected_package(package);
    return pkg ? effective_option_value(*pkg, selection_or_default(selections, package), feature, option)
               : std::string();
}

// Takes option values from the plan's selections instead of the stored ones. The package version
// still comes from selected_package, which is not given the plan.
std::string ModPackageManager::feature_option_value(const ModResolution& plan, const std::string& package,
                                                    const std::string& feature, const std::string& option) const
{
    const ModPackage* pkg = selected_package(package);
    return pkg ? effective_option_value(*pkg, selection_or_default(plan.selections, package), feature, option)
               : std::string();
}

fs::path ModPackageManager::feature_resource_path(const std::string& package, const std::string& feature,
                                                  const std::string& resource) const
{
    const ModPackage* pkg = selected_package(package);
    if (!pkg) return {};
    const ModResource* r = find_resource(*pkg, feature, resource);
    // An unknown resource, or one without a shared source, is looked up in this package's own
    // selection.
    if (!r || r->shared_source.empty())
        return effective_resource_path(*pkg, selection_or_default(selections, package), feature, resource);
    // One file for every package that shares the source: the binding, else the
    // first path any of them stored for such a resource.
    auto bound = sources.find(r->shared_source);
    if (bound != sources.end()) return bound->second;
    // Uses stored selections, not effective ones, and skips packages without an entry. The first
    // non-empty path in catalogue order wins, and an empty result means no package supplied one.
    for (const auto& [q, versions] : packages) {
        auto stored = selections.find(q);
        if (stored == selections.end()) continue;
        const ModPackage* qv = find_selected(packages, q, stored->second);
        if (!qv) continue;
        for (const ModResource& other : qv->resources) {
            if (other.shared_source != r->shared_source) continue;
            fs::path p = effective_resource_path(*qv, stored->second, other.feature, other.id);
            if (!p.empty()) return p;
        }
    }
    return {};
}

namespace {

// Whether `dir` names an entry strictly inside `root`, both lexically and
// once the links of its parent folders are resolved: deleting it then
// removes nothing outside `root` (a link as the entry itself is removed as a link).
bool lies_inside(const fs::path& dir, const fs::path& root)
{
    // Compares whole path components, so "/mods/installed2" is not below "/mods/installed", as a
    // text prefix test would have it. A trailing slash yields an empty last component: it ends the
    // loop for `outer`, and for `inner` it does not count as an entry, so a folder is not below
    // itself.
    auto strictly_below = [](const fs::path& inner, const fs::path& outer) {
        auto i = inner.begin(), o = outer.begin();
        for (; o != outer.end() && !o->empty(); ++o, ++i)
            if (i == inner.end() || *i != *o) return false;
        return i != inner.end() && !i->empty();
    };
    // Normalising first folds ".." away: "/m/i/a/../../x" becomes "/m/x", which is then refused
    // for the root "/m/i".
    const fs::path lexical = dir.lexically_normal();
    const fs::path lexical_root = root.lexically_normal();
    if (!strictly_below(lexical, lexical_root)) return false;
    if (lexical.filename().empty() || lexical.filename() == "." || lexical.filename() == "..") return false;
    std::error_code ec1, ec2;
    // Only the parent is resolved, not the entry, so a link as the entry is judged by where it
    // sits. If "/m/i/link" leads to "/other", then "/m/i/link/x" has the real parent "/other" and
    // is refused.
    const fs::path real_parent = fs::weakly_canonical(lexical.parent_path(), ec1);
    const fs::path real_root = fs::weakly_canonical(lexical_root, ec2);
    if (ec1 || ec2) return false;
    // The parent may be the root itself, which is the case for an entry directly inside it.
    return real_parent == real_root || strictly_below(real_parent, real_root);
}

}  // namespace

// The refusals all come before the deletion, so a refused call changes neither disk nor catalogue.
// `error` is written only on failure.
bool ModPackageManager::remove_version(const std::string& package, const std::string& version, std::string* error)
{
    auto refuse = [&](const std::string& message) {
        if (error) *error = message;
        return false;
    };
    std::vector<ModResolution::ImplicitFeature> implicit;
    // Effective selections are used so that a version counts as active even when only another
    // package's requirement switched its features on.
    const std::map<std::string, ModSelection> effective = effective_selections(&implicit);

    const ModPackage* active = find_selected(packages, package, selection_or_default(effective, package));
    // An installed version that is not the selected one, or whose features are all off, passes
    // this check. When the package has implicit features, the message names the first requirer
    // found.
    if (active && active->version == version && any_feature_on(*active, selection_or_default(effective, package))) {
        for (const ModResolution::ImplicitFeature& f : implicit)
            if (f.package_id == package)
                return refuse("cannot remove a version required by " + f.required_by_package_id + "/" +
                              f.required_by_feature_id);
        return refuse("cannot remove an active package version");
    }
    for (const auto& [q, versions] : packages) {
        if (q == package) continue;
        const ModSelection& qs = selection_or_default(effective, q);
        const ModPackage* qv = find_selected(packages, q, qs);
        // A package with no feature on does not hold its dependencies in place. For one that has,
        // the test is against the version to be removed, whichever version is selected now.
        if (!qv || !any_feature_on(*qv, qs)) continue;
        for (const ModRequirement& dep : qv->dependencies)
            if (dep.id == package && version_satisfies(version, dep.version))
                return refuse("cannot remove a version required by " + q);
    }
    auto it = packages.find(package);
    if (it == packages.end()) return refuse("package version is not installed");
    auto v = it->second.find(version);
    if (v == it->second.end()) return refuse("package version is not installed");
    if (v->second.origin == ModPackageOrigin::Bundled)
        return refuse("cannot remove a bundled package; it ships with the game");
    // Only ever a folder of the installed packages, whatever the record says.
    if (!lies_inside(v->second.directory, installed_root()))
        return refuse("cannot remove package version: " + v->second.directory.string() +
                      " is not inside the installed packages folder " + installed_root().string());
    std::error_code ec;
    fs::remove_all(v->second.directory, ec);
    if (ec) return refuse("cannot remove package version: " + ec.message());
    // The record goes only after the folder was deleted without error, so a failed deletion stays
    // in the catalogue. Erasing it ends the life of the ModPackage, so pointers to it must not be
    // used afterwards.
    it->second.erase(v);
    // Stored selections are left alone: once the last version is gone, dormant_selections lists
    // the package if it has one.
    if (it->second.empty()) packages.erase(it);
    return true;
}

}  // namespace QuarrinV4
