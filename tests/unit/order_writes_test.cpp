// What the writer reads of Square's order replies: each reply sorted into
// what happens next, and an order's facts from whatever shape it comes in.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "square/order_writes.h"

namespace mirevo {
namespace {

// Checks the parts of an order write that need no network. classify_write_reply turns a reply, or
// the lack of one, into an outcome and an error text; order_write_facts takes the version and
// fulfillments out of an order's JSON; fulfillment_step_key and fulfillment_step_body make the
// request for one step, the key going into the body. The replies are built by hand here.
HttpClientResult reply(long status, std::string body) {
  return HttpClientResult{HttpClientReply{status, {}, std::move(body)}};
}

TEST(OrderWriteReplies, EachReplyIsSortedIntoWhatHappensNext) {
  const struct {
    const char* name;
    HttpClientResult result;
    // The status alone doesn't settle this. A stale version and an ordinary refusal are both 400
    // and differ by the error code, while a 200 without a usable order is refused. 429, 503 and no
    // reply at all lead to a retry.
    WriteOutcome outcome;
    // Code and detail are joined as "CODE: detail"; if one is absent the other stands alone, and
    // if the body gives neither the text is "HTTP 503" or the like.
    const char* error;
  } cases[] = {
      {"an order", reply(200, R"({"order":{"id":"O1","version":3,"state":"OPEN"}})"),
       WriteOutcome::ok, ""},
      {"200 without an order", reply(200, R"({"errors":[]})"), WriteOutcome::refused,
       "Square's reply holds no order"},
      {"200 that is no JSON", reply(200, "<html>"), WriteOutcome::refused,
       "Square's reply holds no order"},
      {"200 with an order lacking its id", reply(200, R"({"order":{"version":3}})"),
       WriteOutcome::refused, "Square's reply holds no order"},
      {"a stale version",
       reply(400, R"({"errors":[{"code":"VERSION_MISMATCH","detail":"Supplied version 1 does not match the current version 7 of order O1.","field":"order.version","category":"INVALID_REQUEST_ERROR"}]})"),
       WriteOutcome::version_mismatch,
       "VERSION_MISMATCH: Supplied version 1 does not match the current version 7 of order O1."},
      {"rate limited", reply(429, R"({"errors":[{"code":"RATE_LIMITED"}]})"), WriteOutcome::retry,
       "RATE_LIMITED"},
      {"a 503 in plain text", reply(503, "busy"), WriteOutcome::retry, "HTTP 503"},
      {"no permission", reply(403, R"({"errors":[{"code":"INSUFFICIENT_SCOPES","detail":"x"}]})"),
       WriteOutcome::no_permission, "INSUFFICIENT_SCOPES: x"},
      {"unauthorized", reply(401, "{}"), WriteOutcome::no_permission, "HTTP 401"},
      {"any other refusal", reply(400, R"({"errors":[{"detail":"Missing required parameter."}]})"),
       WriteOutcome::refused, "Missing required parameter."},
      {"no reply", HttpClientResult{HttpTransportFailure{"Operation timed out"}}, WriteOutcome::retry,
       "no reply from Square: Operation timed out"},
  };
  for (const auto& row : cases) {
    const WriteReply read = classify_write_reply(row.result);
    EXPECT_EQ(read.outcome, row.outcome) << row.name;
    EXPECT_EQ(read.error, row.error) << row.name;
  }
}

TEST(OrderWriteReplies, AnOrdersFactsAreReadFromAnyShape) {
  const auto facts = order_write_facts(nlohmann::json::parse(R"({"id":"O1","location_id":"L1",
      "version":4,"state":"OPEN","fulfillments":[{"uid":"F1","state":"PROPOSED"},{"state":"RESERVED"},
      7,{"uid":5,"state":null}]})"));
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->version, 4);
  // Four entries go in and three come out: the bare 7 is skipped, while objects with a missing or
  // numeric uid stay with an empty one. Index 2 is therefore the fourth entry.
  ASSERT_EQ(facts->fulfillments.size(), 3U);
  EXPECT_EQ(facts->fulfillments[0].uid, "F1");
  EXPECT_EQ(facts->fulfillments[1].uid, "");
  EXPECT_EQ(facts->fulfillments[2].uid, "");
  // A version that is not a whole number is no version.
  EXPECT_FALSE(order_write_facts(nlohmann::json::parse(R"({"id":"O1","version":"4"})"))->version);
  // 4.5 is not cut down to 4. The facts still come back, because the id is there; only the version
  // is empty.
  EXPECT_FALSE(order_write_facts(nlohmann::json::parse(R"({"id":"O1","version":4.5})"))->version);
  EXPECT_FALSE(order_write_facts(nlohmann::json::parse(R"({"version":4})")));
  EXPECT_FALSE(order_write_facts(nlohmann::json::parse("[]")));
}

// Equal inputs must give an equal key, so that Square can recognise a repeated request as the same
// step.
TEST(OrderWriteSteps, TheKeyNamesOneStepAtOneVersion) {
  const std::string key = fulfillment_step_key("O1", "F1", "PREPARED", 3);
  EXPECT_EQ(key, fulfillment_step_key("O1", "F1", "PREPARED", 3));
  EXPECT_EQ(key.size(), 43U);
  // Each of these differs from the key's inputs in exactly one: version, state, fulfillment, then
  // order.
  for (const std::string& other :
       {fulfillment_step_key("O1", "F1", "PREPARED", 4), fulfillment_step_key("O1", "F1", "RESERVED", 3),
        fulfillment_step_key("O1", "F2", "PREPARED", 3), fulfillment_step_key("O2", "F1", "PREPARED", 3)}) {
    EXPECT_NE(key, other);
  }
  // Both sides are parsed, so member order and spacing don't matter, but the version must be the
  // number 3, not text.
  EXPECT_EQ(nlohmann::json::parse(fulfillment_step_body(key, "L1", 3, "F1", "PREPARED")),
            nlohmann::json::parse(R"({"idempotency_key":")" + key +
                                  R"(","order":{"location_id":"L1","version":3,"fulfillments":[{"uid":"F1","state":"PREPARED"}]}})"));
}

}  // namespace
}  // namespace mirevo
