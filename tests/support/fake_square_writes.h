// The fake Square server's order writes and reads, as Square's Orders API
// answers them for the orders put in the fake: UpdateOrder (PUT
// /v2/orders/{id}) moves fulfilments by uid, only forward, only with the
// order's current version (else Square's VERSION_MISMATCH error), each
// applied change raising the version; an idempotency key seen before with
// the same request answers what it answered then and changes nothing, with
// another request 400 IDEMPOTENCY_KEY_REUSED. RetrieveOrder (GET
// /v2/orders/{id}) and the token status (POST /oauth2/token/status).
// Internal to fake_square.cpp; its caller serialises the calls.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_square.h"
#include "support/fake_square_orders.h"

namespace mirevo::test {

class FakeWrites {
 public:
  // The reply to a call this part answers; none for any other call.
  [[nodiscard]] std::optional<FakeReply> answer(const RecordedRequest& request, FakeOrders& orders);

  void fail(std::vector<FakeSquare::WriteFault> faults) { faults_ = std::move(faults); }
  void drop_every(unsigned nth) { drop_every_ = nth; }
  void delay(std::chrono::milliseconds delay) { delay_ = delay; }
  void scopes(std::vector<std::string> scopes) { scopes_ = std::move(scopes); }
  [[nodiscard]] const std::vector<FakeSquare::AppliedWrite>& applied() const { return applied_; }

 private:
  [[nodiscard]] FakeReply update(const std::string& id, const std::string& body, FakeOrders& orders);

  struct Kept {
    std::string request;
    FakeReply reply;
  };
  std::map<std::string, Kept, std::less<>> keys_;
  std::vector<FakeSquare::WriteFault> faults_;
  unsigned drop_every_ = 0;
  unsigned writes_ = 0;
  std::chrono::milliseconds delay_{0};
  std::vector<std::string> scopes_{"ORDERS_READ", "PAYMENTS_READ", "MERCHANT_PROFILE_READ",
                                   "ORDERS_WRITE"};
  std::vector<FakeSquare::AppliedWrite> applied_;
};

}  // namespace mirevo::test
