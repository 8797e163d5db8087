/*
 * Checks the dotenv parser and the UTF-8 validity test by table, each row pairing an input with
 * the exact result expected. Parser rows go through `parse` with a lookup function in place of the
 * real process environment, so results don't depend on the machine that runs them. The entries
 * that come back are compared as an ordered list, so order, duplicates and extra entries all
 * count. Rows change no shared state and can be added or moved freely.
 */
#include "config/dotenv.h"
#include "text/utf8.h"

#include <map>

#include <gtest/gtest.h>

namespace mirevo::dotenv {
namespace {

using Entries = std::vector<Entry>;

// The process environment as the parser sees it in these rows.
std::optional<std::string> fake_env(const std::string& name) {
  // One variable has a value and one is set but empty, which lets the rows tell "empty" apart from
  // "not set".
  static const std::map<std::string, std::string> env = {{"FROM_ENV", "env-value"}, {"EMPTY_ENV", ""}};
  const auto it = env.find(name);
  // "Not set" has to be nullopt. An empty string would count as present, and `${NOPE:-dflt}` would
  // then give "" in place of "dflt".
  if (it == env.end()) return std::nullopt;
  return it->second;
}

struct GrammarRow {
  const char* label;
  // C++ escapes are resolved before the parser sees the text: `\\n` arrives as a backslash and an
  // n, `\n` as a real line break.
  std::string text;
  Entries expected;
};

// Two rows show how far an open quote reaches. In `A="open`, `B=2`, `C="3"`, `D=4` the quote
// closes at the one after `C=`, which leaves `3"` as junk, so those three lines are lost and only
// D remains. In `B='open`, `A=1` no closing quote follows, so only the first line is lost and A is
// still read.
const std::vector<GrammarRow> GRAMMAR_ROWS = {
    // Names, '=', export
    {"plain", "A=1", {{"A", "1"}}},
    {"blanks around =", "A = 1", {{"A", "1"}}},
    {"export prefix", "export A=1\nexport\tB=2", {{"A", "1"}, {"B", "2"}}},
    {"export as a name", "export=1\nexportA=2", {{"export", "1"}, {"exportA", "2"}}},
    {"leading blanks", "   A=1", {{"A", "1"}}},
    {"single-quoted name", "'A'=1", {{"A", "1"}}},
    {"value holding =", "A=b=c", {{"A", "b=c"}}},
    {"empty values", "A=\nB=   \nC=''\nD=\"\"", {{"A", ""}, {"B", ""}, {"C", ""}, {"D", ""}}},
    // Blank lines and comments
    {"blank and comment lines", "\n# c\n  # c2\n\nA=1\n\n#B=2\n", {{"A", "1"}}},
    // Unquoted values
    {"unquoted trimmed, comment cut", "A=  hello world  # note", {{"A", "hello world"}}},
    {"# without blank before is kept", "A=x#y", {{"A", "x#y"}}},
    {"# right after = is the value", "A= #c", {{"A", "#c"}}},
    {"inner blanks kept", "A=a \t b", {{"A", "a \t b"}}},
    {"backslashes literal unquoted", "A=C:\\Data\\n", {{"A", "C:\\Data\\n"}}},
    {"UTF-8 kept", "A=Café ☕", {{"A", "Café ☕"}}},
    // Single quotes
    {"single quotes literal", "A='x ${FROM_ENV} \\n # y'", {{"A", "x ${FROM_ENV} \\n # y"}}},
    {"single-quote escapes", "A='it\\'s'\nB='a\\\\b'\nC='a\\xb'", {{"A", "it's"}, {"B", "a\\b"}, {"C", "a\\xb"}}},
    {"comment after single quotes", "A='x' # c\nB='y'#c", {{"A", "x"}, {"B", "y"}}},
    {"single quotes span lines", "A='l1\nl2'\nB=2", {{"A", "l1\nl2"}, {"B", "2"}}},
    // Double quotes
    {"double-quote escapes", "A=\"l1\\nl2\\tt\\r\\\"q\\\" \\\\ \\'\"", {{"A", "l1\nl2\tt\r\"q\" \\ '"}}},
    {"rarer escapes, unknown kept", "A=\"\\a\\b\\f\\v\\x\"", {{"A", "\a\b\f\v\\x"}}},
    {"escaped backslash before n", "A=\"\\\\n\"", {{"A", "\\n"}}},
    {"escaped backslash before closing quote", "A=\"a\\\\\"\nB=2", {{"A", "a\\"}, {"B", "2"}}},
    {"double quotes span lines", "A=\"line1\nline2\"\nB=2", {{"A", "line1\nline2"}, {"B", "2"}}},
    {"# inside quotes", "A=\"a # b\"", {{"A", "a # b"}}},
    {"comment after double quotes", "A=\"x\"#c", {{"A", "x"}}},
    // Expansion
    {"environment beats earlier line", "FROM_ENV=file\nA=${FROM_ENV}", {{"FROM_ENV", "file"}, {"A", "env-value"}}},
    {"earlier line", "B=b\nA=${B}-x", {{"B", "b"}, {"A", "b-x"}}},
    {"latest earlier definition", "B=1\nB=2\nA=${B}", {{"B", "1"}, {"B", "2"}, {"A", "2"}}},
    {"later line not seen", "A=${B}\nB=b", {{"A", ""}, {"B", "b"}}},
    {"unknown is empty", "A=[${NOPE}]", {{"A", "[]"}}},
    {"default", "A=${NOPE:-dflt}\nB=${:-d}", {{"A", "dflt"}, {"B", "d"}}},
    {"default not used for earlier line", "B=b\nA=${B:-d}", {{"B", "b"}, {"A", "b"}}},
    {"present but empty beats default", "A=${EMPTY_ENV:-dflt}", {{"A", ""}}},
    {"expanded in double quotes", "A=\"<${FROM_ENV}>\"", {{"A", "<env-value>"}}},
    {"forms that are not references", "A=$FROM_ENV ${a:b} ${FROM_ENV", {{"A", "$FROM_ENV ${a:b} ${FROM_ENV"}}},
    // Lines that do not parse are skipped, later lines count
    {"no name", "=value\nA=1", {{"A", "1"}}},
    {"name starting with a digit", "1BAD=x\nA=1", {{"A", "1"}}},
    {"bare name defines nothing", "NAME\nA=1", {{"A", "1"}}},
    {"two words before =", "A B=1\nC=1", {{"C", "1"}}},
    {"junk after quotes", "A=\"x\" y\nB=2", {{"B", "2"}}},
    {"export without a name", "export =1\nA=1", {{"A", "1"}}},
    {"unterminated quote on the last line", "A=1\nB=\"open", {{"A", "1"}}},
    {"unterminated single quote mid-file", "B='open\nA=1", {{"A", "1"}}},
    {"quote closed lines later swallows them", "A=\"open\nB=2\nC=\"3\"\nD=4", {{"D", "4"}}},
    // Line ends and byte-order mark
    {"CR LF", "A=1\r\nB=\"x\r\ny\"\r\n# c\r\nC= 3 \r\n", {{"A", "1"}, {"B", "x\ny"}, {"C", "3"}}},
    {"lone CR", "A=1\rB=2", {{"A", "1"}, {"B", "2"}}},
    {"byte-order mark skipped", "\xEF\xBB\xBF" "A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
    {"empty text", "", {}},
};

TEST(DotenvParse, GrammarTable) {
  for (const GrammarRow& row : GRAMMAR_ROWS) {
    SCOPED_TRACE(row.label);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the trace label says
    // which row failed.
    EXPECT_EQ(parse(row.text, fake_env), row.expected);
  }
}

struct Utf8Row {
  const char* label;
  // A string with a NUL inside needs an explicit length, or it ends at the NUL. A hex escape takes
  // in every hex digit that follows, so a literal is split where the next character is one, as in
  // "\xE2\x82" "a".
  std::string bytes;
  bool valid;
};

TEST(DotenvUtf8, ValidityTable) {
  // Rows sit on both sides of each limit: ED 9F BF is U+D7FF and passes, ED A0 80 is U+D800 and
  // fails. Overlong means that a shorter form exists: E0 9F BF works out to U+07FF, which fits in
  // two bytes.
  const std::vector<Utf8Row> rows = {
      {"empty", "", true},
      {"ASCII with NUL", std::string("a\0b", 3), true},
      {"two bytes", "caf\xC3\xA9", true},
      {"three bytes", "\xE2\x82\xAC", true},
      {"four bytes", "\xF0\x9F\x98\x80", true},
      {"U+D7FF below surrogates", "\xED\x9F\xBF", true},
      {"U+E000 above surrogates", "\xEE\x80\x80", true},
      {"U+10000 first four-byte", "\xF0\x90\x80\x80", true},
      {"U+10FFFF highest", "\xF4\x8F\xBF\xBF", true},
      {"Latin-1 byte", "caf\xE9", false},
      {"lone continuation", "\x80", false},
      {"truncated at end", "a\xC3", false},
      {"missing continuation", "\xE2\x82" "a", false},
      {"overlong two bytes C0", "\xC0\x80", false},
      {"overlong two bytes C1", "\xC1\xBF", false},
      {"overlong three bytes", "\xE0\x9F\xBF", false},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", false},
      {"surrogate U+D800", "\xED\xA0\x80", false},
      {"surrogate U+DFFF", "\xED\xBF\xBF", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"lead F5", "\xF5\x80\x80\x80", false},
      {"byte FF", "\xFF", false},
  };
  for (const Utf8Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(is_valid_utf8(row.bytes), row.valid);
  }
}

}  // namespace
}  // namespace mirevo::dotenv
