// The leading process's core, the control channel's checks of the other end's user, and
// what the channel does with replies it cannot carry and frames it cannot read.
#include "core/leader.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "sync/manager/service.h"
#include "test_support/temp_dir.h"
#include "test_support/unprivileged.h"

namespace tarv::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives only the nine permission bits. When stat fails the zeroed struct yields 0, which cannot
// match an expected 0700.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

CoreHooks loopback_hooks() {
  CoreHooks hooks;
  hooks.tune_sync = [](sync::manager::StartOptions& o) {
    // Port 0 lets the system pick a free port, so runs side by side do not collide, and loopback
    // keeps the traffic on this machine.
    o.bind_address = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    o.settle_window = 50ms;
  };
  return hooks;
}

TEST(Leader, LeadsServesAndAFollowerGetsTheLeadersAnswers) {
  test::TempDir tmp;
  // None of these three folders exists yet, so start() has to create the whole path as well as
  // keep the last one private.
  const auto data = tmp.path() / "x" / "y" / "tarv";
  Leader leader({data, nullptr, loopback_hooks()});
  ASSERT_TRUE(leader.start());
  ASSERT_TRUE(leader.is_leader());
  EXPECT_EQ(mode_of(data), 0700u);
  auto started = leader.start_sync("", std::nullopt);
  ASSERT_TRUE(started) << started.error().display();

  // The first Leader still holds this data directory, so a second one on the same path becomes a
  // follower, even within one process. It has no state of its own and reaches the leader's through
  // its transport.
  Leader follower({data, nullptr, {}});
  ASSERT_TRUE(follower.start());
  EXPECT_FALSE(follower.is_leader());
  EXPECT_EQ(follower.state(), nullptr);
  // `serve` in a follower: the leader's refusal, as the leader's own error.
  auto again = follower.start_sync("", std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), CoreError::sync("Sync already initialized"));
  auto status = follower.transport()->execute(request::GetSyncStatus{});
  ASSERT_TRUE(status);
  EXPECT_EQ(to_json_text(*status), "{\"SyncStatus\":{\"status\":\"active \u2014 space:  ()\",\"peers\":0}}");

  // Called twice because a repeated shutdown must do no harm. The follower is still alive at this
  // point, yet it does not take the lead, so `next` can.
  leader.shutdown();
  leader.shutdown();
  // The lock is free again: the next process leads, with no manager running.
  Leader next({data, nullptr, {}});
  ASSERT_TRUE(next.start());
  EXPECT_TRUE(next.is_leader());
  EXPECT_EQ(next.transport()->execute(request::StopSync{}).error().display(), "Sync error: No active sync session");
}

TEST(Leader, DataDirectoryComesFromTheUsersOwnFolders) {
  struct Case {
    const char* tarv;
    const char* xdg_data;
    const char* home;
    const char* runtime;
    std::optional<std::string> expected;
  };
  // The rows fix the order: TARV_DATA_DIR, then XDG_DATA_HOME, then HOME. In the last one the
  // empty and the relative value are both passed over, which leaves /h/.local/share/tarv. The
  // runtime folder and TMPDIR are set only to show that they do not matter.
  const std::vector<Case> cases = {
      {"/d/tarv", "/x", "/h", "/r", "/d/tarv"},
      {nullptr, "/x", "/h", "/r", "/x/tarv"},
      {nullptr, nullptr, "/h", "/r", "/h/.local/share/tarv"},
      {"", "relative", "/h", "/r", "/h/.local/share/tarv"},
  };
  // A null value unsets the variable, while "" sets it to an empty text; the rows need both.
  const auto set = [](const char* name, const char* value) {
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  };
  for (const auto& c : cases) {
    set("TARV_DATA_DIR", c.tarv);
    set("XDG_DATA_HOME", c.xdg_data);
    set("HOME", c.home);
    set("XDG_RUNTIME_DIR", c.runtime);
    ::setenv("TMPDIR", "/tmp/shared", 1);
    auto got = resolve_data_dir();
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.expected);
  }
  ::unsetenv("TMPDIR");
}

// A listener on a socket anyone may reach, so that only the user check stands between.
int open_listener(const fs::path& dir, std::string& address) {
  // Returns the listening descriptor, or -1 when bind or listen fails, and writes the socket's
  // path to `address`. The modes are opened up explicitly because bind applies the umask, and a
  // user without write permission on the socket could not connect at all.
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::all);
  address = (dir / "ipc.sock").string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", address.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) return -1;
  ::chmod(address.c_str(), 0666);
  return fd;
}

// Stands in for the core behind the server. The path "huge" gives a text ten bytes over the body
// limit even before its JSON wrapping; any other path gives "xxx".
CommandResult answer(CommandRequest r) {
  if (auto* read = std::get_if<request::ReadFile>(&r))
    return response::FileContent{std::string(read->path == "huge" ? ipc::kMaxFrameBody + 10 : 3, 'x')};
  return response::Success{"served"};
}

TEST(ControlChannel, EachEndRefusesAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a second user";
  test::TempDir tmp;
  fs::permissions(tmp.path(), fs::perms::all);
  std::string address;
  int listener = open_listener(tmp.path() / "chan", address);
  ASSERT_GE(listener, 0);
  IpcServer server(listener, std::make_shared<LocalTransport>(answer));

  // The leader closes a connection of another user without reading it.
  int refused = test::run_unprivileged([&] {
    // Each return value names the step that failed: 2 no connection, 3 nothing within five
    // seconds, 4 an answer arrived; 0 is the expected close.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", address.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 2;
    (void)ipc::write_envelope(fd, {1, ipc::message::Command{request::ListSpaces{}}, std::nullopt});
    // The end of a stream also wakes a poll for POLLIN, so a close ends the wait early and the
    // read then returns 0.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return 3;
    char c;
    return ::read(fd, &c, 1) <= 0 ? 0 : 4;  // closed (or reset), nothing answered
  });
  if (refused == test::kCannotDropPrivileges) GTEST_SKIP();
  EXPECT_EQ(refused, 0);

  // A follower does not use a channel that another user serves.
  int follower = test::run_unprivileged([&] {
    // The roles are turned round: the server runs as root and the client does not. The refusal
    // must come from connect() itself, before a request is sent.
    IpcTransport t;
    auto c = t.connect(address);
    if (c) return 5;
    if (!c.error().another_user) return 6;
    return c.error().text == address + " is served by a process of another user; refusing to use it" ? 0 : 7;
  });
  EXPECT_EQ(follower, 0);

  // The same user is served.
  IpcTransport own;
  // Without this check, a channel that refused everyone would pass the two above.
  ASSERT_TRUE(own.connect(address));
  EXPECT_TRUE(own.execute(request::ListSpaces{}));
}

TEST(ControlChannel, AnOversizedReplyBecomesAnErrorAndTheStreamGoesOn) {
  test::TempDir tmp;
  std::string address;
  int listener = open_listener(tmp.path() / "chan", address);
  ASSERT_GE(listener, 0);
  IpcServer server(listener, std::make_shared<LocalTransport>(answer));
  IpcTransport t;
  ASSERT_TRUE(t.connect(address));
  auto huge = t.execute(request::ReadFile{"huge"});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, CoreError::Kind::IpcError);
  EXPECT_EQ(huge.error().text.rfind("Protocol error: Message too large: ", 0), 0u) << huge.error().text;
  // Sent over the same connection: had part of the huge reply gone out, this answer would be read
  // out of step.
  auto small = t.execute(request::ReadFile{"small"});
  ASSERT_TRUE(small) << small.error().display();
  EXPECT_EQ(std::get<response::FileContent>(*small).content, "xxx");
}

TEST(ControlChannel, TheClientDropsTheStreamAfterAFrameError) {
  test::TempDir tmp;
  std::string address;
  int listener = open_listener(tmp.path() / "chan", address);
  ASSERT_GE(listener, 0);
  // A leader that answers the first request with a body that is no envelope, then would
  // answer properly: a client that kept the stream would read that as the next reply.
  std::thread peer([&] {
    // The wait is bounded so that the join at the end cannot hang if the client never connects.
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    int fd = ::accept(listener, nullptr, nullptr);
    for (int i = 0; i < 2; ++i) {
      auto frame = ipc::read_frame(fd);
      if (!frame || !*frame) break;
      // The length prefix is correct here and only the seven-byte body is wrong, so the stream
      // itself could still be read on.
      if (i == 0) (void)ipc::write_frame(fd, "garbage");
      else (void)ipc::write_envelope(fd, {(*frame)->id, ipc::message::Response{response::Success{"late"}}, std::nullopt});
    }
    ::close(fd);
  });
  IpcTransport t;
  ASSERT_TRUE(t.connect(address));
  auto bad = t.execute(request::ListSpaces{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text.rfind("Serialization error: ", 0), 0u) << bad.error().display();
  // The error must come from the client's own side; a success holding "late" would mean that it
  // had kept the stream.
  auto next = t.execute(request::ListSpaces{});
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().display(), "IPC error: not connected to the process that owns this data directory");
  // The thread polls and accepts on the listener, so it must end before the descriptor is closed.
  peer.join();
  ::close(listener);
}

}  // namespace
}  // namespace tarv::core
