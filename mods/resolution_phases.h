// The phases of resolution after the active packages are known and ordered,
// shared by the files that build them (not an interface of the package
// manager). Phase 4 turns each package's declarations into plan entries;
// phases 5 to 7 merge the claims and complete or clear the plan.
#pragma once
#include <map>
#include <string>

#include "mods/mod_plan.h"

namespace QuarrinV4 {

struct ResolutionInputs {
    std::map<std::string, ModSelection> effective;        // effective selections
    std::map<std::string, const ModPackage*> active;      // id -> selected version, ascending ids
    bool skip_preparer_inputs = false;

    // The effective selection of a package, or the all-default one.
    const ModSelection& selection(const std::string& id) const;
};

// Phase 4: appends every package's derived discs, writes, overlays, plug-ins
// and resources to the plan, in the order of its `packages`.
void add_package_contributions(const ResolutionInputs& in, ModResolution& plan);

// Phases 5 to 7 and completion: one derived-disc provider, plug-ins and
// writes and overlays merged first-come; then the plan is cleared when it has
// any error, else given its selections and fingerprint and made ok.
void merge_and_complete(ResolutionInputs& in, ModResolution& plan, const std::string& disc_sha256);

// Empties what a failed plan must not carry (its diagnostics, implicit
// features and errors stay).
void clear_failed_plan(ModResolution& plan);

}  // namespace QuarrinV4
