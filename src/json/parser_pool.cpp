#include "json/parser_pool.h"

#include "json/guard.h"

namespace mirevo {

ParserLease::~ParserLease() {
  if (parser_) pool_->give_back({std::move(parser_), std::move(buffer_)});
}

simdjson::error_code ParserLease::parse(std::string_view text, bool realloc_if_needed,
                                        simdjson::dom::element& value) {
  const auto depth = static_cast<std::size_t>(pool_->max_depth_);
  simdjson::error_code error = parser_->parse(text.data(), text.size(), realloc_if_needed).get(value);
  // simdjson counts a value inside the innermost array or object as one more
  // level; a text exactly at the limit then needs one level of slack.
  if (error != simdjson::DEPTH_ERROR || !json_nesting_within(text, pool_->max_depth_)) return error;
  if (parser_->allocate(parser_->capacity(), depth + 1) != simdjson::SUCCESS) return error;
  return parser_->parse(text.data(), text.size(), realloc_if_needed).get(value);
}

ParserLease JsonParserPool::lease() {
  {
    const std::lock_guard hold{mutex_};
    ++leased_;
    if (!idle_.empty()) {
      Idle idle = std::move(idle_.back());
      idle_.pop_back();
      return ParserLease{*this, std::move(idle.parser), std::move(idle.buffer)};
    }
  }
  auto parser = std::make_unique<simdjson::dom::parser>();
  // Growing for a larger text later keeps the depth set here. Out of memory
  // here fails the parse.
  if (parser->allocate(simdjson::dom::MINIMAL_DOCUMENT_CAPACITY,
                       static_cast<std::size_t>(max_depth_)) !=
      simdjson::SUCCESS) {
    parser = std::make_unique<simdjson::dom::parser>(0);  // can read nothing
  }
  return ParserLease{*this, std::move(parser), std::string{}};
}

void JsonParserPool::give_back(Idle idle) {
  // Declared before the lock: what is let go is freed once it is released.
  std::vector<Idle> dropped;
  const std::lock_guard hold{mutex_};
  --leased_;
  // One given slack for a text at the limit is not kept.
  const bool keep = idle.parser->capacity() <= keeping_.largest &&
                    idle.buffer.capacity() <= keeping_.largest &&
                    idle.parser->max_depth() == static_cast<std::size_t>(max_depth_) &&
                    idle_.size() < keeping_.most;
  if (keep) idle_.push_back(std::move(idle));
  if (leased_ == 0) shrink_to_quiet(dropped);
}

void JsonParserPool::shrink_to_quiet(std::vector<Idle>& dropped) {
  std::size_t kept = 0;
  for (const Idle& idle : idle_) kept += idle.size();
  // The most recently returned stay: they are the ones grown to the latest text.
  while (idle_.size() > keeping_.quiet && kept > keeping_.quiet_budget) {
    kept -= idle_.front().size();
    dropped.push_back(std::move(idle_.front()));
    idle_.erase(idle_.begin());
  }
}

}  // namespace mirevo
