#include "log/log.h"

#include <cstdio>
#include <fstream>
#include <mutex>
#include <system_error>

#include "platform/platform.h"
#include "text/utc_time.h"

namespace mirevo::log {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view REDACTED = "[redacted]";

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// What a secret after a bearer or token word is made of: base64 and its URL
// form, and the dots of a JWT.
bool is_secret_char(char c) {
  return is_token_char(c) || c == '+' || c == '/' || c == '=' || c == '.';
}

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ends_with_word(std::string_view word, std::string_view suffix) {
  if (word.size() < suffix.size()) return false;
  const std::string_view tail = word.substr(word.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (lower(tail[i]) != suffix[i]) return false;
  }
  return true;
}

// Square's documented prefixes: access tokens (personal and OAuth, both
// environments) "EAAA", refresh tokens "EQAA", and the "sq0" family of
// three letters and '-' (application secrets sq0csp-/sq0csb-, codes sq0cgp-,
// older tokens sq0atp-), also behind "sandbox-".
std::size_t token_start_length(std::string_view text, std::size_t at) {
  std::string_view rest = text.substr(at);
  if (rest.starts_with("EAAA") || rest.starts_with("EQAA")) return 4;
  std::size_t skipped = 0;
  if (rest.starts_with("sandbox-")) {
    skipped = 8;
    rest.remove_prefix(skipped);
  }
  if (rest.size() >= 7 && rest.starts_with("sq0") && is_letter(rest[3]) && is_letter(rest[4]) &&
      is_letter(rest[5]) && rest[6] == '-') {
    return skipped + 7;
  }
  return 0;
}

// A secret is at least this long after a bearer or token word; shorter words
// there ("token refused") are prose.
constexpr std::size_t SECRET_AFTER_WORD_MIN = 16;
// Between the word and its value: `: `, `=`, `": "` and the like.
constexpr std::size_t SEPARATOR_MAX = 4;

bool is_separator(char c) { return c == ' ' || c == '\t' || c == ':' || c == '=' || c == '"' || c == '\''; }

// The word before `at` (ending there) names a secret: "Bearer", "token",
// "access_token", "refresh_token", "client_secret" and the like.
bool names_a_secret(std::string_view word) {
  return ends_with_word(word, "bearer") || ends_with_word(word, "token") ||
         ends_with_word(word, "secret");
}

struct FileSink {
  std::mutex mutex;
  fs::path path;
  std::ofstream out;
  // Running byte count, so the file is not queried for each line.
  std::uintmax_t size = 0;
  std::uintmax_t rotate_bytes = DEFAULT_ROTATE_BYTES;
  int kept = DEFAULT_KEPT_FILES;
  bool failed_said = false;
};

FileSink& sink() {
  static FileSink instance;
  return instance;
}

// The network's lines (clients refused, the server's own complaints about
// connections): a rotation of their own, so however many come they never
// push the kitchen's warnings out of mirevo.log.
FileSink& network_sink() {
  static FileSink instance;
  return instance;
}

fs::path numbered(const fs::path& file, int n) {
  const std::string suffix = std::to_string(n);
  fs::path out = file;
  out += '.';
  out += suffix;
  return out;
}

// Under the sink's mutex.
bool open_unlocked(FileSink& s) {
  // Append keeps earlier lines; binary stops line-end translation, so the byte count matches the
  // file.
  s.out = std::ofstream(s.path, std::ios::binary | std::ios::app);
  if (!s.out) return false;
  std::error_code ec;
  fs::permissions(s.path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                  ec);
  s.size = fs::file_size(s.path, ec);
  // On failure file_size returns the largest possible value, which must not stay as the count.
  if (ec) s.size = 0;
  return true;
}

// Under the sink's mutex.
void rotate_unlocked(FileSink& s) {
  s.out.close();
  std::error_code ec;
  fs::remove(numbered(s.path, s.kept), ec);
  // Works from the oldest down so no copy overwrites another: with 3 kept, .3 is removed, .2
  // becomes .3, .1 becomes .2, then the live file becomes .1.
  for (int n = s.kept - 1; n >= 1; --n) {
    if (fs::exists(numbered(s.path, n), ec)) fs::rename(numbered(s.path, n), numbered(s.path, n + 1), ec);
  }
  if (s.kept >= 1) {
    fs::rename(s.path, numbered(s.path, 1), ec);
  } else {
    fs::remove(s.path, ec);
  }
}

// Warns once per to_file call. It prints directly because write() would lock the mutex already
// held here.
void say_file_failed_unlocked(FileSink& s) {
  if (s.failed_said) return;
  s.failed_said = true;
  std::fprintf(stderr, "mirevo warning: the log file %s cannot be written\n",
               platform::path_to_utf8(s.path).c_str());
}

std::string_view level_text(Level level) { return level == Level::error ? "error" : "warning"; }

}  // namespace

std::string mask_secrets(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  std::size_t i = 0;
  std::size_t word_start = 0;  // of the last word of token characters seen
  std::size_t word_end = 0;
  while (i < message.size()) {
    const bool at_word_start = i == 0 || !is_token_char(message[i - 1]);
    const std::size_t prefix = at_word_start ? token_start_length(message, i) : 0;
    if (prefix > 0) {
      std::size_t end = i + prefix;
      while (end < message.size() && is_token_char(message[end])) ++end;
      // A bare prefix is an ordinary word; a token has a body after it.
      if (end - i >= prefix + 8) {
        out += REDACTED;
        i = end;
        continue;
      }
    }
    // A long run right after a word that names a secret, whatever its shape.
    if (i > word_end && i - word_end <= SEPARATOR_MAX && word_end > word_start &&
        is_token_char(message[i])) {
      bool separated = true;
      for (std::size_t k = word_end; k < i; ++k) separated = separated && is_separator(message[k]);
      std::size_t end = i;
      while (end < message.size() && is_secret_char(message[end])) ++end;
      if (separated && end - i >= SECRET_AFTER_WORD_MIN &&
          names_a_secret(message.substr(word_start, word_end - word_start))) {
        out += REDACTED;
        i = end;
        word_start = word_end = 0;
        continue;
      }
    }
    if (is_token_char(message[i]) && at_word_start) {
      word_start = i;
      word_end = i;
      while (word_end < message.size() && is_token_char(message[word_end])) ++word_end;
      out.append(message.substr(i, word_end - i));
      i = word_end;
      continue;
    }
    out += message[i++];
  }
  return out;
}

fs::path network_log_path(const fs::path& file) {
  fs::path out = file.parent_path() / file.stem();
  out += "-network";
  out += file.extension();
  return out;
}

namespace {

void open_sink(FileSink& s, const fs::path& file, std::uintmax_t rotate_bytes, int kept) {
  const std::lock_guard hold{s.mutex};
  s.out.close();
  s.path = file;
  s.rotate_bytes = rotate_bytes;
  s.kept = kept;
  s.failed_said = false;
  if (!open_unlocked(s)) say_file_failed_unlocked(s);
}

void close_sink(FileSink& s) {
  const std::lock_guard hold{s.mutex};
  s.out.close();
  s.path.clear();
}

}  // namespace

void to_file(const fs::path& file, std::uintmax_t rotate_bytes, int kept) {
  open_sink(sink(), file, rotate_bytes, kept);
  open_sink(network_sink(), network_log_path(file), rotate_bytes, kept);
}

void stop_file() {
  close_sink(sink());
  close_sink(network_sink());
}

namespace {

// Under the sink's mutex.
void append_unlocked(FileSink& s, std::string_view name, const std::string& masked) {
  if (s.path.empty()) return;
  std::string line = utc_timestamp_text(system_now());
  line += ' ';
  line += name;
  line += ": ";
  line += masked;
  line += platform::line_end();
  // With a limit of 100, a 20-byte line rotates at size 90 but not at 80. An empty file never
  // rotates, so an oversized line is still written.
  if (s.out.is_open() && s.size > 0 && s.size + line.size() > s.rotate_bytes) {
    rotate_unlocked(s);
    if (!open_unlocked(s)) {
      say_file_failed_unlocked(s);
      return;
    }
  }
  // Retries after an earlier failure, so logging resumes once the file can be opened.
  if (!s.out.is_open() && !open_unlocked(s)) {
    say_file_failed_unlocked(s);
    return;
  }
  s.out.write(line.data(), static_cast<std::streamsize>(line.size()));
  // Flushing makes a failed write show up in the check below.
  s.out.flush();
  if (!s.out) {
    say_file_failed_unlocked(s);
    s.out.close();
    return;
  }
  s.size += line.size();
}

}  // namespace

namespace {

void write_to(FileSink& s, Level level, std::string_view message) {
  const std::string masked = mask_secrets(message);
  const std::string_view name = level_text(level);
  const std::lock_guard hold{s.mutex};
  std::fprintf(stderr, "mirevo %.*s: %s\n", static_cast<int>(name.size()), name.data(),
               masked.c_str());
  std::fflush(stderr);
  append_unlocked(s, name, masked);
}

}  // namespace

void write(Level level, std::string_view message) { write_to(sink(), level, message); }

void write_network(Level level, std::string_view message) {
  write_to(network_sink(), level, message);
}

void write_to_file(Level level, std::string_view message) {
  FileSink& s = sink();
  const std::lock_guard hold{s.mutex};
  append_unlocked(s, level_text(level), mask_secrets(message));
}

}  // namespace mirevo::log
