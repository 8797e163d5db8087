// The typed body and query readers behind the 422 replies, fed arbitrary
// bytes as a body and as a query string: a read either gives values within
// their rules or throws a ValidationError whose detail is a list of entries
// (type, loc, msg first) that dumps as valid JSON; nothing else escapes.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "http/errors.h"
#include "http/fields.h"

namespace {

namespace http = mirevo::http;
using OJson = nlohmann::ordered_json;

const std::vector<std::string> STATUSES{"active", "completed"};
constexpr http::TextRule ID_RULE{.min_length = 1, .max_length = 200};
constexpr http::IntRule FIRST_RULE{.ge = 1, .le = 100};

// Shaped like the service's own bodies and queries, with every kind of field.
struct ItemChange {
  std::string order_id, item_id, status;
};
struct Branding {
  std::string brand, title;
  std::optional<std::string> note;
  bool flag = false, other = false;
  std::int64_t count = 0, limit = 0;
};
struct Listing {
  std::int64_t first = 0;
  bool include_completed = false;
  std::string location;
  std::optional<std::string> code;
};

const auto ITEM_BODY = http::Body<ItemChange>("ItemChange")
                           .text("order_id", &ItemChange::order_id, ID_RULE)
                           .text("item_id", &ItemChange::item_id, ID_RULE)
                           .one_of("status", &ItemChange::status, STATUSES);
const auto BRANDING_BODY = http::Body<Branding>("Branding")
                               .optional_text("brand", &Branding::brand, "KDS")
                               .optional_text("title", &Branding::title, "T", {.max_length = 8})
                               .optional_text("note", &Branding::note, {.min_length = 2})
                               .boolean("flag", &Branding::flag)
                               .boolean("other", &Branding::other, true)
                               .integer("count", &Branding::count)
                               .integer("limit", &Branding::limit, 50, FIRST_RULE);
const auto LISTING_QUERY = http::Query<Listing>()
                               .integer("first", &Listing::first, 50, FIRST_RULE)
                               .boolean("include_completed", &Listing::include_completed, true)
                               .text("location", &Listing::location, {.min_length = 1})
                               .optional_text("code", &Listing::code, {.max_length = 5});

std::size_t code_points(const std::string& text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

bool within(const std::string& text, const http::TextRule& rule) {
  const std::size_t n = code_points(text);
  return mirevo::fuzz::well_formed_utf8(text) && n >= rule.min_length &&
         (!rule.max_length || n <= *rule.max_length);
}

bool within(std::int64_t n, const http::IntRule& rule) {
  return (!rule.ge || n >= *rule.ge) && (!rule.le || n <= *rule.le);
}

void check_detail(const OJson& detail, std::string_view where) {
  FUZZ_CHECK(detail.is_array() && !detail.empty());
  for (const OJson& entry : detail) {
    FUZZ_CHECK(entry.is_object() && entry.size() >= 3);
    auto it = entry.begin();
    FUZZ_CHECK(it.key() == "type" && it->is_string());
    FUZZ_CHECK((++it).key() == "loc" && it->is_array() && !it->empty() && (*it)[0] == where);
    FUZZ_CHECK((++it).key() == "msg" && it->is_string());
  }
  mirevo::fuzz::check_dumps_as_json(detail);
}

// Runs one read; a ValidationError is checked, any other exception is a fault.
template <class Read, class Check>
void read_checked(std::string_view where, const Read& read, const Check& check) {
  try {
    check(read());
  } catch (const http::ValidationError& error) {
    check_detail(error.detail(), where);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "unexpected exception: %s\n", error.what());
    FUZZ_CHECK(!"only ValidationError may leave a reader");
  }
}

// A body holding a raw NUL byte is no JSON text (nlohmann's reader would
// stop at the NUL and take what came before it).
void check_nul_refused(std::string_view input) {
  if (input.find('\0') == std::string_view::npos) return;
  try {
    (void)ITEM_BODY.read(input);
  } catch (const http::ValidationError& error) {
    FUZZ_CHECK(error.detail()[0]["type"] == "json_invalid");
    return;
  }
  FUZZ_CHECK(!"a body with a NUL byte was read as JSON");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input{reinterpret_cast<const char*>(data), size};
  check_nul_refused(input);

  read_checked("body", [&] { return ITEM_BODY.read(input); }, [](const ItemChange& got) {
    FUZZ_CHECK(within(got.order_id, ID_RULE) && within(got.item_id, ID_RULE));
    FUZZ_CHECK(got.status == "active" || got.status == "completed");
  });
  read_checked("body", [&] { return BRANDING_BODY.read(input); }, [](const Branding& got) {
    FUZZ_CHECK(within(got.brand, {}) && within(got.title, {.max_length = 8}));
    FUZZ_CHECK(!got.note || within(*got.note, {.min_length = 2}));
    FUZZ_CHECK(within(got.limit, FIRST_RULE));
  });
  read_checked("query", [&] { return LISTING_QUERY.read(input); }, [](const Listing& got) {
    FUZZ_CHECK(within(got.first, FIRST_RULE));
    FUZZ_CHECK(within(got.location, {.min_length = 1}));
    FUZZ_CHECK(!got.code || within(*got.code, {.max_length = 5}));
  });
  return 0;
}
