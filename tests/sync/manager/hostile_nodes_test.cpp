// A paired peer that speaks the protocol raw against a real receiving process: each row of
// the table is one hostile message body, sent unchanged on the live session through
// manager_node's "raw" command. The receiver refuses each one, stays under 1 GiB, changes
// nothing outside its space nor in its `.tarv`, and goes on serving: the session still
// carries an honest edit, and a new device still gets to pair.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "sync/manager/node_process.h"
#include "protocol/frame.h"
#include "test_support/temp_dir.h"
#include "workspace/workspace_config.h"

namespace tarv::sync::manager::testing {
namespace {

using namespace std::chrono_literals;
using protocol::SyncMessage;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kMemoryLimit = 1ull << 30;

std::vector<std::string> args_for(const std::filesystem::path& data, const std::optional<std::filesystem::path>& space) {
  std::vector<std::string> a = {"--data", data.string(), "--settle-ms", "100"};
  if (space) {
    a.push_back("--space");
    a.push_back(space->string());
  }
  return a;
}

void write_bytes(const std::filesystem::path& p, const Bytes& bytes) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Every file under `root` (its path relative to root) with its content, leaving out the
// top-level entries that `skip` names.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root,
                                            const std::function<bool(const std::string&)>& skip = {}) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const auto rel = std::filesystem::relative(it->path(), root).string();
    if (skip && it.depth() == 0 && skip(rel)) {
      it.disable_recursion_pending();
      continue;
    }
    out[rel] = it->is_regular_file() ? read_all(it->path()) : std::string("<dir>");
  }
  return out;
}

// lib0 variable-length integers and strings, for updates written by hand.
struct Lib0 {
  Bytes out;
  Lib0& u(std::uint64_t v) {
    for (; v >= 0x80; v >>= 7) out.push_back(static_cast<std::uint8_t>(v | 0x80));
    out.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  Lib0& byte(std::uint8_t b) {
    out.push_back(b);
    return *this;
  }
  Lib0& str(std::string_view s) {
    u(s.size());
    out.insert(out.end(), s.begin(), s.end());
    return *this;
  }
};

// Maps nested `depth` levels under the root map "m1", all of client 1.
Bytes nested_maps(std::uint64_t depth) {
  Lib0 w;
  w.u(1).u(depth).u(1).u(0);
  for (std::uint64_t i = 0; i < depth; ++i) {
    w.byte(7 | 0x20);
    if (i == 0)
      w.u(1).str("m1");
    else
      w.u(0).u(1).u(i - 1);
    w.str("k").u(1);
  }
  return w.u(0).out;
}

// One value under m1["v"]: an array of `n` nulls.
Bytes array_of_nulls(std::uint64_t n) {
  Lib0 w;
  w.u(1).u(1).u(1).u(0).byte(8 | 0x20).u(1).str("m1").str("v").u(1).byte(117).u(n);
  w.out.resize(w.out.size() + n, 126);
  return w.u(0).out;
}

constexpr std::size_t kMax = protocol::MAX_MESSAGE_BYTES;

struct Attack {
  const char* name;
  std::function<Bytes()> body;  // one whole message body, at most 64 MiB
};

template <class M>
Attack message(const char* name, M m) {
  return {name, [m] { return SyncMessage(m).encode(); }};
}

// Further attacks are further rows.
std::vector<Attack> attacks() {
  using namespace std::string_literals;
  using M = SyncMessage;
  const Bytes evil = {'e', 'v', 'i', 'l', '\n'};
  const Bytes empty_update = {0, 0};
  const std::string up = "..\0/x"s, own = ".tarv\0/workspace.json"s;
  const std::string escapes = "\x1b]0;owned\x07\x1b[2J.md", line = "notes.md\n[SYNC] accept_loop: PIN accepted";
  return {
      // Paths that a byte-wise test of ".tarv" and ".." would let through: each call of the
      // system would stop at the NUL, one level up or in .tarv itself.
      message("folder rename of .tarv\\0", M::FolderRenamed{".tarv\0"s, "stolen"}),
      message("folder rename into .tarv\\0", M::FolderRenamed{"notes.md", ".tarv\0/stolen"s}),
      message("file created at ..\\0/x", M::FileCreated{up, evil, std::nullopt, std::nullopt}),
      message("file created at .tarv\\0/workspace.json", M::FileCreated{own, evil, std::nullopt, std::nullopt}),
      message("file renamed to ..\\0/x", M::FileRenamed{"notes.md", up, std::nullopt}),
      message("file renamed from .tarv\\0/workspace.json", M::FileRenamed{own, "taken.json", std::nullopt}),
      message("file deleted at ..\\0/x", M::FileDeleted{up, {}}),
      message("file deleted at .tarv\\0/workspace.json", M::FileDeleted{own, {}}),
      message("delta for ..\\0/x", M::Delta{up, empty_update, std::nullopt}),
      message("delta for .tarv\\0/workspace.json", M::Delta{own, empty_update, std::nullopt}),
      // Control characters in names: terminal escapes and a forged log line.
      message("file created with terminal escapes", M::FileCreated{escapes, evil, std::nullopt, std::nullopt}),
      message("file renamed to a forged log line", M::FileRenamed{"notes.md", line, std::nullopt}),
      message("folder created with a delete character", M::FolderCreated{"dir\x7f"}),
      message("delta for a name with a tab", M::Delta{"notes\t.md", empty_update, std::nullopt}),
      {"awareness of 64 MiB",
       [] {
         const std::string path = "notes.md";
         const std::size_t overhead = 1 + 4 + 4 + path.size() + 4;
         return SyncMessage(SyncMessage::Awareness{path, Bytes(kMax - overhead, 0x41)}).encode();
       }},
      {"delta of five million nested maps",
       [] { return SyncMessage(SyncMessage::Delta{"notes.md", nested_maps(5'000'000), std::nullopt}).encode(); }},
      {"delta of one value of sixty million elements",
       [] { return SyncMessage(SyncMessage::Delta{"notes.md", array_of_nulls(60'000'000), std::nullopt}).encode(); }},
      {"file update of five million nested maps",
       [] { return SyncMessage(SyncMessage::FileUpdate{"notes.md", nested_maps(5'000'000)}).encode(); }},
  };
}

// The receiver dials `peer`; both are shown the PIN and answer `accept`.
void pair(Node& v, Node& peer, bool accept) {
  introduce(v, peer);
  introduce(peer, v);
  ASSERT_TRUE(v.proc->wait_for("event sync-peer-discovered", peer.id)) << v.proc->transcript();
  v.proc->send("connect " + peer.id);
  ASSERT_TRUE(v.proc->wait_for("event sync-pin-verify", peer.id)) << v.proc->transcript();
  ASSERT_TRUE(peer.proc->wait_for("event sync-pin-verify", v.id)) << peer.proc->transcript();
  const std::string answer = accept ? " yes" : " no";
  v.proc->send("pin " + peer.id + answer);
  peer.proc->send("pin " + v.id + answer);
}

// The receiver offers its space to `peer`, which takes it into `folder`.
void pair_and_share(Node& v, Node& peer, const std::filesystem::path& folder) {
  pair(v, peer, true);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(peer.proc->wait_for("event sync-space-offer", "space-victim-1")) << peer.proc->transcript();
  peer.proc->send("offer " + v.id + " yes " + folder.string());
  ASSERT_TRUE(wait_file(folder / "notes.md", "hello\n", 20s)) << peer.proc->transcript();
}

inline std::filesystem::path no_openat2_binary() { return ::tarv::test::binary_dir() / "tools/no_openat2/no_openat2"; }

// Whether any file below `root` holds `text`.
bool holds_anywhere(const std::filesystem::path& root, const std::string& text) {
  for (const auto& [path, content] : snapshot(root))
    if (content.find(text) != std::string::npos) return true;
  return false;
}

// The receiver runs as it is, or where openat2 answers ENOSYS and paths are walked a
// component at a time.
class HostileNodes : public ::testing::TestWithParam<bool> {};

TEST_P(HostileNodes, APairedPeerSendingHostileBodiesGetsARefusalAndNothingElse) {
  const bool without_openat2 = GetParam();
  test::TempDir dir;
  const auto data_v = dir.path() / "data-victim", data_h = dir.path() / "data-hostile",
             data_o = dir.path() / "data-honest";
  const auto space_v = dir.path() / "space-victim", space_h = dir.path() / "space-hostile",
             space_o = dir.path() / "space-honest";
  std::filesystem::create_directories(space_v / ".tarv");
  for (const auto& d : {data_v, data_h, data_o}) std::filesystem::create_directories(d);
  workspace::WorkspaceConfig config;
  config.id = "space-victim-1";
  config.name = "Victim";
  ASSERT_TRUE(config.save(space_v));
  test::write_file(space_v / "notes.md", "hello\n");
  // Local-only: a draft deleted before the space was shared, kept in the trash.
  const std::string local_only = "a draft deleted before sharing\n";
  test::write_file(space_v / ".tarv/trash/1700000000000-0abc/draft.md", local_only);

  std::vector<std::string> prefix;
  if (without_openat2) prefix.push_back(no_openat2_binary().string());
  Node v = launch(args_for(data_v, space_v), prefix);
  ASSERT_EQ(v.proc->filtered(), without_openat2);
  Node h = launch(args_for(data_h, std::nullopt));
  Node o = launch(args_for(data_o, std::nullopt));
  ASSERT_FALSE(v.id.empty() || h.id.empty() || o.id.empty());
  pair_and_share(v, h, space_h);
  if (HasFatalFailure()) return;
  pair_and_share(v, o, space_o);
  if (HasFatalFailure()) return;
  std::this_thread::sleep_for(1s);  // the receiver's first saves settle

  const auto outside = [&] {
    return snapshot(dir.path(), [](const std::string& name) {
      return name.starts_with("space-") || name.starts_with("data-") || name.starts_with("body");
    });
  };
  const auto outside_before = outside();
  const auto space_before = snapshot(space_v);

  int n = 0;
  for (const auto& attack : attacks()) {
    SCOPED_TRACE(attack.name);
    const auto body_file = dir.path() / ("body-" + std::to_string(++n));
    {
      const Bytes body = attack.body();
      ASSERT_LE(body.size(), kMax);
      write_bytes(body_file, body);
    }
    // A small awareness after the body: once it is heard, the body has been handled.
    const auto marker_file = dir.path() / ("body-marker-" + std::to_string(n));
    write_bytes(marker_file, SyncMessage(SyncMessage::Awareness{"marker-" + std::to_string(n), {1}}).encode());
    const std::size_t mark = v.proc->line_count();
    h.proc->send("raw " + body_file.string());
    h.proc->send("raw " + marker_file.string());
    EXPECT_TRUE(v.proc->wait_for("event sync-crdt-awareness", "marker-" + std::to_string(n), 120s, mark))
        << "the receiver stopped reading the session";
    ASSERT_TRUE(v.proc->running()) << "the receiver died";
    EXPECT_LT(v.proc->peak_memory(), kMemoryLimit) << "peak " << v.proc->peak_memory() / (1 << 20) << " MiB";
    std::filesystem::remove(body_file);
    std::filesystem::remove(marker_file);
    EXPECT_EQ(snapshot(space_v), space_before) << "the space or its .tarv changed";
    EXPECT_EQ(outside(), outside_before) << "something outside the space changed";
  }
  EXPECT_EQ(read_all(space_v / "notes.md"), "hello\n");

  // The hostile peer connects again: its new session is served, and is sent nothing local-only.
  const std::size_t h_mark = h.proc->line_count();
  h.proc->send("disconnect " + v.id);
  ASSERT_TRUE(h.proc->wait_for("ok ", "", 15s, h_mark)) << h.proc->transcript();
  h.proc->send("connect " + v.id);
  EXPECT_TRUE(h.proc->wait_for("connected " + v.id, "", 30s)) << h.proc->transcript();

  // Still serving: an honest peer's edit arrives, and reaches the hostile peer too.
  test::write_file(space_o / "notes.md", "hello\nagain\n");
  EXPECT_TRUE(wait_file(space_v / "notes.md", "hello\nagain\n", 20s)) << v.proc->transcript();
  EXPECT_TRUE(wait_file(space_h / "notes.md", "hello\nagain\n", 20s)) << h.proc->transcript();
  EXPECT_FALSE(holds_anywhere(space_h, local_only) || holds_anywhere(data_h, local_only))
      << "the receiver's trash reached the hostile peer";
  // And a new device is offered a PIN.
  const auto data_n = dir.path() / "data-new";
  std::filesystem::create_directories(data_n);
  Node n_ = launch(args_for(data_n, std::nullopt));
  pair(v, n_, false);
  EXPECT_TRUE(v.proc->wait_for("ok PIN rejected."));
  EXPECT_TRUE(n_.proc->wait_for("ok PIN rejected."));
  std::this_thread::sleep_for(500ms);  // both ends of the refused pairing close
  for (Node* node : {&n_, &o, &h, &v}) {
    node->proc->send("stop");
    EXPECT_TRUE(node->proc->wait_for("ok Sync stopped."));
  }
  for (Node* node : {&n_, &o, &h, &v}) EXPECT_EQ(node->proc->finish(15s), 0);
}

INSTANTIATE_TEST_SUITE_P(Receivers, HostileNodes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WithoutOpenat2" : "WithOpenat2"; });

}  // namespace
}  // namespace tarv::sync::manager::testing
