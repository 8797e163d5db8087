// The ticket state file: what reads as empty, what is carried along, the
// exact bytes every change writes, the lock under load, and failed saves.
#include "kds/state_store.h"
#include "kds/state_events.h"

#include "base/failure.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/private_tmpfs.h"
#include "support/service_fixture.h"
#include "platform/platform.h"

namespace mirevo {
namespace {
namespace fs = std::filesystem;
namespace chr = std::chrono;
using test::read_file;
using test::TempDir;
using test::write_file;

// sys_days counts in UTC, so this is 18:30 UTC, the same instant as T1_TEXT. The non-zero
// microseconds let the expected texts show all six decimals.
const TimePoint T1 = chr::sys_days{chr::year{2026} / 3 / 14} + chr::hours{18} + chr::minutes{30} +
                     chr::microseconds{123456};
const TimePoint T2 = T1 + chr::seconds{1};
// This is the form of updated_at, with six decimals and a "+00:00" offset. The handoff test
// expects handed_off_at for the same instant to end in "Z" instead.
constexpr const char* T1_TEXT = "2026-03-14T18:30:00.123456+00:00";
constexpr const char* T2_TEXT = "2026-03-14T18:30:01.123456+00:00";

// Expected file text written with "\n"; the store writes the platform's ending.
std::string platform_text(std::string text) {
  // Only real newline characters are replaced. An escaped newline inside a JSON string is a
  // backslash and an "n", two characters, and passes through unchanged.
  const std::string_view line_end = platform::line_end();
  std::string out;
  for (const char c : text) out += c == '\n' ? std::string{line_end} : std::string{c};
  return out;
}

// Each test gets a fresh folder and one store on a file in it. Member order matters: file is built
// from dir, and the store from file. The store's clock reads now through this, so assigning now
// sets the time of the next change without making a new store.
class StateStoreTest : public ::testing::Test {
 protected:
  TempDir dir{"mirevo-state"};
  // The "data" folder is not created here. Reads must leave it missing, and the first change has
  // to create it.
  fs::path file = dir.path() / "data" / "kds_square_state.json";
  TimePoint now = T1;
  KdsStateStore store{file, [this] { return now; }};

  // No content means no file, which differs from "": that writes a file of zero bytes. The "no
  // file" and "empty file" cases rely on the difference.
  void start_with(const std::optional<std::string>& content) {
    if (content) write_file(file, *content);
  }
};

TEST_F(StateStoreTest, WithoutAFileEveryOrderIsActiveAndNothingIsWritten) {
  // Comparing the dumped text fixes the order of the members as well as their values.
  EXPECT_EQ(order_state_json(store.get_order_state("square:A")).dump(),
            R"({"status":"active","updated_at":null,"item_statuses":{},)"
            R"("pickup_ready_sent":false,"pickup_ready_sent_at":null})");
  EXPECT_FALSE(fs::exists(file));
  // A read must not create the folder either, so both the file and its parent are checked.
  EXPECT_FALSE(fs::exists(file.parent_path()));
}

TEST_F(StateStoreTest, RecordsReadFromStoredEntries) {
  start_with(R"({"orders": {
    "square:done": {"status": "completed", "updated_at": "T", "item_statuses": {"i": {"x": 1}}},
    "square:caps": {"status": "COMPLETED", "updated_at": "T"},
    "square:number": {"status": 1, "item_statuses": "not an object"},
    "square:list": [1],
    "other": {"status": "completed"}
  }})");
  // The record holds only the start of the expected text, up to item_statuses. The pickup members
  // are the same for all cases and are appended at the comparison.
  struct Case {
    const char* id;
    const char* record;
  };
  // Only the exact text "completed" counts as completed; "COMPLETED" and the number 1 read as
  // active. A bad status does not spoil the rest of its entry: "square:caps" keeps its updated_at
  // "T". Item statuses that are no object read as empty, and an entry that is a list reads like a
  // missing one.
  const Case cases[] = {
      {"square:done", R"({"status":"completed","updated_at":"T","item_statuses":{"i":{"x":1}},)"},
      {"square:caps", R"({"status":"active","updated_at":"T","item_statuses":{},)"},
      {"square:number", R"({"status":"active","updated_at":null,"item_statuses":{},)"},
      {"square:list", R"({"status":"active","updated_at":null,"item_statuses":{},)"},
      {"square:missing", R"({"status":"active","updated_at":null,"item_statuses":{},)"},
      {"OTHER", R"({"status":"active","updated_at":null,"item_statuses":{},)"},  // exact keys
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ids.emplace_back(c.id);
    EXPECT_EQ(order_state_json(store.get_order_state(c.id)).dump(),
              std::string{c.record} + R"("pickup_ready_sent":false,"pickup_ready_sent_at":null})");
  }
  // The batch read gives the same records, in the order asked, duplicates included.
  ids.emplace_back("square:done");
  // The ids include one without an entry and one asked for twice. The answer must still have one
  // record per id, since the loop below pairs them by position.
  const auto batch = store.get_order_states(ids);
  ASSERT_EQ(batch.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    EXPECT_EQ(order_state_json(batch[i]), order_state_json(store.get_order_state(ids[i])));
  }
}

// Only the top-level `orders` holds entries; the last of duplicate keys counts.
TEST_F(StateStoreTest, EntriesAreReadOnlyFromTheTopLevelOrders) {
  struct Case {
    const char* file;
    const char* id;
    const char* status;
  };
  // Order decides between duplicate keys: with "orders" first an object and then 5, nothing is
  // left to read, while 5 followed by the object gives "completed". In the last case the stray "x"
  // after the document makes all of it invalid, so the completed entry before it does not count.
  const Case cases[] = {
      {R"({"x": {"square:A": {"status": "completed"}}, "orders": {}})", "square:A", "active"},
      {R"({"y": {"orders": {"square:A": {"status": "completed"}}}})", "square:A", "active"},
      {R"([{"orders": {"square:A": {"status": "completed"}}}])", "square:A", "active"},
      {R"({"orders": {"square:A": {"status": "completed"}}, "orders": 5})", "square:A", "active"},
      {R"({"orders": 5, "orders": {"square:A": {"status": "completed"}}})", "square:A", "completed"},
      {R"({"orders": {"square:A": {"status": "active"}, "square:A": {"status": "completed"}}})",
       "square:A", "completed"},
      {R"({"orders": {"square:B": {"orders": {"square:A": {"status": "completed"}}}}})", "square:A",
       "active"},
      {R"({"orders": {"square:A": {"status": "completed"}}} x)", "square:A", "active"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The same store reads all the cases, so it has to notice that the file was replaced from
    // outside since its last read.
    write_file(file, c.file);
    EXPECT_EQ(store.get_order_state(c.id).status, c.status);
    // The wanted id is asked for second, so the batch has to answer by position even when
    // "square:B" has no entry. at(1) throws if the answer is too short.
    EXPECT_EQ(store.get_order_states({"square:B", c.id}).at(1).status, c.status);
  }
}

// What a change does to a starting file, byte for byte.
struct FileCase {
  const char* name;
  // nullopt starts the case without a file, while an empty string starts it with an empty one.
  std::optional<std::string> start;
  std::function<void(KdsStateStore&)> change;
  // Written with "\n" line ends; the test converts them with platform_text before comparing.
  std::string expected;
  // A start that is no state document is kept, moved aside, byte for byte.
  bool moved_aside = false;
};

// The layout is part of the check: two spaces per level, sorted keys and no line end after the
// last brace. An order that only had its status set gets no item_statuses member. Starts whose old
// content cannot be carried along end up as exactly this text too.
const std::string ONLY_A_COMPLETED = R"({
  "orders": {
    "square:A": {
      "status": "completed",
      "updated_at": "2026-03-14T18:30:00.123456+00:00"
    }
  }
})";

// The returned record is dropped because these cases look only at the file.
void complete_a(KdsStateStore& s) { (void)s.set_order_status("square:A", "completed"); }

// An empty file counts as no state and leaves nothing behind, while unreadable content is moved
// aside and a new document begun. Text with a byte-order mark or with bytes that are not UTF-8
// belongs to the second kind, so the "square:B" entries in those starts do not reach the new file.
// When only "orders" is unusable, the old file is moved aside as well, but the other top-level
// members are carried into the new one.
std::vector<FileCase> file_cases() {
  // A change mends the entry it touches and leaves the others' values alone. Setting an item
  // active on "square:B" turns the status "DONE" into "active" and the list [1] into an empty
  // object, while setting the status of "square:A" keeps its unusable item_statuses "bad". In the
  // sorting case "b" is only reordered, and the top level runs B, _, orders, z, é because capitals
  // come before the underscore, that before small letters, and é after them all.
  return {
      {"no file", std::nullopt, complete_a, ONLY_A_COMPLETED},
      {"array", "[1, 2]", complete_a, ONLY_A_COMPLETED, true},
      {"bare text", R"("orders")", complete_a, ONLY_A_COMPLETED, true},
      {"invalid json", R"({"orders": {)", complete_a, ONLY_A_COMPLETED, true},
      {"empty file", "", complete_a, ONLY_A_COMPLETED},
      {"not utf-8", "{\"orders\": {\"square:B\": {\"status\": \"\xff\"}}}", complete_a,
       ONLY_A_COMPLETED, true},
      {"byte-order mark", "\xEF\xBB\xBF{\"orders\": {\"square:B\": {\"status\": \"active\"}}}",
       complete_a, ONLY_A_COMPLETED, true},
      {"orders a number beside another member",
       R"({"orders": 5, "other": {"b": 1, "a": [1, 2.5, null], "e": {}, "f": []}})", complete_a,
       R"({
  "orders": {
    "square:A": {
      "status": "completed",
      "updated_at": "2026-03-14T18:30:00.123456+00:00"
    }
  },
  "other": {
    "a": [
      1,
      2.5,
      null
    ],
    "b": 1,
    "e": {},
    "f": []
  }
})", true},
      {"unknown entry members kept, entry that is not an object replaced",
       R"({"orders": {"square:A": {"note": "x", "status": "active", "item_statuses": "bad"},
                      "square:B": 7}})",
       [](KdsStateStore& s) {
         (void)s.set_order_status("square:A", "completed");
         (void)s.set_order_status("square:B", "active");
       },
       R"({
  "orders": {
    "square:A": {
      "item_statuses": "bad",
      "note": "x",
      "status": "completed",
      "updated_at": "2026-03-14T18:30:00.123456+00:00"
    },
    "square:B": {
      "status": "active",
      "updated_at": "2026-03-14T18:30:00.123456+00:00"
    }
  }
})"},
      {"item on an order without an entry; bad item_statuses and status mended",
       R"({"orders": {"square:B": {"status": "DONE", "item_statuses": [1]}}})",
       [](KdsStateStore& s) {
         (void)s.set_item_status("square:A", "i1", "completed");
         (void)s.set_item_status("square:B", "i2", "active");
       },
       R"({
  "orders": {
    "square:A": {
      "item_statuses": {
        "i1": {
          "status": "completed",
          "updated_at": "2026-03-14T18:30:00.123456+00:00"
        }
      },
      "status": "active",
      "updated_at": "2026-03-14T18:30:00.123456+00:00"
    },
    "square:B": {
      "item_statuses": {},
      "status": "active",
      "updated_at": "2026-03-14T18:30:00.123456+00:00"
    }
  }
})"},
      {"recall drops every item entry and keeps other members",
       R"({"orders": {"square:A": {"status": "completed", "updated_at": "old", "x": true,
          "item_statuses": {"i1": {"status": "completed", "updated_at": "old"}, "i2": 3}}}})",
       [](KdsStateStore& s) { (void)s.recall_order("square:A"); },
       R"({
  "orders": {
    "square:A": {
      "item_statuses": {},
      "status": "active",
      "updated_at": "2026-03-14T18:30:00.123456+00:00",
      "x": true
    }
  }
})"},
      {"escapes: lower-case \\u, surrogate pairs, short forms, slash as is",
       std::nullopt,
       [](KdsStateStore& s) {
         (void)s.set_item_status("square:caf\xC3\xA9 \xF0\x9F\x8D\x94",
                                 "a\"b\\c/d\n\r\t\b\f\x01\x7f", "completed");
       },
       R"({
  "orders": {
    "square:caf\u00e9 \ud83c\udf54": {
      "item_statuses": {
        "a\"b\\c/d\n\r\t\b\f\u0001\u007f": {
          "status": "completed",
          "updated_at": "2026-03-14T18:30:00.123456+00:00"
        }
      },
      "status": "active",
      "updated_at": "2026-03-14T18:30:00.123456+00:00"
    }
  }
})"},
      {"keys sorted by code point at every level",
       R"({"z": 1, "B": 2, "_": 3, "\u00e9": 4, "orders": {"b": {"z": 0, "a": 0}}})",
       [](KdsStateStore& s) { (void)s.set_order_status("a", "active"); },
       R"({
  "B": 2,
  "_": 3,
  "orders": {
    "a": {
      "status": "active",
      "updated_at": "2026-03-14T18:30:00.123456+00:00"
    },
    "b": {
      "a": 0,
      "z": 0
    }
  },
  "z": 1,
  "\u00e9": 4
})"},
  };
}

TEST_F(StateStoreTest, ChangesWriteExactBytes) {
  for (const FileCase& c : file_cases()) {
    SCOPED_TRACE(c.name);
    // Clearing the folder keeps a file moved aside in one case from being counted in the next. The
    // store lives on through all cases, so it must also cope with its folder vanishing between two
    // changes.
    fs::remove_all(file.parent_path());
    start_with(c.start);
    c.change(store);
    EXPECT_EQ(read_file(file), platform_text(c.expected));
    std::vector<std::string> others;
    // Whatever lies beside the state file is collected, so a temporary file left by a save would
    // fail the count below.
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
      if (entry.path() == file) continue;
      others.push_back(entry.path().filename().string());
      if (c.moved_aside) EXPECT_EQ(read_file(entry.path()), *c.start);
    }
    // An assertion, not an expectation, because others[0] is read next and would be out of range
    // on an empty list. Its failure also ends the remaining cases.
    ASSERT_EQ(others.size(), c.moved_aside ? 1U : 0U) << testing::PrintToString(others);
    if (c.moved_aside) EXPECT_TRUE(others[0].starts_with("kds_square_state.json.broken-")) << others[0];
  }
}

TEST_F(StateStoreTest, ChangesAnswerWithTheirRecordAndOneTime) {
  // The clock still stands at T1, which the answer must carry.
  const ItemStatusChange first = store.set_item_status("square:A", "i1", "completed");
  EXPECT_EQ(first.status, "completed");
  EXPECT_EQ(first.updated_at, T1_TEXT);

  now = T2;  // the same item again: one entry, the later time
  (void)store.set_item_status("square:A", "i1", "completed");
  OrderStateRecord read = store.get_order_state("square:A");
  EXPECT_EQ(read.updated_at, T2_TEXT);
  // The whole object is compared, so a second entry for "i1" or a leftover T1 would show.
  EXPECT_EQ(read.item_statuses.dump(), R"({"i1":{"status":"completed","updated_at":")" +
                                           std::string{T2_TEXT} + R"("}})");

  // Completing keeps the item entries and hands them back.
  const OrderStateRecord completed = store.set_order_status("square:A", "completed");
  EXPECT_EQ(completed.status, "completed");
  EXPECT_EQ(completed.updated_at, T2_TEXT);
  // The record handed back by the change must agree with what a later read finds, item entries
  // included.
  EXPECT_EQ(completed.item_statuses, read.item_statuses);
  EXPECT_EQ(store.get_order_state("square:A").item_statuses, read.item_statuses);

  // An item that was never marked, set active: only the order's time changes.
  now = T1 + chr::hours{1};
  // The clock is now one hour after T1, so 18:30:00.123456 becomes 19:30:00.123456 in the expected
  // text.
  const ItemStatusChange never = store.set_item_status("square:A", "other", "active");
  EXPECT_EQ(never.status, "active");
  EXPECT_EQ(never.updated_at, "2026-03-14T19:30:00.123456+00:00");
  read = store.get_order_state("square:A");
  // Setting an item active does not reopen a completed order.
  EXPECT_EQ(read.status, "completed");
  EXPECT_EQ(read.updated_at, never.updated_at);
  // Still only "i1": an active status is not stored for an item that had no entry.
  EXPECT_EQ(read.item_statuses.size(), 1U);

  const OrderStateRecord recalled = store.recall_order("square:A");
  EXPECT_EQ(order_state_json(recalled).dump(),
            R"({"status":"active","updated_at":"2026-03-14T19:30:00.123456+00:00",)"
            R"("item_statuses":{},"pickup_ready_sent":false,"pickup_ready_sent_at":null})");
  // The record a change returns and the one read back from the file must be the same.
  EXPECT_EQ(order_state_json(store.get_order_state("square:A")), order_state_json(recalled));
}

// A completed order that gained items comes back; an open one is left alone,
// and the file is not written for it. A bump or a recall clears the mark.
TEST_F(StateStoreTest, ACompletedOrderComesBackWithItsAddedItems) {
  (void)store.set_item_status("square:A", "i1", "completed");
  // Taken after an item was marked but before the order is completed, so the order is still open
  // and the next call must decline.
  const std::string open_text = read_file(file);
  EXPECT_FALSE(store.reopen_with_added_items("square:A", {"i1"}, {"i2"}));
  // Equal bytes show that the declined call changed nothing, not even updated_at.
  EXPECT_EQ(read_file(file), open_text);

  (void)store.set_order_status("square:A", "completed");
  now = T2;
  // The first list names the items already done, the second the added ones. "i1" has an entry from
  // T1 and keeps it; "i0" has none and gets a completed one at T2.
  const auto back = store.reopen_with_added_items("square:A", {"i1", "i0"}, {"i2"});
  // Must hold before back is dereferenced below.
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, "active");
  EXPECT_EQ(back->added_item_ids, (std::vector<std::string>{"i2"}));
  const OrderStateRecord read = store.get_order_state("square:A");
  EXPECT_EQ(read.added_item_ids, back->added_item_ids);
  EXPECT_EQ(read.item_statuses["i1"]["updated_at"], T1_TEXT) << "a done item keeps its time";
  EXPECT_EQ(read.item_statuses["i0"]["status"], "completed");
  EXPECT_EQ(read.item_statuses["i0"]["updated_at"], T2_TEXT);
  EXPECT_EQ(order_state_json(read)["status"], "active");

  (void)store.set_order_status("square:A", "completed");
  EXPECT_TRUE(store.get_order_state("square:A").added_item_ids.empty()) << "cleared by the bump";
  // The order was completed again just before, so it can come back a second time. This time "i2"
  // counts as done and "i4" is the added item.
  ASSERT_TRUE(store.reopen_with_added_items("square:A", {"i1", "i0", "i2"}, {"i4"}));
  // Completing the added item does not clear its mark; the next check still finds "i4" in the
  // list.
  ASSERT_TRUE(store.set_item_status("square:A", "i4", "completed").status == "completed");
  EXPECT_EQ(store.get_order_state("square:A").added_item_ids, (std::vector<std::string>{"i4"}));
  (void)store.recall_order("square:A");
  EXPECT_TRUE(store.get_order_state("square:A").added_item_ids.empty()) << "cleared by a recall";
}

// A handoff completes an active order in the same save and is kept through
// every later change of the entry until a new completion, whether the save
// rewrites the file whole (written from outside) or only the entry.
TEST_F(StateStoreTest, AHandoffIsKeptUntilTheOrderIsCompletedAnew) {
  // The order has no entry yet, so the handoff has to create one and complete it in the same step.
  const OrderStateRecord handed = store.hand_off_order("square:A");
  EXPECT_EQ(handed.status, "completed");
  EXPECT_EQ(handed.updated_at, T1_TEXT);
  EXPECT_EQ(handed.handed_off_at, "2026-03-14T18:30:00.123456Z");
  now = T2;
  // The clock has moved to T2, so a handoff that took a new time would show here.
  EXPECT_EQ(store.hand_off_order("square:A").handed_off_at, handed.handed_off_at)
      << "a second handoff keeps the first one's time";
  EXPECT_EQ(store.get_order_state("square:A").updated_at, T1_TEXT) << "and is no new completion";

  // Parsing and dumping gives the same data on one line without indentation, so the bytes no
  // longer match what the store last wrote.
  const auto outside = [this] {
    // The same document written by another hand: the next save is a whole rewrite.
    write_file(file, nlohmann::json::parse(read_file(file)).dump());
  };
  // kept tells whether the handoff time is expected to outlast the step.
  struct Step {
    const char* what;
    std::function<void()> change;
    bool kept;
  };
  // The steps run on one entry, each from the state the one before left, so their order matters.
  // "Bumped again" completes an order that is already completed, which is no new completion and
  // keeps the time. The later steps bring the order back to active, and only then does the last
  // one complete it anew and drop the time.
  const Step steps[] = {
      {"an item marked", [&] { (void)store.set_item_status("square:A", "i1", "completed"); }, true},
      {"bumped again", [&] { (void)store.set_order_status("square:A", "completed"); }, true},
      {"a rewrite from outside, then an item", [&] {
         outside();
         (void)store.set_item_status("square:A", "i1", "active");
       }, true},
      {"a station's finish", [&] {
         (void)store.set_station_status("square:A", {.station_id = "grill", .status = "completed",
                                                     .item_ids = {"i1"}, .lines = {{"i1", {"grill"}}}});
       }, true},
      {"added items bring it back", [&] { (void)store.reopen_with_added_items("square:A", {"i1"}, {"i2"}); }, true},
      {"set active", [&] { (void)store.set_order_status("square:A", "active"); }, true},
      {"recalled", [&] { (void)store.recall_order("square:A"); }, true},
      {"completed anew", [&] { (void)store.set_order_status("square:A", "completed"); }, false},
  };
  // The time is read back after each step, so a failure names the step that lost or kept it
  // wrongly.
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(store.get_order_state("square:A").handed_off_at,
              step.kept ? handed.handed_off_at : std::nullopt)
        << step.what;
  }
  (void)store.hand_off_order("square:A");
  (void)store.recall_order("square:A");
  (void)store.set_station_status("square:A", {.station_id = "grill", .status = "completed",
                                              .item_ids = {"i1"}, .lines = {{"i1", {"grill"}}},
                                              .auto_complete = true});
  // The order was handed off and then recalled, so it is active with a handoff time. Its one line
  // "i1" belongs to "grill" alone, so with auto_complete that station's finish completes the whole
  // order.
  EXPECT_EQ(store.get_order_state("square:A").status, "completed");
  EXPECT_TRUE(store.get_order_state("square:A").handed_off_at.has_value() == false)
      << "the last station's finish is a completion anew too";
}

TEST_F(StateStoreTest, AFolderInPlaceOfTheFileReadsAsEmptyAndCannotBeReplaced) {
  // Creating "inside" makes a non-empty folder at the very path where the state file should be.
  fs::create_directories(file / "inside");
  EXPECT_EQ(store.get_order_state("square:A").status, "active");
  EXPECT_EQ(store.get_order_states({"square:A"}).size(), 1U);
  // A read treats the folder as no state, but a change has to report that it could not be saved.
  EXPECT_THROW((void)store.set_order_status("square:A", "completed"), ServiceError);
  // The failed change must not have cleared the folder out of the way.
  EXPECT_TRUE(fs::is_directory(file / "inside"));
}

// Each change loads only after the previous one has saved, so none is lost.
TEST_F(StateStoreTest, ConcurrentItemChangesOfOneOrderAllLand) {
  KdsStateStore shared{file};  // the real clock
  std::vector<std::thread> threads;
  // Eight threads mark 100 items each under distinct ids such as "3-42", so 800 entries must
  // remain. If two changes started from the same loaded state, the later save would drop the item
  // of the earlier one.
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&shared, t] {
      for (int i = 0; i < 100; ++i) {
        (void)shared.set_item_status("square:A", std::to_string(t) + "-" + std::to_string(i),
                                     "completed");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Read through the fixture's own store, so the count comes from the file and not from what the
  // shared store holds in memory.
  const OrderStateRecord record = store.get_order_state("square:A");
  EXPECT_EQ(record.item_statuses.size(), 800U);
  for (int t = 0; t < 8; ++t) {
    EXPECT_TRUE(record.item_statuses.contains(std::to_string(t) + "-99")) << t;
  }
}

// What the listener heard, and on which thread; it fails once, on request.
class Told final : public KdsStateListener {
 public:
  // The change is recorded before the throw, so a failed telling still counts in changes. Both
  // lists grow under one lock, which keeps entry i of one matched to entry i of the other.
  void state_saved(const KdsStateChange& change) override {
    const std::lock_guard hold{mutex};
    changes.push_back(change);
    threads.push_back(std::this_thread::get_id());
    if (change.seq == fail_at) throw std::runtime_error("the screens are gone");
  }
  std::mutex mutex;
  std::vector<KdsStateChange> changes;
  std::vector<std::thread::id> threads;
  // Change numbers start at 1, so the default 0 matches none and the listener does not fail.
  std::uint64_t fail_at = 0;
};

// Changes at once from many threads are told on the change sequence, in the
// order applied, numbered 1, 2, 3...: the last told is what the file holds.
// A listener's failure is not the caller's, and the count goes on.
TEST_F(StateStoreTest, SavedChangesAreToldInTheOrderAppliedAndNumbered) {
  // Declared before the store that points to it, and so destroyed after it.
  Told told;
  told.fail_at = 5;
  KdsStateStore shared{file, make_change_sequence(), &told};
  std::vector<std::thread> threads;
  std::mutex callers_mutex;
  std::vector<std::thread::id> callers;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      {
        const std::lock_guard hold{callers_mutex};
        callers.push_back(std::this_thread::get_id());
      }
      for (int i = 0; i < 50; ++i) {
        // The three kinds of change take turns: thread 0 recalls at i = 0, completes at 1 and sets
        // active at 2, and the other threads start shifted. Which status comes last depends on how
        // the threads interleave, so it can only be checked against what was told.
        if ((t + i) % 3 == 0) {
          (void)shared.recall_order("square:A");
        } else {
          (void)shared.set_order_status("square:A", (t + i) % 3 == 1 ? "completed" : "active");
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 8 threads with 50 changes each, including the fifth, where the listener threw. The count is
  // taken right after the joins, so a change has to be told before its call returns.
  ASSERT_EQ(told.changes.size(), 400U);
  for (std::size_t i = 0; i < told.changes.size(); ++i) {
    ASSERT_EQ(told.changes[i].seq, i + 1) << "told out of order";
    // Being equal to the first thread id for all entries means one single thread did the telling.
    EXPECT_EQ(told.threads[i], told.threads[0]) << "told off the change sequence";
  }
  for (const std::thread::id caller : callers) EXPECT_NE(told.threads[0], caller);
  // The last change told must describe the stored state, or listeners would end up showing an
  // older one.
  EXPECT_EQ(told.changes.back().record.status, shared.get_order_state("square:A").status);
  EXPECT_EQ(told.changes.back().record.updated_at, shared.get_order_state("square:A").updated_at);
}

// Changes at once while saves fail: how many threw.
int failed_changes(KdsStateStore& store) {
  std::vector<std::thread> clients;
  std::atomic<int> thrown{0};
  for (int t = 0; t < 8; ++t) {
    // Each client makes exactly one change: 0, 3 and 6 set the order active, 1, 4 and 7 complete
    // an item, 2 and 5 recall orders of their own. A result of 8 therefore means that none of them
    // was reported as saved.
    clients.emplace_back([&, t] {
      try {
        if (t % 3 == 0) (void)store.set_order_status("square:A", "active");
        if (t % 3 == 1) (void)store.set_item_status("square:A", "i" + std::to_string(t), "completed");
        if (t % 3 == 2) (void)store.recall_order("square:N" + std::to_string(t));
      } catch (const ServiceError&) {
        ++thrown;
      }
    });
  }
  for (auto& c : clients) c.join();
  return thrown.load();
}

// Every change of a batch whose save fails throws, none is half applied, and
// the old file keeps every byte.
void expect_old_file_alone(const fs::path& file, const std::string& old) {
  EXPECT_EQ(read_file(file), old);
  // A temporary file or a copy moved aside fails this too, so a failed save has to clean up after
  // itself.
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    EXPECT_EQ(entry.path().filename(), file.filename()) << "left behind";
  }
}

TEST_F(StateStoreTest, AFailedSaveFailsEveryChangeOfTheBatchAndKeepsTheOldFile) {
  (void)store.set_order_status("square:A", "completed");  // the store's own text
  const std::string old = read_file(file);
  // Mode bits do not stop root: as root the process gives up its effective
  // user meanwhile (glibc changes it for every thread, the change thread too).
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(file.parent_path().c_str(), 0555);
  // The && makes dropped true only if the process was root and the switch worked, so only then is
  // the user changed back below.
  const bool dropped = ::geteuid() == 0 && ::seteuid(65534) == 0;
  // AT_EACCESS asks for the effective user. Without it the check would use the real user, which is
  // still root after seteuid, and would say the folder is writable.
  const bool writable = ::faccessat(AT_FDCWD, file.parent_path().c_str(), W_OK, AT_EACCESS) == 0;
  // No changes are tried in a folder that is still writable, because they would succeed and prove
  // nothing.
  const int failed = writable ? 0 : failed_changes(store);
  // Possible because seteuid left the real user as root. It comes before the checks so that a
  // failed one cannot leave the process running as the other user.
  if (dropped) (void)::seteuid(0);
  ::chmod(file.parent_path().c_str(), 0755);
  // The skip returns from the test, so it waits until the user and the folder's mode are restored.
  if (writable) GTEST_SKIP() << "the folder cannot be made unwritable for this user";
  EXPECT_EQ(failed, 8);
  expect_old_file_alone(file, old);
  (void)store.set_order_status("square:B", "active");
  // One of the failed changes set "square:A" active. The next successful save must not carry that
  // along, so the order still reads as completed.
  EXPECT_EQ(store.get_order_state("square:A").status, "completed");
  EXPECT_EQ(store.get_order_state("square:B").updated_at, T1_TEXT);
}

// A full disk: a small tmpfs in a private mount namespace
// (support/private_tmpfs.h), or skipped where that is not allowed.
TEST(StateStoreFullDisk, AFullDiskFailsEveryChangeOfTheBatchAndKeepsTheOldFile) {
  // The test runs in two roles. Without the variable it starts the run inside the private mount
  // further down; with it, this is that inner run, and the branch does the real work in the folder
  // named.
  if (const char* root = std::getenv("MIREVO_FULL_DISK_DIR")) {
    const std::string data = fs::path{root} / "data";
    fs::create_directories(data);
    const char* inside = data.c_str();
    const fs::path file = fs::path{inside} / "kds_square_state.json";
    KdsStateStore store{file, fixed_clock(T1)};
    // Twenty entries give the old file some size before the disk is filled.
    for (int i = 0; i < 20; ++i) (void)store.set_order_status("square:" + std::to_string(i), "completed");
    const std::string old = read_file(file);
    {
      // Whatever is left of the disk, taken by one file.
      std::FILE* filler = std::fopen((fs::path{inside} / "filler").c_str(), "wb");
      ASSERT_NE(filler, nullptr);
      const std::string block(4096, 'x');
      // fwrite may only fill the stream's buffer, so each block is flushed to make a full disk
      // show at once. The loop ends at the first block that cannot be written or flushed.
      while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
      }
      std::fclose(filler);
    }
    fs::path filler = fs::path{inside} / "filler";
    // A rename inside one file system moves the name and frees no blocks, so the disk stays full
    // while the listing of "data" shows only the state file.
    fs::rename(filler, fs::path{inside}.parent_path() / "filler-kept");  // out of the listing, still held
    EXPECT_EQ(failed_changes(store), 8);
    expect_old_file_alone(file, old);
    // Gives the space back, so that the next change can show that the store recovers.
    fs::remove(fs::path{inside}.parent_path() / "filler-kept");
    (void)store.set_order_status("square:B", "active");
    EXPECT_EQ(store.get_order_state("square:B").updated_at, T1_TEXT);
    return;
  }
  // Runs only this suite again, with the variable naming the 512k mount.
  const int status = test::run_on_private_tmpfs("/tmp/mirevo-full-disk", "512k",
                                                "MIREVO_FULL_DISK_DIR", "StateStoreFullDisk.*");
  // A machine that does not allow the mount skips the test; any other non-zero status is a failure
  // of the inner run.
  if (status == test::NO_PRIVATE_TMPFS) {
    GTEST_SKIP() << "no private mount namespace with a tmpfs here (needs CAP_SYS_ADMIN); "
                    "the full-disk case is not run";
  }
  EXPECT_EQ(status, 0) << "the run inside the mount namespace failed (output above)";
}

}  // namespace
}  // namespace mirevo
