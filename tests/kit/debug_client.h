// A client of the debug server for tests and for the quarrin-dbg tool: the
// run's token from the output folder, one request per connection, and the
// raw exchanges the refusal tests need (a chosen local address, bytes without
// a line feed, a line left half-sent). No GoogleTest here: the tool links it.
#pragma once
#include <functional>
#include <string>

namespace qdbg {

// The token the server wrote to <out_dir>/debug-token (blanks stripped), or empty.
std::string read_token(const std::string& out_dir);

// The request line {"token":"<token>",<members>} and its line feed;
// `members` is the inside of a JSON object ("\"cmd\":\"frame\",\"id\":3").
std::string request_line(const std::string& token, const std::string& members);

struct Exchange {
    std::string send;              // bytes sent as they are
    std::string local_ip;          // bind the client here first (e.g. "127.0.0.2")
    bool close_after_send = false; // shut our side down at once (a cut-short request)
    int hold_ms = 0;               // wait this long after sending, before reading
    // Runs after sending (and hold_ms), before the reading: a client that
    // takes its time. The bytes it reads from the connection into `got`
    // begin the reply's text.
    std::function<void(int fd, std::string& got)> hold;
    int timeout_ms = 40000;        // give up reading after this long
};
struct Reply {
    bool connected = false;
    bool closed = false;  // the server closed the connection (not our time-out)
    std::string text;     // every byte received
};
Reply exchange(int port, const Exchange& how);
// One request with the token; the reply text ("" when none came).
std::string ask(int port, const std::string& token, const std::string& members, int timeout_ms = 40000);

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

}  // namespace qdbg
