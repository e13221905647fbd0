// Rules over the player's selections that editing, effective selections,
// resource preparation and resolution share: which version a selection stands
// for, whether a feature is on, which value an option has, how constraints
// are judged, and how `requires_feature` constraints pull features in or
// cascade them off. All are pure functions of a package version and a
// selection; none touches the disk.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "mods/mod_package.h"
#include "mods/mod_selection.h"

namespace QuarrinV4 {

using ModCatalog = std::map<std::string, std::map<std::string, ModPackage>>;

// The catalogued version `selection` stands for: the version it names (null
// when that one is not catalogued), or, when it names none, the newest by
// compare_semver, the first in text order among equals. Null for an id
// without versions.
const ModPackage* find_selected(const ModCatalog& packages, const std::string& id, const ModSelection& selection);

// A package whose only feature is the synthesized legacy feature.
bool is_legacy_package(const ModPackage& package);

// Whether feature `feature` of `package` is on under `selection`: the
// selection's `enabled` for the legacy feature, a decided entry's `enabled`,
// else the manifest default. False for a feature the package lacks.
bool feature_on(const ModPackage& package, const ModSelection& selection, const std::string& feature);

// The selection's entry for a (non-legacy) feature of the package, or null.
const ModFeatureSelection* find_feature_selection(const ModPackage& package, const ModSelection& selection,
                                                  const std::string& feature);

// The value the option has: the stored one (the package values for the legacy
// feature), else the option's default, else empty text when there is no such option.
std::string effective_option_value(const ModPackage& package, const ModSelection& selection,
                                   const std::string& feature, const std::string& option);

// `effective_option_value`, except that a pending change of exactly this
// feature and option (all three pending arguments given) is taken instead.
std::string prospective_option_value(const ModPackage& package, const ModSelection& selection,
                                     const std::string& feature, const std::string& option,
                                     const std::string* pending_feature = nullptr,
                                     const std::string* pending_option = nullptr,
                                     const std::string* pending_value = nullptr);

// Every (option -> value) equals the option's effective value; an empty map matches.
bool conditions_match(const ModPackage& package, const ModSelection& selection, const std::string& feature,
                      const ModConditions& conditions);

// The first resource of the feature with that id, in manifest order.
const ModResource* find_resource(const ModPackage& package, const std::string& feature, const std::string& resource);

// The path stored for the resource in the feature's selection; empty when
// the feature is not the package's, is the legacy feature, or has none stored.
std::filesystem::path effective_resource_path(const ModPackage& package, const ModSelection& selection,
                                              const std::string& feature, const std::string& resource);

// One constraint under the selection. A constraint binds only while its
// owning feature is on. `reason` (when given) receives why it fails.
bool runtime_constraint_satisfied(const ModPackage& package, const ModSelection& selection,
                                  const ModConstraint& constraint, std::string* reason = nullptr);

// Every constraint in manifest order; at the first that fails, its owning
// feature and reason.
bool package_constraints_satisfied(const ModPackage& package, const ModSelection& selection,
                                   std::string& failing_feature, std::string& reason);

// Turns on, in `selection`, every feature that `feature`'s requires_feature
// constraints name (with the option values they ask for), recursively.
// `visiting` breaks requirement cycles; callers start with an empty set.
bool apply_feature_requirements(const ModPackage& package, ModSelection& selection, const std::string& feature,
                                std::set<std::string>& visiting, std::string* error = nullptr);

// Turns off, pass after pass until nothing changes, every enabled feature
// whose requires_feature constraint no longer holds.
void cascade_unsatisfied_feature_requirements(const ModPackage& package, ModSelection& selection);

// Whether `version` meets a requirement: "" or "*", ">=", "<=", ">", "<"
// (by compare_semver), "^" (same major, not lower), else equal text.
bool version_satisfies(const std::string& version, const std::string& requirement);

// Two lower-case hex digits per byte, nothing between them.
std::string hex_bytes(const std::vector<uint8_t>& bytes);

// The text as a TOML basic string: quotes, backslashes, line feeds and
// carriage returns escaped as usual, every other control byte but tab (and
// DEL) as \u00XX, everything else unchanged.
std::string quote_toml(const std::string& text);

}  // namespace QuarrinV4
