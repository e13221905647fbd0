// "state.toml": the player's selections and shared source bindings on disk.
//
// The writer quotes every text so that the reader takes it back byte for
// byte, and replaces the file in one rename after it is on disk, so a crash
// or a failed save leaves the previous file whole. The reader refuses the
// whole file at the first malformed entry.
#include "mods/mod_package_manager.h"

#include "config/toml_values.h"
#include "mods/mod_helpers.h"
#include "mods/selection_rules.h"
#include "platform/atomic_file.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <toml.hpp>

namespace QuarrinV4 {

namespace fs = std::filesystem;

// The map key is compared with `best->version`, so the catalogue must file each package under its
// own version text. The strict `>` keeps the earlier key on a tie. The result points into
// `packages` and lasts only as long as that entry.
const ModPackage* find_selected(const ModCatalog& packages, const std::string& id, const ModSelection& selection)
{
    auto it = packages.find(id);
    if (it == packages.end() || it->second.empty()) return nullptr;
    const auto& versions = it->second;
    if (!selection.version.empty()) {
        // A named version that is missing is not replaced by another one, so callers must expect
        // null even for an id with versions.
        auto v = versions.find(selection.version);
        return v == versions.end() ? nullptr : &v->second;
    }
    const ModPackage* best = nullptr;
    for (const auto& [text, pkg] : versions)
        if (!best || compare_semver(text, best->version) > 0) best = &pkg;
    return best;
}

std::string quote_toml(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "\"";
    // Read as unsigned: with a signed char, UTF-8 bytes from 0x80 up would be negative, pass the
    // `< 0x20` test and index `hex` out of range.
    for (unsigned char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default:
            // TOML takes no other control character literally (a tab it does).
            if ((c < 0x20 && c != '\t') || c == 0x7F) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += (char)c;
            }
        }
    }
    out += '"';
    return out;
}

namespace {

using toml::value;

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// A table's entries in byte-wise key order (the library keeps no order), so
// that a file with several faults always gets the same message.
std::vector<std::pair<const std::string*, const value*>> sorted_entries(const value& table)
{
    // Pointers into `table`, not copies, so the parsed document must outlive the list.
    std::vector<std::pair<const std::string*, const value*>> out;
    for (const auto& [k, v] : table.as_table()) out.emplace_back(&k, &v);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    return out;
}

std::map<std::string, std::string> read_values(const value& table, const char* message)
{
    // Scalars are flattened to the text form selections hold: a boolean true becomes "true" and
    // the integer 7 becomes "7". Another type, such as a float or an array, fails with the
    // caller's message.
    std::map<std::string, std::string> values;
    if (!table.contains("values")) return values;
    for (const auto& [key, v] : sorted_entries(toml::find(table, "values"))) {
        if (v->is_boolean()) values[*key] = v->as_boolean() ? "true" : "false";
        else if (v->is_integer()) values[*key] = std::to_string(v->as_integer());
        else if (v->is_string()) values[*key] = v->as_string().str;
        else fail(message);
    }
    return values;
}

const toml::array& array_at(const value& doc, const char* key)
{
    // Static, so that the reference returned for an absent key stays valid; an absent array reads
    // as an empty one. A key holding something other than an array makes `as_array` throw.
    static const toml::array none;
    return doc.contains(key) ? toml::find(doc, key).as_array() : none;
}

// The table cast is made only for its exception: an element that is not a table is refused before
// its fields are looked up.
const value& table_at(const toml::array& arr, size_t i)
{
    (void)arr[i].as_table();
    return arr[i];
}

void read_state(const fs::path& path, std::map<std::string, ModSelection>& selections,
                std::map<std::string, fs::path>& sources)
{
    const value doc = toml_values::parse_document_file(path.string());
    // `find` throws when the field is missing or has another type, so a file without a format
    // number is refused as well.
    const int64_t format = toml::find<int64_t>(doc, "format_version");
    if (format != 1 && format != 2) fail("unsupported state format_version");

    if (doc.contains("sources"))
        for (const auto& [key, v] : sorted_entries(toml::find(doc, "sources"))) {
            if (!valid_mod_id(*key) || !v->is_string()) fail("invalid shared source binding");
            sources[*key] = fs::path(v->as_string().str);
        }

    const toml::array& packages = array_at(doc, "package");
    for (size_t i = 0; i < packages.size(); ++i) {
        const value& e = table_at(packages, i);
        const std::string id = toml::find<std::string>(e, "id");
        if (!valid_mod_id(id)) fail("invalid state package id");
        ModSelection s;
        if (e.contains("enabled") && e.at("enabled").is_boolean()) s.enabled = e.at("enabled").as_boolean();
        if (e.contains("version") && e.at("version").is_string()) s.version = e.at("version").as_string().str;
        s.values = read_values(e, "state option values must be scalar");
        // Assigns the whole selection: a repeated id keeps its last entry, and the features must
        // be read after this loop or they would be wiped.
        selections[id] = std::move(s);
    }

    // Format 1 is read for its package entries only; a `feature` array in such a file is ignored.
    if (format != 2) return;
    const toml::array& features = array_at(doc, "feature");
    for (size_t i = 0; i < features.size(); ++i) {
        const value& e = table_at(features, i);
        const std::string package_id = toml::find<std::string>(e, "package_id");
        const std::string id = toml::find<std::string>(e, "id");
        if (!valid_mod_id(package_id) || !valid_mod_id(id)) fail("invalid state feature identity");
        ModFeatureSelection chosen;
        chosen.enabled = toml::find<bool>(e, "enabled");
        // state_text writes a definite state for each feature entry, so one that is read back
        // counts as decided.
        chosen.enabled_set = true;
        chosen.values = read_values(e, "state feature option values must be scalar");
        if (e.contains("resources"))
            for (const auto& [key, v] : sorted_entries(toml::find(e, "resources"))) {
                if (!valid_mod_id(*key)) fail("invalid state feature resource id");
                if (!v->is_string()) fail("state feature resource paths must be strings");
                chosen.resources[*key] = v->as_string().str;
            }
        // Creates a selection with default fields when no package entry named this id, so a
        // feature may stand without one.
        selections[package_id].features[id] = std::move(chosen);
    }
}

void write_pairs(std::string& out, const std::map<std::string, std::string>& pairs)
{
    for (const auto& [k, v] : pairs) out += quote_toml(k) + " = " + quote_toml(v) + "\n";
}

const char* word(bool b) { return b ? "true" : "false"; }

// Writes format 2 whichever format was loaded. In TOML a `[package.values]` header belongs to the
// latest `[[package]]`, and a plain key after it would land in that sub-table, so id, version and
// enabled must come before the sub-tables. Ordered maps make equal selections give equal text.
std::string state_text(const ModCatalog& packages, const std::map<std::string, ModSelection>& selections,
                       const std::map<std::string, fs::path>& sources)
{
    std::string out = "format_version = 2\n";
    if (!sources.empty()) {
        out += "\n[sources]\n";
        for (const auto& [id, path] : sources) out += quote_toml(id) + " = " + quote_toml(path.string()) + "\n";
    }
    for (const auto& [id, s] : selections) {
        out += "\n[[package]]\nid = " + quote_toml(id) + "\n";
        if (!s.version.empty()) out += "version = " + quote_toml(s.version) + "\n";
        const ModPackage* pkg = find_selected(packages, id, s);
        // Package-level `enabled` and `values` are written only for a legacy package; when no
        // catalogued version is found, neither is written.
        if (pkg && is_legacy_package(*pkg)) {
            out += std::string("enabled = ") + word(s.enabled) + "\n";
            if (!s.values.empty()) {
                out += "[package.values]\n";
                write_pairs(out, s.values);
            }
        }
    }
    for (const auto& [id, s] : selections) {
        const ModPackage* pkg = find_selected(packages, id, s);
        for (const auto& [feature, chosen] : s.features) {
            bool enabled = chosen.enabled;
            // Reading the file marks the entry as decided, so an undecided one is written with its
            // manifest default. Its stored flag is used only if the package or feature cannot be
            // found.
            if (!chosen.enabled_set && pkg)
                if (const ModFeature* f = find_feature(*pkg, feature)) enabled = f->default_enabled;
            out += "\n[[feature]]\npackage_id = " + quote_toml(id) + "\nid = " + quote_toml(feature) +
                   "\nenabled = " + word(enabled) + "\n";
            if (!chosen.values.empty()) {
                out += "[feature.values]\n";
                write_pairs(out, chosen.values);
            }
            if (!chosen.resources.empty()) {
                out += "[feature.resources]\n";
                write_pairs(out, chosen.resources);
            }
        }
    }
    return out;
}

}  // namespace

fs::path ModPackageManager::state_path() const { return root_ / "state.toml"; }

// Both maps are cleared first, so a reload does not mix with earlier entries. A missing file
// counts as success with nothing selected.
bool ModPackageManager::load_state(std::string* error)
{
    selections.clear();
    sources.clear();
    const fs::path path = state_path();
    // A save cut short by a kill leaves its temporary behind.
    Quarrin::remove_stale_temporaries(path.string());
    try {
        std::error_code ec;
        const bool present = fs::exists(path, ec);
        // An error here is not the same as an absent file: taken as absence, it would give empty
        // selections, and the next save could replace the player's file with them.
        if (ec) throw std::runtime_error(ec.message());
        if (!present) return true;
        read_state(path, selections, sources);
        return true;
    } catch (const std::exception& e) {
        if (error) *error = path.string() + ": " + e.what();
        return false;
    }
}

bool ModPackageManager::save_state(std::string* error) const
{
    std::error_code ec;
    // Needed before a first save; a directory that already exists is no error.
    fs::create_directories(root_, ec);
    if (ec) {
        if (error) *error = "cannot create mods directory: " + ec.message();
        return false;
    }
    // Written whole beside the old file, forced to disk, then renamed over it
    // in one step: the old file stays until the new one has replaced it.
    Quarrin::AtomicWriteFailure failure;
    if (Quarrin::atomic_write_file(state_path().string(), state_text(packages, selections, sources), nullptr,
                                   &failure))
        return true;
    if (error) {
        switch (failure.step) {
        // Failures up to the flush name the temporary file. A failed replace gives the system's
        // text for the error code instead, as the new file was complete by then.
        case Quarrin::AtomicWriteStep::Create: *error = "cannot write " + failure.temp_path; break;
        case Quarrin::AtomicWriteStep::Write:
        case Quarrin::AtomicWriteStep::Flush: *error = "cannot finish " + failure.temp_path; break;
        case Quarrin::AtomicWriteStep::Replace:
            *error = "cannot publish state: " + std::error_code(failure.error, std::generic_category()).message();
            break;
        }
    }
    return false;
}

}  // namespace QuarrinV4
