// manager_node: one sync manager in a process of its own, driven line by line on standard
// input, for tests and benchmarks that need real peers.
//
//   manager_node --data DIR [--space DIR] [--name NAME] [--pass-ms N] [--backoff-ms N]
//             [--backoff-cap-ms N] [--attempts N] [--settle-ms N] [--pin-ms N]
//             [--discovery static|mdns] [--mdns-word WORD] [--bind IP]
//
// Discovery is static by default (peers are introduced with "peer"), bound to 127.0.0.1;
// with mdns the node finds its peers on the local networks alone (bind 0.0.0.0 then).
//
// Commands (one per line): addr | peer <id> <ip> <port> | unpeer <id> | connect <id> |
// pin <id> yes|no | offer <id> yes|no [folder] | status | peers | discovered |
// disconnect <id> | revoke <id> | raw <file> | serve-chunk <file> | fetch <id> <hash> |
// hold <id> <n> | stop | quit
//
// "raw <file>" sends the file's bytes, unchanged, as one message body on the live session
// of every connected peer: a test peer speaking the protocol raw (hostile bodies included).
//
// "serve-chunk <file>" puts the file's bytes into this node's chunk store as one chunk of
// its space and prints "ok chunk <hex hash>", so that a raw announcement can name it.
// "fetch <id> <hex hash>" asks peer <id> for that chunk on a chunk connection of its own,
// as a pull does, and prints "ok fetched <hex hash>" or "err fetch <error>".
//
// "hold <id> <n>" opens n connections to peer <id> for sync and says nothing on any of them,
// keeping them open until the node quits (a peer that holds the receiver's pairing up); it
// prints "ok held <count opened>" once every dial has ended.
//
// Output lines: "ready <id> <ip> <port>" once started; "space-ready" once peers are taken
// (with a space, after its first reconcile pass); "ok <text>" or "err <text>" per
// command (a text's line breaks become " / "); "event <name> <compact JSON>" per event.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/address.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/async/runtime.h"
#include "platform/json/json.h"
#include "sync/manager/service.h"
#include "sync/tier2/wiring.h"  // first: its `protocol::` names the sync protocol, not tier2::protocol
#include "platform/hash/hash.h"
#include "platform/objstore/object_store.h"
#include "sync/tier2/client.h"
#include "sync/tier2/held_chunks.h"
#include "sync/tier2/protocol.h"
#include "watcher/delta_key.h"
#include "workspace/workspace_config.h"

using namespace tarv;
using namespace tarv::sync::manager;

namespace {

std::mutex out_mu;

void say(const std::string& line) {
  std::lock_guard l(out_mu);
  std::string text = line;
  for (std::size_t p = 0; (p = text.find('\n', p)) != std::string::npos;) text.replace(p, 1, " / ");
  std::cout << text << std::endl;
}

class PrintingSink final : public workspace::EventSink {
 public:
  void emit(std::string_view event, const json::Json& payload) override {
    say("event " + std::string(event) + " " + json::to_compact(payload));
  }
};

// 64 hexadecimal digits into `out`.
bool parse_hash(std::string_view text, tarv::sync::tier2::Hash& out) {
  if (text.size() != 64) return false;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

template <class T>
void reply(const Result<T>& r) {
  if (r)
    say("ok " + std::string(*r));
  else
    say("err " + r.error());
}

}  // namespace

int main(int argc, char** argv) {
  StartOptions options;
  options.discovery = StartOptions::Discovery::Static;
  std::string bind = "127.0.0.1";
  std::string space;
  std::string new_space;  // --new-space NAME: give a folder without a space configuration one
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    const auto ms = [&] { return std::chrono::milliseconds(std::stoll(value)); };
    if (flag == "--data") options.data_dir = value;
    else if (flag == "--space") space = value;
    else if (flag == "--new-space") new_space = value;
    else if (flag == "--name") options.device_name = value;
    else if (flag == "--pass-ms") options.reconnect.pass_interval = ms();
    else if (flag == "--backoff-ms") options.reconnect.backoff_base = ms();
    else if (flag == "--backoff-cap-ms") options.reconnect.backoff_cap = ms();
    else if (flag == "--dial-ms") options.reconnect.dial_timeout = ms();
    else if (flag == "--attempts") options.reconnect.max_attempts = static_cast<std::uint32_t>(std::stoul(value));
    else if (flag == "--settle-ms") options.settle_window = ms();
    else if (flag == "--pin-ms") options.settings.timings.pin_answer = ms();
    else if (flag == "--mdns-word") options.mdns_service_word = value;
    else if (flag == "--bind") bind = value;
    else if (flag == "--discovery" && (value == "static" || value == "mdns"))
      options.discovery = value == "mdns" ? StartOptions::Discovery::Mdns : StartOptions::Discovery::Static;
    else {
      std::cerr << "unknown option " << flag << "\n";
      return 2;
    }
  }
  if (options.data_dir.empty()) {
    std::cerr << "usage: manager_node --data DIR [--space DIR] ...\n";
    return 2;
  }
  if (options.device_name.empty()) options.device_name = options.data_dir.filename().string();
  const std::filesystem::path options_data_dir = options.data_dir;
  if (!space.empty()) {
    options.space_path = std::filesystem::absolute(space);
    auto config = workspace::WorkspaceConfig::load(options.space_path);
    if (!config && !new_space.empty()) {
      workspace::WorkspaceConfig fresh;
      fresh.id = "space-" + quic::SecretKey::generate().public_key().to_string().substr(0, 16);
      fresh.name = new_space;
      std::filesystem::create_directories(options.space_path / ".tarv");
      if (auto saved = fresh.save(options.space_path); !saved) {
        std::cerr << saved.error() << "\n";
        return 2;
      }
      return 0;
    }
    if (!config) {
      std::cerr << "no space at " << space << ": " << config.error() << "\n";
      return 2;
    }
    options.space_id = config->id;
    options.space_name = config->name;
  }
  asio::error_code bad_bind;
  const auto bind_ip = asio::ip::make_address(bind, bad_bind);
  if (bad_bind) {
    std::cerr << "not an IP address: " << bind << "\n";
    return 2;
  }
  options.bind_address = asio::ip::udp::endpoint(bind_ip, 0);
  options.event_sink = std::make_shared<PrintingSink>();
  options.settings.timings.reconnect_delay = options.reconnect.pass_interval;
  tarv::sync::tier2::wire(options);  // kept-whole files move as chunks, as in `tarv serve`

  async::Runtime runtime(2);
  options.executor = runtime.executor();
  auto started = runtime.block_on(SyncManager::start(std::move(options)));
  if (!started) {
    say("err " + started.error());
    return 1;
  }
  std::shared_ptr<SyncManager> manager = *started;
  const auto addr = manager->endpoint_addr();
  say("ready " + manager->endpoint_id() + " " + addr.addresses.front().address().to_string() + " " +
      std::to_string(addr.addresses.front().port()));

  // Peers are taken from here on (with a space: its first reconcile pass is done).
  asio::co_spawn(runtime.executor(),
                 [](std::shared_ptr<SyncManager> m) -> asio::awaitable<void> {
                   auto wait = m->wait_space_ready(std::chrono::minutes(10));
                   if (co_await std::move(wait)) say("space-ready");
                 }(manager),
                 asio::detached);

  std::vector<quic::Connection> held;  // "hold": open, and never spoken on
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, id, arg, extra;
    in >> cmd >> id >> arg >> extra;
    if (cmd.empty()) continue;
    if (cmd == "quit") break;
    if (cmd == "addr") {
      say("ok " + manager->endpoint_id());
    } else if (cmd == "peer") {
      auto peer = quic::EndpointId::parse(id);
      if (!peer) {
        say("err " + peer.error());
        continue;
      }
      manager->add_peer_address(
          {*peer, {asio::ip::udp::endpoint(asio::ip::make_address(arg), static_cast<unsigned short>(std::stoi(extra)))}});
      say("ok peer added");
    } else if (cmd == "unpeer") {
      auto peer = quic::EndpointId::parse(id);
      if (peer) manager->remove_peer_address(*peer);
      say("ok peer removed");
    } else if (cmd == "connect") {
      // As the executor does: the dial runs on; its failure is printed when it comes.
      say("ok connecting");
      asio::co_spawn(runtime.executor(),
                     [](std::shared_ptr<SyncManager> m, std::string peer) -> asio::awaitable<void> {
                       auto op = m->connect(peer);
                       auto r = co_await std::move(op);
                       say(r ? "connected " + peer : "connect-failed " + peer + " " + r.error());
                     }(manager, id),
                     asio::detached);
    } else if (cmd == "pin") {
      reply(runtime.block_on(manager->respond_to_pin(id, arg == "yes")));
    } else if (cmd == "offer") {
      std::optional<std::string> target;
      if (!extra.empty()) target = extra;
      reply(runtime.block_on(manager->respond_to_space_offer(id, arg == "yes", target)));
    } else if (cmd == "status") {
      auto s = runtime.block_on(manager->status());
      say("ok status peers=" + std::to_string(s.peers) + " active=" + (s.active ? "true" : "false"));
    } else if (cmd == "peers") {
      auto peers = runtime.block_on(manager->peers());
      std::string text = "ok peers";
      for (const auto& p : peers) text += " " + p.id;
      say(text);
    } else if (cmd == "discovered") {
      auto peers = runtime.block_on(manager->discovered_peers());
      std::string text = "ok discovered";
      for (const auto& p : peers) text += " " + p.peer_id;
      say(text);
    } else if (cmd == "disconnect") {
      reply(runtime.block_on(manager->disconnect(id)));
    } else if (cmd == "revoke") {
      reply(runtime.block_on(manager->revoke(id)));
    } else if (cmd == "raw") {
      std::ifstream file(id, std::ios::binary);
      std::vector<std::uint8_t> body((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      if (!file && !file.eof()) {
        say("err cannot read " + id);
        continue;
      }
      const SharedManager& state = manager->state();
      const std::size_t size = body.size();
      watcher::local_changes::broadcast_delta(state->local_changes, *state->replay_ring,
                                     watcher::DeltaKey{watcher::DeltaKey::Kind::Edit, "raw", true}.text(), std::move(body), std::nullopt);
      say("ok raw " + std::to_string(size));
    } else if (cmd == "serve-chunk") {
      std::ifstream file(id, std::ios::binary);
      std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      const std::filesystem::path root = manager->state()->space_path;
      auto store = tarv::sync::tier2::storage::operator_from_env(root);
      if (root.empty() || !store) {
        say("err no chunk store here");
        continue;
      }
      const tarv::sync::tier2::Hash h = hash::blake3(bytes);
      auto written = runtime.block_on(store->write(h, std::move(bytes)));
      if (!written) {
        say("err " + written.error());
        continue;
      }
      tarv::sync::tier2::held_chunks::offered(root, std::span(&h, 1));
      say("ok chunk " + hash::hex(h));
    } else if (cmd == "fetch") {
      auto peer = quic::EndpointId::parse(id);
      tarv::sync::tier2::Hash h{};
      if (!peer || !parse_hash(arg, h)) {
        say("err fetch: a peer id and a 64-digit hash");
        continue;
      }
      const std::filesystem::path into = options_data_dir / "fetched-chunks";
      auto got = runtime.block_on(
          [](quic::Endpoint ep, quic::EndpointId to, tarv::sync::tier2::Hash want,
             std::filesystem::path folder) -> asio::awaitable<Result<tarv::sync::tier2::Hash>> {
            auto dial = ep.connect(to, std::string(tarv::sync::tier2::TIER2_ALPN));
            auto conn = co_await std::move(dial);
            if (!conn) co_return fail(conn.error());
            auto fetch = tarv::sync::tier2::client::fetch_chunk(
                *conn, want, tarv::sync::tier2::ChunkStore(objstore::folder_store(folder)),
                std::make_shared<tarv::sync::tier2::client::FetchCounters>(), 1, "fetched.bin",
                std::make_shared<PrintingSink>());
            auto r = co_await std::move(fetch);
            conn->close(0, "done");
            co_return r;
          }(manager->state()->endpoint, *peer, h, into));
      say(got ? "ok fetched " + hash::hex(*got) : "err fetch " + got.error());
    } else if (cmd == "hold") {
      auto peer = quic::EndpointId::parse(id);
      std::size_t count = 0;
      try {
        count = std::stoul(arg);
      } catch (const std::exception&) {
        peer = fail("a count");
      }
      if (!peer) {
        say("err hold: a peer id and a count");
        continue;
      }
      const std::size_t before = held.size();
      runtime.block_on([](quic::Endpoint ep, quic::EndpointId to, std::size_t n,
                          std::vector<quic::Connection>& into) -> asio::awaitable<bool> {
        for (std::size_t i = 0; i < n; ++i) {
          auto dial = ep.connect(to, std::string(kSyncAlpn));
          auto conn = co_await std::move(dial);
          if (conn) into.push_back(std::move(*conn));
        }
        co_return true;
      }(manager->state()->endpoint, *peer, count, held));
      say("ok held " + std::to_string(held.size() - before));
    } else if (cmd == "stop") {
      auto r = runtime.block_on(manager->stop());
      say(r ? "ok Sync stopped." : "err " + r.error());
    } else {
      say("err unknown command " + cmd);
    }
  }
  for (auto& c : held) c.close(0, "done");
  held.clear();
  if (!manager->stopped()) (void)runtime.block_on(manager->stop());
  return 0;
}
