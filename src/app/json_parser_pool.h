// simdjson parsers (and buffers for their texts) kept for reuse. A parser's
// buffers grow with the largest text it has read, and fresh ones cost a page fault per 4 KiB on first use:
// for a listing that is a large part of its time. A pool keeps only a few,
// so memory stays bounded by a small multiple of the texts it reads.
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
  ParserLease& operator=(ParserLease&& other) noexcept = default;
  ParserLease(const ParserLease&) = delete;
  ParserLease& operator=(const ParserLease&) = delete;

  // Parses with the pool's depth rule, counted as json_nesting_within counts
  // it. The value lives until the lease's next parse or its end.
  [[nodiscard]] simdjson::error_code parse(std::string_view text, bool realloc_if_needed,
                                           simdjson::dom::element& value);
  // A buffer kept with the parser, for the text it is to read.
  [[nodiscard]] std::string& buffer() noexcept { return buffer_; }

 private:
  JsonParserPool* pool_;
  std::unique_ptr<simdjson::dom::parser> parser_;
  std::string buffer_;
};

class JsonParserPool {
 public:
  // Its parsers refuse texts that nest deeper than `max_depth` levels (the
  // document itself not counted). It keeps at most `max_idle` of them, none
  // grown past `max_kept_capacity` bytes.
  JsonParserPool(int max_depth, std::size_t max_idle, std::size_t max_kept_capacity)
      : max_depth_(max_depth), max_idle_(max_idle), max_kept_capacity_(max_kept_capacity) {}

  [[nodiscard]] ParserLease lease();

 private:
  friend class ParserLease;
  struct Idle {
    std::unique_ptr<simdjson::dom::parser> parser;
    std::string buffer;
  };
  void give_back(Idle idle);

  const int max_depth_;
  const std::size_t max_idle_;
  const std::size_t max_kept_capacity_;
  std::mutex mutex_;
  std::vector<Idle> idle_;
};

}  // namespace mirevo
