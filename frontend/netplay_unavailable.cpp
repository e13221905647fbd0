// The netplay interface of a build without the netplay library: no session
// ever runs, starting fails, queries answer "nothing", commands are refused.
#include <cstdlib>
#include <cstring>

#include "frontend/netplay.h"

namespace {

// All-zero answers shared by the getters below that return a pointer. Static storage keeps them
// valid for the whole run, and a caller gets an empty record instead of null.
const PsxLobbyMatchCaps s_no_caps = {};
const PsxLobbyRecord s_no_record = {};
constexpr char kNoLobbyClient[] = "this build has no lobby client";
constexpr char kDefaultLobbyUrl[] = "ws://localhost:8765";

// Bounded copy behind the text answers here. It cuts the text to fit and ends it with a zero byte
// in any buffer of at least one byte. The text must not be null; the callers here pass literals.
void copy_text(char* out, size_t size, const char* text)
{
    // Size 0 must leave here: size - 1 would wrap to the largest size_t and the copy would no
    // longer be bounded by the buffer.
    if (!out || size == 0) return;
    // One byte is kept for the terminator: "off" into a buffer of 3 gives n = 2 and the text "of";
    // into a buffer of 4 it fits whole.
    const size_t n = std::strlen(text) < size - 1 ? std::strlen(text) : size - 1;
    std::memcpy(out, text, n);
    out[n] = '\0';
}

}  // namespace

extern "C" {

// g_psx_netplay_session (an exit gate, runtime/exit_gates.cpp) stays 0: no
// session ever runs here.

int psx_netplay_active(void) { return g_psx_netplay_session; }
int psx_netplay_start(const PsxNetplayConfig*) { return -1; }
void psx_netplay_shutdown(void) {}
void psx_netplay_cold_reset(void) {}
void psx_netplay_bind_guest_saves(void) {}
void psx_netplay_bind_cpu(CPUState*) {}
const char* psx_netplay_transport_name(void) { return "none"; }
int psx_netplay_is_running(void) { return 0; }
int psx_netplay_is_resimulating(void) { return 0; }
uint32_t psx_netplay_sim_tick(void) { return 0; }
// -1 rather than 0, because 0 would read as the first slot.
int psx_netplay_local_slot(void) { return -1; }
int psx_netplay_local_port(void) { return -1; }
int psx_netplay_input_player(void) { return 0; }
int psx_netplay_needs_local_sample(void) { return 0; }
void psx_netplay_stage_local(const PsxNetPad*) {}
void psx_netplay_pad_trace_dev(int, int, int, uint16_t) {}
// Answers 1 where its neighbours answer 0. psx_netplay_pump does nothing here, so a caller that
// waited for admission on a 0 would never get past it.
int psx_netplay_poll_admit(void) { return 1; }
void psx_netplay_pump(void) {}
void psx_netplay_wait_recv(int) {}
void psx_netplay_touch_peer_liveness(void) {}
// 1500 milliseconds, a plain constant: psx_netplay_peer_disconnected ignores the timeout it is
// given and reports no lost peer.
uint32_t psx_netplay_running_liveness_timeout_ms(void) { return 1500; }
int psx_netplay_peer_disconnected(uint32_t) { return 0; }
int psx_netplay_input_desync(uint32_t*, uint16_t*, uint16_t*) { return 0; }
int psx_netplay_in_load_barrier(void) { return 0; }
int psx_netplay_consume_load_apply_failed(void) { return 0; }
// Fills the outputs the caller supplied before returning 0, so a status line that ignores the
// result still shows "off" and zeros, not stale memory. Each output pointer may be null.
int psx_netplay_admit_wait_info(char* text, size_t size, uint32_t* sim_tick, int32_t* lead)
{
    copy_text(text, size, "off");
    if (sim_tick) *sim_tick = 0;
    if (lead) *lead = 0;
    return 0;
}
void psx_netplay_finish_frame(void) {}
int psx_netplay_catchup_budget(void) { return 0; }
void psx_netplay_catchup_consume_frame(void) {}
int psx_netplay_is_host(void) { return 0; }
int psx_netplay_request_save(int) { return 0; }
int psx_netplay_request_load(int) { return 0; }
void psx_netplay_on_rb_snap_loaded(void) {}
void psx_netplay_poll_snap(CPUState*, uint32_t) {}
int psx_netplay_cd_bisect_active(void) { return 0; }
uint32_t psx_netplay_resolved_through(void) { return 0; }
int psx_netplay_rollback_mode(void) { return 0; }
int psx_netplay_diag_snapshot(char* text, size_t size, int32_t* a, int32_t* b)
{
    copy_text(text, size, "off");
    if (a) *a = 0;
    if (b) *b = 0;
    return 0;
}
int psx_netplay_input_delay(void) { return 2; }
int psx_netplay_live_pad_buttons(uint16_t* out)
{
    // Pad words are active low: a set bit is a released button, so 0xFFFF means nothing is held.
    // Writing 0 would read as every button pressed.
    if (out) *out = 0xFFFF;
    return 0;
}
int psx_netplay_ice_failed(void) { return 0; }
int psx_netplay_is_spectator(void) { return 0; }
int psx_netplay_host_spectates(void) { return 0; }
int psx_netplay_content_note(const char*) { return 0; }
int psx_netplay_remote_lead(void) { return 0; }
uint32_t psx_netplay_hash_confirm_through(void) { return 0; }
void psx_netplay_diag_tick(void) {}
void psx_netplay_hc_fork_recovery_restart(void) {}
void psx_netplay_hc_fork_recovery_clear(void) {}
void psx_netplay_cd_bisect_arm(int) {}

void psx_lobby_pump(void) {}
void psx_lobby_disconnect(void) {}
void psx_lobby_set_disc_fp(const char*) {}
const PsxLobbyMatchCaps* psx_lobby_match_caps(void) { return &s_no_caps; }
int psx_lobby_set_ready(int) { return -1; }
void psx_lobby_clear_launch_pending(void) {}
const char* psx_lobby_default_url(void)
{
    // The lambda runs once, on the first call, and its pointer is kept. Setting PSX_NET_LOBBY_URL
    // for the first time after that call has no effect.
    static const char* const url = [] {
        const char* env = std::getenv("PSX_NET_LOBBY_URL");
        // A variable that is set but empty counts as unset, so the default applies.
        return env && *env ? env : kDefaultLobbyUrl;
    }();
    return url;
}
const char* psx_lobby_game_version(void) { return "0.1.0"; }
const char* psx_lobby_display_name(void) { return ""; }
const char* psx_lobby_player_id(void) { return ""; }
const char* psx_lobby_disc_fp(void) { return ""; }
const char* psx_lobby_host_player_id(void) { return ""; }
const char* psx_lobby_automatch_error(void) { return ""; }
const PsxLobbyRecord* psx_lobby_join_info(void) { return &s_no_record; }
const PsxLobbyRecord* psx_lobby_mod_offer(void) { return &s_no_record; }
const PsxLobbyRecord* psx_lobby_turn_credentials(void) { return &s_no_record; }
const PsxLobbyRecord* psx_lobby_bios_offer(void) { return &s_no_record; }
const PsxLobbyRecord* psx_lobby_memcard_offer(void) { return &s_no_record; }
// The spectator base of 64 lies well above the seats 0 to 7 that psx_lobby_seat_valid accepts, so
// the two ranges do not overlap.
int psx_lobby_spectator_slot_base(void) { return 64; }
// Depends on the number alone, not on a session: 0 and 7 pass, -1 and 8 fail.
int psx_lobby_seat_valid(int seat) { return seat >= 0 && seat <= 7; }
int psx_lobby_mod_xfer_failed(char* text, size_t size)
{
    copy_text(text, size, "");
    return 0;
}
// The output is emptied even though nothing is looked up, so a caller that skips the 0 result
// reads "" and not old text.
int psx_lobby_json_str(const char*, const char*, char* out, size_t size)
{
    copy_text(out, size, "");
    return 0;
}
// The reason goes into the caller's buffer, cut to fit by copy_text, and the failure into the
// return value; a null buffer loses only the text.
int psx_lobby_replay_room(const char*, char* error, size_t size)
{
    copy_text(error, size, kNoLobbyClient);
    return -1;
}
int psx_lobby_ingest_record(const char*, char* error, size_t size)
{
    copy_text(error, size, kNoLobbyClient);
    return -1;
}
// Succeeds here with a fixed choice, the name "openbios", unlike the lobby commands that return
// -1.
int psx_lobby_settle_session_bios(char* out, size_t size, int32_t* dump_kind, char* detail,
                                  size_t detail_size)
{
    // Nine bytes hold the eight letters and the terminator. A smaller buffer is refused, because
    // copy_text would cut the name and the call would still look like a success.
    if (!out || size < 9) return -1;
    copy_text(out, size, "openbios");
    if (dump_kind && detail) {
        *dump_kind = 0;
        copy_text(detail, detail_size, "");
    }
    return 0;
}

// In this group a count of 0 and a getter result of 0 go together: a loop over the count makes no
// pass, and the getters leave the caller's record untouched, so its contents mean nothing after a
// 0.
int psx_lobby_connected(void) { return 0; }
int psx_lobby_connecting(void) { return 0; }
int psx_lobby_list_count(void) { return 0; }
int psx_lobby_list_get(int, PsxLobbyRecord*) { return 0; }
int psx_lobby_online_count(void) { return 0; }
int psx_lobby_online_get(int, PsxLobbyRecord*) { return 0; }
int psx_lobby_relay_host_pref(void) { return 0; }
int psx_lobby_host_relay_status(void) { return 0; }
int psx_lobby_allow_spectators_pref(void) { return 0; }
int psx_lobby_allow_spectators(void) { return 0; }
int psx_lobby_max_spectators(void) { return 0; }
int psx_lobby_spectator_count(void) { return 0; }
int psx_lobby_local_is_spectator(void) { return 0; }
int psx_lobby_in_lobby(void) { return 0; }
int psx_lobby_is_host(void) { return 0; }
int psx_lobby_need_mods_count(void) { return 0; }
int psx_lobby_need_mods_get(int, PsxLobbyRecord*) { return 0; }
int psx_lobby_need_mods_can_transfer(void) { return 0; }
int psx_lobby_encode_match_caps(const PsxLobbyMatchCaps*, char*, size_t) { return 0; }
int psx_lobby_decode_match_caps(const char*, PsxLobbyMatchCaps*) { return 0; }
int psx_lobby_member_count(void) { return 0; }
int psx_lobby_member_get(int, PsxLobbyRecord*) { return 0; }
int psx_lobby_server_chat_count(void) { return 0; }
int psx_lobby_server_chat_get(int, PsxLobbyRecord*) { return 0; }
int psx_lobby_member_is_host(int) { return 0; }
int psx_lobby_poll_signal(PsxLobbyRecord*) { return 0; }
int psx_lobby_local_ready(void) { return 0; }
int psx_lobby_all_ready(void) { return 0; }
int psx_lobby_automatch_available(void) { return 0; }
int psx_lobby_automatch_ruleset_count(void) { return 0; }
int psx_lobby_automatch_ruleset_get(int, PsxLobbyRecord*) { return 0; }
int psx_lobby_automatch_state(void) { return 0; }
int psx_lobby_automatch_queued_secs(void) { return 0; }
int psx_lobby_automatch_pool(void) { return 0; }
int psx_lobby_automatch_found_get(PsxLobbyRecord*) { return 0; }
int psx_lobby_automatch_room(char*, size_t) { return 0; }
int psx_lobby_seat_swap_incoming(PsxLobbyRecord*) { return 0; }
int psx_lobby_seat_swap_outgoing(PsxLobbyRecord*) { return 0; }
int psx_lobby_chat_count(void) { return 0; }
int psx_lobby_chat_get(int, PsxLobbyRecord*) { return 0; }
int psx_lobby_handoff_active(void) { return 0; }
int psx_lobby_launch_pending(void) { return 0; }

// These return -1 and not 0, the value by which psx_lobby_settle_session_bios reports success, so
// a refused command cannot pass for one that worked.
int psx_lobby_connect(const char*) { return -1; }
int psx_lobby_create(const char*) { return -1; }
int psx_lobby_join(const char*) { return -1; }
int psx_lobby_leave(void) { return -1; }
int psx_lobby_kick(int) { return -1; }
int psx_lobby_spectator_slot(int) { return -1; }
int psx_lobby_local_wire_slot(void) { return -1; }
int psx_lobby_move_member(int, int) { return -1; }
int psx_lobby_mod_xfer_start(const char*) { return -1; }
int psx_lobby_mod_xfer_progress(void) { return -1; }
int psx_lobby_set_match_caps(const PsxLobbyMatchCaps*) { return -1; }
int psx_lobby_member_latency_ms(int) { return -1; }
int psx_lobby_send_server_chat(const char*) { return -1; }
int psx_lobby_send_signal(const char*, const char*) { return -1; }
int psx_lobby_request_turn_credentials(void) { return -1; }
int psx_lobby_send_chat(const char*) { return -1; }
int psx_lobby_report_chat(int) { return -1; }
int psx_lobby_set_blocks(const char*) { return -1; }
int psx_lobby_automatch_request_rulesets(void) { return -1; }
int psx_lobby_automatch_queue(int) { return -1; }
int psx_lobby_automatch_cancel(void) { return -1; }
int psx_lobby_automatch_accept(void) { return -1; }
int psx_lobby_seat_move_self(int) { return -1; }
int psx_lobby_seat_swap_request(int) { return -1; }
int psx_lobby_seat_swap_respond(int) { return -1; }
int psx_lobby_request_start(void) { return -1; }
// No text is written, not even a terminator, so after -1 the buffer must not be read as a string.
int psx_lobby_ready_message(char*, size_t) { return -1; }
int psx_lobby_start_message(char*, size_t) { return -1; }

// The setters drop their argument, and the getters do not reflect it: psx_lobby_display_name still
// returns "" after this call.
void psx_lobby_set_display_name(const char*) {}
void psx_lobby_request_list(void) {}
void psx_lobby_set_game_identity(const char*) {}
void psx_lobby_set_max_slots(int) {}
void psx_lobby_set_relay_host_pref(int) {}
void psx_lobby_host_relay_release_port(void) {}
void psx_lobby_set_allow_spectators(int) {}
void psx_lobby_set_mod_offer(const char*) {}
void psx_lobby_mod_xfer_cancel(void) {}
void psx_lobby_set_local_match_caps(const PsxLobbyMatchCaps*) {}
void psx_lobby_resume_waiting_room_rtt(void) {}
void psx_lobby_clear_signals(void) {}
void psx_lobby_set_ice_signal_accept(int) {}
void psx_lobby_set_bios_offer(const char*) {}
void psx_lobby_set_memcard_offer(const char*) {}
void psx_lobby_automatch_refuse_local(void) {}
void psx_lobby_seat_swap_clear(void) {}
void psx_lobby_chat_clear(void) {}
void psx_lobby_set_last_error(const char*) {}

}  // extern "C"
