// The mod runtime's session interface: initialising the mods folder for the
// game, committing the selected mods for a session (disc patches, derived
// discs, plug-ins) and activating the committed plug-ins.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace QuarrinV4 {

// Each returns true on success, else false with `error` filled.
// Opens the mods folder for the game: catalogue, stored choices, notes of
// ignored manifests, dormant selections, texture-pack folders and the
// executable's fingerprint. On failure the session runs without mods.
bool mod_runtime_initialize(const std::filesystem::path& mods_dir, const std::string& game_id, uint32_t entry_pc,
                            const std::filesystem::path& exe_path, std::string& error);
// Resolves the choices for the chosen disc, checks the stock bytes overlays
// replace, saves the choices (`local`: a session on this machine alone;
// otherwise every resource must be verified media) and makes the plan the
// session's. A failure keeps the previous plan in effect.
bool mod_runtime_commit(const std::filesystem::path& disc, std::string& error, bool local);
// Runs the media preparers of the selected packages into the imports folder
// ("$XDG_DATA_HOME/quarrin/imports", private to this user).
bool mod_runtime_prepare_resources(const std::filesystem::path& disc, std::string* error = nullptr);
// The committed plan's fingerprint; empty while no plan is in effect.
const std::string& mod_runtime_fingerprint();
// The disc the committed plan mounts; empty: the chosen disc itself.
std::filesystem::path mod_runtime_effective_disc_path();

// --- netplay: both machines must run exactly the same mods ---
// A session whose mods the lobby's host dictates: the player's choices are
// made to match the host's entries, then committed and checked against the
// host's plan fingerprint. Without a lobby record: a direct session.
bool mod_runtime_commit_for_netplay(const std::filesystem::path& disc, std::string& error);
// Each side commits its own choices; the plan's portable fingerprint becomes
// the session fingerprint the peers compare.
bool mod_runtime_commit_for_direct_netplay(const std::filesystem::path& disc, std::string& error);
// A session without mods; the choices and the state file stay as they are.
bool mod_runtime_clear_for_netplay(std::string& error);
// Back from netplay: the player's own choices return, the plan stays empty
// until the next commit.
void mod_runtime_end_netplay();
// The plan fingerprint agreed for the netplay session; empty outside netplay.
const std::string& mod_runtime_session_plan_fp();
void mod_runtime_set_session_plan_fp(const std::string& fp);
// The plan's fingerprint without the disc's (a CHD and a bin image of one
// disc differ); empty when the plan fails or needs an unverified resource.
std::string mod_runtime_plan_fingerprint_portable();
// Whether this machine's portable fingerprint is the session's (true when
// the session has none).
bool mod_runtime_verify_session_plan_fp(std::string* error = nullptr);
void mod_runtime_set_netplay_content_negotiation(bool on);
bool mod_runtime_netplay_content_negotiation();
// Test seam: the lobby's match record, with its size, in place of the
// netplay library's (which this build does not have). Null: no record.
void mod_runtime_set_lobby_record_for_tests(const void* record, size_t size);

}  // namespace QuarrinV4

extern "C" {

// Runs the committed plug-ins' activation; they may set the front end's mod-owned settings.
void mod_runtime_activate_plugins(void);
void mod_runtime_enable_disc_patches(void);
void mod_runtime_on_savestate_loaded(void);
// The one physical address whose dispatch mod_runtime_on_dispatch acts on
// (the game's entry while a committed plan's writes are owed), or 0xFFFFFFFF,
// which no physical address equals, while it would do nothing: the
// per-dispatch callback calls the hook only when the address matches.
extern uint32_t g_mod_runtime_entry_watch;

}
