// The plan text and the names of bytes in messages. The fingerprint of a plan
// is the SHA-256 of this text: netplay peers compare it and derived-disc
// caches are named by it, so two plans that differ in any byte written, any
// plug-in or any option value must give different texts.
#include "mods/mod_plan.h"

#include "mods/selection_rules.h"

#include <cinttypes>
#include <cstdio>

namespace QuarrinV4 {

namespace {

std::string hex(uint64_t v)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "%" PRIx64, v);
    return buf;
}

// Free text at the end of a line: a line break inside it would end the line
// and let the rest pass for a line of its own, so breaks (and the backslash
// that introduces their escapes) are escaped.
std::string escaped(const std::string& text)
{
    if (text.find_first_of("\\\n\r") == std::string::npos) return text;
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

const ModSelection& entry_or_default(const std::map<std::string, ModSelection>& selections, const std::string& id)
{
    static const ModSelection none;
    auto it = selections.find(id);
    return it == selections.end() ? none : it->second;
}

// The stored value of an option (the package's values for the legacy
// feature), else its default.
std::string stored_or_default(const ModPackage& pkg, const ModSelection& s, const ModFeature& f, const ModOption& o)
{
    const std::map<std::string, std::string>* values = nullptr;
    if (f.legacy) {
        values = &s.values;
    } else if (const ModFeatureSelection* fs = find_feature_selection(pkg, s, f.id)) {
        values = &fs->values;
    }
    if (values) {
        auto v = values->find(o.id);
        if (v != values->end()) return v->second;
    }
    return o.default_value;
}

}  // namespace

const char* mod_target_word(ModPatchTarget target)
{
    switch (target) {
    case ModPatchTarget::MainExe: return "main_exe";
    case ModPatchTarget::DiscRaw: return "disc_raw";
    default: return "disc_user";
    }
}

std::string byte_resource(ModPatchTarget target, uint64_t address)
{
    // The last byte of the space ends at 2^64.
    const std::string end = address == UINT64_MAX ? "10000000000000000" : hex(address + 1);
    return std::string(mod_target_word(target)) + ":0x" + hex(address) + "-0x" + end;
}

std::string mod_plan_text(const ModResolution& plan, const std::string& disc_sha256)
{
    std::string t = "source_disc=" + disc_sha256 + "\n";
    for (const ModPackage* pkg : plan.packages) {
        t += pkg->id + "@" + escaped(pkg->version) + "\n";
        const ModSelection& s = entry_or_default(plan.selections, pkg->id);
        for (const ModFeature& f : pkg->features) {
            t += "feature:" + f.id + "=" + (feature_on(*pkg, s, f.id) ? "enabled" : "disabled") + "\n";
            for (const ModOption& o : pkg->options)
                if (o.feature == f.id)
                    t += "feature:" + f.id + ":" + o.id + "=" + escaped(stored_or_default(*pkg, s, f, o)) + "\n";
        }
    }
    for (const ModResolution::Write& w : plan.writes) {
        if (w.fields.empty()) {
            t += std::string(mod_target_word(w.target)) + "@" + hex(w.location) + ":" + hex_bytes(w.expected) + ">" +
                 hex_bytes(w.replace);
        } else {
            t += std::string("sparse_") + mod_target_word(w.target) + "@" + hex(w.location) +
                 ":guard=" + hex_bytes(w.expected) + ":owned=";
            for (const ModResolution::Write::Field& f : w.fields) t += hex(f.offset) + "=" + hex_bytes(f.bytes) + ",";
        }
        t += ":" + w.package_id + ":" + w.feature_id + "\n";
    }
    for (const ModResolution::Overlay& o : plan.overlays)
        t += std::string(o.target == ModPatchTarget::DiscRaw ? "disc_raw_overlay" : "disc_user_overlay") + "@" +
             hex(o.offset) + ":" + o.sha256 + ":" + o.expected_sha256 + ":" + o.package_id + ":" + o.feature_id + "\n";
    for (const ModResolution::DerivedDisc& d : plan.derived_discs)
        t += "derived_disc:" + d.kind + ":" + d.patch_sha256 + ":" + std::to_string(d.output_size) + ":" +
             d.output_sha256 + ":" + d.package_id + "\n";
    for (const ModResolution::Plugin& p : plan.plugins)
        t += "plugin:" + p.id + ":" + p.package_id + ":" + p.feature_id + "\n";
    for (const ModResolution::Resource& r : plan.resources) {
        t += "resource:" + r.package_id + ":" + r.feature_id + ":" + r.id + "=";
        if (r.media) t += r.format + ":" + std::to_string(r.media->size()) + ":" + r.sha256;
        else t += escaped(r.path.string());
        t += "\n";
    }
    return t;
}

}  // namespace QuarrinV4
