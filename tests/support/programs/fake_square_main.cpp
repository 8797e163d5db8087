// The fake Square API as a program, for tests that drive the service from
// outside (the browser tests). It prints its port on one line, serves the
// default fixture replies until SIGINT or SIGTERM, then stops cleanly.
//
//   fake_square_main [--port N] [--tls CERT_FILE]
//
// --port fixes the port (default: the system picks one); --tls serves HTTPS
// with a fresh self-signed certificate written to CERT_FILE before the port
// is printed.
#include <signal.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "support/fake_square.h"
#include "support/stop_signals.h"

namespace {

struct Arguments {
  mirevo::test::FakeSquare::Options options;
  std::string certificate_file;
};

std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<Arguments> parse_arguments(int argc, char** argv) {
  Arguments parsed;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string_view value = argv[++i];
    if (name == "--port") {
      const auto port = parse_port(value);
      if (!port) return std::nullopt;
      parsed.options.port = *port;
    } else if (name == "--tls") {
      parsed.options.tls = true;
      parsed.certificate_file = std::string(value);
    } else {
      return std::nullopt;
    }
  }
  return parsed;
}

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = parse_arguments(argc, argv);
  if (!arguments) {
    std::fprintf(stderr, "usage: %s [--port N] [--tls CERT_FILE]\n", argv[0]);
    return 2;
  }
  const mirevo::test::StopSignals stop_signals;  // before any thread starts
  signal(SIGPIPE, SIG_IGN);
  try {
    mirevo::test::FakeSquare fake(arguments->options);
    if (arguments->options.tls) fake.write_certificate(arguments->certificate_file);
    std::printf("%u\n", static_cast<unsigned>(fake.port()));
    std::fflush(stdout);
    stop_signals.wait();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_square_main: %s\n", e.what());
    return 1;
  }
  return 0;
}
