// Resolution, phases 5 to 7 and completion. Several packages may claim the
// same thing; the first claim in plan order wins, a later one that puts
// exactly the same bytes in the same place is harmless and dropped, and any
// other overlap is a collision naming both claimants. The merged lists are
// what the runtime applies without further checks, so writes of built-in
// resolvers, which no manifest reader validated, are tested for shape here.
#include "mods/resolution_phases.h"

#include "mods/mod_helpers.h"

#include <algorithm>

namespace QuarrinV4 {

namespace {

using Write = ModResolution::Write;
using Overlay = ModResolution::Overlay;
// Addresses and range ends: a range may end at 2^64.
using Addr = unsigned __int128;

// Bytes placed at [start, start + size) of one target.
struct Span {
    Addr start = 0;
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    Addr end() const { return start + size; }
    uint8_t at(Addr x) const { return bytes[(size_t)(x - start)]; }
};

Span guard_of(const Write& w) { return {w.location, w.expected.data(), w.expected.size()}; }

// The bytes a write changes, with the bytes it puts there.
std::vector<Span> owned_by(const Write& w)
{
    if (w.fields.empty()) return {{w.location, w.replace.data(), w.replace.size()}};
    std::vector<Span> out;
    for (const Write::Field& f : w.fields) out.push_back({(Addr)w.location + f.offset, f.bytes.data(), f.bytes.size()});
    return out;
}

Span owned_by(const Overlay& v) { return {v.offset, v.payload.data(), v.payload.size()}; }

bool well_formed(const Write& w)
{
    if (w.expected.empty()) return false;
    if (w.fields.empty()) return w.replace.size() == w.expected.size();
    if (!w.replace.empty()) return false;
    uint64_t previous_end = 0;
    for (const Write::Field& f : w.fields) {
        if (f.bytes.empty() || f.offset < previous_end || f.offset > w.expected.size() ||
            f.bytes.size() > w.expected.size() - f.offset)
            return false;
        previous_end = f.offset + f.bytes.size();
    }
    return true;
}

bool same_fields(const std::vector<Write::Field>& a, const std::vector<Write::Field>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Write::Field& x, const Write::Field& y) {
        return x.offset == y.offset && x.bytes == y.bytes;
    });
}

// The first address of the overlap of a and b where they differ, when there is one.
bool first_difference(const Span& a, const Span& b, Addr& at)
{
    const Addr lo = std::max(a.start, b.start), hi = std::min(a.end(), b.end());
    for (Addr x = lo; x < hi; ++x)
        if (a.at(x) != b.at(x)) {
            at = x;
            return true;
        }
    return false;
}

class Merger {
public:
    explicit Merger(ModResolution& plan) : plan_(plan) {}

    void limit_derived_discs()
    {
        if (plan_.derived_discs.size() <= 1) return;
        std::string ids;
        for (const ModResolution::DerivedDisc& d : plan_.derived_discs) ids += (ids.empty() ? "" : ", ") + d.package_id;
        plan_.errors.push_back("more than one derived-disc provider is active: " + ids);
    }

    void merge_plugins()
    {
        std::vector<ModResolution::Plugin> kept;
        for (ModResolution::Plugin& e : plan_.plugins) {
            auto k = std::find_if(kept.begin(), kept.end(), [&](const ModResolution::Plugin& x) { return x.id == e.id; });
            if (k == kept.end()) kept.push_back(std::move(e));
            else if (k->package_id != e.package_id || k->feature_id != e.feature_id)
                collide(e.package_id, e.feature_id, "plugin:" + e.id, " collides at ", k->package_id, k->feature_id);
        }
        plan_.plugins = std::move(kept);
    }

    void merge_writes()
    {
        std::vector<Write> kept;
        for (Write& w : plan_.writes) {
            if (!well_formed(w)) {
                plan_.errors.push_back(w.package_id + "/" + w.feature_id + ": resolver emitted invalid write");
                continue;
            }
            if (std::none_of(kept.begin(), kept.end(), [&](const Write& a) { return refuses(a, w); }))
                kept.push_back(std::move(w));
        }
        plan_.writes = std::move(kept);
    }

    void merge_overlays()
    {
        std::vector<Overlay> kept;
        for (Overlay& v : plan_.overlays) {
            const Span mine = owned_by(v);
            bool dropped = false;
            for (const Write& a : plan_.writes) {
                if (a.target != v.target) continue;
                for (const Span& theirs : owned_by(a)) {
                    Addr x = 0;
                    if (first_difference(theirs, mine, x)) {
                        collide_at(v.target, x, v.package_id, v.feature_id, " collides at ", a.package_id, a.feature_id);
                        dropped = true;
                        break;
                    }
                }
                if (dropped) break;
            }
            for (auto b = kept.begin(); !dropped && b != kept.end(); ++b) {
                if (b->target != v.target) continue;
                if (b->offset == v.offset && b->payload == v.payload && b->expected_sha256 == v.expected_sha256) {
                    dropped = true;  // the same overlay again
                    break;
                }
                Addr x = 0;
                if (first_difference(owned_by(*b), mine, x)) {
                    collide_at(v.target, x, v.package_id, v.feature_id, " collides at ", b->package_id, b->feature_id);
                    dropped = true;
                }
            }
            if (!dropped) kept.push_back(std::move(v));
        }
        plan_.overlays = std::move(kept);
    }

private:
    // Whether the earlier write `a` keeps `w` out: the same write again
    // (silently), guards that disagree, or different bytes on a byte both change.
    bool refuses(const Write& a, const Write& w)
    {
        if (a.target != w.target) return false;
        if (a.location == w.location && a.expected == w.expected && a.replace == w.replace &&
            same_fields(a.fields, w.fields))
            return true;
        Addr x = 0;
        if (first_difference(guard_of(a), guard_of(w), x)) {
            collide_at(w.target, x, w.package_id, w.feature_id, " has an incompatible guard at ", a.package_id,
                       a.feature_id);
            return true;
        }
        const Span a_guard = guard_of(a), w_guard = guard_of(w);
        for (const Span& ra : owned_by(a))
            for (const Span& rw : owned_by(w)) {
                const Addr lo = std::max(ra.start, rw.start), hi = std::min(ra.end(), rw.end());
                for (Addr y = lo; y < hi; ++y)
                    if (a_guard.at(y) != w_guard.at(y) || ra.at(y) != rw.at(y)) {
                        collide_at(w.target, y, w.package_id, w.feature_id, " collides at ", a.package_id,
                                   a.feature_id);
                        return true;
                    }
            }
        return false;
    }

    void collide_at(ModPatchTarget target, Addr x, const std::string& package, const std::string& feature,
                    const char* what, const std::string& other_package, const std::string& other_feature)
    {
        collide(package, feature, byte_resource(target, (uint64_t)x), what, other_package, other_feature);
    }

    void collide(const std::string& package, const std::string& feature, const std::string& code, const char* what,
                 const std::string& other_package, const std::string& other_feature)
    {
        const std::string message = package + "/" + feature + what + code + " with " + other_package + "/" + other_feature;
        plan_.diagnostics.push_back({message, code, package, feature, other_package, other_feature});
        plan_.errors.push_back(message);
    }

    ModResolution& plan_;
};

}  // namespace

void merge_and_complete(ResolutionInputs& in, ModResolution& plan, const std::string& disc_sha256)
{
    Merger merger(plan);
    merger.limit_derived_discs();
    merger.merge_plugins();
    merger.merge_writes();
    merger.merge_overlays();
    if (!plan.errors.empty()) {
        clear_failed_plan(plan);
        return;
    }
    plan.selections = std::move(in.effective);
    plan.fingerprint = fingerprint_text(mod_plan_text(plan, disc_sha256));
    plan.ok = true;
}

}  // namespace QuarrinV4
