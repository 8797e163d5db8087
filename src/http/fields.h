// Typed readers for JSON request bodies and query parameters. A reader is
// declared once per body or query type; it validates a request, collecting
// every failing field into one 422 detail list (the entries below), and it
// describes itself for the API description, so the two cannot drift apart.
//
//   struct KdsItemStatusAction { std::string order_id, item_id, status; };
//   const auto ITEM_STATUS_BODY = http::Body<KdsItemStatusAction>("KdsItemStatusAction")
//       .text("order_id", &KdsItemStatusAction::order_id, {.min_length = 1, .max_length = 200})
//       .text("item_id", &KdsItemStatusAction::item_id, {.min_length = 1, .max_length = 200})
//       .one_of("status", &KdsItemStatusAction::status, {"active", "completed"});
//
//   struct KdsOrdersQuery {
//     std::int64_t first, max_age_hours;
//     bool include_completed, pos_only;
//   };
//   const auto ORDERS_QUERY = http::Query<KdsOrdersQuery>()
//       .integer("first", &KdsOrdersQuery::first, 50, {.ge = 1, .le = 100})
//       .integer("max_age_hours", &KdsOrdersQuery::max_age_hours, 12, {.ge = 1, .le = 168})
//       .boolean("include_completed", &KdsOrdersQuery::include_completed, true)
//       .boolean("pos_only", &KdsOrdersQuery::pos_only, false);
//
//   // In the handler; read() throws ValidationError, answered 422:
//   const auto action = ITEM_STATUS_BODY.read(request);
//   const auto query = ORDERS_QUERY.read(request);
//   // In the route table:
//   route.body_schema = ITEM_STATUS_BODY.schema();
//   route.params = ORDERS_QUERY.params();
//
// Members are std::string, std::optional<std::string>, bool or std::int64_t;
// member pointers of a base type work too (a body that extends another).
//
// Detail entries: {"type", "loc", "msg", "input", "ctx"} in that order, with
// "input" left out for a missing field, and "ctx" only for a failure that has
// a bound to report (a length, a range, the allowed literals).
//
// The rules:
// - Body texts and booleans are strict: only JSON strings, only true/false.
// - Body whole numbers: JSON integers, and floats without a fraction (1.0,
//   1e2) are taken; 1.5 is "int_from_float"; strings
//   and booleans are "int_type".
// - A body starting with a UTF-8 byte-order mark is "json_invalid".
// - The body is parsed into nlohmann::json (sorted), not ordered_json, whose
//   linear member lookup makes a 1 MiB body of distinct keys take seconds.
// - A query parameter given twice: the last value counts.
// - Query values that are not UTF-8 after decoding have each bad sequence
//   replaced by U+FFFD (maximal subparts); texts never fail on it
//   and no reply echoes invalid UTF-8.
// - Query whole numbers: an optional sign and ASCII digits, nothing else.
//   Query booleans: true/false, 1/0, yes/no, on/off, t/f, y/n, any case.
// - A number beyond 64 bits is reported against the bound it exceeds, or as
//   "int_parsing_size" without one.
// - An offending body value nested more than 64 levels deep is not echoed as
//   "input": copying and dumping it would recurse once per level.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/types.h"
#include "text/form.h"

namespace mirevo::http {

// Lengths count Unicode code points; no max_length means no upper limit.
struct TextRule {
  std::size_t min_length = 0;
  std::optional<std::size_t> max_length = std::nullopt;
};

struct IntRule {
  std::optional<std::int64_t> ge = std::nullopt;
  std::optional<std::int64_t> le = std::nullopt;
};

// The growing 422 detail list.
class Failures {
 public:
  void add(std::string_view type, nlohmann::ordered_json loc, std::string msg,
           std::optional<nlohmann::ordered_json> input = std::nullopt,
           nlohmann::ordered_json ctx = nullptr);
  [[nodiscard]] bool empty() const noexcept { return detail_.empty(); }
  [[nodiscard]] const nlohmann::ordered_json& detail() const noexcept { return detail_; }
  // Throws ValidationError with the list when anything failed.
  void throw_if_any() const;

 private:
  nlohmann::ordered_json detail_ = nlohmann::ordered_json::array();
};

// The checks behind the readers; each records its failure and gives nullopt.
namespace fields_detail {

using Json = nlohmann::json;
using Loc = nlohmann::ordered_json;

[[nodiscard]] std::optional<Json> parse_body_object(std::string_view body, Failures& failures);
void add_missing(const Loc& loc, Failures& failures);

[[nodiscard]] std::optional<std::string> json_text(const Json& value, const Loc& loc,
                                                   const TextRule& rule, Failures& failures);
[[nodiscard]] std::optional<std::string> json_literal(const Json& value, const Loc& loc,
                                                      const std::vector<std::string>& allowed,
                                                      Failures& failures);
[[nodiscard]] std::optional<bool> json_bool(const Json& value, const Loc& loc, Failures& failures);
[[nodiscard]] std::optional<std::int64_t> json_integer(const Json& value, const Loc& loc,
                                                       const IntRule& rule, Failures& failures);

// Pairs of parse_query with every value made valid UTF-8.
[[nodiscard]] text::FormPairs query_pairs(std::string_view raw_query);
[[nodiscard]] const std::string* last_value(const text::FormPairs& pairs, std::string_view name);
[[nodiscard]] std::optional<std::string> query_text(const std::string& value, const Loc& loc,
                                                    const TextRule& rule, Failures& failures);
[[nodiscard]] std::optional<std::int64_t> query_integer(const std::string& value, const Loc& loc,
                                                        const IntRule& rule, Failures& failures);
[[nodiscard]] std::optional<bool> query_bool(const std::string& value, const Loc& loc,
                                             Failures& failures);

[[nodiscard]] nlohmann::ordered_json text_schema(const TextRule& rule);
[[nodiscard]] nlohmann::ordered_json literal_schema(const std::vector<std::string>& allowed);
[[nodiscard]] nlohmann::ordered_json int_schema(const IntRule& rule);
[[nodiscard]] nlohmann::ordered_json bool_schema();

// Fallbacks for FieldList::add: none (required), and nullopt for an optional text.
inline constexpr std::nullopt_t REQUIRED = std::nullopt;
// A function, not a constant: readers are often namespace-scope objects themselves.
[[nodiscard]] inline std::optional<std::optional<std::string>> absent_is_nullopt() {
  return std::optional<std::optional<std::string>>(std::in_place);
}

// The field list shared by both readers; Value is what a field is read from.
template <class T, class Value>
class FieldList {
 protected:
  struct Field {
    std::string name;
    nlohmann::ordered_json schema;
    std::string description;
    std::function<void(const Value&, const Loc&, Failures&, T&)> present;
    std::function<void(T&)> absent;  // empty: the field is required
  };

  // `fallback` nullopt makes the field required; `check` gives the value or
  // nullopt after recording a failure.
  template <class M, class Check>
  void add(std::string name, M T::*member, std::type_identity_t<std::optional<M>> fallback,
           nlohmann::ordered_json schema, std::string description, Check check) {
    Field field{std::move(name), std::move(schema), std::move(description), {}, {}};
    field.present = [member, check](const Value& value, const Loc& loc, Failures& failures,
                                    T& out) {
      if (auto got = check(value, loc, failures)) out.*member = std::move(*got);
    };
    if (fallback) field.absent = [member, v = std::move(*fallback)](T& out) { out.*member = v; };
    fields_.push_back(std::move(field));
  }

  // `lookup` gives the field's value or nullptr when it is absent.
  template <class Lookup>
  void read_fields(const char* where, const Lookup& lookup, Failures& failures, T& out) const {
    for (const Field& field : fields_) {
      const Loc loc = Loc::array({where, field.name});
      if (const Value* value = lookup(field.name)) {
        field.present(*value, loc, failures, out);
      } else if (field.absent) {
        field.absent(out);
      } else {
        add_missing(loc, failures);
      }
    }
  }

  std::vector<Field> fields_;
};

}  // namespace fields_detail

// A JSON object body; members it does not name are ignored.
template <class T>
class Body : fields_detail::FieldList<T, nlohmann::json> {
  using Json = nlohmann::json;
  using Loc = fields_detail::Loc;

 public:
  explicit Body(std::string name) : name_(std::move(name)) {}

  Body& text(std::string name, std::string T::*member, TextRule rule = {}) {
    return text_field(std::move(name), member, std::nullopt, rule);
  }
  // Absent: `fallback`. Present: a string within `rule`; null is a failure.
  Body& optional_text(std::string name, std::string T::*member, std::string fallback,
                      TextRule rule = {}) {
    return text_field(std::move(name), member, std::optional(std::move(fallback)), rule);
  }
  // Absent: nullopt. Present: as optional_text above.
  Body& optional_text(std::string name, std::optional<std::string> T::*member, TextRule rule = {}) {
    this->add(std::move(name), member, fields_detail::absent_is_nullopt(),
              fields_detail::text_schema(rule), {},
              [rule](const Json& v, const Loc& loc, Failures& f) {
                return fields_detail::json_text(v, loc, rule, f);
              });
    return *this;
  }
  // Exactly one of `allowed`, case included; required.
  Body& one_of(std::string name, std::string T::*member, std::vector<std::string> allowed) {
    auto schema = fields_detail::literal_schema(allowed);
    this->add(std::move(name), member, fields_detail::REQUIRED, std::move(schema), {},
              [allowed = std::move(allowed)](const Json& v, const Loc& loc, Failures& f) {
                return fields_detail::json_literal(v, loc, allowed, f);
              });
    return *this;
  }
  // Absent: `fallback`. Present: exactly one of `allowed`, case included.
  Body& one_of(std::string name, std::string T::*member, std::string fallback,
               std::vector<std::string> allowed) {
    auto schema = with_default(fields_detail::literal_schema(allowed), std::optional(fallback));
    this->add(std::move(name), member, std::optional(std::move(fallback)), std::move(schema), {},
              [allowed = std::move(allowed)](const Json& v, const Loc& loc, Failures& f) {
                return fields_detail::json_literal(v, loc, allowed, f);
              });
    return *this;
  }
  Body& boolean(std::string name, bool T::*member) {
    return bool_field(std::move(name), member, std::nullopt);
  }
  Body& boolean(std::string name, bool T::*member, bool fallback) {
    return bool_field(std::move(name), member, fallback);
  }
  Body& integer(std::string name, std::int64_t T::*member, IntRule rule = {}) {
    return int_field(std::move(name), member, std::nullopt, rule);
  }
  Body& integer(std::string name, std::int64_t T::*member, std::int64_t fallback, IntRule rule) {
    return int_field(std::move(name), member, fallback, rule);
  }

  // Throws ValidationError (422) listing every failing field.
  [[nodiscard]] T read(const Request& request) const { return read(request.body); }
  [[nodiscard]] T read(std::string_view body) const {
    Failures failures;
    T out{};
    if (auto object = fields_detail::parse_body_object(body, failures)) {
      const auto lookup = [&object](const std::string& name) -> const Json* {
        const auto it = object->find(name);
        return it == object->end() ? nullptr : &*it;
      };
      this->read_fields("body", lookup, failures, out);
    }
    failures.throw_if_any();
    return out;
  }

  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  // {"title", "type": "object", "properties", "required"}; "required" only
  // when a field is required.
  [[nodiscard]] nlohmann::ordered_json schema() const {
    nlohmann::ordered_json schema{{"title", name_}, {"type", "object"}};
    schema["properties"] = nlohmann::ordered_json::object();
    auto required = nlohmann::ordered_json::array();
    for (const auto& field : this->fields_) {
      schema["properties"][field.name] = field.schema;
      if (!field.absent) required.push_back(field.name);
    }
    if (!required.empty()) schema["required"] = std::move(required);
    return schema;
  }

 private:
  template <class V>
  static nlohmann::ordered_json with_default(nlohmann::ordered_json schema,
                                             const std::optional<V>& fallback) {
    if (fallback) schema["default"] = *fallback;
    return schema;
  }
  Body& text_field(std::string name, std::string T::*member, std::optional<std::string> fallback,
                   TextRule rule) {
    auto schema = with_default(fields_detail::text_schema(rule), fallback);
    this->add(std::move(name), member, std::move(fallback), std::move(schema), {},
              [rule](const Json& v, const Loc& loc, Failures& f) {
                return fields_detail::json_text(v, loc, rule, f);
              });
    return *this;
  }
  Body& bool_field(std::string name, bool T::*member, std::optional<bool> fallback) {
    auto schema = with_default(fields_detail::bool_schema(), fallback);
    this->add(std::move(name), member, fallback, std::move(schema), {},
              [](const Json& v, const Loc& loc, Failures& f) {
                return fields_detail::json_bool(v, loc, f);
              });
    return *this;
  }
  Body& int_field(std::string name, std::int64_t T::*member, std::optional<std::int64_t> fallback,
                  IntRule rule) {
    auto schema = with_default(fields_detail::int_schema(rule), fallback);
    this->add(std::move(name), member, fallback, std::move(schema), {},
              [rule](const Json& v, const Loc& loc, Failures& f) {
                return fields_detail::json_integer(v, loc, rule, f);
              });
    return *this;
  }

  std::string name_;
};

// Query parameters of Request::query; names it does not declare are ignored.
template <class T>
class Query : fields_detail::FieldList<T, std::string> {
  using Loc = fields_detail::Loc;

 public:
  // Required text; `rule` typically {.min_length = 1}.
  Query& text(std::string name, std::string T::*member, TextRule rule = {},
              std::string description = {}) {
    this->add(std::move(name), member, fields_detail::REQUIRED, fields_detail::text_schema(rule),
              std::move(description), [rule](const std::string& v, const Loc& loc, Failures& f) {
                return fields_detail::query_text(v, loc, rule, f);
              });
    return *this;
  }
  // Absent: nullopt; an empty value is present and empty.
  Query& optional_text(std::string name, std::optional<std::string> T::*member, TextRule rule = {},
                       std::string description = {}) {
    this->add(std::move(name), member, fields_detail::absent_is_nullopt(),
              fields_detail::text_schema(rule), std::move(description),
              [rule](const std::string& v, const Loc& loc, Failures& f) {
                return fields_detail::query_text(v, loc, rule, f);
              });
    return *this;
  }
  Query& integer(std::string name, std::int64_t T::*member, std::int64_t fallback, IntRule rule,
                 std::string description = {}) {
    auto schema = fields_detail::int_schema(rule);
    schema["default"] = fallback;
    this->add(std::move(name), member, std::optional(fallback), std::move(schema),
              std::move(description), [rule](const std::string& v, const Loc& loc, Failures& f) {
                return fields_detail::query_integer(v, loc, rule, f);
              });
    return *this;
  }
  Query& boolean(std::string name, bool T::*member, bool fallback, std::string description = {}) {
    auto schema = fields_detail::bool_schema();
    schema["default"] = fallback;
    this->add(std::move(name), member, std::optional(fallback), std::move(schema),
              std::move(description), [](const std::string& v, const Loc& loc, Failures& f) {
                return fields_detail::query_bool(v, loc, f);
              });
    return *this;
  }

  // Throws ValidationError (422) listing every failing parameter.
  [[nodiscard]] T read(const Request& request) const {
    return read(std::string_view(request.query));
  }
  [[nodiscard]] T read(std::string_view raw_query) const {
    Failures failures;
    T out{};
    const text::FormPairs pairs = fields_detail::query_pairs(raw_query);
    const auto lookup = [&pairs](const std::string& name) {
      return fields_detail::last_value(pairs, name);
    };
    this->read_fields("query", lookup, failures, out);
    failures.throw_if_any();
    return out;
  }

  [[nodiscard]] std::vector<ParamDoc> params() const {
    std::vector<ParamDoc> docs;
    for (const auto& field : this->fields_) {
      docs.push_back(ParamDoc{field.name, "query", !field.absent, field.schema, field.description});
    }
    return docs;
  }
};

}  // namespace mirevo::http
