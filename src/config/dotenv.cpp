/*
 * Turns `.env` text into name and value pairs in one forward pass. parse normalises the text and
 * moves a Cursor over it; read_binding takes one statement at a time, using read_name and
 * read_value, and expand then fills in references from the environment and earlier lines. A
 * statement that fails returns nullopt with the cursor still on the line where it failed, so parse
 * can drop the rest of that line and carry on.
 */
#include "config/dotenv.h"

#include <cstdint>
#include <unordered_map>

namespace mirevo::dotenv {
namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";

// White space inside a line; line ends are '\n' only after normalising.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; }

bool is_name_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

bool is_valid_name(std::string_view name) {
  // The empty test comes first because name[0] needs a character. "A1" passes, while "1A" and
  // "A-B" do not.
  if (name.empty() || !is_name_start(name[0])) return false;
  for (const char c : name) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

// Line ends as a text-mode read gives them: CR LF and lone CR become LF, so a
// quoted value spanning lines holds plain '\n'. The byte-order mark that
// Windows editors write is dropped; otherwise it would spoil the first name.
std::string normalise(std::string_view text) {
  if (text.substr(0, BOM.size()) == BOM) text.remove_prefix(BOM.size());
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    out += '\n';
    // Steps over the LF of a CR LF pair, so the pair gives one '\n' while two lone CRs give two.
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

// A position in text that it does not own; the text must outlive it. The skip methods only move
// forward and stop at the end.
struct Cursor {
  std::string_view text;
  std::size_t pos = 0;

  [[nodiscard]] bool done() const { return pos >= text.size(); }
  // The '\0' at the end lets callers compare the next character without a bounds check.
  [[nodiscard]] char peek() const { return done() ? '\0' : text[pos]; }
  [[nodiscard]] bool at_line_end() const { return done() || text[pos] == '\n'; }
  void skip_blanks() {
    while (!done() && is_blank(text[pos])) ++pos;
  }
  void skip_space() {
    while (!done() && (is_blank(text[pos]) || text[pos] == '\n')) ++pos;
  }
  void skip_to_line_end() {
    while (!at_line_end()) ++pos;
  }
  void skip_line() {
    skip_to_line_end();
    if (!done()) ++pos;
  }
};

// The text has its quotes and escapes already resolved; expand is false for single quotes, whose
// ${...} stays literal.
struct RawValue {
  std::string text;
  bool expand = true;
};

struct Binding {
  std::string name;
  std::optional<RawValue> value;  // nullopt for a bare name
};

// Moves the cursor only on success. A quoted name whose closing quote is on a later line fails the
// name check, so the cursor stays on the first line.
std::optional<std::string> read_name(Cursor& c) {
  std::size_t end = c.pos;
  std::string_view name;
  if (c.peek() == '\'') {
    end = c.text.find('\'', c.pos + 1);
    if (end == std::string_view::npos) return std::nullopt;
    name = c.text.substr(c.pos + 1, end - c.pos - 1);
    ++end;
  } else {
    while (end < c.text.size() && c.text[end] != '=' && c.text[end] != '#' &&
           !is_blank(c.text[end]) && c.text[end] != '\n') {
      ++end;
    }
    name = c.text.substr(c.pos, end - c.pos);
  }
  if (!is_valid_name(name)) return std::nullopt;
  c.pos = end;
  return std::string(name);
}

// Index of the closing quote at or after `from`. In single quotes only \' and
// \\ are escapes; in double quotes a backslash protects any character.
std::size_t find_closing(std::string_view text, std::size_t from, char quote) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() &&
        (quote == '"' || text[i + 1] == '\'' || text[i + 1] == '\\')) {
      // Skips the protected character, so in a\"b" the quote at index 2 is passed over and index 4
      // is returned.
      ++i;
    } else if (text[i] == quote) {
      return i;
    }
  }
  return std::string_view::npos;
}

std::optional<char> double_quote_escape(char c) {
  switch (c) {
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    case '"': case '\'': case '\\': return c;
    // No value means that the caller keeps the backslash and the character after it.
    default: return std::nullopt;
  }
}

std::string decode_quoted(std::string_view raw, char quote) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size()) {
      const char next = raw[i + 1];
      const std::optional<char> decoded =
          quote == '"' ? double_quote_escape(next)
                       : (next == '\'' || next == '\\' ? std::optional<char>(next) : std::nullopt);
      if (decoded) {
        out += *decoded;
        // Consumes both characters of the pair, so the three characters \\n decode to a backslash
        // and an n, not to a line feed.
        ++i;
        continue;
      }
    }
    out += raw[i];
  }
  return out;
}

// The rest of the line: a '#' after white space starts a comment.
std::string unquoted_value(std::string_view line) {
  std::size_t end = line.size();
  // Starts at 1 because the test looks one character back. NAME=#fff keeps its '#', and "a#b #c"
  // gives "a#b".
  for (std::size_t i = 1; i < line.size(); ++i) {
    if (line[i] == '#' && is_blank(line[i - 1])) {
      end = i;
      break;
    }
  }
  while (end > 0 && is_blank(line[end - 1])) --end;
  return std::string(line.substr(0, end));
}

std::optional<RawValue> read_value(Cursor& c) {
  const char quote = c.peek();
  if (quote == '\'' || quote == '"') {
    const std::size_t end = find_closing(c.text, c.pos + 1, quote);
    // The cursor stays on the opening quote, so an unclosed quote costs its own line and the lines
    // below are still parsed.
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view raw = c.text.substr(c.pos + 1, end - c.pos - 1);
    c.pos = end + 1;
    return RawValue{decode_quoted(raw, quote), quote == '"'};
  }
  const std::size_t start = c.pos;
  c.skip_to_line_end();
  return RawValue{unquoted_value(c.text.substr(start, c.pos - start)), true};
}

// One statement from the cursor; nullopt when it does not parse, leaving the
// cursor where it failed.
std::optional<Binding> read_binding(Cursor& c) {
  constexpr std::string_view EXPORT = "export";
  // The blank after the word is required, so "exported=1" and "export=1" are read as ordinary
  // names.
  if (c.text.substr(c.pos, EXPORT.size()) == EXPORT && c.pos + EXPORT.size() < c.text.size() &&
      is_blank(c.text[c.pos + EXPORT.size()])) {
    c.pos += EXPORT.size();
    c.skip_blanks();
  }
  std::optional<std::string> name = read_name(c);
  if (!name) return std::nullopt;
  c.skip_blanks();
  Binding binding{std::move(*name), std::nullopt};
  if (c.peek() == '=') {
    ++c.pos;
    c.skip_blanks();
    binding.value = read_value(c);
    if (!binding.value) return std::nullopt;
  }
  c.skip_blanks();
  if (c.peek() == '#') c.skip_to_line_end();
  // Text left after a closing quote, as in A="x" y, rejects the whole statement.
  if (!c.at_line_end()) return std::nullopt;
  c.skip_line();
  return binding;
}

using Resolver = std::function<std::string(const std::string&, const std::optional<std::string>&)>;

// ${NAME} and ${NAME:-default}; anything else, "$NAME" included, stays as it is.
std::string expand(std::string_view value, const Resolver& resolve) {
  std::string out;
  out.reserve(value.size());
  // In "${A:-x}" j stops at 3, k is 6 and the default is the one character at 5; i then moves to
  // the '}'. Inserted text is not scanned again, so references inside a value or a default stay
  // literal. An unclosed "${" is copied as it stands.
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '$' && i + 1 < value.size() && value[i + 1] == '{') {
      std::size_t j = i + 2;
      while (j < value.size() && value[j] != '}' && value[j] != ':') ++j;
      const std::string name(value.substr(i + 2, j - i - 2));
      if (j < value.size() && value[j] == '}') {
        out += resolve(name, std::nullopt);
        i = j;
        continue;
      }
      if (j + 1 < value.size() && value[j] == ':' && value[j + 1] == '-') {
        const std::size_t k = value.find('}', j + 2);
        if (k != std::string_view::npos) {
          out += resolve(name, std::string(value.substr(j + 2, k - j - 2)));
          i = k;
          continue;
        }
      }
    }
    out += value[i];
  }
  return out;
}

}  // namespace

std::vector<Entry> parse(std::string_view text, const Lookup& lookup) {
  const std::string normalised = normalise(text);
  std::unordered_map<std::string, std::string> earlier;
  const Resolver resolve = [&](const std::string& name, const std::optional<std::string>& fallback) {
    // The environment comes first because load_env_file does not replace a present variable; a
    // reference thus agrees with the value the name keeps.
    if (std::optional<std::string> from_env = lookup(name)) return *from_env;
    if (const auto it = earlier.find(name); it != earlier.end()) return it->second;
    return fallback.value_or(std::string());
  };

  std::vector<Entry> entries;
  Cursor c{normalised};
  while (true) {
    c.skip_space();
    if (c.done()) break;
    if (c.peek() == '#') {
      c.skip_line();
      continue;
    }
    std::optional<Binding> binding = read_binding(c);
    if (!binding) {
      // Moves past the failed line; without this the loop would meet the same text again.
      c.skip_line();
      continue;
    }
    if (!binding->value) continue;
    std::string value =
        binding->value->expand ? expand(binding->value->text, resolve) : binding->value->text;
    // Stored after expansion and before the move below. A=1 then B=${A}2 gives 12 when A is not in
    // the environment, and a repeated name refers to its latest definition so far.
    earlier[binding->name] = value;
    entries.push_back(Entry{std::move(binding->name), std::move(value)});
  }
  return entries;
}

}  // namespace mirevo::dotenv
