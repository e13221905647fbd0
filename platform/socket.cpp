/*
 * Wraps BSD sockets and an eventfd as plain descriptors. Sockets are created and accepted
 * non-blocking, so a caller pairs accept, send and receive with host_socket_wait, whose poll can
 * also watch a stop descriptor from host_stop_event_create. Connecting builds on the same pieces:
 * it makes a socket, binds it if asked, and waits for it to become writable. No state is kept here
 * between calls; the cause of a failure lives in errno, so it must be read before another call
 * overwrites it.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

bool make_address(const char* ipv4, int port, sockaddr_in* out)
{
    *out = {};
    out->sin_family = AF_INET;
    out->sin_port = htons((uint16_t)port);
    // inet_pton takes only dotted-decimal text, so a host name fails here and no lookup is made.
    return inet_pton(AF_INET, ipv4, &out->sin_addr) == 1;
}

}  // namespace

extern "C" {

int host_tcp_socket(void) { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

int host_socket_set_reuseaddr(int fd)
{
    const int one = 1;
    return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

int host_socket_bind(int fd, const char* ipv4, int port)
{
    sockaddr_in a;
    // The range is checked before make_address narrows the port to 16 bits: 65536 would become 0,
    // which asks for any free port.
    if (port < 0 || port > 65535 || !make_address(ipv4, port, &a)) {
        errno = EINVAL;
        return -1;
    }
    return bind(fd, (const sockaddr*)&a, sizeof a);
}

int host_socket_listen(int fd, int backlog) { return listen(fd, backlog); }

int host_socket_local_port(int fd)
{
    sockaddr_in a{};
    socklen_t n = sizeof a;
    if (getsockname(fd, (sockaddr*)&a, &n) != 0) return -1;
    return ntohs(a.sin_port);
}

int host_socket_accept(int listen_fd, uint32_t* peer)
{
    sockaddr_in a{};
    socklen_t n = sizeof a;
    const int fd = accept4(listen_fd, (sockaddr*)&a, &n, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0 && peer) *peer = a.sin_family == AF_INET ? ntohl(a.sin_addr.s_addr) : 0;
    return fd;
}

int host_socket_connect(const char* ipv4, int port, const char* local_ipv4, int timeout_ms)
{
    sockaddr_in a;
    if (!make_address(ipv4, port, &a)) {
        errno = EINVAL;
        return -1;
    }
    const int fd = host_tcp_socket();
    if (fd < 0) return -1;
    if (local_ipv4 && host_socket_bind(fd, local_ipv4, 0) != 0) {
        // close may overwrite errno, so the cause of the failed bind is carried across it.
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    if (connect(fd, (const sockaddr*)&a, sizeof a) != 0) {
        int e = errno;
        if (e == EINPROGRESS) {
            // ETIMEDOUT stands unless the wait reports the socket ready. Writability alone does
            // not mean connected, so SO_ERROR then replaces it with the real outcome, 0 for
            // success.
            e = ETIMEDOUT;
            if (host_socket_wait(fd, 1, -1, timeout_ms) == 1) {
                socklen_t n = sizeof e;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &n) != 0) e = errno;
            }
        }
        if (e != 0) {
            close(fd);
            errno = e;
            return -1;
        }
    }
    return fd;
}

int host_socket_set_blocking(int fd, int blocking)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return -1;
    return fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

int host_socket_set_send_timeout_ms(int fd, uint32_t ms)
{
    timeval tv;
    tv.tv_sec = ms / 1000;
    // tv_usec must stay below one million, hence the split: 1500 ms becomes 1 s and 500,000 us. A
    // value of 0 ms turns the timeout off.
    tv.tv_usec = (suseconds_t)(ms % 1000) * 1000;
    return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

long host_socket_send(int fd, const void* data, size_t len) { return (long)send(fd, data, len, MSG_NOSIGNAL); }

long host_socket_recv(int fd, void* data, size_t len) { return (long)recv(fd, data, len, 0); }

int host_socket_wait(int fd, int for_write, int stop_fd, int timeout_ms)
{
    pollfd p[2] = {{fd, (short)(for_write ? POLLOUT : POLLIN), 0}, {stop_fd, POLLIN, 0}};
    const nfds_t n = stop_fd >= 0 ? 2 : 1;
    for (;;) {
        const int r = poll(p, n, timeout_ms < 0 ? -1 : timeout_ms);
        if (r < 0 && errno == EINTR) continue;  // the caller's deadline decides; a signal only retries
        if (r < 0) return -1;
        if (r == 0) return 0;
        // The stop descriptor is tested first, so it wins when both are ready.
        if (n == 2 && p[1].revents) return -1;
        return 1;  // readable, writable, or an error the next call reports
    }
}

int host_socket_would_block(void) { return errno == EAGAIN || errno == EWOULDBLOCK; }

int host_socket_error(void) { return errno; }

void host_socket_close(int fd)
{
    if (fd >= 0) close(fd);
}

int host_stop_event_create(void) { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void host_stop_event_signal(int fd)
{
    const uint64_t one = 1;
    // Adds 1 to the eventfd's counter. Waiting only polls and never reads the counter back, so the
    // descriptor stays readable and later waits on it end at once too.
    if (fd >= 0) (void)!write(fd, &one, sizeof one);
}

}
