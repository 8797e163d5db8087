/*
 * Decides which kitchen stations show each line of an order. JSON from a request or from the
 * stations file is checked into a StationsDocument or a list of problems. A StationRouter turns
 * that document into lookup tables of bit masks, where bit s stands for the station at place s,
 * then gives each line a route and each station its progress. KitchenStations swaps in a new
 * router on save, under a lock, while callers keep the one they already took. It also remembers
 * the orders of recent listings, so that a draft document can be tried on them before it is saved.
 */
#include "kds/stations.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <utility>

#include "base/failure.h"
#include "files/local_file.h"
#include "kds/kitchen_file.h"
#include "json/document.h"
#include "kds/tickets.h"
#include "log/log.h"
#include "text/unicode.h"

namespace mirevo {
namespace fs = std::filesystem;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The enumerator is the index into RULE_MATCHES, and read_rule goes back from index to enumerator,
// so the two must keep the same order.
std::string_view rule_match_name(RuleMatch match) {
  return RULE_MATCHES[static_cast<std::size_t>(match)];
}

// Only item and category rules count here: an order line carries just its variation id, and the
// catalog is what leads from there to the item and its categories. Variation rules compare the
// line's own id and need no catalog.
bool stations_use_catalog(const StationsDocument& document) {
  for (const Station& station : document.stations) {
    for (const StationRule& rule : station.rules) {
      if (rule.match == RuleMatch::item || rule.match == RuleMatch::category) return true;
    }
  }
  return false;
}

// ---- Reading a document ----

namespace {

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte letter such as
// é adds 1 and not 2.
std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// Takes 1 to 32 lowercase ASCII letters, digits and hyphens, with no hyphen in front: "grill-2"
// fits, "-grill" and "Grill" do not. The error message quotes STATION_ID_PATTERN, but this
// function decides, so change both together.
bool id_fits(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  const auto plain = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!plain(id.front())) return false;
  return std::all_of(id.begin(), id.end(), [&](char c) { return plain(c) || c == '-'; });
}

// Gathers problems instead of stopping at the first, so that one reading reports what is wrong in
// several fields. The readers below share one Checker and pass down the path of the value they are
// at.
class Checker {
 public:
  // An absent input differs from an input that is JSON null: a missing field has no value to echo,
  // while a field given as null has one.
  void add(std::string type, OrderedJson loc, std::string msg,
           std::optional<OrderedJson> input = std::nullopt, OrderedJson ctx = nullptr) {
    problems.push_back({std::move(type), std::move(loc), std::move(msg), std::move(input),
                        std::move(ctx)});
  }
  void missing(const OrderedJson& loc) { add("missing", loc, "Field required"); }
  void wrong_type(const OrderedJson& loc, const Json& value, const char* type, const char* what) {
    add(type, loc, std::string{"Input should be a valid "} + what, OrderedJson(value));
  }

  // A text of 1 to `most` code points once trimmed (the length counted as given).
  std::optional<std::string> text(const Json& value, const OrderedJson& loc, std::size_t most) {
    if (!value.is_string()) {
      wrong_type(loc, value, "string_type", "string");
      return std::nullopt;
    }
    const std::string& text = value.get_ref<const std::string&>();
    // Trimming only decides whether the text is blank. The text is returned with its outer white
    // space, which matters for rules that are compared exactly.
    if (trim_white_space(text).empty()) {
      add("string_too_short", loc, "String should have at least 1 character", OrderedJson(text),
          {{"min_length", 1}});
      return std::nullopt;
    }
    if (code_points(text) > most) {
      add("string_too_long", loc, "String should have at most " + std::to_string(most) + " characters",
          OrderedJson(text), {{"max_length", most}});
      return std::nullopt;
    }
    return text;
  }

  // Checks only the list itself; the caller checks the elements. The size is tested first, so an
  // oversized list gives one problem and none of its elements are read.
  bool list_within(const Json& value, const OrderedJson& loc, std::size_t most) {
    if (!value.is_array()) {
      wrong_type(loc, value, "list_type", "list");
      return false;
    }
    if (value.size() > most) {
      add("too_long", loc,
          "List should have at most " + std::to_string(most) + " items after validation, not " +
              std::to_string(value.size()),
          std::nullopt,
          {{"field_type", "List"}, {"max_length", most}, {"actual_length", value.size()}});
      return false;
    }
    return true;
  }

  std::vector<StationsProblem> problems;
};

// Takes the path by value, so the caller's path stays as it was and can be extended again for the
// next field. Steps are keys or list indexes, as in ["body", "stations", 0, "id"].
OrderedJson at(OrderedJson loc, const OrderedJson& step) {
  loc.push_back(step);
  return loc;
}

// Joins with commas and a final "or": a, b and c give "'a', 'b' or 'c'", and a single value gives
// just "'a'".
std::string expected_text(const std::vector<std::string>& allowed) {
  std::string out;
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    if (i > 0) out += i + 1 == allowed.size() ? " or " : ", ";
    out += "'" + allowed[i] + "'";
  }
  return out;
}

// Reads both fields even when the first is bad, so their problems are reported together. A result
// comes back only when both are good; otherwise the reasons are already in the Checker.
std::optional<StationRule> read_rule(const Json& value, const OrderedJson& loc, Checker& check) {
  if (!value.is_object()) {
    check.wrong_type(loc, value, "dict_type", "dictionary");
    return std::nullopt;
  }
  StationRule rule;
  bool good = true;
  const auto match = value.find("match");
  if (match == value.end()) {
    check.missing(at(loc, "match"));
    good = false;
  } else {
    // A value that is not a string is treated like an unknown word, so both end in the same
    // literal_error that lists the allowed words.
    const auto known = match->is_string()
                           ? std::find(RULE_MATCHES.begin(), RULE_MATCHES.end(),
                                       match->get_ref<const std::string&>())
                           : RULE_MATCHES.end();
    if (known == RULE_MATCHES.end()) {
      const std::vector<std::string> allowed(RULE_MATCHES.begin(), RULE_MATCHES.end());
      check.add("literal_error", at(loc, "match"), "Input should be " + expected_text(allowed),
                OrderedJson(*match), {{"expected", expected_text(allowed)}});
      good = false;
    } else {
      rule.match = static_cast<RuleMatch>(known - RULE_MATCHES.begin());
    }
  }
  const auto rule_value = value.find("value");
  if (rule_value == value.end()) {
    check.missing(at(loc, "value"));
    good = false;
  } else if (auto text = check.text(*rule_value, at(loc, "value"), MAX_RULE_VALUE)) {
    rule.value = std::move(*text);
  } else {
    good = false;
  }
  if (!good) return std::nullopt;
  return rule;
}

// Works like read_rule: every field is looked at, and one bad field or rule withholds the whole
// station.
std::optional<Station> read_station(const Json& value, const OrderedJson& loc, Checker& check) {
  if (!value.is_object()) {
    check.wrong_type(loc, value, "dict_type", "dictionary");
    return std::nullopt;
  }
  Station station;
  bool good = true;
  const auto id = value.find("id");
  if (id == value.end()) {
    check.missing(at(loc, "id"));
    good = false;
  } else if (!id->is_string()) {
    check.wrong_type(at(loc, "id"), *id, "string_type", "string");
    good = false;
  } else {
    station.id = id->get<std::string>();
    if (!id_fits(station.id)) {
      check.add("string_pattern_mismatch", at(loc, "id"),
                "String should match pattern '" + std::string{STATION_ID_PATTERN} + "'",
                OrderedJson(station.id), {{"pattern", STATION_ID_PATTERN}});
      good = false;
    } else if (station.id == "expo" || station.id == UNROUTED_ALL) {
      check.add("value_error", at(loc, "id"),
                "Value error, the id '" + station.id + "' is kept for screens",
                OrderedJson(station.id), {{"error", "reserved id"}});
      good = false;
    }
  }
  const auto name = value.find("name");
  if (name == value.end()) {
    check.missing(at(loc, "name"));
    good = false;
  } else if (auto text = check.text(*name, at(loc, "name"), MAX_STATION_NAME)) {
    station.name = std::move(*text);
  } else {
    good = false;
  }
  const auto rules = value.find("rules");
  if (rules == value.end()) {
    // A station without rules takes only the lines routed to it as unrouted.
  } else if (check.list_within(*rules, at(loc, "rules"), MAX_STATION_RULES)) {
    for (std::size_t i = 0; i < rules->size(); ++i) {
      // The loop goes on after a bad rule, so that the problems of later rules are found as well.
      auto rule = read_rule((*rules)[i], at(at(loc, "rules"), i), check);
      if (rule) {
        station.rules.push_back(std::move(*rule));
      } else {
        good = false;
      }
    }
  } else {
    good = false;
  }
  if (!good) return std::nullopt;
  return station;
}

}  // namespace

// Gives either a full document with no problems or an empty document with at least one. Callers
// must look at the problems first, since an empty document can also be a valid one with no
// stations.
StationsReading read_stations_document(const Json& body) {
  Checker check;
  StationsReading reading;
  const OrderedJson root = OrderedJson::array({"body"});
  if (!body.is_object()) {
    check.add("model_attributes_type", root,
              "Input should be a valid dictionary or object to extract fields from",
              OrderedJson(body));
    reading.problems = std::move(check.problems);
    return reading;
  }
  const auto stations = body.find("stations");
  std::vector<std::string> ids;  // of every station whose id was read
  if (stations == body.end()) {
    check.missing(at(root, "stations"));
  } else if (check.list_within(*stations, at(root, "stations"), MAX_STATIONS)) {
    std::set<std::string> seen;
    for (std::size_t i = 0; i < stations->size(); ++i) {
      const OrderedJson loc = at(at(root, "stations"), i);
      auto station = read_station((*stations)[i], loc, check);
      if (!station) continue;
      // The first station keeps the id and the later one is reported at its own index. Only
      // stations that were read without a problem take part in this comparison.
      if (!seen.insert(station->id).second) {
        check.add("value_error", at(loc, "id"),
                  "Value error, two stations have the id '" + station->id + "'",
                  OrderedJson(station->id), {{"error", "duplicate id"}});
        continue;
      }
      ids.push_back(station->id);
      reading.document.stations.push_back(std::move(*station));
    }
  }
  if (const auto unrouted = body.find("unrouted"); unrouted != body.end()) {
    // "unrouted" may name only a station accepted above, so the stations have to be read first. If
    // the station it names was itself rejected, this adds a second problem for the same cause.
    std::vector<std::string> allowed{std::string{UNROUTED_ALL}};
    allowed.insert(allowed.end(), ids.begin(), ids.end());
    const bool known = unrouted->is_string() &&
                       std::find(allowed.begin(), allowed.end(),
                                 unrouted->get_ref<const std::string&>()) != allowed.end();
    if (!known) {
      check.add("literal_error", at(root, "unrouted"),
                "Input should be " + expected_text(allowed), OrderedJson(*unrouted),
                {{"expected", expected_text(allowed)}});
    } else {
      reading.document.unrouted = unrouted->get<std::string>();
    }
  }
  if (const auto auto_complete = body.find("auto_complete"); auto_complete != body.end()) {
    if (!auto_complete->is_boolean()) {
      check.wrong_type(at(root, "auto_complete"), *auto_complete, "bool_type", "boolean");
    } else {
      reading.document.auto_complete = auto_complete->get<bool>();
    }
  }
  reading.problems = std::move(check.problems);
  // A partly read document must not reach a router, where the dropped stations would silently lose
  // their lines.
  if (!reading.problems.empty()) reading.document = {};
  return reading;
}

// Writes the same keys that read_stations_document takes, so the result can be read back. Used
// both for the file and for the reply; "rules" is written even when it is empty.
OrderedJson stations_document_json(const StationsDocument& document) {
  OrderedJson stations = OrderedJson::array();
  for (const Station& station : document.stations) {
    OrderedJson rules = OrderedJson::array();
    for (const StationRule& rule : station.rules) {
      OrderedJson entry;
      entry["match"] = rule_match_name(rule.match);
      entry["value"] = rule.value;
      rules.push_back(std::move(entry));
    }
    OrderedJson entry;
    entry["id"] = station.id;
    entry["name"] = station.name;
    entry["rules"] = std::move(rules);
    stations.push_back(std::move(entry));
  }
  OrderedJson out;
  out["stations"] = std::move(stations);
  out["unrouted"] = document.unrouted;
  out["auto_complete"] = document.auto_complete;
  return out;
}

// Adds to the document how fresh the catalog is. With no catalog, "available" is false and
// "refreshed_at" is null, so the keys are there in either case.
OrderedJson stations_reply_json(const StationsDocument& document, const CatalogFacts* catalog) {
  OrderedJson out = stations_document_json(document);
  OrderedJson facts;
  facts["available"] = catalog != nullptr && catalog->available();
  const auto refreshed = catalog != nullptr ? catalog->refreshed_at() : std::nullopt;
  facts["refreshed_at"] = refreshed ? OrderedJson(*refreshed) : OrderedJson(nullptr);
  out["catalog"] = std::move(facts);
  return out;
}

// ---- What routing reads of an order ----

namespace {

std::string text_or_empty(JsonValue value) {
  if (const auto text = json_string(value)) return std::string{*text};
  return {};
}

}  // namespace

// Copies what routing needs out of the parsed order, so the facts can be kept after the JSON is
// gone. Fields that are absent or of another type become empty and are not errors.
TicketFacts ticket_facts(const SquareOrder& order) {
  TicketFacts facts;
  facts.fulfillment = square_fulfillment_method(order.json);
  if (const auto source = json_string(json_member(json_member(order.json, "source"), "name"))) {
    facts.source = std::string{*source};
  }
  const JsonValue lines = json_member(order.json, "line_items");
  // Fulfillment and source are already set here, so an order without a list of lines still returns
  // them.
  if (!lines.is_array()) return facts;
  for (JsonValue line : simdjson::dom::array(lines)) {
    LineFacts fact;
    fact.uid = text_or_empty(json_member(line, "uid"));
    // An id given as a whole number is taken as its text. If the id stays empty, progress leaves
    // the line out, though it is still routed.
    if (fact.uid.empty()) {
      const JsonValue uid = json_member(line, "uid");
      if (uid.is_int64() || uid.is_uint64()) fact.uid = json_value_number_text(uid);
    }
    fact.name = text_or_empty(json_member(line, "name"));
    if (fact.name.empty()) fact.name = "Item";
    const JsonValue modifiers = json_member(line, "modifiers");
    if (modifiers.is_array()) {
      for (JsonValue modifier : simdjson::dom::array(modifiers)) {
        const std::string name{trim_white_space(text_or_empty(json_member(modifier, "name")))};
        if (!name.empty()) fact.modifiers.push_back(name);
      }
    }
    fact.variation_id = text_or_empty(json_member(line, "catalog_object_id"));
    facts.lines.push_back(std::move(fact));
  }
  return facts;
}

// ---- Routing ----

namespace {

// Bound on the texts remembered by TextRules::match. Names and modifiers come from orders and may
// vary without end, so the memory must not grow with them.
constexpr std::size_t SEEN_BOUND = 4096;

// Gives one piece more than there are stars, and pieces may be empty: "*latte*" gives "", "latte",
// "" and "ab*" gives "ab", "". An empty first or last piece leaves that end of the text open.
std::vector<std::string> pattern_pieces(std::string_view folded) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t star = folded.find('*', start);
    pieces.emplace_back(folded.substr(start, star == std::string_view::npos ? star : star - start));
    if (star == std::string_view::npos) break;
    start = star + 1;
  }
  return pieces;
}

// The whole text against pieces split at '*': the first is a prefix, the
// last a suffix, the others in order between (leftmost first is enough).
bool glob_matches(const std::vector<std::string>& pieces, std::string_view text) {
  const std::string& first = pieces.front();
  const std::string& last = pieces.back();
  if (text.size() < first.size() || text.substr(0, first.size()) != first) return false;
  std::size_t pos = first.size();
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    const std::size_t found = text.find(pieces[i], pos);
    if (found == std::string_view::npos) return false;
    pos = found + pieces[i].size();
  }
  // Checks that the suffix fits in what is left, so it cannot reuse characters already matched.
  // For "ab*ba" and the text "aba", pos is 2 and one character is left, less than the two needed,
  // so there is no match.
  return text.size() - pos >= last.size() &&
         text.substr(text.size() - last.size()) == last;
}

// Both the rules and the texts of orders pass through here. If only one side did, a difference in
// case or outer spaces would keep them from meeting.
std::string folded_trimmed(std::string_view text) { return fold_case(trim_white_space(text)); }

}  // namespace

// Returns the stations whose rules fit one text: the exact table first, then each wildcard, with
// the result remembered. Safe to repeat, because the rules do not change after the router is built
// and the same text gives the same mask.
StationMask StationRouter::TextRules::match(std::string_view text) const {
  const std::string folded = folded_trimmed(text);
  StationMask mask = 0;
  if (const auto it = exact.find(folded); it != exact.end()) mask = it->second;
  if (wildcards.empty()) return mask;
  {
    const std::lock_guard hold{seen_lock};
    // The remembered mask already includes the exact matches, so it is returned as it is.
    if (const auto it = seen.find(folded); it != seen.end()) return it->second;
  }
  for (const Pattern& pattern : wildcards) {
    // A pattern is tried only if it could add a station. With mask 0b011, a pattern for stations
    // 0b001 is skipped and one for 0b101 is tried.
    if ((mask & pattern.stations) != pattern.stations && glob_matches(pattern.pieces, folded)) {
      mask |= pattern.stations;
    }
  }
  // The lock is not held while matching. Two threads may therefore work out the same text at once;
  // both get the same mask, and emplace leaves the first entry in place.
  const std::lock_guard hold{seen_lock};
  if (seen.size() >= SEEN_BOUND) seen.clear();
  seen.emplace(folded, mask);
  return mask;
}

// Builds the tables once, and route and progress only read them. Rules of several stations with
// the same text share one entry whose mask has a bit for each of them.
StationRouter::StationRouter(StationsDocument document) : document_(std::move(document)) {
  uses_catalog_ = stations_use_catalog(document_);
  // Maps a folded wildcard text to its place in the wildcards list, so a pattern used by stations
  // 0 and 2 is stored once with mask 0b101 and matched once per text. Needed only while building.
  std::unordered_map<std::string, std::size_t> name_patterns;
  std::unordered_map<std::string, std::size_t> modifier_patterns;
  // The document is not checked here, so the loop itself stops at MAX_STATIONS; stations past it
  // get no bit and no lines.
  for (std::size_t s = 0; s < document_.stations.size() && s < MAX_STATIONS; ++s) {
    const Station& station = document_.stations[s];
    const StationMask bit = StationMask{1} << s;
    all_ |= bit;
    if (station.id == document_.unrouted) unrouted_ = bit;
    for (const StationRule& rule : station.rules) {
      if (rule.match == RuleMatch::name || rule.match == RuleMatch::modifier) {
        TextRules& rules = rule.match == RuleMatch::name ? names_ : modifiers_;
        auto& patterns = rule.match == RuleMatch::name ? name_patterns : modifier_patterns;
        std::string folded = folded_trimmed(rule.value);
        if (folded.find('*') == std::string::npos) {
          rules.exact[folded] |= bit;
        } else if (const auto it = patterns.find(folded); it != patterns.end()) {
          rules.wildcards[it->second].stations |= bit;
        } else {
          // The size must be taken before push_back, since it is the index the new pattern is
          // about to get.
          patterns.emplace(folded, rules.wildcards.size());
          rules.wildcards.push_back({pattern_pieces(folded), bit});
        }
      } else {
        // Ids and labels are compared exactly, as given.
        by_value_[static_cast<std::size_t>(rule.match)][rule.value] |= bit;
      }
    }
  }
  // Has to come after the loop, when all_ holds the bit of every station.
  if (document_.unrouted == UNROUTED_ALL) unrouted_ = all_;
}

std::optional<std::size_t> StationRouter::station_index(std::string_view id) const {
  for (std::size_t s = 0; s < document_.stations.size(); ++s) {
    if (document_.stations[s].id == id) return s;
  }
  return std::nullopt;
}

// Returns one route per line in the ticket's order; progress and preview rely on routes[i]
// belonging to lines[i]. Rules add up: a line goes to each station with a rule that fits, and no
// rule takes a line away from another station.
std::vector<LineRoute> StationRouter::route(const TicketFacts& ticket,
                                            const CatalogFacts* catalog) const {
  const auto lookup = [this](RuleMatch match, std::string_view value) -> StationMask {
    const auto& index = by_value_[static_cast<std::size_t>(match)];
    if (index.empty()) return 0;
    const auto it = index.find(std::string{value});
    return it == index.end() ? 0 : it->second;
  };
  // Fulfillment and source belong to the whole order, so their stations get every line. When one
  // of them fits, no line of that order is unrouted.
  StationMask ticket_wide = 0;
  if (ticket.fulfillment) ticket_wide |= lookup(RuleMatch::fulfillment, *ticket.fulfillment);
  if (ticket.source) ticket_wide |= lookup(RuleMatch::source, *ticket.source);
  // Without a ready catalog, item and category rules match nothing, and a line that depends on
  // them alone goes where unrouted lines go.
  const bool ask_catalog = uses_catalog_ && catalog != nullptr && catalog->available();
  std::vector<LineRoute> routes;
  routes.reserve(ticket.lines.size());
  for (const LineFacts& line : ticket.lines) {
    StationMask mask = ticket_wide;
    if (!line.variation_id.empty()) {
      mask |= lookup(RuleMatch::variation, line.variation_id);
      if (ask_catalog) {
        if (const auto variation = catalog->variation(line.variation_id)) {
          mask |= lookup(RuleMatch::item, variation->item_id);
          for (const std::string& category : variation->category_ids) {
            mask |= lookup(RuleMatch::category, category);
          }
        }
      }
    }
    if (!names_.exact.empty() || !names_.wildcards.empty()) mask |= names_.match(line.name);
    if (!modifiers_.exact.empty() || !modifiers_.wildcards.empty()) {
      for (const std::string& modifier : line.modifiers) mask |= modifiers_.match(modifier);
    }
    LineRoute route;
    route.stations = mask & all_;
    // With no stations at all, lines keep an empty mask and are not marked unrouted, as there is
    // nowhere to send them.
    if (route.stations == 0 && all_ != 0) {
      route.unrouted = true;
      route.stations = unrouted_;
    }
    routes.push_back(route);
  }
  return routes;
}

namespace {

// Whether the line was completed by itself, by its entry under the line id in the item statuses.
// Entries of another shape count as not completed.
bool completed_entry(const Json& entries, const std::string& key) {
  if (!entries.is_object() || key.empty()) return false;
  const auto it = entries.find(key);
  if (it == entries.end() || !it->is_object()) return false;
  const auto status = it->find("status");
  return status != it->end() && status->is_string() && *status == "completed";
}

// The finished station's record: its item ids and when.
const Json* finished_record(const Json& station_done, const std::string& id) {
  if (!station_done.is_object()) return nullptr;
  const auto it = station_done.find(id);
  return it != station_done.end() && it->is_object() ? &*it : nullptr;
}

bool lists(const Json* record, const std::string& uid) {
  if (record == nullptr || uid.empty()) return false;
  const auto ids = record->find("item_ids");
  if (ids == record->end() || !ids->is_array()) return false;
  return std::any_of(ids->begin(), ids->end(), [&](const Json& id) { return id == uid; });
}

}  // namespace

// A line is done for a station if the station's finished record lists it or if the line was
// completed by itself. The first counts only for that station, the second for every station that
// has the line.
std::vector<StationProgress> StationRouter::progress(const TicketFacts& ticket,
                                                     const std::vector<LineRoute>& routes,
                                                     const Json& item_statuses,
                                                     const Json& station_done) const {
  std::vector<StationProgress> out;
  for (std::size_t s = 0; s < document_.stations.size() && s < MAX_STATIONS; ++s) {
    const StationMask bit = StationMask{1} << s;
    const std::string& id = document_.stations[s].id;
    const Json* record = finished_record(station_done, id);
    StationProgress progress;
    progress.station = s;
    std::string latest;  // the newest time of a line done by itself
    for (std::size_t i = 0; i < routes.size() && i < ticket.lines.size(); ++i) {
      // A line without an id can be marked by nobody, so it counts for no station.
      const std::string& uid = ticket.lines[i].uid;
      if ((routes[i].stations & bit) == 0 || uid.empty()) continue;
      ++progress.total;
      // The record is asked first, so a line found in both places is counted once, and its own
      // time is then not used.
      if (lists(record, uid)) {
        ++progress.done;
      } else if (completed_entry(item_statuses, uid)) {
        ++progress.done;
        const Json& at = item_statuses[uid];
        if (const auto t = at.find("updated_at"); t != at.end() && t->is_string()) {
          // The times are compared as text, which gives the newest one only if they share a format
          // that sorts by time.
          latest = std::max(latest, t->get<std::string>());
        }
      }
    }
    // Stations without a countable line are left out, so a place in the result is not a station
    // index; use the station field for that.
    if (progress.total == 0) continue;
    // A station has a finishing time only once all its lines are done. It is the newest of the
    // record's time and the times of lines completed by themselves; if none was found, done_at
    // stays unset.
    if (progress.done == progress.total) {
      if (record != nullptr) {
        if (const auto t = record->find("done_at"); t != record->end() && t->is_string()) {
          latest = std::max(latest, t->get<std::string>());
        }
      }
      if (!latest.empty()) progress.done_at = latest;
    }
    out.push_back(std::move(progress));
  }
  return out;
}

// ---- The file ----

namespace {

// The file's document; none when there is no file. A file that is no valid
// stations document is kept beside it, so the next save loses none of it.
StationsDocument load_stations(const fs::path& file) {
  std::error_code error;
  // With the error code, exists does not throw; a path that cannot be checked gives false and is
  // treated as no file.
  if (!fs::exists(file, error)) return {};
  const std::optional<Json> stored = files::read_local_json(file);
  if (stored) {
    StationsReading reading = read_stations_document(*stored);
    // A member of a local object is not moved on return by itself, so without std::move the
    // document would be copied.
    if (reading.problems.empty()) return std::move(reading.document);
  }
  try {
    const fs::path aside = files::move_aside(file, "broken-" + utc_file_stamp());
    log::warning("the stations file " + file.string() +
                 " is not a stations document; moved aside to " + aside.string() +
                 ", and every screen shows every line");
  } catch (const fs::filesystem_error& e) {
    // Failing to move the file must not stop the kitchen from starting, so it is logged and the
    // empty document is used all the same.
    log::warning("the stations file " + file.string() +
                 " is not a stations document and cannot be moved aside (" + e.what() +
                 "); every screen shows every line");
  }
  return {};
}

}  // namespace

KitchenStations::KitchenStations(fs::path file, std::shared_ptr<CatalogFacts> catalog)
    : file_(std::move(file)), catalog_(std::move(catalog)) {
  std::error_code error;
  kept_ = !file_.empty() && fs::exists(file_, error);
  router_ = std::make_shared<const StationRouter>(kept_ ? load_stations(file_) : StationsDocument{});
}

// Hands out a shared snapshot. A save puts another router in its place but does not alter this
// one, so take it once and use it for a whole piece of work, or indexes and masks may come from
// two different documents.
std::shared_ptr<const StationRouter> KitchenStations::router() const {
  const std::lock_guard hold{lock_};
  return router_;
}

bool KitchenStations::kept() const {
  const std::lock_guard hold{lock_};
  return kept_;
}

// Does not check the document. One that read_stations_document would refuse is written all the
// same, then set aside at the next start.
void KitchenStations::save(const StationsDocument& document) {
  // The text and the router are made before the lock is taken, so readers wait only for the write
  // and the swap.
  const std::string text = files::local_file_text(stations_document_json(document));
  auto router = std::make_shared<const StationRouter>(document);
  const std::lock_guard hold{lock_};
  // The file is written first: if this throws, the old router and kept_ stay as they were. Writing
  // under the lock also keeps two saves from leaving one document in the file and the other in
  // use.
  save_kitchen_file(file_, text, "stations");
  router_ = std::move(router);
  kept_ = true;
}

namespace {
constexpr std::size_t KNOWN_BOUND = 2000;  // orders; a listing holds at most 100
}  // namespace

// Takes in one listing of orders. The facts are gathered without the lock and then stored under
// it, each replacing what was known of the same order.
void KitchenStations::seen(const SquareOrders& orders) {
  // Kept with no stations too: the settings page previews a document
  // before it is saved.
  const std::shared_ptr<const StationRouter> router = this->router();
  std::vector<std::pair<std::string, Known>> facts;
  facts.reserve(orders.size());
  std::vector<std::string> variations;
  std::set<std::string_view> listed;
  for (const SquareOrder& order : orders) {
    const std::string id = square_order_id(order.json);
    if (id.empty()) continue;
    // The size is read before the entry is added, so it is the order's place in this listing,
    // counted from 0 over the orders that have an id.
    facts.emplace_back(kds_order_id(id),
                       Known{square_ticket_name(order), ticket_facts(order), 0, facts.size()});
  }
  if (router->uses_catalog() && catalog_) {
    for (const auto& [id, known] : facts) {
      for (const LineFacts& line : known.facts.lines) {
        // The set holds views into the facts, which must not change while it is in use. The list
        // holds copies, because the facts are moved away below.
        if (!line.variation_id.empty() && listed.insert(line.variation_id).second) {
          variations.push_back(line.variation_id);
        }
      }
    }
  }
  {
    const std::lock_guard hold{lock_};
    ++polls_;
    for (auto& [id, known] : facts) {
      known.seen = polls_;
      known_[id] = std::move(known);
    }
    if (known_.size() > KNOWN_BOUND) {
      // The orders seen longest ago go first.
      std::vector<std::uint64_t> ages;
      ages.reserve(known_.size());
      for (const auto& [id, known] : known_) ages.push_back(known.seen);
      std::nth_element(ages.begin(), ages.begin() + static_cast<std::ptrdiff_t>(KNOWN_BOUND / 2),
                       ages.end(), std::greater<>());
      // Cuts back to about half the bound, so this does not run on every poll. With 21 polls of
      // 100 different orders each, 2100 are known; the age at index 1000 is poll 11, so polls 11
      // to 21 stay, 1100 orders. Orders of the same poll are kept or dropped together.
      const std::uint64_t keep_from = ages[KNOWN_BOUND / 2];
      std::erase_if(known_, [keep_from](const auto& entry) { return entry.second.seen < keep_from; });
    }
  }
  // Called after the lock is released, so the catalog's work holds up nobody who wants the router.
  // The list is filled only when there is a catalog, so the pointer needs no second check.
  if (!variations.empty()) catalog_->variations_seen(variations);
}

std::optional<TicketFacts> KitchenStations::facts_of(const std::string& order_id) const {
  const std::lock_guard hold{lock_};
  const auto it = known_.find(order_id);
  if (it == known_.end()) return std::nullopt;
  return it->second.facts;
}

// Turns a mask back into ids, in the document's order: 0b101 gives the ids of the first and third
// stations. The mask must come from this same router.
std::vector<std::string> StationRouter::station_ids(StationMask stations) const {
  std::vector<std::string> ids;
  for (std::size_t s = 0; s < document_.stations.size(); ++s) {
    if ((stations >> s) & 1U) ids.push_back(document_.stations[s].id);
  }
  return ids;
}

std::vector<SeenTicket> KitchenStations::newest(std::size_t count) const {
  std::vector<SeenTicket> out;
  const std::lock_guard hold{lock_};
  // Pointers avoid copying each known order just to sort them. They point into known_, so the lock
  // has to be held until the chosen ones are copied out.
  std::vector<std::pair<const std::string*, const Known*>> order;
  order.reserve(known_.size());
  for (const auto& [id, known] : known_) order.emplace_back(&id, &known);
  // The latest poll comes first, and within a poll the listing's own order is kept: poll 7 place
  // 0, then poll 7 place 1, then poll 6 place 0.
  const auto newer = [](const auto& a, const auto& b) {
    if (a.second->seen != b.second->seen) return a.second->seen > b.second->seen;
    return a.second->place < b.second->place;
  };
  const std::size_t kept = std::min(count, order.size());
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kept), order.end(),
                    newer);
  out.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) {
    out.push_back(SeenTicket{*order[i].first, order[i].second->name, order[i].second->facts});
  }
  return out;
}

// Routes the newest known orders by a document that need not be saved, through a router of its
// own; the one in use is not touched.
std::vector<PreviewTicket> KitchenStations::preview(const StationsDocument& document,
                                                    std::size_t count) const {
  const StationRouter router{document};
  const std::vector<SeenTicket> tickets = newest(count);
  std::vector<PreviewTicket> out;
  out.reserve(tickets.size());
  std::vector<std::string> variations;
  std::set<std::string_view> listed;
  for (const SeenTicket& ticket : tickets) {
    const std::vector<LineRoute> routes = router.route(ticket.facts, catalog_.get());
    PreviewTicket shown{ticket.order_id, ticket.name, {}};
    for (std::size_t i = 0; i < routes.size(); ++i) {
      const LineFacts& line = ticket.facts.lines[i];
      shown.lines.push_back(PreviewLine{line.uid, line.name, router.station_ids(routes[i].stations),
                                        routes[i].unrouted});
      // The draft may use the catalog where the saved document does not, in which case seen passed
      // no ids on. They are handed over here, after routing, so this preview still shows what the
      // catalog knew before.
      if (router.uses_catalog() && !line.variation_id.empty() &&
          listed.insert(line.variation_id).second) {
        variations.push_back(line.variation_id);
      }
    }
    out.push_back(std::move(shown));
  }
  if (catalog_ && !variations.empty()) catalog_->variations_seen(variations);
  return out;
}

}  // namespace mirevo
