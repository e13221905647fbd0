// One version of one mod package as its manifest declares it, after
// validation. Plain value types: references between records are by id text,
// never by index, and every list keeps manifest order (several rules, such as
// first match wins and the default `order` of entries, depend on it).
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace QuarrinV4 {

// Release channel of a package or a feature; features inherit the package's.
enum class ModChannel : uint32_t { Stable = 0, Experimental = 1, Developer = 2 };
// Where the catalogue found a version: under "bundled" or under "installed".
enum class ModPackageOrigin : uint32_t { Bundled = 0, Installed = 1 };
enum class ModOptionType : uint32_t { Boolean = 0, Choice = 1, Integer = 2 };
enum class ModConstraintKind : uint32_t { OrderedInteger = 0, RequiresFeature = 1 };
enum class ModOrderDirection : uint32_t { Nondecreasing = 0, Nonincreasing = 1 };
// main_exe: the game executable in guest memory; disc_raw: the stream of raw
// 2352-byte sectors; disc_user: the stream of 2048-byte user-data blocks.
enum class ModPatchTarget : uint32_t { MainExe = 0, DiscRaw = 1, DiscUser = 2 };
// How an option value is written into guest bytes. mips_lui_ori_u32 splits
// the value over the immediates of a LUI and the ORI that follows it.
enum class ModValueEncoding : uint32_t { U8 = 0, U16le = 1, U32le = 2, MipsLuiOriU32 = 3 };
enum class ModIntegerPredicateOp : uint32_t { Eq = 0, Ne = 1, Lt = 2, Le = 3, Gt = 4, Ge = 5 };

// Option id -> value text. Ordered by byte-wise comparison of the ids.
using ModConditions = std::map<std::string, std::string>;

struct ModAuthorLink {
    std::string name;
    std::string url;
};

struct ModTarget {
    std::string game_id;
    std::string exe_sha256;   // as written; not checked while reading
    std::string disc_sha256;  // as written; exact lowercase SHA-256 when the package has overlays
};

// One entry of the manifest's `dependency` list.
struct ModRequirement {
    std::string id;
    std::string version = "*";
};

struct ModFeature {
    std::string id;
    std::string name;
    std::string author;
    std::string description;
    std::string group = "General";
    ModChannel channel = ModChannel::Stable;
    bool default_enabled = false;
    bool hidden = false;
    // Only the feature "legacy" synthesized for a manifest without `feature`.
    bool legacy = false;
};

struct ModChoice {
    std::string value;
    std::string label;
};

struct ModOption {
    std::string feature;
    std::string id;
    std::string label;
    std::string description;
    std::string group = "General";
    ModOptionType type = ModOptionType::Boolean;
    // Always text: "true"/"false", a choice value, or an integer in decimal.
    std::string default_value;
    int64_t min = 0;
    int64_t max = 0;
    int64_t step = 1;
    std::vector<ModChoice> choices;
    std::string disabled_by;
};

struct ModConstraint {
    std::string feature;
    ModConstraintKind kind = ModConstraintKind::OrderedInteger;
    ModOrderDirection direction = ModOrderDirection::Nondecreasing;
    std::vector<std::string> options;
    std::string requires_feature;
    std::string requires_option;
    std::string requires_value;
};

// One entry of the manifest's `requirement` list: a feature of another package.
struct ModFeatureRequirement {
    std::string feature;
    std::string package;
    std::string version = "*";
    std::string requires_feature;
    ModConditions conditions;
};

// One field of a sparse patch: literal bytes, or an option value written
// with an encoding.
struct ModPatchField {
    uint64_t offset = 0;
    std::vector<uint8_t> replace;
    std::string option;
    ModValueEncoding encoding = ModValueEncoding::U8;
    int64_t addend = 0;
};

// Exactly one of `replace`, `replace_from_option` and `fields` is non-empty
// in a patch that was read.
struct ModPatch {
    std::string feature;
    ModPatchTarget target = ModPatchTarget::MainExe;
    uint64_t location = 0;
    std::vector<uint8_t> expected;
    std::vector<uint8_t> replace;
    std::string replace_from_option;
    ModValueEncoding replace_from_encoding = ModValueEncoding::U8;
    uint64_t replace_from_offset = 0;
    int64_t replace_from_addend = 0;
    bool omit_when_default = false;
    // The first entry of `conditions`, for consumers that read one condition.
    std::string when_option;
    std::string when_value;
    ModConditions conditions;
    bool has_when_integer = false;
    std::string when_integer_option;
    ModIntegerPredicateOp when_integer_op = ModIntegerPredicateOp::Eq;
    int64_t when_integer_value = 0;
    std::vector<ModPatchField> fields;
    int64_t order = 0;
};

struct ModOverlay {
    std::string feature;
    ModPatchTarget target = ModPatchTarget::DiscRaw;
    uint64_t offset = 0;
    std::filesystem::path file;  // the package directory joined with the manifest's name
    std::string sha256;
    std::string expected_sha256;
    uint64_t size = 0;
    ModConditions conditions;
    bool has_when_feature = false;
    std::string when_feature_package;
    std::string when_feature_feature;
    bool when_feature_enabled = true;
    int64_t order = 0;
};

struct ModPlugin {
    std::string feature;
    std::string id;
    ModConditions conditions;
    int64_t order = 0;
};

struct ModResource {
    std::string feature;
    std::string id;
    std::string label;
    std::string description;
    std::string file_patterns;
    std::string file_description;
    std::string format = "file";
    bool required = false;
    // Verified media only (size not 0): exact size and SHA-256.
    int64_t size = 0;
    std::string sha256;
    std::string shared_source;
    bool input_only = false;
    bool hidden = false;
};

// A VCDIFF-derived disc image; belongs to the feature "legacy".
struct ModDerivedDisc {
    std::string kind = "vcdiff";
    std::filesystem::path patch;
    std::string patch_sha256;
    int64_t output_size = 0;
    std::string output_sha256;
    std::string when_option;
    std::string when_value;
    ModConditions conditions;
};

struct ModPackage {
    int32_t format_version = 0;
    std::string id;
    std::string version;
    std::string name;
    std::string author;
    std::vector<ModAuthorLink> author_links;
    std::string description;
    std::string license;
    std::string source_name;
    std::string source_url;
    std::string resolver = "declarative";
    std::string prepare;
    std::string save_compatibility = "shared";
    ModChannel channel = ModChannel::Stable;
    // Set by the catalogue, not by the manifest.
    ModPackageOrigin origin = ModPackageOrigin::Installed;
    bool overrides_bundled = false;
    // The folder holding manifest.toml; relative names of the manifest are resolved against it.
    std::filesystem::path directory;
    std::vector<ModTarget> targets;
    std::vector<ModRequirement> dependencies;
    std::vector<std::string> conflicts;
    std::vector<ModFeature> features;
    std::vector<ModOption> options;
    std::vector<ModConstraint> constraints;
    std::vector<ModFeatureRequirement> requirements;
    std::vector<ModPatch> patches;
    std::vector<ModOverlay> overlays;
    std::vector<ModPlugin> plugins;
    std::vector<ModResource> resources;
    std::vector<ModDerivedDisc> derived_discs;
};

// The manifest word: "experimental", "developer", anything else "stable".
const char* mod_channel_name(ModChannel channel);
// True for exactly "stable", "experimental" or "developer" (case-sensitive,
// whole text); otherwise false and `out` unchanged.
bool mod_channel_from_name(const std::string& name, ModChannel& out);

}  // namespace QuarrinV4
