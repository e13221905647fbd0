/*
 * Pins down what the netplay and lobby interface answers in a build that has no session or lobby
 * behind it. Callers can use the same functions either way, so each one needs a fixed, harmless
 * reply: queries give an idle value, requests are refused with -1, and commands simply return. The
 * tests put calls into tables of named lambdas and run them in a loop, and they fill output
 * buffers with junk beforehand to tell a written result from an untouched one.
 */
#include "frontend/netplay.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A call to be made later, with its source text to print if the answer is wrong.
struct Answer {
    const char* name;
    std::function<long long()> call;
};

// The lambda captures by reference, so a table must be run while the test's locals are alive, and
// the expression is evaluated in the loop, not when the table is built. The cast gives all entries
// one return type; a signed -1 stays -1, but an unsigned 32-bit one would turn into 4294967295 and
// fail the comparison.
#define ANSWER(expr) Answer{#expr, [&] { return (long long)(expr); }}

// Looks at raw storage, padding included, so no field has to be named and a field added later is
// covered as well.
bool all_zero(const void* p, size_t n)
{
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i]) return false;
    return true;
}

}  // namespace

TEST(NetplayUnavailable, SessionAnswers)
{
    PsxNetplayConfig cfg{};
    PsxNetPad pad{};
    uint32_t tick = 7;
    uint16_t lw = 7, rw = 7;
    // The comparison is part of each expression here, so the printed name also shows the value
    // expected. Idle isn't 0 throughout: poll_admit says 1, the local slot and port are -1, the
    // input delay is 2 and the liveness timeout 1500.
    const Answer answers[] = {
        ANSWER(psx_netplay_active() == 0),
        ANSWER(psx_netplay_start(&cfg) == -1),
        ANSWER(psx_netplay_start(nullptr) == -1),
        ANSWER(psx_netplay_is_running() == 0),
        ANSWER(psx_netplay_is_resimulating() == 0),
        ANSWER(psx_netplay_sim_tick() == 0),
        ANSWER(psx_netplay_local_slot() == -1),
        ANSWER(psx_netplay_local_port() == -1),
        ANSWER(psx_netplay_input_player() == 0),
        ANSWER(psx_netplay_needs_local_sample() == 0),
        ANSWER(psx_netplay_poll_admit() == 1),
        ANSWER(psx_netplay_running_liveness_timeout_ms() == 1500),
        ANSWER(psx_netplay_peer_disconnected(0) == 0),
        ANSWER(psx_netplay_input_desync(&tick, &lw, &rw) == 0),
        ANSWER(psx_netplay_in_load_barrier() == 0),
        ANSWER(psx_netplay_consume_load_apply_failed() == 0),
        ANSWER(psx_netplay_catchup_budget() == 0),
        ANSWER(psx_netplay_is_host() == 0),
        ANSWER(psx_netplay_request_save(3) == 0),
        ANSWER(psx_netplay_request_load(3) == 0),
        ANSWER(psx_netplay_cd_bisect_active() == 0),
        ANSWER(psx_netplay_resolved_through() == 0),
        ANSWER(psx_netplay_rollback_mode() == 0),
        ANSWER(psx_netplay_input_delay() == 2),
        ANSWER(psx_netplay_ice_failed() == 0),
        ANSWER(psx_netplay_is_spectator() == 0),
        ANSWER(psx_netplay_host_spectates() == 0),
        ANSWER(psx_netplay_content_note("x") == 0),
        ANSWER(psx_netplay_remote_lead() == 0),
        ANSWER(psx_netplay_hash_confirm_through() == 0),
        ANSWER(std::string(psx_netplay_transport_name()) == "none"),
    };
    // EXPECT rather than ASSERT, so that one run lists every wrong answer.
    for (const Answer& a : answers) EXPECT_TRUE(a.call()) << a.name;

    // Commands do nothing and never fail.
    psx_netplay_shutdown();
    psx_netplay_cold_reset();
    psx_netplay_bind_guest_saves();
    // A null CPU has to be accepted here, as it is by poll_snap below.
    psx_netplay_bind_cpu(nullptr);
    psx_netplay_stage_local(&pad);
    psx_netplay_pad_trace_dev(0, 0, 1, 0xFFF7);
    psx_netplay_pump();
    psx_netplay_wait_recv(1);
    psx_netplay_touch_peer_liveness();
    psx_netplay_finish_frame();
    psx_netplay_catchup_consume_frame();
    psx_netplay_on_rb_snap_loaded();
    psx_netplay_poll_snap(nullptr, 0x80010000u);
    psx_netplay_diag_tick();
    psx_netplay_hc_fork_recovery_restart();
    psx_netplay_hc_fork_recovery_clear();
    psx_netplay_cd_bisect_arm(1);
    // None of the commands, nor the refused starts before them, may have switched a session on.
    EXPECT_EQ(psx_netplay_active(), 0);

    char text[16];
    int32_t lead = 9, a = 9, b = 9;
    tick = 9;
    // With no terminator left in the buffer, a match on "off" proves that the call wrote one. The
    // numbers are preset to 9 for the same reason.
    memset(text, 'x', sizeof text);
    EXPECT_EQ(psx_netplay_admit_wait_info(text, sizeof text, &tick, &lead), 0);
    EXPECT_STREQ(text, "off");
    EXPECT_EQ(tick, 0u);
    EXPECT_EQ(lead, 0);
    // Every output is optional, even with a size of 0.
    EXPECT_EQ(psx_netplay_admit_wait_info(nullptr, 0, nullptr, nullptr), 0);
    memset(text, 'x', sizeof text);
    // "off" needs four bytes with its terminator. Given three, the call keeps two characters and
    // ends the string, though the real buffer is longer.
    EXPECT_EQ(psx_netplay_diag_snapshot(text, 3, &a, &b), 0);
    EXPECT_STREQ(text, "of");  // cut to the buffer
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);

    // Starts at 0, which in an active-low pad word means everything is held. The call reports no
    // live pad yet still stores 0xFFFF, nothing held, so a caller that ignores the result sees no
    // presses.
    uint16_t word = 0;
    EXPECT_EQ(psx_netplay_live_pad_buttons(&word), 0);
    EXPECT_EQ(word, 0xFFFF);
    EXPECT_EQ(psx_netplay_live_pad_buttons(nullptr), 0);
}

TEST(NetplayUnavailable, LobbyAnswers)
{
    PsxLobbyRecord rec{};
    PsxLobbyMatchCaps caps{};
    char buf[8];
    // These entries are bare calls whose own value must be 0. Asking for entry 0 of an empty list
    // is not an error: it gives 0, "nothing there", so rec is only a place for output.
    const Answer zero[] = {
        ANSWER(psx_lobby_connected()), ANSWER(psx_lobby_connecting()),
        ANSWER(psx_lobby_list_count()), ANSWER(psx_lobby_list_get(0, &rec)),
        ANSWER(psx_lobby_online_count()), ANSWER(psx_lobby_online_get(0, &rec)),
        ANSWER(psx_lobby_relay_host_pref()), ANSWER(psx_lobby_host_relay_status()),
        ANSWER(psx_lobby_allow_spectators_pref()), ANSWER(psx_lobby_allow_spectators()),
        ANSWER(psx_lobby_max_spectators()), ANSWER(psx_lobby_spectator_count()),
        ANSWER(psx_lobby_local_is_spectator()), ANSWER(psx_lobby_in_lobby()),
        ANSWER(psx_lobby_is_host()), ANSWER(psx_lobby_need_mods_count()),
        ANSWER(psx_lobby_need_mods_get(0, &rec)), ANSWER(psx_lobby_need_mods_can_transfer()),
        ANSWER(psx_lobby_encode_match_caps(&caps, buf, sizeof buf)),
        ANSWER(psx_lobby_decode_match_caps("", &caps)), ANSWER(psx_lobby_member_count()),
        ANSWER(psx_lobby_member_get(0, &rec)), ANSWER(psx_lobby_server_chat_count()),
        ANSWER(psx_lobby_server_chat_get(0, &rec)), ANSWER(psx_lobby_member_is_host(0)),
        ANSWER(psx_lobby_poll_signal(&rec)), ANSWER(psx_lobby_local_ready()),
        ANSWER(psx_lobby_all_ready()), ANSWER(psx_lobby_automatch_available()),
        ANSWER(psx_lobby_automatch_ruleset_count()),
        ANSWER(psx_lobby_automatch_ruleset_get(0, &rec)), ANSWER(psx_lobby_automatch_state()),
        ANSWER(psx_lobby_automatch_queued_secs()), ANSWER(psx_lobby_automatch_pool()),
        ANSWER(psx_lobby_automatch_found_get(&rec)),
        ANSWER(psx_lobby_automatch_room(buf, sizeof buf)),
        ANSWER(psx_lobby_seat_swap_incoming(&rec)), ANSWER(psx_lobby_seat_swap_outgoing(&rec)),
        ANSWER(psx_lobby_chat_count()), ANSWER(psx_lobby_chat_get(0, &rec)),
        ANSWER(psx_lobby_handoff_active()), ANSWER(psx_lobby_launch_pending()),
    };
    for (const Answer& a : zero) EXPECT_EQ(a.call(), 0) << a.name;

    // Requests that would need a server or a room get -1, as do lookups for which 0 could be a
    // real answer, such as a slot number or a latency. Leaving a room is refused in the same way,
    // since there is none to leave.
    const Answer refused[] = {
        ANSWER(psx_lobby_connect("ws://x")), ANSWER(psx_lobby_create("r")),
        ANSWER(psx_lobby_join("r")), ANSWER(psx_lobby_leave()), ANSWER(psx_lobby_kick(1)),
        ANSWER(psx_lobby_spectator_slot(1)), ANSWER(psx_lobby_local_wire_slot()),
        ANSWER(psx_lobby_move_member(1, 2)), ANSWER(psx_lobby_mod_xfer_start("m")),
        ANSWER(psx_lobby_mod_xfer_progress()), ANSWER(psx_lobby_set_match_caps(&caps)),
        ANSWER(psx_lobby_member_latency_ms(0)), ANSWER(psx_lobby_send_server_chat("hi")),
        ANSWER(psx_lobby_send_signal("a", "b")), ANSWER(psx_lobby_request_turn_credentials()),
        ANSWER(psx_lobby_send_chat("hi")), ANSWER(psx_lobby_report_chat(0)),
        ANSWER(psx_lobby_set_blocks("")), ANSWER(psx_lobby_automatch_request_rulesets()),
        ANSWER(psx_lobby_automatch_queue(0)), ANSWER(psx_lobby_automatch_cancel()),
        ANSWER(psx_lobby_automatch_accept()), ANSWER(psx_lobby_seat_move_self(1)),
        ANSWER(psx_lobby_seat_swap_request(1)), ANSWER(psx_lobby_seat_swap_respond(1)),
        ANSWER(psx_lobby_request_start()), ANSWER(psx_lobby_ready_message(buf, sizeof buf)),
        ANSWER(psx_lobby_start_message(buf, sizeof buf)), ANSWER(psx_lobby_set_ready(1)),
    };
    for (const Answer& a : refused) EXPECT_EQ(a.call(), -1) << a.name;

    // These calls run before the checks that follow on purpose: the offers and match caps read
    // back there must still be all zero after their setters were given values.
    psx_lobby_pump();
    psx_lobby_disconnect();
    psx_lobby_set_disc_fp("fp");
    psx_lobby_clear_launch_pending();
    psx_lobby_set_display_name("n");
    psx_lobby_request_list();
    psx_lobby_set_game_identity("g");
    psx_lobby_set_max_slots(4);
    psx_lobby_set_relay_host_pref(1);
    psx_lobby_host_relay_release_port();
    psx_lobby_set_allow_spectators(1);
    psx_lobby_set_mod_offer("o");
    psx_lobby_mod_xfer_cancel();
    psx_lobby_set_local_match_caps(&caps);
    psx_lobby_resume_waiting_room_rtt();
    psx_lobby_clear_signals();
    psx_lobby_set_ice_signal_accept(1);
    psx_lobby_set_bios_offer("b");
    psx_lobby_set_memcard_offer("m");
    psx_lobby_automatch_refuse_local();
    psx_lobby_seat_swap_clear();
    psx_lobby_chat_clear();
    psx_lobby_set_last_error("e");

    // ASSERT, because the next line follows the pointer. The getters hand out a zeroed record
    // instead of null, so callers needn't test for it.
    ASSERT_NE(psx_lobby_match_caps(), nullptr);
    EXPECT_EQ(psx_lobby_match_caps()->negotiated, 0u);
    EXPECT_TRUE(all_zero(psx_lobby_match_caps(), sizeof(PsxLobbyMatchCaps)));
    for (const PsxLobbyRecord* r : {psx_lobby_join_info(), psx_lobby_mod_offer(),
                                    psx_lobby_turn_credentials(), psx_lobby_bios_offer(),
                                    psx_lobby_memcard_offer()}) {
        ASSERT_NE(r, nullptr);
        EXPECT_TRUE(all_zero(r, sizeof *r));
    }
    // EXPECT_STREQ treats null as different from an empty string, so this also proves that the
    // pointers are not null.
    for (const char* s : {psx_lobby_display_name(), psx_lobby_player_id(), psx_lobby_disc_fp(),
                          psx_lobby_host_player_id(), psx_lobby_automatch_error()})
        EXPECT_STREQ(s, "");
    EXPECT_STREQ(psx_lobby_game_version(), "0.1.0");
    EXPECT_EQ(psx_lobby_spectator_slot_base(), 64);
    // Seats 0 to 7 are valid even with no lobby. The loop goes one step past each end, to -1 and
    // 8.
    for (int seat = -1; seat <= 8; ++seat)
        EXPECT_EQ(psx_lobby_seat_valid(seat), seat >= 0 && seat <= 7 ? 1 : 0) << seat;
}

// Calls that return text must leave a terminated string behind whenever they are given room, and
// must cope with a null buffer of size 0.
TEST(NetplayUnavailable, LobbyTextAnswers)
{
    char buf[64];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(psx_lobby_mod_xfer_failed(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(psx_lobby_mod_xfer_failed(nullptr, 0), 0);
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(psx_lobby_json_str("{}", "k", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");

    // The two functions share a signature, which is what lets the braced list deduce a single
    // pointer type.
    for (auto fn : {psx_lobby_replay_room, psx_lobby_ingest_record}) {
        // Refilled on each pass; otherwise the first function's message would still be there and
        // satisfy the check on the second.
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(fn("x", buf, sizeof buf), -1);
        EXPECT_STREQ(buf, "this build has no lobby client");
        EXPECT_EQ(fn("x", nullptr, 0), -1);
    }

    char out[16], detail[8];
    int32_t kind = 5;
    // A null name buffer fails whatever its stated size, and the next call fails because
    // "openbios" needs nine bytes with its terminator. Both leave kind at 5.
    EXPECT_EQ(psx_lobby_settle_session_bios(nullptr, 16, &kind, detail, sizeof detail), -1);
    EXPECT_EQ(psx_lobby_settle_session_bios(out, 8, &kind, detail, sizeof detail), -1);
    EXPECT_EQ(kind, 5);
    memset(detail, 'x', sizeof detail);
    // Nine bytes is the smallest size that works.
    EXPECT_EQ(psx_lobby_settle_session_bios(out, 9, &kind, detail, sizeof detail), 0);
    EXPECT_STREQ(out, "openbios");
    EXPECT_EQ(kind, 0);
    EXPECT_STREQ(detail, "");
    kind = 5;
    EXPECT_EQ(psx_lobby_settle_session_bios(out, sizeof out, &kind, nullptr, 0), 0);
    EXPECT_EQ(kind, 5);  // the out values are written only when both are given
}

// The variable stays set in the process afterwards. For this test and the next to pass in one run,
// the URL has to be looked up on each call and not remembered from the first.
TEST(NetplayUnavailable, LobbyUrlFromEnvironment)
{
    setenv("PSX_NET_LOBBY_URL", "ws://example.test:9000", 1);
    EXPECT_STREQ(psx_lobby_default_url(), "ws://example.test:9000");
}

TEST(NetplayUnavailable, LobbyUrlDefault)
{
    setenv("PSX_NET_LOBBY_URL", "", 1);
    const std::string url = psx_lobby_default_url();
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test. The host part is left unchecked.
    EXPECT_EQ(url.rfind("ws://", 0), 0u) << url;
    EXPECT_NE(url.find(":8765"), std::string::npos) << url;
}
