/*
 * Settles which process leads a data directory and carries the others' commands to it over a Unix
 * domain socket. ProcessCoordinator::start tries to lock instance.lock: the winner writes its
 * address to instance-owner.txt, binds the socket and runs an IpcServer, while a loser reads that
 * address and connects its IpcTransport. Frames on one connection are answered in turn by one
 * handler thread, which executes commands on the transport the leader itself uses. Leadership
 * lasts as long as the lock's descriptor stays open, so the server must stop before that
 * descriptor is closed.
 */
#include "core/channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/log/log.h"

namespace tarv::core {
namespace {

using ipc::ChannelResult;

// The default argument is evaluated at each call, so it picks up errno as it stands at that
// moment. Code that has to close a descriptor first saves errno and passes it in, because close
// may overwrite it.
std::unexpected<IpcChannelError> io_errno(int code = errno) {
  return std::unexpected(IpcChannelError::io_os(code));
}

bool fill_address(sockaddr_un& addr, const std::string& path) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // Equality is refused too, which leaves room for the terminating zero that the memset provides:
  // with the 108 bytes of Linux, a path may have at most 107.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// The names are picked by variant index, so their order and number must follow the alternatives of
// IpcMessage.
const char* message_name(const ipc::IpcMessage& m) {
  static constexpr const char* names[] = {"Command", "Response", "Ping", "Pong", "Shutdown"};
  return names[m.index()];
}

}  // namespace

// The kernel recorded these credentials when the connection was set up; the other side does not
// send them and cannot choose them in its messages.
std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

std::uint64_t now_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

ChannelResult<std::string> socket_path(const std::filesystem::path& data_dir) {
  std::error_code ec;
  // Resolving symbolic links gives processes that reach the directory by different paths the same
  // address. It needs an existing directory, which is why start creates it before calling this.
  auto canonical = std::filesystem::canonical(data_dir, ec);
  if (ec) return io_errno(ec.value());
  return (canonical / "ipc.sock").string();
}

// Compares the resolved parent folder of the address with the data directory; the file name is not
// looked at. If either path cannot be resolved, the answer is false.
bool is_own_channel(const std::string& address, const std::filesystem::path& data_dir) {
  std::error_code ec1, ec2;
  auto parent = std::filesystem::canonical(std::filesystem::path(address).parent_path(), ec1);
  auto dir = std::filesystem::canonical(data_dir, ec2);
  return !ec1 && !ec2 && parent == dir;
}

// ---- follower side ----

IpcTransport::~IpcTransport() {
  if (fd_ >= 0) ::close(fd_);
}

ChannelResult<void> IpcTransport::connect(const std::string& address, bool quiet) {
  sockaddr_un addr{};
  if (!fill_address(addr, address)) return std::unexpected(IpcChannelError::io("socket path too long"));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return io_errno();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved before close, which may change errno.
    int code = errno;
    ::close(fd);
    return io_errno(code);
  }
  // The leader must be ours too: a listener of another user gets none of our commands.
  auto uid = peer_uid(fd);
  if (!uid || *uid != ::geteuid()) {
    ::close(fd);
    // Quiet drops only the log entry; the refusal is returned either way.
    if (!quiet)
      log::warn("[CORE] the control channel is served by another user; not using it",
                {{"op", "ipc_leader_foreign_user"}, {"address", address}});
    return std::unexpected(IpcChannelError::served_by_another_user(
        address + " is served by a process of another user; refusing to use it"));
  }
  // The lock is taken only for the swap, so the slow connect does not hold up execute, and an
  // exchange in progress finishes before its stream is closed. Since nothing is replaced until the
  // checks have passed, a failed connect leaves an earlier stream in use.
  std::lock_guard lock(stream_mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return {};
}

CommandResult IpcTransport::execute(CommandRequest request) {
  // Held for the whole exchange: one request is on the stream at a time, so the next frame read is
  // the answer to it. Concurrent callers wait here for their turn.
  std::lock_guard lock(stream_mutex_);
  if (fd_ < 0) {
    log::error("[CORE] an IPC transport was asked to execute before connecting to a leader",
               {{"op", "ipc_transport_not_connected"}});
    return std::unexpected(
        CoreError::ipc("not connected to the process that owns this data directory"));
  }
  const std::uint64_t id = next_id_++;
  const std::uint64_t sent = now_millis();
  // After any frame error the stream is out of step (a half-read reply would be taken for
  // the next one): it is dropped, and later requests fail as not connected.
  const auto drop = [this](CoreError e) -> CommandResult {
    ::close(fd_);
    // Marks the transport as unconnected, so the next execute stops at the first check instead of
    // using a closed descriptor number.
    fd_ = -1;
    log::warn("[CORE] the control channel failed; dropping the stream: " + e.display(),
              {{"op", "ipc_stream_dropped"}});
    return std::unexpected(std::move(e));
  };
  ipc::IpcEnvelope envelope{id, ipc::message::Command{std::move(request)}, sent};
  if (auto w = ipc::write_envelope(fd_, envelope); !w) return drop(w.error().to_core());
  auto reply = ipc::read_frame(fd_);
  if (!reply) return drop(reply.error().to_core());
  // A successful read with no frame in it means that the other side closed the stream.
  if (!*reply) return drop(CoreError::ipc("Connection closed by leader"));
  auto now = now_millis();
  // The wall clock may be set back during the call: sent at 1000 and now 990 logs 0 rather than a
  // wrapped unsigned difference.
  log::debug("IPC round-trip",
             {{"op", "ipc_rtt"}, {"request_id", id}, {"rtt_ms", now >= sent ? now - sent : 0}});
  if (auto* r = std::get_if<ipc::message::Response>(&(*reply)->message)) {
    // The leader's error comes back as the same error, so a follower reports it exactly
    // as the leader would have.
    if (auto* e = std::get_if<response::Error>(&r->response))
      return std::unexpected(CoreError::from_display(e->message));
    return r->response;
  }
  // The frame was read whole, so the stream is still in step and stays open, unlike after the
  // errors that go through drop.
  return std::unexpected(CoreError::ipc("Unexpected response type"));
}

// ---- leader side ----

IpcServer::IpcServer(int listener, std::shared_ptr<Transport> transport)
    : listener_(listener), transport_(std::move(transport)) {
  // The accept loop polls without a timeout; this pipe is what lets stop_accepting interrupt it.
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  // Started last, because the loop reads wake_ as soon as it runs.
  acceptor_ = std::thread([this] { accept_loop(); });
}

void IpcServer::stop_accepting() {
  if (wake_[1] >= 0) {
    // The byte is never read back, so the pipe stays readable and repeated calls do no harm.
    char c = 1;
    (void)!::write(wake_[1], &c, 1);
  }
}

IpcServer::~IpcServer() {
  stop_accepting();
  // The acceptor goes first: it alone adds to open_, waiting_ and handlers_, so after this join
  // the lists gain no entries and handlers_ can be walked below without the lock.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that a handler between testing its condition and going to sleep
    // cannot miss the notification.
    stopping_ = true;
    // Shutdown wakes a handler blocked in a read but leaves the descriptor to it. Closing here
    // could let the number be reused while that handler still works with it. A command already
    // running is waited for in the join below.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  work_ready_.notify_all();
  for (auto& t : handlers_) t.join();
  if (listener_ >= 0) ::close(listener_);
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

void IpcServer::accept_loop() {
  log::info("IPC server listening on the local control channel", {{"op", "ipc_server_listening"}});
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      log::error("IPC server error: " + IpcChannelError::io_os(errno).display(),
                 {{"op", "ipc_server_error"}});
      return;
    }
    // Tested before the listener, so a stop request wins over connections that are still queued.
    if (wake_[0] >= 0 && (fds[1].revents & POLLIN)) {
      log::info("IPC server shutting down", {{"op", "ipc_server_shutting_down"}});
      return;
    }
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // These mean a signal or a connection that was gone before it could be accepted, so the
      // listener itself is still usable.
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      log::error("IPC server error: " + IpcChannelError::io_os(errno).display(),
                 {{"op", "ipc_server_error"}});
      return;
    }
    std::lock_guard lock(mutex_);
    std::uint64_t number = next_number_++;
    log::debug(fmt::format("IPC connection {} accepted", number), {{"op", "ipc_connection_accepted"}});
    // Registered before a handler gets it, so the destructor can shut down connections that are
    // still waiting as well as those being served.
    open_.push_back(fd);
    reap_finished();
    // A handler that has finished a connection takes the next one: a follower's command is
    // answered without waiting for a thread to be made.
    if (idle_ > waiting_.size()) {
      // An idle handler that was notified but has not woken yet still counts in idle_, so idle
      // handlers are weighed against connections already queued. With two idle and one queued this
      // one is queued as well; with two idle and two queued both are spoken for and a new thread
      // starts.
      waiting_.emplace_back(fd, number);
      work_ready_.notify_one();
    } else {
      handlers_.emplace_back([this, fd, number] { handle(fd, number); });
    }
  }
}

void IpcServer::handle(int fd, std::uint64_t number) {
  // A few handlers stay for the next connections; more than that end, so a burst of
  // followers leaves no crowd of idle threads behind.
  constexpr std::size_t kIdleHandlers = 4;
  for (;;) {
    serve(fd, number);
    std::unique_lock lock(mutex_);
    // If ten handlers finish with nothing queued, the first four wait and the other six end here.
    // A thread cannot join itself, so it leaves its id for reap_finished.
    if (idle_ >= kIdleHandlers && waiting_.empty()) {
      finished_.push_back(std::this_thread::get_id());
      return;
    }
    ++idle_;
    // The wait releases the mutex, and on waking the condition is tested under it again, so two
    // handlers cannot take the same connection.
    work_ready_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    --idle_;
    // On stopping, connections already handed over are still served (their streams are shut
    // down, so that ends at once) and closed.
    if (waiting_.empty()) return;
    std::tie(fd, number) = waiting_.front();
    waiting_.pop_front();
  }
}

// Needs mutex_ held by the caller. Joining under it cannot deadlock: a handler adds its id as its
// last step under the lock and needs the lock no more after that.
void IpcServer::reap_finished() {
  for (auto id : finished_) {
    auto it = std::find_if(handlers_.begin(), handlers_.end(), [&](const std::thread& t) { return t.get_id() == id; });
    if (it == handlers_.end()) continue;
    it->join();
    handlers_.erase(it);
  }
  finished_.clear();
}

namespace {

// Requests that act on other devices or run code: a follower's are put on record.
bool reaches_beyond_this_machine(const CommandRequest& r) {
  // The result only decides whether a log entry is written; the command runs either way. A new
  // request type of this sort has to be added here to be recorded.
  return std::holds_alternative<request::ConnectToPeer>(r) || std::holds_alternative<request::RespondToPin>(r) ||
         std::holds_alternative<request::RespondToSpaceOffer>(r) || std::holds_alternative<request::LaunchCoreApp>(r) ||
         std::holds_alternative<request::ExecuteWasm>(r) || std::holds_alternative<request::InstallExtension>(r);
}

}  // namespace

void IpcServer::serve(int fd, std::uint64_t number) {
  // Forgetting the descriptor and closing it happen under one lock, so the destructor cannot shut
  // down a number that has already been closed and given to something else.
  auto finish = [&] {
    std::lock_guard lock(mutex_);
    std::erase(open_, fd);
    ::close(fd);
  };
  auto uid = peer_uid(fd);
  // Checked before the first read, so no frame of a process running as another user is looked at,
  // and an unknown user counts as a foreign one.
  if (!uid || *uid != ::geteuid()) {
    log::warn(fmt::format("IPC connection {} refused: another user", number),
              {{"op", "ipc_peer_refused"}});
    finish();
    return;
  }
  for (;;) {
    auto frame = ipc::read_frame(fd);
    if (!frame) {
      log::warn(fmt::format("IPC connection {} error: {}", number, frame.error().display()),
                {{"op", "ipc_connection_error"}});
      break;
    }
    // No frame without an error means the follower closed its end, which is the normal end of a
    // connection and is not logged as a failure.
    if (!*frame) break;
    auto& envelope = **frame;
    std::optional<ipc::IpcMessage> reply;
    if (auto* c = std::get_if<ipc::message::Command>(&envelope.message)) {
      if (reaches_beyond_this_machine(c->request))
        log::info("[CORE] a command that reaches beyond this machine arrived over the control channel",
                  {{"op", "ipc_escalating_command"}, {"connection", number},
                   {"command", fmt::format("Discriminant({})", c->request.index())}});
      auto result = transport_->execute(std::move(c->request));
      // A failure travels as a response::Error holding its display text, which
      // IpcTransport::execute turns back into a CoreError with from_display. Changing the display
      // form therefore affects what followers report.
      reply = ipc::message::Response{result ? std::move(*result)
                                            : CommandResponse{response::Error{result.error().display()}}};
    } else if (std::holds_alternative<ipc::message::Ping>(envelope.message)) {
      reply = ipc::message::Pong{};
    } else if (std::holds_alternative<ipc::message::Shutdown>(envelope.message)) {
      // Ends this one connection; the server goes on accepting others.
      break;
    } else {
      log::debug(fmt::format("IPC connection {} ignored a {} frame", number,
                             message_name(envelope.message)),
                 {{"op", "ipc_frame_ignored"}});
      // Nothing is sent back for such a frame, so the follower must not wait for a reply to it.
      continue;
    }
    // The reply repeats the request's id and carries no send time.
    ipc::IpcEnvelope out{envelope.id, std::move(*reply), std::nullopt};
    auto body = ipc::encode_envelope(out);
    if (body.size() > ipc::kMaxFrameBody) {
      // The follower could not read it: it gets an error it can show instead.
      log::warn(fmt::format("IPC connection {} reply of {} bytes is over the limit", number, body.size()),
                {{"op", "ipc_reply_too_large"}});
      // Only the message is replaced, so the id still matches the request, and the connection
      // stays open for further commands.
      out.message = ipc::message::Response{response::Error{CoreError::ipc(fmt::format(
          "Protocol error: Message too large: {} bytes", body.size())).display()}};
      body = ipc::encode_envelope(out);
    }
    auto w = ipc::write_frame(fd, body);
    if (!w) {
      log::warn(fmt::format("IPC connection {} error: {}", number, w.error().display()),
                {{"op", "ipc_connection_error"}});
      break;
    }
  }
  finish();
}

// ---- election ----

namespace {

// Creates the data directory private to this user; an existing one is left as it is.
ChannelResult<void> ensure_data_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  // Missing parents get the default permissions; only the last folder is made with 0700. An error
  // here is not examined, because the mkdir below then fails and reports it.
  std::filesystem::create_directories(dir.parent_path(), ec);
  // EEXIST is accepted because another process may have created the folder since the check above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return io_errno();
  return {};
}

// Call this only while holding the instance lock: it removes whatever socket file stands at the
// address, which without the lock could belong to a live leader.
ChannelResult<int> bind_listener(const std::string& address) {
  sockaddr_un addr{};
  if (!fill_address(addr, address)) return std::unexpected(IpcChannelError::io("socket path too long"));
  // The time limit normally ends the loop before the attempt limit: with pauses of 25 ms, two
  // seconds allow about 80 of the 200 attempts.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int last = 0;
  for (int attempt = 0; attempt < 200; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return io_errno();
    // The socket file is never reachable by others, not even between bind and chmod.
    mode_t old = ::umask(0177);
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // A socket file outlives the process that bound it, so after a crash the name is still taken
    // although nobody listens.
    if (rc != 0 && errno == EADDRINUSE) {
      log::info("[CORE] reclaiming the control-channel socket of an earlier leader",
                {{"op", "ipc_socket_reclaimed"}, {"path", address}});
      ::unlink(address.c_str());
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    ::umask(old);
    if (rc == 0 && ::chmod(address.c_str(), 0600) == 0 && ::listen(fd, 64) == 0) return fd;
    // The steps above stop at the first failure, so errno belongs to that step; it is kept before
    // close can change it.
    last = errno;
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return io_errno(last);
}

std::optional<std::string> read_owner_address(const std::filesystem::path& data_dir) {
  std::ifstream in(data_dir / "instance-owner.txt");
  std::string pid, address;
  // The pid line is read only to get past it. A file with fewer than two lines gives none, as when
  // the owner has emptied it and not yet written it.
  if (!std::getline(in, pid) || !std::getline(in, address)) return std::nullopt;
  if (!address.empty() && address.back() == '\r') address.pop_back();
  const auto first = address.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return std::nullopt;
  // For two blanks, `/d/s` and one blank, first is 2 and the last kept index is 5, so 5 - 2 + 1 =
  // 4 characters remain.
  address = address.substr(first, address.find_last_not_of(" \t\r\n\v\f") - first + 1);
  return address;
}

// The owner's address, read again while the owner may still be writing it (Blocking: up to
// half a second).
std::optional<std::string> await_owner_address(const std::filesystem::path& data_dir) {
  for (int attempt = 1; attempt <= 20; ++attempt) {
    if (auto address = read_owner_address(data_dir)) return address;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<IpcTransport> connect_to_running_leader(const std::filesystem::path& data_dir) {
  // Opened without O_CREAT, so asking about a directory that no process has led creates nothing
  // and gives null.
  int fd = ::open((data_dir / "instance.lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // A shared lock taken here means nobody leads; it is let go at once so that the election
  // that follows finds the lock as it was.
  bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  if (!held) return nullptr;
  // Read once, without the waiting that start does: an owner that is still writing its address
  // counts as no leader here, and the caller gets null.
  auto published = read_owner_address(data_dir);
  if (!published || !is_own_channel(*published, data_dir)) return nullptr;
  auto transport = std::make_shared<IpcTransport>();
  if (!transport->connect(*published, true)) return nullptr;
  return transport;
}

ProcessCoordinator::~ProcessCoordinator() {
  // The server stops before the lock is released, so no other process can become leader while this
  // one still answers followers.
  shutdown();
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

// A process that does not lead gets remote_, whose execute reports an error as long as no leader
// is connected.
std::shared_ptr<Transport> ProcessCoordinator::transport() const {
  if (leader_) return local_;
  return remote_;
}

// Ends only the serving of followers; the lock is kept until the destructor, so this process still
// owns the directory.
void ProcessCoordinator::shutdown() { server_.reset(); }

ChannelResult<void> ProcessCoordinator::start(const std::filesystem::path& data_dir) {
  if (auto d = ensure_data_dir(data_dir); !d) return d;
  auto address = socket_path(data_dir);
  if (!address) return std::unexpected(address.error());
  address_ = *address;
  int refusals = 0;
  // Each pass tries the lock anew, so when the leader goes away between two passes this process
  // takes over instead of waiting for it.
  for (int pass = 1; pass <= 40; ++pass) {
    if (auto d = ensure_data_dir(data_dir); !d) return d;
    int fd = ::open((data_dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return io_errno();
    // The lock belongs to the open file, not to the file's existence: it lasts while fd is open,
    // and the kernel drops it when the process dies, so a leftover instance.lock blocks nobody.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // The address is published before the socket is bound. A follower arriving in between fails
      // to connect, counts a refusal and tries again on its next pass.
      std::string owner = fmt::format("{}\n{}\n", ::getpid(), *address_);
      auto owner_path = data_dir / "instance-owner.txt";
      std::ofstream out(owner_path, std::ios::trunc);
      out << owner;
      out.close();
      // Tested after close, because buffered text may reach the disk only then and a full disk
      // would show up no earlier.
      if (!out) {
        ::close(fd);
        return std::unexpected(IpcChannelError::io("could not write " + owner_path.string()));
      }
      log::info("[CORE] took the instance lock", {{"op", "instance_lock_acquired"},
                                                  {"pid", ::getpid()}, {"address", *address_}});
      if (lock_fd_ >= 0) ::close(lock_fd_);
      lock_fd_ = fd;
      auto listener = bind_listener(*address_);
      if (!listener) {
        log::error("[CORE] the control channel is held by another process",
                   {{"op", "ipc_channel_held_by_stranger"}, {"error", listener.error().display()}});
        return std::unexpected(IpcChannelError::io(
            *address_ + " is held by another process, but " + data_dir.string() +
            " belongs to us. Stop whatever holds that channel."));
      }
      leader_ = true;
      // The server gets this same object, so the leader's own commands and those of its followers
      // end in one handler.
      local_ = std::make_shared<LocalTransport>(handler_);
      server_ = std::make_unique<IpcServer>(*listener, local_);
      log::info("Process is leader", {{"op", "process_is_leader"}});
      return {};
    }
    int code = errno;
    ::close(fd);
    // EWOULDBLOCK means that another process holds the lock; any other code is a real failure that
    // following a leader would not cure.
    if (code != EWOULDBLOCK) return io_errno(code);
    // Another process leads: follow it through the channel it published, when that channel
    // is this directory's.
    auto published = await_owner_address(data_dir);
    if (!published)
      return std::unexpected(IpcChannelError::io("the data directory is locked but its owner published no IPC address"));
    log::info("[CORE] another process owns this data directory",
              {{"op", "instance_lock_held"}, {"data_dir", data_dir}, {"owner_address", *published}});
    // The address comes from a text file, so one that points outside this directory is refused
    // before anything is sent to it.
    if (!is_own_channel(*published, data_dir)) {
      log::error("[CORE] the published owner channel is not one we will dial; refusing to follow it",
                 {{"op", "instance_owner_name_rejected"}, {"owner_address", *published}, {"data_dir", data_dir}});
      return std::unexpected(IpcChannelError::io(data_dir.string() + " published a channel we will not dial (" +
                                                 *published + "); refusing to connect"));
    }
    auto connected = remote_->connect(*published);
    if (connected) {
      log::info("Process is follower, connected to leader at " + *published, {{"op", "process_is_follower"}});
      return {};
    }
    // Trying again would not change the user on the other end, so this refusal is returned at
    // once; other connection failures are retried.
    if (connected.error().another_user) return connected;
    ++refusals;
    log::debug("[CORE] the data directory's owner did not answer; asking again",
               {{"op", "instance_owner_unreachable"}, {"owner_address", *published}, {"refusals", refusals},
                {"error", connected.error().display()}});
    // Gives a leader that has published but not yet bound its socket time to do so. The pauses of
    // 40 passes add up to about four seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Reached only when no pass returned, and each such pass added one refusal, so the message
  // reports 40 attempts.
  return std::unexpected(IpcChannelError::io(fmt::format(
      "{} is owned by a process that never answered ({} attempts). Stop any stale tarv process using it.",
      data_dir.string(), refusals)));
}

}  // namespace tarv::core
