/*
 * Keeps orders as JSON and answers a search by filtering them, sorting the matches and cutting out
 * one page. fake_time() turns timestamps into integers, so times written in different zones
 * compare correctly. A cursor stands for an offset and an end time only, and each page runs the
 * whole search again, so the client must send the same query, sort and locations with the cursor.
 * Offsets count in the matches as they are at that call: an order put or removed between two pages
 * can shift what the next one shows.
 */
#include "support/fake_square_orders.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace mirevo::test {
namespace {
using Json = nlohmann::json;

FakeReply invalid(std::string_view code, std::string_view detail) {
  return FakeReply::square_error(400, "INVALID_REQUEST_ERROR", code, detail);
}

// Reads exactly count characters as a number. from_chars stops at the first character that does
// not fit and still reports success, so the end position is compared too: "1:" is refused for
// count 2. The bounds test lets callers pass positions beyond the text.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  const auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + count, value);
  return ec == std::errc() && end == text.data() + at + count;
}

std::int64_t now_micros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// A missing member, one that is no string and one that is no timestamp all give nullopt. For
// search() that means no bound when it reads the filter, and an unlisted order when it reads an
// order.
std::optional<std::int64_t> time_member(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return fake_time(found->get<std::string>());
}

}  // namespace

std::optional<std::int64_t> fake_time(std::string_view text) {
  using namespace std::chrono;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // The length test comes before the first text[...] so that no index runs past a short text.
  if (!digits(text, 0, 4, y) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, mo) ||
      text[7] != '-' || !digits(text, 8, 2, d) || text[10] != 'T' || !digits(text, 11, 2, h) ||
      text[13] != ':' || !digits(text, 14, 2, mi) || text[16] != ':' || !digits(text, 17, 2, s)) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::int64_t micros = 0;
  if (at < text.size() && text[at] == '.') {
    // The first digit is worth 100000 microseconds, the next 10000: ".25" gives 200000 + 50000 =
    // 250000. After six digits scale is 0, so finer digits are accepted and add nothing.
    std::int64_t scale = 100000;
    for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, scale /= 10) {
      micros += (text[at] - '0') * scale;
    }
  }
  std::int64_t offset = 0;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    int oh = 0, om = 0;
    if (!digits(text, at + 1, 2, oh) || !digits(text, at + 4, 2, om)) return std::nullopt;
    // Local time minus the offset is UTC: "02:00:00+02:00" has offset 7200 and becomes midnight.
    // Without an offset or Z the time is taken as UTC.
    offset = (text[at] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    at += 6;
  } else if (at < text.size() && text[at] == 'Z') {
    ++at;
  }
  if (at != text.size()) return std::nullopt;
  const sys_days day{year{y} / month{static_cast<unsigned>(mo)} / static_cast<unsigned>(d)};
  // std::chrono:: is spelled out because the variable being declared is itself called seconds and
  // hides the type within its own initialiser.
  const std::int64_t seconds = duration_cast<std::chrono::seconds>(day.time_since_epoch()).count() +
                               h * 3600 + mi * 60 + s - offset;
  return seconds * 1000000 + micros;
}

void FakeOrders::put(const Json& order) {
  // Never set back to false, so holds_any() stays true after the last order is removed, and after
  // remove() with an unknown id.
  held_ = true;
  orders_[order.value("id", "")] = order;
}

void FakeOrders::remove(std::string_view id) {
  held_ = true;
  if (const auto found = orders_.find(id); found != orders_.end()) orders_.erase(found);
}

FakeReply FakeOrders::search(std::string_view body) {
  const Json request = Json::parse(body, nullptr, false);
  if (!request.is_object()) return invalid("INVALID_JSON", "The request body is not JSON.");
  const Json query = request.value("query", Json::object());
  const Json sort = query.value("sort", Json::object());
  const std::string field_name = sort.value("sort_field", "CREATED_AT");
  const bool ascending = sort.value("sort_order", "DESC") == "ASC";
  // CREATED_AT in lower case is created_at, the key both in the date_time_filter and in the orders
  // themselves.
  std::string field = field_name;
  std::transform(field.begin(), field.end(), field.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const Json range_filter = query.value("filter", Json::object()).value("date_time_filter", Json::object());
  std::optional<std::int64_t> start_at;
  std::optional<std::int64_t> end_at;
  if (!range_filter.empty()) {
    if (refuse_filters_) return invalid("INVALID_VALUE", "The fake refuses every time filter.");
    // This test also guards the lookups below: operator[] on a const object requires the key to
    // exist.
    if (range_filter.size() != 1 || !range_filter.contains(field)) {
      return invalid("INVALID_VALUE", "The date_time_filter's field must be the sort_field.");
    }
    start_at = time_member(range_filter[field], "start_at");
    end_at = time_member(range_filter[field], "end_at");
  }
  const std::string cursor = request.value("cursor", "");
  // On a first page the end is the one asked for or the present time. A cursor replaces both
  // values, so later pages keep the first page's end whatever this request says.
  Paging paging{.offset = 0, .end_at = end_at.value_or(now_micros())};
  if (!cursor.empty()) {
    const auto found = cursors_.find(cursor);
    if (found == cursors_.end()) return invalid("INVALID_CURSOR", "The cursor is not valid.");
    paging = found->second;
  }
  // A limit of 0 becomes 1, so each page with matches left moves forward; 5000 becomes 1000.
  const std::size_t limit =
      std::clamp<std::int64_t>(request.value("limit", std::int64_t{500}), 1, 1000);
  std::vector<std::string> locations = request.value("location_ids", std::vector<std::string>{});

  std::vector<std::pair<std::int64_t, const Json*>> matching;
  for (const auto& [id, order] : orders_) {
    if (order.contains("location_id") &&
        std::find(locations.begin(), locations.end(), order.value("location_id", "")) ==
            locations.end()) {
      continue;
    }
    const std::optional<std::int64_t> at = time_member(order, field.c_str());
    if (!at) continue;
    if (range_filter.size() == 1 && ((start_at && *at < *start_at) || *at > paging.end_at)) continue;
    matching.emplace_back(*at, &order);
  }
  // Orders with equal timestamps keep the map's id order in either direction, which gives the
  // pages a repeatable sequence to count offsets in.
  std::stable_sort(matching.begin(), matching.end(), [ascending](const auto& a, const auto& b) {
    return ascending ? a.first < b.first : a.first > b.first;
  });
  Json orders = Json::array();
  for (std::size_t i = paging.offset; i < matching.size() && orders.size() < limit; ++i) {
    orders.push_back(*matching[i].second);
  }
  Json reply = Json::object();
  if (!orders.empty()) reply["orders"] = orders;
  // With 5 matches and limit 2, the pages start at 0, 2 and 4; the last reaches 4 + 1 = 5 and
  // carries no cursor. Cursors are not erased on use, so a page can be fetched again.
  if (paging.offset + orders.size() < matching.size()) {
    const std::string next = "fake-cursor-" + std::to_string(++next_cursor_);
    cursors_[next] = Paging{.offset = paging.offset + orders.size(), .end_at = paging.end_at};
    reply["cursor"] = next;
  }
  return FakeReply::json(200, reply.dump());
}

}  // namespace mirevo::test
