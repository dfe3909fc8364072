/*
 * Carries out the commands of the local control plane. execute() dispatches on the request's type
 * to one method, which returns a response or a CoreError. File commands work on the current space
 * held in the shared CoreState: they resolve the path, check that it stays inside, then touch the
 * disk. Sync commands take sync_mutex, shared to use the running manager and exclusive to start or
 * stop it, and block on its coroutines through wait_for. Folder changes join the two: watcher
 * credits first, then the disk, then the peers.
 */
#include "core/executor.h"

#include "agents/agents.h"

#include "core/extension_install.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "core/events.h"
#include "core/ipc.h"
#include "crdt/actor_client.h"
#include "crdt/board_format.h"
#include "crdt/sidecar_histories.h"
#include "extensions/wasm_executor.h"
#include "paths/app_paths.h"
#include "paths/path_guard.h"
#include "paths/unicode_text.h"
#include "platform/log/log.h"
#include "platform/util/random.h"
#include "platform/util/time.h"
#include "sync/manager/service.h"
#include "trash/trash.h"
#include "watcher/local_changes.h"
#include "workspace/fingerprint.h"
#include "workspace/registry.h"
#include "workspace/user_identity.h"
#include "workspace/workspace_config.h"

namespace tarv::core {
namespace {

namespace fs = std::filesystem;
using sync::manager::SyncManager;

std::unexpected<CoreError> io_error(const std::error_code& ec) {
  return std::unexpected(CoreError::io_os(ec.value()));
}

// Takes its error by value, so the constants kNoSpace and kSyncNotStarted are copied and can be
// returned any number of times.
std::unexpected<CoreError> fail(CoreError e) { return std::unexpected(std::move(e)); }

// What a file request failed on, for its error: the space itself when its folder is gone,
// else the path in it.
std::string subject_in_space(const fs::path& root, const std::string& relative) {
  std::error_code ec;
  // The error code is there to keep is_directory from throwing; a root that cannot be examined
  // counts as gone.
  if (!fs::is_directory(root, ec)) return "space '" + root.string() + "'";
  if (relative.empty()) return "space '" + root.string() + "'";
  return "'" + relative + "' in space '" + root.string() + "'";
}

std::unexpected<CoreError> io_error_in_space(const fs::path& root, const std::string& relative, int code) {
  return std::unexpected(CoreError::io(subject_in_space(root, relative) + ": " + os_error_text(code)));
}

// Compares whole components, not characters: "/s/ab" does not lie under "/s/a", which a plain
// string prefix would claim. A path lies under itself. Nothing is resolved here, so both sides
// must already be in the same form, canonical or normalised, for the answer to mean anything.
bool lies_under(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// "." dropped, ".." removes the component before it; nothing is read from disk.
fs::path normalise(const fs::path& path) {
  fs::path out;
  for (const auto& part : path) {
    if (part == ".") continue;
    if (part == "..") {
      // At the root there is nothing left to remove, so "/../a" becomes "/a". The result may leave
      // the folder it started from: "/s" joined with "../x" gives "/x", which is why callers test
      // it with lies_under afterwards.
      if (out.has_relative_path()) out = out.parent_path();
      continue;
    }
    out /= part;
  }
  return out;
}

// The canonical form of `path`, or `path` itself when it cannot be resolved.
fs::path canonical_or_same(const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

// Whether file requests may reach `real` (a canonical path): it lies in a registered space,
// and outside Tarv's data folder unless in one of the spaces it holds itself ("Tarv/<name>").
std::expected<void, CoreError> check_reachable(const fs::path& real, const fs::path& data_dir) {
  if (!data_dir.empty()) {
    const auto real_data = canonical_or_same(data_dir);
    if (lies_under(real, real_data)) {
      const auto rel = real.lexically_relative(real_data);
      auto part = rel.begin();
      // The path must go at least one level below "Tarv". With the data folder "/d",
      // "/d/Tarv/notes/a.md" goes on to the registry check, while "/d/Tarv" and "/d/logs" are
      // refused. The increment sits inside the condition, so the second component is looked at
      // only if the first one matched.
      const bool own_space = part != rel.end() && *part == "Tarv" && ++part != rel.end() && *part != "..";
      if (!own_space)
        return fail(CoreError::path_validation("Tarv's data folder cannot be reached through file requests"));
    }
  }
  // The registry is loaded on each call, so a space registered a moment ago counts. With no data
  // folder there is no registry, and every path is refused.
  const auto spaces = data_dir.empty() ? workspace::SpacesRegistry{} : workspace::SpacesRegistry::load(data_dir);
  for (const auto& entry : spaces.mounted)
    if (lies_under(real, canonical_or_same(entry.path))) return {};
  return fail(CoreError::path_validation("Not a registered space or a folder inside one: " + real.string()));
}

// Reads a regular file whole, refusing anything else and anything larger than `max` before
// reading it. Blocking.
std::expected<std::string, CoreError> read_regular_file(const fs::path& path, const std::string& shown,
                                                        std::uint64_t max) {
  // O_NOFOLLOW refuses a link put in place of the file after its path was resolved. O_NONBLOCK
  // keeps the open from hanging on a pipe that has no writer; such a file is then turned away by
  // the S_ISREG test.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(CoreError::io_os(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // fstat asks about the opened descriptor, so kind and size belong to the very file that is read,
  // even if the name is given to another file meanwhile.
  if (::fstat(fd, &st) != 0) return fail(CoreError::io_os(errno));
  if (!S_ISREG(st.st_mode)) return fail(CoreError::io("'" + shown + "' is not a regular file"));
  if (static_cast<std::uint64_t>(st.st_size) > max)
    return fail(CoreError::io(fmt::format("'{}' is {} bytes, more than the {} bytes a reply may carry", shown,
                                          st.st_size, max)));
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(CoreError::io_os(errno));
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    // The size from fstat sets the reservation and the early refusal; this test is the real bound.
    // It runs after each append, so `out` passes `max` by one buffer at the most.
    if (out.size() > max)  // it grew while it was read
      return fail(CoreError::io(fmt::format("'{}' is more than the {} bytes a reply may carry", shown, max)));
  }
  return out;
}

const CoreError kNoSpace = CoreError::workspace("No current space. Run 'use <space-path>' first.");
const CoreError kSyncNotStarted = CoreError::sync("Sync not started. Run 'use <space-path>' first.");

// Runs a manager operation to its end on the core runtime.
template <class T>
std::expected<T, CoreError> wait_for(CoreState& state, asio::awaitable<T> op) {
  // An exception out of the operation ends here as a SyncError. A failure that the operation
  // returns is part of T and passes through untouched, so a caller whose T is a Result has two
  // layers to check.
  try {
    if constexpr (std::is_void_v<T>) {
      state.runtime().block_on(std::move(op));
      return {};
    } else {
      return state.runtime().block_on(std::move(op));
    }
  } catch (const std::exception& e) {
    return fail(CoreError::sync(e.what()));
  }
}

// Flattens those two layers: the outer error comes from wait_for and is passed on, the inner one
// is the manager's own message and is wrapped as a SyncError.
CommandResult text_reply(std::expected<Result<std::string>, CoreError> r) {
  if (!r) return fail(r.error());
  if (!*r) return fail(CoreError::sync(r->error()));
  return response::Success{std::move(**r)};
}

// The watcher's view of a running manager, for the folder broadcasts.
tarv::watcher::LocalWatcherContext watcher_context(const SyncManager& m) {
  const auto& s = *m.state();
  return {s.space_id, s.space_path, s.actors, s.anti_loop, s.event_sink, s.local_changes, s.replay_ring};
}

// Credits for every event the move or removal of `old_folder` will cause, so the watcher
// does not take them for the user's edits.
void issue_folder_credits(watcher::anti_loop::AntiLoop& anti_loop, const std::string& old_folder,
                          const std::optional<std::string>& new_folder) {
  // Must run while the old folder is still in place, since it is walked below. On a move each file
  // is credited under both names: with "/s/a" going to "/s/b", "/s/a/x/n.md" is credited as itself
  // and as "/s/b" + "/x/n.md". Folders below the top one get no credit of their own.
  anti_loop.issue_credit(old_folder);
  if (new_folder) anti_loop.issue_credit(*new_folder);
  std::error_code ec;
  fs::recursive_directory_iterator it(old_folder, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // symlink_status does not follow links, so a link to a folder counts as a file here and gets
    // its credit; the iterator does not enter it either.
    auto status = it->symlink_status(ec);
    if (ec || fs::is_directory(status)) continue;
    const std::string file = it->path().string();
    if (new_folder && file.starts_with(old_folder))
      anti_loop.issue_credit(*new_folder + file.substr(old_folder.size()));
    anti_loop.issue_credit(file);
  }
}

// A folder the folder commands may change: inside the space once links are resolved, and
// neither the space itself nor its `.tarv` folder or anything in it.
std::expected<void, CoreError> check_changeable(const fs::path& canonical, const fs::path& real_root) {
  if (!lies_under(canonical, real_root)) return fail(CoreError::path_validation("Path traversal attempt"));
  // For equal paths lexically_relative gives ".", which is how the space itself is recognised. The
  // test after it looks at the first component, so ".tarv" and ".tarv/x" are refused alike.
  auto rel = canonical.lexically_relative(real_root);
  if (rel.empty() || rel == ".")
    return fail(CoreError::path_validation("The space folder itself cannot be changed"));
  if (*rel.begin() == ".tarv")
    return fail(CoreError::path_validation("Tarv's own .tarv folder cannot be changed"));
  return {};
}

// Every byte but ASCII letters, digits and "-._~" as "%XX".
std::string percent_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // "a b/é.md" becomes "a%20b%2F%C3%A9.md": the slash is encoded too, so the whole path stays
    // one query value.
    if (alnum || c == '-' || c == '.' || c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string device_name(const fs::path& data_dir) {
  if (auto identity = workspace::load_user_identity(data_dir); identity && !identity->label.empty())
    return identity->label;
  return crdt::board::device_display_name();
}

// "a/notes.md" taken: "a/notes (restored).md", then "a/notes (restored, 2).md", ...
std::string restored_candidate(const std::string& original, bool is_file, std::uint64_t counter) {
  auto slash = original.rfind('/');
  std::string parent = slash == std::string::npos ? std::string() : original.substr(0, slash);
  std::string base = slash == std::string::npos ? original : original.substr(slash + 1);
  std::string stem = base, ext;
  // A dot at position 0 begins a hidden name and not an extension: ".env" gives ".env (restored)".
  // The last dot counts, so "a.tar.gz" gives "a.tar (restored).gz". A folder's name is never
  // split: "v1.2" gives "v1.2 (restored)".
  if (auto dot = base.rfind('.'); is_file && dot != std::string::npos && dot > 0) {
    stem = base.substr(0, dot);
    ext = base.substr(dot);
  }
  std::string name = counter == 1 ? stem + " (restored)" + ext
                                  : fmt::format("{} (restored, {}){}", stem, counter, ext);
  return parent.empty() ? name : parent + "/" + name;
}

}  // namespace

Executor::Executor() : Executor(std::make_shared<CoreState>(fs::path(), nullptr)) {}

Executor::Executor(std::shared_ptr<CoreState> state) : state_(std::move(state)) {}

// Returns a copy taken under the lock, so the caller can go on using it without the lock while
// another thread changes the current space.
std::optional<fs::path> Executor::current_space() const {
  std::shared_lock lock(state_->space_mutex);
  return state_->current_space;
}

std::expected<fs::path, CoreError> Executor::resolve_in_space(const std::string& relative) const {
  auto root = current_space();
  if (!root) return fail(kNoSpace);
  std::error_code ec;
  // canonical needs the path to exist and follows each link, so the check below sees where the
  // path really leads. An absolute `relative` replaces the root in the join and is caught by the
  // same check. The root is compared as it is stored, hence it has to be canonical already.
  auto canonical = fs::canonical(*root / relative, ec);
  if (ec) return io_error_in_space(*root, relative, ec.value());
  if (!lies_under(canonical, *root)) return fail(CoreError::path_validation("Path traversal attempt"));
  return canonical;
}

// Unlike resolve_in_space, this does not follow the last component: if "a/l" is a link, the result
// is the link itself inside its resolved parent. delete_folder relies on this to remove a link and
// not the folder behind it.
std::expected<fs::path, CoreError> Executor::resolve_leaf_in_space(const std::string& relative) const {
  auto root = current_space();
  if (!root) return fail(kNoSpace);
  const auto joined = normalise(*root / relative);
  // Without a last name, or with the space itself, there is no leaf to keep apart, so the full
  // resolution takes over.
  if (!joined.has_filename() || joined == normalise(*root)) return resolve_in_space(relative);
  auto parent = resolve_in_space(joined.parent_path().lexically_relative(*root).string());
  if (!parent) return fail(parent.error());
  auto leaf = *parent / joined.filename();
  std::error_code ec;
  // symlink_status finds a link even when its target is gone, so a dangling link counts as
  // existing.
  if (!fs::exists(fs::symlink_status(leaf, ec))) return fail(CoreError::io_os(ENOENT));
  return leaf;
}

// ---- files, spaces and status ----

CommandResult Executor::read_file(const request::ReadFile& r) const {
  // The tests narrow step by step: inside the current space, inside a registered one, a regular
  // file within the size limit, valid UTF-8. The reply carries text, so other content is refused
  // rather than altered.
  auto path = resolve_in_space(r.path);
  if (!path) return fail(path.error());
  if (auto ok = check_reachable(*path, state_->data_dir); !ok) return fail(ok.error());
  auto content = read_regular_file(*path, r.path, ipc::kMaxFrameBody);
  if (!content) return fail(content.error());
  if (!paths::unicode::is_valid_utf8(*content)) return fail(CoreError::io("stream did not contain valid UTF-8"));
  return response::FileContent{std::move(*content)};
}

CommandResult Executor::list_directory(const request::ListDirectory& r) const {
  auto root = current_space();
  if (!root) return fail(kNoSpace);
  // Normalising first settles ".." on the text alone: in the space "/s", "a/../.." becomes "/" and
  // is refused before the disk is read. An absolute path replaces the root in the join and meets
  // the same check.
  auto target = normalise(r.path ? *root / *r.path : *root);
  if (!lies_under(target, *root)) return fail(CoreError::path_validation("Path outside space"));
  // A link inside the space must not lead the listing out of it.
  std::error_code ec;
  auto real = fs::canonical(target, ec);
  if (ec) return io_error_in_space(*root, r.path.value_or(""), ec.value());
  auto real_root = fs::canonical(*root, ec);
  if (ec) return io_error_in_space(*root, "", ec.value());
  if (!lies_under(real, real_root)) return fail(CoreError::path_validation("Path outside space"));
  if (auto ok = check_reachable(real, state_->data_dir); !ok) return fail(ok.error());
  response::DirectoryListing listing;
  // Lists `target` and not `real`, so that each entry's path can be made relative to the space as
  // it is stored, along the path the caller asked for.
  fs::directory_iterator it(target, ec);
  if (ec) return io_error(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return io_error(ec);
    const auto& entry = *it;
    // The status is that of the entry itself, so a link is listed neither as a folder nor with a
    // size, whatever it points to.
    auto status = entry.symlink_status(ec);
    if (ec) return io_error(ec);
    auto full = entry.path();
    auto rel = full.lexically_relative(*root);
    if (rel.empty() || *rel.begin() == "..") return fail(CoreError::path_strip());
    FileEntry fe{full.filename().string(), rel.string(), fs::is_directory(status), std::nullopt};
    if (fs::is_regular_file(status)) {
      auto size = entry.file_size(ec);
      if (ec) return io_error(ec);
      fe.size = size;
    }
    listing.entries.push_back(std::move(fe));
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops and the error
  // is seen here. Without this test a partial listing would pass for a whole one.
  if (ec) return io_error(ec);
  return listing;
}

CommandResult Executor::list_spaces() const {
  // Read now, not at start-up: spaces made or accepted since are in the file.
  auto registry = state_->data_dir.empty() ? Result<workspace::SpacesRegistry>(workspace::SpacesRegistry{})
                                           : workspace::SpacesRegistry::load_strict(state_->data_dir);
  if (!registry) return fail(CoreError::workspace(registry.error()));
  response::SpacesList list;
  for (const auto& entry : registry->mounted) {
    // A space whose configuration does not load is still listed, with the id "unknown" and its
    // folder's name. A path that ends in a separator has no file name, so then the whole path
    // stands in for it.
    auto config = workspace::WorkspaceConfig::load(entry.path);
    if (config) {
      list.spaces.push_back({config->id, config->name, entry.path, true});
    } else {
      auto name = fs::path(entry.path).filename().string();
      list.spaces.push_back({"unknown", name.empty() ? entry.path : name, entry.path, true});
    }
  }
  return list;
}

CommandResult Executor::create_space(const request::CreateSpace& r) {
  const fs::path spaces_folder = sync::manager::platform_documents_dir().value_or(state_->data_dir) / "Tarv";
  fs::path folder = r.path ? fs::path(*r.path) : spaces_folder / r.name;
  // Checked before the folder is made, so a refused request leaves nothing on disk.
  if (auto ok = check_new_space(folder, spaces_folder); !ok) return fail(ok.error());
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return io_error(ec);
  std::string id;
  if (workspace::is_space_dir(folder)) {
    // An existing space keeps its identity. One whose configuration cannot be read is not
    // given a fresh id: that would register it under an id nothing on disk agrees with.
    auto config = workspace::WorkspaceConfig::load(folder);
    if (!config)
      return fail(CoreError::workspace("The folder is a space whose configuration cannot be read: " +
                                       config.error()));
    id = config->id;
  } else {
    workspace::WorkspaceConfig config;
    config.id = uuid_v4();
    config.name = r.name;
    config.icon = "\U0001F4C1";
    config.created_at = utc_timestamp_now();
    config.owner_user_id = "cli";
    config.owner_label = "CLI";
    if (auto saved = config.save(folder); !saved) return fail(CoreError::workspace(saved.error()));
    id = config.id;
  }
  // The agent instruction files are a convenience: their outcome does not decide the create.
  if (state_->hooks.install_agents)
    state_->hooks.install_agents(folder);
  else
    (void)agents::install_for_detected_agents(folder);
  // Registered last, once the folder has its configuration, so a create that failed in an earlier
  // step adds no registry entry.
  if (auto added = workspace::SpacesRegistry::add_space(state_->data_dir, folder.string()); !added)
    return fail(CoreError::workspace(added.error()));
  return response::SpaceCreated{id};
}

std::expected<void, CoreError> Executor::check_new_space(const fs::path& folder, const fs::path& spaces_folder) const {
  // Absolute, links resolved as far as the folders exist, and no trailing separator.
  const auto settled = [](const fs::path& path) {
    std::error_code ec;
    // "/s/a/" has an empty last component and is cut to "/s/a", so that the same folder compares
    // equal in both spellings. The root "/" has no relative part and stays as it is.
    auto out = fs::weakly_canonical(fs::absolute(path, ec), ec).lexically_normal();
    if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
    return out;
  };
  const auto real = settled(folder);
  const auto refuse = [](const std::string& why) { return fail(CoreError::workspace("A space cannot be " + why)); };
  const char* home_text = std::getenv("HOME");
  const auto home = home_text && *home_text ? std::optional(settled(home_text)) : std::nullopt;
  const auto data = state_->data_dir.empty() ? std::nullopt : std::optional(settled(state_->data_dir));
  if (real == real.root_path()) return refuse("the root folder");
  if (home && real == *home) return refuse("your home folder itself");
  if (data && real == *data) return refuse("Tarv's data folder");
  if (real == settled(spaces_folder)) return refuse("the folder that holds the spaces itself");
  // Refuses the folders above: with the home folder "/home/u" this is "/home". The two folders
  // themselves were dealt with by the tests before, each with its own message.
  if ((home && lies_under(*home, real)) || (data && lies_under(*data, real)))
    return refuse("a folder that holds your home folder or Tarv's data folder");
  const auto spaces = state_->data_dir.empty() ? workspace::SpacesRegistry{} : workspace::SpacesRegistry::load(state_->data_dir);
  for (const auto& entry : spaces.mounted) {
    const auto other = settled(entry.path);
    // The folder of a registered space itself passes, which lets create_space run again on it and
    // keep its id; a folder below one is refused.
    if (real != other && lies_under(real, other)) return refuse("inside another space (" + entry.path + ")");
  }
  return {};
}

CommandResult Executor::set_current_space(const request::SetCurrentSpace& r) {
  // run_in_space already holds space_step_ when it calls this on the same thread, so the mutex has
  // to be one that its owner can lock again.
  std::lock_guard step(space_step_);
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (ec) return io_error(ec);
  fs::path chosen = cwd;
  if (r.space_path != ".") {
    auto joined = cwd / r.space_path;
    auto canonical = fs::canonical(joined, ec);
    // A folder that cannot be resolved is taken as written and the command still succeeds: from
    // "/w", a missing "x" sets the space to "/w/x". The file commands that follow then report that
    // the space cannot be opened.
    chosen = ec ? joined : canonical;
  }
  {
    std::unique_lock lock(state_->space_mutex);
    state_->current_space = chosen;
  }
  return response::Success{"Space context set to '" + chosen.string() + "'"};
}

CommandResult Executor::sync_status() {
  // The shared lock is kept across the wait, so stop_sync, which needs it exclusively, cannot take
  // the manager away in the middle. Other commands that only use the manager run alongside. The
  // peer commands below follow the same pattern.
  std::shared_lock lock(state_->sync_mutex);
  if (!state_->sync_manager) return response::SyncStatus{"not started", 0};
  auto snapshot = wait_for(*state_, state_->sync_manager->status());
  if (!snapshot) return fail(snapshot.error());
  return response::SyncStatus{"active \u2014 space: " + snapshot->space_name.value_or("") + " (" +
                                  snapshot->space_id.value_or("") + ")",
                              snapshot->peers};
}

CommandResult Executor::perf_stats() {
  std::shared_lock lock(state_->sync_mutex);
  if (!state_->sync_manager) return response::PerfStats{};
  auto actors = state_->sync_manager->state()->actors;
  // The registry's lock is held over the whole walk, so the map stays as it is while the actors
  // are asked one after another.
  auto summed = wait_for(*state_, [](tarv::watcher::SharedActorRegistry registry) -> asio::awaitable<crdt::actor::CrdtPerfCounters> {
    crdt::actor::CrdtPerfCounters sum;
    auto op = registry->lock();
    auto map = co_await std::move(op);
    for (auto& [path, handle] : map.map()) {
      crdt::actor::ActorClient client(handle.sender());
      auto ask = client.perf_stats();
      auto got = co_await std::move(ask);
      if (!got) continue;  // the actor has ended
      sum.apply_count += got->apply_count;
      sum.apply_total_ms += got->apply_total_ms;
      sum.encode_count += got->encode_count;
      sum.encode_total_ms += got->encode_total_ms;
    }
    co_return sum;
  }(actors));
  if (!summed) return fail(summed.error());
  // Averages are taken over all the calls and not over the actors: 2 applies in 10 ms and 8 in 10
  // ms give 20 / 10 = 2.0 ms, where averaging 5.0 and 1.25 would give 3.125. A count of 0 gives
  // 0.0 instead of a division by zero.
  const auto avg = [](std::uint64_t total, std::uint64_t count) {
    return count == 0 ? 0.0 : static_cast<double>(total) / static_cast<double>(count);
  };
  return response::PerfStats{summed->apply_count, avg(summed->apply_total_ms, summed->apply_count),
                             summed->encode_count, avg(summed->encode_total_ms, summed->encode_count)};
}

// ---- sync and peers ----

CommandResult Executor::start_sync(const request::StartSync& r) {
  std::optional<fs::path> folder;
  std::optional<CoreError> unusable;  // the folder named cannot be served
  if (!r.space_path.empty()) {
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    if (ec) return io_error(ec);
    if (r.space_path == ".") {
      folder = cwd;
    } else {
      auto canonical = fs::canonical(cwd / r.space_path, ec);
      // The failure is kept and not returned at once: when sync already runs, the more useful
      // answer names the space that is served. If nothing runs, it is returned further down.
      if (ec) unusable = CoreError::io_os(ec.value());
      folder = ec ? cwd / r.space_path : canonical;
    }
  } else if (auto accepted = sync::manager::accepted_space_to_resume(state_->data_dir)) {
    // Started without a space: the space accepted from a peer before, as if it were given.
    log::info("[CORE] resuming the space accepted from a peer", {{"op", "accepted_space_resumed"},
                                                                  {"space", accepted->string()}});
    folder = std::move(*accepted);
  }
  {
    // Held exclusively over the check and the start together, so two starts at once cannot both
    // find the slot empty. The block ends this lock before the shared one is taken below, which
    // the same thread could not get while holding it.
    std::unique_lock slot(state_->sync_mutex);
    if (state_->sync_manager) {
      // Sync runs already: for the same space (or none named) that is what was asked; for
      // another one, or a folder that is not there, say which space is served.
      const std::string served = state_->sync_manager->state()->space_path;
      const std::string asked = folder ? folder->string() : std::string();
      if (!unusable && (asked.empty() || asked == served)) return fail(CoreError::sync(kSyncAlreadyInitialized));
      const auto named = [](const std::string& p) { return p.empty() ? std::string("no space") : "'" + p + "'"; };
      return fail(CoreError::sync("Sync already runs for " + named(served) + "; it cannot also serve " +
                                  named(asked) + (unusable ? " (" + unusable->text + ")" : std::string())));
    }
    if (unusable) return fail(*unusable);
    sync::manager::StartOptions options;
    if (folder) {
      // Without a folder the options carry no space and sync is started all the same. A folder
      // whose configuration does not load ends the command before anything is started.
      auto config = workspace::WorkspaceConfig::load(*folder);
      if (!config) return fail(CoreError::sync(config.error()));
      options.space_id = config->id;
      options.space_name = config->name;
      options.space_path = *folder;
    }
    options.device_name = device_name(state_->data_dir);
    options.data_dir = state_->data_dir;
    options.relay_url = r.relay_url;
    options.event_sink = state_->event_sink;
    options.anti_loop = state_->anti_loop;
    options.executor = state_->runtime().executor();
    options.settings.pairing_key = sync::manager::pairing_key_setting();
    options.settings.documents_dir = sync::manager::platform_documents_dir();
    // The hook runs last, on the filled options, so what it sets wins.
    if (state_->hooks.tune_sync) state_->hooks.tune_sync(options);
    auto started = wait_for(*state_, SyncManager::start(std::move(options)));
    if (!started) return fail(started.error());
    if (!*started) return fail(CoreError::sync(started->error()));
    // Stored once both layers of the result are good, so a failed start leaves the slot empty and
    // the current space as it was.
    state_->sync_manager = **started;
  }
  {
    std::unique_lock space(state_->space_mutex);
    // With no folder this clears the current space, so the file commands answer kNoSpace instead
    // of going on in an earlier space.
    state_->current_space = folder;
  }
  std::shared_lock slot(state_->sync_mutex);
  // Between the two locks another thread may have stopped sync, so the slot is looked at again.
  if (!state_->sync_manager) return fail(CoreError::sync("Sync manager not available after start"));
  auto snapshot = wait_for(*state_, state_->sync_manager->status());
  if (!snapshot) return fail(snapshot.error());
  log::info("[CORE] sync started", {{"op", "core_sync_started"},
                                    {"space", folder ? folder->string() : std::string()}});
  return response::Success{"Sync started for '" + snapshot->space_name.value_or("") +
                           "' \u2014 endpoint: " + state_->sync_manager->endpoint_id()};
}

CommandResult Executor::stop_sync() {
  {
    std::unique_lock slot(state_->sync_mutex);
    // The slot is emptied before the stop is waited for. Even when stopping fails, a later start
    // finds the slot free, and a second stop reports that there is no session.
    auto manager = std::exchange(state_->sync_manager, nullptr);
    if (!manager) return fail(CoreError::sync("No active sync session"));
    auto stopped = wait_for(*state_, manager->stop());
    if (!stopped) return fail(stopped.error());
    if (!*stopped) return fail(CoreError::sync(stopped->error()));
  }
  {
    std::unique_lock space(state_->space_mutex);
    state_->current_space.reset();
  }
  return response::Success{"Sync stopped."};
}

CommandResult Executor::discover_peers() {
  std::shared_lock slot(state_->sync_mutex);
  if (!state_->sync_manager) return fail(kSyncNotStarted);
  auto found = wait_for(*state_, state_->sync_manager->discovered_peers());
  if (!found) return fail(found.error());
  response::DiscoveredPeersList list;
  for (auto& p : *found) list.peers.push_back({p.peer_id, events::short_id(p.peer_id), p.device_name});
  return list;
}

CommandResult Executor::connect_to_peer(const request::ConnectToPeer& r) {
  std::shared_ptr<SyncManager> manager;
  {
    // The manager is copied out and the lock let go at once, since an attempt that goes on in the
    // background must not hold up stop_sync. The shared pointer keeps the manager alive for as
    // long as the attempt runs.
    std::shared_lock slot(state_->sync_mutex);
    if (!state_->sync_manager) return fail(kSyncNotStarted);
    manager = state_->sync_manager;
  }
  // The dial, the PIN pairing and the session start run on; their outcome reaches the user
  // as events, a failure as "sync-connect-failed" (never as raw output, which would break
  // the JSON-lines stream). Stopping the manager ends the attempt.
  CoreState* state = state_.get();
  // connect_started and connect_ended bracket the background task. The task holds a bare CoreState
  // pointer, so the state has to outlive it.
  state->connect_started();
  // What the task needs is passed as parameters, which the coroutine keeps in its own frame.
  // Captures would live in the lambda object, which is gone while the coroutine still runs.
  state->runtime().spawn([](CoreState* state, std::shared_ptr<SyncManager> m,
                            std::string peer) -> asio::awaitable<void> {
    auto op = m->connect(peer);
    auto done = co_await std::move(op);
    // An attempt that ends because the manager was stopped is no failure to tell the user about,
    // so it gives neither a log line nor an event.
    if (!done && !m->stopped()) {
      log::warn("[CORE] repl_background_connect: connection failed: " + done.error(),
                {{"op", "background_connect_failed"}, {"peer", peer}});
      json::Json payload = json::Json::object();
      payload["error"] = done.error();
      payload["peer_id"] = peer;
      payload["short_name"] = events::short_id(peer);
      events::emit_event(state->event_sink.get(), events::kConnectFailed, std::move(payload));
    }
    state->connect_ended();
  }(state, std::move(manager), r.peer_id));
  return response::Success{
      "Connecting\u2026 PIN code will appear shortly. Then type:\n  pin <peer-id> accept\n  pin <peer-id> reject"};
}

CommandResult Executor::connected_peers() {
  std::shared_lock slot(state_->sync_mutex);
  if (!state_->sync_manager) return fail(kSyncNotStarted);
  auto peers = wait_for(*state_, state_->sync_manager->peers());
  if (!peers) return fail(peers.error());
  response::PeersList list;
  for (auto& p : *peers) list.peers.push_back({p.id, events::short_id(p.id), true});
  return list;
}

CommandResult Executor::respond_to_pin(const request::RespondToPin& r) {
  std::shared_lock slot(state_->sync_mutex);
  if (!state_->sync_manager) return fail(kSyncNotStarted);
  return text_reply(wait_for(*state_, state_->sync_manager->respond_to_pin(r.peer_id, r.accepted)));
}

CommandResult Executor::respond_to_offer(const request::RespondToSpaceOffer& r) {
  std::shared_lock slot(state_->sync_mutex);
  if (!state_->sync_manager) return fail(kSyncNotStarted);
  // The folders are made before the answer goes to the manager, so a path that cannot be created
  // is reported while the offer is still unanswered. A rejection, or an acceptance without a path,
  // makes nothing here.
  if (r.accepted && r.target_path) {
    std::error_code ec;
    const fs::path target = *r.target_path;
    // create_directories sets `ec` anew before the comma's right side tests it, so what
    // symlink_status left there for a missing folder does not count. Whatever already bears the
    // name, a dangling link included, is left as it is.
    if (!fs::exists(fs::symlink_status(target, ec)) && (fs::create_directories(target, ec), ec))
      return fail(CoreError::sync("Failed to create space directory: " + os_error_text(ec.value())));
    ec.clear();
    const fs::path dot = target / ".tarv";
    if (!fs::exists(fs::symlink_status(dot, ec)) && (fs::create_directories(dot, ec), ec))
      return fail(CoreError::sync("Failed to create .tarv dir: " + os_error_text(ec.value())));
  }
  return text_reply(wait_for(*state_, state_->sync_manager->respond_to_space_offer(
                                          r.peer_id, r.accepted, r.target_path)));
}

CommandResult Executor::revoke_peer(const request::RevokeTrustedPeer& r) {
  std::shared_lock slot(state_->sync_mutex);
  if (!state_->sync_manager) return fail(kSyncNotStarted);
  return text_reply(wait_for(*state_, state_->sync_manager->revoke(r.peer_id)));
}

CommandResult Executor::disconnect_peer(const request::DisconnectPeer& r) {
  std::shared_lock slot(state_->sync_mutex);
  if (!state_->sync_manager) return fail(kSyncNotStarted);
  return text_reply(wait_for(*state_, state_->sync_manager->disconnect(r.peer_id)));
}

// ---- folders, trash, doctor, apps and extensions ----

CommandResult Executor::rename_folder(const request::RenameFolder& r) {
  // Links are followed here, so when the old name is a link, the folder behind it is the one that
  // moves.
  auto source = resolve_in_space(r.old_relative_path);
  if (!source) return fail(source.error());
  auto root = current_space();
  if (!root) return fail(kNoSpace);
  std::error_code ec;
  const auto real_root = fs::canonical(*root, ec);
  if (ec) return io_error(ec);
  if (auto ok = check_changeable(*source, real_root); !ok) return fail(ok.error());
  auto destination = normalise(*root / r.new_relative_path);
  if (!lies_under(destination, *root))
    return fail(CoreError::path_validation("Destination outside space"));
  // The folders on the way may be links: the place the folder would really land counts.
  auto real_destination = fs::weakly_canonical(destination, ec);
  if (ec) return io_error(ec);
  if (!lies_under(real_destination, real_root))
    return fail(CoreError::path_validation("Destination outside space"));
  if (auto ok = check_changeable(real_destination, real_root); !ok)
    return fail(CoreError::path_validation("Destination outside space"));
  if (!fs::is_directory(fs::symlink_status(*source, ec)))
    return fail(CoreError::command("'" + r.old_relative_path + "' is not a folder"));
  // Refuses "a" to "a/b", and also "a" to "a", since a path lies under itself. It stands before
  // the test for an existing destination, so the second case gets this message too.
  if (lies_under(real_destination, *source))
    return fail(CoreError::command("'" + r.old_relative_path + "' cannot be moved into itself"));
  if (fs::exists(fs::symlink_status(real_destination, ec)))
    return fail(CoreError::io_os(EEXIST));  // a rename would replace what is there
  // A rename does not make folders: moving "a" to "x/y/a" needs "x/y" first.
  fs::create_directories(real_destination.parent_path(), ec);
  if (ec) return io_error(ec);

  // Held until the peers have been told, so the manager that got the credits is still running when
  // it hears of the move.
  std::shared_lock slot(state_->sync_mutex);
  auto manager = state_->sync_manager;
  // Credits come before the rename, because the watcher may see the move the moment it happens and
  // because the old folder has to be there to be walked.
  if (manager) issue_folder_credits(*manager->state()->anti_loop, source->string(), real_destination.string());
  fs::rename(*source, real_destination, ec);
  if (ec) return io_error(ec);
  if (manager) {
    auto ctx = watcher_context(*manager);
    // Told after the disk has changed, so a failed rename announces nothing. Both paths are given
    // relative to the resolved space and with "/" as separator. If this step fails, the command
    // reports an error though the folder already has its new name.
    auto told = wait_for(*state_, tarv::watcher::local_changes::handle_folder_renamed(
                                      std::nullopt, ctx, source->lexically_relative(real_root).generic_string(),
                                      real_destination.lexically_relative(real_root).generic_string()));
    if (!told) return fail(told.error());
  }
  return response::Success{"Renamed folder '" + r.old_relative_path + "' -> '" + r.new_relative_path + "'"};
}

CommandResult Executor::delete_folder(const request::DeleteFolder& r) {
  auto absolute = resolve_leaf_in_space(r.relative_path);
  if (!absolute) return fail(absolute.error());
  std::error_code ec;
  const auto status = fs::symlink_status(*absolute, ec);
  const bool link = fs::is_symlink(status);
  if (!link && !fs::is_directory(status))
    return fail(CoreError::command("'" + r.relative_path + "' is not a folder"));
  std::shared_lock slot(state_->sync_mutex);
  auto manager = state_->sync_manager;
  auto root = current_space();
  if (!root) return fail(kNoSpace);
  const auto real_root = fs::canonical(*root, ec);
  if (ec) return io_error(ec);
  // The leaf sits in a resolved parent, so comparing it with the resolved root holds for a link as
  // well: its own place counts, not its target.
  if (auto ok = check_changeable(*absolute, real_root); !ok) return fail(ok.error());
  if (manager) {
    // A link is a single entry and gets a single credit. Walking it would enter the folder it
    // points to and credit files that do not move.
    if (link)
      manager->state()->anti_loop->issue_credit(absolute->string());
    else
      issue_folder_credits(*manager->state()->anti_loop, absolute->string(), std::nullopt);
  }
  const auto relative = absolute->lexically_relative(real_root).generic_string();
  // The folder goes to the trash and is not erased, so trash_restore can bring it back. When the
  // move fails, the peers are told nothing.
  auto moved = trash::move_to_trash(real_root, relative, trash::Cause::CliFolderDelete);
  if (!moved)
    return fail(CoreError::command("could not delete '" + r.relative_path + "': " + moved.error().text()));
  if (manager && !link) {  // a link was never shared: its peers have nothing to delete
    auto ctx = watcher_context(*manager);
    auto told = wait_for(*state_, tarv::watcher::local_changes::handle_folder_deleted(std::nullopt, ctx, relative));
    if (!told) return fail(told.error());
  }
  return response::Success{"Deleted folder '" + r.relative_path + "'"};
}

CommandResult Executor::trash_list() {
  auto root = current_space();
  if (!root) return fail(kNoSpace);
  return response::TrashEntries{trash::list_entries(*root)};
}

CommandResult Executor::trash_purge(const request::TrashPurge& r) {
  auto root = current_space();
  if (!root) return fail(kNoSpace);
  if (auto entry = trash::entry_path(*root, r.id); !entry) return fail(CoreError::command(entry.error()));
  if (auto purged = trash::purge_entry(*root, r.id); !purged) return fail(CoreError::command(purged.error()));
  return response::Success{"Deleted '" + r.id + "' for good"};
}

CommandResult Executor::trash_empty(const request::TrashEmpty& r) {
  auto root = current_space();
  if (!root) return fail(kNoSpace);
  if (!r.confirmed)
    return fail(CoreError::command(
        "emptying the trash deletes everything in it for good; run it again with --yes"));
  std::uint64_t purged = 0;
  // Stops at the first failure: entries purged before it stay gone, and the reply is the error and
  // not the count.
  for (const auto& item : trash::list_entries(*root)) {
    if (auto p = trash::purge_entry(*root, trash::listed_id(item)); !p) return fail(CoreError::command(p.error()));
    ++purged;
  }
  // Sweeps up the ".json" and ".json.tmp" files still lying directly in the trash folder. They are
  // not counted, and a failure to remove one is ignored, because the listed entries are already
  // gone by now.
  std::error_code ec;
  fs::directory_iterator it(trash::trash_dir(*root), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().string();
    std::error_code st;
    if (!it->is_regular_file(st) || st) continue;
    if (name.ends_with(".json") || name.ends_with(".json.tmp")) fs::remove(it->path(), st);
  }
  return response::Success{fmt::format("Emptied the trash: {} item(s) deleted for good", purged)};
}

CommandResult Executor::trash_restore(const request::TrashRestore& r) {
  auto root = current_space();
  if (!root) return fail(kNoSpace);
  auto entry = trash::entry_path(*root, r.id);
  if (!entry) return fail(CoreError::command(entry.error()));
  auto record = trash::read_entry(*root, r.id);
  if (!record) return fail(CoreError::command("this trash entry has no readable record"));
  // The content lies in the entry's folder under its last name alone: for the original
  // "a/notes.md" that is "notes.md".
  const auto name = fs::path(record->original).filename();
  if (name.empty()) return fail(CoreError::command("the record names no file"));
  const auto stored = *entry / name;
  std::error_code ec;
  // Looks at the item itself and not through it, so a trashed link whose target is gone still
  // counts as content.
  if (!fs::exists(fs::symlink_status(stored, ec)) || ec)
    return fail(CoreError::command("the trash entry is empty"));
  // Beneath the space without following a link on the way, and never over anything.
  const bool is_file = record->kind == trash::EntryKind::File;
  // The callback turns a counter into a further name to try. Files and folders differ in it,
  // because a file's extension is kept at the end.
  auto restored = trash::restore_entry(*root, r.id, [&](std::uint64_t counter) {
    return restored_candidate(record->original, is_file, counter);
  });
  if (!restored) return fail(CoreError::command(restored.error()));
  return response::Success{"Restored to '" + *restored + "'"};
}

CommandResult Executor::fingerprint_space() {
  auto root = current_space();
  if (!root) return fail(kNoSpace);
  crdt::bridge::SidecarHistories histories;
  return response::Success{workspace::fingerprint::render_report(workspace::fingerprint::fingerprint_space(*root, histories))};
}

std::expected<std::string, CoreError> launch_url(const std::string& app, const std::string& path,
                                                 const fs::path& space) {
  // The name goes into the URL as it is, without encoding, so it has to be one of the known ones.
  if (std::find(std::begin(kCoreApps), std::end(kCoreApps), app) == std::end(kCoreApps))
    return fail(CoreError::command("Unknown app '" + app + "': use text, vg, htmlviewer or folderbrowser"));
  std::error_code ec;
  const auto real_root = fs::weakly_canonical(space, ec);
  if (ec) return io_error(ec);
  // weakly_canonical resolves the part that exists and keeps the rest, so a file that is not there
  // yet can still be named, while a link that leads out of the space is noticed.
  const auto target = fs::weakly_canonical(normalise(space / path), ec);
  if (ec) return io_error(ec);
  if (!lies_under(target, real_root)) return fail(CoreError::path_validation("Path outside space"));
  return "tarv://" + app + "/?path=" + percent_encode(path);
}

CommandResult Executor::launch_core_app(const request::LaunchCoreApp& r) {
  auto root = current_space();
  if (!root) return fail(kNoSpace);
  auto url = launch_url(r.app, r.path, *root);
  if (!url) return fail(url.error());
  return response::Success{std::move(*url)};
}

CommandResult Executor::execute_wasm(const request::ExecuteWasm& r) {
  if (!paths::is_valid_extension_id(r.ext_id)) return fail(CoreError::command("Invalid extension id: " + r.ext_id));
  auto space = current_space();
  // An extension may run without a current space. When there is one, it has to pass the same test
  // as a file request before it is handed on.
  if (space)
    if (auto ok = check_reachable(canonical_or_same(*space), state_->data_dir); !ok) return fail(ok.error());
  Result<std::string> ran = state_->hooks.execute_wasm
                                ? state_->hooks.execute_wasm(r.ext_id, r.action, r.payload, space)
                                : extensions::wasm_executor::execute_wasm_request(
                                      paths::extensions_dir(), r.ext_id, r.action, r.payload, space);
  if (!ran) return fail(CoreError::command(ran.error()));
  return response::WasmExecutionResult{std::move(*ran)};
}

CommandResult Executor::install_extension(const request::InstallExtension& r) {
  // Without a hook, the package installer of this build.
  if (!state_->hooks.install_extension) return core::install_extension(r, paths::extensions_dir());
  // Opened just to find out whether the archive can be read; the hook is then given its path.
  std::ifstream probe(r.archive_path, std::ios::binary);
  if (!probe) return fail(CoreError::command(os_error_text(errno ? errno : ENOENT)));
  probe.close();
  if (!state_->hooks.install_extension)
    return fail(CoreError::command("Installing extensions is not available in this build"));
  auto installed = state_->hooks.install_extension(r.archive_path, paths::extensions_dir());
  if (!installed) return fail(CoreError::command(installed.error()));
  return response::Success{"Extension '" + *installed + "' installed successfully."};
}

CommandResult Executor::run_in_space(const request::RunInSpace& r) {
  // Parsed and checked before the space is touched, so a malformed or refused request leaves the
  // current space as it was.
  auto inner = request_from_json(r.request);
  if (!inner) return std::unexpected(CoreError::serialization(inner.error()));
  // Either of these would replace the very space that this request names for its inner command.
  if (std::holds_alternative<request::RunInSpace>(*inner) || std::holds_alternative<request::SetCurrentSpace>(*inner))
    return std::unexpected(CoreError::command(fmt::format("RunInSpace cannot run {}", request_name(*inner))));
  // Held from the change of space to the end of the inner command, so no other RunInSpace or
  // SetCurrentSpace can switch the space in between. The space set here stays the current one
  // afterwards unless the inner command changes it.
  std::lock_guard step(space_step_);
  auto set = set_current_space(request::SetCurrentSpace{r.space_path});
  if (!set) return set;
  if (auto space = current_space(); space && fs::exists(*space))
    if (auto ok = check_reachable(canonical_or_same(*space), state_->data_dir); !ok) return fail(ok.error());
  return execute(std::move(*inner));
}

CommandResult Executor::execute(CommandRequest request) {
  // Taken before the visit, since inside the lambda the request's value is at hand but not its
  // position in the variant.
  const auto index = request.index();
  return std::visit(
      [&](auto& r) -> CommandResult {
        using R = std::decay_t<decltype(r)>;
        using namespace request;
        // The branch is chosen at compile time for each request type. A type that has no branch
        // still builds and lands in the last one, which answers with its position in the variant,
        // counted from 0. A new request therefore needs its line here.
        if constexpr (std::is_same_v<R, ReadFile>) return read_file(r);
        else if constexpr (std::is_same_v<R, ListDirectory>) return list_directory(r);
        else if constexpr (std::is_same_v<R, ListSpaces>) return list_spaces();
        else if constexpr (std::is_same_v<R, CreateSpace>) return create_space(r);
        else if constexpr (std::is_same_v<R, SetCurrentSpace>) return set_current_space(r);
        else if constexpr (std::is_same_v<R, RunInSpace>) return run_in_space(r);
        else if constexpr (std::is_same_v<R, GetSyncStatus>) return sync_status();
        else if constexpr (std::is_same_v<R, GetPerfStats>) return perf_stats();
        else if constexpr (std::is_same_v<R, StartSync>) return start_sync(r);
        else if constexpr (std::is_same_v<R, StopSync>) return stop_sync();
        else if constexpr (std::is_same_v<R, DiscoverPeers>) return discover_peers();
        else if constexpr (std::is_same_v<R, ConnectToPeer>) return connect_to_peer(r);
        else if constexpr (std::is_same_v<R, GetConnectedPeers>) return connected_peers();
        else if constexpr (std::is_same_v<R, RespondToPin>) return respond_to_pin(r);
        else if constexpr (std::is_same_v<R, RespondToSpaceOffer>) return respond_to_offer(r);
        else if constexpr (std::is_same_v<R, RevokeTrustedPeer>) return revoke_peer(r);
        else if constexpr (std::is_same_v<R, DisconnectPeer>) return disconnect_peer(r);
        else if constexpr (std::is_same_v<R, RenameFolder>) return rename_folder(r);
        else if constexpr (std::is_same_v<R, DeleteFolder>) return delete_folder(r);
        else if constexpr (std::is_same_v<R, TrashList>) return trash_list();
        else if constexpr (std::is_same_v<R, TrashRestore>) return trash_restore(r);
        else if constexpr (std::is_same_v<R, TrashPurge>) return trash_purge(r);
        else if constexpr (std::is_same_v<R, TrashEmpty>) return trash_empty(r);
        else if constexpr (std::is_same_v<R, FingerprintSpace>) return fingerprint_space();
        else if constexpr (std::is_same_v<R, LaunchCoreApp>) return launch_core_app(r);
        else if constexpr (std::is_same_v<R, ExecuteWasm>) return execute_wasm(r);
        else if constexpr (std::is_same_v<R, InstallExtension>) return install_extension(r);
        else
          return fail(CoreError::command(fmt::format("Command not yet implemented: Discriminant({})", index)));
      },
      request);
}

}  // namespace tarv::core
