// The player's choices for one package id, kept by the package manager
// (and in "state.toml") even while the package is not catalogued, so that a
// missing package's choices survive until it comes back.
#pragma once
#include <map>
#include <string>

namespace QuarrinV4 {

struct ModFeatureSelection {
    bool enabled = false;
    // `enabled` was decided; when false the feature's default_enabled applies.
    bool enabled_set = false;
    std::map<std::string, std::string> values;     // option id -> value text
    std::map<std::string, std::string> resources;  // resource id -> path text
};

struct ModSelection {
    bool enabled = false;  // a legacy package only
    std::string version;   // empty: the newest catalogued version
    std::map<std::string, std::string> values;  // option values of a legacy package
    std::map<std::string, ModFeatureSelection> features;
};

}  // namespace QuarrinV4
