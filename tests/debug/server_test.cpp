// The server as a client meets it: started in this process with a thread
// that polls as the emulation thread does, and spoken to over the loopback
// port. The command hook stands in for commands that are slow, silent or
// very large, and counts what reached the polling thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "debug/debug_server.h"
#include "debug/server_internal.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "runtime/fatal.h"
#include "tests/kit/debug_client.h"
#include "tests/kit/paths.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::mutex g_seen_mutex;
std::vector<int32_t> g_seen;  // ids of the requests that reached the polling thread

std::vector<int32_t> seen()
{
    std::lock_guard<std::mutex> lock(g_seen_mutex);
    return g_seen;
}

int count_requests(int32_t id, const char*)
{
    std::lock_guard<std::mutex> lock(g_seen_mutex);
    g_seen.push_back(id);
    return 0;  // the command table answers
}

struct Server {
    qtest::TempDir dir;
    int port = qdbg::free_port();
    bool listening = false;
    std::string output, token;
    std::atomic<bool> polling{true}, stop{false};
    std::thread loop;

    explicit Server(DebugCommandHook hook = count_requests)
    {
        debug_server_set_command_hook(hook);
        debug_server_configure(out().c_str(), 0);
        testing::internal::CaptureStdout();
        listening = debug_server_init(port) == 1;
        output = testing::internal::GetCapturedStdout();
        token = qdbg::read_token(out());
        loop = std::thread([this] {
            while (!stop) {
                if (polling) debug_server_poll();
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    ~Server()
    {
        stop = true;
        loop.join();
        debug_server_shutdown();
    }
    std::string out() const { return dir.file("out"); }
    qdbg::Reply send(const std::string& bytes, int timeout_ms = 20000) const
    {
        qdbg::Exchange how;
        how.send = bytes;
        how.timeout_ms = timeout_ms;
        return qdbg::exchange(port, how);
    }
    std::string ask(const std::string& members) const { return qdbg::ask(port, token, members); }
};

}  // namespace

TEST(DebugServer, ListensOnLoopbackWithAPrivateTokenAndAnswersPingItself)
{
    Server s;
    ASSERT_TRUE(s.listening) << s.output;
    EXPECT_EQ(s.output, "quarrin: debug server LISTENING on 127.0.0.1:" + std::to_string(s.port) +
                            "\nquarrin: debug server access token in " + s.out() + "/debug-token\n");
    ASSERT_EQ(s.token.size(), 64u);
    EXPECT_EQ(s.token.find_first_not_of("0123456789abcdef"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat((s.out() + "/debug-token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(s.out().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    int listening = 0, port = 0, err = -1;
    debug_server_get_status(&listening, &port, &err);
    EXPECT_EQ(listening, 1);
    EXPECT_EQ(port, s.port);
    EXPECT_EQ(err, 0);

    // Ping is the io thread's own answer: even with nobody polling.
    s.polling = false;
    const std::string pong = "{\"id\":0,\"ok\":true,\"pong\":true,\"io_thread\":true}\n";
    EXPECT_EQ(pong.size(), 48u);
    EXPECT_EQ(s.ask(R"("cmd":"ping","id":7)"), pong);
    EXPECT_EQ(s.ask(R"("cmd":"frame","note":"ping")"), pong);  // the quoted word anywhere
    s.polling = true;
    EXPECT_EQ(s.ask(R"("cmd":"frame","id":3)"), "{\"id\":3,\"ok\":true,\"frame\":0}\n");
    EXPECT_EQ(seen(), std::vector<int32_t>{3});

    debug_server_shutdown();
    EXPECT_FALSE(fs::exists(s.out() + "/debug-token"));
    debug_server_get_status(&listening, nullptr, nullptr);
    EXPECT_EQ(listening, 0);
    EXPECT_FALSE(s.send(qdbg::request_line(s.token, R"("cmd":"frame")"), 2000).connected);
}

TEST(DebugServer, EveryRefusalComesFromTheIoThreadWithItsOwnReply)
{
    Server s;
    ASSERT_TRUE(s.listening) << s.output;
    const std::string wrong(64, '0');
    const struct {
        const char* what;
        std::string bytes;
        std::string local_ip;
        std::string reply;
    } cases[] = {
        {"no token", "{\"cmd\":\"frame\"}\n", "", "{\"id\":0,\"ok\":false,\"error\":\"missing or wrong token\"}\n"},
        {"wrong token", qdbg::request_line(wrong, R"("cmd":"frame")"), "",
         "{\"id\":0,\"ok\":false,\"error\":\"missing or wrong token\"}\n"},
        {"token in a nested object", "{\"x\":{\"token\":\"" + s.token + "\"},\"cmd\":\"frame\"}\n", "",
         "{\"id\":0,\"ok\":false,\"error\":\"missing or wrong token\"}\n"},
        {"bare line", "frame\n", "", "{\"id\":0,\"ok\":false,\"error\":\"malformed request: one JSON object per line\"}\n"},
        {"bare ping", "ping\n", "", "{\"id\":0,\"ok\":false,\"error\":\"malformed request: one JSON object per line\"}\n"},
        {"empty line", "\n", "", "{\"id\":0,\"ok\":false,\"error\":\"malformed request: one JSON object per line\"}\n"},
        {"carriage return only", "\r\n", "",
         "{\"id\":0,\"ok\":false,\"error\":\"malformed request: one JSON object per line\"}\n"},
        {"not JSON", "hello {\"cmd\":\"frame\"}\n", "",
         "{\"id\":0,\"ok\":false,\"error\":\"malformed request: one JSON object per line\"}\n"},
        {"two objects", qdbg::request_line(s.token, "").substr(0, 76) + qdbg::request_line(s.token, ""), "",
         "{\"id\":0,\"ok\":false,\"error\":\"malformed request: one JSON object per line\"}\n"},
        {"9,000 bytes without a line feed", std::string(9000, 'x'), "",
         "{\"id\":0,\"ok\":false,\"error\":\"request longer than 8191 bytes\"}\n"},
        {"8,191 bytes without a line feed", std::string(8191, ' '), "",
         "{\"id\":0,\"ok\":false,\"error\":\"request longer than 8191 bytes\"}\n"},
        {"a client bound to 127.0.0.2", qdbg::request_line(s.token, R"("cmd":"frame")"), "127.0.0.2",
         "{\"id\":0,\"ok\":false,\"error\":\"refused: peer is not 127.0.0.1\"}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qdbg::Exchange how;
        how.send = c.bytes;
        how.local_ip = c.local_ip;
        how.timeout_ms = 20000;
        const qdbg::Reply r = qdbg::exchange(s.port, how);
        EXPECT_TRUE(r.connected);
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(r.text, c.reply);
    }
    // Half a line, then the client closes: nothing runs, nothing is sent.
    qdbg::Exchange half;
    half.send = qdbg::request_line(s.token, R"("cmd":"frame","id":1)").substr(0, 40);
    half.close_after_send = true;
    const qdbg::Reply cut = qdbg::exchange(s.port, half);
    EXPECT_TRUE(cut.closed);
    EXPECT_EQ(cut.text, "");
    // Half a line held open: refused once 2 s have passed.
    half.close_after_send = false;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(qdbg::exchange(s.port, half).text,
              "{\"id\":0,\"ok\":false,\"error\":\"request not complete within 2 s\"}\n");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1900ms);
    EXPECT_TRUE(seen().empty());  // none of it reached the polling thread

    // The server still serves; of two lines in one packet only the first runs.
    EXPECT_EQ(s.send(qdbg::request_line(s.token, R"("cmd":"frame","id":5)") +
                     qdbg::request_line(s.token, R"("cmd":"frame","id":6)"))
                  .text,
              "{\"id\":5,\"ok\":true,\"frame\":0}\n");
    std::string crlf = qdbg::request_line(s.token, R"("cmd":"frame","id":8)");
    crlf.insert(crlf.size() - 1, "\r");
    EXPECT_EQ(s.send(crlf).text, "{\"id\":8,\"ok\":true,\"frame\":0}\n");
    EXPECT_EQ(seen(), (std::vector<int32_t>{5, 8}));
}

namespace {

int silent_or_counted(int32_t id, const char* line)
{
    count_requests(id, line);
    if (id != 1) return 0;
    debug_server_poll();  // a safe point inside a command runs nothing
    return 1;             // wrote nothing
}

}  // namespace

TEST(DebugServer, ACommandThatWritesNothingClosesWithoutAReply)
{
    Server s(silent_or_counted);
    ASSERT_TRUE(s.listening) << s.output;
    const qdbg::Reply r = s.send(qdbg::request_line(s.token, R"("cmd":"frame","id":1)"));
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(s.ask(R"("cmd":"frame","id":2)"), "{\"id\":2,\"ok\":true,\"frame\":0}\n");
    EXPECT_EQ(seen(), (std::vector<int32_t>{1, 2}));
}

namespace {

std::atomic<bool> g_second_sent{false};
std::atomic<int> g_nested_saw{-1};

// Request 100 outlives its client's wait, and then reaches a safe point while
// the next client's request waits.
int slow_first(int32_t id, const char* line)
{
    count_requests(id, line);
    if (id == 100) {
        while (!g_second_sent) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(100ms);
        debug_server_poll();
        g_nested_saw = (int)seen().size();
        debug_server_send_line("{\"id\":100,\"late\":true}");
        return 1;
    }
    return 0;
}

}  // namespace

TEST(DebugServer, ATimedOutRequestIsAbandonedAndItsReplyNeverReachesTheNextClient)
{
    Server s(slow_first);
    ASSERT_TRUE(s.listening) << s.output;
    debug_server_set_reply_timeout_ms(300);
    const std::string busy = "{\"ok\":false,\"err\":\"emu busy or frozen\"}\n";
    EXPECT_EQ(busy.size(), 40u);

    // Nobody polls: the request times out and is withdrawn.
    s.polling = false;
    EXPECT_EQ(s.ask(R"("cmd":"frame","id":50)"), busy);
    s.polling = true;
    EXPECT_EQ(s.ask(R"("cmd":"frame","id":51)"), "{\"id\":51,\"ok\":true,\"frame\":0}\n");
    EXPECT_EQ(seen(), std::vector<int32_t>{51});  // 50 never ran

    // The command runs past the wait: its client gets the busy line, and the
    // next client gets its own reply, not the late one.
    debug_server_set_reply_timeout_ms(1000);
    std::thread first([&] { EXPECT_EQ(s.ask(R"("cmd":"frame","id":100)"), busy); });
    while (seen().size() < 2) std::this_thread::sleep_for(1ms);  // 100 is running
    first.join();
    std::string second;
    std::thread next([&] { second = s.ask(R"("cmd":"frame","id":101)"); });
    std::this_thread::sleep_for(50ms);
    g_second_sent = true;
    next.join();
    EXPECT_EQ(second, "{\"id\":101,\"ok\":true,\"frame\":0}\n");
    EXPECT_EQ(g_nested_saw.load(), 2);  // the poll inside request 100 did not run 101
    EXPECT_EQ(seen(), (std::vector<int32_t>{51, 100, 101}));
}

namespace {

int huge_reply(int32_t id, const char*)
{
    if (id == 1) {
        debug_server_send_line("first");
        const std::string too_big(65u << 20, 'x');
        debug_server_send_line(too_big.c_str());
        debug_server_send_fmt("%s", too_big.c_str());
        debug_server_send_fmt("last %d", 2);
        return 1;
    }
    const std::string big(20u << 20, 'y');  // sent in several chunks
    debug_server_send_line(big.c_str());
    return 1;
}

}  // namespace

TEST(DebugServer, ALineThatWouldPassSixtyFourMebibytesIsLeftOut)
{
    Server s(huge_reply);
    ASSERT_TRUE(s.listening) << s.output;
    EXPECT_EQ(s.ask(R"("cmd":"frame","id":1)"), "first\nlast 2\n");
    const std::string big = s.ask(R"("cmd":"frame","id":2)");
    EXPECT_EQ(big.size(), (20u << 20) + 1);
    EXPECT_EQ(big.find_first_not_of('y'), big.size() - 1);
}

namespace {

int big_reply(int32_t id, const char* line)
{
    if (id != 1) return count_requests(id, line);
    const std::string big(32u << 20, 'z');  // far more than the socket buffers hold
    debug_server_send_line(big.c_str());
    return 1;
}

}  // namespace

// The io thread sends a reply outside the hand-over lock: while a client
// takes its time reading a large reply, the emulation thread's safe points
// still return at once (a poll that waited for the sender would stall the
// game for up to the 15 s send limit).
TEST(DebugServer, AClientSlowToReadStallsNoPoll)
{
    Server s(big_reply);
    ASSERT_TRUE(s.listening) << s.output;
    std::atomic<bool> sending{false}, holding{true}, polled{false};
    qdbg::Reply slow;
    std::thread reader([&] {
        qdbg::Exchange how;
        how.send = qdbg::request_line(s.token, R"("cmd":"frame","id":1)");
        // Nothing is read until the reply's first bytes are there (the io
        // thread is then in its send, and the reply's size keeps it there);
        // then a trickle of 128 KiB every 100 ms, so that no send call waits
        // out its 2 s limit, for 1.8 s and on until the polls below are done
        // (10 s at most: the whole reply must still go within the send's 15 s).
        how.hold = [&](int fd, std::string& got) {
            if (host_socket_wait(fd, 0, -1, 60000) == 1) {
                sending = true;
                const auto began = std::chrono::steady_clock::now();
                const auto held = [&] { return std::chrono::steady_clock::now() - began; };
                char buf[65536];
                bool open = true;
                while (open && held() < 10s && (!polled || held() < 1800ms)) {
                    std::this_thread::sleep_for(100ms);
                    for (size_t n = 0; open && n < 2 * sizeof buf;) {
                        const long k = host_socket_recv(fd, buf, sizeof buf);
                        open = k > 0;
                        if (open) got.append(buf, (size_t)k), n += (size_t)k;
                    }
                }
            }
            holding = false;
        };
        slow = qdbg::exchange(s.port, how);
    });
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!sending && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(sending) << "no reply began";
    s.polling = false;
    std::this_thread::sleep_for(20ms);  // the loop's last poll has returned
    auto polls = std::async(std::launch::async, [&] {
        for (int i = 0; i < 1000; ++i) debug_server_poll();
        const bool before_the_reading = holding;
        polled = true;
        return before_the_reading;
    });
    EXPECT_TRUE(polls.get()) << "a poll waited for the sending io thread";
    s.polling = true;
    reader.join();
    EXPECT_TRUE(slow.closed);
    EXPECT_EQ(slow.text.size(), (32u << 20) + 1);
    EXPECT_EQ(s.ask(R"("cmd":"frame","id":2)"), "{\"id\":2,\"ok\":true,\"frame\":0}\n");
    EXPECT_GE(debug_server_get_tcp_stall_ms(), 1500u);  // the send's time is counted
}

namespace {

std::vector<uint64_t> g_starts;
int three_ms(int32_t id, const char* line)
{
    g_starts.push_back(host_clock_ns());
    host_sleep_ns(3000000);
    return 0;
}

}  // namespace

TEST(DebugServer, CommandsGetAtMostTwoMillisecondsOfAFrame)
{
    Server s(three_ms);
    ASSERT_TRUE(s.listening) << s.output;
    for (int i = 0; i < 4; ++i) EXPECT_NE(s.ask(R"("cmd":"frame")").find("\"ok\":true"), std::string::npos);
    // The frame number stands still here: each 3 ms command spends the budget
    // of a frame's time, so the next starts no sooner than that.
    ASSERT_EQ(g_starts.size(), 4u);
    for (size_t i = 1; i < g_starts.size(); ++i) EXPECT_GE(g_starts[i] - g_starts[i - 1], 16000000u) << i;
}

TEST(DebugServer, ATakenPortIsReportedAndNothingStarts)
{
    const int port = qdbg::free_port();
    const int blocker = host_tcp_socket();
    ASSERT_EQ(host_socket_bind(blocker, "127.0.0.1", port), 0);
    ASSERT_EQ(host_socket_listen(blocker, 1), 0);
    qtest::TempDir dir;
    debug_server_configure(dir.file("out").c_str(), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(debug_server_init(port), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "quarrin: debug server bind(" + std::to_string(port) + ") FAILED\n");
    int listening = -1, got_port = 0, err = 0;
    debug_server_get_status(&listening, &got_port, &err);
    EXPECT_EQ(listening, 0);
    EXPECT_EQ(got_port, port);
    EXPECT_EQ(err, EADDRINUSE);
    EXPECT_FALSE(fs::exists(dir.file("out/debug-token")));
    debug_server_poll();  // nothing started: returns
    debug_server_shutdown();
    host_socket_close(blocker);
}

TEST(DebugServer, NeverStartedReportsItsDefaults)
{
    int listening = -1, port = 0, err = -1;
    debug_server_get_status(&listening, &port, &err);
    EXPECT_EQ(listening, 0);
    EXPECT_EQ(port, 4370);
    EXPECT_EQ(err, 0);
    debug_server_poll();
    debug_server_shutdown();
    EXPECT_EQ(debug_server_is_connected(), 0);
    EXPECT_EQ(debug_server_get_tcp_drops(), 0);
    EXPECT_EQ(debug_server_get_tcp_stall_ms(), 0u);
}

TEST(DebugServer, AnOutputFolderThatIsNotPrivateStartsNothing)
{
    qtest::TempDir dir;
    fs::create_directories(dir.file("real"));
    fs::create_directory_symlink(dir.file("real"), dir.file("link"));
    fs::create_directories(dir.file("shared"));
    fs::permissions(dir.file("shared"), fs::perms::group_write, fs::perm_options::add);
    qtest::write_file(dir.file("file"), "");
    for (const std::string name : {"link", "link/", "shared", "file", "missing/deeper"}) {
        SCOPED_TRACE(name);
        debug_server_configure(dir.file(name).c_str(), 0);
        testing::internal::CaptureStdout();
        EXPECT_EQ(debug_server_init(qdbg::free_port()), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "quarrin: debug server not started: " + dir.file(name) + " is not a private folder of this user\n");
    }
    int listening = -1;
    debug_server_get_status(&listening, nullptr, nullptr);
    EXPECT_EQ(listening, 0);
    EXPECT_TRUE(fs::is_empty(dir.file("real")));
    EXPECT_TRUE(fs::is_empty(dir.file("shared")));
}
