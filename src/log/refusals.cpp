/*
 * Counts refusals under one mutex and turns them into finished text lines. note() and
 * flush_if_due() measure the time since since_, while flush() skips that check. All three take the
 * lines with the mutex held and pass them to say_ after releasing it, so a slow log does not hold
 * up other counting. Taking the lines also empties the counts and restarts the period, so no
 * refusal is said twice.
 */
#include "log/refusals.h"

#include <utility>

#include "log/log.h"

namespace mirevo::log {
namespace {

std::string reasons_text(const std::map<std::string, std::size_t, std::less<>>& by_reason) {
  std::string out;
  for (const auto& [reason, count] : by_reason) {
    if (!out.empty()) out += ", ";
    out += std::to_string(count);
    out += ' ';
    out += reason;
  }
  return out;
}

std::string requests(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " request" : " requests");
}

}  // namespace

// since_ is set by calling now_, so now_ must stay declared before since_ in the class.
RefusalTally::RefusalTally(std::function<Clock::time_point()> now,
                           std::function<void(const std::string&)> say)
    : now_(std::move(now)), say_(std::move(say)), since_(now_()) {
  if (!say_) say_ = [](const std::string& line) { write_network(Level::warning, line); };
}

void RefusalTally::add_unlocked(Counts& counts, std::string_view reason) {
  ++counts.total;
  const auto found = counts.by_reason.find(reason);
  if (found != counts.by_reason.end()) {
    ++found->second;
  } else {
    counts.by_reason.emplace(std::string{reason}, 1);
  }
}

void RefusalTally::note(std::string_view address, std::string_view reason) {
  std::string due;
  {
    const std::lock_guard hold{mutex_};
    // Taken before the new refusal is counted, which therefore opens the next period.
    if (now_() - since_ >= EVERY) due = take_lines_unlocked();
    auto found = by_address_.find(address);
    // Bounds the map: with 64 addresses held, a 65th goes to others_, while those already known
    // keep their own counts.
    if (found == by_address_.end() && by_address_.size() < MAX_ADDRESSES) {
      found = by_address_.emplace(std::string{address}, Counts{}).first;
    }
    if (found != by_address_.end()) {
      add_unlocked(found->second, reason);
    } else {
      add_unlocked(others_, reason);
    }
  }
  say_lines(due);
}

void RefusalTally::flush_if_due() {
  std::string due;
  {
    const std::lock_guard hold{mutex_};
    if (now_() - since_ >= EVERY) due = take_lines_unlocked();
  }
  say_lines(due);
}

void RefusalTally::flush() {
  std::string lines;
  {
    const std::lock_guard hold{mutex_};
    lines = take_lines_unlocked();
  }
  say_lines(lines);
}

// The lines, separated by '\n', and a new minute begun.
std::string RefusalTally::take_lines_unlocked() {
  std::string lines;
  for (const auto& [address, counts] : by_address_) {
    lines += requests(counts.total) + " from " + address + " refused: " +
             reasons_text(counts.by_reason) + '\n';
  }
  if (others_.total > 0) {
    lines += requests(others_.total) + " from other addresses refused: " +
             reasons_text(others_.by_reason) + '\n';
  }
  by_address_.clear();
  others_ = Counts{};
  since_ = now_();
  return lines;
}

void RefusalTally::say_lines(const std::string& lines) {
  std::size_t start = 0;
  // Every line ends with '\n', so find() succeeds on each pass; empty text says nothing.
  while (start < lines.size()) {
    const std::size_t end = lines.find('\n', start);
    say_(lines.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace mirevo::log
