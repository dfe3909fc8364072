// The three event sinks a front end chooses from: the console notices of the shell and the
// text modes, one JSON line per event for `--output json`, and nothing at all (the MCP
// server, whose standard output carries its protocol). Sinks hold no state and never fail;
// every print is one write of a whole piece, so pieces of concurrent events never split.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/json/json.h"
#include "workspace/event_sink.h"

namespace tarv::core::events {

// A background connect that failed: {"error", "peer_id", "short_name"}. The console prints
// "Connection to <id8> failed: <error>" and the prompt; the JSON-lines sink prints the event.
inline constexpr char kConnectFailed[] = "sync-connect-failed";

// Takes one whole piece of output; the default writes it to standard output and flushes.
using Writer = std::function<void(std::string_view)>;
Writer stdout_writer();

// The first 8 characters of an endpoint id text, all of it when shorter.
std::string short_id(std::string_view id);
// 512B, 1.5KB, 3.0MB.
std::string format_size(std::uint64_t bytes);
// The same value with the keys of every object in ascending byte order.
json::Json sorted_keys(const json::Json& value);

class ReplEventSink final : public workspace::EventSink {
 public:
  explicit ReplEventSink(Writer out = stdout_writer()) : out_(std::move(out)) {}
  void emit(std::string_view event, const json::Json& payload) override;

 private:
  Writer out_;
};

class JsonLinesEventSink final : public workspace::EventSink {
 public:
  explicit JsonLinesEventSink(Writer out = stdout_writer()) : out_(std::move(out)) {}
  void emit(std::string_view event, const json::Json& payload) override;

 private:
  Writer out_;
};

class NullEventSink final : public workspace::EventSink {
 public:
  void emit(std::string_view, const json::Json&) override {}
};

// What every emitter calls; a sink that is null drops the event.
void emit_event(workspace::EventSink* sink, std::string_view event, json::Json payload);

}  // namespace tarv::core::events
