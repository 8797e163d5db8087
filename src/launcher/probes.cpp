#include "launcher/probes.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>

#include "config/dotenv.h"
#include "json/guard.h"
#include "platform/platform.h"
#include "text/utf8.h"

namespace mirevo::launcher {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t MAX_HEALTH_BODY = 64 * 1024;  // a health reply is a few dozen bytes
constexpr long MAX_REDIRECTS = 10;                  // a redirect loop must not spin forever

// One probe's transfer: the body so far and when data last arrived. libcurl
// has only a whole-second average speed limit, and its progress callback runs
// about once a second when nothing moves, so "1.5 s per wait for data" is an
// idle timer checked by our own loop.
struct Transfer {
  CURL* handle = nullptr;
  std::string body;
  bool connected = false;
  Clock::time_point started = Clock::now();
  Clock::time_point last_activity = started;

  // The connect has its own limit; the idle timer starts once it is made. A
  // transfer still running at the connect limit is past its connect anyway.
  [[nodiscard]] bool idle_too_long() {
    const Clock::time_point now = Clock::now();
    if (!connected) {
      curl_off_t connect_us = 0;
      curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connect_us);
      const auto connect_time = std::chrono::microseconds(connect_us);
      if (connect_us <= 0 && now - started < HEALTH_TIMEOUT) return false;
      connected = true;
      last_activity = std::max(last_activity, started + (connect_us > 0 ? connect_time : HEALTH_TIMEOUT));
    }
    return now - last_activity > HEALTH_TIMEOUT;
  }
};

constexpr int POLL_STEP_MS = 20;

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (transfer->body.size() + bytes > MAX_HEALTH_BODY) return 0;  // aborts the transfer
  transfer->body.append(data, bytes);
  transfer->last_activity = Clock::now();
  return bytes;
}

std::size_t on_header(char*, std::size_t size, std::size_t count, void* user) {
  static_cast<Transfer*>(user)->last_activity = Clock::now();
  return size * count;
}

using MultiHandle = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;

// Drives the transfer with a short poll step so the idle limit is kept to a
// few milliseconds. True when it completed without a transport error.
bool perform_with_idle_limit(CURL* easy, Transfer& transfer) {
  MultiHandle multi{curl_multi_init(), &curl_multi_cleanup};
  if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return false;
  bool completed = false;
  int running = 1;
  while (running > 0) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
    if (running == 0) {
      int queued = 0;
      const CURLMsg* message = curl_multi_info_read(multi.get(), &queued);
      completed = message != nullptr && message->msg == CURLMSG_DONE && message->data.result == CURLE_OK;
      break;
    }
    if (transfer.idle_too_long()) break;
    if (curl_multi_poll(multi.get(), nullptr, 0, POLL_STEP_MS, nullptr) != CURLM_OK) break;
  }
  curl_multi_remove_handle(multi.get(), easy);
  return completed;
}

using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

}  // namespace

bool is_mirevo_health_body(std::string_view body) {
  // The JSON reader would skip a byte-order mark silently; strict decoding refuses it.
  if (body.starts_with("\xEF\xBB\xBF") || !is_valid_utf8(body)) return false;
  const nlohmann::json value = parse_guarded_json(body);
  if (value.is_discarded() || !value.is_object()) return false;
  const auto ok = value.find("ok");
  const auto product = value.find("product");
  return ok != value.end() && ok->is_boolean() && ok->get<bool>() && product != value.end() &&
         product->is_string() && product->get_ref<const std::string&>() == "Mirevo";
}

bool existing_kds_running(const std::string& health_url) {
  try {
    EasyHandle handle{curl_easy_init(), &curl_easy_cleanup};
    if (!handle) return false;
    CURL* h = handle.get();
    Transfer transfer;
    transfer.handle = h;
    curl_easy_setopt(h, CURLOPT_URL, health_url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");  // a proxy setting must not send a loopback probe away
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(HEALTH_TIMEOUT.count()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    if (!perform_with_idle_limit(h, transfer)) return false;
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 && status <= 299 && is_mirevo_health_body(transfer.body);
  } catch (...) {
    return false;  // out of memory while reading: still "no running copy"
  }
}

bool existing_kds_running() { return existing_kds_running(std::string(HEALTH_URL)); }

bool port_is_in_use(std::uint16_t port) {
  return platform::ipv4_connect_succeeds("127.0.0.1", port, PORT_PROBE_TIMEOUT);
}

bool port_is_in_use() { return port_is_in_use(PORT); }

void open_browser_when_ready(const OpenerSteps& steps) {
  for (int attempt = 0; attempt < steps.max_probes; ++attempt) {
    if (steps.probe()) {
      steps.open();
      return;
    }
    steps.pause();
  }
}

void open_browser_when_ready() {
  try {
    open_browser_when_ready(OpenerSteps{
        .probe = [] { return existing_kds_running(); },
        .open = [] { platform::open_url(KDS_URL); },
        .pause = [] { std::this_thread::sleep_for(OPENER_PAUSE); },
    });
  } catch (...) {
    // It runs on a thread of its own: an escaping failure would end the service.
  }
}

}  // namespace mirevo::launcher
