/*
 * Tests how processes sharing one data directory settle who leads, and how the others reach the
 * leader over its socket. A ProcessCoordinator started on a free directory takes the lock and
 * serves ipc.sock; a later one becomes a follower whose transport sends requests to the leader,
 * where test_handler answers them. Some tests go through coordinators and
 * connect_to_running_leader, others speak raw frames through RawClient to show what the server
 * does with bad input. The coordinators of a test live in one process and share state through the
 * directory's files, so the order in which they start and end decides the outcome.
 */
#include "core/channel.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "test_support/temp_dir.h"

namespace tarv::core {
namespace {

// Answers ListSpaces alone, so the text "listed" in a reply shows that the request reached this
// handler. Any other request fails with its variant index in the text, which makes the refused
// command recognisable, for example WriteFile as Discriminant(1).
CommandResult test_handler(CommandRequest request) {
  if (std::holds_alternative<request::ListSpaces>(request))
    return response::Success{"listed"};
  return std::unexpected(CoreError::command(
      fmt::format("Command not yet implemented: Discriminant({})", request.index())));
}

// Uses lstat, so a symbolic link would be judged by its own mode and not by its target's. A failed
// call is reported, and the zeroed struct then yields mode 0.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Writes the length as four bytes, highest first: 100 becomes 0, 0, 0, 100, and 16777217 becomes
// 1, 0, 0, 1. The braces build the string from a list of characters, so zero bytes are kept
// instead of ending it.
std::string prefix(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

std::string frame(std::string_view body) {
  return prefix(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

// A raw client of ipc.sock, for frames no well-behaved client would send.
struct RawClient {
  int fd = -1;
  explicit RawClient(const std::string& address) {
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Cuts an overlong path to fit and always ends it with a zero byte; a cut path would then show
    // up as a failed connect below.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", address.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  // The descriptor belongs to this object alone. A copy would close it twice, which is why the
  // tests pass clients by reference or hold them in unique_ptr.
  ~RawClient() { ::close(fd); }
  void send(std::string_view bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void send_frame(std::string_view body) { send(prefix(static_cast<std::uint32_t>(body.size())) + std::string(body)); }
  // Everything the server sends until it closes, waiting at most 5 s.
  std::string read_until_closed() {
    std::string got;
    for (int i = 0; i < 500; ++i) {
      pollfd p{fd, POLLIN, 0};
      // Each round waits up to 10 ms, and 500 rounds make the 5 s limit. Nothing to read yet, or
      // an interrupted poll, just uses up a round.
      if (::poll(&p, 1, 10) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      // A read error counts as closed, like end of stream, because a server that drops a
      // connection with unread bytes can make the client see a reset.
      if (n <= 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ADD_FAILURE() << "server did not close the connection";
    return got;
  }
  // Folds a failed read and a stream that ended without a frame into nullopt, so callers need one
  // check. It blocks until the server answers or closes.
  std::optional<ipc::IpcEnvelope> read_reply() {
    auto r = ipc::read_frame(fd);
    if (!r || !*r) return std::nullopt;
    return **r;
  }
};

TEST(Election, FirstLeadsSecondForwardsWithPrivateFiles) {
  test::TempDir tmp;
  // Neither "data" nor "tarv" exists yet, so start has to create the missing parents as well.
  auto data = tmp.path() / "data" / "tarv";
  ProcessCoordinator leader(test_handler);
  ASSERT_TRUE(leader.start(data));
  EXPECT_TRUE(leader.is_leader());
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "instance.lock"), 0600u);
  EXPECT_EQ(mode_of(data / "ipc.sock"), 0600u);
  std::ifstream owner(data / "instance-owner.txt");
  std::string text((std::istreambuf_iterator<char>(owner)), {});
  auto canonical = std::filesystem::canonical(data);
  // The record is the leader's process id and the canonical socket path, one per line. Canonical
  // matters where the temporary directory is itself reached through a symbolic link.
  EXPECT_EQ(text, fmt::format("{}\n{}\n", ::getpid(), (canonical / "ipc.sock").string()));

  // Both coordinators live in this one process, so the lock has to tell two holders within a
  // process apart. A lock owned by the process as a whole would let both of them lead.
  ProcessCoordinator follower(test_handler);
  auto started = follower.start(data);
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_FALSE(follower.is_leader());
  auto listed = follower.transport()->execute(request::ListSpaces{});
  ASSERT_TRUE(listed);
  EXPECT_EQ(std::get<response::Success>(*listed).message, "listed");
  // A failed command comes back from the leader as the very error the leader's own
  // transport gives, so both report it in the same shape.
  auto refused = follower.transport()->execute(request::WriteFile{"a", "b"});
  auto local = leader.transport()->execute(request::WriteFile{"a", "b"});
  ASSERT_FALSE(refused);
  ASSERT_FALSE(local);
  EXPECT_EQ(refused.error(), local.error());
  EXPECT_EQ(local.error().display(), "Command error: Command not yet implemented: Discriminant(1)");
}

// Leadership passes on through a new election. The old follower keeps its dead connection and
// reports the failure, while a coordinator started afterwards finds the lock free and leads.
TEST(Election, NextProcessTakesOverAfterTheLeaderEnds) {
  test::TempDir tmp;
  auto data = tmp.path() / "d";
  auto leader = std::make_unique<ProcessCoordinator>(test_handler);
  ASSERT_TRUE(leader->start(data));
  ProcessCoordinator follower(test_handler);
  ASSERT_TRUE(follower.start(data));
  leader.reset();  // releases the lock and closes every connection, leaving ipc.sock behind
  auto gone = follower.transport()->execute(request::ListSpaces{});
  ASSERT_FALSE(gone);
  // Closed cleanly, or the write already met the closed end.
  const auto shown = gone.error().display();
  EXPECT_TRUE(shown == "IPC error: Connection closed by leader" ||
              shown == "IPC error: IO error: Broken pipe (os error 32)")
      << shown;
  ProcessCoordinator next(test_handler);
  auto started = next.start(data);
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_TRUE(next.is_leader());  // and the stale socket file was reclaimed
  // A further follower gets its answer through the same socket path, which shows that the path now
  // leads to the new leader and not to the dead one.
  ProcessCoordinator again(test_handler);
  ASSERT_TRUE(again.start(data));
  EXPECT_TRUE(again.transport()->execute(request::ListSpaces{}));
}

// The follower's quick look finds only a live leader of this very directory, and leaves the
// directory as it found it, so that the full election can follow.
TEST(Election, TheQuickLookFindsOnlyALiveLeaderAndChangesNothing) {
  namespace fs = std::filesystem;
  test::TempDir tmp;
  const auto data = tmp.path() / "d";
  // Takes an error code so that a missing directory gives an empty list instead of an exception.
  const auto files = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(connect_to_running_leader(data), nullptr);  // no directory
  EXPECT_FALSE(fs::exists(data));
  fs::create_directories(data);
  EXPECT_EQ(connect_to_running_leader(data), nullptr);  // no lock file
  EXPECT_TRUE(files().empty());
  {
    // The temporary stream closes at the end of the statement, so the byte is on disk before the
    // next look. The file's existence and content must not pass for a held lock.
    std::ofstream(data / "instance.lock").put('x');
  }
  EXPECT_EQ(connect_to_running_leader(data), nullptr);  // nobody holds the lock
  // ... and the look let it go again: a coordinator still leads.
  {
    // The inner scope ends this leader before the last look below, leaving its files in place.
    ProcessCoordinator first(test_handler);
    ASSERT_TRUE(first.start(data));
    ASSERT_TRUE(first.is_leader());
    auto quick = connect_to_running_leader(data);
    ASSERT_NE(quick, nullptr);
    auto listed = quick->execute(request::ListSpaces{});
    ASSERT_TRUE(listed);
    EXPECT_EQ(std::get<response::Success>(*listed).message, "listed");

    // An owner record naming another directory's channel is not followed.
    const auto other = tmp.path() / "other";
    // The stranger is a live leader with an answering socket. The refusal below therefore comes
    // from comparing the address with the directory, not from a failed connect.
    ProcessCoordinator stranger(test_handler);
    ASSERT_TRUE(stranger.start(other));
    auto stranger_address = socket_path(other);
    ASSERT_TRUE(stranger_address);
    {
      std::ofstream(data / "instance-owner.txt", std::ios::trunc) << ::getpid() << '\n' << *stranger_address << '\n';
    }
    EXPECT_EQ(connect_to_running_leader(data), nullptr);
    // Nor a record without an address.
    {
      std::ofstream(data / "instance-owner.txt", std::ios::trunc) << ::getpid() << '\n';
    }
    EXPECT_EQ(connect_to_running_leader(data), nullptr);
    auto own_address = socket_path(data);
    ASSERT_TRUE(own_address);
    {
      // Putting the true address back makes the look succeed again, so the two refusals above were
      // due to the record and not to a leader that had stopped answering.
      std::ofstream(data / "instance-owner.txt", std::ios::trunc) << ::getpid() << '\n' << *own_address << '\n';
    }
    EXPECT_NE(connect_to_running_leader(data), nullptr);
  }
  // The leader is gone, its record and socket file left behind: nothing answers there.
  EXPECT_EQ(connect_to_running_leader(data), nullptr);
  // A look that fails must not keep the lock, or this election would find it taken and could not
  // lead.
  ProcessCoordinator next(test_handler);
  ASSERT_TRUE(next.start(data));
  EXPECT_TRUE(next.is_leader());
}

// A default-constructed transport has no connection, and execute must return an error instead of
// waiting for a reply that cannot come.
TEST(IpcTransportTest, NotConnectedFailsAtOnce) {
  IpcTransport t;
  auto r = t.execute(request::ListSpaces{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "IPC error: not connected to the process that owns this data directory");
}

// For each kind of bad frame, the connection must close without a single reply byte, and a fresh
// connection must then still get its Pong.
TEST(IpcServerRaw, BadFramesEndOnlyTheirConnection) {
  test::TempDir tmp;
  auto data = tmp.path() / "d";
  ProcessCoordinator leader(test_handler);
  ASSERT_TRUE(leader.start(data));
  const auto address = *leader.address();
  struct Case {
    std::string name;
    std::string bytes;
    // True where the server can notice the fault only when the client stops sending.
    bool half_close;
  };
  // The oversized case sends the prefix alone, so the server must refuse by the announced length;
  // waiting for the body would run into the 5 s limit. The truncated case announces 100 bytes and
  // sends 40. Garbage has a correct length of 9 but is not JSON, and the bare Command is valid
  // JSON that lacks its payload. The shutdown case has no bytes here because the loop encodes it.
  const std::vector<Case> cases = {
      {"oversized", prefix(16777217), false},
      {"truncated", prefix(100) + std::string(40, '{'), true},
      {"garbage", prefix(9) + "not json!", false},
      {"empty body", prefix(0), false},
      {"bare Command", frame(R"({"id":1,"message":"Command"})"), false},
      {"shutdown", std::string(), false},
  };
  for (const auto& c : cases) {
    RawClient raw(address);
    if (c.name == "shutdown")
      raw.send_frame(ipc::encode_envelope({5, ipc::message::Shutdown{}, std::nullopt}));
    else
      raw.send(c.bytes);
    // Closes just the sending side: the server sees the end in the middle of the frame, while this
    // client can still read and notice the close.
    if (c.half_close) ::shutdown(raw.fd, SHUT_WR);
    EXPECT_EQ(raw.read_until_closed(), "") << c.name;
    // The leader keeps serving other connections.
    RawClient next(address);
    // This envelope has no sent_at_ms and is still accepted; the reply carries the field as null.
    next.send_frame(R"({"id":7,"message":"Ping"})");
    auto pong = next.read_reply();
    ASSERT_TRUE(pong) << c.name;
    EXPECT_EQ(ipc::encode_envelope(*pong), R"({"id":7,"message":"Pong","sent_at_ms":null})");
  }
}

TEST(IpcServerRaw, RepliesKeepIdsAndIgnoreStrayResponses) {
  test::TempDir tmp;
  auto data = tmp.path() / "d";
  ProcessCoordinator leader(test_handler);
  ASSERT_TRUE(leader.start(data));
  RawClient raw(*leader.address());
  raw.send_frame(ipc::encode_envelope({42, ipc::message::Command{request::ListSpaces{}}, 1}));
  auto reply = raw.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(ipc::encode_envelope(*reply),
            R"({"id":42,"message":{"Response":{"Success":{"message":"listed"}}},"sent_at_ms":null})");
  // If the server answered this stray Response, that answer would be read next in place of the
  // Pong, and the check for id 4 would fail.
  raw.send_frame(ipc::encode_envelope({3, ipc::message::Response{response::Success{"x"}}, 1}));
  raw.send_frame(ipc::encode_envelope({4, ipc::message::Ping{}, 1}));
  auto pong = raw.read_reply();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->id, 4u);
  EXPECT_TRUE(std::holds_alternative<ipc::message::Pong>(pong->message));
}

// The process's mapped memory in kB (VmSize), or -1.
long mapped_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  // The guard bounds the search to 200 lines. The number is read after the seven characters of
  // "VmSize:"; stol skips the blanks before it and stops at the unit.
  for (int guard = 0; guard < 200 && std::getline(status, line); ++guard)
    if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
  return -1;
}

// A leader serves one connection after another for as long as it runs: what each one took
// (its handler thread and that thread's stack) is given back or used again, not kept, and
// connections open at the same time are each served.
TEST(IpcServerRaw, ConnectionsInTurnAndAtOnceAreServedWithoutGrowth) {
  test::TempDir tmp;
  ProcessCoordinator leader(test_handler);
  ASSERT_TRUE(leader.start(tmp.path() / "d"));
  const auto address = *leader.address();
  const auto ping = [&](RawClient& raw, std::uint64_t id) {
    raw.send_frame(fmt::format(R"({{"id":{},"message":"Ping"}})", id));
    auto pong = raw.read_reply();
    ASSERT_TRUE(pong) << id;
    EXPECT_EQ(pong->id, id);
  };
  {
    // One connection is served before measuring, so that costs paid once are already in the
    // baseline.
    RawClient first(address);
    ping(first, 1);
  }
  // VmSize counts reserved address space, so a kept thread stack shows up even if its pages were
  // never touched. The check for a positive value catches the -1 of a failed reading.
  const long before = mapped_kb();
  ASSERT_GT(before, 0);
  // Each client closes before the next one connects. The growth allowed afterwards is 64 * 1024
  // kB, or 64 MB, which is room for eight stacks of 8 MB but far below 64 of them.
  for (std::uint64_t i = 0; i < 64; ++i) {
    RawClient raw(address);
    ping(raw, 100 + i);
  }
  // One thread stack is 8 MB: 64 kept would be 512 MB more.
  EXPECT_LT(mapped_kb() - before, 64 * 1024) << "kB mapped before: " << before;

  std::vector<std::unique_ptr<RawClient>> open;
  for (int i = 0; i < 8; ++i) open.push_back(std::make_unique<RawClient>(address));
  // The second round shows that a connection stays usable after its first reply while seven others
  // are open. Ids differ per client and round, as 1031 for client 3 in round 1, so a reply sent to
  // the wrong client is noticed.
  for (int round = 0; round < 2; ++round)
    for (std::size_t i = 0; i < open.size(); ++i) ping(*open[i], 1000 + 10 * i + round);
}

// The address is built from the resolved directory, so a link and its target share one channel.
// The path under "missing" must give a plain false, although its directory cannot be resolved.
TEST(ChannelAddress, OwnChannelOnlyForThisDirectory) {
  test::TempDir tmp;
  std::filesystem::create_directories(tmp.path() / "a");
  std::filesystem::create_directories(tmp.path() / "b");
  std::filesystem::create_directory_symlink(tmp.path() / "a", tmp.path() / "link");
  auto address = socket_path(tmp.path() / "link");
  ASSERT_TRUE(address);
  EXPECT_EQ(*address, (std::filesystem::canonical(tmp.path() / "a") / "ipc.sock").string());
  EXPECT_TRUE(is_own_channel(*address, tmp.path() / "a"));
  EXPECT_FALSE(is_own_channel(*address, tmp.path() / "b"));
  EXPECT_FALSE(is_own_channel((tmp.path() / "missing" / "ipc.sock").string(), tmp.path() / "a"));
}

}  // namespace
}  // namespace tarv::core

namespace tarv::core {
namespace {

// The records and texts of the election and of the channel server, as people reading the
// log and the error see them.
TEST(ElectionRecords, FollowingLeadingAndRefusingAreOnRecord) {
  test::TempDir tmp;
  auto data = tmp.path() / "d";
  // Capturing has to begin before the first coordinator starts and last until the leader is gone,
  // since the records checked come from the whole run.
  log::Capture capture;
  auto leader = std::make_unique<ProcessCoordinator>(test_handler);
  ASSERT_TRUE(leader->start(data));
  const std::string address = (std::filesystem::canonical(data) / "ipc.sock").string();
  {
    ProcessCoordinator follower(test_handler);
    ASSERT_TRUE(follower.start(data));
    (void)follower.transport()->execute(request::ListSpaces{});
    (void)follower.transport()->execute(request::ConnectToPeer{"p"});
    (void)follower.transport()->execute(request::RespondToPin{"p", true});
  }
  leader.reset();

  struct Case {
    const char* op;
    std::string message;
    std::size_t count;
    std::vector<std::pair<const char*, std::string>> fields;
  };
  // ListSpaces was sent too but is not among the escalating commands, hence a count of 2 from
  // three requests. They are recorded although test_handler refuses both. The data_dir field holds
  // the path as given to start, owner_address the canonical one.
  const std::vector<Case> cases = {
      {"instance_lock_held", "[CORE] another process owns this data directory", 1,
       {{"data_dir", data.string()}, {"owner_address", address}}},
      {"process_is_follower", "Process is follower, connected to leader at " + address, 1, {}},
      {"ipc_escalating_command",
       "[CORE] a command that reaches beyond this machine arrived over the control channel", 2,
       {{"command", "Discriminant(12)"}}},
      {"ipc_server_shutting_down", "IPC server shutting down", 1, {}},
  };
  for (const Case& c : cases) {
    auto records = capture.with_op(c.op);
    ASSERT_EQ(records.size(), c.count) << c.op;
    EXPECT_EQ(records[0].message, c.message) << c.op;
    for (const auto& [key, value] : c.fields) EXPECT_EQ(records[0].field(key), value) << c.op << " " << key;
  }
  EXPECT_EQ(capture.with_op("ipc_escalating_command")[1].field("command"), "Discriminant(14)");
}

// An owner file that names a channel outside the data directory is refused for good, in
// words that name both.
TEST(ElectionRecords, AChannelOutsideTheDirectoryIsRefusedAndNamed) {
  test::TempDir tmp;
  auto data = tmp.path() / "d";
  // This leader must stay alive: it holds the lock, and without that the second coordinator would
  // lead and never consult the owner file.
  auto leader = std::make_unique<ProcessCoordinator>(test_handler);
  ASSERT_TRUE(leader->start(data));
  {
    std::ofstream owner(data / "instance-owner.txt", std::ios::trunc);
    // The blanks and the carriage return around the address are deliberate; the error and the log
    // field below show it trimmed.
    owner << "1\n  /tmp/elsewhere.sock \r\n";
  }
  log::Capture capture;
  ProcessCoordinator follower(test_handler);
  auto started = follower.start(data);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text,
            data.string() + " published a channel we will not dial (/tmp/elsewhere.sock); refusing to connect");
  auto rejected = capture.with_op("instance_owner_name_rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].message, "[CORE] the published owner channel is not one we will dial; refusing to follow it");
  EXPECT_EQ(rejected[0].field("owner_address"), "/tmp/elsewhere.sock");
}

}  // namespace
}  // namespace tarv::core
