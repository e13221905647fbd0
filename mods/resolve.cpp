// Resolution, phases 1 to 3: the effective selections, the packages that take
// part, their dependency, conflict, constraint, option and resolver checks,
// and the dependency order. Every problem is recorded and the checks go on,
// so the player sees all of them at once; iteration is in ascending id order
// throughout, so equal choices always give the same plan.
#include "mods/mod_package_manager.h"

#include "mods/mod_helpers.h"
#include "mods/plugin_registry.h"
#include "mods/resolution_phases.h"
#include "mods/selection_rules.h"

#include <algorithm>
#include <functional>

namespace QuarrinV4 {

const ModSelection& ResolutionInputs::selection(const std::string& id) const
{
    // Static, so the returned reference stays valid after the call for packages without a
    // selection.
    static const ModSelection none;
    auto it = effective.find(id);
    return it == effective.end() ? none : it->second;
}

void clear_failed_plan(ModResolution& plan)
{
    plan.ok = false;
    plan.fingerprint.clear();
    plan.packages.clear();
    plan.writes.clear();
    plan.overlays.clear();
    plan.derived_discs.clear();
    plan.plugins.clear();
    plan.resources.clear();
    plan.selections.clear();
}

namespace {

// Decides whether a package takes part at all: with no features, or with all of them off, it is
// left out of the active set.
bool any_feature_on(const ModPackage& pkg, const ModSelection& s)
{
    for (const ModFeature& f : pkg.features)
        if (feature_on(pkg, s, f.id)) return true;
    return false;
}

// One target has to match in game, executable and disc together; a game match in one target and a
// disc match in another do not add up. An empty hash accepts any image, and a package without
// targets matches nothing.
bool target_matches(const ModPackage& pkg, const std::string& game_id, const std::string& exe_sha256,
                    const std::string& disc_sha256)
{
    for (const ModTarget& t : pkg.targets)
        if ((t.game_id == "*" || t.game_id == game_id) && (t.exe_sha256.empty() || t.exe_sha256 == exe_sha256) &&
            (t.disc_sha256.empty() || t.disc_sha256 == disc_sha256))
            return true;
    return false;
}

// The stored value of an option of a feature that is on, when one is stored.
const std::string* stored_value(const ModPackage& pkg, const ModSelection& s, const ModFeature& f,
                                const std::string& option)
{
    // Legacy features keep their values on the selection itself, where set_option writes them;
    // other features keep them in their own feature selection.
    const std::map<std::string, std::string>* values = &s.values;
    if (!f.legacy) {
        const ModFeatureSelection* fs = find_feature_selection(pkg, s, f.id);
        if (!fs) return nullptr;
        values = &fs->values;
    }
    auto it = values->find(option);
    return it == values->end() ? nullptr : &it->second;
}

// Appends to errors and carries on after each problem. It needs the complete active map, since a
// dependency or conflict may name an id that sorts later.
void check_package(const ResolutionInputs& in, const ModPackage& a, std::vector<std::string>& errors)
{
    const ModSelection& s = in.selection(a.id);
    for (const ModRequirement& r : a.dependencies) {
        // Looks among active packages only, so a dependency that is installed but switched off is
        // reported like an absent one.
        auto dep = in.active.find(r.id);
        if (dep == in.active.end()) errors.push_back(a.id + " requires enabled package " + r.id);
        else if (!version_satisfies(dep->second->version, r.version))
            errors.push_back(a.id + " requires " + r.id + " " + r.version);
    }
    for (const std::string& c : a.conflicts)
        if (in.active.count(c)) errors.push_back(a.id + " conflicts with " + c);
    std::string feature, reason;
    if (!package_constraints_satisfied(a, s, feature, reason)) errors.push_back(a.id + "/" + feature + ": " + reason);
    for (const ModOption& o : a.options) {
        const ModFeature* f = find_feature(a, o.feature);
        // Options of a feature that is off are skipped, so an outdated value stored there does not
        // block the plan.
        if (!f || !feature_on(a, s, f->id)) continue;
        const std::string* value = stored_value(a, s, *f, o.id);
        if (value && !valid_option_value(o, *value))
            errors.push_back(a.id + "/" + f->id + ": invalid value for " + o.id);
    }
    static const std::string builtin = "builtin:";
    // A prefix test: "builtin:foo" matches in its first 8 characters and leaves "foo" to look up.
    // A shorter string simply compares unequal.
    if (a.resolver.compare(0, builtin.size(), builtin) == 0) {
        const std::string r = a.resolver.substr(builtin.size());
        if (!builtin_resolvers().count(r)) errors.push_back(a.id + ": built-in resolver is unavailable: " + r);
    }
}

// Unvisited must stay 0, because the state map value-initialises an entry the first time it is
// looked up.
enum class Visit { Unvisited = 0, Visiting = 1, Done = 2 };

// Post-order over dependencies: each package after every active package it
// depends on; a package met again while its own dependencies are walked is a cycle.
void order_packages(const ResolutionInputs& in, ModResolution& plan)
{
    std::map<std::string, Visit> state;
    std::function<void(const std::string&)> visit = [&](const std::string& p) {
        Visit& v = state[p];
        if (v == Visit::Done) return;
        // With a needing b and b needing a, the walk from a reaches a again while it is still
        // Visiting, records one error and returns. The recursion therefore ends, and resolve drops
        // the resulting order because of the error.
        if (v == Visit::Visiting) {
            plan.errors.push_back("dependency cycle includes " + p);
            return;
        }
        v = Visit::Visiting;
        const ModPackage* pkg = in.active.at(p);
        std::vector<std::string> deps;
        // Inactive dependencies were already reported by check_package; leaving them in would make
        // the at() above throw.
        for (const ModRequirement& r : pkg->dependencies)
            if (in.active.count(r.id)) deps.push_back(r.id);
        // Sorting makes the order independent of how the manifest lists its dependencies.
        std::sort(deps.begin(), deps.end());
        for (const std::string& d : deps) visit(d);
        state[p] = Visit::Done;
        // Appended only after the dependencies: if a needs b, the plan holds b and then a.
        plan.packages.push_back(pkg);
    };
    for (const auto& [id, pkg] : in.active) visit(id);
}

}  // namespace

ModResolution ModPackageManager::resolve(const std::string& game_id, const std::string& exe_sha256,
                                         const std::string& disc_sha256, bool skip_preparer_inputs) const
{
    ModResolution plan;
    ResolutionInputs in;
    in.skip_preparer_inputs = skip_preparer_inputs;
    // May already add errors to the plan; they are kept, and the check before phase 4 sees them.
    in.effective = effective_selections(&plan.implicit_features, &plan.diagnostics, &plan.errors);

    for (const auto& [p, versions] : packages) {
        const ModSelection& s = in.selection(p);
        const ModPackage* v = find_selected(packages, p, s);
        if (!v) {
            // An installed package that nobody selected is passed over silently; only one with an
            // effective selection is an error.
            if (in.effective.count(p)) plan.errors.push_back("selected package/version is not installed: " + p);
            continue;
        }
        // Comes before the target check, so an installed mod for another game is an error only
        // when it is switched on.
        if (!any_feature_on(*v, s)) continue;
        if (!target_matches(*v, game_id, exe_sha256, disc_sha256)) {
            plan.errors.push_back("package does not target this game/image: " + p);
            continue;
        }
        in.active[p] = v;
    }

    for (const auto& [id, pkg] : in.active) check_package(in, *pkg, plan.errors);
    order_packages(in, plan);
    // Later phases rely on a complete dependency order, so any error so far ends resolution here,
    // after all checks have had their say.
    if (!plan.errors.empty()) {
        clear_failed_plan(plan);
        return plan;
    }

    add_package_contributions(in, plan);
    merge_and_complete(in, plan, disc_sha256);
    return plan;
}

}  // namespace QuarrinV4
