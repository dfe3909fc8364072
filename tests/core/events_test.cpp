/*
 * Checks the two sinks that turn events into output: one prints notices and boxes for a person at
 * the console, the other writes JSON lines for programs. Each gets a writer that collects its
 * calls in Captured, so the tests can compare the text and also how it was split into writes.
 * Payloads are untrusted in shape and content, which is why many cases leave fields out, give them
 * wrong types or put control characters into them.
 */
#include "core/events.h"

#include <gtest/gtest.h>

#include "platform/log/log.h"

namespace tarv::core::events {
namespace {

struct Captured {
  std::vector<std::string> pieces;
  // The returned writer points back to this object, so a Captured must outlive the sink that uses
  // it and must not be moved meanwhile. Each call becomes one piece.
  Writer writer() {
    return [this](std::string_view p) { pieces.emplace_back(p); };
  }
  std::string all() const {
    std::string out;
    for (const auto& p : pieces) out += p;
    return out;
  }
};

json::Json obj(std::initializer_list<std::pair<const char*, json::Json>> kv) {
  json::Json o = json::Json::object();
  for (const auto& [k, v] : kv) o[k] = v;
  return o;
}

// As long as a full peer id; the console shows its first eight characters.
const std::string kId64(64, 'a');
const std::string kPrompt = "tarv> \n";

TEST(ReplEventSink, NoticesAndWhatTheyNeed) {
  struct Case {
    std::string event;
    json::Json payload;
    std::string printed;
  };
  // Payloads that lack a needed field or hold it in the wrong type print nothing, as with a
  // relative_path of 3 or a file_count of -1 or "2". Discovery is the exception: without a
  // short_name it still prints, as "unknown", even if the payload is no object at all. An id
  // shorter than eight characters is shown whole.
  const std::vector<Case> cases = {
      {"sync-file-created", obj({{"relative_path", "notes/a.md"}}), "\n\u2193 Synced: notes/a.md\n" + kPrompt},
      {"sync-file-updated", obj({{"relative_path", "b.md"}, {"content", "x"}}), "\n\u2193 Synced: b.md\n" + kPrompt},
      {"sync-peer-connected", obj({{"peer_id", kId64}}), "\n\u2713 Peer connected: aaaaaaaa\n" + kPrompt},
      {"sync-peer-connected", obj({{"peer_id", "abcde"}}), "\n\u2713 Peer connected: abcde\n" + kPrompt},
      {"sync-peer-disconnected", obj({{"peer_id", kId64}}), "\n\u2717 Peer disconnected: aaaaaaaa\n" + kPrompt},
      {"sync-peer-discovered", obj({{"peer_id", kId64}}), "\n\u25c9 Peer discovered: unknown\n" + kPrompt},
      {"sync-peer-discovered", json::Json("x"), "\n\u25c9 Peer discovered: unknown\n" + kPrompt},
      {"sync-peer-discovered", obj({{"short_name", "lap"}}), "\n\u25c9 Peer discovered: lap\n" + kPrompt},
      {kConnectFailed, obj({{"peer_id", kId64}, {"error", "timed out"}}),
       "\nConnection to aaaaaaaa failed: timed out\n" + kPrompt},
      // What a peer named is shown with its control characters escaped.
      {"sync-file-created", obj({{"relative_path", "\x1b]0;owned\x07\x1b[2J.md"}}),
       "\n\u2193 Synced: \\x1b]0;owned\\x07\\x1b[2J.md\n" + kPrompt},
      {"sync-peer-discovered", obj({{"short_name", "lap\x1b[8m (unverified)\nx"}}),
       "\n\u25c9 Peer discovered: lap\\x1b[8m (unverified)\\nx\n" + kPrompt},
      {kConnectFailed, obj({{"peer_id", kId64}, {"error", "no\rway"}}),
       "\nConnection to aaaaaaaa failed: no\\rway\n" + kPrompt},
      {"sync-pin-verify", obj({{"peer_id", kId64}}), ""},
      {"sync-file-created", obj({{"relative_path", 3}}), ""},
      {"sync-peer-connected", json::Json::array(), ""},
      {"sync-space-offer", obj({{"peer_id", kId64}, {"space_name", "S"}, {"file_count", -1}, {"total_size", 1}}), ""},
      {"sync-space-offer", obj({{"peer_id", kId64}, {"space_name", "S"}, {"file_count", "2"}, {"total_size", 1}}), ""},
      {"sync-peer-expired", obj({{"peer_id", kId64}}), ""},
      {"no-such-event", obj({{"peer_id", kId64}}), ""},
  };
  for (const auto& c : cases) {
    Captured out;
    ReplEventSink sink(out.writer());
    sink.emit(c.event, c.payload);
    EXPECT_EQ(out.all(), c.printed) << c.event << " " << c.payload.dump();
    // A notice is one write, prompt included.
    if (!c.printed.empty()) {
      // A single write keeps other console output from landing between the notice and its prompt.
      // Silent events are left out, as they have no piece to count.
      EXPECT_EQ(out.pieces.size(), 1u) << c.event;
    }
  }
}

TEST(ReplEventSink, PinAndOfferBoxes) {
  // Each box character takes three bytes in UTF-8, so this line has 3 + 120 + 3 + 1 = 127 bytes.
  const std::string top = "\u2554" + [] { std::string s; for (int i = 0; i < 40; ++i) s += "\u2550"; return s; }() + "\u2557\n";
  // Skips the three bytes of the left corner and takes 127 - 7 = 120, exactly the 40 bars, then
  // adds the lower corners.
  const std::string bottom = "\u255a" + top.substr(3, top.size() - 7) + "\u255d\n";
  {
    Captured out;
    // The short_name "zz" must not appear: the box and the commands to type name the peer by its
    // id, not by a name it chose for itself.
    ReplEventSink(out.writer()).emit("sync-pin-verify", obj({{"peer_id", kId64}, {"pin", "123456"}, {"short_name", "zz"}}));
    EXPECT_EQ(out.all(), "\n" + top + "\u2551      PIN Verification Required         \u2551\n" + bottom +
                             "\n  PIN Code: 123456\n\n  Peer: aaaaaaaa\n\n  Type to accept or reject:\n"
                             "    pin aaaaaaaa accept\n    pin aaaaaaaa reject\n\n" + kPrompt);
    // Unlike a notice, a box goes out in one write per line, with the prompt as the last of the
    // 14.
    EXPECT_EQ(out.pieces.size(), 14u);
  }
  {
    Captured out;
    // The space name comes from the peer, so its escape character must appear as text and not
    // clear the screen. The size 1536 is shown as 1.5KB.
    ReplEventSink(out.writer()).emit("sync-space-offer", obj({{"peer_id", kId64}, {"short_name", "x"}, {"space_id", "i"},
                                                          {"space_name", "Notes\x1b[2J"}, {"file_count", 3}, {"total_size", 1536}}));
    EXPECT_EQ(out.all(), "\n" + top + "\u2551         Space Offer Received           \u2551\n" + bottom +
                             "\n  Peer   : aaaaaaaa\n  Space  : Notes\\x1b[2J\n  Files  : 3  (1.5KB)\n\n"
                             "  Accept into your current space:\n    offer aaaaaaaa accept\n\n"
                             "  Accept into a specific path:\n    offer aaaaaaaa accept <path>\n\n"
                             "  Reject:\n    offer aaaaaaaa reject\n\n" + kPrompt);
    EXPECT_EQ(out.pieces.size(), 19u);
  }
}

// Units step at powers of 1024, and the unit is chosen before rounding. So 1048575, one byte short
// of a megabyte, stays in KB and rounds up to 1024.0KB.
TEST(ReplEventSink, SizesAsWritten) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0B"}, {512, "512B"}, {1023, "1023B"}, {1024, "1.0KB"}, {1536, "1.5KB"},
      {1048575, "1024.0KB"}, {1048576, "1.0MB"}, {3145728, "3.0MB"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_size(bytes), text) << bytes;
}

// The debug record of an event stays small whatever a peer sent: a list of a megabyte of
// byte values and a path of a megabyte are shown by their start and their length.
TEST(ReplEventSink, TheDebugRecordOfALargeEventIsSmall) {
  // Has to exist before emit, because the record under test is written during that call.
  log::Capture capture;
  Captured c;
  ReplEventSink sink(c.writer());
  json::Json payload = obj({{"space_id", "s"}, {"relative_path", std::string(1 << 20, 'p')}});
  workspace::put_event_bytes(payload, "update", std::vector<std::uint8_t>(workspace::kEventBytesLimit, 0x41));
  sink.emit("sync-crdt-awareness", payload);
  const auto records = capture.with_op("event_emitted");
  ASSERT_EQ(records.size(), 1u);
  const std::string shown = records[0].field("payload");
  EXPECT_LT(shown.size(), 2048u) << shown.substr(0, 200);
  // The shortened forms must still state the full lengths, so a reader of the log can tell that
  // something was cut and how much.
  EXPECT_NE(shown.find(std::to_string(workspace::kEventBytesLimit) + " values"), std::string::npos) << shown;
  EXPECT_NE(shown.find(std::to_string(1 << 20) + " bytes"), std::string::npos) << shown;
  // Short fields stay whole beside the shortened ones.
  EXPECT_NE(shown.find("\"space_id\":\"s\""), std::string::npos) << shown;
  EXPECT_EQ(c.all(), "");  // awareness is not shown on the console
}

// This sink does not filter: "made-up", which no console notice knows, is written like the others.
// Keys given as z, a come out as a, z at both levels, and the newline belongs to the same write as
// its line, so one piece is one event.
TEST(JsonLinesEventSink, EveryEventOneCompactLineWithSortedKeys) {
  Captured out;
  JsonLinesEventSink sink(out.writer());
  sink.emit("sync-peer-expired", obj({{"peer_id", "p1"}}));
  sink.emit("made-up", obj({{"z", 1}, {"a", obj({{"y", true}, {"b", nullptr}})}}));
  ASSERT_EQ(out.pieces.size(), 2u);
  EXPECT_EQ(out.pieces[0], R"({"event":"sync-peer-expired","payload":{"peer_id":"p1"}})" "\n");
  EXPECT_EQ(out.pieces[1], R"({"event":"made-up","payload":{"a":{"b":null,"y":true},"z":1}})" "\n");
}

}  // namespace
}  // namespace tarv::core::events
