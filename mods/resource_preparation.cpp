// Resource preparation: media preparers (plug-in code of this build) turn the
// player's inputs into verified files under the imports folder, and their
// outputs become the features' resource paths. What a preparer returns is
// input like any other: every output is checked before it is staged, and
// every exception it throws ends the call with the selections untouched.
#include "mods/mod_package_manager.h"

#include "mods/donor_media.h"
#include "mods/plugin_registry.h"
#include "mods/selection_rules.h"

#include <stdexcept>

namespace QuarrinV4 {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

bool targets_game(const ModPackage& pkg, const std::string& game_id)
{
    for (const ModTarget& t : pkg.targets)
        if (t.game_id == game_id || t.game_id == "*") return true;
    return false;
}

// The folder that holds the mods root, also when the root is written with a trailing separator.
fs::path folder_holding(const fs::path& root)
{
    const fs::path r = root.has_filename() ? root : root.parent_path();
    return r.parent_path();
}

// Calls the preparer and turns what escapes it into the message of the step.
bool run_preparer(const ModMediaPreparerFn& preparer, const ModPackage& v, const ModPrepareContext& context,
                  std::map<std::string, fs::path>& outputs, std::string& why)
{
    try {
        return preparer(context, outputs, why);
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail(v.name + ": media preparer failed");
    }
}

}  // namespace

bool ModPackageManager::prepare_resources(const std::string& game_id, const fs::path& disc_path,
                                          const fs::path& imports_dir, std::string* error)
{
    static const ModSelection none;
    try {
        const std::map<std::string, ModSelection> effective = effective_selections();
        std::map<std::string, ModSelection> staged = selections;
        for (const auto& [p, versions] : packages) {
            auto stored = selections.find(p);
            const ModPackage* v = find_selected(packages, p, stored == selections.end() ? none : stored->second);
            if (!v || v->prepare.empty() || !targets_game(*v, game_id)) continue;
            auto e = effective.find(p);
            const ModSelection& s = e == effective.end() ? none : e->second;
            for (const ModFeature& f : v->features) {
                if (!feature_on(*v, s, f.id)) continue;
                auto preparer = media_preparers().find(v->prepare);
                if (preparer == media_preparers().end()) fail(v->name + ": media preparer is not installed");

                ModPrepareContext context{*v, f.id, disc_path, imports_dir, folder_holding(root_), {}};
                for (const ModResource& r : v->resources) {
                    if (r.feature != f.id || !r.input_only) continue;
                    fs::path path = feature_resource_path(p, f.id, r.id);
                    if (path.empty() && r.required) fail(v->name + ": select " + r.label);
                    context.inputs[r.id] = std::move(path);
                }

                std::map<std::string, fs::path> outputs;
                std::string why;
                if (!run_preparer(preparer->second, *v, context, outputs, why)) fail(v->name + ": " + why);
                for (const auto& [id, path] : outputs) {
                    const ModResource* r = find_resource(*v, f.id, id);
                    if (!r || r->input_only || r->sha256.empty())
                        fail("preparer returned an undeclared or unverified output");
                    staged[p].features[f.id].resources[id] = path.string();
                }
                for (const ModResource& r : v->resources)
                    if (r.feature == f.id && r.required && !r.input_only && !outputs.count(r.id))
                        fail(v->name + ": preparer omitted " + r.label);
            }
        }
        selections = std::move(staged);
        return true;
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return false;
    }
}

}  // namespace QuarrinV4
