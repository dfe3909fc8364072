/*
 * Stores objects as files directly inside one folder, and supplies the base class's default ways
 * to look up many keys and to write from a span. Each FolderStore operation copies the root path
 * and runs its file work through run_blocking, so the awaiting coroutine does not block on the
 * disk. Before any file is touched, object_path turns root and key into a path and refuses an
 * unset root or a bad key. Failures of the system calls come back as results with the path in the
 * text.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "platform/async/channel.h"
#include "platform/async/task_group.h"
#include "platform/async/runtime.h"
#include "platform/fs/atomic.h"
#include "platform/fs/read.h"
#include "platform/objstore/object_store.h"

namespace tarv::objstore {

// A key has to be a single file name, so that root / key stays directly inside the folder: "a/b"
// and ".." are refused. The explicit length 3 keeps the NUL in the search set; without it the view
// would end before that character.
Status check_key(const std::string& key) {
  if (key.empty() || key == "." || key == ".." || key.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    return fail("`" + key + "` is not an object key");
  return {};
}

// Starts a few askers that each take the next unasked key until none is left. Answers are stored
// by index, so they match the order of the keys whatever order the look-ups finish in. The store
// must outlive the call, as the askers hold a plain pointer to it.
asio::awaitable<std::vector<Result<bool>>> ObjectStore::exists_each(std::vector<std::string> keys,
                                                                    std::size_t in_flight) {
  struct Asking {
    std::vector<std::string> keys;
    std::vector<Result<bool>> answers;
    std::size_t next = 0;
  };
  auto asking = std::make_shared<Asking>();
  // Sized before keys is moved away on the next line.
  asking->answers.assign(keys.size(), Result<bool>(false));
  asking->keys = std::move(keys);
  // One strand: the askers share `next` and the answers without a lock.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  async::TaskGroup askers;
  // At least one asker and no more than there are keys: 0 in flight with 3 keys gives 1, 8 with 3
  // keys gives 3, and no keys gives none.
  const std::size_t count = std::min(std::max<std::size_t>(in_flight, 1), asking->keys.size());
  // The lambda captures nothing and takes its state as parameters, because those are kept in the
  // coroutine frame while captures would die with the temporary lambda. The Member parameter
  // likewise lives until its asker ends.
  for (std::size_t a = 0; a < count; ++a)
    asio::co_spawn(strand, [](ObjectStore* store, std::shared_ptr<Asking> s, async::TaskGroup::Member)
                               -> asio::awaitable<void> {
      while (s->next < s->keys.size()) {
        // There is no suspension between the test and this increment, so on the strand no two
        // askers take the same key.
        const std::size_t i = s->next++;
        try {
          auto ask = store->exists(s->keys[i]);
          s->answers[i] = co_await std::move(ask);
        } catch (const std::exception& e) {
          // An exception becomes the answer for this key and the asker goes on. If it escaped, the
          // asker would end and the key would keep its initial false, which reads as absent.
          s->answers[i] = fail(std::string("could not look for ") + s->keys[i] + ": " + e.what());
        }
      }
    }(this, asking, askers.join()), asio::detached);
  auto all = askers.wait();
  co_await std::move(all);
  co_return std::move(asking->answers);
}

// Copies the bytes into an owned buffer for stores that only implement write.
asio::awaitable<Status> ObjectStore::write_from(std::string key, std::span<const std::uint8_t> bytes) {
  auto op = write(std::move(key), Bytes(bytes.begin(), bytes.end()));
  co_return co_await std::move(op);
}

namespace {

namespace stdfs = std::filesystem;

class FolderStore final : public ObjectStore {
 public:
  explicit FolderStore(stdfs::path root) : root_(std::move(root)) {}

  asio::awaitable<Result<bool>> exists(std::string key) override {
    auto self = root_;
    auto op = async::run_blocking([self, key] { return look_for(self, key); });
    co_return co_await std::move(op);
  }

  // A look-up is one stat: hundreds cost less than one trip to the pool and back.
  asio::awaitable<std::vector<Result<bool>>> exists_each(std::vector<std::string> keys, std::size_t) override {
    auto self = root_;
    auto op = async::run_blocking([self, keys = std::move(keys)] {
      std::vector<Result<bool>> answers;
      answers.reserve(keys.size());
      for (const auto& key : keys) answers.push_back(look_for(self, key));
      return answers;
    });
    co_return co_await std::move(op);
  }

  asio::awaitable<Result<Bytes>> read(std::string key) override {
    auto self = root_;
    auto op = async::run_blocking([self, key]() -> Result<Bytes> {
      auto path = object_path(self, key);
      if (!path) return fail(path.error());
      return read_object(*path);
    });
    co_return co_await std::move(op);
  }

  asio::awaitable<Status> write(std::string key, Bytes bytes) override {
    auto self = root_;
    auto op = async::run_blocking([self, key, bytes = std::move(bytes)] { return put(self, key, bytes); });
    co_return co_await std::move(op);
  }

  // Avoids the copy made by the base version: the job reads the caller's memory directly, so that
  // memory must stay valid and unchanged until the await completes.
  asio::awaitable<Status> write_from(std::string key, std::span<const std::uint8_t> bytes) override {
    auto self = root_;
    auto op = async::run_blocking([self, key, bytes] { return put(self, key, bytes); });
    co_return co_await std::move(op);
  }

  std::string describe() const override { return "folder " + root_.string(); }

 private:
  // The key is checked before the folder is created, so a refused key leaves nothing behind.
  // Creating the folder on each write also covers one that was removed in the meantime.
  static Status put(const stdfs::path& root, const std::string& key, std::span<const std::uint8_t> bytes) {
    auto path = object_path(root, key);
    if (!path) return fail(path.error());
    std::error_code ec;
    stdfs::create_directories(root, ec);
    if (ec) return fail("could not create " + root.string() + ": " + ec.message());
    return fs::atomic_write(*path, bytes);
  }

  // The whole file, read straight into the object's bytes.
  static Result<Bytes> read_object(const stdfs::path& path) {
    auto failed = [&](int err) -> Result<Bytes> {
      return fail("could not read " + path.string() + ": " + std::error_code(err, std::generic_category()).message());
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failed(errno);
    // Closes the descriptor on every return below; failed receives errno as an argument before
    // that close can change it.
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return failed(errno);
    // Opening a directory for reading succeeds, so it has to be refused here.
    if (S_ISDIR(st.st_mode)) return failed(EISDIR);
    // The size is fixed at this point: bytes appended later are not read, and a file that shrinks
    // is handled by the resize after the loop.
    Bytes out(static_cast<std::size_t>(st.st_size));
    std::size_t at = 0;
    while (at < out.size()) {
      const ssize_t n = ::pread(fd, out.data() + at, out.size() - at, static_cast<off_t>(at));
      // A signal interrupted the read before any data arrived, so the same offset is tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failed(errno);
      if (n == 0) break;  // shorter than it was: what is there
      at += static_cast<std::size_t>(n);
    }
    out.resize(at);
    return out;
  }

  // Only a regular file counts as an object, so a directory of that name answers false. A missing
  // file or folder is also false, while other errors, such as denied access, are failures and not
  // an absence.
  static Result<bool> look_for(const stdfs::path& root, const std::string& key) {
    auto path = object_path(root, key);
    if (!path) return fail(path.error());
    struct stat st {};
    if (::stat(path->c_str(), &st) == 0) return S_ISREG(st.st_mode);
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return fail("could not look for " + path->string() + ": " + std::strerror(errno));
  }

  static Result<stdfs::path> object_path(const stdfs::path& root, const std::string& key) {
    // With an empty root, root / key would be a path relative to the working directory.
    if (root.empty()) return fail("the chunk folder is not set");
    if (auto ok = check_key(key); !ok) return fail(ok.error());
    return root / key;
  }

  stdfs::path root_;
};

}  // namespace

// Does not touch the disk: a missing folder is created by the first write, and an empty root shows
// up as a failure of the first operation.
std::shared_ptr<ObjectStore> folder_store(std::filesystem::path root) {
  return std::make_shared<FolderStore>(std::move(root));
}

}  // namespace tarv::objstore
