// The resolved mod plan: every write, disc overlay, derived disc, plug-in and
// resource of the active packages in their final order, with every problem
// found on the way. Plain value types: the runtime keeps several copies.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mods/mod_package.h"
#include "mods/mod_selection.h"

namespace QuarrinV4 {

struct ModResolution {
    // Bytes written into a target behind the `expected` guard: the whole of
    // `replace`, or only the sparse `fields`.
    struct Write {
        struct Field {
            uint64_t offset = 0;  // relative to `location`
            std::vector<uint8_t> bytes;
        };
        ModPatchTarget target = ModPatchTarget::MainExe;
        uint64_t location = 0;
        std::vector<uint8_t> expected;
        std::vector<uint8_t> replace;
        std::vector<Field> fields;
        std::string package_id;
        std::string feature_id;
    };
    struct Overlay {
        ModPatchTarget target = ModPatchTarget::DiscRaw;
        uint64_t offset = 0;
        std::vector<uint8_t> payload;
        std::string sha256;
        std::string expected_sha256;
        std::string package_id;
        std::string feature_id;
    };
    struct DerivedDisc {
        std::string kind;
        std::filesystem::path patch;
        std::string patch_sha256;
        uint64_t output_size = 0;
        std::string output_sha256;
        std::string package_id;
    };
    struct Plugin {
        std::string id;
        std::string package_id;
        std::string feature_id;
    };
    struct Resource {
        std::string package_id;
        std::string feature_id;
        std::string id;
        std::filesystem::path path;
        std::string format;
        std::string sha256;
        // Verified media as loaded and checked; shared by every copy of the plan.
        std::shared_ptr<const std::vector<uint8_t>> media;
    };
    struct Diagnostic {
        std::string message;
        std::string code;
        std::string package_id;
        std::string feature_id;
        std::string other_package_id;
        std::string other_feature_id;
    };
    struct ImplicitFeature {
        std::string package_id;
        std::string feature_id;
        std::string required_by_package_id;
        std::string required_by_feature_id;
    };

    bool ok = false;
    std::string fingerprint;
    // Into the manager's catalogue: valid until it is rescanned.
    std::vector<const ModPackage*> packages;
    std::vector<Write> writes;
    std::vector<Overlay> overlays;
    std::vector<DerivedDisc> derived_discs;
    std::vector<Plugin> plugins;
    std::vector<Resource> resources;
    std::vector<Diagnostic> diagnostics;
    std::vector<ImplicitFeature> implicit_features;
    std::map<std::string, ModSelection> selections;
    std::vector<std::string> errors;
};

// What a built-in resolver may read besides its own package and selection:
// every active package by id and the effective selections of the resolution.
struct ModBuiltinResolverContext {
    const std::map<std::string, const ModPackage*>& active_packages;
    const std::map<std::string, ModSelection>& selections;
};

// One byte of a target's byte space as messages and collision codes name it:
// the target word, ":0x", the address and "-0x", the address plus one, in
// lower-case hex without leading zeros ("disc_user:0x0-0x1").
std::string byte_resource(ModPatchTarget target, uint64_t address);
// "main_exe", "disc_raw" or "disc_user".
const char* mod_target_word(ModPatchTarget target);

// The text whose SHA-256 is the plan's fingerprint: the source disc, each
// package with its version and every feature and option value (enabled or
// not, under `plan.selections`), then every write, overlay, derived disc,
// plug-in and resource, one line each. Version texts, option values and
// resource paths are the only free texts on a line; in them a backslash, line
// feed and carriage return are written as "\\", "\\n" and "\\r", so that no
// value can end its line and forge another. Text without those bytes is
// written unchanged.
std::string mod_plan_text(const ModResolution& plan, const std::string& disc_sha256);

}  // namespace QuarrinV4
