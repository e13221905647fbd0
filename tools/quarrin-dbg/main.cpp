// quarrin-dbg: sends one request to a running program's debug server and
// prints the reply.
//
//   quarrin-dbg [--port N] [--dir FOLDER] [--timeout SECONDS] REQUEST
//
// REQUEST is a JSON object ({"cmd":"read_ram","addr":"0x80010000","len":16})
// or a bare command name (frame). The access token is read from the
// server's output folder (default quarrin-debug) and added to the request.
// Exit status: 0 the reply says ok, 1 the request was refused or failed,
// 2 no reply came (no server, or the connection closed without one).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/kit/debug_client.h"

namespace {

int usage()
{
    std::fprintf(stderr, "usage: quarrin-dbg [--port N] [--dir FOLDER] [--timeout SECONDS] REQUEST\n");
    return 2;
}

// The members of the request object, without its braces.
bool members_of(const std::string& request, std::string* members)
{
    size_t b = request.find_first_not_of(" \t");
    size_t e = request.find_last_not_of(" \t\r\n");
    if (b == std::string::npos) return false;
    if (request[b] != '{') {
        *members = "\"cmd\":\"" + request.substr(b, e - b + 1) + "\"";
        return request.find_first_of("\"\\") == std::string::npos;
    }
    if (request[e] != '}') return false;
    *members = request.substr(b + 1, e - b - 1);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    int port = 4370, timeout_s = 40;
    std::string dir = "quarrin-debug", request;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (a == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (a == "--timeout" && i + 1 < argc) {
            timeout_s = std::atoi(argv[++i]);
        } else if (request.empty() && (a.empty() || a[0] != '-')) {
            request = a;
        } else {
            return usage();
        }
    }
    std::string members;
    if (request.empty() || !members_of(request, &members)) return usage();
    const std::string token = qdbg::read_token(dir);
    if (token.empty()) {
        std::fprintf(stderr, "quarrin-dbg: no access token in %s/debug-token\n", dir.c_str());
        return 2;
    }
    qdbg::Exchange how;
    how.send = qdbg::request_line(token, members);
    how.timeout_ms = timeout_s * 1000;
    const qdbg::Reply r = qdbg::exchange(port, how);
    if (!r.connected) {
        std::fprintf(stderr, "quarrin-dbg: no debug server on 127.0.0.1:%d\n", port);
        return 2;
    }
    if (r.text.empty()) return 2;
    std::fwrite(r.text.data(), 1, r.text.size(), stdout);
    if (r.text.back() != '\n') std::fputc('\n', stdout);
    return r.text.find("\"ok\":true") != std::string::npos ? 0 : 1;
}
