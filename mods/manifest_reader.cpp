// Reading a package's manifest.toml. The file is read in one fixed order and
// refused at the first rule it breaks, so the order decides which message a
// manifest with several faults gets; every message is part of the interface.
//
// Keys come in three presence classes: required (missing or of another type
// is the TOML reader's own error), strict (absent gives the default, another
// type is the TOML reader's error) and lenient (absent or of another type
// gives the default silently).
#include "mods/mod_package_manager.h"

#include "config/toml_values.h"
#include "mods/mod_helpers.h"

#include <set>
#include <stdexcept>

#include <toml.hpp>

namespace QuarrinV4 {

namespace {

using toml::value;

// Ends the reading from any depth. read_manifest catches the exception and puts the manifest's
// path in front of the message.
[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// Tells whether a TOML value is of the kind that T is read from. Text, boolean and integer are
// defined, so using `lenient` with another type does not link until a case is added here.
template <typename T>
bool holds(const value& v);
template <>
bool holds<std::string>(const value& v) { return v.is_string(); }
template <>
bool holds<bool>(const value& v) { return v.is_boolean(); }
template <>
bool holds<int64_t>(const value& v) { return v.is_integer(); }

template <typename T>
T required(const value& table, const char* key) { return toml::find<T>(table, key); }

template <typename T>
T strict(const value& table, const char* key, T fallback)
{
    return table.contains(key) ? toml::find<T>(table, key) : fallback;
}

// Asks for the kind before converting, because the conversion would throw. A feature with
// default_enabled = "yes" therefore reads as false, with no message.
template <typename T>
T lenient(const value& table, const char* key, T fallback)
{
    if (!table.contains(key)) return fallback;
    const value& v = table.at(key);
    return holds<T>(v) ? toml::get<T>(v) : fallback;
}

// The array under `key` (a type error when it is not one); empty when absent.
const toml::array& array_at(const value& table, const char* key)
{
    // Static, because a reference to it is returned and must outlive the call.
    static const toml::array none;
    return table.contains(key) ? toml::find(table, key).as_array() : none;
}

// An element of an array of tables; a type error when it is not a table.
const value& table_at(const toml::array& arr, size_t i)
{
    (void)arr[i].as_table();
    return arr[i];
}

// Tables whose keys are closed: the first key outside `allowed` is refused.
void only_keys(const value& table, std::initializer_list<const char*> allowed, const std::string& message)
{
    // The message passed in ends just before the key's name, which is appended. If a table has
    // several unknown keys, the one named is the first that the table yields.
    for (const auto& kv : table.as_table()) {
        bool known = false;
        for (const char* a : allowed) known = known || kv.first == a;
        if (!known) fail(message + kv.first);
    }
}

// Takes the result of find_option directly: an unknown option and one of another type are both
// refused, under the caller's one message.
bool is_integer_option(const ModOption* o) { return o && o->type == ModOptionType::Integer; }

// An option's range [min, max] plus `addend` stays inside what the encoding holds.
bool range_fits(const ModOption& o, int64_t addend, ModValueEncoding encoding)
{
    int64_t lo, hi;
    // The builtins return true on overflow, so bounds near the ends of the 64-bit range are
    // refused instead of wrapping round.
    if (__builtin_add_overflow(o.min, addend, &lo) || __builtin_add_overflow(o.max, addend, &hi)) return false;
    // The cast of `hi` is sound because `lo` is not negative and an option's min is at most its
    // max. With an encoding that holds up to 255, a range of 0 to 255 fits with addend 0 but not
    // with addend 1.
    return lo >= 0 && (uint64_t)hi <= value_encoding_max(encoding);
}

// Whether the steps from min land on v. With min 2 and step 3, 8 is reached (6 is a multiple of 3)
// and 9 is not. The caller must have checked that v is not below min.
bool selectable(int64_t v, const ModOption& o)
{
    // Subtracted as unsigned, because the distance between two 64-bit values may not fit a signed
    // one. The step is tested first, so there is no division by zero.
    return o.step > 0 && ((uint64_t)v - (uint64_t)o.min) % (uint64_t)o.step == 0;
}

// A whole CD sector, with sync, header and error-correction bytes around the data.
constexpr uint64_t kRawSector = 2352;
// The data bytes alone of a Mode 1 or Mode 2 Form 1 sector.
constexpr uint64_t kUserSector = 2048;

// Reads one manifest into one package, section by section. Each section appends to the package and
// looks up what earlier sections put there; the first broken rule throws. An object is good for a
// single read, since nothing is cleared between reads.
class ManifestReader {
public:
    ManifestReader(const std::filesystem::path& path, ModPackage& pkg) : path_(path), pkg_(pkg) {}

    void read()
    {
        // Syntax errors in the file surface here, before any rule of the manifest is applied.
        doc_ = toml_values::parse_document_file(path_.string());
        read_top_level();
        // Comes before the overlays, which demand a disc hash of each target.
        read_targets();
        read_dependencies();
        // Settles whether the manifest is feature-style and fills the feature list, so it must
        // precede each section that names a feature. Options follow next, because constraints,
        // conditions and patch values are checked against them.
        read_features();
        read_options();
        read_resources();
        read_constraints();
        read_requirements();
        read_patches();
        read_overlays();
        read_plugins();
        read_derived_discs();
    }

private:
    // Options, resources and patches of a legacy manifest belong to "legacy"
    // even when their entries name a feature.
    std::string owner(const value& entry) const
    {
        // In a feature-style manifest the key is required, so leaving it out is an error rather
        // than a fall back to "legacy".
        return feature_style_ ? required<std::string>(entry, "feature") : std::string("legacy");
    }

    void read_top_level()
    {
        // The type is tested here, the range further down. A manifest with an unsupported version
        // and no name is thus refused for the missing name.
        const int64_t version = required<int64_t>(doc_, "format_version");
        pkg_.id = required<std::string>(doc_, "id");
        pkg_.version = required<std::string>(doc_, "version");
        pkg_.name = required<std::string>(doc_, "name");

        pkg_.author = strict<std::string>(doc_, "author", "");
        const toml::array& links = array_at(doc_, "author_link");
        for (size_t i = 0; i < links.size(); ++i) {
            const value& e = table_at(links, i);
            ModAuthorLink link;
            link.name = required<std::string>(e, "name");
            link.url = required<std::string>(e, "url");
            bool duplicate = false;
            // Names are compared exactly, so two links that differ in case are both kept.
            for (const ModAuthorLink& earlier : pkg_.author_links) duplicate = duplicate || earlier.name == link.name;
            if (link.name.empty() || duplicate) fail("empty or duplicate author link name");
            if (!valid_web_url(link.url)) fail("author link URL must use http or https");
            pkg_.author_links.push_back(link);
        }

        pkg_.description = strict<std::string>(doc_, "description", "");
        pkg_.license = strict<std::string>(doc_, "license", "");
        pkg_.source_name = strict<std::string>(doc_, "source_name", "");
        pkg_.source_url = strict<std::string>(doc_, "source_url", "");
        if (!pkg_.source_url.empty() && !valid_web_url(pkg_.source_url)) fail("source URL must use http or https");
        // A link without a name gets a default one to show; a name without a link stays as it is.
        if (!pkg_.source_url.empty() && pkg_.source_name.empty()) pkg_.source_name = "Project page";

        pkg_.resolver = strict<std::string>(doc_, "resolver", "declarative");
        pkg_.save_compatibility = strict<std::string>(doc_, "save_compatibility", "shared");
        // Without the key the package keeps the channel it was constructed with, and the features
        // read later inherit it.
        if (doc_.contains("channel") && !mod_channel_from_name(required<std::string>(doc_, "channel"), pkg_.channel))
            fail("channel must be stable, experimental or developer");

        // The base to which overlay files and derived-disc patches are joined further down.
        pkg_.directory = path_.parent_path();

        // The whole TOML integer is compared, so 2^32 + 1 is not 1.
        if (version < 1 || version > 9) fail("unsupported format_version");
        // Stored before the first version gate, which is the one for `prepare` below. The range
        // test has just passed, so the narrowing loses nothing.
        pkg_.format_version = (int32_t)version;
        if (!valid_mod_id(pkg_.id)) fail("invalid package id");
        if (!parse_semver(pkg_.version).valid) fail("invalid semantic version");
        if (pkg_.name.empty()) fail("package name is empty");
        // rfind with position 0 looks at the start only, which makes it a prefix test.
        if (pkg_.resolver != "declarative" && pkg_.resolver.rfind("builtin:", 0) != 0)
            fail("resolver must be declarative or builtin:<id>");
        if (pkg_.save_compatibility != "shared" && pkg_.save_compatibility != "isolated")
            fail("save_compatibility must be shared or isolated");

        // Kept for the resources: an input_only resource is refused when this is empty. A value
        // that is not text reads as empty, meaning no preparation.
        pkg_.prepare = lenient<std::string>(doc_, "prepare", "");
        if (!pkg_.prepare.empty() &&
            (pkg_.prepare.size() > 96 || pkg_.format_version < 9 || !valid_mod_id(pkg_.prepare)))
            fail("media preparation requires format_version 9 and a valid provider id");
    }

    void read_targets()
    {
        const toml::array& arr = array_at(doc_, "target");
        for (size_t i = 0; i < arr.size(); ++i) {
            const value& e = table_at(arr, i);
            ModTarget t;
            t.game_id = required<std::string>(e, "game_id");
            // Both hashes may be left out and stay empty. Their form is not tested here;
            // read_overlays does that for the disc hash when the package has overlays.
            t.exe_sha256 = strict<std::string>(e, "exe_sha256", "");
            t.disc_sha256 = strict<std::string>(e, "disc_sha256", "");
            if (t.game_id.empty()) fail("target game_id is empty");
            pkg_.targets.push_back(t);
        }
        // Tests the result rather than the key, so a missing array and an empty one get the same
        // message.
        if (pkg_.targets.empty()) fail("package has no [[target]] entries");
    }

    void read_dependencies()
    {
        const toml::array& arr = array_at(doc_, "dependency");
        for (size_t i = 0; i < arr.size(); ++i) {
            const value& e = table_at(arr, i);
            ModRequirement d;
            d.id = required<std::string>(e, "id");
            // Without the key any version will do; the text is stored as written and not parsed
            // here.
            d.version = strict<std::string>(e, "version", "*");
            if (!valid_mod_id(d.id)) fail("invalid dependency id");
            pkg_.dependencies.push_back(d);
        }
        // A plain array of ids, not of tables. Absent means no conflicts, while an element that is
        // not text is a type error.
        for (const std::string& id : strict<std::vector<std::string>>(doc_, "conflicts", {})) {
            if (!valid_mod_id(id)) fail("invalid conflict id");
            pkg_.conflicts.push_back(id);
        }
    }

    // Fills the feature list and sets feature_style_, on which `owner` and several later sections
    // depend. It is the presence of the key that decides, not the number of entries.
    void read_features()
    {
        feature_style_ = doc_.contains("feature");
        if (!feature_style_) {
            // A manifest without features gets a single one named "legacy", which carries the
            // package's own name, author, description and channel. Later code can then treat both
            // styles alike, with each option or patch belonging to some feature.
            ModFeature legacy;
            legacy.id = "legacy";
            legacy.name = pkg_.name;
            legacy.author = pkg_.author;
            legacy.description = pkg_.description;
            legacy.channel = pkg_.channel;
            legacy.legacy = true;
            pkg_.features.push_back(legacy);
            return;
        }
        const toml::array& arr = array_at(doc_, "feature");
        for (size_t i = 0; i < arr.size(); ++i) {
            const value& e = table_at(arr, i);
            ModFeature f;
            f.id = required<std::string>(e, "id");
            f.name = required<std::string>(e, "name");
            f.author = strict<std::string>(e, "author", "");
            f.description = strict<std::string>(e, "description", "");
            f.group = strict<std::string>(e, "group", "General");
            f.default_enabled = lenient<bool>(e, "default_enabled", false);
            f.hidden = lenient<bool>(e, "hidden", false);
            // Inherited first, then replaced if the entry has a channel of its own.
            f.channel = pkg_.channel;
            if (e.contains("channel")) {
                // Read before the version gate, so a channel of the wrong type is reported as such
                // even in an old format.
                const std::string word = required<std::string>(e, "channel");
                if (pkg_.format_version < 6) fail("per-feature channel requires format_version 6");
                if (!mod_channel_from_name(word, f.channel)) fail("channel must be stable, experimental or developer");
            }
            // The list holds the features read so far, so of two equal ids it is the second that
            // is refused.
            if (!valid_mod_id(f.id) || find_feature(pkg_, f.id)) fail("invalid or duplicate feature id");
            if (f.name.empty()) fail("feature name is empty");
            pkg_.features.push_back(f);
        }
        // Reached when the key is present but its array is empty, as in feature = [].
        if (pkg_.features.empty()) fail("package has no [[feature]] entries");
    }

    void read_options()
    {
        const toml::array& arr = array_at(doc_, "option");
        for (size_t i = 0; i < arr.size(); ++i) {
            const value& e = table_at(arr, i);
            ModOption o;
            o.feature = owner(e);
            o.id = required<std::string>(e, "id");
            o.label = required<std::string>(e, "label");
            o.description = strict<std::string>(e, "description", "");
            o.group = strict<std::string>(e, "group", "General");
            o.disabled_by = strict<std::string>(e, "disabled_by", "");
            const std::string type = required<std::string>(e, "type");
            // Must pass before the duplicate test, which searches within this feature.
            if (!find_feature(pkg_, o.feature)) fail("option references unknown feature");
            // Ids are unique within a feature, not across the package: two features may each have
            // an option "speed".
            if (!valid_mod_id(o.id) || find_option(pkg_, o.feature, o.id)) fail("invalid or duplicate option id");
            if (type == "boolean") {
                o.type = ModOptionType::Boolean;
                // A TOML boolean here counts as absent: the default is the text.
                o.default_value = lenient<std::string>(e, "default", "false");
                if (o.default_value != "true" && o.default_value != "false")
                    fail("boolean default must be true or false");
            } else if (type == "choice") {
                o.type = ModOptionType::Choice;
                o.default_value = required<std::string>(e, "default");
                // The array is required here; a choice option without it ends in the TOML reader's
                // error.
                const toml::array& choices = toml::find(e, "choice").as_array();
                for (size_t k = 0; k < choices.size(); ++k) {
                    const value& c = table_at(choices, k);
                    o.choices.push_back({required<std::string>(c, "value"), required<std::string>(c, "label")});
                }
                // Also catches an empty choice list, for which this stays false.
                bool declared = false;
                for (const ModChoice& c : o.choices) declared = declared || c.value == o.default_value;
                if (!declared) fail("choice default is not declared");
            } else if (type == "integer") {
                o.type = ModOptionType::Integer;
                const int64_t def = required<int64_t>(e, "default");
                o.min = required<int64_t>(e, "min");
                o.max = required<int64_t>(e, "max");
                o.step = lenient<int64_t>(e, "step", 1);
                // Defaults are kept as text for all three option types, so an integer is turned
                // back into decimal digits.
                o.default_value = std::to_string(def);
                // The order matters: a step of zero or less and a default below min are refused
                // before `selectable` divides by the step. With min 0, max 10 and step 4 the
                // possible defaults are 0, 4 and 8; 10 lies in range but is not reached by a step.
                if (o.min > o.max || o.step <= 0 || def < o.min || def > o.max || !selectable(def, o))
                    fail("invalid integer bounds/default");
            } else {
                fail("unknown option type");
            }
            pkg_.options.push_back(o);
        }
        // A second pass, because an option may be disabled by one declared after it.
        for (const ModOption& o : pkg_.options) {
            if (o.disabled_by.empty()) continue;
            if (o.disabled_by == o.id) fail("option disabled_by references itself");
            // Searched in the option's own feature, so a switch in another feature counts as
            // unknown.
            const ModOption* by = find_option(pkg_, o.feature, o.disabled_by);
            if (!by || by->type != ModOptionType::Boolean)
                fail("option disabled_by must name a boolean option in the same feature");
        }
    }

    void read_resources()
    {
        if (!doc_.contains("resource")) return;
        // The gate is on the key, so even an empty array is refused in an older format. The other
        // gated sections work the same way.
        if (pkg_.format_version < 5) fail("resources require format_version 5");
        const toml::array& arr = array_at(doc_, "resource");
        for (size_t i = 0; i < arr.size(); ++i) {
            const value& e = table_at(arr, i);
            ModResource r;
            r.feature = owner(e);
            r.id = required<std::string>(e, "id");
            r.label = required<std::string>(e, "label");
            r.description = lenient<std::string>(e, "description", "");
            r.file_patterns = lenient<std::string>(e, "file_patterns", "");
            r.file_description = lenient<std::string>(e, "file_description", "");
            r.format = lenient<std::string>(e, "format", "file");
            r.required = lenient<bool>(e, "required", false);
            const bool disc_or_rom = r.format == "psx-disc" || r.format == "n64-rom";
            // Disc and ROM resources always need a size and a hash. For the other formats one of
            // the two keys is enough to require both: a "file" with a sha256 but no size ends in
            // the error for the missing size.
            if (e.contains("size") || e.contains("sha256") || disc_or_rom) {
                if (pkg_.format_version < 8) fail("verified media requires format_version 8");
                r.size = required<int64_t>(e, "size");
                r.sha256 = required<std::string>(e, "sha256");
                // Between 1 byte and 0x20000000 bytes (512 MiB). Folders are refused here, since
                // one size and one hash describe a single file.
                if (r.size < 1 || r.size > 0x20000000 || !is_lowercase_sha256(r.sha256) ||
                    !(r.format == "file" || disc_or_rom))
                    fail("invalid verified media identity or format");
            }
            r.shared_source = lenient<std::string>(e, "shared_source", "");
            r.input_only = lenient<bool>(e, "input_only", false);
            r.hidden = lenient<bool>(e, "hidden", false);
            // Tested on the values, not on the keys, so writing hidden = false is accepted in an
            // older format.
            if ((r.input_only || r.hidden || !r.shared_source.empty()) && pkg_.format_version < 9)
                fail("source bindings require format_version 9");
            // The rules build on each other: a shared source needs input_only, input_only needs a
            // package with `prepare`, and `prepare` needs format 9.
            if (!r.shared_source.empty() &&
                (r.shared_source.size() > 96 || !r.input_only || !valid_mod_id(r.shared_source)))
                fail("shared_source requires an input resource and valid id");
            if (r.input_only && pkg_.prepare.empty()) fail("source inputs require a trusted preparer");
            if (!find_feature(pkg_, r.feature)) fail("resource references unknown feature");
            bool duplicate = false;
            for (const ModResource& earlier : pkg_.resources)
                duplicate = duplicate || (earlier.feature == r.feature && earlier.id == r.id);
            if (!valid_mod_id(r.id) || duplicate) fail("invalid or duplicate resource id");
            if (r.label.empty()) fail("resource label is empty");
            // Tested last. A misspelt format that comes with a hash is therefore refused earlier,
            // by the media message.
            if (!(r.format == "file" || r.format == "folder" || r.format == "directory" || disc_or_rom))
                fail("unsupported resource format");
            pkg_.resources.push_back(r);
        }
    }

    void read_constraints()
    {
        if (!doc_.contains("constraint")) return;
        if (pkg_.format_version < 3) fail("constraints require format_version 3");
        const toml::array& arr = array_at(doc_, "constraint");
        for (size_t i = 0; i < arr.size(); ++i) {
            const value& e = table_at(arr, i);
            ModConstraint c;
            // Read directly and not through `owner`, so a legacy manifest has to write feature =
            // "legacy" here.
            c.feature = required<std::string>(e, "feature");
            const std::string kind = required<std::string>(e, "kind");
            if (!find_feature(pkg_, c.feature)) fail("constraint references unknown feature");
            if (kind == "requires_feature") {
                if (pkg_.format_version < 4) fail("requires_feature constraints require format_version 4");
                c.kind = ModConstraintKind::RequiresFeature;
                read_requires_feature(e, c);
            } else if (kind == "ordered_integer") {
                c.kind = ModConstraintKind::OrderedInteger;
                read_ordered_integer(e, c);
            } else {
                fail("unknown constraint kind");
            }
            pkg_.constraints.push_back(c);
        }
    }

    // A rule over two or more integer options of one feature, whose values have to follow the
    // given direction in the order listed.
    void read_ordered_integer(const value& e, ModConstraint& c)
    {
        const std::string direction = required<std::string>(e, "direction");
        c.options = required<std::vector<std::string>>(e, "options");
        if (direction == "nondecreasing") c.direction = ModOrderDirection::Nondecreasing;
        else if (direction == "nonincreasing") c.direction = ModOrderDirection::Nonincreasing;
        else fail("ordered_integer direction must be nondecreasing or nonincreasing");
        if (c.options.size() < 2) fail("ordered_integer requires at least two options");
        for (size_t k = 0; k < c.options.size(); ++k) {
            // Besides giving the message, this guarantees that each id can be found, on which the
            // lookup of the defaults below relies.
            if (!is_integer_option(find_option(pkg_, c.feature, c.options[k])))
                fail("ordered_integer must reference same-feature integer options");
            for (size_t j = 0; j < k; ++j)
                if (c.options[j] == c.options[k]) fail("ordered_integer contains a duplicate option");
        }
        std::string why;
        // Dereferences the lookup without a test, which holds because the loop above has refused
        // unknown ids.
        const auto defaults = [&](const std::string& id) { return find_option(pkg_, c.feature, id)->default_value; };
        // The defaults must meet the rule themselves, so that a feature left at its defaults does
        // not start out in breach of it.
        if (!constraint_satisfied(pkg_, c, defaults, &why)) fail("constraint defaults are invalid: " + why);
    }

    // The feature must name another feature of this package, and may also name an option and the
    // value it must have. Option and value belong to the required feature, not to the one that
    // carries the constraint.
    void read_requires_feature(const value& e, ModConstraint& c)
    {
        c.requires_feature = required<std::string>(e, "requires_feature");
        if (!find_feature(pkg_, c.requires_feature)) fail("requires_feature references unknown feature");
        c.requires_option = lenient<std::string>(e, "requires_option", "");
        c.requires_value = lenient<std::string>(e, "requires_value", "");
        // Both or neither. A value of another type, such as a bare true, was read as empty above,
        // so together with an option it is refused here.
        if (c.requires_option.empty() != c.requires_value.empty())
            fail("requires_feature option constraint requires both requires_option and requires_value");
        // No option named: the constraint is on the feature alone.
        if (c.requires_option.empty()) return;
        const ModOption* o = find_option(pkg_, c.requires_feature, c.requires_option);
        if (!o) fail("requires_feature references unknown option");
        if (!valid_option_value(*o, c.requires_value)) fail("requires_feature references invalid option value");
    }

    void read_requirements()
    {
        if (!doc_.contains("requirement")) return;
        if (!feature_style_) fail("requirements require explicit [[feature]] ownership");
        if (pkg_.format_version < 7) fail("requirements require format_version 7");
        const toml::array& arr = array_at(doc_, "requirement");
        for (size_t i = 0; i < arr.size(); ++i) {
            const value& e = table_at(arr, i);
            // The keys are closed, so a misspelt one is refused instead of silently loosening the
            // requirement.
            only_keys(e, {"when", "feature", "package", "version", "when_value", "when_option", "requires_feature"},
                      "requirement has unknown field: ");
            ModFeatureRequirement r;
            r.feature = required<std::string>(e, "feature");
            if (!find_feature(pkg_, r.feature)) fail("requirement references unknown feature");
            r.package = required<std::string>(e, "package");
            r.requires_feature = required<std::string>(e, "requires_feature");
            // Only the form of the ids is tested, because the other package is not at hand while
            // this manifest is read.
            if (!valid_mod_id(r.package) || !valid_mod_id(r.requires_feature))
                fail("requirement references an invalid id");
            // Dependencies inside the package belong to the constraints, which can check that the
            // feature exists.
            if (r.package == pkg_.id) fail("requirement names its own package; use a requires_feature [[constraint]] instead");
            r.version = lenient<std::string>(e, "version", "*");
            if (r.version.empty()) fail("requirement version is empty");
            r.conditions = read_conditions(e, r.feature, "requirement");
            pkg_.requirements.push_back(r);
        }
    }

    // when_option/when_value and the `when` table of an entry, checked
    // against the options of `feature`; `name` begins the messages.
    ModConditions read_conditions(const value& e, const std::string& feature, const std::string& name)
    {
        const std::string when_option = strict<std::string>(e, "when_option", "");
        const std::string when_value = strict<std::string>(e, "when_value", "");
        // Half a condition is refused, since an ignored one would make the entry apply
        // unconditionally.
        if (when_option.empty() != when_value.empty()) fail(name + " condition requires both when_option and when_value");
        ModConditions map;
        if (!when_option.empty()) map[when_option] = when_value;
        if (e.contains("when")) {
            // Sorted, so that with several faults the message does not depend on the order in
            // which the table yields its keys. The pointers lead into the document, which outlives
            // this call.
            std::map<std::string, const value*> when;  // key order
            for (const auto& kv : toml::find(e, "when").as_table()) when[kv.first] = &kv.second;
            for (const auto& [key, v] : when) {
                // Values must be text, for boolean and integer options too: enabled = "true", not
                // enabled = true.
                const std::string text = toml::get<std::string>(*v);
                auto it = map.find(key);
                // The same option may appear in both notations if the values agree. when_option
                // "mode" with when_value "fast" and when = {mode = "fast"} make one condition;
                // "slow" in one of them is a conflict.
                if (it != map.end() && it->second != text) fail(name + " has conflicting conditions for " + key);
                map[key] = text;
            }
        }
        // Checks the merged conditions, whichever notation they came from. An entry without
        // conditions returns an empty map.
        for (const auto& [id, text] : map) {
            const ModOption* o = find_option(pkg_, feature, id);
            if (!o) fail(name + " references unknown option");
            if (!valid_option_value(*o, text)) fail(name + " condition has invalid option value");
        }
        return map;
    }

    void read_patches()
    {
        const toml::array& arr = array_at(doc_, "patch");
        for (size_t i = 0; i < arr.size(); ++i) {
            const value& e = table_at(arr, i);
            ModPatch p;
            p.feature = owner(e);
            if (!find_feature(pkg_, p.feature)) fail("patch references unknown feature");
            const std::string target = required<std::string>(e, "target");
            if (target == "main_exe") {
                p.target = ModPatchTarget::MainExe;
                const int64_t address = required<int64_t>(e, "address");
                if (address < 0) fail("patch address is negative");
                p.location = (uint64_t)address;
            } else if (target == "disc_raw" || target == "disc" || target == "disc_user") {
                // "disc" and "disc_raw" mean the same. The offset counts bytes in the chosen view
                // of the disc: with disc_user, sector 1 begins at 2048, with disc_raw at 2352.
                p.target = target == "disc_user" ? ModPatchTarget::DiscUser : ModPatchTarget::DiscRaw;
                const int64_t offset = required<int64_t>(e, "offset");
                if (offset < 0) fail("patch offset is negative");
                p.location = (uint64_t)offset;
            } else {
                fail("patch target must be main_exe, disc_raw, or disc_user");
            }
            if (!parse_hex_bytes(required<std::string>(e, "expected"), p.expected) || p.expected.empty())
                fail("patch expected must be non-empty hex");
            const bool has_replace = e.contains("replace");
            const bool has_replace_from = e.contains("replace_from");
            const bool has_fields = e.contains("fields");
            // The flags add up as integers, so this refuses none as well as two or three.
            if (has_replace + has_replace_from + has_fields != 1)
                fail("patch requires exactly one of replace, replace_from, or fields");
            if (has_replace) {
                // A patch overwrites bytes in place, so the replacement must be as long as the
                // bytes it expects.
                if (!parse_hex_bytes(required<std::string>(e, "replace"), p.replace) ||
                    p.replace.size() != p.expected.size())
                    fail("patch expected/replace must be equal-length non-empty hex");
            } else if (has_replace_from) {
                read_replace_from(e, p);
            } else {
                read_fields(e, p);
            }
            // Needs just the target, the location and the expected bytes, all set by now.
            check_patch_limits(p);
            // Without the key the entry's index is used, so the third patch gets 2. An entry with
            // an explicit order is placed among these numbers.
            p.order = lenient<int64_t>(e, "order", (int64_t)i);
            p.conditions = read_conditions(e, p.feature, "patch");
            // The two single fields repeat the first condition in key order; the map holds all of
            // them.
            if (!p.conditions.empty()) {
                p.when_option = p.conditions.begin()->first;
                p.when_value = p.conditions.begin()->second;
            }
            if (e.contains("when_integer")) read_when_integer(e, p);
            pkg_.patches.push_back(p);
        }
    }

    // The replacement is computed from an integer option instead of being written out: value plus
    // addend, encoded at `offset` within the expected bytes.
    void read_replace_from(const value& e, ModPatch& p)
    {
        if (pkg_.format_version < 2) fail("replace_from requires format_version 2");
        const value& rf = toml::find(e, "replace_from");
        only_keys(rf, {"option", "offset", "addend", "encoding", "omit_when_default"}, "replace_from has unknown field: ");
        p.replace_from_option = required<std::string>(rf, "option");
        const std::string encoding = required<std::string>(rf, "encoding");
        const int64_t offset = lenient<int64_t>(rf, "offset", 0);
        if (offset < 0) fail("replace_from offset must not be negative");
        p.replace_from_offset = (uint64_t)offset;
        p.replace_from_addend = lenient<int64_t>(rf, "addend", 0);
        p.omit_when_default = lenient<bool>(rf, "omit_when_default", false);
        if (!parse_value_encoding(encoding, p.replace_from_encoding)) fail("replace_from encoding is unsupported");
        const bool mips = p.replace_from_encoding == ModValueEncoding::MipsLuiOriU32;
        if ((mips || p.omit_when_default) && pkg_.format_version < 3)
            fail("typed MIPS encodings and omit_when_default require format_version 3");
        const ModOption* o = find_option(pkg_, p.feature, p.replace_from_option);
        if (!is_integer_option(o)) fail("replace_from must reference a same-feature integer option");
        const uint64_t span = value_encoding_span(p.replace_from_encoding);
        // The offset is tested first, so the subtraction cannot wrap. With 8 expected bytes,
        // offset 6 and a 4-byte value, 4 exceeds the 2 bytes left and the patch is refused.
        if (p.replace_from_offset > p.expected.size() || span > p.expected.size() - p.replace_from_offset)
            fail("replace_from value exceeds expected byte range");
        // Checks the option's whole range now, so that no setting the user picks later can be too
        // large for the encoding.
        if (!range_fits(*o, p.replace_from_addend, p.replace_from_encoding))
            fail("replace_from option range/addend does not fit encoding");
        // What follows concerns the instruction pair alone.
        if (!mips) return;
        // The pair loads a 32-bit constant: LUI takes the upper 16 bits and ORI the lower ones, so
        // 0x80123456 is split into 0x8012 and 0x3456. Two instructions are 8 bytes, and MIPS
        // instructions lie on addresses divisible by 4.
        if (p.target != ModPatchTarget::MainExe || p.expected.size() != 8 || p.replace_from_offset != 0 ||
            p.replace_from_addend != 0 || p.location % 4 != 0)
            fail("typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at offset zero "
                 "without an addend");
        if (!linked_lui_ori_pair(p.expected, 0)) fail("typed MIPS encoding guard is not a linked LUI/ORI register pair");
    }

    // Changes several separate places within one run of expected bytes. Each field is either
    // literal bytes or an encoded option, has to stay inside the run, and may not change a byte
    // that an earlier field changes.
    void read_fields(const value& e, ModPatch& p)
    {
        if (pkg_.format_version < 4) fail("sparse patch fields require format_version 4");
        const toml::array& arr = toml::find(e, "fields").as_array();
        if (arr.empty()) fail("sparse patch fields must not be empty");
        std::vector<std::pair<uint64_t, uint64_t>> claimed;  // [start, end) of the bytes earlier fields change
        const uint64_t guard = p.expected.size();
        for (size_t i = 0; i < arr.size(); ++i) {
            const value& fe = table_at(arr, i);
            only_keys(fe, {"encoding", "replace", "offset", "option", "addend"}, "sparse patch field has unknown field: ");
            ModPatchField f;
            const int64_t offset = strict<int64_t>(fe, "offset", 0);
            if (offset < 0) fail("sparse patch field offset must not be negative");
            f.offset = (uint64_t)offset;
            const bool literal = fe.contains("replace");
            const bool dynamic = fe.contains("option") || fe.contains("encoding") || fe.contains("addend");
            // Equal flags mean both kinds at once or neither. An addend alone counts as dynamic
            // and is then refused for the missing option and encoding.
            if (literal == dynamic) fail("sparse patch field requires exactly one of literal replace or option encoding");
            uint64_t width;
            bool mips = false;
            if (literal) {
                if (!parse_hex_bytes(required<std::string>(fe, "replace"), f.replace) || f.replace.empty())
                    fail("sparse patch literal field must be non-empty hex");
                width = f.replace.size();
            } else {
                if (!fe.contains("option") || !fe.contains("encoding")) fail("sparse dynamic field requires option and encoding");
                f.option = required<std::string>(fe, "option");
                if (!parse_value_encoding(required<std::string>(fe, "encoding"), f.encoding))
                    fail("sparse dynamic field encoding is unsupported");
                f.addend = lenient<int64_t>(fe, "addend", 0);
                const ModOption* o = find_option(pkg_, p.feature, f.option);
                if (!is_integer_option(o)) fail("sparse dynamic field must reference a same-feature integer option");
                if (!range_fits(*o, f.addend, f.encoding)) fail("sparse dynamic field option range/addend does not fit encoding");
                mips = f.encoding == ModValueEncoding::MipsLuiOriU32;
                // location + offset may wrap; the remainder modulo 4 does not change.
                if (mips && (f.addend != 0 || p.target != ModPatchTarget::MainExe || (p.location + f.offset) % 4 != 0 ||
                             !linked_lui_ori_pair(p.expected, f.offset)))
                    fail("sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend");
                width = value_encoding_span(f.encoding);
            }
            // The same order as for replace_from: the offset first, so that the subtraction cannot
            // wrap.
            if (f.offset > guard || width > guard - f.offset) fail("sparse patch field exceeds expected guard");
            // A LUI/ORI pair changes only the two immediate halfwords.
            std::vector<std::pair<uint64_t, uint64_t>> changed;
            // Instructions are little-endian, so the immediate is the first two bytes of each. A
            // pair at offset 0 claims [0, 2) and [4, 6) and leaves bytes 2, 3, 6 and 7 to other
            // fields.
            if (mips) changed = {{f.offset, f.offset + 2}, {f.offset + 4, f.offset + 6}};
            else changed = {{f.offset, f.offset + width}};
            // The ranges are half-open, so neighbours do not clash: [0, 2) and [2, 4) pass, while
            // [0, 3) and [2, 4) overlap in byte 2.
            for (const auto& r : changed)
                for (const auto& c : claimed)
                    if (r.first < c.second && c.first < r.second) fail("sparse patch fields overlap");
            claimed.insert(claimed.end(), changed.begin(), changed.end());
            p.fields.push_back(f);
        }
    }

    // A disc patch stays inside one sector and its sector number inside 32
    // bits; a main_exe patch stays inside the 32-bit guest address space.
    void check_patch_limits(const ModPatch& p)
    {
        const uint64_t length = p.expected.size();
        if (p.target == ModPatchTarget::MainExe) {
            // The location is tested first, which keeps the subtraction from wrapping. Four bytes
            // at 0xFFFFFFFC end exactly at the limit and pass.
            if (p.location >= 0x100000000ull || length > 0x100000000ull - p.location)
                fail("main_exe patch exceeds 32-bit guest address space");
            return;
        }
        const uint64_t sector = p.target == ModPatchTarget::DiscRaw ? kRawSector : kUserSector;
        // Position within the sector plus length: 4 raw bytes at 2350 reach 2354, past 2352, and
        // are refused, while at 2348 they just fit.
        if (p.location % sector + length > sector) fail("disc patch may not cross a sector boundary");
        if (p.location / sector >= 0x100000000ull) fail("disc patch LBA exceeds runtime index range");
    }

    // A further condition, which compares an integer option of the patch's own feature with a
    // constant.
    void read_when_integer(const value& e, ModPatch& p)
    {
        if (pkg_.format_version < 4) fail("when_integer requires format_version 4");
        const value& wi = toml::find(e, "when_integer");
        only_keys(wi, {"op", "value", "option"}, "when_integer has unknown field: ");
        p.when_integer_option = required<std::string>(wi, "option");
        const std::string op = required<std::string>(wi, "op");
        // The index found here is cast to ModIntegerPredicateOp, so the words must stay in the
        // order of its enumerators.
        static const char* const ops[] = {"eq", "ne", "lt", "le", "gt", "ge"};
        size_t k = 0;
        while (k < 6 && op != ops[k]) ++k;
        if (k == 6) fail("when_integer op must be eq, ne, lt, le, gt, or ge");
        p.when_integer_op = (ModIntegerPredicateOp)k;
        p.when_integer_value = required<int64_t>(wi, "value");
        const ModOption* o = find_option(pkg_, p.feature, p.when_integer_option);
        if (!is_integer_option(o)) fail("when_integer must reference a same-feature integer option");
        if (p.when_integer_value < o->min || p.when_integer_value > o->max) fail("when_integer value is outside option bounds");
        const bool equality = p.when_integer_op == ModIntegerPredicateOp::Eq || p.when_integer_op == ModIntegerPredicateOp::Ne;
        // An equality test on a value no step reaches would always give the same answer. With min
        // 0 and step 5, "eq 7" is refused, but "ge 7" is a useful bound and passes.
        if (equality && !selectable(p.when_integer_value, *o)) fail("when_integer equality value is not selectable");
        p.has_when_integer = true;
    }

    // Each overlay places the contents of a file from the package on the disc. The file is read
    // and hashed here, so a package with a missing or altered payload is refused as a whole; the
    // entry keeps the path, size and hash, not the bytes.
    void read_overlays()
    {
        if (!doc_.contains("overlay")) return;
        if (!feature_style_) fail("disc overlays require explicit [[feature]] ownership");
        const toml::array& arr = array_at(doc_, "overlay");
        for (size_t i = 0; i < arr.size(); ++i) {
            const value& e = table_at(arr, i);
            ModOverlay o;
            o.feature = required<std::string>(e, "feature");
            if (!find_feature(pkg_, o.feature)) fail("overlay references unknown feature");
            const std::string target = required<std::string>(e, "target");
            if (target == "disc_raw") o.target = ModPatchTarget::DiscRaw;
            else if (target == "disc_user") o.target = ModPatchTarget::DiscUser;
            else fail("overlay target must be disc_raw or disc_user");
            const int64_t offset = required<int64_t>(e, "offset");
            if (offset < 0) fail("overlay offset is negative");
            o.offset = (uint64_t)offset;
            // Joined in its normalised form, the name that an archive's entry is extracted to.
            const std::optional<std::string> file = normalize_archive_name(required<std::string>(e, "file"));
            if (!file) fail("overlay file path is unsafe");
            o.file = pkg_.directory / *file;
            o.sha256 = required<std::string>(e, "sha256");
            o.expected_sha256 = strict<std::string>(e, "expected_sha256", "");
            // The payload's own hash is required, the hash of the bytes to be replaced is
            // optional.
            if (!is_lowercase_sha256(o.sha256) || (!o.expected_sha256.empty() && !is_lowercase_sha256(o.expected_sha256)))
                fail("overlay hashes must be lowercase SHA-256");
            std::vector<uint8_t> payload;
            std::string why;
            if (!read_file(o.file, payload, &why)) fail(why);
            if (payload.empty()) fail("overlay payload is empty");
            if (fingerprint_text(payload) != o.sha256) fail("overlay payload checksum failed");
            o.size = payload.size();
            // Ensures that offset plus size, the end of the range, can be computed in 64 bits.
            if (o.size > UINT64_MAX - o.offset) fail("overlay range overflows");
            o.order = lenient<int64_t>(e, "order", (int64_t)i);
            o.conditions = read_conditions(e, o.feature, "overlay");
            if (e.contains("when_feature")) {
                if (pkg_.format_version < 4) fail("overlay when_feature requires format_version 4");
                const value& wf = toml::find(e, "when_feature");
                only_keys(wf, {"package", "feature", "enabled"}, "overlay when_feature has unknown field: ");
                o.when_feature_package = required<std::string>(wf, "package");
                // Only the form of these ids is checked, as the package named may be another one.
                o.when_feature_feature = required<std::string>(wf, "feature");
                o.when_feature_enabled = required<bool>(wf, "enabled");
                if (!valid_mod_id(o.when_feature_package) || !valid_mod_id(o.when_feature_feature))
                    fail("overlay when_feature references an invalid id");
                o.has_when_feature = true;
            }
            pkg_.overlays.push_back(o);
        }
        // Without overlays the targets may lack a disc hash, so the test below must not run.
        if (pkg_.overlays.empty()) return;
        // An overlay is tied to one exact disc image, so a single target without a well-formed
        // hash refuses the package.
        for (const ModTarget& t : pkg_.targets)
            if (!is_lowercase_sha256(t.disc_sha256))
                fail("feature disc overlays require an exact disc_sha256 on every [[target]]");
    }

    void read_plugins()
    {
        if (!doc_.contains("plugin")) return;
        // Tested before the version, so a legacy manifest with plug-ins gets this message whatever
        // its format.
        if (!feature_style_) fail("plugins require explicit [[feature]] ownership");
        if (pkg_.format_version < 5) fail("plugins require format_version 5");
        const toml::array& arr = array_at(doc_, "plugin");
        for (size_t i = 0; i < arr.size(); ++i) {
            const value& e = table_at(arr, i);
            ModPlugin p;
            p.feature = required<std::string>(e, "feature");
            if (!find_feature(pkg_, p.feature)) fail("plugin references unknown feature");
            p.id = required<std::string>(e, "id");
            if (!valid_mod_id(p.id)) fail("invalid plugin id");
            // The index stands in for a missing order, as with patches and overlays.
            p.order = lenient<int64_t>(e, "order", (int64_t)i);
            p.conditions = read_conditions(e, p.feature, "plugin");
            pkg_.plugins.push_back(p);
        }
    }

    // A whole disc image made by applying a delta, which exists in legacy manifests only. Size and
    // hash of the result are declared beforehand, so that it can be checked once it has been
    // built.
    void read_derived_discs()
    {
        if (!doc_.contains("derived_disc")) return;
        if (feature_style_)
            fail("derived_disc is a legacy conversion artifact and may not be used by feature-style packages");
        const toml::array& arr = array_at(doc_, "derived_disc");
        for (size_t i = 0; i < arr.size(); ++i) {
            const value& e = table_at(arr, i);
            ModDerivedDisc d;
            d.kind = lenient<std::string>(e, "kind", "vcdiff");
            const std::string patch = required<std::string>(e, "patch");
            d.patch_sha256 = required<std::string>(e, "patch_sha256");
            d.output_size = required<int64_t>(e, "output_size");
            d.output_sha256 = required<std::string>(e, "output_sha256");
            if (d.kind != "vcdiff") fail("derived_disc kind must be vcdiff");
            const std::optional<std::string> name = normalize_archive_name(patch);
            if (!name) fail("derived_disc patch path is unsafe");
            if (!is_lowercase_sha256(d.patch_sha256) || !is_lowercase_sha256(d.output_sha256))
                fail("derived_disc hashes must be lowercase SHA-256");
            if (d.output_size <= 0) fail("derived_disc output_size must be positive");
            // The conditions are checked against "legacy", the one feature such a manifest has.
            d.conditions = read_conditions(e, "legacy", "derived_disc");
            if (!d.conditions.empty()) {
                d.when_option = d.conditions.begin()->first;
                d.when_value = d.conditions.begin()->second;
            }
            // Only its existence is tested here; the delta is read when a plan needs it.
            d.patch = pkg_.directory / *name;
            std::error_code ec;
            // With an error code the test does not throw: a path that cannot be examined counts as
            // missing. The message gives the path as the manifest wrote it.
            if (!std::filesystem::is_regular_file(d.patch, ec)) fail("derived_disc patch asset is missing: " + patch);
            pkg_.derived_discs.push_back(d);
        }
    }

    // A reference, so the path has to outlive the reader; read_manifest uses the reader within a
    // single statement.
    const std::filesystem::path& path_;
    // The caller's package, filled in place. When a rule fails, it keeps what was read up to then.
    ModPackage& pkg_;
    // Kept for the whole read, because the sections hold references into it.
    value doc_;
    // Meaningful once read_features has run; until then it is false for both styles.
    bool feature_style_ = false;
};

}  // namespace

// Starts from a fresh package, so nothing of an earlier read remains. The exceptions of the TOML
// reader and of the rules both end as false with "path: message", and after a failure the package
// must not be used, as it may be half filled.
bool ModPackageManager::read_manifest(const std::filesystem::path& manifest, ModPackage& package, std::string* error)
{
    package = ModPackage();
    try {
        ManifestReader(manifest, package).read();
        return true;
    } catch (const std::exception& e) {
        if (error) *error = manifest.string() + ": " + e.what();
        return false;
    }
}

}  // namespace QuarrinV4
