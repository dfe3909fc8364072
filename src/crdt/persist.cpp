/*
 * Places a file in its space, finds or claims the id its manifest entry holds, opens its document
 * under that id, and writes the document back to the file and its sidecar. Each lookup begins with
 * locate, which yields either a final ManifestPlace or the root and key to look up. That
 * ManifestPlace then steers loading and saving, where a missing root means there is nothing to
 * persist. The blocking and the awaited lookup take the same steps, so a change to one belongs in
 * the other too. A full save writes the file before the sidecar.
 */
#include "crdt/persist.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <variant>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "crdt/board_document.h"
#include "paths/conflict_copy.h"
#include "platform/async/runtime.h"
#include "platform/fs/atomic.h"
#include "platform/fs/beneath.h"
#include "platform/fs/read.h"
#include "platform/log/log.h"
#include "workspace/file_id_commit.h"
#include "workspace/file_ids.h"
#include "workspace/manifest.h"

namespace tarv::crdt::actor {
namespace {

namespace stdfs = std::filesystem;

}  // namespace

// Climbs from the file's parent and stops at the first folder where `.tarv` can be looked up
// without an error. The entry itself is examined, not what it points to, so a link of that name
// also marks a root here; tarv_folder_is_real judges it later, before a claim.
std::optional<stdfs::path> space_root_of(const stdfs::path& file) {
  for (stdfs::path dir = file.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    std::error_code ec;
    (void)stdfs::symlink_status(dir / paths::kTarvDirName, ec);
    if (!ec) return dir;
    // The root of a file system is its own parent, so without this the loop would never end. A
    // relative path ends through the empty parent instead.
    if (dir == dir.parent_path()) break;
  }
  return std::nullopt;
}

namespace {

// Where a file stands before its manifest entry is looked at: its space root and its
// relative path, or the final answer when there is nothing to look up.
struct Located {
  std::optional<stdfs::path> root;
  // The key into the manifest's files, with forward slashes.
  std::string relative;
};
// Works on the path text alone and does not ask whether the file exists. With root `/s`, the file
// `/s/a/b.md` gives the relative path `a/b.md`. A caller that already knows the root passes it and
// saves the climb.
std::variant<Located, ManifestPlace> locate(const std::string& file_path,
                                            std::optional<stdfs::path> found_root = std::nullopt) {
  const stdfs::path file(file_path);
  auto root = found_root ? std::move(found_root) : space_root_of(file);
  if (!root) return ManifestPlace{};
  std::string relative = file.lexically_relative(*root).generic_string();
  // The relative path is empty when one path is absolute and the other is not, `.` when the file
  // is the root itself, and starts with `..` when a root passed in does not lie above the file.
  // The root is kept with an empty id, which ends the lookup.
  if (relative.empty() || relative == "." || relative.starts_with("..")) return ManifestPlace{root, ""};
  std::replace(relative.begin(), relative.end(), '\\', '/');
  return Located{std::move(root), std::move(relative)};
}

// A record that holds an id and nothing else: no pass has seen the file's content yet.
bool holds_id_only(const workspace::FileMeta& f) {
  // One filled field is enough to make this false.
  return !f.crdt_id.empty() && f.size == 0 && f.updated_at == 0 && f.fast_hash.empty() && f.last_known_hash.empty() &&
         f.content_hash.empty();
}

// None means that this manifest cannot answer. A null manifest, a missing entry and an entry with
// an empty id are treated alike, and callers that may claim go on to do so.
std::optional<ManifestPlace> recorded_place(const std::shared_ptr<const workspace::SpaceManifest>& manifest,
                                            const stdfs::path& root, const std::string& relative) {
  if (!manifest) return std::nullopt;
  auto it = manifest->files.find(relative);
  if (it == manifest->files.end() || it->second.crdt_id.empty()) return std::nullopt;
  return ManifestPlace{root, it->second.crdt_id, holds_id_only(it->second)};
}

// The stored manifest for the read-only lookup. With no manifest file there is nothing to
// find, and the claim's cycle decides (with the load's retries, once per group).
std::shared_ptr<const workspace::SpaceManifest> lookup_manifest(const stdfs::path& root) {
  if (!workspace::manifest_identity(root)) return nullptr;
  return workspace::read_manifest_shared(root);
}

// An error counts as no folder, so a file that does not exist yet can still be given an id.
bool is_folder(const std::string& file_path) {
  std::error_code ec;
  return stdfs::is_directory(file_path, ec);
}

// The lock, the manifest and the id sequence live in `.tarv`: it must be a real folder.
Status tarv_folder_is_real(const stdfs::path& root) {
  auto beneath = fs::join_beneath(root, std::string(paths::kTarvDirName) + "/space-manifest.json", {.file_leaf = true});
  if (!beneath) return fail(beneath.error().text());
  return {};
}

// Turns the outcome of a claim into a place. On failure the root stays and only the id is empty,
// so callers can still tell this from a file in no space. On success id_only is set without
// looking at the record, which makes the following load note what it read.
ManifestPlace claimed(const stdfs::path& root, const std::string& relative, Result<std::string> id) {
  if (!id) {
    log::error("[CRDT] could not persist the space manifest: " + id.error(),
               {{"op", "manifest_save_failed"}, {"root", root}, {"path", relative}});
    return {root, ""};
  }
  return {root, std::move(*id), true};
}

// The claim's cycle, awaited: it runs on the blocking pool, grouped with every other
// claim of the space waiting at the same moment; the task resumes on its own executor.
asio::awaitable<Result<std::string>> claim_async(stdfs::path root, workspace::file_id_commit::Claim claim) {
  asio::thread_pool& pool = async::default_blocking_pool();
  // The lambda runs when `op` is awaited below. Its references point into this coroutine's frame,
  // which stays alive while the coroutine is suspended.
  auto op = asio::async_initiate<decltype(asio::use_awaitable), void(Result<std::string>)>(
      [&](auto handler) {
        using Handler = decltype(handler);
        // The awaitable's handler can only be moved, so it is parked behind a shared pointer that
        // a copyable callback can hold. The work guard keeps the task's executor from running out
        // of work while the claim is under way elsewhere.
        struct Parked {
          Handler handler;
          asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
        };
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));  // before the move
        auto parked = std::make_shared<Parked>(Parked{std::move(handler), std::move(work)});
        workspace::file_id_commit::queue(
            root, std::move(claim),
            [parked](Result<std::string> id) {
              auto ex = parked->work.get_executor();
              // Calling the handler directly would resume the coroutine inside the queue's
              // callback, on whichever thread delivers the id.
              asio::post(ex, [parked, id = std::move(id)]() mutable { std::move(parked->handler)(std::move(id)); });
            },
            [&pool](std::function<void()> work) { asio::post(pool, std::move(work)); });
      },
      asio::use_awaitable);
  co_return co_await std::move(op);
}

}  // namespace

ManifestPlace record_in_manifest(const std::string& file_path, const std::optional<std::string>& given_id) {
  auto where = locate(file_path);
  if (auto* place = std::get_if<ManifestPlace>(&where)) return std::move(*place);
  auto& [root, relative] = std::get<Located>(where);
  // A given id skips the recorded one, so even a file that already has an id goes through the
  // claim, which receives both the key and the given id.
  if (!given_id) {
    if (auto place = recorded_place(lookup_manifest(*root), *root, relative)) return std::move(*place);
  }
  if (is_folder(file_path)) return {root, ""};
  // The refusal goes through claimed, so it is logged and answered like a claim that failed.
  if (auto real = tarv_folder_is_real(*root); !real) return claimed(*root, relative, std::unexpected(real.error()));
  return claimed(*root, relative, workspace::file_id_commit::claim(*root, {relative, given_id}));
}

// The strings and the root are taken by value because the coroutine still needs them after it has
// been suspended.
asio::awaitable<ManifestPlace> find_in_manifest(std::string file_path, std::optional<std::string> given_id,
                                                std::optional<stdfs::path> space_root) {
  auto where = locate(file_path, std::move(space_root));
  if (auto* place = std::get_if<ManifestPlace>(&where)) co_return std::move(*place);
  Located located = std::get<Located>(std::move(where));
  const stdfs::path root = *located.root;
  if (!given_id) {
    // An unchanged manifest answers from the cache with one stat; a changed one is read
    // and parsed on the blocking pool.
    std::shared_ptr<const workspace::SpaceManifest> manifest = workspace::current_cached_manifest(root);
    if (!manifest) {
      // The root is copied into the job, which runs on another thread.
      auto read = async::run_blocking([root] { return lookup_manifest(root); });
      manifest = co_await std::move(read);
    }
    if (auto place = recorded_place(manifest, root, located.relative)) co_return std::move(*place);
  }
  if (is_folder(file_path)) co_return ManifestPlace{root, ""};
  if (auto real = tarv_folder_is_real(root); !real)
    co_return claimed(root, located.relative, std::unexpected(real.error()));
  auto claim = claim_async(root, workspace::file_id_commit::Claim{located.relative, std::move(given_id)});
  Result<std::string> id = co_await std::move(claim);
  co_return claimed(root, located.relative, std::move(id));
}

Result<LoadedDocument> load_document(const std::string& file_path, const std::string& space_root,
                                     const std::string& file_id, bool note_read) {
  if (space_root.empty()) {
    // Seeded: there is no sidecar path for a file in no space.
    bool seeded = true;
    auto doc = crdt::bridge::open_file_document(file_path, space_root, file_id, &seeded);
    if (!doc) return std::unexpected(doc.error());
    return LoadedDocument{std::move(*doc), seeded, false, std::nullopt};
  }
  // Only the check counts here; the path is dropped. An id that yields no sidecar path ends the
  // load before the space folder is opened.
  if (auto checked = crdt::bridge::sidecar_path(space_root, file_id); !checked) return std::unexpected(checked.error());
  auto folder = fs::Folder::open(space_root);
  if (!folder) return fail("Failed to read file: " + folder.error());
  std::optional<crdt::load_seen::Seen> seen;
  auto opened = crdt::bridge::open_space_document(*folder, space_root, file_path, file_id, note_read ? &seen : nullptr);
  // This must stay ahead of the error check below, or a failed load would lose its note.
  if (seen) crdt::load_seen::note(stdfs::path(file_path), std::move(*seen));
  if (!opened) return std::unexpected(opened.error());
  return LoadedDocument{std::move(opened->document), opened->seeded, opened->as_stored, std::move(*folder)};
}

// A place without a root becomes an empty string, which load_document takes as a file in no space.
// id_only becomes note_read, so files whose content a pass has already recorded leave no note.
Result<LoadedDocument> load_at_place(const std::string& file_path, const ManifestPlace& place) {
  return load_document(file_path, place.root ? place.root->string() : std::string(), place.file_id, place.id_only);
}

std::optional<ManifestPlace> place_without_claim(const std::string& file_path) {
  auto where = locate(file_path);
  if (auto* place = std::get_if<ManifestPlace>(&where)) return std::move(*place);
  const Located& located = std::get<Located>(where);
  std::shared_ptr<const workspace::SpaceManifest> manifest = workspace::current_cached_manifest(*located.root);
  // Unlike find_in_manifest, this reads a changed manifest on the calling thread and blocks it
  // meanwhile.
  if (!manifest) manifest = lookup_manifest(*located.root);
  return recorded_place(manifest, *located.root, located.relative);
}

void persist_loaded(const crdt::CrdtDocument& doc, bool as_stored, const fs::Folder* root, const std::string& path,
                    const ManifestPlace& place, bool seeded) {
  if (!place.root) return;
  if (as_stored) return;  // the sidecar holds this state already
  // With no folder held open, the save goes by path and writes the sidecar alone; the file's text
  // is not touched.
  if (!root) {
    (void)persist_state_at(doc, path, place, true);  // logged there; a load goes on without it
    return;
  }
  Status result = crdt::bridge::save_sidecar(doc, *root, *place.root, place.file_id, nullptr, seeded);
  if (!result) {
    log::error("[CRDT] could not persist CRDT state: " + result.error(),
               {{"op", "crdt_shadow_save_failed"}, {"path", path}, {"crdt_id", place.file_id}});
  }
}

// The order is check, render, write the file, save the sidecar. Each step that fails ends the
// call, so a refused path leaves both untouched.
crdt::bridge::WriteOutcome write_and_save(const crdt::CrdtDocument& doc, const std::string& path,
                                          const std::string& space_root, const std::string& file_id,
                                          const crdt::bridge::FileRead* over,
                                          const std::function<void()>& before_replace) {
  auto checked = crdt::bridge::space_write_path(space_root, path);
  if (!checked) return {crdt::bridge::WriteOutcome::Failed{checked.error()}};
  const std::string text = crdt::board::render_document_text(doc);
  crdt::bridge::WriteOutcome outcome =
      over ? crdt::bridge::write_document_over(*checked, text, *over, before_replace) : crdt::bridge::write_document(*checked, text);
  // Changed is tested by name beside ok(). Saving the sidecar after it would store a state that
  // was never written to the file.
  if (!outcome.ok() || std::holds_alternative<crdt::bridge::WriteOutcome::Changed>(outcome.value)) return outcome;
  if (auto saved = crdt::bridge::save_sidecar(doc, space_root, file_id); !saved) {
    // By now the file may already hold the new text, so Failed does not mean that the file is
    // unchanged.
    return {crdt::bridge::WriteOutcome::Failed{saved.error()}};
  }
  return outcome;
}

namespace {

// The log gets the bare cause and the caller gets it with the prefix. The unexpected value
// converts to both Status and Result<WrittenOver>, so both persist functions can return it
// directly.
std::unexpected<std::string> persist_failed(const std::string& path, const ManifestPlace& place,
                                           const std::string& error) {
  log::error("[CRDT] could not persist CRDT state: " + error,
             {{"op", "crdt_shadow_save_failed"}, {"path", path}, {"crdt_id", place.file_id}});
  return fail("could not persist CRDT state: " + error);
}

}  // namespace

Status persist_state(const crdt::CrdtDocument& doc, const std::optional<std::string>& path, bool sidecar_only) {
  if (!path) return {};
  // The place is looked up anew on each call, which can claim an id and block; callers that know
  // the place use persist_state_at.
  return persist_state_at(doc, *path, record_in_manifest(*path, std::nullopt), sidecar_only);
}

Status persist_state_at(const crdt::CrdtDocument& doc, const std::string& path, const ManifestPlace& place,
                        bool sidecar_only) {
  if (!place.root) return {};
  Status result;
  if (sidecar_only) {
    result = crdt::bridge::save_sidecar(doc, *place.root, place.file_id);
  } else {
    auto outcome = write_and_save(doc, path, place.root->string(), place.file_id);
    if (!outcome.ok()) result = fail(outcome.message());
  }
  if (!result) return persist_failed(path, place, result.error());
  return {};
}

Result<WrittenOver> persist_over(const crdt::CrdtDocument& doc, const std::string& path, const ManifestPlace& place,
                                 const crdt::bridge::FileRead& over, const std::function<void()>& before_replace) {
  // Nothing is written for a file in no space, yet the answer says written, since false is kept
  // for a file that changed.
  if (!place.root) return WrittenOver{true, std::nullopt};
  auto outcome = write_and_save(doc, path, place.root->string(), place.file_id, &over, before_replace);
  // Tested before ok(), so that a changed file comes back as a plain result with written false and
  // is not logged as an error.
  if (std::holds_alternative<crdt::bridge::WriteOutcome::Changed>(outcome.value)) return WrittenOver{};
  if (!outcome.ok()) return persist_failed(path, place, outcome.message());
  auto* written = std::get_if<crdt::bridge::WriteOutcome::Written>(&outcome.value);
  // The write succeeded without replacing a file, so there is neither a late save nor a placed
  // stamp to report.
  if (!written) return WrittenOver{true, std::nullopt, std::nullopt};
  return WrittenOver{true, std::move(written->late_save), written->placed};
}

Result<stdfs::path> set_aside_copy(const std::string& path, std::string_view our_bytes_as_text,
                                   const std::string& label, bool keep_file_line_endings) {
  const stdfs::path target(path);
  const stdfs::path folder = target.parent_path();
  // A bare name such as `a.md` has no parent path and is refused here.
  if (folder.empty()) return fail(path + " has no folder");
  const std::string name = target.filename().string();
  // A path that ends in a separator, such as `/s/notes/`, has a folder but no file name.
  if (name.empty()) return fail(path + " has no file name");
  const std::optional<stdfs::path> root = space_root_of(target);
  const std::string bytes = keep_file_line_endings
                                ? crdt::bridge::keep_line_endings(crdt::bridge::read_current_text(target),
                                                                  our_bytes_as_text)
                                : std::string(our_bytes_as_text);
  std::optional<stdfs::path> candidate;
  // Tries the numbers 1 to 1000 and takes the first name whose lookup gives an error, normally
  // because nothing is there. If the names for 1 and 2 exist, the copy gets the one for 3. Links
  // are not followed, so a dangling link counts as taken.
  for (std::uint32_t n = 1; n <= 1000 && !candidate; ++n) {
    stdfs::path next = folder / paths::conflict_copy_name(name, label, n);
    std::error_code ec;
    (void)stdfs::symlink_status(next, ec);
    if (ec) candidate = std::move(next);
  }
  if (!candidate) return fail("no free name for a copy of " + name);
  // Outside a space there is no root to hold the copy to, so this check is skipped and the copy is
  // still written.
  if (root) {
    auto checked = crdt::bridge::space_write_path(*root, *candidate);
    if (!checked) return std::unexpected(checked.error());
  }
  // The copy is as private as the file it was made from, from its first byte on.
  if (auto written = fs::atomic_write(*candidate, bytes, crdt::bridge::regular_file_mode(target)); !written)
    return fail("could not write a copy of " + name + ": " + written.error());
  return *candidate;
}

}  // namespace tarv::crdt::actor
