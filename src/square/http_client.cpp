/*
 * Sends one HTTP request on a pooled libcurl handle and blocks until it has a reply or a failure
 * text. http_send checks the method and headers, leases a handle, sets its options and runs it;
 * meanwhile libcurl calls back into a Transfer on the same stack frame, which gathers the reply
 * and notes why a callback gave up. That note is read after the transfer to choose the error text.
 * The pool is the state that threads share, and its mutex guards the list of idle handles.
 */
#include "square/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>
#include <new>
#include <optional>

#include "platform/platform.h"
#include "text/secret.h"

namespace mirevo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long MAX_REDIRECTS = 10;

// One call's state, shared with libcurl's callbacks. The callbacks run inside
// curl_easy_perform on the calling thread and must not throw into C code.
struct Transfer {
  HttpClientReply reply;
  // Has to be set before the transfer starts: at the default of 0, on_body would abort on the
  // first byte.
  std::size_t max_body = 0;
  std::chrono::milliseconds idle_limit{};
  bool connected = false;
  // The sum on_progress saw last. It is compared for a difference, not for growth, so a counter
  // that starts again also counts as activity.
  curl_off_t bytes_moved = 0;
  Clock::time_point last_activity = Clock::now();
  // These flags keep the real cause of an abort, since libcurl's result code tells no more than
  // that a callback stopped the transfer.
  bool idle_expired = false;
  bool too_large = false;
  bool out_of_memory = false;

  void touch() { last_activity = Clock::now(); }
};

// Blank text gives an empty string. For a header value this also removes the CR LF that libcurl
// leaves at the end of the line.
std::string trim_spaces(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Gets one header line per call. Returning a count other than `bytes` makes libcurl fail the
// transfer, which is how running out of memory is passed on.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  transfer->touch();
  try {
    const std::string_view line(data, bytes);
    if (line.starts_with("HTTP/")) {
      transfer->reply.headers.clear();  // a new reply: after 100 Continue or a redirect
      return bytes;
    }
    // Lines without a name before a colon are passed over, among them the blank line that ends the
    // headers.
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) {
      transfer->reply.headers.emplace_back(std::string(line.substr(0, colon)),
                                           trim_spaces(line.substr(colon + 1)));
    }
  } catch (const std::bad_alloc&) {
    transfer->out_of_memory = true;
    return 0;
  }
  return bytes;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  transfer->touch();
  // Written as a subtraction so that it cannot overflow: the body held so far never exceeds
  // max_body. With a limit of 10 and 8 bytes held, a chunk of 2 is taken and a chunk of 3 aborts.
  if (bytes > transfer->max_body - transfer->reply.body.size()) {
    transfer->too_large = true;
    return 0;  // aborts the transfer
  }
  try {
    transfer->reply.body.append(data, bytes);
  } catch (const std::bad_alloc&) {
    transfer->out_of_memory = true;
    return 0;
  }
  return bytes;
}

// Called once the connection is made or taken from the cache, before the
// request goes out: the idle timer starts here, so the connect keeps its own limit.
int on_connected(void* user, char*, char*, int, int) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->connected = true;
  transfer->touch();
  return CURL_PREREQFUNC_OK;
}

// libcurl calls this at least about once a second, also while nothing moves.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* transfer = static_cast<Transfer*>(user);
  // Until the connection stands, the connect timeout alone governs; the idle limit would otherwise
  // cut a slow handshake.
  if (!transfer->connected) return 0;
  const curl_off_t moved = dlnow + ulnow;
  if (moved != transfer->bytes_moved) {
    transfer->bytes_moved = moved;
    transfer->touch();
    return 0;
  }
  if (Clock::now() - transfer->last_activity > transfer->idle_limit) {
    transfer->idle_expired = true;
    return 1;  // aborts with CURLE_ABORTED_BY_CALLBACK
  }
  return 0;
}

// Whole seconds are shown as such: 20000 ms gives "20 s", 1500 ms gives "1500 ms".
std::string describe_duration(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// The explicit length of 3 keeps the NUL in the search set; built from the bare literal, the view
// would end before it.
bool has_line_break_or_nul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Used for the method as well as for header names. Blanks, control characters and bytes from 0x7f
// up are refused, and so is empty text.
bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return c > 0x20 && c < 0x7f && c != ':' && c != '(' && c != ')' && c != ',' && c != ';';
  });
}

// Idle easy handles, and so their connection and TLS session caches, kept
// for the next call of any thread. The most recently used handle goes out
// first: steady polling from whichever worker wakes reuses one connection
// instead of one per worker. A handle is used by one call at a time.
class HandlePool {
 public:
  // Frees the handles at rest; one on lease is not in idle_ and still belongs to its LeasedHandle.
  ~HandlePool() {
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }

  CURL* take() {
    {
      std::lock_guard lock{mutex_};
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        curl_easy_reset(h);  // options back to defaults; the caches stay
        return h;
      }
    }
    // Reached with the lock released, so creating a handle does not hold up other threads. The
    // result may be null, which http_send reports as a failure.
    return curl_easy_init();
  }

  // Returned handles go to the back, so the front is the one unused for longest. With 64 at rest,
  // the 65th pushes that one out, and it is cleaned up after the lock is released because closing
  // its connections can take time.
  void give_back(CURL* h) {
    CURL* surplus = nullptr;
    {
      std::lock_guard lock{mutex_};
      idle_.push_back(h);
      if (idle_.size() > MAX_IDLE) {
        surplus = idle_.front();
        idle_.erase(idle_.begin());
      }
    }
    if (surplus != nullptr) curl_easy_cleanup(surplus);
  }

 private:
  static constexpr std::size_t MAX_IDLE = 64;
  std::mutex mutex_;
  std::vector<CURL*> idle_;
};

// A function-local static is built on first use, and the language makes that first use
// thread-safe.
HandlePool& handle_pool() {
  static HandlePool pool;
  return pool;
}

// Gives the handle back on every way out of http_send, exceptions included. It cannot be copied,
// as two owners would return the same handle twice and two calls could then share it.
class LeasedHandle {
 public:
  LeasedHandle() : handle_(handle_pool().take()) {}
  ~LeasedHandle() {
    if (handle_ != nullptr) handle_pool().give_back(handle_);
  }
  LeasedHandle(const LeasedHandle&) = delete;
  LeasedHandle& operator=(const LeasedHandle&) = delete;
  [[nodiscard]] CURL* get() const noexcept { return handle_; }

 private:
  CURL* handle_;
};

// Owns the header lines for one call. libcurl keeps a pointer to the list rather than a copy, so
// this object has to outlive the transfer.
class HeaderList {
 public:
  HeaderList() = default;
  // A header line may carry the bearer token.
  ~HeaderList() {
    for (curl_slist* item = list_; item != nullptr; item = item->next) {
      text::secure_wipe(item->data, std::strlen(item->data));
    }
    curl_slist_free_all(list_);
  }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  // curl_slist_append copies the text, so this function's own string can be wiped at once, before
  // the check that may throw. On failure list_ still holds the earlier lines and the destructor
  // frees them.
  void add(std::string line) {
    curl_slist* grown = curl_slist_append(list_, line.c_str());
    text::secure_wipe(line);
    if (grown == nullptr) throw std::bad_alloc();
    list_ = grown;
  }
  [[nodiscard]] curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// Nullopt when every header can be sent as given.
[[nodiscard]] std::optional<std::string> build_headers(const HttpHeaderList& headers,
                                                       HeaderList& out) {
  bool has_expect = false;
  for (const auto& [name, value] : headers) {
    // A line break inside a name or value would start a further header line, so the call ends here
    // with nothing sent. The message leaves the offending text out, as it may be a token.
    if (!is_token(name) || has_line_break_or_nul(value)) {
      return "Request header is not valid: a name or value holds a forbidden character";
    }
    // "Name:" alone would make libcurl drop the header; "Name;" sends it empty.
    out.add(value.empty() ? name + ";" : name + ": " + value);
    // curl_strequal ignores case and returns non-zero for a match, so "expect" from the caller
    // counts too.
    if (curl_strequal(name.c_str(), "Expect") != 0) has_expect = true;
  }
  // Waiting for "100 Continue" would only add a round trip.
  if (!has_expect) out.add("Expect:");
  return std::nullopt;
}

// Relies on the handle's options being at their defaults, as a pooled one has them after its
// reset. A body given with HEAD is not sent.
void set_method_and_body(CURL* h, const HttpClientRequest& request) {
  const std::string& method = request.method;
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    return;
  }
  // POST, PUT and PATCH go out as requests with a body even when it is empty, giving a length of
  // zero.
  const bool sends_body = !request.body.empty() || method == "POST" || method == "PUT" ||
                          method == "PATCH";
  if (method == "GET" && !sends_body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    return;
  }
  if (sends_body) {
    // libcurl reads straight from this buffer, so the request must stay unchanged until the
    // transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  // The body option has turned the request into a POST, so another method must put its own name
  // over it. A DELETE without a body runs like a GET under the name DELETE.
  if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
}

void set_limits_and_tls(CURL* h, const HttpClientRequest& request, Transfer& transfer) {
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM-based resolver timeouts with threads
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");  // an http_proxy setting must not reroute the tokens
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Zero does not mean "at once" in these two options: libcurl then uses its built-in connect
  // limit and no total limit.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  // Lets libcurl refuse a reply whose announced length is too large before reading it; on_body
  // counts the bytes for replies that announce none.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_response_bytes));
  if (request.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate names the host asked for.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str());
  if (platform::tls_needs_native_ca()) {
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_connected);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
  // Progress calls are off by default; without this line on_progress would not run and the idle
  // limit would have no effect.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
}

// Tries the causes from the most specific down. An idle expiry reaches libcurl as a plain callback
// abort, so the flag is asked first. A timeout before the connection stood falls through to
// libcurl's own text.
std::string describe_failure(CURLcode code, const Transfer& transfer, const char* error_buffer,
                             const HttpClientRequest& request) {
  if (transfer.idle_expired) {
    return "Operation timed out: no data received for " + describe_duration(request.read_idle_timeout);
  }
  if (code == CURLE_OPERATION_TIMEDOUT && transfer.connected) {
    return "Operation timed out: no whole reply within " + describe_duration(request.total_timeout);
  }
  if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return "Reply body exceeds the limit of " + std::to_string(request.max_response_bytes) + " bytes";
  }
  if (error_buffer[0] != '\0') return trim_spaces(error_buffer);
  return curl_easy_strerror(code);
}

}  // namespace

// When a name occurs more than once, the first one received is returned. The pointer is valid as
// long as the reply and its header list stay unchanged.
const std::string* HttpClientReply::header(std::string_view name) const {
  const std::string wanted(name);
  for (const auto& [key, value] : headers) {
    if (curl_strequal(key.c_str(), wanted.c_str()) != 0) return &value;
  }
  return nullptr;
}

HttpClientResult http_send(const HttpClientRequest& request) {
  if (!is_token(request.method)) {
    return HttpTransportFailure{"Request method is not valid"};
  }
  HeaderList headers;
  if (auto maybe_invalid = build_headers(request.headers, headers)) {
    return HttpTransportFailure{std::move(*maybe_invalid)};
  }
  const LeasedHandle lease;
  CURL* h = lease.get();
  if (h == nullptr) return HttpTransportFailure{"Could not create an HTTP client handle"};

  Transfer transfer;
  transfer.max_body = request.max_response_bytes;
  transfer.idle_limit = request.read_idle_timeout;
  char error_buffer[CURL_ERROR_SIZE];
  error_buffer[0] = '\0';

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  set_method_and_body(h, request);
  set_limits_and_tls(h, request, transfer);

  const CURLcode code = curl_easy_perform(h);
  // The handle outlives this call: it must not point at this frame any more.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  // Raised here on behalf of the callbacks, now that no C frame lies between the throw and the
  // caller.
  if (transfer.out_of_memory) throw std::bad_alloc();
  if (code != CURLE_OK) return HttpTransportFailure{describe_failure(code, transfer, error_buffer, request)};

  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.reply.status);
  return std::move(transfer.reply);
}

}  // namespace mirevo
