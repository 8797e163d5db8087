// Stations: which screens of the kitchen make which lines. The kitchen's one
// stations document (kept in kds_stations.json) lists the stations, each
// with its rules; a line goes to every station with a rule that matches it,
// and a line no rule matches goes to the document's `unrouted` choice, so no
// line is ever lost between stations. Routing reads the Square order alone
// wherever it can; only item and category rules ask the catalog, and never
// wait on Square for it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/catalog_facts.h"
#include "square/orders.h"

namespace mirevo {

enum class RuleMatch { variation, item, category, name, modifier, fulfillment, source };
inline constexpr std::array<std::string_view, 7> RULE_MATCHES{
    "variation", "item", "category", "name", "modifier", "fulfillment", "source"};
[[nodiscard]] std::string_view rule_match_name(RuleMatch match);

struct StationRule {
  RuleMatch match = RuleMatch::name;
  std::string value;
};

struct Station {
  std::string id;
  std::string name;
  std::vector<StationRule> rules;
};

inline constexpr std::string_view UNROUTED_ALL = "all";
inline constexpr std::size_t MAX_STATIONS = 16;
inline constexpr std::size_t MAX_STATION_RULES = 200;
inline constexpr std::size_t MAX_STATION_NAME = 40;
inline constexpr std::size_t MAX_RULE_VALUE = 200;
inline constexpr std::string_view STATION_ID_PATTERN = "^[a-z0-9][a-z0-9-]{0,31}$";

struct StationsDocument {
  std::vector<Station> stations;
  std::string unrouted{UNROUTED_ALL};  // "all", or the id of one station
  bool auto_complete = false;          // a ticket is completed once every station on it is done
};

// True when a rule needs the catalog (item or category).
[[nodiscard]] bool stations_use_catalog(const StationsDocument& document);

// One refusal of a stations document: the shape of a 422 detail entry.
struct StationsProblem {
  std::string type;
  nlohmann::ordered_json loc;  // below "body", e.g. ["body", "stations", 0, "id"]
  std::string msg;
  std::optional<nlohmann::ordered_json> input;
  nlohmann::ordered_json ctx = nullptr;
};

// The document a PUT gives or the file holds, checked by every rule: the
// document, or every problem found (none then taken). A missing `unrouted`
// or `auto_complete` takes its default; a missing `stations` is refused;
// `catalog` and unknown members are ignored.
struct StationsReading {
  StationsDocument document;
  std::vector<StationsProblem> problems;
};
[[nodiscard]] StationsReading read_stations_document(const nlohmann::json& body);

// The document as stored and answered: stations, unrouted, auto_complete.
[[nodiscard]] nlohmann::ordered_json stations_document_json(const StationsDocument& document);
// The same with `catalog`: {"available", "refreshed_at"} (no catalog: not available).
[[nodiscard]] nlohmann::ordered_json stations_reply_json(const StationsDocument& document,
                                                         const CatalogFacts* catalog);

// What routing reads of one line.
struct LineFacts {
  std::string uid;                     // the key of its state entry; "" for none
  std::string name;                    // as the ticket shows it ("Item" for none)
  std::vector<std::string> modifiers;  // the names, trimmed, the empty ones left out
  std::string variation_id;            // catalog_object_id; "" for a custom amount
};

// What routing reads of one order: the ticket's fulfilment label, the
// order's source.name, and the lines in their order.
struct TicketFacts {
  std::optional<std::string> fulfillment;
  std::optional<std::string> source;
  std::vector<LineFacts> lines;
};
[[nodiscard]] TicketFacts ticket_facts(const SquareOrder& order);

// A set of stations by their places in the document (at most 16).
using StationMask = std::uint32_t;

struct LineRoute {
  StationMask stations = 0;  // never empty while there are stations
  bool unrouted = false;     // no rule matched
};

// How far a station is on one ticket.
struct StationProgress {
  std::size_t station = 0;           // its place in the document
  std::size_t done = 0;              // its lines it has finished or that are done by themselves
  std::size_t total = 0;             // its lines on the ticket
  std::optional<std::string> done_at;  // when it finished them all; none while it has not
};

// A stations document made ready to route: its patterns folded and its
// values indexed, so a line costs a few lookups whatever the rule count.
// Immutable once made; shared by every listing. Name and modifier matches are
// remembered per text (a kitchen's menu repeats), up to a bound.
class StationRouter {
 public:
  explicit StationRouter(StationsDocument document);
  StationRouter(const StationRouter&) = delete;
  StationRouter& operator=(const StationRouter&) = delete;

  [[nodiscard]] const StationsDocument& document() const noexcept { return document_; }
  [[nodiscard]] bool has_stations() const noexcept { return !document_.stations.empty(); }
  [[nodiscard]] bool uses_catalog() const noexcept { return uses_catalog_; }
  [[nodiscard]] std::optional<std::size_t> station_index(std::string_view id) const;
  // The ids of a set of stations, in the document's order.
  [[nodiscard]] std::vector<std::string> station_ids(StationMask stations) const;

  // Every line of the ticket; `catalog` may be null (item and category
  // rules then match nothing, as they do while it is not available).
  [[nodiscard]] std::vector<LineRoute> route(const TicketFacts& ticket,
                                             const CatalogFacts* catalog) const;

  // Each station that has lines on the ticket, in the document's order.
  // A line counts as done for a station when the station has finished it
  // (`station_done`, the order entry's record of finished stations) or when
  // it is done by itself (`item_statuses`).
  [[nodiscard]] std::vector<StationProgress> progress(const TicketFacts& ticket,
                                                      const std::vector<LineRoute>& routes,
                                                      const nlohmann::json& item_statuses,
                                                      const nlohmann::json& station_done) const;

 private:
  struct Pattern {
    std::vector<std::string> pieces;  // the folded text split at '*'
    StationMask stations = 0;
  };
  struct TextRules {
    std::unordered_map<std::string, StationMask> exact;  // folded, no '*'
    std::vector<Pattern> wildcards;
    mutable std::mutex seen_lock;
    mutable std::unordered_map<std::string, StationMask> seen;  // folded text → its match
    [[nodiscard]] StationMask match(std::string_view text) const;
  };

  StationsDocument document_;
  bool uses_catalog_ = false;
  StationMask all_ = 0;
  StationMask unrouted_ = 0;
  std::unordered_map<std::string, StationMask> by_value_[7];  // exact-valued kinds by RuleMatch
  TextRules names_;
  TextRules modifiers_;
};

// A listing's routing: the router in force and the catalog it asks. A null
// router, or one without stations, leaves every ticket as it has always been.
struct TicketRouting {
  std::shared_ptr<const StationRouter> router;
  const CatalogFacts* catalog = nullptr;
  [[nodiscard]] bool active() const noexcept { return router && router->has_stations(); }
};

// One order the kitchen has seen: the ticket's id and name, and what
// routing read of it.
struct SeenTicket {
  std::string order_id;
  std::string name;
  TicketFacts facts;
};

// Where one line of a preview goes: the stations' ids in the document's order.
struct PreviewLine {
  std::string uid;
  std::string name;
  std::vector<std::string> stations;
  bool unrouted = false;
};
struct PreviewTicket {
  std::string order_id;
  std::string name;
  std::vector<PreviewLine> lines;
};

// The kitchen's stations: the document in kds_stations.json and the router
// made from it, kept in memory (the file is read once, at start, and
// replaced in one step on every save), the catalog item and category rules
// ask, and what routing read of the orders the kitchen has seen lately, so a
// station's finish needs no call to Square.
class KitchenStations {
 public:
  // `catalog` may be null: item and category rules then match nothing.
  KitchenStations(std::filesystem::path file, std::shared_ptr<CatalogFacts> catalog);
  KitchenStations(const KitchenStations&) = delete;
  KitchenStations& operator=(const KitchenStations&) = delete;

  [[nodiscard]] std::shared_ptr<const StationRouter> router() const;
  [[nodiscard]] TicketRouting routing() const { return {router(), catalog_.get()}; }
  [[nodiscard]] const CatalogFacts* catalog() const noexcept { return catalog_.get(); }
  // Whether the kitchen keeps a stations document (the file was there at
  // start, or one was saved since).
  [[nodiscard]] bool kept() const;
  // Saved durably, then in force. Throws ServiceError (kind save); the file
  // and the router then stay as they were.
  void save(const StationsDocument& document);

  // The orders of a poll or a listing: what routing reads of each is kept
  // (for the newest orders, up to a bound), and with an item or category
  // rule the catalog is told which variations they use.
  void seen(const SquareOrders& orders);
  [[nodiscard]] std::optional<TicketFacts> facts_of(const std::string& order_id) const;
  // The newest `count` orders seen, newest first: the latest poll's orders
  // in Square's order, then the poll's before.
  [[nodiscard]] std::vector<SeenTicket> newest(std::size_t count) const;
  // Where the newest `count` orders' lines would go under `document`, with
  // this kitchen's catalog; nothing is saved. With an item or category rule
  // the catalog is told the variations, so a later preview knows them.
  [[nodiscard]] std::vector<PreviewTicket> preview(const StationsDocument& document,
                                                   std::size_t count) const;

 private:
  struct Known {
    std::string name;
    TicketFacts facts;
    std::uint64_t seen = 0;  // when, in polls
    std::size_t place = 0;   // its place in that poll (0: newest)
  };

  std::filesystem::path file_;
  std::shared_ptr<CatalogFacts> catalog_;
  mutable std::mutex lock_;
  std::shared_ptr<const StationRouter> router_;
  bool kept_ = false;
  std::unordered_map<std::string, Known> known_;
  std::uint64_t polls_ = 0;
};

}  // namespace mirevo
