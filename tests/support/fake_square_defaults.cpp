/*
 * Turns a request nobody scripted into a ready reply, and supplies the FakeReply factories that
 * the rest of the fake builds on. The constructor loads the fixture texts into strings, and
 * reply_to() picks one by method and path without changing any state. Most routes return the
 * stored text as it is; a catalog batch and a single location are worked out from the ids in the
 * request. A request that matches no route ends in a Square-shaped 404 that names the method and
 * path.
 */
#include "support/fake_square_defaults.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace mirevo::test {
namespace {

constexpr std::string_view LOCATION_PREFIX = "/v2/locations/";

// Opened in binary mode so the text has the same bytes, line endings included, on any platform. An
// empty file gives an empty string, not an error.
std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read fixture " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string grant_type_of(std::string_view body) {
  // With exceptions turned off, a body that is not JSON parses to a discarded value, which is not
  // an object and so yields an empty grant type. A form-encoded body ends the same way.
  const auto value = nlohmann::json::parse(body, nullptr, false);
  if (!value.is_object()) return {};
  const auto grant = value.find("grant_type");
  return grant != value.end() && grant->is_string() ? grant->get<std::string>() : std::string();
}

// A batch retrieve answered from the ids asked for: each variation
// "V..." of the item "ITEM-V..." in the category CAT-GRILL, its item among
// the related objects; an id that begins with "MISSING" is none Square has.
FakeReply catalog_batch(std::string_view body) {
  const auto request = nlohmann::json::parse(body, nullptr, false);
  nlohmann::ordered_json objects = nlohmann::ordered_json::array();
  nlohmann::ordered_json related = nlohmann::ordered_json::array();
  // The end iterator stands for both a body that is no object and an object without object_ids, so
  // one test below turns both into a 400.
  const auto ids = request.is_object() ? request.find("object_ids") : request.end();
  if (ids == request.end() || !ids->is_array()) {
    return FakeReply::square_error(400, "INVALID_REQUEST_ERROR", "BAD_REQUEST",
                                   "object_ids must be an array");
  }
  for (const auto& id : *ids) {
    // Ids left out here do not fail the call: ["V1", "MISSING-2"] answers 200 with the one
    // variation V1 and its item ITEM-V1. An id asked for twice is returned twice, since nothing
    // removes duplicates.
    if (!id.is_string() || id.get<std::string>().starts_with("MISSING")) continue;
    const std::string variation = id.get<std::string>();
    const std::string item = "ITEM-" + variation;
    objects.push_back({{"type", "ITEM_VARIATION"},
                       {"id", variation},
                       {"item_variation_data", {{"item_id", item}, {"name", "Regular"}}}});
    related.push_back({{"type", "ITEM"},
                       {"id", item},
                       {"item_data",
                        {{"name", "Item " + variation},
                         {"categories", nlohmann::ordered_json::array({{{"id", "CAT-GRILL"}, {"ordinal", 0}}})}}}});
  }
  nlohmann::ordered_json reply;
  reply["objects"] = std::move(objects);
  reply["related_objects"] = std::move(related);
  return FakeReply::json(200, reply.dump());
}

}  // namespace

FakeReply FakeReply::json(int status, std::string body) {
  return FakeReply{.status = status, .body = std::move(body)};
}

FakeReply FakeReply::fixture(int status, std::string_view file_name) {
  return json(status, read_fixture(file_name));
}

// Adds orders until the next one could pass the limit. With bytes = 40 the opening takes 11, t0
// brings the body to 22 and t1, with its comma, to 34; t2 would need 48 with the close, so the
// result is 36 bytes. Below 13 bytes the empty list is still returned and is longer than asked.
FakeReply FakeReply::tiny_orders(std::size_t bytes) {
  constexpr std::string_view open = R"({"orders":[)";
  constexpr std::string_view close = "]}";
  std::string body{open};
  body.reserve(bytes);
  for (std::size_t i = 0;; ++i) {
    const std::string order = R"({"id":"t)" + std::to_string(i) + R"("})";
    // The 1 is the comma. It is counted for the first order too, which has none, so the result can
    // fall slightly short of the limit but an added order never takes it over.
    if (body.size() + 1 + order.size() + close.size() > bytes) break;
    if (i > 0) body += ',';
    body += order;
  }
  body += close;
  return json(200, std::move(body));
}

FakeReply FakeReply::square_error(int status, std::string_view category, std::string_view code,
                                  std::string_view detail) {
  // The ordered type keeps category, code and detail in the order they are set here; plain
  // nlohmann::json would sort the keys.
  nlohmann::ordered_json error;
  error["category"] = category;
  error["code"] = code;
  error["detail"] = detail;
  nlohmann::ordered_json body;
  body["errors"] = nlohmann::ordered_json::array({error});
  return json(status, body.dump());
}

// Reads from disk at each call, unlike DefaultReplies, which keeps its texts. MIREVO_FIXTURES_DIR
// has to be defined when this is compiled.
std::string read_fixture(std::string_view file_name) {
  return read_text(std::filesystem::path(MIREVO_FIXTURES_DIR) / file_name);
}

// Only reading is checked here. The two location texts are parsed later, in location(), so
// malformed JSON in them throws at the first such request and not at construction.
DefaultReplies::DefaultReplies(const std::filesystem::path& dir)
    : token_for_code_(read_text(dir / "oauth-token-authorization-code.json")),
      token_for_refresh_(read_text(dir / "oauth-token-refresh.json")),
      locations_(read_text(dir / "locations-list.json")),
      location_(read_text(dir / "location-retrieve.json")),
      orders_(read_text(dir / "orders-search.json")),
      payments_(read_text(dir / "payments-list.json")),
      catalog_search_(read_text(dir / "catalog-search.json")) {}

FakeReply DefaultReplies::reply_to(std::string_view method, std::string_view path,
                                   std::string_view body) const {
  if (method == "POST" && path == "/oauth2/token") {
    // Any grant other than authorization_code, also a missing or unreadable one, gets the refresh
    // reply.
    return FakeReply::json(200, grant_type_of(body) == "authorization_code" ? token_for_code_
                                                                            : token_for_refresh_);
  }
  if (method == "GET" && path == "/v2/locations") return FakeReply::json(200, locations_);
  // The prefix ends in a slash, so the plain list path cannot match it. "/v2/locations/" does
  // match and passes an empty id on to location().
  if (method == "GET" && path.starts_with(LOCATION_PREFIX)) {
    return location(path.substr(LOCATION_PREFIX.size()));
  }
  if (method == "POST" && path == "/v2/orders/search") return FakeReply::json(200, orders_);
  if (method == "GET" && path == "/v2/payments") return FakeReply::json(200, payments_);
  if (method == "POST" && path == "/v2/catalog/batch-retrieve") return catalog_batch(body);
  if (method == "POST" && path == "/v2/catalog/search") return FakeReply::json(200, catalog_search_);
  return FakeReply::square_error(404, "INVALID_REQUEST_ERROR", "NOT_FOUND",
                                 "The fake has no reply for " + std::string(method) + " " +
                                     std::string(path));
}

// The retrieve fixture for its own ID, any other listed location wrapped the
// same way, and Square's 404 for the rest.
FakeReply DefaultReplies::location(std::string_view id) const {
  const auto retrieved = nlohmann::ordered_json::parse(location_);
  if (retrieved["location"].value("id", "") == id) return FakeReply::json(200, location_);
  const auto listed = nlohmann::ordered_json::parse(locations_);
  for (const auto& entry : listed["locations"]) {
    // An entry without an id reads as "" and would match an empty id; the first test prevents
    // that.
    if (!id.empty() && entry.value("id", "") == id) {
      nlohmann::ordered_json reply;
      reply["location"] = entry;
      return FakeReply::json(200, reply.dump());
    }
  }
  return FakeReply::square_error(404, "INVALID_REQUEST_ERROR", "NOT_FOUND",
                                 "Location not found: " + std::string(id));
}

}  // namespace mirevo::test
