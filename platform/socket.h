// TCP over IPv4 on the loopback interface, in BSD sockets. Every descriptor
// made here is close-on-exec, so child processes started later never hold a
// listener or a connection. Results follow the system calls: -1 on failure
// with the cause in host_socket_error().
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {

// A non-blocking TCP socket.
int host_tcp_socket(void);
int host_socket_set_reuseaddr(int fd);
// Binds to the dotted IPv4 address and port (0: any free port).
int host_socket_bind(int fd, const char* ipv4, int port);
int host_socket_listen(int fd, int backlog);
// The port a bound socket holds, -1 on failure.
int host_socket_local_port(int fd);
// Accepts one connection as a non-blocking socket; its peer's IPv4 address
// (host byte order) goes to *peer when given. -1 when none is waiting.
int host_socket_accept(int listen_fd, uint32_t* peer);
// Connects to ipv4:port, first binding to local_ipv4 when given; waits at
// most timeout_ms for the connection. The socket is left non-blocking.
int host_socket_connect(const char* ipv4, int port, const char* local_ipv4, int timeout_ms);
int host_socket_set_blocking(int fd, int blocking);
// SO_SNDTIMEO: a blocking send gives up after this long.
int host_socket_set_send_timeout_ms(int fd, uint32_t ms);
// One send (never raising SIGPIPE) and one receive.
long host_socket_send(int fd, const void* data, size_t len);
long host_socket_recv(int fd, void* data, size_t len);
// Waits until fd can be read (or written, with for_write) or stop_fd (when
// not -1) can be read. 1: fd is ready; 0: the time ran out; -1: stop_fd
// fired or the wait failed. A negative timeout waits without limit.
int host_socket_wait(int fd, int for_write, int stop_fd, int timeout_ms);
// 1 when the last call failed only because it would have blocked.
int host_socket_would_block(void);
int host_socket_error(void);
void host_socket_close(int fd);

// A descriptor that becomes readable once host_stop_event_signal is called:
// the stop descriptor of host_socket_wait.
int host_stop_event_create(void);
void host_stop_event_signal(int fd);

}
