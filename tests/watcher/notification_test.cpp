/*
 * Checks how raw fsnotify events become watcher events, how many reach the engine's channel, and
 * which paths count as belonging to `.tarv` or its trash. Some tests call translate_event directly
 * with a RenameTracker, which carries the first half of a rename to the second. Others go through
 * NotificationCallback, which keeps that state between calls, sends into a bounded channel and
 * reports trash activity that translate_event leaves silent. The last tests cover the path
 * predicates and tie the silent folders back to the translation.
 */
#include "watcher/notification.h"

#include <gtest/gtest.h>

namespace tarv::watcher::engine {
namespace {
namespace fs = std::filesystem;
using fsnotify::AccessKind;
using fsnotify::AccessMode;
using fsnotify::Event;
using fsnotify::EventKind;
using fsnotify::ModifyKind;
using fsnotify::RenameMode;

// No test here creates this folder; the paths serve only as text inside events.
const fs::path kRoot = "/space";
const WatcherEvent kChanged = WatcherEvent::Changed{};

// Leaving out the cookie gives a rename half that can pair only through the tracker's single slot.
Event ev(EventKind kind, std::vector<fs::path> paths, std::optional<std::uint64_t> cookie = std::nullopt) {
  return Event{kind, std::move(paths), cookie};
}
EventKind from() { return EventKind::rename_of(RenameMode::From); }
EventKind to() { return EventKind::rename_of(RenameMode::To); }
EventKind both() { return EventKind::rename_of(RenameMode::Both); }

TEST(TranslateEvent, SingleEventsFollowTheRules) {
  struct Case {
    const char* name;
    Event event;
    std::optional<WatcherEvent> expected;
  };
  // The location decides along with the kind: a removal under `docs/.tarv` gives nothing, while
  // the same removal under `docs/.TARV` is a change. A rename reported whole gives Renamed only
  // when both paths are present and outside `.tarv`; with one end inside it becomes a plain
  // change, and with both inside it gives nothing.
  const Case cases[] = {
      {"write outside .tarv", ev(EventKind::modify_of(ModifyKind::Data), {kRoot / "a.md"}), kChanged},
      {"close after write", ev(EventKind::access_of(AccessKind::Close, AccessMode::Write), {kRoot / "a.md"}), kChanged},
      {"close after read", ev(EventKind::access_of(AccessKind::Close, AccessMode::Read), {kRoot / "a.md"}), std::nullopt},
      {"open", ev(EventKind::access_of(AccessKind::Open), {kRoot / "a.md"}), std::nullopt},
      {"manifest write", ev(EventKind::create(), {kRoot / ".tarv" / "space-manifest.json"}), std::nullopt},
      {"sidecar write", ev(EventKind::modify_of(ModifyKind::Data), {kRoot / ".tarv/states/x.crdt"}), std::nullopt},
      {"deeper .tarv", ev(EventKind::remove(), {kRoot / "docs/.tarv/a"}), std::nullopt},
      {".tarv case matters", ev(EventKind::remove(), {kRoot / "docs/.TARV/a"}), kChanged},
      {"no paths (overflow)", ev(EventKind::other(), {}), kChanged},
      {"both rename", ev(both(), {kRoot / "a.md", kRoot / "b.md"}), WatcherEvent::Renamed{kRoot / "a.md", kRoot / "b.md"}},
      {"both rename of dot names", ev(both(), {kRoot / ".a.swp", kRoot / "a.md"}), WatcherEvent::Renamed{kRoot / ".a.swp", kRoot / "a.md"}},
      {"both, from inside", ev(both(), {kRoot / ".tarv/x", kRoot / "b.md"}), kChanged},
      {"both, both inside", ev(both(), {kRoot / ".tarv/trash/x", kRoot / ".tarv/trash/y"}), std::nullopt},
      {"both with one path", ev(both(), {kRoot / "a.md"}), kChanged},
      {"to without from", ev(to(), {kRoot / "in.md"}, 9), kChanged},
      {"name change of unknown mode", ev(EventKind::rename_of(RenameMode::Any), {kRoot / "a.md"}), kChanged},
  };
  for (const auto& c : cases) {
    // A new tracker for each case keeps a remembered rename half from pairing with a later case.
    RenameTracker tracker;
    EXPECT_EQ(translate_event(c.event, tracker), c.expected) << c.name;
  }
}

TEST(TranslateEvent, RenameHalvesArePairedByCookieOrByTheOneSlot) {
  struct Step {
    Event event;
    std::optional<WatcherEvent> expected;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In the slot case, y.md replaces x.md, so z.md pairs with y.md and empties the slot; w.md then
  // finds no partner and is only a change. A move into `.tarv` is a change when its outside half
  // was seen, but nothing when it arrives alone.
  const Case cases[] = {
      {"cookie pairs", {{ev(from(), {kRoot / "a.md"}, 7), kChanged},
                        {ev(to(), {kRoot / "b.md"}, 7), WatcherEvent::Renamed{kRoot / "a.md", kRoot / "b.md"}}}},
      {"other cookie does not pair", {{ev(from(), {kRoot / "a.md"}, 7), kChanged}, {ev(to(), {kRoot / "b.md"}, 8), kChanged}}},
      {"editor save through hidden temp", {{ev(from(), {kRoot / ".a.md.swp"}), kChanged}, {ev(to(), {kRoot / "a.md"}), kChanged}}},
      {"second from wins the slot", {{ev(from(), {kRoot / "x.md"}), kChanged},
                                     {ev(from(), {kRoot / "y.md"}), kChanged},
                                     {ev(to(), {kRoot / "z.md"}), WatcherEvent::Renamed{kRoot / "y.md", kRoot / "z.md"}},
                                     {ev(to(), {kRoot / "w.md"}), kChanged}}},
      {"from inside .tarv to outside", {{ev(from(), {kRoot / ".tarv/tmp"}, 3), std::nullopt}, {ev(to(), {kRoot / "a.md"}, 3), kChanged}}},
      {"from outside to inside", {{ev(from(), {kRoot / "a.md"}, 4), kChanged}, {ev(to(), {kRoot / ".tarv/trash/a.md"}, 4), kChanged}}},
      {"into .tarv without from", {{ev(to(), {kRoot / ".tarv/trash/a.md"}, 5), std::nullopt}}},
  };
  for (const auto& c : cases) {
    // Declared outside the step loop, because the second half must find what the first one left.
    RenameTracker tracker;
    for (const auto& s : c.steps) EXPECT_EQ(translate_event(s.event, tracker), s.expected) << c.name;
  }
}

TEST(NotificationCallback, TrashEventsSayTheTrashChangedAndNothingElse) {
  auto [tx, rx] = async::bounded<WatcherEvent>(kWatcherEventSlots);
  NotificationCallback callback(tx);
  callback(ev(EventKind::create(), {kRoot / ".tarv/trash/entry/a.md"}));
  // A rename within the trash gives one TrashChanged, not a Renamed.
  callback(ev(both(), {kRoot / ".tarv/trash/e1", kRoot / ".tarv/trash/e2"}));
  callback(ev(EventKind::access_of(AccessKind::Open), {kRoot / ".tarv/trash/e1"}));
  // These two halves arrive in separate calls, so they pair only if the callback remembers the
  // first: it gives Changed, then Renamed.
  callback(ev(from(), {kRoot / "a.md"}, 1));
  callback(ev(to(), {kRoot / "b.md"}, 1));
  // A library error adds nothing to the channel.
  callback(fail("library error"));
  std::vector<WatcherEvent> got;
  while (auto e = rx.try_recv()) got.push_back(*e);
  const std::vector<WatcherEvent> expected = {
      WatcherEvent::TrashChanged{}, WatcherEvent::TrashChanged{}, kChanged,
      WatcherEvent::Renamed{kRoot / "a.md", kRoot / "b.md"}};
  EXPECT_EQ(got, expected);
}

TEST(NotificationCallback, WaitsWhenTheEngineIsBehindInsteadOfDropping) {
  auto [tx, rx] = async::bounded<WatcherEvent>(kWatcherEventSlots);
  NotificationCallback callback(tx);
  std::atomic<int> delivered{0};
  std::thread library([&] {
    for (int i = 0; i < 150; ++i) {
      callback(ev(EventKind::create(), {kRoot / "f"}));
      // Counted only after the callback returns, so a send that is still blocked is not included.
      ++delivered;
    }
  });
  while (delivered < 100) std::this_thread::yield();
  // Gives the thread time to go past 100 if the send did not block; checking at once could pass
  // too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // A fatal assertion here would leave the test with the thread still joinable, which ends the
  // process.
  EXPECT_EQ(delivered.load(), 100);  // blocked at the 101st send
  // Receiving must come before the join: the thread needs freed slots to finish its 150 sends.
  int received = 0;
  while (received < 150 && rx.recv_blocking()) ++received;
  library.join();
  EXPECT_EQ(received, 150);
}

TEST(DotAndTarvNames, ComponentTests) {
  EXPECT_TRUE(is_dot_name("/s/.a.md.swp"));
  EXPECT_FALSE(is_dot_name("/s/a.md"));
  // The trailing slash leaves an empty last component, which is not a dot name.
  EXPECT_FALSE(is_dot_name("/s/dir/"));
  EXPECT_TRUE(is_inside_tarv_folder("/s/.tarv"));
  EXPECT_FALSE(is_inside_tarv_folder("/s/.tarvignore"));
  EXPECT_TRUE(is_under_trash_folder("/s/.tarv/trash"));
  // The trash counts only directly below `.tarv`, not deeper or above it.
  EXPECT_FALSE(is_under_trash_folder("/s/.tarv/states/trash"));
  EXPECT_FALSE(is_under_trash_folder("/s/trash/.tarv"));
}

// The folders the engine leaves unwatched are exactly those whose events translate to
// nothing: `.tarv` itself must stay watched, or a trash made later would go unseen.
TEST(DotAndTarvNames, SilentFoldersAreThoseInsideTarvButOutsideItsTrash) {
  const struct {
    const char* folder;
    bool silent;
  } cases[] = {
      {"/s/.tarv", false},          {"/s/.tarv/states", true},    {"/s/.tarv/states/deep", true},
      {"/s/.tarv/trash", false},    {"/s/.tarv/trash/e1", false}, {"/s/docs", false},
      {"/s/docs/.tarv", false},     {"/s/docs/.tarv/x", true},    {"/s/.tarvignore", false},
      {"/s/.tarv/states/trash", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_silent_folder(c.folder), c.silent) << c.folder;
    // Whatever a silent folder holds gives no event at all.
    if (c.silent) {
      // A close after write would be a change elsewhere, so getting nothing shows that the folder
      // silences it.
      fsnotify::Event write{fsnotify::EventKind::access_of(fsnotify::AccessKind::Close, fsnotify::AccessMode::Write),
                            {std::filesystem::path(c.folder) / "f.crdt"}, std::nullopt};
      RenameTracker tracker;
      EXPECT_EQ(translate_event(write, tracker), std::nullopt) << c.folder;
      // Needed beside the check above, since translate_event also gives nothing for renames within
      // the trash, which the callback does report.
      EXPECT_FALSE(is_under_trash_folder(write.paths[0])) << c.folder;
    }
  }
}

}  // namespace
}  // namespace tarv::watcher::engine
