#include "db/db.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "text/form.h"

namespace mirevo::db {
namespace {

constexpr std::string_view HIDDEN = "***";
constexpr std::size_t MIN_SCRUBBED_LENGTH = 4;

using Span = std::pair<std::size_t, std::size_t>;  // position, length

// The value of every `password=` item, as a URL query or a libpq keyword
// string writes it.
void add_password_items(std::string_view text, std::vector<Span>& spans) {
  constexpr std::string_view key = "password=";
  for (std::size_t pos = text.find(key); pos != std::string_view::npos;
       pos = text.find(key, pos + 1)) {
    const char before = pos == 0 ? '?' : text[pos - 1];
    if (before != '?' && before != '&' && before != ' ') continue;
    const std::size_t start = pos + key.size();
    const std::size_t end = std::min(text.find_first_of("& ", start), text.size());
    spans.emplace_back(start, end - start);
  }
}

// The password of the user info: after the first ':' and before the last '@'
// ahead of the query, so a raw '/' or '@' in it does not cut it short.
void add_user_password(std::string_view text, std::vector<Span>& spans) {
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return;
  const std::size_t start = scheme_end + 3;
  const std::size_t limit = std::min(text.find_first_of("?#", start), text.size());
  const std::size_t at = text.substr(0, limit).rfind('@');
  if (at == std::string_view::npos || at < start) return;
  const std::size_t colon = text.find(':', start);
  if (colon < at) spans.emplace_back(colon + 1, at - colon - 1);
}

std::vector<Span> password_spans(std::string_view text) {
  std::vector<Span> spans;
  add_user_password(text, spans);
  add_password_items(text, spans);
  std::sort(spans.begin(), spans.end());
  // Odd URLs can nest one in the other; replacing needs disjoint spans.
  std::vector<Span> merged;
  for (const Span& span : spans) {
    const std::size_t end = span.first + span.second;
    if (!merged.empty() && span.first <= merged.back().first + merged.back().second) {
      const std::size_t merged_end = std::max(merged.back().first + merged.back().second, end);
      merged.back().second = merged_end - merged.back().first;
    } else {
      merged.push_back(span);
    }
  }
  return merged;
}

// The observer is copied out under the lock and called outside it, so it may
// run statements of its own and be replaced while another thread calls it.
std::atomic<bool> observer_set{false};
std::mutex observer_mutex;
std::shared_ptr<const StatementObserver> observer;  // guarded by observer_mutex

}  // namespace

void set_statement_observer(StatementObserver next) {
  std::shared_ptr<const StatementObserver> shared;
  if (next) shared = std::make_shared<const StatementObserver>(std::move(next));
  const std::lock_guard lock(observer_mutex);
  observer_set.store(shared != nullptr, std::memory_order_release);
  observer = std::move(shared);
}

void notify_statement_observer(std::string_view sql) {
  if (!observer_set.load(std::memory_order_acquire)) return;
  std::shared_ptr<const StatementObserver> current;
  {
    const std::lock_guard lock(observer_mutex);
    current = observer;
  }
  if (current) (*current)(sql);
}

bool as_bool(const Value& value) {
  if (value) {
    const std::string& v = *value;
    if (v == "1" || v == "t" || v == "true") return true;
    if (v == "0" || v == "f" || v == "false") return false;
  }
  throw DbError("column value is not a boolean");
}

Value bool_value(bool value) { return std::string(value ? "1" : "0"); }

std::string to_dollar_placeholders(std::string_view sql, std::size_t& count) {
  std::string out;
  out.reserve(sql.size() + 8);
  count = 0;
  char quote = 0;  // the quote character we are inside, if any
  for (const char c : sql) {
    if (quote != 0) {
      // A doubled quote closes and reopens, which needs no special case.
      if (c == quote) quote = 0;
      out += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      out += c;
    } else if (c == '?') {
      out += '$';
      out += std::to_string(++count);
    } else {
      out += c;
    }
  }
  return out;
}

std::string redact_url(std::string_view url) {
  std::string text(url);
  const std::vector<Span> spans = password_spans(url);
  // From the back, so the earlier positions stay valid.
  for (auto span = spans.rbegin(); span != spans.rend(); ++span) {
    text.replace(span->first, span->second, HIDDEN);
  }
  return text;
}

std::vector<Value> url_passwords(std::string_view url) {
  std::vector<Value> passwords;
  for (const auto& [pos, length] : password_spans(url)) {
    const std::string_view raw = url.substr(pos, length);
    passwords.emplace_back(std::string(raw));
    passwords.emplace_back(text::percent_decode_path(raw));
  }
  return passwords;
}

std::string scrub_values(std::string message, const std::vector<Value>& params) {
  for (const Value& param : params) {
    if (!param || param->size() < MIN_SCRUBBED_LENGTH) continue;
    std::size_t pos = 0;
    while ((pos = message.find(*param, pos)) != std::string::npos) {
      message.replace(pos, param->size(), "[value]");
      pos += 7;
    }
  }
  return message;
}

}  // namespace mirevo::db
