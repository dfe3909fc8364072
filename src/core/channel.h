// The local control channel: one process per data directory leads (it holds `instance.lock`,
// publishes itself in `instance-owner.txt` and serves `ipc.sock`); every other process
// forwards its commands to it. Both ends check that the other runs under the same user.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/commands.h"
#include "core/errors.h"
#include "core/ipc.h"

namespace tarv::core {

using CommandResult = std::expected<CommandResponse, CoreError>;

// The one way front ends run commands, in the leader or through it.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual CommandResult execute(CommandRequest request) = 0;
};

// Serves requests in this process.
using CommandHandler = std::function<CommandResult(CommandRequest)>;

class LocalTransport final : public Transport {
 public:
  explicit LocalTransport(CommandHandler handler) : handler_(std::move(handler)) {}
  CommandResult execute(CommandRequest request) override { return handler_(std::move(request)); }

 private:
  CommandHandler handler_;
};

// A follower's connection to the leader: one exchange at a time, ids counting from 1.
class IpcTransport final : public Transport {
 public:
  IpcTransport() = default;
  ~IpcTransport() override;
  IpcTransport(const IpcTransport&) = delete;
  IpcTransport& operator=(const IpcTransport&) = delete;

  // Connects to the socket at `address` and checks the listener runs under our user id; a
  // listener of another user is logged as such unless `quiet`.
  ipc::ChannelResult<void> connect(const std::string& address, bool quiet = false);
  CommandResult execute(CommandRequest request) override;

 private:
  std::mutex stream_mutex_;
  int fd_ = -1;
  std::uint64_t next_id_ = 1;
};

// The user id of the process at the other end of a Unix socket.
std::optional<uid_t> peer_uid(int fd);

// Milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_millis();

// `<canonical data dir>/ipc.sock`.
ipc::ChannelResult<std::string> socket_path(const std::filesystem::path& data_dir);
// True when the address's folder and the data directory resolve to the same path.
bool is_own_channel(const std::string& address, const std::filesystem::path& data_dir);

// Accepts connections on a bound listener and serves each on its own thread through the
// transport. Connections of other users are closed unread; a frame error ends a connection
// without a reply.
class IpcServer {
 public:
  IpcServer(int listener, std::shared_ptr<Transport> transport);
  ~IpcServer();  // stops accepting, ends open connections and waits for their threads
  IpcServer(const IpcServer&) = delete;
  IpcServer& operator=(const IpcServer&) = delete;

  // Stops accepting; connections being served go on.
  void stop_accepting();

 private:
  void accept_loop();
  // A handler thread: serves `fd`, then the connections handed to it while it waits idle.
  void handle(int fd, std::uint64_t number);
  void serve(int fd, std::uint64_t number);
  // Joins the handler threads that have ended; called with mutex_ held.
  void reap_finished();

  int listener_;
  int wake_[2] = {-1, -1};
  std::shared_ptr<Transport> transport_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::vector<int> open_;
  std::deque<std::pair<int, std::uint64_t>> waiting_;  // accepted, for an idle handler
  std::size_t idle_ = 0;                               // handlers waiting for a connection
  bool stopping_ = false;
  std::vector<std::thread> handlers_;
  std::vector<std::thread::id> finished_;  // handlers that have ended, to be joined
  std::uint64_t next_number_ = 1;
  std::thread acceptor_;
};

// The follower's quick look, before any start-up work: a transport connected to the process
// that holds `instance.lock` of `data_dir` and serves the channel it published there, or null
// when there is none (no data directory, no lock file, a free lock, a stale or foreign
// channel). It creates nothing, logs nothing and never keeps the lock, so the full election
// can run afterwards as if it had not looked.
std::shared_ptr<IpcTransport> connect_to_running_leader(const std::filesystem::path& data_dir);

// The outcome of the election for one data directory.
class ProcessCoordinator {
 public:
  explicit ProcessCoordinator(CommandHandler handler) : handler_(std::move(handler)) {}
  ~ProcessCoordinator();

  // Leads (taking the lock and serving ipc.sock) or connects to the leader.
  ipc::ChannelResult<void> start(const std::filesystem::path& data_dir);
  bool is_leader() const { return leader_; }
  // The transport the front end uses: local in the leader, the channel in a follower.
  std::shared_ptr<Transport> transport() const;
  // Stops the server, if any.
  void shutdown();
  const std::optional<std::string>& address() const { return address_; }

 private:
  CommandHandler handler_;
  std::optional<std::string> address_;
  int lock_fd_ = -1;
  bool leader_ = false;
  std::shared_ptr<Transport> local_;
  std::shared_ptr<IpcTransport> remote_ = std::make_shared<IpcTransport>();
  std::unique_ptr<IpcServer> server_;
};

}  // namespace tarv::core
