// A foreign program on a port, for the launcher's black-box tests.
//   port_holder ADDRESS PORT reply BODY   answers every request with 200 and BODY
//   port_holder ADDRESS PORT silent       accepts connections and never answers
// Prints "ready" once it listens; runs until it is killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int listen_on(const char* address, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd < 0 || ::inet_pton(AF_INET, address, &where.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(fd, 64) != 0) {
    std::perror("port_holder: listen");
    std::exit(2);
  }
  return fd;
}

void answer(int fd, const std::string& body) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 3 ? argv[3] : "";
  if (argc < 4 || (mode != "silent" && (mode != "reply" || argc < 5))) {
    std::fprintf(stderr, "usage: port_holder ADDRESS PORT reply BODY | port_holder ADDRESS PORT silent\n");
    return 2;
  }
  const int listener = listen_on(argv[1], std::atoi(argv[2]));
  std::printf("ready\n");
  std::fflush(stdout);
  std::vector<int> held;  // silent: kept open so the peer waits for data
  while (true) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    if (mode == "silent")
      held.push_back(fd);
    else
      answer(fd, argv[4]);
  }
}
