/*
 * Takes a netplay session from its launch record to its end. The record is filled with defaults,
 * overlaid from the environment, then checked and completed by launch_netplay, which starts the
 * session and sets the split-screen aspect. The defaults clear the whole record, so they have to
 * come before the environment. Failures to start become one sentence on stderr and a return value,
 * while a match that breaks off later goes through the soft exit, which ends the process.
 */
#include "frontend/netplay_launch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frontend/disc_select.h"
#include "frontend/frame_pacing.h"
#include "frontend/frontend_services.h"
#include "runtime/fatal.h"
#include "frontend/frontend_state.h"
#include "frontend/host_frame.h"
#include "frontend/launch_settings.h"
#include "frontend/pad_input.h"
#include "frontend/present.h"
#include "gpu/widescreen.h"
#include "mods/mod_runtime.h"

namespace {

// A variable that is set but empty counts as unset, so an empty PSX_NET_BIND keeps the default
// address instead of erasing it.
const char* set_value(const char* name)
{
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

// The precision limits how much of src is read and snprintf adds the terminator, so a 64-byte
// field keeps at most 63 characters and longer text is cut.
void copy_text(char* dst, size_t size, const char* src) { std::snprintf(dst, size, "%.*s", (int)size - 1, src); }

}  // namespace

extern "C" {

// Clearing the record first keeps the reserved bytes zero, as the layout demands, and also selects
// lockstep mode, the library's default transport and an empty peer.
void psx_netplay_config_defaults(PsxNetplayConfig* cfg)
{
    if (!cfg) return;
    std::memset(cfg, 0, sizeof *cfg);
    cfg->slots = 2;
    cfg->zero_68 = 0;
    // Lies outside 0..4 on purpose: launch_netplay then picks the player from the connected
    // devices.
    cfg->input_player = -1;
    cfg->input_delay = 2;
    cfg->prediction = 4;
    cfg->session_id = 1;
    copy_text(cfg->bind, sizeof cfg->bind, "0.0.0.0:7777");
}

// Overwrites just the fields whose variable is set. Numbers are read as decimal, and text without
// leading digits gives 0. Ranges are not checked here; launch_netplay later settles slots and
// input_player.
void psx_netplay_apply_env(PsxNetplayConfig* cfg)
{
    if (!cfg) return;
    // Only the first character counts: "0" turns the switch off, while "1" or "yes" turns it on.
    // The other switches below work the same way.
    if (const char* v = set_value("PSX_NETPLAY")) cfg->enabled = v[0] != '0';
    if (const char* v = set_value("PSX_NET_SLOT")) cfg->slot = (int32_t)std::strtol(v, nullptr, 10);
    if (const char* v = set_value("PSX_NET_SLOTS")) cfg->slots = (int32_t)std::strtol(v, nullptr, 10);
    if (const char* v = set_value("PSX_NET_INPUT_PLAYER")) cfg->input_player = (int32_t)std::strtol(v, nullptr, 10);
    if (const char* v = set_value("PSX_NET_DELAY")) cfg->input_delay = (int32_t)std::strtol(v, nullptr, 10);
    if (const char* v = set_value("PSX_NET_PREDICTION")) cfg->prediction = (int32_t)std::strtol(v, nullptr, 10);
    if (const char* v = set_value("PSX_NET_SESSION_ID")) cfg->session_id = (uint32_t)std::strtoul(v, nullptr, 10);
    if (const char* v = set_value("PSX_NET_BIND")) copy_text(cfg->bind, sizeof cfg->bind, v);
    if (const char* v = set_value("PSX_NET_PEER")) copy_text(cfg->peer, sizeof cfg->peer, v);
    // An unknown word leaves the transport as it was, and so does mixed case such as "Ice".
    if (const char* v = set_value("PSX_NET_TRANSPORT")) {
        if (!std::strcmp(v, "ice") || !std::strcmp(v, "ICE")) cfg->transport = 1;
        else if (!std::strcmp(v, "lan") || !std::strcmp(v, "LAN")) cfg->transport = 2;
    }
    if (const char* v = set_value("PSX_NET_FORCE_TURN")) cfg->force_turn = v[0] != '0';
    if (const char* v = set_value("PSX_NET_MODE")) {
        if (!std::strcmp(v, "rollback") || !std::strcmp(v, "rb")) cfg->mode = 1;
        else if (!std::strcmp(v, "delay") || !std::strcmp(v, "delay-sync")) cfg->mode = 0;
    }
    if (const char* v = set_value("PSX_NET_GUEST_MEMCARD")) cfg->guest_memcard = v[0] != '0';
    if (const char* v = set_value("PSX_NET_HOST_SPECTATES")) cfg->host_spectates = v[0] != '0';
}

// Sorts a socket error into 1 address in use, 2 not permitted, 3 address not available, or 0 for
// others. Each line lists the numbers that BSD and macOS, Linux and Winsock use for the same
// condition; 13 is shared by the Unix systems.
int bind_error_kind(int e)
{
    if (e == 48 || e == 98 || e == 10048) return 1;
    if (e == 13 || e == 10013) return 2;
    if (e == 49 || e == 99 || e == 10049) return 3;
    return 0;
}

// Writes one sentence for a failed start. A missing library outranks every code; after that the
// code decides, and for -3 the stage narrows it down. Null strings count as empty, and a null or
// zero-sized buffer is left alone.
void netplay_start_failure_text(int code, int has_library, const char* bind, const char* peer, int stage,
                                int system_error, const char* system_text, char* out, size_t out_size)
{
    if (!out || out_size == 0) return;
    out[0] = '\0';
    const std::string b = bind ? bind : "";
    const std::string p = peer ? peer : "";
    std::string host, port;
    const size_t colon = b.rfind(':');
    if (colon != std::string::npos) {
        host = colon == 0 ? "0.0.0.0" : b.substr(0, colon);
        port = b.substr(colon + 1);
        if (host.size() > 63) host.clear(), port.clear();
    }
    char sys[112];
    const char* st = system_text ? system_text : "";
    const size_t n = std::strlen(st);
    // The system's text is quoted only when it is 1 to 80 printable ASCII characters, otherwise
    // just the number appears. The longest result, with an 11-character number, is 108 characters
    // and fits sys.
    bool printable = n >= 1 && n <= 80;
    for (size_t i = 0; printable && i < n; ++i) printable = st[i] >= 0x20 && st[i] <= 0x7E;
    if (printable)
        std::snprintf(sys, sizeof sys, "(system error %d: %s)", system_error, st);
    else
        std::snprintf(sys, sizeof sys, "(system error %d)", system_error);

    if (!has_library) {
        std::snprintf(out, out_size, "This build has no netplay: it was built without the netplay library.");
    } else if (code == -3 && stage == 1) {
        // The precisions fit the longest valid values: five digits for port 65535 and 15
        // characters for a dotted IPv4 address such as 255.255.255.255.
        if (system_error == 13 || system_error == 10013)
            std::snprintf(out, out_size,
                          "Netplay could not open UDP port %.5s on %.15s (system error %d). The operating system does "
                          "not allow this port. Choose another port and start again.",
                          port.c_str(), host.c_str(), system_error);
        else if (system_error == 48 || system_error == 98 || system_error == 10048)
            std::snprintf(out, out_size,
                          "Netplay could not open UDP port %.5s on %.15s (system error %d). Another program or the "
                          "operating system holds that port. Choose another port and start again.",
                          port.c_str(), host.c_str(), system_error);
        else if (bind_error_kind(system_error) == 3)
            std::snprintf(out, out_size,
                          "Netplay could not listen on %.15s (system error %d). That address is not one of this "
                          "computer's addresses. Check the listen address and start again.",
                          host.c_str(), system_error);
        else
            std::snprintf(out, out_size, "Netplay could not open UDP port %.5s on %.15s %s.", port.c_str(),
                          host.c_str(), sys);
    } else if (code == -3 && stage == 3) {
        std::snprintf(out, out_size, "Netplay could not open a network socket %s.", sys);
    } else if (code == -3 && stage == 2) {
        std::snprintf(out, out_size, "Netplay could not start: \"%.60s\" is not an address and a port to listen on.",
                      b.c_str());
    } else if (code == -3 && stage == 4) {
        std::snprintf(out, out_size, "Netplay could not start: the other player's address \"%.60s\" could not be used.",
                      p.c_str());
    } else if (code == -3) {
        // Catches -3 with a stage outside 1 to 4, such as the -1 that stands for an unknown stage.
        std::snprintf(out, out_size, "Netplay could not start its connection on %.60s.", b.c_str());
    } else if (code == -4) {
        std::snprintf(out, out_size, "Netplay could not start the online connection.");
    } else {
        std::snprintf(out, out_size, "Netplay could not start (code %d).", code);
    }
}

}  // extern "C"

namespace {

const struct {
    const char* code;
    const char* text;
} k_reasons[] = {
    {"netplay_boot_mismatch",
     "The match ended: the players' consoles started differently (different BIOS image or boot settings)."},
    {"netplay_peer_disconnect", "The match ended: the other player left or stopped responding."},
    {"netplay_load_failed", "The match ended: a player could not load the shared save state."},
    {"netplay_load_stall", "The match ended: loading the shared save state timed out."},
    {"netplay_link_stall", "The match ended: could not connect to the other player in time."},
    {"netplay_admit_stall", "The match ended: the players' games stopped running in step."},
};

}  // namespace

// Points into the static reason table, so it stays valid until the process ends. It is null before
// a soft exit and after one with a code the table lacks.
const char* g_netplay_exit_reason_text = nullptr;

extern "C" {

const char* netplay_exit_reason_text(const char* code)
{
    if (!code) return nullptr;
    for (const auto& r : k_reasons)
        if (std::strcmp(r.code, code) == 0) return r.text;
    return nullptr;
}

// The reason is stored before anything is torn down, and the session is closed while the runtime
// is still up. A code without a table entry ends the process just the same, only without the
// message. The exit status is 0 in either case.
void netplay_soft_exit(const char* code)
{
    g_netplay_exit_reason_text = netplay_exit_reason_text(code);
    psx_crash_trace_set_exit_origin(code);
    if (g_netplay_vsync_forced_off) {
        // Cleared before the cadence is applied again, so the override no longer stands when the
        // presentation settings are worked out.
        g_netplay_vsync_forced_off = 0;
        apply_present_cadence();
    }
    psx_netplay_shutdown();
    if (g_netplay_exit_reason_text) std::fprintf(stderr, "quarrin: %s\n", g_netplay_exit_reason_text);
    shutdown_runtime();
    std::exit(0);
}

}  // extern "C"

// Starts from the game-wide expectations and replaces only the fingerprint when this disc has its
// own entry, so the discs of a set can differ. A disc that is not listed keeps the game-wide
// fingerprint.
QuarrinV4::NetplayDiscExpect netplay_expect_for_disc(const std::filesystem::path& disc)
{
    QuarrinV4::NetplayDiscExpect e;
    e.require_full_cue = g_netplay_disc_expect.require_cue ? 1 : 0;
    e.track_count = g_netplay_disc_expect.required_tracks;
    e.leadout_given = g_netplay_disc_expect.has_required_leadout_lba ? 1 : 0;
    e.leadout_lba = (uint32_t)g_netplay_disc_expect.required_leadout_lba;
    e.toc_fingerprint = g_netplay_disc_expect.required_disc_fp;
    if (!g_disc_netplay_fps.empty()) {
        const auto it = g_disc_netplay_fps.find(disc_stem_key(disc));
        if (it != g_disc_netplay_fps.end()) e.toc_fingerprint = it->second;
    }
    return e;
}

void netplay_start_failure(int code, const PsxNetplayConfig& cfg)
{
    char reason[192];
    // Passing 0 for the library flag selects the no-library sentence whatever the code is; the
    // code itself still shows in the parentheses of the log line.
    netplay_start_failure_text(code, 0, cfg.bind, cfg.peer, -1, 0, "", reason, sizeof reason);
    std::fprintf(stderr, "quarrin: netplay start failed (%d) \xE2\x80\x94 %s%s%s%s (slot=%d bind=%s peer=%s)\n", code,
                 reason, "", "", "", cfg.slot, cfg.bind, cfg.peer);
    std::fflush(stderr);
}

// Turns the split-screen view off unless netplay is on, the viewport is vertical split and an
// aspect was picked. launch_netplay calls it after a successful start, because the screen half is
// asked of the session.
void apply_netplay_local_viewport_aspect(bool netplay_on)
{
    if (!netplay_on || g_netplay_local_viewport != 1 || g_netplay_local_viewport_aspect == 0) {
        gpu_ws_set_netplay_local_viewport(0, 0);
        return;
    }
    gpu_ws_set_netplay_local_viewport(1, psx_netplay_local_port());
    auto fixed = [](int num, int den) {
        g_video_aspect_num = num;
        g_video_aspect_den = den;
        g_ws_adaptive_view = false;
        std::printf("quarrin: mod selected fixed display aspect %u:%u\n", (unsigned)num, (unsigned)den);
    };
    switch (g_netplay_local_viewport_aspect) {
    case 1: fixed(16, 9); break;
    case 2: fixed(21, 9); break;
    case 3:
        fixed(16, 9);
        // Has to follow fixed(), which clears the adaptive flag. The view begins at 16:9 and may
        // widen up to 21:9.
        g_ws_adaptive_view = true;
        g_ws_adaptive_max_num = 21;
        g_ws_adaptive_max_den = 9;
        std::printf("quarrin: mod selected adaptive display aspect (initial %d:%d, range 4:3 through %u:%u)\n", 16, 9,
                    21u, 9u);
        break;
    case 4:
        // Keeps a configured 21:9 and turns any other aspect, 4:3 for instance, into 16:9.
        if (g_video_aspect_num == 21 && g_video_aspect_den == 9)
            fixed(21, 9);
        else
            fixed(16, 9);
        break;
    default: break;
    }
}

namespace {

// The local player whose input is sent, from the players' devices.
int choose_input_player(int slot)
{
    // Player 0's device wins even when the slot names another player; the slot's own player comes
    // next.
    if (g_players[0].device != 0) return 0;
    if (slot >= 0 && slot <= 4 && g_players[slot].device != 0) return slot;
    int found = -1, count = 0;
    for (int k = 0; k < 5; ++k)
        if (g_players[k].device != 0) {
            found = k;
            ++count;
        }
    // A lone device is taken wherever it sits: only player 3 connected gives 3. With none, or with
    // players 1 and 3 both connected and slot 2, the answer falls back to 0.
    return count == 1 ? found : 0;
}

}  // namespace

// Returns 0 with the session running, or 1 after writing the refusal to stderr. Defaults and
// environment must already be in st.net, whose open fields are completed in place.
int launch_netplay(StartupState& st)
{
    PsxNetplayConfig& n = st.net;
    // A chosen disc is identified afresh and overwrites the session's fingerprint and verdict.
    // Without one, the results already stored must be good.
    if (!st.chosen_disc.empty()) {
        const std::string expected = expected_serial_for_disc(st.chosen_disc, st.game_id);
        const QuarrinV4::NetplayDiscExpect expect = netplay_expect_for_disc(st.chosen_disc);
        const QuarrinV4::DiscIdentity id =
            QuarrinV4::identify_disc(st.chosen_disc, expected, st.disc_crc, st.has_disc_crc, false, &expect);
        g_session_disc_fp = id.toc_fingerprint;
        g_session_netplay_disc_ok = id.netplay_ok && !g_session_disc_fp.empty();
        // The lobby gets the fingerprint before the verdict is tested, so it is told even when the
        // start is refused.
        psx_lobby_set_disc_fp(g_session_disc_fp.c_str());
        if (!g_session_netplay_disc_ok) {
            std::fprintf(stderr, "quarrin: netplay refused \xE2\x80\x94 disc mount not valid for online (%s)\n",
                         id.netplay_message.empty() ? "TOC fingerprint missing or policy failed"
                                                    : id.netplay_message.c_str());
            return 1;
        }
    } else if (!g_session_netplay_disc_ok || g_session_disc_fp.empty()) {
        std::fprintf(stderr, "quarrin: netplay refused \xE2\x80\x94 no verified disc TOC fingerprint (mount the "
                             "supported .cue dump)\n");
        return 1;
    }
    if (!n.bind[0]) {
        std::fprintf(stderr, "quarrin: netplay refused \xE2\x80\x94 empty bind (bind='%s' peer='%s' session=%u)\n",
                     n.bind, n.peer, n.session_id);
        return 1;
    }
    // The unsigned comparison catches negative values too: -1 becomes 4294967295 and is replaced
    // just like 5 or more.
    if ((uint32_t)n.input_player >= 5) n.input_player = choose_input_player(n.slot);
    // Brings the count into 2..5. A count of 0 with four pads becomes 4, with one pad 2, and with
    // eight pads 8, which the next line cuts to 5.
    if (n.slots <= 1) n.slots = st.pad_count >= 3 ? st.pad_count : 2;
    if (n.slots >= 6) n.slots = 5;
    // Reset before the start so that a mark left by an earlier session does not carry over.
    s_netplay_present_sim_watermark = 0;
    n.content_fp[0] = '\0';
    const PsxLobbyMatchCaps* caps = psx_lobby_match_caps();
    // The mod plan's fingerprint goes into the record only when negotiation is on and the lobby
    // supplied no summary, or the transport is LAN. Otherwise the field stays empty.
    if (g_netplay_content_negotiation && (n.transport == 2 || !caps || !caps->summary[0]))
        copy_text(n.content_fp, 65, QuarrinV4::mod_runtime_session_plan_fp().c_str());
    const int rc = psx_netplay_start(&n);
    if (rc != 0) {
        netplay_start_failure(rc, n);
        return 1;
    }
    apply_netplay_local_viewport_aspect(true);
    const char* transport = psx_netplay_transport_name();
    std::printf("quarrin: netplay transport=%s slot=%d input_player=%d delay=%d force_turn=%d bind=%s peer=%s "
                "session=%u\n",
                transport, n.slot, n.input_player, n.input_delay, n.force_turn ? 1 : 0, n.bind,
                std::strcmp(transport, "ice") == 0 ? "(ice)" : n.peer, n.session_id);
    return 0;
}
