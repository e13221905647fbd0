// The netplay library's interface: the session (psx_netplay_) and the lobby
// client (psx_lobby_). The library itself is not part of this build; every
// operation is linked to a body that reports netplay as unavailable (no
// session runs, starting fails, queries answer "nothing", commands are
// refused), so that the program runs without it and a library can later take
// its place behind the same names.
#pragma once
#include <cstddef>
#include <cstdint>

struct CPUState;

extern "C" {

// One pad sample: active-low buttons (0xFFFF = nothing pressed), sticks left X,
// left Y, right X, right Y (0x80 = centre), analog mode, sample filled.
typedef struct PsxNetPad {
    uint16_t buttons;
    uint8_t sticks[4];
    uint8_t analog;
    uint8_t valid;
} PsxNetPad;
static_assert(sizeof(PsxNetPad) == 8, "one pad sample is 8 bytes");

// The launch record handed to psx_netplay_start (308 bytes, fixed layout; the
// reserved bytes stay zero).
typedef struct PsxNetplayConfig {
    int32_t enabled;
    int32_t slot;
    uint8_t reserved_8[8];
    int32_t host_spectates;
    uint8_t reserved_20[40];
    int32_t slots;            // 2..5
    uint8_t reserved_64[4];
    int32_t zero_68;
    int32_t input_player;     // -1: chosen by start-up
    int32_t input_delay;      // frames
    int32_t prediction;       // frames
    uint8_t reserved_84[8];
    int32_t force_turn;
    int32_t transport;        // 0 library default, 1 ICE, 2 LAN
    int32_t mode;             // 0 delay-sync lockstep, 1 rollback
    int32_t guest_memcard;
    char content_fp[65];
    uint8_t reserved_173[3];
    uint32_t session_id;
    char bind[64];            // "address:port"
    char peer[64];
} PsxNetplayConfig;
static_assert(sizeof(PsxNetplayConfig) == 308, "launch record layout");
static_assert(offsetof(PsxNetplayConfig, content_fp) == 108, "launch record layout");
static_assert(offsetof(PsxNetplayConfig, bind) == 180, "launch record layout");

// What the lobby negotiated; `negotiated` is non-zero once capabilities were agreed.
typedef struct PsxLobbyMatchCaps {
    uint32_t negotiated;
    uint32_t flags;
    char summary[120];
} PsxLobbyMatchCaps;

// The records behind the lobby's pointer queries belong to the library; this
// build hands out zeroed ones.
typedef struct PsxLobbyRecord {
    uint8_t bytes[256];
} PsxLobbyRecord;

// ---- Session -------------------------------------------------------------
int psx_netplay_active(void);                        // non-zero while a session runs
extern int32_t g_psx_netplay_session;                // what psx_netplay_active answers (hot paths read it)
int psx_netplay_start(const PsxNetplayConfig* cfg);  // 0 started, else an error code
void psx_netplay_shutdown(void);
void psx_netplay_cold_reset(void);
void psx_netplay_bind_guest_saves(void);
void psx_netplay_bind_cpu(CPUState* ctx);
const char* psx_netplay_transport_name(void);
int psx_netplay_is_running(void);
int psx_netplay_is_resimulating(void);
uint32_t psx_netplay_sim_tick(void);
int psx_netplay_local_slot(void);                    // -1 unknown
int psx_netplay_local_port(void);                    // split-screen half, -1 none
int psx_netplay_input_player(void);
int psx_netplay_needs_local_sample(void);
void psx_netplay_stage_local(const PsxNetPad* pad);
void psx_netplay_pad_trace_dev(int player, int fallback, int start, uint16_t buttons);
int psx_netplay_poll_admit(void);                    // non-zero: the next frame may run
void psx_netplay_pump(void);
void psx_netplay_wait_recv(int how);
void psx_netplay_touch_peer_liveness(void);
uint32_t psx_netplay_running_liveness_timeout_ms(void);
int psx_netplay_peer_disconnected(uint32_t timeout_ms);
int psx_netplay_input_desync(uint32_t* tick, uint16_t* local_word, uint16_t* remote_word);
int psx_netplay_in_load_barrier(void);
int psx_netplay_consume_load_apply_failed(void);
int psx_netplay_admit_wait_info(char* text, size_t size, uint32_t* sim_tick, int32_t* lead);
void psx_netplay_finish_frame(void);
int psx_netplay_catchup_budget(void);
void psx_netplay_catchup_consume_frame(void);
int psx_netplay_is_host(void);
int psx_netplay_request_save(int slot);
int psx_netplay_request_load(int slot);
void psx_netplay_on_rb_snap_loaded(void);
void psx_netplay_poll_snap(CPUState* ctx, uint32_t pc);
int psx_netplay_cd_bisect_active(void);
uint32_t psx_netplay_resolved_through(void);
int psx_netplay_rollback_mode(void);
int psx_netplay_diag_snapshot(char* text, size_t size, int32_t* a, int32_t* b);
int psx_netplay_input_delay(void);
int psx_netplay_live_pad_buttons(uint16_t* out);     // 0xFFFF into out
int psx_netplay_ice_failed(void);
int psx_netplay_is_spectator(void);
int psx_netplay_host_spectates(void);
int psx_netplay_content_note(const char* text);
int psx_netplay_remote_lead(void);
uint32_t psx_netplay_hash_confirm_through(void);
void psx_netplay_diag_tick(void);
void psx_netplay_hc_fork_recovery_restart(void);
void psx_netplay_hc_fork_recovery_clear(void);
void psx_netplay_cd_bisect_arm(int on);

// ---- Lobby client ----------------------------------------------------------
void psx_lobby_pump(void);
void psx_lobby_disconnect(void);
void psx_lobby_set_disc_fp(const char* fingerprint);
const PsxLobbyMatchCaps* psx_lobby_match_caps(void);
int psx_lobby_set_ready(int ready);
void psx_lobby_clear_launch_pending(void);
// $PSX_NET_LOBBY_URL when set and not empty, else the built-in ws:// endpoint (port 8765).
const char* psx_lobby_default_url(void);
const char* psx_lobby_game_version(void);
const char* psx_lobby_display_name(void);
const char* psx_lobby_player_id(void);
const char* psx_lobby_disc_fp(void);
const char* psx_lobby_host_player_id(void);
const char* psx_lobby_automatch_error(void);
const PsxLobbyRecord* psx_lobby_join_info(void);
const PsxLobbyRecord* psx_lobby_mod_offer(void);
const PsxLobbyRecord* psx_lobby_turn_credentials(void);
const PsxLobbyRecord* psx_lobby_bios_offer(void);
const PsxLobbyRecord* psx_lobby_memcard_offer(void);
int psx_lobby_spectator_slot_base(void);
int psx_lobby_seat_valid(int seat);                  // 1 for seats 0..7
// Empty the buffer when given; 0.
int psx_lobby_mod_xfer_failed(char* text, size_t size);
int psx_lobby_json_str(const char* json, const char* key, char* out, size_t size);
// Write "this build has no lobby client" into the buffer when given; -1.
int psx_lobby_replay_room(const char* room, char* error, size_t size);
int psx_lobby_ingest_record(const char* record, char* error, size_t size);
// -1 when out is null or size < 9; else "openbios" into out, 0 into *dump_kind,
// an empty detail text, and 0.
int psx_lobby_settle_session_bios(char* out, size_t size, int32_t* dump_kind, char* detail,
                                  size_t detail_size);

// Queries that answer 0 without the library.
int psx_lobby_connected(void);
int psx_lobby_connecting(void);
int psx_lobby_list_count(void);
int psx_lobby_list_get(int index, PsxLobbyRecord* out);
int psx_lobby_online_count(void);
int psx_lobby_online_get(int index, PsxLobbyRecord* out);
int psx_lobby_relay_host_pref(void);
int psx_lobby_host_relay_status(void);
int psx_lobby_allow_spectators_pref(void);
int psx_lobby_allow_spectators(void);
int psx_lobby_max_spectators(void);
int psx_lobby_spectator_count(void);
int psx_lobby_local_is_spectator(void);
int psx_lobby_in_lobby(void);
int psx_lobby_is_host(void);
int psx_lobby_need_mods_count(void);
int psx_lobby_need_mods_get(int index, PsxLobbyRecord* out);
int psx_lobby_need_mods_can_transfer(void);
int psx_lobby_encode_match_caps(const PsxLobbyMatchCaps* caps, char* out, size_t size);
int psx_lobby_decode_match_caps(const char* text, PsxLobbyMatchCaps* out);
int psx_lobby_member_count(void);
int psx_lobby_member_get(int index, PsxLobbyRecord* out);
int psx_lobby_server_chat_count(void);
int psx_lobby_server_chat_get(int index, PsxLobbyRecord* out);
int psx_lobby_member_is_host(int index);
int psx_lobby_poll_signal(PsxLobbyRecord* out);
int psx_lobby_local_ready(void);
int psx_lobby_all_ready(void);
int psx_lobby_automatch_available(void);
int psx_lobby_automatch_ruleset_count(void);
int psx_lobby_automatch_ruleset_get(int index, PsxLobbyRecord* out);
int psx_lobby_automatch_state(void);
int psx_lobby_automatch_queued_secs(void);
int psx_lobby_automatch_pool(void);
int psx_lobby_automatch_found_get(PsxLobbyRecord* out);
int psx_lobby_automatch_room(char* out, size_t size);
int psx_lobby_seat_swap_incoming(PsxLobbyRecord* out);
int psx_lobby_seat_swap_outgoing(PsxLobbyRecord* out);
int psx_lobby_chat_count(void);
int psx_lobby_chat_get(int index, PsxLobbyRecord* out);
int psx_lobby_handoff_active(void);
int psx_lobby_launch_pending(void);

// Commands that are refused (-1) without the library.
int psx_lobby_connect(const char* url);
int psx_lobby_create(const char* room);
int psx_lobby_join(const char* room);
int psx_lobby_leave(void);
int psx_lobby_kick(int member);
int psx_lobby_spectator_slot(int member);
int psx_lobby_local_wire_slot(void);
int psx_lobby_move_member(int member, int seat);
int psx_lobby_mod_xfer_start(const char* mod_id);
int psx_lobby_mod_xfer_progress(void);
int psx_lobby_set_match_caps(const PsxLobbyMatchCaps* caps);
int psx_lobby_member_latency_ms(int member);
int psx_lobby_send_server_chat(const char* text);
int psx_lobby_send_signal(const char* to, const char* payload);
int psx_lobby_request_turn_credentials(void);
int psx_lobby_send_chat(const char* text);
int psx_lobby_report_chat(int index);
int psx_lobby_set_blocks(const char* list);
int psx_lobby_automatch_request_rulesets(void);
int psx_lobby_automatch_queue(int ruleset);
int psx_lobby_automatch_cancel(void);
int psx_lobby_automatch_accept(void);
int psx_lobby_seat_move_self(int seat);
int psx_lobby_seat_swap_request(int seat);
int psx_lobby_seat_swap_respond(int accept);
int psx_lobby_request_start(void);
int psx_lobby_ready_message(char* out, size_t size);
int psx_lobby_start_message(char* out, size_t size);

// Settings and notifications that have no effect without the library.
void psx_lobby_set_display_name(const char* name);
void psx_lobby_request_list(void);
void psx_lobby_set_game_identity(const char* id);
void psx_lobby_set_max_slots(int slots);
void psx_lobby_set_relay_host_pref(int on);
void psx_lobby_host_relay_release_port(void);
void psx_lobby_set_allow_spectators(int on);
void psx_lobby_set_mod_offer(const char* offer);
void psx_lobby_mod_xfer_cancel(void);
void psx_lobby_set_local_match_caps(const PsxLobbyMatchCaps* caps);
void psx_lobby_resume_waiting_room_rtt(void);
void psx_lobby_clear_signals(void);
void psx_lobby_set_ice_signal_accept(int on);
void psx_lobby_set_bios_offer(const char* offer);
void psx_lobby_set_memcard_offer(const char* offer);
void psx_lobby_automatch_refuse_local(void);
void psx_lobby_seat_swap_clear(void);
void psx_lobby_chat_clear(void);
void psx_lobby_set_last_error(const char* text);

}  // extern "C"
