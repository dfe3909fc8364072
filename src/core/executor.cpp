#include "core/executor.h"

#include <fmt/format.h>

#include <fstream>
#include <mutex>
#include <sstream>

namespace tarv::core {
namespace {

namespace fs = std::filesystem;

std::unexpected<CoreError> io_error(const std::error_code& ec) {
  return std::unexpected(CoreError::io_os(ec.value()));
}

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
      if (out.has_relative_path()) out = out.parent_path();
      continue;
    }
    out /= part;
  }
  return out;
}

// Well-formed UTF-8: lead bytes C2..F4 and their continuation bytes.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    if (c < 0x80) n = 0;
    else if (c >= 0xC2 && c <= 0xDF) n = 1;
    else if (c >= 0xE0 && c <= 0xEF) n = 2;
    else if (c >= 0xF0 && c <= 0xF4) n = 3;
    else return false;
    if (i + n >= s.size() && n > 0) return false;
    for (std::size_t k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n + 1;
  }
  return true;
}

const CoreError kNoSpace =
    CoreError::workspace("No current space. Run 'use <space-path>' first.");

}  // namespace

std::optional<fs::path> Executor::current_space() const {
  std::shared_lock lock(mutex_);
  return current_space_;
}

void Executor::set_sync(std::shared_ptr<SyncControl> sync) {
  std::unique_lock lock(mutex_);
  sync_ = std::move(sync);
}

std::expected<fs::path, CoreError> Executor::resolve_in_space(const std::string& relative) const {
  auto root = current_space();
  if (!root) return std::unexpected(kNoSpace);
  std::error_code ec;
  auto canonical = fs::canonical(*root / relative, ec);
  if (ec) return io_error(ec);
  if (!lies_under(canonical, *root)) return std::unexpected(CoreError::path_validation("Path traversal attempt"));
  return canonical;
}

CommandResult Executor::read_file(const request::ReadFile& r) const {
  auto path = resolve_in_space(r.path);
  if (!path) return std::unexpected(path.error());
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::unexpected(CoreError::io_os(errno ? errno : EIO));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(CoreError::io_os(EIO));
  auto content = std::move(text).str();
  if (!valid_utf8(content)) return std::unexpected(CoreError::io("stream did not contain valid UTF-8"));
  return response::FileContent{std::move(content)};
}

CommandResult Executor::list_directory(const request::ListDirectory& r) const {
  auto root = current_space();
  if (!root) return std::unexpected(kNoSpace);
  auto target = normalise(r.path ? *root / *r.path : *root);
  if (!lies_under(target, *root)) return std::unexpected(CoreError::path_validation("Path outside space"));
  // A link inside the space must not lead the listing out of it.
  std::error_code ec;
  auto real = fs::canonical(target, ec);
  if (ec) return io_error(ec);
  auto real_root = fs::canonical(*root, ec);
  if (ec) return io_error(ec);
  if (!lies_under(real, real_root)) return std::unexpected(CoreError::path_validation("Path outside space"));
  response::DirectoryListing listing;
  fs::directory_iterator it(target, ec);
  if (ec) return io_error(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return io_error(ec);
    const auto& entry = *it;
    auto status = entry.symlink_status(ec);
    if (ec) return io_error(ec);
    auto full = entry.path();
    auto rel = full.lexically_relative(*root);
    if (rel.empty() || *rel.begin() == "..") return std::unexpected(CoreError::path_strip());
    FileEntry fe{full.filename().string(), rel.string(), fs::is_directory(status), std::nullopt};
    if (fs::is_regular_file(status)) {
      auto size = entry.file_size(ec);
      if (ec) return io_error(ec);
      fe.size = size;
    }
    listing.entries.push_back(std::move(fe));
  }
  if (ec) return io_error(ec);
  return listing;
}

CommandResult Executor::set_current_space(const request::SetCurrentSpace& r) {
  std::lock_guard step(space_step_);
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (ec) return io_error(ec);
  fs::path chosen = cwd;
  if (r.space_path != ".") {
    auto joined = cwd / r.space_path;
    auto canonical = fs::canonical(joined, ec);
    chosen = ec ? joined : canonical;
  }
  {
    std::unique_lock lock(mutex_);
    current_space_ = chosen;
  }
  return response::Success{"Space context set to '" + chosen.string() + "'"};
}

CommandResult Executor::run_in_space(const request::RunInSpace& r) {
  auto inner = request_from_json(r.request);
  if (!inner) return std::unexpected(CoreError::serialization(inner.error()));
  if (std::holds_alternative<request::RunInSpace>(*inner) || std::holds_alternative<request::SetCurrentSpace>(*inner))
    return std::unexpected(CoreError::command(fmt::format("RunInSpace cannot run {}", request_name(*inner))));
  std::lock_guard step(space_step_);
  auto set = set_current_space(request::SetCurrentSpace{r.space_path});
  if (!set) return set;
  return execute(std::move(*inner));
}

CommandResult Executor::sync_status() const {
  std::shared_lock lock(mutex_);
  if (!sync_) return response::SyncStatus{"not started", 0};
  return response::SyncStatus{
      "active \u2014 space: " + sync_->space_name() + " (" + sync_->space_id() + ")",
      sync_->session_count()};
}

CommandResult Executor::execute(CommandRequest request) {
  return std::visit(
      [&](auto& r) -> CommandResult {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, request::ReadFile>) return read_file(r);
        else if constexpr (std::is_same_v<R, request::ListDirectory>) return list_directory(r);
        else if constexpr (std::is_same_v<R, request::SetCurrentSpace>) return set_current_space(r);
        else if constexpr (std::is_same_v<R, request::RunInSpace>) return run_in_space(r);
        else if constexpr (std::is_same_v<R, request::GetSyncStatus>) return sync_status();
        else if constexpr (std::is_same_v<R, request::GetPerfStats>) return response::PerfStats{};
        else if constexpr (std::is_same_v<R, request::WriteFile> ||
                           std::is_same_v<R, request::CreateFile> ||
                           std::is_same_v<R, request::DeleteFile> ||
                           std::is_same_v<R, request::MountSpace>)
          return std::unexpected(CoreError::command(
              fmt::format("Command not yet implemented: Discriminant({})", request.index())));
        else
          return std::unexpected(CoreError::command(
              fmt::format("{} is not available in this build", R::kName)));
      },
      request);
}

}  // namespace tarv::core
