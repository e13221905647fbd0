// Preparing the mods of a netplay session. Two machines run one game in
// lockstep, so both must run exactly the same plan: a vanilla session runs
// none, a direct session commits each side's own choices and the peers
// compare the plan's portable fingerprint, and a lobby session first makes
// this player's choices match the host's entries. Every netplay commit skips
// saving the choices, and the player's own choices are kept aside to come
// back when the session ends.
#include "frontend/netplay.h"
#include "mods/lobby_record.h"
#include "mods/mod_runtime.h"
#include "mods/runtime_state.h"
#include "mods/selection_rules.h"

#include <cstdio>
#include <optional>

namespace QuarrinV4 {

namespace {

// The choices a negotiation edits. Only these are kept and put back: the
// catalogue stays in place because the committed plan points into it.
struct KeptChoices {
    std::map<std::string, ModSelection> selections;
    std::map<std::string, std::filesystem::path> sources;
};

// Copies both maps, so later edits to the manager cannot reach the kept set. A commit function
// calls this before its first edit, otherwise a failed negotiation would have nothing to go back
// to.
KeptChoices keep(const ModPackageManager& m) { return {m.selections, m.sources}; }

void restore(ModPackageManager& m, const KeptChoices& kept)
{
    m.selections = kept.selections;
    m.sources = kept.sources;
}

// An empty string means that no fingerprint is agreed. Callers receive a reference to this one
// string, so an assignment through it is seen at once by mod_runtime_session_plan_fp.
std::string& session_plan_fp()
{
    static std::string fp;
    return fp;
}

// The player's own choices from before the first successful netplay commit. It holds a value from
// that commit until mod_runtime_end_netplay or forget_netplay_session resets it, and the empty
// state tells the former that there is nothing to undo.
std::optional<KeptChoices>& offline_manager_before_netplay()
{
    static std::optional<KeptChoices> kept;
    return kept;
}

bool netplay_content_negotiation_enabled = false;

const void* s_test_record = nullptr;
size_t s_test_record_size = 0;
// Separate from the pointer, because a null record is a valid test input that stands for "no
// record" and must still replace the library's.
bool s_test_record_set = false;

// The lobby's record with its size. This build's library hands out a short
// placeholder, which reads as no record.
bool lobby_record(LobbyMatchRecord& out)
{
    if (s_test_record_set) return read_lobby_match_record(s_test_record, s_test_record_size, out);
    return read_lobby_match_record(psx_lobby_match_caps(), sizeof(PsxLobbyMatchCaps), out);
}

// Returns false so that a caller can set the message and leave in one statement.
bool fail(std::string& error, std::string message)
{
    error = std::move(message);
    return false;
}

// The result points into `record` and is valid only as long as it. If an id appears twice the
// first entry counts; null means that the host does not run the package.
const LobbyModEntry* host_entry(const LobbyMatchRecord& record, const std::string& id)
{
    for (const LobbyModEntry& e : record.entries)
        if (!e.package_id.empty() && e.package_id == id) return &e;
    return nullptr;
}

bool wanted(const LobbyModEntry* entry, const std::string& feature)
{
    // A null entry wants nothing, so every feature of a package the host does not list is switched
    // off.
    return entry && feat_csv_wants(entry->features, feature);
}

// One feature to its wanted state; a failure to disable is not fatal.
// `changed` is set when the state changed.
bool set_feature_state(ModPackageManager& m, const std::string& id, const std::string& feature, bool on,
                       bool& changed, std::string& error)
{
    // Leaving a feature that is already right untouched keeps `changed` false, which is what ends
    // the passes in match_feature_states.
    if (m.feature_enabled(id, feature) == on) return true;
    std::string why;
    if (m.set_feature_enabled(id, feature, on, &why)) {
        changed = true;
        return true;
    }
    return on ? fail(error, why) : true;
}

// Enabling a feature may switch others on or off through requirements, so
// the states are set in passes until one changes nothing.
bool match_feature_states(ModPackageManager& m, const LobbyMatchRecord& record, std::string& error)
{
    // The limit stops features that keep switching each other from looping forever. Reaching it is
    // not an error: match_host_options sets the listed packages' features once more afterwards.
    for (int pass = 0; pass < 8; ++pass) {
        bool changed = false;
        for (const auto& [id, versions] : m.packages) {
            const ModPackage* pkg = m.selected_package(id);
            if (!pkg) continue;
            const LobbyModEntry* entry = host_entry(record, id);
            if (is_legacy_package(*pkg)) {
                // A legacy package is switched as a whole. Being listed by the host turns it on,
                // whatever the entry's feature text says, and its first feature serves to read the
                // current state. As with single features, only a failure to enable stops the
                // negotiation.
                const bool on = entry != nullptr;
                if (m.feature_enabled(id, pkg->features[0].id) == on) continue;
                std::string why;
                if (m.set_enabled(id, on, &why)) changed = true;
                else if (on) return fail(error, why);
                continue;
            }
            for (const ModFeature& f : pkg->features)
                if (!set_feature_state(m, id, f.id, wanted(entry, f.id), changed, error)) return false;
        }
        if (!changed) break;
    }
    return true;
}

bool has_feature(const ModPackage& pkg, const std::string& feature)
{
    for (const ModFeature& f : pkg.features)
        if (f.id == feature) return true;
    return false;
}

// The options of every token that names `feature`: "option~value" items
// joined by "+"; the option id may not be empty, the value may.
bool set_host_options(ModPackageManager& m, const LobbyModEntry& entry, const std::string& feature,
                      std::string& error)
{
    const std::string& id = entry.package_id;
    for (const std::string& token : feature_list_tokens(entry.features)) {
        std::string name, options;
        feat_token_split(token, name, options);
        if (name != feature || options.empty()) continue;
        // With options "speed~2+mode~", the first "+" is at 7, so the item is "speed~2" and sets
        // speed to "2". Then `from` becomes 8 and the item "mode~" sets mode to the empty text. A
        // trailing "+" leaves an empty last item, which is refused as malformed.
        for (size_t from = 0;;) {
            const size_t plus = options.find('+', from);
            const std::string item = options.substr(from, plus == std::string::npos ? std::string::npos : plus - from);
            const size_t tilde = item.find('~');
            if (tilde == std::string::npos || tilde == 0)
                return fail(error, id + "/" + feature + ": malformed option in netplay mod plan");
            const std::string option = item.substr(0, tilde);
            std::string why;
            if (!m.set_feature_option(id, feature, option, item.substr(tilde + 1), &why))
                return fail(error, !why.empty() ? why : id + "/" + feature + ": unsupported netplay option " + option);
            if (plus == std::string::npos) break;
            from = plus + 1;
        }
    }
    return true;
}

bool match_host_options(ModPackageManager& m, const LobbyMatchRecord& record, std::string& error)
{
    // Walks the host's entries, whereas match_feature_states walks this machine's catalogue. Only
    // this direction notices a package that the host runs and this machine lacks.
    for (const LobbyModEntry& entry : record.entries) {
        const std::string& id = entry.package_id;
        if (id.empty()) continue;
        const ModPackage* pkg = m.selected_package(id);
        if (!pkg) return fail(error, id + " is not installed");
        if (is_legacy_package(*pkg)) {
            std::string why;
            if (!m.set_enabled(id, true, &why)) return fail(error, why);
            continue;
        }
        // Checked by name first, because the loop below asks only about features that exist here;
        // a name known to the host alone would otherwise be passed over without an error.
        for (const std::string& token : feature_list_tokens(entry.features)) {
            std::string name, options;
            feat_token_split(token, name, options);
            if (!has_feature(*pkg, name)) return fail(error, id + ": unknown netplay feature " + name);
        }
        for (const ModFeature& f : pkg->features) {
            bool changed = false;
            if (!set_feature_state(m, id, f.id, wanted(&entry, f.id), changed, error)) return false;
            // Options are set only for wanted features, and after the feature's state has been
            // set.
            if (wanted(&entry, f.id) && !set_host_options(m, entry, f.id, error)) return false;
        }
    }
    return true;
}

// The host's versions, feature states and options in this manager.
bool match_host_selection(ModPackageManager& m, const LobbyMatchRecord& record, std::string& error)
{
    // Versions come first because selected_package, whose features the next two steps read,
    // depends on the version. An entry without a version leaves the player's version choice alone.
    for (const LobbyModEntry& entry : record.entries) {
        if (entry.package_id.empty() || entry.version.empty()) continue;
        std::string why;
        if (!m.select_version(entry.package_id, entry.version, &why))
            return fail(error, !why.empty() ? why : entry.package_id + " " + entry.version + " is not installed");
    }
    return match_feature_states(m, record, error) && match_host_options(m, record, error);
}

}  // namespace

// Drops the kept choices without putting them back, unlike mod_runtime_end_netplay, and leaves the
// manager and the plan untouched.
void forget_netplay_session()
{
    offline_manager_before_netplay().reset();
    session_plan_fp().clear();
}

void mod_runtime_set_netplay_content_negotiation(bool on) { netplay_content_negotiation_enabled = on; }
bool mod_runtime_netplay_content_negotiation() { return netplay_content_negotiation_enabled; }
const std::string& mod_runtime_session_plan_fp() { return session_plan_fp(); }
void mod_runtime_set_session_plan_fp(const std::string& fp) { session_plan_fp() = fp; }

void mod_runtime_set_lobby_record_for_tests(const void* record, size_t size)
{
    // Only the pointer is stored. The record is read at each lobby commit, so the caller must keep
    // it alive until then.
    s_test_record = record;
    s_test_record_size = size;
    s_test_record_set = true;
}

std::string mod_runtime_plan_fingerprint_portable()
{
    const RuntimeMods& s = runtime_mods();
    if (!s.initialized) return {};
    // Resolves the manager's current choices afresh instead of reading the committed plan. The
    // disc hash is passed as empty text, so two images of one disc can give the same fingerprint.
    const ModResolution r = s.manager.resolve(s.game_id, s.exe_sha256, "", false);
    if (!r.ok) return {};
    // A resource known only by its path could differ between the machines without the fingerprint
    // showing it. Each must therefore have loaded media and a hash of 64 hex digits, the length of
    // a SHA-256; otherwise the result is empty.
    for (const ModResolution::Resource& res : r.resources)
        if (!res.media || res.sha256.size() != 64) return {};
    return r.fingerprint;
}

bool mod_runtime_verify_session_plan_fp(std::string* error)
{
    const std::string& session = session_plan_fp();
    if (session.empty()) return true;
    const std::string here = mod_runtime_plan_fingerprint_portable();
    // An empty local fingerprint counts as a mismatch, since equality cannot be shown. The message
    // then leaves out the two shortened fingerprints.
    if (!here.empty() && here == session) return true;
    std::string message = "this machine resolves the session's mods differently from the host";
    if (!here.empty()) message += " (host " + session.substr(0, 16) + ", here " + here.substr(0, 16) + ")";
    if (error) *error = message;
    return false;
}

bool mod_runtime_clear_for_netplay(std::string& error)
{
    RuntimeMods& s = runtime_mods();
    error.clear();
    if (!s.initialized) return true;
    // Only the plan goes. The selections and the session fingerprint stay, so callers that need
    // the latter gone clear it themselves.
    clear_committed_plan(s);
    std::printf("quarrin: mods cleared for netplay (vanilla session)\n");
    return true;
}

bool mod_runtime_commit_for_direct_netplay(const std::filesystem::path& disc, std::string& error)
{
    RuntimeMods& s = runtime_mods();
    if (!s.initialized) {
        // Without an initialised runtime there are no mods to agree on, so this succeeds with no
        // session fingerprint.
        session_plan_fp().clear();
        return true;
    }
    const KeptChoices kept = keep(s.manager);
    const std::string kept_fp = session_plan_fp();
    // A fingerprint from an earlier agreement must not stand while this side commits its own
    // choices. restore_all brings it back on failure.
    session_plan_fp().clear();
    auto restore_all = [&] {
        restore(s.manager, kept);
        session_plan_fp() = kept_fp;
        return false;
    };
    if (!mod_runtime_commit(disc, error, false)) return restore_all();
    const std::string fp = mod_runtime_plan_fingerprint_portable();
    // The portable fingerprint is empty when resolution fails or a resource is unverified, and
    // peers would then have nothing to compare.
    if (fp.size() != 64) {
        error = "LAN mods did not produce a verified content fingerprint.";
        return restore_all();
    }
    session_plan_fp() = fp;
    if (!offline_manager_before_netplay()) offline_manager_before_netplay() = kept;
    return true;
}

bool mod_runtime_commit_for_netplay(const std::filesystem::path& disc, std::string& error)
{
    LobbyMatchRecord record;
    // Without a record, or with one that was not negotiated, each side uses its own choices. A
    // negotiated record with no entries means a vanilla session, and one with entries dictates the
    // plan.
    if (!lobby_record(record) || record.negotiated == 0) return mod_runtime_commit_for_direct_netplay(disc, error);
    if (record.entry_count <= 0) {
        session_plan_fp().clear();
        return mod_runtime_clear_for_netplay(error);
    }
    // An empty session fingerprint makes mod_runtime_verify_session_plan_fp return true, so going
    // on without one would skip the comparison with the host.
    if (record.plan_fp.empty()) return fail(error, "Netplay mod plan is missing its fingerprint.");

    RuntimeMods& s = runtime_mods();
    const KeptChoices kept = keep(s.manager);
    const std::string kept_fp = session_plan_fp();
    // Set before the choices are matched and committed, so that a verification from here on
    // compares with the host's plan.
    session_plan_fp() = record.plan_fp;
    auto restore_all = [&] {
        restore(s.manager, kept);
        session_plan_fp() = kept_fp;
        return false;
    };
    if (s.initialized && !match_host_selection(s.manager, record, error)) return restore_all();
    if (!mod_runtime_commit(disc, error, false)) return restore_all();
    // Only the first commit of a session fills this. On a second one `kept` already holds choices
    // matched to the host, and storing them would lose the player's own.
    if (!offline_manager_before_netplay()) offline_manager_before_netplay() = kept;
    return true;
}

void mod_runtime_end_netplay()
{
    std::optional<KeptChoices>& kept = offline_manager_before_netplay();
    // Nothing kept means that no commit stored choices or that the session was already ended, so a
    // repeated call does nothing.
    if (!kept) return;
    std::string ignored;
    mod_runtime_clear_for_netplay(ignored);
    RuntimeMods& s = runtime_mods();
    // `kept` refers to the static itself, so the choices must be copied back before the reset
    // below.
    restore(s.manager, *kept);
    kept.reset();
    session_plan_fp().clear();
    // Resolved again so that the last resolution describes the restored choices; this does not
    // commit them.
    s.last_resolution = s.manager.resolve(s.game_id, s.exe_sha256, s.disc_sha256, true);
}

}  // namespace QuarrinV4
