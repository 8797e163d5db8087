#include "kds/kitchen.h"

#include <utility>

#include "square/client.h"

namespace mirevo {

Kitchen::Kitchen(const KitchenFiles& files, std::shared_ptr<SquareClient> client,
                 std::shared_ptr<EventSink> events, SharedPollOptions poll)
    : client_(std::move(client)),
      events_(std::move(events)),
      publisher_(*events_),
      board_(files.board_settings),
      display_settings_(files.display_settings),
      store_(files.state, make_change_sequence(), this),
      feed_(*client_, store_, board_, publisher_, poll) {}

void Kitchen::set_board_settings(const BoardSettings& settings) {
  board_.save(settings);
  feed_.board_changed(settings);
}

}  // namespace mirevo
