/*
 * Compares how fast the server's frame counter advances with and without a flood of requests.
 * Eight client threads cycle through a mix of valid and refused requests while the calling thread
 * alternates quiet and flooded windows, each bounded by two edge readings. The clients follow the
 * atomics active and done, and count good replies in served and mismatches under a mutex. Frames
 * and seconds are summed per kind of window and turned into rates once the clients have joined.
 */
#include "tests/kit/debug_flood.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/kit/debug_client.h"

namespace qdbg {

namespace {

using Clock = std::chrono::steady_clock;

// One request with the reply it must get. Only the beginning is compared, since values further on,
// such as the frame number, change from run to run.
struct Ask {
    std::string bytes;
    std::string local_ip;
    bool close_after_send = false;
    std::string starts;  // what the reply begins with; empty: no reply at all
};

std::vector<Ask> request_mix(const std::string& t)
{
    // Requests that carry an id expect it back in the reply; the others, and these refusals,
    // expect id 0.
    const std::string refused = "{\"id\":0,\"ok\":false,\"error\":\"";
    return {
        {request_line(t, R"("cmd":"frame","id":1)"), "", false, "{\"id\":1,\"ok\":true,\"frame\":"},
        {request_line(t, R"("cmd":"read_ram","id":2,"addr":"0x80010000","len":65536)"), "", false,
         "{\"id\":2,\"ok\":true,\"addr\":\"0x80010000\",\"len\":65536,\"hex\":\""},
        {request_line(t, R"("cmd":"get_registers","id":3)"), "", false, "{\"id\":3,\"ok\":true,\"frame\":"},
        {request_line(t, R"("cmd":"event_ring_tail","id":4,"n":20)"), "", false, "{\"id\":4,\"ok\":true,\"ring\":"},
        {request_line(t, R"("cmd":"ping")"), "", false, "{\"id\":0,\"ok\":true,\"pong\":true"},
        {"{\"cmd\":\"frame\"}\n", "", false, refused + "missing or wrong token\"}"},
        {request_line(std::string(64, '0'), R"("cmd":"frame")"), "", false, refused + "missing or wrong token\"}"},
        {request_line(t, R"("cmd":"frame")"), "127.0.0.2", false, refused + "refused: peer is not 127.0.0.1\"}"},
        {std::string(9000, 'x'), "", false, refused + "request longer than 8191 bytes\"}"},
        {"frame\n", "", false, refused + "malformed request: one JSON object per line\"}"},
        {"\n", "", false, refused + "malformed request: one JSON object per line\"}"},
        {request_line(t, R"("cmd":"frame")").substr(0, 20), "", true, ""},
        {request_line(t, R"("cmd":"write_ram","id":5,"addr":"0x801C0000","val":1)"), "", false,
         "{\"id\":5,\"ok\":false,\"error\":\"command changes guest state"},
        {request_line(t, R"("cmd":"read_ram","id":6,"addr":"0x1F801070","len":4)"), "", false,
         "{\"id\":6,\"ok\":false,\"error\":\"address range includes I/O registers"},
        {request_line(t, R"("cmd":"event_ring_dump","id":7,"path":"../x.json")"), "", false,
         "{\"id\":7,\"ok\":false,\"error\":\"path must be a relative name"},
    };
}

// Nanoseconds the process's main thread has spent runnable but waiting for a
// CPU (the second field of its schedstat); 0 when unknown.
unsigned long long cpu_wait_ns(pid_t pid)
{
    // Without a pid there is nothing to look up, and every edge then reports no waiting.
    if (pid <= 0) return 0;
    const std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/schedstat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return 0;
    unsigned long long on_cpu = 0, waiting = 0;
    const int got = std::fscanf(f, "%llu %llu", &on_cpu, &waiting);
    std::fclose(f);
    return got == 2 ? waiting : 0;
}

// One edge of a measuring window: the frame, and when and with how much CPU
// waiting behind it the reply came. A flooded server may answer late or
// busy; the edge is taken at the first answer.
struct Edge {
    unsigned long long frame = 0, waited_ns = 0;
    Clock::time_point at;
};

Edge edge(int port, const std::string& token, pid_t program)
{
    Edge e;
    // Frame 0 doubles as "no answer", so the question is repeated up to 100 times; if none
    // succeeds, frame stays 0.
    for (int i = 0; i < 100 && e.frame == 0; ++i) e.frame = frame_of(port, token);
    e.at = Clock::now();
    e.waited_ns = cpu_wait_ns(program);
    return e;
}

}  // namespace

unsigned long long frame_of(int port, const std::string& token)
{
    const std::string r = ask(port, token, R"("cmd":"frame")");
    const size_t at = r.find("\"frame\":");
    // The 8 skips "frame": with its quotes and colon, so a reply holding "frame":123 gives 123. A
    // refusal or an empty reply gives 0.
    return at == std::string::npos ? 0 : std::strtoull(r.c_str() + at + 8, nullptr, 10);
}

FloodResult flood(int port, const std::string& token, int pairs, int window_ms, pid_t program, unsigned min_frames)
{
    const std::vector<Ask> mix = request_mix(token);
    FloodResult res;
    std::atomic<bool> active{false}, done{false}, held_once{false};
    std::atomic<int> served{0};
    std::mutex wrong_mutex;
    auto check = [&](const Ask& a, const Reply& r) {
        // An empty starts demands an empty reply. rfind with position 0 tests only the start of
        // the text and does not search further.
        const bool ok = a.starts.empty() ? r.text.empty() : r.text.rfind(a.starts, 0) == 0;
        if (ok) {
            ++served;
            return;
        }
        // Several clients may fail at once; the lock keeps the count and the first mismatch
        // together. Later mismatches are only counted.
        std::lock_guard<std::mutex> lock(wrong_mutex);
        if (res.wrong++ == 0) res.first_wrong = a.bytes.substr(0, 80) + " -> " + r.text.substr(0, 200);
    };
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c)
        clients.emplace_back([&, c] {
            // On Linux a thread id here changes the nice value of that thread alone, so the
            // clients yield the CPU to the measured program while the measuring thread keeps its
            // priority.
            setpriority(PRIO_PROCESS, (id_t)gettid(), 19);
            // Each client starts at its own place in the mix, so different requests meet at the
            // server. done is read between exchanges, so a running one finishes first.
            for (size_t k = (size_t)c; !done;) {
                if (!active) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    continue;
                }
                // Once, one client holds half a line open until the server refuses it.
                if (c == 0 && !held_once.exchange(true)) {
                    // Unlike the cut-short request in the mix, this one keeps its sending side
                    // open, so the server has to run into its own time limit.
                    Exchange held;
                    held.send = request_line(token, R"("cmd":"frame")").substr(0, 20);
                    check({held.send, "", false, "{\"id\":0,\"ok\":false,\"error\":\"request not complete within 2 s\"}"},
                          exchange(port, held));
                    continue;
                }
                const Ask& a = mix[k++ % mix.size()];
                Exchange how;
                how.send = a.bytes;
                how.local_ip = a.local_ip;
                how.close_after_send = a.close_after_send;
                check(a, exchange(port, how));
            }
        });
    double frames[2] = {0, 0}, wall_s[2] = {0, 0}, own_s[2] = {0, 0};
    for (int p = 0; p < 2 * pairs; ++p) {
        // Even windows are quiet and odd ones flooded: two pairs run quiet, flooded, quiet,
        // flooded, which spreads a slow drift in machine load over both kinds.
        const int flooding = p % 2;
        active = flooding == 1;
        const Edge a = edge(port, token, program);
        std::this_thread::sleep_for(std::chrono::milliseconds(window_ms));
        Edge b = edge(port, token, program);
        // A slow program gets a longer window: from frame 100 with min_frames 30, it goes on until
        // frame 130 is seen or a minute has passed.
        while (b.frame < a.frame + min_frames && b.at - a.at < std::chrono::minutes(1)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            b = edge(port, token, program);
        }
        const double s = std::chrono::duration<double>(b.at - a.at).count();
        // The comparison keeps the unsigned subtraction from wrapping when the closing edge got no
        // answer and holds frame 0.
        frames[flooding] += b.frame > a.frame ? (double)(b.frame - a.frame) : 0.0;
        wall_s[flooding] += s;
        // Time spent waiting for a CPU is taken off: a window of 2.0 s with 500,000,000 ns of
        // waiting adds 1.5 s.
        own_s[flooding] += s - (double)(b.waited_ns - a.waited_ns) * 1e-9;
    }
    active = false;
    done = true;
    // The clients write to res and served by reference, so both are final only after the join.
    for (auto& th : clients) th.join();
    res.served = served;
    auto rate = [](double n, double s) { return s > 0 ? n / s : 0.0; };
    res.quiet_fps = rate(frames[0], wall_s[0]);
    res.flooded_fps = rate(frames[1], wall_s[1]);
    // The own rates are filled in only with a pid, because without one they would merely repeat
    // the wall-clock rates.
    if (program > 0) {
        res.quiet_own_fps = rate(frames[0], own_s[0]);
        res.flooded_own_fps = rate(frames[1], own_s[1]);
    }
    return res;
}

}  // namespace qdbg
