/*
 * Carries one request per TCP connection to the debug server on 127.0.0.1. ask builds the line
 * with request_line and passes it to exchange, which connects, sends, pauses or runs the hook as
 * told, then gathers bytes until the peer closes or the time is up.
 */
#include "tests/kit/debug_client.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <thread>

#include "platform/socket.h"

namespace qdbg {

std::string read_token(const std::string& out_dir)
{
    std::ifstream in(out_dir + "/debug-token");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string t = ss.str();
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
    return t;
}

std::string request_line(const std::string& token, const std::string& members)
{
    // Members "\"id\":3" with token "ab" give {"token":"ab","id":3}; empty members also drop the
    // comma. Nothing is escaped, so both must already be valid JSON text.
    return "{\"token\":\"" + token + "\"" + (members.empty() ? "" : "," + members) + "}\n";
}

Reply exchange(int port, const Exchange& how)
{
    Reply r;
    const int fd = host_socket_connect("127.0.0.1", port, how.local_ip.empty() ? nullptr : how.local_ip.c_str(), 5000);
    if (fd < 0) return r;
    r.connected = true;
    host_socket_set_blocking(fd, 1);
    host_socket_set_send_timeout_ms(fd, 5000);
    size_t off = 0;
    while (off < how.send.size()) {
        const long n = host_socket_send(fd, how.send.data() + off, how.send.size() - off);
        if (n <= 0) break;  // the server may refuse before reading all
        off += (size_t)n;
    }
    // Only the sending half is shut, so a reply can still be read.
    if (how.close_after_send) shutdown(fd, SHUT_WR);
    if (how.hold_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(how.hold_ms));
    if (how.hold) how.hold(fd, r.text);
    host_socket_set_blocking(fd, 0);
    // The clock starts after the hold and covers the whole reply, not each receive.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(how.timeout_ms);
    char buf[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (host_socket_wait(fd, 0, -1, (int)left.count()) != 1) break;
        const long n = host_socket_recv(fd, buf, sizeof buf);
        if (n < 0 && host_socket_would_block()) continue;
        // End of stream (0) and a receive error both count as closed; running out of time leaves
        // closed false.
        if (n <= 0) {
            r.closed = true;
            break;
        }
        r.text.append(buf, (size_t)n);
    }
    host_socket_close(fd);
    return r;
}

std::string ask(int port, const std::string& token, const std::string& members, int timeout_ms)
{
    Exchange how;
    how.send = request_line(token, members);
    how.timeout_ms = timeout_ms;
    return exchange(port, how).text;
}

int free_port()
{
    const int fd = host_tcp_socket();
    if (fd < 0) return -1;
    int port = -1;
    // Port 0 lets the system pick the port, which is then read back from the socket.
    if (host_socket_bind(fd, "127.0.0.1", 0) == 0) port = host_socket_local_port(fd);
    host_socket_close(fd);
    return port;
}

}  // namespace qdbg
