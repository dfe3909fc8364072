/*
 * Formats sync events for a console or for a reader of JSON lines and hands the finished text to a
 * Writer. ReplEventSink::emit picks a notice by the event's name and takes its fields from the
 * payload; a notice that lacks a field it needs is dropped, and an event with no branch prints
 * nothing. JsonLinesEventSink::emit prints whatever event it gets, with the whole payload. The
 * writers for standard output share one lock.
 */
#include "core/events.h"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>

#include "platform/log/log.h"
#include "platform/util/control_text.h"

namespace tarv::core::events {
namespace {

constexpr std::string_view kPrompt = "tarv> \n";

// Forty bars between two corners. The title rows of the boxes below are padded to the same 40
// columns, so a changed title needs its spaces adjusted.
std::string border(std::string_view left, std::string_view right) {
  std::string out(left);
  for (int i = 0; i < 40; ++i) out += "\u2550";
  out += right;
  out += "\n";
  return out;
}

// The pointer leads into `payload` and is valid only while that value lives unchanged. Null covers
// three cases alike: not an object, no such key, not a string.
const std::string* text_of(const json::Json& payload, const char* key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// A JSON integer may be held signed or unsigned, so a count such as 5 is accepted in both forms.
// -1 gives nothing rather than wrapping to a huge count, and 1.5 is not taken as a count at all.
std::optional<std::uint64_t> count_of(const json::Json& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

// What the debug record shows of a payload. A list of more values than this (an update's
// bytes) is shown as its first few and its length, a text longer than kShownBytes as its
// start and its length, so that the record of one event stays small whatever a peer sent.
constexpr std::size_t kShownValues = 16;
constexpr std::size_t kShownBytes = 256;

// Works down through nested objects and lists, so a long list deep in a payload is shortened too.
// A list of 20 numbers turns into a string that starts with "20 values: " and shows the first 16;
// a list of 16 stays a list. A text of 300 bytes ends in "... (300 bytes)".
json::Json shown_in_log(const json::Json& value) {
  if (value.is_object()) {
    json::Json out = json::Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = shown_in_log(it.value());
    return out;
  }
  if (value.is_array()) {
    if (value.size() <= kShownValues) {
      json::Json out = json::Json::array();
      for (const auto& v : value) out.push_back(shown_in_log(v));
      return out;
    }
    json::Json head = json::Json::array();
    for (std::size_t i = 0; i < kShownValues; ++i) head.push_back(shown_in_log(value[i]));
    return fmt::format("{} values: {}...", value.size(), json::to_compact(head));
  }
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() > kShownBytes) return fmt::format("{}... ({} bytes)", text.substr(0, kShownBytes), text.size());
  }
  return value;
}

}  // namespace

Writer stdout_writer() {
  return [](std::string_view piece) {
    // A static in the lambda's body belongs to the lambda and not to one Writer, so sinks that
    // were given separate writers still take turns on standard output.
    static std::mutex mu;
    std::lock_guard lock(mu);
    std::fwrite(piece.data(), 1, piece.size(), stdout);
    std::fflush(stdout);
  };
}

std::string short_id(std::string_view id) {
  // Endpoint ids are ASCII; a longer text is cut at a character boundary all the same.
  std::size_t chars = 0, i = 0;
  for (; i < id.size() && chars < 8; ++chars) {
    // The lead byte tells the length of the character: 0xC3 steps by 2, 0xE2 by 3, a stray
    // continuation byte by 1. A character cut off at the end can carry i past the text, hence the
    // min below.
    auto c = static_cast<unsigned char>(id[i]);
    i += c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  }
  return std::string(id.substr(0, std::min(i, id.size())));
}

// 1536 / 1024 gives "1.5KB". MB is the largest unit, so 1 GiB reads "1024.0MB".
std::string format_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{}B", bytes);
  if (bytes < 1024 * 1024) return fmt::format("{:.1f}KB", static_cast<double>(bytes) / 1024.0);
  return fmt::format("{:.1f}MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

// Keys are collected, sorted and inserted in that order at each depth. The elements of a list stay
// where they are, since their order has meaning.
json::Json sorted_keys(const json::Json& value) {
  if (value.is_array()) {
    json::Json out = json::Json::array();
    for (const auto& v : value) out.push_back(sorted_keys(v));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<std::string> keys;
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  json::Json out = json::Json::object();
  for (const auto& k : keys) out[k] = sorted_keys(value.at(k));
  return out;
}

void ReplEventSink::emit(std::string_view event, const json::Json& payload) {
  if (log::enabled(log::Level::Debug))
    log::debug("event emitted", {{"op", "event_emitted"}, {"event", std::string(event)},
                                 {"payload", json::to_compact(sorted_keys(shown_in_log(payload)))}});
  const auto notice = [&](std::string_view lead, const std::string& what) {
    out_(fmt::format("\n{}{}\n{}", lead, what, kPrompt));
  };
  if (event == "sync-file-updated" || event == "sync-file-created") {
    if (auto* p = text_of(payload, "relative_path")) notice("\u2193 Synced: ", escape_controls(*p));
  } else if (event == "sync-peer-connected") {
    // The id is shortened before it is escaped, so the 8 characters counted are those of the id
    // and not of an escape sequence.
    if (auto* p = text_of(payload, "peer_id")) notice("\u2713 Peer connected: ", escape_controls(short_id(*p)));
  } else if (event == "sync-peer-disconnected") {
    if (auto* p = text_of(payload, "peer_id")) notice("\u2717 Peer disconnected: ", escape_controls(short_id(*p)));
  } else if (event == "sync-disk-full") {
    if (auto* p = text_of(payload, "message")) notice("\u26a0 ", escape_controls(*p));
  } else if (event == "sync-peer-discovered") {
    auto* name = text_of(payload, "short_name");
    notice("\u25c9 Peer discovered: ", name ? escape_controls(*name) : std::string("unknown"));
  } else if (event == kConnectFailed) {
    auto* peer = text_of(payload, "peer_id");
    auto* error = text_of(payload, "error");
    if (peer && error)
      out_(fmt::format("\nConnection to {} failed: {}\n{}", escape_controls(short_id(*peer)), escape_controls(*error), kPrompt));
  } else if (event == "sync-pin-verify") {
    auto* peer = text_of(payload, "peer_id");
    auto* pin = text_of(payload, "pin");
    if (!peer || !pin) return;
    const auto id8 = escape_controls(short_id(*peer));
    const std::string lines[] = {
        "\n",
        border("\u2554", "\u2557"),
        "\u2551      PIN Verification Required         \u2551\n",
        border("\u255a", "\u255d"),
        "\n",
        "  PIN Code: " + escape_controls(*pin) + "\n",
        "\n",
        "  Peer: " + id8 + "\n",
        "\n",
        "  Type to accept or reject:\n",
        "    pin " + id8 + " accept\n",
        "    pin " + id8 + " reject\n",
        "\n",
        std::string(kPrompt)};
    for (const auto& l : lines) out_(l);
  } else if (event == "sync-space-offer") {
    auto* peer = text_of(payload, "peer_id");
    auto* space = text_of(payload, "space_name");
    auto files = count_of(payload, "file_count");
    auto size = count_of(payload, "total_size");
    if (!peer || !space || !files || !size) return;
    const auto id8 = escape_controls(short_id(*peer));
    const std::string lines[] = {
        "\n",
        border("\u2554", "\u2557"),
        "\u2551         Space Offer Received           \u2551\n",
        border("\u255a", "\u255d"),
        "\n",
        "  Peer   : " + id8 + "\n",
        "  Space  : " + escape_controls(*space) + "\n",
        fmt::format("  Files  : {}  ({})\n", *files, format_size(*size)),
        "\n",
        "  Accept into your current space:\n",
        "    offer " + id8 + " accept\n",
        "\n",
        "  Accept into a specific path:\n",
        "    offer " + id8 + " accept <path>\n",
        "\n",
        "  Reject:\n",
        "    offer " + id8 + " reject\n",
        "\n",
        std::string(kPrompt)};
    for (const auto& l : lines) out_(l);
  }
}

void JsonLinesEventSink::emit(std::string_view event, const json::Json& payload) {
  json::Json line = json::Json::object();
  line["event"] = std::string(event);
  // The payload goes out whole here; the shortening of shown_in_log applies to the debug record
  // alone.
  line["payload"] = sorted_keys(payload);
  out_(json::to_compact(line) + "\n");
}

void emit_event(workspace::EventSink* sink, std::string_view event, json::Json payload) {
  if (sink) sink->emit(event, payload);
}

}  // namespace tarv::core::events
