#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/async/runtime.h"
#include "platform/fs/atomic.h"
#include "platform/fs/read.h"
#include "platform/objstore/object_store.h"

namespace tarv::objstore {

Status check_key(const std::string& key) {
  if (key.empty() || key == "." || key == ".." || key.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    return fail("`" + key + "` is not an object key");
  return {};
}

namespace {

namespace stdfs = std::filesystem;

class FolderStore final : public ObjectStore {
 public:
  explicit FolderStore(stdfs::path root) : root_(std::move(root)) {}

  asio::awaitable<Result<bool>> exists(std::string key) override {
    auto self = root_;
    auto op = async::run_blocking([self, key]() -> Result<bool> {
      auto path = object_path(self, key);
      if (!path) return fail(path.error());
      struct stat st {};
      if (::stat(path->c_str(), &st) == 0) return S_ISREG(st.st_mode);
      if (errno == ENOENT || errno == ENOTDIR) return false;
      return fail("could not look for " + path->string() + ": " + std::strerror(errno));
    });
    co_return co_await std::move(op);
  }

  asio::awaitable<Result<Bytes>> read(std::string key) override {
    auto self = root_;
    auto op = async::run_blocking([self, key]() -> Result<Bytes> {
      auto path = object_path(self, key);
      if (!path) return fail(path.error());
      auto bytes = fs::read_whole_file(*path);
      if (!bytes) return fail("could not read " + path->string() + ": " + bytes.error().message());
      return Bytes(bytes->begin(), bytes->end());
    });
    co_return co_await std::move(op);
  }

  asio::awaitable<Status> write(std::string key, Bytes bytes) override {
    auto self = root_;
    auto op = async::run_blocking([self, key, bytes = std::move(bytes)]() -> Status {
      auto path = object_path(self, key);
      if (!path) return fail(path.error());
      std::error_code ec;
      stdfs::create_directories(self, ec);
      if (ec) return fail("could not create " + self.string() + ": " + ec.message());
      return fs::atomic_write(*path, bytes);
    });
    co_return co_await std::move(op);
  }

  std::string describe() const override { return "folder " + root_.string(); }

 private:
  static Result<stdfs::path> object_path(const stdfs::path& root, const std::string& key) {
    if (root.empty()) return fail("the chunk folder is not set");
    if (auto ok = check_key(key); !ok) return fail(ok.error());
    return root / key;
  }

  stdfs::path root_;
};

}  // namespace

std::shared_ptr<ObjectStore> folder_store(std::filesystem::path root) {
  return std::make_shared<FolderStore>(std::move(root));
}

}  // namespace tarv::objstore
