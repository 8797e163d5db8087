/*
 * Listens on a loopback port and gives each accepted connection a thread of its own that plays out
 * the one fault chosen at construction. The acceptor records the descriptor and starts the worker;
 * the worker reads a request head where the fault needs one, then resets, streams or just waits.
 * Stopping relies on a shared wake pipe for threads in poll and on socket shutdown for those
 * blocked sending.
 */
#include "reliability/faults_raw_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/raw_socket.h"

namespace mirevo::test {

struct RawPeer::Impl {
  PeerFault fault;
  int listener = -1;
  int wake[2] = {-1, -1};  // written once at stop; every wait also polls it
  std::uint16_t port = 0;
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> body_bytes{0};
  std::thread acceptor;
  std::mutex mutex;  // guards fds and workers
  std::vector<int> fds;
  std::vector<std::thread> workers;

  // False when stopping or the descriptor is done.
  bool wait_readable(int fd) const {
    // The wake pipe wins even when fd is readable too. A hang-up on fd still gives true, and the
    // recv or accept that follows reports it.
    pollfd p[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    if (::poll(p, 2, -1) <= 0) return false;
    return (p[1].revents & POLLIN) == 0;
  }

  bool read_head(int fd) const {
    std::string head;
    char buffer[4096];
    // The whole head is searched each time because the blank line can be split between two reads.
    // Reaching 65536 bytes without it also ends the loop and counts as read.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      if (!wait_readable(fd)) return false;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Closes with RST rather than FIN; the descriptor leaves the list so that
  // stopping never touches a number the system has handed out again.
  void reset(int fd) {
    // On with a zero timeout: close drops unsent data and sends RST.
    const linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    // Held through the close, so the destructor cannot shut down this number in between.
    std::lock_guard lock{mutex};
    for (int& known : fds) {
      if (known == fd) known = -1;
    }
    ::close(fd);
  }

  void stream_body(int fd, const std::string& head) {
    if (!send_all(fd, head)) return;
    // A chunk counts only once send_all succeeds, and the head, with the JSON it carries, is never
    // counted.
    const std::string chunk(64 * 1024, ' ');
    while (send_all(fd, chunk)) body_bytes += chunk.size();
  }

  void serve(int fd) {
    switch (fault) {
      // The wake pipe stands in for the socket, so this blocks until the stop and incoming bytes
      // go unread.
      case PeerFault::silent:
        (void)wait_readable(wake[0]);
        break;
      case PeerFault::reset_after_request:
        if (read_head(fd)) reset(fd);
        break;
      case PeerFault::reset_mid_body:
        // Only 11 of the 4096 declared bytes are sent, so the client still expects 4085 when the
        // reset comes.
        if (read_head(fd) && send_all(fd,
                                      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                      "Content-Length: 4096\r\n\r\n{\"orders\":[")) {
          reset(fd);
        }
        break;
      case PeerFault::endless_body:
        if (read_head(fd)) {
          stream_body(fd,
                      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                      "Connection: close\r\n\r\n{\"orders\":[]");
        }
        break;
      case PeerFault::huge_declared_body:
        if (read_head(fd)) {
          stream_body(fd,
                      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                      "Content-Length: 1000000000000\r\n\r\n{\"orders\":[]");
        }
        break;
    }
  }

  void accept_loop() {
    while (wait_readable(listener)) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      ++accepted;
      std::lock_guard lock{mutex};
      fds.push_back(fd);
      workers.emplace_back([this, fd] { serve(fd); });
    }
  }
};

RawPeer::RawPeer(PeerFault fault) : impl_(std::make_unique<Impl>()) {
  impl_->fault = fault;
  if (::pipe(impl_->wake) != 0) throw std::runtime_error("pipe failed");
  impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (impl_->listener < 0 ||
      ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl_->listener, 64) != 0 ||
      ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("the raw peer could not listen");
  }
  // The bind asked for port 0, so the system chose a free one and getsockname read it back.
  impl_->port = ntohs(address.sin_port);
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

RawPeer::~RawPeer() {
  (void)::write(impl_->wake[1], "x", 1);
  // Joined first, so that fds and workers no longer grow.
  impl_->acceptor.join();
  {
    // A worker blocked in send() wakes when its socket is shut down.
    std::lock_guard lock{impl_->mutex};
    for (const int fd : impl_->fds) {
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
  }
  // Joined without the mutex, which a worker in reset() may still need.
  for (std::thread& worker : impl_->workers) worker.join();
  for (const int fd : impl_->fds) {
    if (fd >= 0) ::close(fd);
  }
  ::close(impl_->listener);
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
}

std::string RawPeer::url(bool https) const {
  return std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::size_t RawPeer::connections() const noexcept { return impl_->accepted; }

std::size_t RawPeer::body_bytes_sent() const noexcept { return impl_->body_bytes; }

}  // namespace mirevo::test
