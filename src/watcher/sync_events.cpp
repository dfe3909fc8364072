/*
 * Builds the JSON payloads of local sync events and hands them to the event sink. The emitters
 * share one path: a lambda fills a JSON object, `emit_safely` runs it and then emits the result
 * before returning. Paths, ids, error texts and file content go through a lossy UTF-8 conversion
 * first, so a file name with stray bytes still yields an event. Nothing is kept between calls.
 */
#include "watcher/sync_events.h"

#include <functional>

#include "paths/unicode_text.h"

namespace tarv::watcher {
namespace {

// JSON texts must be UTF-8; a path that is not is shown with replacement characters.
std::string text(std::string_view s) { return paths::unicode::to_utf8_lossy(s); }

// Building and emitting are kept apart: anything thrown while the payload is built, such as a
// failed allocation, drops the event silently, while an exception from the sink itself lies
// outside the `try` and reaches the caller. `build` runs once and before this returns, which is
// why the emitters' lambdas may capture their string views by reference.
void emit_safely(workspace::EventSink& sink, std::string_view name, const std::function<json::Json()>& build) {
  json::Json payload;
  try {
    payload = build();
  } catch (...) {
    return;
  }
  sink.emit(name, payload);
}

}  // namespace

void emit_sync_file_created(workspace::EventSink& sink, std::string_view space_id, std::string_view relative_path,
                            std::string_view filename) {
  emit_safely(sink, "sync-file-created", [&] {
    json::Json p = json::Json::object();
    p["space_id"] = text(space_id);
    p["relative_path"] = text(relative_path);
    p["filename"] = text(filename);
    return p;
  });
}

void emit_sync_file_renamed(workspace::EventSink& sink, std::string_view space_id, std::string_view old_relative_path,
                            std::string_view new_relative_path) {
  emit_safely(sink, "sync-file-renamed", [&] {
    json::Json p = json::Json::object();
    p["space_id"] = text(space_id);
    p["old_relative_path"] = text(old_relative_path);
    p["new_relative_path"] = text(new_relative_path);
    return p;
  });
}

void emit_sync_file_deleted(workspace::EventSink& sink, std::string_view space_id, std::string_view relative_path) {
  emit_safely(sink, "sync-file-deleted", [&] {
    json::Json p = json::Json::object();
    p["space_id"] = text(space_id);
    p["relative_path"] = text(relative_path);
    return p;
  });
}

void emit_sync_folder_renamed(workspace::EventSink& sink, std::string_view space_id, std::string_view old_relative_path,
                              std::string_view new_relative_path) {
  emit_safely(sink, "sync-folder-renamed", [&] {
    json::Json p = json::Json::object();
    p["space_id"] = text(space_id);
    p["old_relative_path"] = text(old_relative_path);
    p["new_relative_path"] = text(new_relative_path);
    return p;
  });
}

void emit_sync_folder_deleted(workspace::EventSink& sink, std::string_view space_id, std::string_view relative_path) {
  emit_safely(sink, "sync-folder-deleted", [&] {
    json::Json p = json::Json::object();
    p["space_id"] = text(space_id);
    p["relative_path"] = text(relative_path);
    return p;
  });
}

void emit_sync_file_error(workspace::EventSink& sink, std::string_view space_id, std::string_view relative_path,
                          std::string_view op, std::string_view error) {
  emit_safely(sink, "sync-file-error", [&] {
    json::Json p = json::Json::object();
    p["space_id"] = text(space_id);
    p["relative_path"] = text(relative_path);
    // Copied without the UTF-8 conversion the other fields get, so `op` must already be valid
    // UTF-8.
    p["op"] = std::string(op);
    p["error"] = text(error);
    return p;
  });
}

void emit_sync_file_updated(workspace::EventSink& sink, std::string_view space_id, std::string_view relative_path,
                            std::string_view content) {
  // The content is converted here because the function called takes it as finished text and does
  // not convert it again.
  emit_sync_file_updated_text(sink, space_id, relative_path, text(content));
}

void emit_sync_file_updated_text(workspace::EventSink& sink, std::string_view space_id, std::string_view relative_path,
                                 std::string content_text) {
  emit_safely(sink, "sync-file-updated", [&] {
    json::Json p = json::Json::object();
    p["space_id"] = text(space_id);
    p["relative_path"] = text(relative_path);
    // Moved to spare a second copy of a whole file's text. This empties the parameter, which holds
    // only because `emit_safely` calls the lambda a single time.
    p["content"] = std::move(content_text);
    return p;
  });
}

}  // namespace tarv::watcher
