// Resolution, phase 4: what each active package puts into the plan, package
// after package in dependency order. This is where option values become
// bytes: an integer option is encoded into a guarded write with one of four
// encodings, and patches are chosen by option conditions and integer
// predicates. Problems become errors of the plan; the phase always runs to
// the last package so that every problem is reported.
#include "mods/donor_media.h"
#include "mods/mod_helpers.h"
#include "mods/plugin_registry.h"
#include "mods/resolution_phases.h"
#include "mods/selection_rules.h"

#include <algorithm>

namespace QuarrinV4 {

namespace {

using Write = ModResolution::Write;

// The option text as the encoded value: a canonical integer plus the addend,
// without overflow, within what the encoding holds.
bool encoded_value(const std::string& text, int64_t addend, ModValueEncoding encoding, uint64_t& out)
{
    // The addend is applied before the range check, so "-3" with addend 5 gives 2 and is accepted.
    // For a one-byte encoding "250" with addend 5 gives 255 and fits, while "251" gives 256 and is
    // refused. Text that is not a canonical integer is refused too.
    int64_t n = 0, v = 0;
    if (!parse_canonical_int64(text, n) || __builtin_add_overflow(n, addend, &v)) return false;
    if (v < 0 || (uint64_t)v > value_encoding_max(encoding)) return false;
    out = (uint64_t)v;
    return true;
}

std::vector<uint8_t> little_endian(uint64_t v, size_t n)
{
    // Keeps the low `n` bytes, so 0x1234 with n = 2 becomes 34 12. Higher bits would be dropped
    // without notice, which is why encoded_value checks the range first.
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = (uint8_t)(v >> (8 * i));
    return bytes;
}

// The pieces an encoded value writes, relative to the field's offset. The
// LUI/ORI pair gets only the two immediates, so opcode and register bits stay.
std::vector<Write::Field> encoded_pieces(uint64_t v, ModValueEncoding encoding)
{
    switch (encoding) {
    case ModValueEncoding::U8: return {{0, little_endian(v, 1)}};
    case ModValueEncoding::U16le: return {{0, little_endian(v, 2)}};
    case ModValueEncoding::U32le: return {{0, little_endian(v, 4)}};
    // The value 0x80123456 writes 12 80 at offset 0 and 56 34 at offset 4, the low halves of two
    // neighbouring little-endian instructions. ORI does not sign-extend its immediate, so the
    // upper half needs no carry correction.
    case ModValueEncoding::MipsLuiOriU32: return {{0, little_endian(v >> 16, 2)}, {4, little_endian(v & 0xFFFF, 2)}};
    }
    return {};
}

// Whether a piece would leave the guarded bytes as they are.
bool changes_nothing(const std::vector<uint8_t>& expected, const Write::Field& piece)
{
    // The offset is compared first so that the subtraction cannot wrap. A piece that reaches past
    // the guard counts as a change and is kept.
    return piece.offset <= expected.size() && piece.bytes.size() <= expected.size() - piece.offset &&
           std::equal(piece.bytes.begin(), piece.bytes.end(), expected.begin() + (ptrdiff_t)piece.offset);
}

bool integer_predicate_holds(const ModPackage& p, const ModSelection& s, const ModPatch& x)
{
    int64_t n = 0;
    // Text that is not a canonical integer makes every comparison false, Ne included, so the patch
    // is left out.
    if (!parse_canonical_int64(effective_option_value(p, s, x.feature, x.when_integer_option), n)) return false;
    const int64_t k = x.when_integer_value;
    switch (x.when_integer_op) {
    case ModIntegerPredicateOp::Eq: return n == k;
    case ModIntegerPredicateOp::Ne: return n != k;
    case ModIntegerPredicateOp::Lt: return n < k;
    case ModIntegerPredicateOp::Le: return n <= k;
    case ModIntegerPredicateOp::Gt: return n > k;
    case ModIntegerPredicateOp::Ge: return n >= k;
    }
    return false;
}

template <typename T>
void stable_sort_by_order(std::vector<const T*>& items)
{
    // Stable, so items with equal `order` keep the sequence in which the package lists them.
    std::stable_sort(items.begin(), items.end(), [](const T* a, const T* b) { return a->order < b->order; });
}

// Adds one package's share to a plan that all packages write to. It holds references to the
// inputs, the package and the plan, so it must not outlive them; add_package_contributions uses it
// as a temporary for a single run().
class PackageContribution {
public:
    PackageContribution(const ResolutionInputs& in, const ModPackage& p, ModResolution& plan)
        : in_(in), p_(p), s_(in.selection(p.id)), plan_(plan)
    {
    }

    void run()
    {
        static const std::string builtin = "builtin:";
        // A built-in resolver takes the place of the package's derived discs and patches;
        // overlays, plug-ins and resources are added in both cases. A resolver name shorter than
        // the prefix simply compares unequal.
        if (p_.resolver.compare(0, builtin.size(), builtin) == 0) {
            run_builtin_resolver(p_.resolver.substr(builtin.size()));
        } else {
            add_derived_discs();
            add_patches();
        }
        add_overlays();
        add_plugins();
        add_resources();
    }

private:
    bool on(const std::string& feature) const { return feature_on(p_, s_, feature); }
    bool holds(const std::string& feature, const ModConditions& c) const { return conditions_match(p_, s_, feature, c); }
    std::string value(const std::string& feature, const std::string& option) const
    {
        return effective_option_value(p_, s_, feature, option);
    }
    void error(const std::string& feature, const std::string& what)
    {
        plan_.errors.push_back(p_.id + "/" + feature + ": " + what);
    }

    // A resolver is code of this build, but what it returns is input: what it
    // throws is its failure, and its writes are checked when they are merged.
    void run_builtin_resolver(const std::string& r)
    {
        auto it = builtin_resolvers().find(r);
        if (it == builtin_resolvers().end()) return;  // already reported
        const ModBuiltinResolverContext context{in_.active, in_.effective};
        const std::string failed = p_.id + ": built-in resolver failed";
        bool ok = false;
        // Anything thrown ends as a plan error, so the phase can carry on with this package's
        // overlays and with the packages after it.
        try {
            ok = it->second(p_, s_, context, plan_.writes, plan_.errors);
        } catch (const std::exception& e) {
            plan_.errors.push_back(failed + ": " + e.what());
            return;
        } catch (...) {
            plan_.errors.push_back(failed);
            return;
        }
        // The general message is added only while the plan has no error at all, so a resolver that
        // explained its own failure is not reported twice.
        if (!ok && plan_.errors.empty()) plan_.errors.push_back(failed);
    }

    void add_derived_discs()
    {
        // Derived discs come only from legacy packages, whose switch is the selection's own
        // `enabled` and not a feature's.
        if (p_.features.empty() || !p_.features[0].legacy || !s_.enabled) return;
        for (const ModDerivedDisc& d : p_.derived_discs)
            if (holds("legacy", d.conditions))
                plan_.derived_discs.push_back(
                    {d.kind, d.patch, d.patch_sha256, (uint64_t)d.output_size, d.output_sha256, p_.id});
    }

    void add_patches()
    {
        std::vector<const ModPatch*> selected;
        // A patch needs its feature on, its option conditions met and, if it has one, its integer
        // predicate true.
        for (const ModPatch& x : p_.patches)
            if (on(x.feature) && holds(x.feature, x.conditions) && (!x.has_when_integer || integer_predicate_holds(p_, s_, x)))
                selected.push_back(&x);
        stable_sort_by_order(selected);
        for (const ModPatch* x : selected) {
            Write w{x->target, x->location, x->expected, {}, {}, p_.id, x->feature};
            // Fields take precedence over an option's value, and that over fixed bytes. `keep`
            // stays false when encoding failed, which has been reported, or when nothing would
            // change, which is no error.
            bool keep = false;
            if (!x->fields.empty()) keep = sparse_write(*x, w);
            else if (!x->replace_from_option.empty()) keep = replace_from_write(*x, w);
            else {
                w.replace = x->replace;
                keep = true;
            }
            if (keep) plan_.writes.push_back(std::move(w));
        }
    }

    bool sparse_write(const ModPatch& x, Write& w)
    {
        for (const ModPatchField& f : x.fields) {
            std::vector<Write::Field> pieces;
            if (!f.replace.empty()) {
                pieces.push_back({0, f.replace});
            } else {
                uint64_t v = 0;
                if (!encoded_value(value(x.feature, f.option), f.addend, f.encoding, v)) {
                    error(x.feature, "could not encode sparse field option " + f.option);
                    // One field that cannot be encoded abandons the whole write, so a patch never
                    // enters the plan with part of its fields.
                    return false;
                }
                pieces = encoded_pieces(v, f.encoding);
            }
            for (Write::Field& piece : pieces) {
                // Turns an offset within the field into one within the guarded bytes: a LUI/ORI
                // field at 8 yields pieces at 8 and 12.
                piece.offset += f.offset;
                if (!changes_nothing(w.expected, piece)) w.fields.push_back(std::move(piece));
            }
        }
        std::stable_sort(w.fields.begin(), w.fields.end(),
                         [](const Write::Field& a, const Write::Field& b) { return a.offset < b.offset; });
        // With every piece equal to the guarded bytes there is nothing to write, and the patch is
        // dropped without an error.
        return !w.fields.empty();
    }

    bool replace_from_write(const ModPatch& x, Write& w)
    {
        const std::string t = value(x.feature, x.replace_from_option);
        const ModOption* o = find_option(p_, x.feature, x.replace_from_option);
        // Compares the option's text, not its encoded value, and comes before encoding, so a
        // default is omitted even if it could not be encoded.
        if (o && x.omit_when_default && t == o->default_value) return false;
        uint64_t v = 0;
        const ModValueEncoding enc = x.replace_from_encoding;
        const uint64_t span = value_encoding_span(enc);
        // The instruction pair always starts at the guard's first byte; the other encodings use
        // the patch's offset. With an 8-byte guard, a 4-byte value at 4 just fits, while at 5 only
        // 3 bytes remain and it is refused.
        const uint64_t at = enc == ModValueEncoding::MipsLuiOriU32 ? 0 : x.replace_from_offset;
        // The reader keeps the encoding inside the guard; a record that does not is refused the same way.
        if (!encoded_value(t, x.replace_from_addend, enc, v) || at > w.expected.size() ||
            span > w.expected.size() - at) {
            error(x.feature, "could not encode replace_from option " + x.replace_from_option);
            return false;
        }
        // Starting from the guarded bytes leaves those around the encoded value as they were: with
        // 10 00 02 24 and the one-byte value 5 at offset 0, the replacement is 05 00 02 24.
        w.replace = w.expected;
        for (const Write::Field& piece : encoded_pieces(v, enc))
            std::copy(piece.bytes.begin(), piece.bytes.end(), w.replace.begin() + (ptrdiff_t)(at + piece.offset));
        // An unchanged result is dropped, except under omit_when_default: there the default has
        // already left above, and any other value stays in the plan even if its bytes equal the
        // guard.
        return w.replace != w.expected || x.omit_when_default;
    }

    bool observed_feature_state(const ModOverlay& y) const
    {
        auto other = in_.active.find(y.when_feature_package);
        // A package that is not active, or lacks the feature, reads as off. An overlay that asks
        // for the feature to be off therefore applies in that case too.
        if (other == in_.active.end() || !find_feature(*other->second, y.when_feature_feature)) return false;
        return feature_on(*other->second, in_.selection(y.when_feature_package), y.when_feature_feature);
    }

    void add_overlays()
    {
        std::vector<const ModOverlay*> selected;
        for (const ModOverlay& y : p_.overlays)
            if (on(y.feature) && holds(y.feature, y.conditions) &&
                (!y.has_when_feature || observed_feature_state(y) == y.when_feature_enabled))
                selected.push_back(&y);
        stable_sort_by_order(selected);
        for (const ModOverlay* y : selected) {
            std::vector<uint8_t> bytes;
            std::string why;
            if (!read_file(y->file, bytes, &why)) {
                error(y->feature, why);
                // Goes on to the next overlay, so one bad file does not hide problems with the
                // others.
                continue;
            }
            // Read and hashed again: the file may have changed since it was installed.
            if (bytes.size() != y->size || fingerprint_text(bytes) != y->sha256) {
                error(y->feature, "overlay payload changed after installation");
                continue;
            }
            plan_.overlays.push_back(
                {y->target, y->offset, std::move(bytes), y->sha256, y->expected_sha256, p_.id, y->feature});
        }
    }

    void add_plugins()
    {
        std::vector<const ModPlugin*> selected;
        for (const ModPlugin& z : p_.plugins)
            if (on(z.feature) && holds(z.feature, z.conditions)) selected.push_back(&z);
        stable_sort_by_order(selected);
        for (const ModPlugin* z : selected) {
            // The plan takes only ids that are registered, and records them without running
            // anything; activation is a later step.
            if (!mod_plugin_registered(z->id)) error(z->feature, "trusted plugin is unavailable: " + z->id);
            else plan_.plugins.push_back({z->id, p_.id, z->feature});
        }
    }

    void add_resources()
    {
        for (const ModResource& q : p_.resources) {
            // Inputs meant only for a preparer never enter the plan. When the caller asks to skip
            // preparer inputs, all resources of a package with a prepare step are left out, so a
            // required one not yet chosen raises no error here.
            if (q.input_only || (in_.skip_preparer_inputs && !p_.prepare.empty()) || !on(q.feature)) continue;
            std::filesystem::path path = effective_resource_path(p_, s_, q.feature, q.id);
            if (path.empty()) {
                // An optional resource without a path is simply left out.
                if (q.required) error(q.feature, "required resource not selected: " + q.id);
                continue;
            }
            ModResolution::Resource r{p_.id, q.feature, q.id, path, q.format, q.sha256, nullptr};
            // Only a resource with a declared hash has its media loaded and checked. Without one
            // it enters the plan as a bare path with null media, and
            // mod_runtime_plan_fingerprint_portable then returns an empty fingerprint.
            if (!q.sha256.empty()) {
                std::string why;
                if (!load_mod_media(path, q.format, (uint64_t)q.size, q.sha256, r.media, &why)) {
                    error(q.feature, q.id + ": " + why);
                    continue;
                }
            }
            plan_.resources.push_back(std::move(r));
        }
    }

    const ResolutionInputs& in_;
    const ModPackage& p_;
    const ModSelection& s_;
    ModResolution& plan_;
};

}  // namespace

void add_package_contributions(const ResolutionInputs& in, ModResolution& plan)
{
    // The loop walks plan.packages while run() appends to other lists of the same plan. No
    // contribution may add to the packages themselves, as that could invalidate the iteration.
    for (const ModPackage* p : plan.packages) PackageContribution(in, *p, plan).run();
}

}  // namespace QuarrinV4
