// The debug server in the program as a developer uses it: the demo disc run
// headless with --debug-server, spoken to through the client kit and the
// quarrin-dbg tool, while the game runs on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>

#include "tests/kit/debug_client.h"
#include "tests/kit/child_process.h"
#include "tests/kit/json.h"
#include "tests/kit/paths.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Starts the built program headless with the demo disc and talks to its debug server over a real
// port, both through the client kit and through the quarrin-dbg tool. DemoServer::start launches
// the program, waits until the log names the token file and reads the token, which ask then sends
// with each request. Since the game keeps running, the tests poll or compare against earlier
// values where a result depends on timing. The last test checks that nothing listens unless
// --debug-server is given.
qtest::Json parse(const std::string& text)
{
    qtest::Json j;
    std::string err;
    // The text is cut at 400 characters because a reply can be very long.
    EXPECT_TRUE(qtest::json_parse(text, &j, &err)) << err << "\n" << text.substr(0, 400);
    return j;
}

uint32_t le32(const std::string& b, size_t at)
{
    // Each byte goes through uint8_t first: a plain char of 0x80 may be negative and would fill
    // the upper bits with ones. The caller must make sure that at + 3 lies inside the string.
    return (uint32_t)(uint8_t)b[at] | (uint32_t)(uint8_t)b[at + 1] << 8 | (uint32_t)(uint8_t)b[at + 2] << 16 |
           (uint32_t)(uint8_t)b[at + 3] << 24;
}

std::string hex_of(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned so that the shift gives an index of 0 to 15: 0xAB selects digits 10 and 11, "ab".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The demo run headless with the debug server on a port of its own.
struct DemoServer {
    qtest::DemoInstall in;
    // Declared after the install, so it is destroyed first and the child object goes before the
    // folder it runs in.
    qtest::Child run;
    int port = qdbg::free_port();
    std::string out_dir, token;

    // Returns false when the program does not start, does not announce the token within 60 s or
    // leaves an empty token. The other methods need a successful start, because out_dir and token
    // are filled in here.
    bool start(std::vector<std::string> extra_args)
    {
        out_dir = in.dir.file("dbg-out");
        std::vector<std::string> argv = {in.exe, "--headless", "--debug-server", "--debug-port", std::to_string(port),
                                          "--debug-out", out_dir};
        argv.insert(argv.end(), extra_args.begin(), extra_args.end());
        // An empty DISPLAY and SDL's dummy audio driver let the program run on a machine without a
        // screen or sound device.
        if (!run.start(argv, {"DISPLAY=", "SDL_AUDIODRIVER=dummy"}, in.dir.path(), in.dir.file("out.log"))) return false;
        // The token file may be read only after this line appears. Reading earlier could find no
        // file.
        if (!run.wait_for("quarrin: debug server access token in ", 60s)) return false;
        token = qdbg::read_token(out_dir);
        return !token.empty();
    }
    // Takes the members of the request without the braces around them.
    std::string ask(const std::string& members) const { return qdbg::ask(port, token, members); }
    uint64_t frame() const
    {
        const qtest::Json j = parse(ask(R"("cmd":"frame")"));
        // A reply without a frame number counts as 0, so frames_past simply tries again.
        return j.has("frame") ? (uint64_t)j["frame"].num : 0;
    }
    // Waits until the demo's frames have advanced past `n`.
    bool frames_past(uint64_t n) const
    {
        // 600 tries with 50 ms between them: at least 30 s before giving up.
        for (int i = 0; i < 600; ++i) {
            if (frame() > n) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    qtest::RunResult tool(const std::vector<std::string>& args) const
    {
        // The tool is given the folder, not the token, so it has to find the token there by
        // itself.
        std::vector<std::string> a = {"--port", std::to_string(port), "--dir", out_dir};
        a.insert(a.end(), args.begin(), args.end());
        return qtest::run_program(qtest::tool_path("quarrin-dbg"), a);
    }
};

}  // namespace

TEST(DemoDebugServer, RegistersMemoryFramesAndTheEventRing)
{
    if (!qtest::demo_built()) GTEST_SKIP() << "the BIOS and the demo disc were not built";
    DemoServer d;
    ASSERT_TRUE(d.start({"--debug-control"})) << d.run.output();
    const std::string log = d.run.output();
    const std::string listening = "quarrin: debug server LISTENING on 127.0.0.1:" + std::to_string(d.port) + "\n";
    const std::string token_line = "quarrin: debug server access token in " + d.out_dir + "/debug-token\n";
    ASSERT_NE(log.find(listening), std::string::npos) << log;
    // The token line must start exactly where the listening line ends, with nothing logged in
    // between.
    EXPECT_EQ(log.find(token_line), log.find(listening) + listening.size()) << log;
    struct stat st;
    ASSERT_EQ(stat((d.out_dir + "/debug-token").c_str(), &st), 0);
    // Only the owner can read or write the token.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(d.out_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const qtest::Json regs = parse(d.ask(R"("cmd":"get_registers","id":1)"));
    EXPECT_TRUE(regs["ok"].b);
    EXPECT_EQ(regs["gpr"].items.size(), 32u);
    EXPECT_EQ(regs["gpr"][0].str, "0x00000000");
    // The game is running, so pc has no fixed value. Only its form is checked: "0x" and eight
    // digits.
    EXPECT_EQ(regs["pc"].str.size(), 10u);

    // The demo's code in RAM is the bytes of its executable.
    const std::string exe = qtest::read_file(qtest::guest_path("demo.exe"));
    // The comparison uses 256 bytes from 0x800, so the file has to reach 0x900.
    ASSERT_GT(exe.size(), 0x900u);
    // The word at 0x18 of the executable's header is the RAM address its code is loaded to.
    const uint32_t text = le32(exe, 0x18);
    const std::string want = hex_of(exe.substr(0x800, 256));
    ASSERT_TRUE(d.frames_past(30)) << d.run.output();
    std::string got;
    // Thirty frames do not prove that the executable has been loaded, so the read is repeated up
    // to 100 times, 100 ms apart.
    for (int i = 0; i < 100 && got != want; ++i) {
        got = parse(d.ask(R"("cmd":"read_ram","addr":)" + std::to_string(text) + R"(,"len":256)"))["hex"].str;
        if (got != want) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(got, want);

    // With --debug-control a write reads back.
    EXPECT_EQ(d.ask(R"("cmd":"write_ram","id":4,"addr":"0x801C0000","val":"0x5A")"), "{\"id\":4,\"ok\":true}\n");
    EXPECT_EQ(parse(d.ask(R"("cmd":"read_ram","addr":"0x801C0000")"))["hex"].str, "5a");

    // The program has to keep producing frames after the memory write.
    const uint64_t f0 = d.frame();
    EXPECT_TRUE(d.frames_past(f0 + 5));

    const qtest::Json tail = parse(d.ask(R"("cmd":"event_ring_tail","n":50)"));
    const auto& events = tail["ring"]["events"].items;
    ASSERT_EQ(events.size(), 50u);
    std::set<std::string> kinds;
    for (size_t i = 0; i < events.size(); ++i) {
        kinds.insert(events[i]["kind"].str);
        if (i) {
            // The numbers must follow one another without a gap, even though the game goes on
            // recording while the tail is taken.
            EXPECT_EQ(events[i]["seq"].num, events[i - 1]["seq"].num + 1);
        }
    }
    // Which events fall into the last 50 depends on the moment, so one kind of DMA event and one
    // kind of interrupt event are enough.
    EXPECT_TRUE(kinds.count("DMA_KICK") || kinds.count("DMA_DONE") || kinds.count("DMA_SCHED")) << tail["ring"].items.size();
    EXPECT_TRUE(kinds.count("IRQ_DELIVER") || kinds.count("ISTAT_RAISE") || kinds.count("IRQ_GATE"));

    const qtest::Json dump = parse(d.ask(R"("cmd":"event_ring_dump","id":9)"));
    EXPECT_TRUE(dump["ok"].b);
    EXPECT_EQ(dump["file"].str, "event_ring.json");
    const qtest::Json file = parse(qtest::read_file(d.out_dir + "/event_ring.json"));
    // The ring keeps growing, so the file is compared with the count in its own reply and not with
    // a fixed number.
    EXPECT_EQ(file.items.size(), (size_t)dump["entries"].num);
    EXPECT_GT(file.items.size(), 50u);

    // The tool: the reply and exit 0 when ok, 1 when refused, 2 when no reply comes.
    const qtest::RunResult ok = d.tool({"frame"});
    // The tool takes a bare command name, as here, or a whole JSON object, as in the next call.
    EXPECT_EQ(ok.status, 0) << ok.output;
    EXPECT_EQ(ok.output.rfind("{\"id\":0,\"ok\":true,\"frame\":", 0), 0u) << ok.output;
    const qtest::RunResult err = d.tool({R"({"cmd":"read_ram","id":3})"});
    EXPECT_EQ(err.status, 1);
    EXPECT_EQ(err.output, "{\"id\":3,\"ok\":false,\"error\":\"missing addr\"}\n");
    // Uses a fresh free port where no server is expected to listen, with the valid folder, so that
    // only the connection can fail.
    const qtest::RunResult none =
        qtest::run_program(qtest::tool_path("quarrin-dbg"), {"--port", std::to_string(qdbg::free_port()), "--dir",
                                                             d.out_dir, "frame"});
    EXPECT_EQ(none.status, 2) << none.output;

    // The program has to end by itself with status 0 within 30 s of the signal, and its log must
    // still contain the run summary.
    EXPECT_EQ(d.run.terminate(30s), 0);
    const std::string end = d.run.output();
    EXPECT_NE(end.find("quarrin: run summary: "), std::string::npos) << end;
    EXPECT_NE(end.find("exit signal_sigterm"), std::string::npos) << end;
    // The token file goes with the server, so no stale token is left in the folder.
    EXPECT_FALSE(fs::exists(d.out_dir + "/debug-token"));
}

TEST(DemoDebugServer, EachRefusalHasItsReplyWhileTheGameRunsOn)
{
    if (!qtest::demo_built()) GTEST_SKIP() << "the BIOS and the demo disc were not built";
    DemoServer d;
    fs::create_directories(d.in.dir.file("elsewhere"));
    qtest::write_file(d.in.dir.file("elsewhere/victim.json"), "keep");
    ASSERT_TRUE(d.start({})) << d.run.output();
    // The links can be planted only now, because start sets out_dir and the folder has to exist.
    fs::create_directory_symlink(d.in.dir.file("elsewhere"), d.out_dir + "/linkdir");
    fs::create_symlink(d.in.dir.file("elsewhere/victim.json"), d.out_dir + "/planted.json");
    ASSERT_TRUE(d.frames_past(30)) << d.run.output();
    // Remembers the byte that the refused write_ram below aims at. Its value is up to the game, so
    // only the size is checked here.
    const std::string before = parse(d.ask(R"("cmd":"read_ram","addr":"0x801C0000")"))["hex"].str;
    ASSERT_EQ(before.size(), 2u);

    const std::string malformed = "{\"id\":0,\"ok\":false,\"error\":\"malformed request: one JSON object per line\"}\n";
    const std::string path_refused =
        "{\"id\":7,\"ok\":false,\"error\":\"path must be a relative name inside the debug output folder\"}\n";
    // Each case is one connection with raw bytes. An empty local_ip leaves the source address
    // alone, and an empty reply means that the server closes without an answer, as after half a
    // line from a client that has gone.
    const struct {
        const char* what;
        std::string bytes;
        std::string local_ip;
        bool close_after_send;
        std::string reply;
    } cases[] = {
        {"no token", "{\"cmd\":\"frame\"}\n", "", false, "{\"id\":0,\"ok\":false,\"error\":\"missing or wrong token\"}\n"},
        {"wrong token", qdbg::request_line(std::string(64, 'f'), R"("cmd":"frame")"), "", false,
         "{\"id\":0,\"ok\":false,\"error\":\"missing or wrong token\"}\n"},
        {"a client bound to 127.0.0.2", qdbg::request_line(d.token, R"("cmd":"frame")"), "127.0.0.2", false,
         "{\"id\":0,\"ok\":false,\"error\":\"refused: peer is not 127.0.0.1\"}\n"},
        {"9,000 bytes without a line feed", std::string(9000, 'a'), "", false,
         "{\"id\":0,\"ok\":false,\"error\":\"request longer than 8191 bytes\"}\n"},
        {"half a line, then closed", qdbg::request_line(d.token, R"("cmd":"write_ram")").substr(0, 30), "", true, ""},
        {"half a line, held", qdbg::request_line(d.token, R"("cmd":"frame")").substr(0, 30), "", false,
         "{\"id\":0,\"ok\":false,\"error\":\"request not complete within 2 s\"}\n"},
        {"not JSON", "get_registers\n", "", false, malformed},
        {"an empty line", "\n", "", false, malformed},
        {"write_ram without --debug-control",
         qdbg::request_line(d.token, R"("cmd":"write_ram","id":7,"addr":"0x801C0000","val":"0xA5")"), "", false,
         "{\"id\":7,\"ok\":false,\"error\":\"command changes guest state; start the program with --debug-control to "
         "allow it\"}\n"},
        {"an I/O read without --debug-control",
         qdbg::request_line(d.token, R"("cmd":"read_ram","id":7,"addr":"0x1F801800","len":4)"), "", false,
         "{\"id\":7,\"ok\":false,\"error\":\"address range includes I/O registers (reading them changes guest state); "
         "start the program with --debug-control to allow it\"}\n"},
        {"a path with ..", qdbg::request_line(d.token, R"("cmd":"event_ring_dump","id":7,"path":"../escape.json")"), "",
         false, path_refused},
        {"an absolute path",
         qdbg::request_line(d.token, R"("cmd":"event_ring_dump","id":7,"path":")" + d.in.dir.file("abs.json") + "\""),
         "", false, path_refused},
        {"a path through a planted link",
         qdbg::request_line(d.token, R"("cmd":"event_ring_dump","id":7,"path":"linkdir/x.json")"), "", false,
         "{\"id\":7,\"ok\":false,\"error\":\"event_ring file open failed\"}\n"},
    };
    uint64_t last = d.frame();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qdbg::Exchange how;
        how.send = c.bytes;
        how.local_ip = c.local_ip;
        how.close_after_send = c.close_after_send;
        // Far longer than the server's own 2 s limit for an incomplete line, so the case that
        // holds half a line sees the server's reply and not the client's timeout.
        how.timeout_ms = 20000;
        const qdbg::Reply r = qdbg::exchange(d.port, how);
        // The server closes the connection after each case, whether it sent a reply or not.
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(r.text, c.reply);
        // The frame number must pass the one seen before this case, so a bad or stalled client
        // cannot have stopped the game for good.
        EXPECT_TRUE(d.frames_past(last)) << "the game runs on";
        last = d.frame();
    }
    // A link planted under a file's name is replaced, never written through.
    EXPECT_TRUE(parse(d.ask(R"("cmd":"event_ring_dump","path":"planted.json")"))["ok"].b);
    EXPECT_FALSE(fs::is_symlink(d.out_dir + "/planted.json"));
    EXPECT_EQ(qtest::read_file(d.in.dir.file("elsewhere/victim.json")), "keep");
    EXPECT_EQ(std::distance(fs::directory_iterator(d.in.dir.file("elsewhere")), fs::directory_iterator()), 1);
    // The two refused names would have landed here: "../escape.json" seen from dbg-out is a file
    // directly in the install folder.
    EXPECT_FALSE(fs::exists(d.in.dir.file("abs.json")));
    EXPECT_FALSE(fs::exists(d.in.dir.file("escape.json")));
    // Unchanged after the refused write of 0xA5.
    EXPECT_EQ(parse(d.ask(R"("cmd":"read_ram","addr":"0x801C0000")"))["hex"].str, before);  // the byte is unchanged

    // The tool sends a valid token, so status 1 stands for a refused command and not for a failed
    // connection.
    const qtest::RunResult refused = d.tool({R"({"cmd":"write_ram","addr":"0x801C0000","val":1})"});
    EXPECT_EQ(refused.status, 1) << refused.output;

    EXPECT_EQ(d.run.terminate(30s), 0);
    const std::string end = d.run.output();
    EXPECT_NE(end.find("quarrin: run summary: "), std::string::npos) << end;
    EXPECT_NE(end.find("exit signal_sigterm"), std::string::npos) << end;
    EXPECT_EQ(end.find("FATAL"), std::string::npos) << end;
}

TEST(DemoDebugServer, OnlyDebugServerStartsIt)
{
    if (!qtest::demo_built()) GTEST_SKIP() << "the BIOS and the demo disc were not built";
    const int port = qdbg::free_port();
    // The port is set in the configuration and on the command line, and --debug-control is given
    // too. None of these may start the server.
    qtest::DemoInstall in("[runtime]\ndebug_port = " + std::to_string(port) + "\n");
    qtest::Child run;
    ASSERT_TRUE(run.start({in.exe, "--headless", "--debug-port", std::to_string(port), "--debug-control"},
                          {"DISPLAY=", "SDL_AUDIODRIVER=dummy"}, in.dir.path(), in.dir.file("out.log")));
    // Waits until the guest is executing, and then a little longer, so that the failed connection
    // below does not just mean that the program was still starting.
    ASSERT_TRUE(run.wait_for("quarrin runtime: executing from PC=", 60s)) << run.output();
    std::this_thread::sleep_for(300ms);
    qdbg::Exchange how;
    how.send = "{}\n";
    how.timeout_ms = 2000;
    // The check is that no connection is made at all, so the request text does not matter.
    EXPECT_FALSE(qdbg::exchange(port, how).connected);
    EXPECT_EQ(run.terminate(30s), 0);
    EXPECT_EQ(run.output().find("debug server"), std::string::npos) << run.output();
    // No output folder may appear either when the server is off.
    EXPECT_FALSE(fs::exists(in.dir.file("quarrin-debug")));
}
