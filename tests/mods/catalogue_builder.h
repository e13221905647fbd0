// Package records built in code, for tests of selections over an in-memory
// catalogue (no manifests on disk).
#pragma once
#include "mods/mod_package_manager.h"

#include <functional>
#include <initializer_list>
#include <string>

namespace modtest {

using namespace QuarrinV4;

// Builds up one ModPackage in p_. Each setter changes that record and returns the builder, so
// calls chain, and into() then copies the result into a manager's catalogue. Feature, option and
// package names are stored as plain text without a lookup, so an option or constraint may be added
// before the feature it names. The order of calls still fixes the order of entries within each
// list.
class PackageBuilder {
public:
    PackageBuilder(const std::string& id, const std::string& version)
    {
        p_.format_version = 7;
        p_.id = id;
        p_.version = version;
        // The id doubles as the display name; with() can set another one afterwards.
        p_.name = id;
    }
    // A manifest without features: its one synthesized feature "legacy".
    PackageBuilder& legacy()
    {
        // Only the feature list changes here: the record keeps format_version 7 from the
        // constructor.
        ModFeature f;
        f.id = "legacy";
        f.name = "Legacy";
        f.legacy = true;
        p_.features.push_back(f);
        return *this;
    }
    PackageBuilder& feature(const std::string& id, bool default_enabled = false, const std::string& name = "")
    {
        // An empty name is stored as it is and not replaced by the id, unlike the package name in
        // the constructor.
        ModFeature f;
        f.id = id;
        f.name = name;
        f.default_enabled = default_enabled;
        p_.features.push_back(f);
        return *this;
    }
    PackageBuilder& boolean(const std::string& feature, const std::string& id, const std::string& def = "false",
                            const std::string& label = "")
    {
        // The default is text, as for the other option types, so a boolean takes "true" or "false"
        // and not a C++ bool.
        ModOption o;
        o.feature = feature;
        o.id = id;
        o.label = label;
        o.type = ModOptionType::Boolean;
        o.default_value = def;
        p_.options.push_back(o);
        return *this;
    }
    PackageBuilder& integer(const std::string& feature, const std::string& id, const std::string& def, int64_t min,
                            int64_t max, const std::string& label = "")
    {
        // The default is text while the bounds are numbers. They are not compared here, so keeping
        // def within min and max is up to the test.
        ModOption o;
        o.feature = feature;
        o.id = id;
        o.label = label;
        o.type = ModOptionType::Integer;
        o.default_value = def;
        o.min = min;
        o.max = max;
        p_.options.push_back(o);
        return *this;
    }
    PackageBuilder& choice(const std::string& feature, const std::string& id, const std::string& def,
                           std::initializer_list<const char*> values)
    {
        ModOption o;
        o.feature = feature;
        o.id = id;
        o.type = ModOptionType::Choice;
        o.default_value = def;
        // Both fields of a choice entry get the same text, so a test needs to name each value just
        // once.
        for (const char* v : values) o.choices.push_back({v, v});
        p_.options.push_back(o);
        return *this;
    }
    // A requires_feature constraint of `feature` on `required` (optionally at option = value).
    PackageBuilder& needs(const std::string& feature, const std::string& required, const std::string& option = "",
                          const std::string& value = "")
    {
        // With option and value left empty, the constraint asks for the required feature alone.
        ModConstraint c;
        c.feature = feature;
        c.kind = ModConstraintKind::RequiresFeature;
        c.requires_feature = required;
        c.requires_option = option;
        c.requires_value = value;
        p_.constraints.push_back(c);
        return *this;
    }
    PackageBuilder& ordered(const std::string& feature, std::initializer_list<const char*> options)
    {
        ModConstraint c;
        c.feature = feature;
        c.kind = ModConstraintKind::OrderedInteger;
        // The options keep the order of the list: ordered("main", {"low", "high"}) stores low
        // before high.
        for (const char* o : options) c.options.push_back(o);
        p_.constraints.push_back(c);
        return *this;
    }
    // A requirement entry: `feature` needs package/required at `version`.
    PackageBuilder& requires_other(const std::string& feature, const std::string& package, const std::string& required,
                                   const std::string& version = "*", ModConditions conditions = {})
    {
        ModFeatureRequirement r;
        r.feature = feature;
        r.package = package;
        r.requires_feature = required;
        r.version = version;
        // The conditions come in by value and are moved on, so a caller's own object is left as it
        // was.
        r.conditions = std::move(conditions);
        p_.requirements.push_back(r);
        return *this;
    }
    PackageBuilder& depends(const std::string& id, const std::string& version)
    {
        p_.dependencies.push_back({id, version});
        return *this;
    }
    PackageBuilder& resource(const std::string& feature, const std::string& id, const std::string& format = "file",
                             const std::string& shared_source = "")
    {
        ModResource r;
        r.feature = feature;
        r.id = id;
        r.format = format;
        r.shared_source = shared_source;
        p_.resources.push_back(r);
        return *this;
    }
    // A [[target]] entry; "*" with no hashes matches every game image.
    PackageBuilder& target(const std::string& game_id = "*", const std::string& exe_sha256 = "",
                           const std::string& disc_sha256 = "")
    {
        // Positional initialisation: the game id, the executable's hash and the disc's hash must
        // stay in this order.
        p_.targets.push_back({game_id, exe_sha256, disc_sha256});
        return *this;
    }
    PackageBuilder& conflicts(const std::string& id)
    {
        p_.conflicts.push_back(id);
        return *this;
    }
    // Any other change of the record (patches, overlays, plug-ins, ...).
    PackageBuilder& with(const std::function<void(ModPackage&)>& change)
    {
        // The change runs at once, on the record as built so far. It can overwrite what earlier
        // calls set, and later calls still apply on top of it.
        change(p_);
        return *this;
    }
    PackageBuilder& bundled()
    {
        p_.origin = ModPackageOrigin::Bundled;
        return *this;
    }
    PackageBuilder& directory(const std::filesystem::path& dir)
    {
        p_.directory = dir;
        return *this;
    }
    // Enters the package into the manager's catalogue.
    void into(ModPackageManager& m) const { m.packages[p_.id][p_.version] = p_; }
    // The reference points into the builder. Taken from a temporary, as in PackageBuilder("a",
    // "1.0.0").get(), it is dangling once the full expression ends, so name the builder or copy
    // the package.
    const ModPackage& get() const { return p_; }

private:
    ModPackage p_;
};

}  // namespace modtest
