// simdjson parsers (and buffers for their texts) kept for reuse. A parser's
// buffers grow with the largest text it has read, and fresh ones cost a page
// fault per 4 KiB on first use (and an unmapping, felt by every thread, when
// freed): for a listing that is a large part of its time. A pool keeps only
// a few, so memory stays bounded by a small multiple of the texts it reads.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

namespace mirevo {

class JsonParserPool;

// One parser for one use; back to its pool when the lease ends.
class ParserLease {
 public:
  ParserLease(JsonParserPool& pool, std::unique_ptr<simdjson::dom::parser> parser,
              std::string buffer)
      : pool_(&pool), parser_(std::move(parser)), buffer_(std::move(buffer)) {}
  ~ParserLease();
  ParserLease(ParserLease&& other) noexcept = default;
  // Assigning over a lease would drop its parser without giving it back.
  ParserLease& operator=(ParserLease&& other) = delete;
  ParserLease(const ParserLease&) = delete;
  ParserLease& operator=(const ParserLease&) = delete;

  // Parses with the pool's depth rule, counted as json_nesting_within counts
  // it. The value lives until the lease's next parse or its end.
  [[nodiscard]] simdjson::error_code parse(std::string_view text, bool realloc_if_needed,
                                           simdjson::dom::element& value);
  // A buffer kept with the parser, for the text it is to read. It holds what
  // its last user left (not cleared: resizing it then zero-fills only
  // growth, where clearing made every read fill the whole file's size).
  [[nodiscard]] std::string& buffer() noexcept { return buffer_; }

 private:
  JsonParserPool* pool_;
  std::unique_ptr<simdjson::dom::parser> parser_;
  std::string buffer_;
};

// How many idle parsers a pool keeps, by their size (what a parser's own
// buffers and its text buffer can hold). While other leases are out, parsers
// are kept for the next overlapping uses; once none is out, the pool shrinks
// to what a quiet service needs, so memory taken by a burst of concurrent
// reads of a large text is given back when the burst ends.
struct ParserKeeping {
  std::size_t most = 8;                 // idle parsers kept at most
  std::size_t largest = 1 << 20;        // none larger than this
  std::size_t quiet = 8;                // kept whatever their size once none is leased ...
  std::size_t quiet_budget = ~std::size_t{0};  // ... and more only while all fit in this
};

class JsonParserPool {
 public:
  // Its parsers refuse texts that nest deeper than `max_depth` levels (the
  // document itself not counted).
  JsonParserPool(int max_depth, ParserKeeping keeping) : max_depth_(max_depth), keeping_(keeping) {}

  [[nodiscard]] ParserLease lease();

 private:
  friend class ParserLease;
  struct Idle {
    std::unique_ptr<simdjson::dom::parser> parser;
    std::string buffer;
    [[nodiscard]] std::size_t size() const noexcept { return parser->capacity() + buffer.capacity(); }
  };
  void give_back(Idle idle);
  // Expects mutex_; the parsers let go are freed by the caller, unlocked.
  void shrink_to_quiet(std::vector<Idle>& dropped);

  const int max_depth_;
  const ParserKeeping keeping_;
  std::mutex mutex_;
  std::vector<Idle> idle_;  // guarded by mutex_
  std::size_t leased_ = 0;  // leases out, guarded by mutex_
};

}  // namespace mirevo
