// The front end's side of netplay before the session: the launch record with
// its defaults and environment overrides, the disc expectation handed to
// disc identification, the report of a session that cannot start, the local
// viewport aspect, and start-up's launch step. The session library itself is
// absent from this build (frontend/netplay.h), so every start fails.
#pragma once
#include <cstddef>
#include <filesystem>

#include "cdrom/disc_identity.h"
#include "frontend/netplay.h"
#include "frontend/startup_state.h"

extern "C" {

// Zero-fills and sets the defaults (slots 2, input player -1, delay 2,
// prediction 4, session 1, bind "0.0.0.0:7777"); null is ignored.
void psx_netplay_config_defaults(PsxNetplayConfig* cfg);
// The PSX_NETPLAY and PSX_NET_* overrides.
void psx_netplay_apply_env(PsxNetplayConfig* cfg);
// 1 address in use, 2 access denied, 3 address not available, else 0.
int bind_error_kind(int system_error);
// The player-facing reason of a failed start, into out (nothing for a null out or size 0).
void netplay_start_failure_text(int code, int has_library, const char* bind, const char* peer, int stage,
                                int system_error, const char* system_text, char* out, size_t out_size);
// The player's text for an exit reason code, or null.
const char* netplay_exit_reason_text(const char* code);

}

// The game's online expectation for this disc (the per-disc fingerprint wins).
QuarrinV4::NetplayDiscExpect netplay_expect_for_disc(const std::filesystem::path& disc);
// "quarrin: netplay start failed (...)" on standard error.
void netplay_start_failure(int code, const PsxNetplayConfig& cfg);
// The local viewport and its display aspect for a session (off without one).
void apply_netplay_local_viewport_aspect(bool netplay_on);

// Start-up's netplay step: the disc check, the derived parameters and the
// start. 0 when the session started; 1 after the refusal or failure line.
int launch_netplay(StartupState& st);
