// The user-facing events of local changes, each one JSON object with its keys in a fixed
// order, emitted through the event sink. A payload that cannot be built is not emitted.
// "sync-crdt-update" is the bridge's (crdt::emit_sync_crdt_update). Stateless: any thread.
#pragma once

#include <string>
#include <string_view>

#include "workspace/event_sink.h"

namespace tarv::watcher {

// "sync-file-created": space_id, relative_path, filename.
void emit_sync_file_created(workspace::EventSink& sink, std::string_view space_id, std::string_view relative_path,
                            std::string_view filename);
// "sync-file-renamed": space_id, old_relative_path, new_relative_path.
void emit_sync_file_renamed(workspace::EventSink& sink, std::string_view space_id, std::string_view old_relative_path,
                            std::string_view new_relative_path);
// "sync-file-deleted": space_id, relative_path.
void emit_sync_file_deleted(workspace::EventSink& sink, std::string_view space_id, std::string_view relative_path);
// "sync-folder-renamed": space_id, old_relative_path, new_relative_path.
void emit_sync_folder_renamed(workspace::EventSink& sink, std::string_view space_id, std::string_view old_relative_path,
                              std::string_view new_relative_path);
// "sync-folder-deleted": space_id, relative_path.
void emit_sync_folder_deleted(workspace::EventSink& sink, std::string_view space_id, std::string_view relative_path);
// "sync-file-error": space_id, relative_path, op, error (the file sync and the chunk pulls).
void emit_sync_file_error(workspace::EventSink& sink, std::string_view space_id, std::string_view relative_path,
                          std::string_view op, std::string_view error);
// "sync-file-updated": space_id, relative_path, content.
void emit_sync_file_updated(workspace::EventSink& sink, std::string_view space_id, std::string_view relative_path,
                            std::string_view content);
// The same, with the content already through unicode::to_utf8_lossy: files received
// together have theirs made text side by side ahead of their events.
void emit_sync_file_updated_text(workspace::EventSink& sink, std::string_view space_id, std::string_view relative_path,
                                 std::string content_text);

}  // namespace tarv::watcher
