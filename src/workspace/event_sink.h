// How the core tells the user about sync events: one operation, emit(event name, JSON
// payload), with kebab-case names such as "sync-file-updated". Lower layers take a sink
// rather than knowing who listens (a console printer, the JSON-lines stream, a test).
// emit reports nothing back and must not throw; a sink may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/json.h"

namespace tarv::workspace {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const json::Json& payload) = 0;
};

// The largest byte string an event carries as its list of byte values (1 MiB).
inline constexpr std::size_t kEventBytesLimit = 1 << 20;

// Puts `bytes` into an event payload as `key`: a list of byte values (0 to 255) when it is
// at most kEventBytesLimit long; a longer one as an empty list, with its length under
// `<key>_bytes`. A payload never holds a JSON value per byte of a peer's 64 MiB message.
inline void put_event_bytes(json::Json& payload, const std::string& key, std::span<const std::uint8_t> bytes) {
  if (bytes.size() <= kEventBytesLimit) {
    payload[key] = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    return;
  }
  payload[key] = json::Json::array();
  payload[key + "_bytes"] = bytes.size();
}

// One entry of the connected-peers list.
struct PeerInfo {
  std::string id;    // the peer's endpoint id
  std::string name;  // a display name
  bool connected = false;
  bool operator==(const PeerInfo&) const = default;
};

// Keeps every event in order; for tests and for callers that collect events.
class RecordingEventSink final : public EventSink {
 public:
  struct Event {
    std::string name;
    json::Json payload;
  };

  void emit(std::string_view event, const json::Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Payloads of the events named `event`, in order.
  std::vector<json::Json> payloads_of(std::string_view event) const {
    std::lock_guard lock(mutex_);
    std::vector<json::Json> out;
    for (const auto& e : events_)
      if (e.name == event) out.push_back(e.payload);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace tarv::workspace
