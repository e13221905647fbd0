// The shared terms of selections: feature states, option values, resource
// look-ups, constraint judgement, requirement application and the cascade.
#include "mods/selection_rules.h"

#include "mods/mod_helpers.h"

namespace QuarrinV4 {

// Both tests count: a package with two features is not legacy even if one of them carries the
// flag, and the size test keeps the index valid for a package without features.
bool is_legacy_package(const ModPackage& package)
{
    return package.features.size() == 1 && package.features[0].legacy;
}

namespace {

// The on/off rule behind feature_on, constraint judgement and the cascade. An entry whose
// `enabled_set` is false, say one that holds only an option value, decides nothing and the default
// still applies. Code that writes `enabled` must therefore set `enabled_set` too.
bool state_of(const ModFeature& f, const ModSelection& selection)
{
    if (f.legacy) return selection.enabled;
    auto it = selection.features.find(f.id);
    if (it != selection.features.end() && it->second.enabled_set) return it->second.enabled;
    return f.default_enabled;
}

// A feature of the package that selections may name per feature.
const ModFeature* selectable_feature(const ModPackage& package, const std::string& id)
{
    // Legacy features are left out because their state and values sit on the ModSelection itself,
    // not in its `features` map.
    const ModFeature* f = find_feature(package, id);
    return f && !f->legacy ? f : nullptr;
}

}  // namespace

bool feature_on(const ModPackage& package, const ModSelection& selection, const std::string& feature)
{
    const ModFeature* f = find_feature(package, feature);
    return f && state_of(*f, selection);
}

const ModFeatureSelection* find_feature_selection(const ModPackage& package, const ModSelection& selection,
                                                  const std::string& feature)
{
    // An entry for a feature this package version lacks is ignored. The pointer returned goes into
    // `selection.features` and lasts only as long as that entry.
    if (!selectable_feature(package, feature)) return nullptr;
    auto it = selection.features.find(feature);
    return it == selection.features.end() ? nullptr : &it->second;
}

std::string effective_option_value(const ModPackage& package, const ModSelection& selection,
                                   const std::string& feature, const std::string& option)
{
    const ModFeature* f = find_feature(package, feature);
    // A legacy feature reads the selection's own values, another feature reads its entry. A miss
    // on either path falls through to the manifest default. A stored value is returned as it is,
    // without a check that the option exists.
    if (f && f->legacy) {
        auto v = selection.values.find(option);
        if (v != selection.values.end()) return v->second;
    } else if (const ModFeatureSelection* fs = find_feature_selection(package, selection, feature)) {
        auto v = fs->values.find(option);
        if (v != fs->values.end()) return v->second;
    }
    const ModOption* o = find_option(package, feature, option);
    return o ? o->default_value : std::string();
}

std::string prospective_option_value(const ModPackage& package, const ModSelection& selection,
                                     const std::string& feature, const std::string& option,
                                     const std::string* pending_feature, const std::string* pending_option,
                                     const std::string* pending_value)
{
    // With `size` of feature `a` pending as `3`, a query for exactly that pair gives `3`, while
    // `speed` of `a` still gives its effective value.
    if (pending_feature && pending_option && pending_value && *pending_feature == feature && *pending_option == option)
        return *pending_value;
    return effective_option_value(package, selection, feature, option);
}

bool conditions_match(const ModPackage& package, const ModSelection& selection, const std::string& feature,
                      const ModConditions& conditions)
{
    for (const auto& [option, value] : conditions)
        if (effective_option_value(package, selection, feature, option) != value) return false;
    return true;
}

const ModResource* find_resource(const ModPackage& package, const std::string& feature, const std::string& resource)
{
    for (const ModResource& r : package.resources)
        if (r.feature == feature && r.id == resource) return &r;
    return nullptr;
}

std::filesystem::path effective_resource_path(const ModPackage& package, const ModSelection& selection,
                                              const std::string& feature, const std::string& resource)
{
    const ModFeatureSelection* fs = find_feature_selection(package, selection, feature);
    if (!fs) return {};
    auto it = fs->resources.find(resource);
    if (it == fs->resources.end()) return {};
    // Stored as UTF-8 text; on this host a path's bytes are that text.
    return std::filesystem::path(it->second);
}

bool runtime_constraint_satisfied(const ModPackage& package, const ModSelection& selection,
                                  const ModConstraint& constraint, std::string* reason)
{
    const ModFeature* owner = find_feature(package, constraint.feature);
    // A constraint whose owner is off, or is not in the package, holds, and `reason` is left
    // untouched.
    if (!owner || !state_of(*owner, selection)) return true;
    auto failed = [&](std::string why) {
        if (reason) *reason = std::move(why);
        return false;
    };
    switch (constraint.kind) {
    case ModConstraintKind::OrderedInteger:
        // The callback passes no pending change, so the selection is judged as it stands.
        return constraint_satisfied(
            package, constraint,
            [&](const std::string& option) {
                return prospective_option_value(package, selection, constraint.feature, option);
            },
            reason);
    case ModConstraintKind::RequiresFeature: {
        const ModFeature* required = find_feature(package, constraint.requires_feature);
        const std::string label = required && !required->name.empty() ? required->name : constraint.requires_feature;
        if (!required || !state_of(*required, selection)) return failed("requires " + label + " to be enabled");
        if (constraint.requires_option.empty()) return true;
        if (effective_option_value(package, selection, constraint.requires_feature, constraint.requires_option) ==
            constraint.requires_value)
            return true;
        const ModOption* o = find_option(package, constraint.requires_feature, constraint.requires_option);
        const std::string option_label = o && !o->label.empty() ? o->label : constraint.requires_option;
        return failed("requires " + label + " " + option_label + " = " + constraint.requires_value);
    }
    }
    // Reached only by a kind the switch does not list, which fails rather than passing unjudged.
    return failed("unsupported constraint kind");
}

bool package_constraints_satisfied(const ModPackage& package, const ModSelection& selection,
                                   std::string& failing_feature, std::string& reason)
{
    for (const ModConstraint& c : package.constraints) {
        if (runtime_constraint_satisfied(package, selection, c, &reason)) continue;
        failing_feature = c.feature;
        return false;
    }
    return true;
}

// Works depth first. `visiting` holds just the features on the current path, so one reached by two
// routes is applied on both, while A needing B needing A stops at the second A. After a failure,
// `visiting` and the entries already switched on stay as they are.
bool apply_feature_requirements(const ModPackage& package, ModSelection& selection, const std::string& feature,
                                std::set<std::string>& visiting, std::string* error)
{
    if (!visiting.insert(feature).second) return true;  // a requirement cycle ends here
    for (const ModConstraint& c : package.constraints) {
        if (c.kind != ModConstraintKind::RequiresFeature || c.feature != feature) continue;
        if (!selectable_feature(package, c.requires_feature)) {
            if (error) *error = feature + ": has an invalid feature requirement";
            return false;
        }
        // Creates the entry when there is none. Both flags are needed: without `enabled_set`,
        // state_of would go by the manifest default.
        ModFeatureSelection& required = selection.features[c.requires_feature];
        required.enabled = true;
        required.enabled_set = true;
        // Replaces a value the player chose; if two constraints ask for different values of one
        // option, the one applied last stays.
        if (!c.requires_option.empty()) required.values[c.requires_option] = c.requires_value;
        if (!apply_feature_requirements(package, selection, c.requires_feature, visiting, error)) return false;
    }
    visiting.erase(feature);
    return true;
}

// One switch-off can break a constraint judged earlier in the same pass. With A needing B, B
// needing C and C off, listed in that order, pass one switches off B, pass two A, and pass three
// changes nothing. The loop ends because it only switches features off.
void cascade_unsatisfied_feature_requirements(const ModPackage& package, ModSelection& selection)
{
    for (bool changed = true; changed;) {
        changed = false;
        for (const ModConstraint& c : package.constraints) {
            if (c.kind != ModConstraintKind::RequiresFeature) continue;
            const ModFeature* owner = selectable_feature(package, c.feature);
            if (!owner || !state_of(*owner, selection) || runtime_constraint_satisfied(package, selection, c)) continue;
            ModFeatureSelection& fs = selection.features[c.feature];
            // Recorded as a decided "off" even when the feature was on only by default; the
            // entry's values and resources are kept.
            fs.enabled = false;
            fs.enabled_set = true;
            changed = true;
        }
    }
}

}  // namespace QuarrinV4
