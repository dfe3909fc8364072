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
#include "sync/protocol/frame.h"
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

// Every file under `root` (its path relative to root) with its content.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const auto rel = std::filesystem::relative(it->path(), root).string();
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

// Further attacks are further rows.
std::vector<Attack> attacks() {
  return {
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

TEST(HostileNodes, APairedPeerSendingHostileBodiesGetsARefusalAndNothingElse) {
  test::TempDir dir;
  const auto data_v = dir.path() / "data-victim", data_h = dir.path() / "data-hostile",
             data_o = dir.path() / "data-honest";
  const auto space_v = dir.path() / "space-victim", space_h = dir.path() / "space-hostile",
             space_o = dir.path() / "space-honest";
  std::filesystem::create_directories(space_v / ".tarv");
  for (const auto& d : {data_v, data_h, data_o}) std::filesystem::create_directories(d);
  WorkspaceConfig config;
  config.id = "space-victim-1";
  config.name = "Victim";
  ASSERT_TRUE(config.save(space_v));
  test::write_file(space_v / "notes.md", "hello\n");

  Node v = launch(args_for(data_v, space_v));
  Node h = launch(args_for(data_h, std::nullopt));
  Node o = launch(args_for(data_o, std::nullopt));
  ASSERT_FALSE(v.id.empty() || h.id.empty() || o.id.empty());
  pair_and_share(v, h, space_h);
  if (HasFatalFailure()) return;
  pair_and_share(v, o, space_o);
  if (HasFatalFailure()) return;
  std::this_thread::sleep_for(1s);  // the receiver's first saves settle

  const auto outside = [&] {
    auto all = snapshot(dir.path());
    std::erase_if(all, [](const auto& e) {
      return e.first.starts_with("space-") || e.first.starts_with("data-") || e.first.starts_with("body");
    });
    return all;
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
  }
  EXPECT_EQ(read_all(space_v / "notes.md"), "hello\n");
  EXPECT_EQ(snapshot(space_v), space_before) << "the space or its .tarv changed";
  EXPECT_EQ(outside(), outside_before) << "something outside the space changed";

  // Still serving: an honest peer's edit arrives, and a new device is offered a PIN.
  test::write_file(space_o / "notes.md", "hello\nagain\n");
  EXPECT_TRUE(wait_file(space_v / "notes.md", "hello\nagain\n", 20s)) << v.proc->transcript();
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

}  // namespace
}  // namespace tarv::sync::manager::testing
