// Routing lines to stations: a table of rule kinds over one order (with a
// small catalog), case folding, and a randomised check over generated menus
// and rules that no line is ever lost and that the indexed router gives what
// trying every rule of every station gives. The routes and the file are
// tested through the running service in tests/service/kds_stations_test.cpp.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "kds/stations.h"
#include "support/service_fixture.h"
#include "support/square_orders.h"
#include "text/unicode.h"

namespace mirevo::test {
namespace {
using Json = nlohmann::json;

// A catalog that knows a few variations, and whether it may be read at all.
class FakeCatalog final : public CatalogFacts {
 public:
  // Only available() reports this. variation() goes on answering from known, so a router that
  // forgot to ask available() would still match catalog rules and be found out.
  bool readable = true;
  // std::less<> lets find take a string_view without building a string for each lookup.
  std::map<std::string, CatalogVariation, std::less<>> known;
  // Grows with each call and is not cleared or freed of duplicates, so a test sees all that was
  // told, in order.
  std::vector<std::string> seen;

  [[nodiscard]] bool available() const override { return readable; }
  [[nodiscard]] std::optional<std::string> refreshed_at() const override { return std::nullopt; }
  [[nodiscard]] std::optional<CatalogVariation> variation(std::string_view id) const override {
    const auto it = known.find(id);
    if (it == known.end()) return std::nullopt;
    return it->second;
  }
  void variations_seen(const std::vector<std::string>& ids) override {
    seen.insert(seen.end(), ids.begin(), ids.end());
  }
};

FakeCatalog menu_catalog() {
  FakeCatalog catalog;
  // The burger is in two categories, so a category rule can be tested on the second one.
  // "V-UNKNOWN", used by the tests, has no entry here.
  catalog.known["V-BURGER"] = {"I-BURGER", {"CAT-GRILL", "CAT-KITCHEN-HOT"}};
  catalog.known["V-FRIES"] = {"I-FRIES", {"CAT-FRY"}};
  catalog.known["V-COLA"] = {"I-COLA", {"CAT-DRINKS"}};
  return catalog;
}

// An order of lines given as {name, catalog id, modifiers}.
struct Line {
  std::string name;
  std::string variation;  // "" for a custom amount
  std::vector<std::string> modifiers;
};

// Lines get the uids "l0", "l1" and so on by position. Members in extra are merged last and
// replace those of the same name, which is how a test gives an order another id than "o".
Json order_json(const std::vector<Line>& lines, const Json& extra = Json::object()) {
  Json order{{"id", "o"}, {"state", "OPEN"}, {"line_items", Json::array()}};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    Json line{{"uid", "l" + std::to_string(i)}, {"name", lines[i].name}, {"quantity", "1"}};
    if (!lines[i].variation.empty()) line["catalog_object_id"] = lines[i].variation;
    // The first push_back turns the missing member into an array, so a line without modifiers has
    // no such member at all.
    for (const std::string& m : lines[i].modifiers) line["modifiers"].push_back({{"name", m}});
    order["line_items"].push_back(std::move(line));
  }
  order.update(extra);
  return order;
}

StationsDocument document_of(const Json& body) {
  StationsReading reading = read_stations_document(body);
  // Only an expectation, because an assertion cannot be used in a function that returns a value.
  // The document is returned even if problems were found.
  EXPECT_TRUE(reading.problems.empty()) << body.dump();
  return std::move(reading.document);
}

// The ids of the stations of each line, "*" marking an unrouted line.
std::vector<std::string> routed(const StationsDocument& document, const Json& order,
                                const CatalogFacts* catalog) {
  const StationRouter router{document};
  const JsonDocument parsed = square_value(order);
  const TicketFacts facts = ticket_facts(square_order(parsed.root()));
  std::vector<std::string> out;
  for (const LineRoute& route : router.route(facts, catalog)) {
    std::string ids = route.unrouted ? "*" : "";
    for (std::size_t s = 0; s < document.stations.size(); ++s) {
      // Bit s of the mask stands for station s of the document. With grill, cold and bar, the mask
      // 011 gives "grill,cold", and an unrouted line with 111 gives "*grill,cold,bar". The comma
      // is left out before the first id, also when a "*" stands there.
      if ((route.stations >> s) & 1U) ids += (ids.empty() || ids == "*" ? "" : ",") + document.stations[s].id;
    }
    out.push_back(ids);
  }
  return out;
}

// The id serves as the name too. Without rules the station matches no line and is reached only by
// unrouted ones.
Json station(const std::string& id, Json rules = Json::array()) {
  return {{"id", id}, {"name", id}, {"rules", rules}};
}
Json rule(const std::string& match, const std::string& value) {
  return {{"match", match}, {"value", value}};
}

TEST(StationRouting, EachRuleKindSendsTheLinesItMatches) {
  const FakeCatalog catalog = menu_catalog();
  const std::vector<Line> menu{
      {"Classic Burger", "V-BURGER", {"Side Salad", "No onion"}},
      {"Fries", "V-FRIES", {}},
      {"Cola", "V-COLA", {}},
      {"Custom amount", "", {}},
      {"Mystery special", "V-UNKNOWN", {}},
  };
  const Json plain = order_json(menu);
  // Fulfilment and source belong to the whole order, so a rule on them matches all five lines or
  // none. The type "PICKUP" is matched under its label "PICK UP".
  const Json to_go = order_json(menu, {{"fulfillments", {{{"type", "PICKUP"}}}}, {"source", {{"name", "Kiosk"}}}});
  struct Case {
    const char* what;
    Json rules;  // of the one station "s"
    Json order;
    // "s" means that a rule matched the line. "*s" means that none did and the line still went to
    // the station, as an unrouted line does when the document names no station for it.
    std::vector<std::string> want;  // per line
  };
  // Names and modifiers are compared trimmed and without regard to case, and as a whole unless a
  // "*" is given. "c*a" takes "Cola" but not "Classic Burger" or "Custom amount", which start
  // alike but end otherwise. Fulfilment labels have to match exactly, so "pick up" finds nothing.
  const Case cases[] = {
      {"variation, no catalog needed", Json::array({rule("variation", "V-FRIES")}), plain, {"*s", "s", "*s", "*s", "*s"}},
      {"item by the variation's parent", Json::array({rule("item", "I-BURGER")}), plain, {"s", "*s", "*s", "*s", "*s"}},
      {"category, any of the item's", Json::array({rule("category", "CAT-KITCHEN-HOT")}), plain, {"s", "*s", "*s", "*s", "*s"}},
      {"name, whole and folded", Json::array({rule("name", "  classic BURGER ")}), plain, {"s", "*s", "*s", "*s", "*s"}},
      {"name, a part is not the whole", Json::array({rule("name", "burger")}), plain, {"*s", "*s", "*s", "*s", "*s"}},
      {"name, wildcards", Json::array({rule("name", "*BURG*"), rule("name", "c*a")}), plain, {"s", "*s", "s", "*s", "*s"}},
      {"modifier", Json::array({rule("modifier", "side salad")}), plain, {"s", "*s", "*s", "*s", "*s"}},
      {"fulfilment label, exact", Json::array({rule("fulfillment", "PICK UP")}), to_go, {"s", "s", "s", "s", "s"}},
      {"fulfilment label, other case", Json::array({rule("fulfillment", "pick up")}), to_go, {"*s", "*s", "*s", "*s", "*s"}},
      {"source name", Json::array({rule("source", "Kiosk")}), to_go, {"s", "s", "s", "s", "s"}},
      {"source name, absent", Json::array({rule("source", "Kiosk")}), plain, {"*s", "*s", "*s", "*s", "*s"}},
      {"a custom amount by its name", Json::array({rule("name", "custom*")}), plain, {"*s", "*s", "*s", "s", "*s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const StationsDocument document = document_of({{"stations", Json::array({station("s", c.rules)})}});
    EXPECT_EQ(routed(document, c.order, &catalog), c.want);
  }
}

TEST(StationRouting, SeveralStationsAndTheUnroutedChoice) {
  const FakeCatalog catalog = menu_catalog();
  const Json order = order_json({{"Classic Burger", "V-BURGER", {"Side Salad"}},
                                 {"Cola", "V-COLA", {}},
                                 {"Custom amount", "", {}}});
  const Json stations = Json::array({station("grill", Json::array({rule("category", "CAT-GRILL")})),
                         station("cold", Json::array({rule("modifier", "side salad")})),
                         station("bar", Json::array({rule("category", "CAT-DRINKS"), rule("name", "cola")}))});
  // One line to two stations; a line two rules of one station match goes there once.
  EXPECT_EQ(routed(document_of({{"stations", stations}}), order, &catalog),
            (std::vector<std::string>{"grill,cold", "bar", "*grill,cold,bar"}));
  // Naming a station for unrouted lines narrows them from all three stations to that one. Lines
  // that a rule matched are not affected.
  EXPECT_EQ(routed(document_of({{"stations", stations}, {"unrouted", "bar"}}), order, &catalog),
            (std::vector<std::string>{"grill,cold", "bar", "*bar"}));
}

TEST(StationRouting, CatalogRulesMatchNothingWithoutTheCatalog) {
  FakeCatalog catalog = menu_catalog();
  const Json order = order_json({{"Classic Burger", "V-BURGER", {}}, {"Special", "V-UNKNOWN", {}}});
  const StationsDocument document = document_of(
      {{"stations", Json::array({station("grill", Json::array({rule("item", "I-BURGER"),
                                                                 rule("variation", "V-UNKNOWN")})),
                                 station("bar")})},
       {"unrouted", "bar"}});
  // "V-UNKNOWN" has no catalog entry, but a variation rule compares the id on the line itself and
  // needs none.
  EXPECT_EQ(routed(document, order, &catalog), (std::vector<std::string>{"grill", "grill"}));
  catalog.readable = false;  // the account cannot read the catalog
  // Without the catalog the burger's item cannot be found, so its line falls to the station for
  // unrouted lines and is not lost. The variation rule goes on matching.
  EXPECT_EQ(routed(document, order, &catalog), (std::vector<std::string>{"*bar", "grill"}));
  // No catalog at all has to behave like one that cannot be read.
  EXPECT_EQ(routed(document, order, nullptr), (std::vector<std::string>{"*bar", "grill"}));
  // Decided by the rules: the document has an item rule, so the answer stays yes though the
  // catalog is unreadable at this point. A name rule alone does not need it.
  EXPECT_TRUE(stations_use_catalog(document));
  EXPECT_FALSE(stations_use_catalog(document_of({{"stations", Json::array({station("a", Json::array({rule("name", "x")}))})}})));
}

TEST(StationRouting, NoStationsRouteNothing) {
  const Json order = order_json({{"Burger", "V-BURGER", {}}});
  // The empty text means no station and no "*": with no stations set up, a line is not even marked
  // unrouted.
  EXPECT_EQ(routed(StationsDocument{}, order, nullptr), (std::vector<std::string>{""}));
}

TEST(CaseFolding, TextsThatDifferOnlyInCaseFoldAlike) {
  const std::pair<const char*, const char*> same[] = {
      {"CHEESEBURGER", "cheeseburger"},
      {"ÉCLAIR AU CAFÉ", "éclair au café"},
      {"ΣΊΣΥΦΟΣ", "σίσυφος"},
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ"},   // final sigma folds to sigma
      {"\u212A", "k"},           // the Kelvin sign
      {"\u1E9E", "\u00DF"},      // capital sharp s to ß (simple folding)
      {"ᏣᎳᎩ", "ꮳꮃꭹ"},             // Cherokee folds to its capitals
      {"ДОБРЫЙ", "добрый"},
      {"ǅ", "ǆ"},
  };
  for (const auto& [a, b] : same) {
    SCOPED_TRACE(a);
    EXPECT_EQ(fold_case(a), fold_case(b));
  }
  // Simple folding maps one character to one, so ß stays a single letter and does not become "ss".
  EXPECT_NE(fold_case("STRASSE"), fold_case("straße"));  // that takes full folding
  // The literal is split because "B" is a hex digit and would otherwise be read as part of the
  // \xFF escape.
  EXPECT_EQ(fold_case("a\xFF" "B"), "a\xFF" "b");       // bytes that are not UTF-8 stay
}

TEST(KitchenStations, APollTellsTheCatalogItsVariationsOnlyForCatalogRules) {
  const TempDir folder{"stations"};
  // The test keeps its own share of the catalog, so it can see what the stations told it.
  auto catalog = std::make_shared<FakeCatalog>(menu_catalog());
  KitchenStations stations{folder.path() / "kds_stations.json", catalog};
  // Both orders have the id "o" and so count as the ticket "square:o". The burger is in both, and
  // the custom amount has no variation.
  const SquareOrders orders = square_orders({order_json({{"Burger", "V-BURGER", {}}, {"Custom", "", {}}}),
                                             order_json({{"Burger", "V-BURGER", {}}, {"Cola", "V-COLA", {}}})});
  stations.seen(orders);
  EXPECT_TRUE(stations.facts_of("square:o")) << "kept without stations too, for a preview";
  EXPECT_TRUE(catalog->seen.empty());
  stations.save(document_of({{"stations", Json::array({station("a", Json::array({rule("name", "x")}))})}}));
  stations.seen(orders);
  // A name rule needs no catalog, so the poll after this save must tell it nothing either.
  EXPECT_TRUE(catalog->seen.empty());
  ASSERT_TRUE(stations.facts_of("square:o"));
  EXPECT_EQ(stations.facts_of("square:o")->lines.size(), 2U);
  stations.save(document_of({{"stations", Json::array({station("a", Json::array({rule("category", "C")}))})}}));
  stations.seen(orders);
  // Only the poll after the category rule was saved is told. The burger is named once although two
  // orders have it, and the custom amount adds nothing.
  EXPECT_EQ(catalog->seen, (std::vector<std::string>{"V-BURGER", "V-COLA"}));
}

TEST(KitchenStations, TheNewestAreTheLatestPollsInSquaresOrderAndAPreviewSavesNothing) {
  const TempDir folder{"stations"};
  auto catalog = std::make_shared<FakeCatalog>(menu_catalog());
  KitchenStations stations{folder.path() / "kds_stations.json", catalog};
  // Gives each order its own id in place of "o", and a ticket name such as "T-d" that the newest
  // ticket is checked by.
  const auto order = [](const char* id, const char* name, const char* variation) {
    return order_json({{name, variation, {}}}, {{"id", id}, {"ticket_name", std::string{"T-"} + id}});
  };
  stations.seen(square_orders({order("c", "Cola", "V-COLA"), order("b", "Burger", "V-BURGER")}));
  // A later poll sees "b" again, and "d": they are newer than "c".
  stations.seen(square_orders({order("d", "Fries", "V-FRIES"), order("b", "Burger", "V-BURGER")}));
  std::vector<std::string> ids;
  for (const SeenTicket& ticket : stations.newest(10)) ids.push_back(ticket.order_id);
  // The latest poll comes first, in its own order, then what only the earlier one had. "b" was in
  // both and is listed once, at its newer place.
  EXPECT_EQ(ids, (std::vector<std::string>{"square:d", "square:b", "square:c"}));
  ASSERT_EQ(stations.newest(1).size(), 1U);
  EXPECT_EQ(stations.newest(1)[0].name, "T-d");

  const StationsDocument document = document_of(
      {{"stations", Json::array({station("grill", Json::array({rule("item", "I-BURGER")})),
                                 station("bar", Json::array({rule("name", "cola")}))})},
       {"unrouted", "bar"}});
  // The limit of 2 takes "d" and "b" and leaves out "c".
  const std::vector<PreviewTicket> preview = stations.preview(document, 2);
  ASSERT_EQ(preview.size(), 2U);
  // Checked before lines[0] is read below.
  ASSERT_EQ(preview[1].lines.size(), 1U);
  EXPECT_EQ(preview[1].order_id, "square:b");
  EXPECT_EQ(preview[1].lines[0].stations, (std::vector<std::string>{"grill"}));
  EXPECT_FALSE(preview[1].lines[0].unrouted);
  EXPECT_EQ(preview[0].lines[0].stations, (std::vector<std::string>{"bar"}));
  // Fries match neither the burger's item nor "cola", so they reach the bar only as an unrouted
  // line.
  EXPECT_TRUE(preview[0].lines[0].unrouted);
  // The catalog rule's variations are told to the catalog; nothing is saved.
  EXPECT_EQ(catalog->seen, (std::vector<std::string>{"V-FRIES", "V-BURGER"}));
  // A preview works on the document passed in. The file, the kept document and the live router
  // must all stay as they were, which is without stations.
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "kds_stations.json"));
  EXPECT_FALSE(stations.kept());
  EXPECT_FALSE(stations.router()->has_stations());
}

// ---- The randomised check ----

// Trying every rule of every station in turn, by the rules as written.
bool glob(std::string_view pattern, std::string_view text) {
  // A pattern that is used up matches only if the text is used up too; this is what makes a match
  // cover the whole text.
  if (pattern.empty()) return text.empty();
  if (pattern.front() == '*') {
    // The star is tried with each possible length, from nothing to the whole text. For "c*a" and
    // "cola", the "c" is taken first, then "*a" against "ola" succeeds once the star has taken
    // "ol".
    for (std::size_t skip = 0; skip <= text.size(); ++skip) {
      if (glob(pattern.substr(1), text.substr(skip))) return true;
    }
    return false;
  }
  // Compares byte by byte, which works for UTF-8 because "*" is a single byte that cannot occur
  // inside a longer character.
  return !text.empty() && text.front() == pattern.front() && glob(pattern.substr(1), text.substr(1));
}

bool text_matches(const std::string& pattern, const std::string& text) {
  // Both sides are trimmed before folding, so "  wrap " and "wrap" are the same name.
  return glob(fold_case(trim_white_space(pattern)), fold_case(trim_white_space(text)));
}

StationMask reference_mask(const StationsDocument& document, const TicketFacts& ticket,
                           const LineFacts& line, const CatalogFacts& catalog) {
  StationMask mask = 0;
  // Stays empty for a custom amount and for a variation the catalog does not know. Item and
  // category rules then cannot match.
  const auto variation = line.variation_id.empty() ? std::nullopt : catalog.variation(line.variation_id);
  for (std::size_t s = 0; s < document.stations.size(); ++s) {
    for (const StationRule& r : document.stations[s].rules) {
      bool hit = false;
      switch (r.match) {
        case RuleMatch::variation: hit = !line.variation_id.empty() && line.variation_id == r.value; break;
        case RuleMatch::item: hit = variation && variation->item_id == r.value; break;
        case RuleMatch::category:
          hit = variation && std::find(variation->category_ids.begin(), variation->category_ids.end(),
                                       r.value) != variation->category_ids.end();
          break;
        case RuleMatch::name: hit = text_matches(r.value, line.name); break;
        case RuleMatch::modifier:
          // Any one modifier is enough, and a line without modifiers is not matched.
          for (const std::string& m : line.modifiers) hit = hit || text_matches(r.value, m);
          break;
        // Fulfilment and source are compared as they are, without trimming or folding, unlike
        // names and modifiers.
        case RuleMatch::fulfillment: hit = ticket.fulfillment == r.value; break;
        case RuleMatch::source: hit = ticket.source == r.value; break;
      }
      // The 1 is made a StationMask before the shift, so the shift is done on the mask's type and
      // not on a plain int.
      if (hit) mask |= StationMask{1} << s;
    }
  }
  return mask;
}

TEST(StationRouting, OverGeneratedMenusNoLineIsLostAndEveryRuleCounts) {
  // The fixed seed makes a run repeatable, so a failing round named in the trace can be reached
  // again with the same standard library.
  std::mt19937 random{20261220};
  const auto pick = [&random](const auto& list) {
    // The list must not be empty, or size() - 1 would wrap around to a huge number.
    return list[std::uniform_int_distribution<std::size_t>(0, list.size() - 1)(random)];
  };
  const auto chance = [&random](int percent) {
    // Draws 0 to 99, so chance(80) is true for the 80 values below 80.
    return std::uniform_int_distribution<int>(0, 99)(random) < percent;
  };
  // Holds pairs that differ only in case, letters outside ASCII and a name with outer spaces, so
  // that trimming and folding matter to the result.
  const std::vector<std::string> words{"burger", "Burger", "FRIES", "salad", "Käse", "KÄSE", "cola",
                                       "beer", "Σούπα", "σούπα", "taco", "  wrap ", "hot", "ice"};
  const std::vector<std::string> labels{"FOR HERE", "TO GO", "PICK UP", "DELIVERY"};
  const std::vector<std::string> sources{"Kiosk", "Online", "POS"};
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A menu: items with variations and categories, some unknown to the catalog.
    FakeCatalog catalog;
    std::vector<Line> menu;
    for (int i = 0; i < 12; ++i) {
      const std::string variation = "V" + std::to_string(i);
      // About one variation in five stays unknown to the catalog.
      if (chance(80)) {
        // Items are shared by two variations, and each has one category from C0 to C3 and one from
        // C4 to C6. Variation V5, for example, gets I5 with C1 and C6.
        catalog.known[variation] = {"I" + std::to_string(i % 6), {"C" + std::to_string(i % 4), "C" + std::to_string(i % 3 + 4)}};
      }
      std::string name = pick(words);
      if (chance(50)) name += " " + pick(words);
      std::vector<std::string> modifiers;
      for (int m = 0; m < 3; ++m) {
        if (chance(30)) modifiers.push_back(pick(words));
      }
      menu.push_back({name, chance(10) ? "" : variation, modifiers});
    }
    // Stations and rules drawn from the menu's own values.
    Json stations = Json::array();
    const int count = std::uniform_int_distribution<int>(1, 6)(random);
    for (int s = 0; s < count; ++s) {
      Json rules = Json::array();
      const int rule_count = std::uniform_int_distribution<int>(0, 5)(random);
      for (int r = 0; r < rule_count; ++r) {
        const std::string match{pick(RULE_MATCHES)};
        std::string value;
        // The range goes past the menu's V0 to V11, as the item and category ranges below also do
        // by one, so some rules match nothing.
        if (match == "variation") value = "V" + std::to_string(random() % 14);
        if (match == "item") value = "I" + std::to_string(random() % 7);
        if (match == "category") value = "C" + std::to_string(random() % 8);
        if (match == "name" || match == "modifier") {
          value = pick(words);
          if (chance(40)) value = "*" + value.substr(0, 3) + "*";
          // Applied after the line above, so "*bur*" can shrink to "*b*". Lengths count bytes: two
          // bytes of "Käse" are the K and half of the ä, and two of "  wrap " are only spaces,
          // which leaves a lone star after trimming.
          if (chance(20)) value = value.substr(0, 2) + "*";
        }
        if (match == "fulfillment") value = pick(labels);
        if (match == "source") value = pick(sources);
        rules.push_back(rule(match, value));
      }
      stations.push_back(station("s" + std::to_string(s), rules));
    }
    Json body{{"stations", stations}};
    // Names one of the stations just made. In the other half of the rounds, unrouted lines go to
    // all stations.
    if (chance(50)) body["unrouted"] = "s" + std::to_string(random() % count);
    const StationsDocument document = document_of(body);
    const StationRouter router{document};
    // Tickets of a few lines of that menu.
    for (int t = 0; t < 5; ++t) {
      std::vector<Line> lines;
      const int line_count = std::uniform_int_distribution<int>(1, 6)(random);
      // Drawn with repeats, so a ticket can hold the same menu line twice.
      for (int l = 0; l < line_count; ++l) lines.push_back(pick(menu));
      Json extra = Json::object();
      if (chance(60)) extra["fulfillment_method"] = pick(labels);
      if (chance(60)) extra["source"] = {{"name", pick(sources)}};
      const JsonDocument parsed = square_value(order_json(lines, extra));
      const TicketFacts facts = ticket_facts(square_order(parsed.root()));
      const std::vector<LineRoute> routes = router.route(facts, &catalog);
      // The loops below use one index for both lists, so their sizes must agree first.
      ASSERT_EQ(routes.size(), lines.size());
      std::vector<int> reached(lines.size(), 0);
      for (std::size_t s = 0; s < document.stations.size(); ++s) {
        for (std::size_t l = 0; l < routes.size(); ++l) reached[l] += (routes[l].stations >> s) & 1U;
      }
      for (std::size_t l = 0; l < routes.size(); ++l) {
        SCOPED_TRACE(lines[l].name);
        // Holds for unrouted lines too, which is the promise that no line disappears from the
        // kitchen.
        EXPECT_GE(reached[l], 1) << "a line no station shows";
        const StationMask want = reference_mask(document, facts, facts.lines[l], catalog);
        EXPECT_EQ(routes[l].unrouted, want == 0);
        // With no rule matching, the stations come from the choice for unrouted lines, which the
        // reference does not work out, so only routed lines are compared.
        if (want != 0) EXPECT_EQ(routes[l].stations, want);
      }
      // The stations' lines together are exactly the ticket's lines.
      const auto progress = router.progress(facts, routes, Json::object(), nullptr);
      std::size_t listed = 0;
      for (const StationProgress& p : progress) listed += p.total;
      // A line shown on two stations counts in the total of both. Two lines that reach 2 and 1
      // stations must therefore add up to 3.
      std::size_t expected = 0;
      for (int n : reached) expected += static_cast<std::size_t>(n);
      EXPECT_EQ(listed, expected);
    }
  }
}

}  // namespace
}  // namespace mirevo::test
