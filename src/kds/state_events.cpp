/*
 * Keeps one process-wide list of observers, each with the state file it watches. A KdsStateWatch
 * adds its entry on construction and removes it on destruction; notify_state_change calls the
 * matching ones.
 */
#include "kds/state_events.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace mirevo {
namespace {

struct Entry {
  std::filesystem::path state_file;
  KdsStateObserver observer;
};

struct Registry {
  std::mutex mutex;
  std::vector<std::shared_ptr<Entry>> entries;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

KdsStateWatch::KdsStateWatch(std::filesystem::path state_file, KdsStateObserver observer) {
  auto entry = std::make_shared<Entry>(Entry{std::move(state_file), std::move(observer)});
  Registry& r = registry();
  const std::lock_guard hold{r.mutex};
  r.entries.push_back(entry);
  entry_ = std::move(entry);
}

KdsStateWatch::~KdsStateWatch() {
  if (!entry_) return;
  Registry& r = registry();
  const std::lock_guard hold{r.mutex};
  // Matches by identity, so another watch on the same file stays.
  std::erase_if(r.entries, [this](const std::shared_ptr<Entry>& e) { return e == entry_; });
}

void notify_state_change(const std::filesystem::path& state_file, const KdsStateChange& change) {
  // Copied under the lock and called after it, so an observer may itself add or drop watches; the
  // shared pointers keep the entries alive meanwhile.
  std::vector<std::shared_ptr<Entry>> watching;
  {
    Registry& r = registry();
    const std::lock_guard hold{r.mutex};
    for (const auto& entry : r.entries) {
      if (entry->state_file == state_file) watching.push_back(entry);
    }
  }
  for (const auto& entry : watching) {
    try {
      entry->observer(change);
    } catch (...) {
      // The change is saved; a watcher's failure is not the caller's.
    }
  }
}

}  // namespace mirevo
