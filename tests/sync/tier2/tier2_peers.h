// Two QUIC endpoints on 127.0.0.1 for the chunk protocol: `server` runs the chunk server
// (or a crafted responder) for every connection it accepts, `client` dials it by id.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <set>

#include "platform/async/runtime.h"
#include "platform/hash/hash.h"
#include "platform/quic/endpoint.h"
#include "sync/tier2/held_chunks.h"
#include "sync/tier2/protocol.h"
#include "sync/tier2/server.h"
#include "test_support/temp_dir.h"

namespace tarv::sync::tier2::test_peers {

namespace stdfs = std::filesystem;

class Sets final : public PeerAccess {
 public:
  asio::awaitable<bool> explicitly_disconnected(std::string id) override {
    std::lock_guard l(mu_);
    co_return disconnected_.count(id) > 0;
  }
  asio::awaitable<bool> trusted(std::string id) override {
    std::lock_guard l(mu_);
    co_return trusted_.count(id) > 0;
  }
  asio::awaitable<bool> member(std::string id) override {
    std::lock_guard l(mu_);
    co_return members_.count(id) > 0;
  }
  // Trusted and, unless told otherwise, a member of the served space.
  void trust(const std::string& id, bool member = true) {
    std::lock_guard l(mu_);
    trusted_.insert(id);
    if (member) members_.insert(id);
  }
  void disconnect(const std::string& id) {
    std::lock_guard l(mu_);
    disconnected_.insert(id);
  }

 private:
  std::mutex mu_;
  std::set<std::string> disconnected_, trusted_, members_;
};

inline quic::EndpointConfig loopback_config(std::shared_ptr<quic::AddressLookup> lookup = nullptr) {
  quic::EndpointConfig c(quic::SecretKey::generate(), {std::string(TIER2_ALPN)});
  c.bind_address = {asio::ip::make_address("127.0.0.1"), 0};
  c.address_lookup = std::move(lookup);
  return c;
}

inline quic::Endpoint bind(quic::EndpointConfig c) {
  auto ep = quic::Endpoint::bind(std::move(c));
  if (!ep) throw std::runtime_error(ep.error());
  return std::move(*ep);
}

// Counts the test's own tasks, so the runtime outlives every one of them.
struct Live {
  explicit Live(std::shared_ptr<std::atomic<int>> c) : count(std::move(c)) { ++*count; }
  ~Live() { --*count; }
  std::shared_ptr<std::atomic<int>> count;
};

// A response written as given, whatever was asked: for what a real server never sends.
using Crafted = std::function<Bytes(const Hash&)>;

inline asio::awaitable<void> crafted_stream(quic::BiStream s, Crafted craft, std::shared_ptr<std::atomic<int>> live) {
  Live guard(live);
  auto req = s.recv.read_exact(36);
  auto got = co_await std::move(req);
  if (!got) co_return;
  Hash h{};
  std::copy(got->begin() + 4, got->end(), h.begin());
  const Bytes out = craft(h);
  auto w = s.send.write_all(out);
  co_await std::move(w);
  auto f = s.send.finish();
  co_await std::move(f);
  // Keep the stream until the client is done with it.
  auto rest = s.recv.read_to_end(1 << 20);
  co_await std::move(rest);
}

inline asio::awaitable<void> crafted_connection(quic::Connection c, Crafted craft,
                                                std::shared_ptr<std::atomic<int>> live) {
  Live guard(live);
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < 1000; ++i) {
    auto a = c.accept_bi();
    auto s = co_await std::move(a);
    if (!s) co_return;
    asio::co_spawn(ex, crafted_stream(std::move(*s), craft, live), asio::detached);
  }
}

inline asio::awaitable<void> served(stdfs::path root, quic::Connection c, std::shared_ptr<Sets> sets,
                                    std::shared_ptr<std::atomic<int>> live) {
  Live guard(live);
  auto op = server::serve_peer_connection(std::move(root), std::move(c), std::move(sets));
  co_await std::move(op);
}

inline asio::awaitable<void> accept_loop(quic::Endpoint server, stdfs::path root, std::shared_ptr<Sets> sets,
                                         std::optional<Crafted> craft, std::shared_ptr<std::atomic<int>> live) {
  Live guard(live);
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < 1000; ++i) {
    auto a = server.accept();
    auto conn = co_await std::move(a);
    if (!conn) co_return;
    if (craft)
      asio::co_spawn(ex, crafted_connection(std::move(*conn), *craft, live), asio::detached);
    else
      asio::co_spawn(ex, served(root, std::move(*conn), sets, live), asio::detached);
  }
}

struct Peers : ::testing::Test {
  Peers() {
    for (const char* n : {"STORAGE_MODE", "LOCAL_BLOB_PATH"}) unsetenv(n);
    lookup->add(server.addr());
    sets->trust(client.id().to_string());
    stdfs::create_directories(server_root);
    stdfs::create_directories(client_root);
  }
  ~Peers() override {
    server.close();
    client.close();
    // Every task parked on the endpoints wakes on the runtime: wait for them (bounded),
    // then a moment for the server's request tasks.
    for (int i = 0; i < 500 && *live > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  void start(std::optional<Crafted> craft = std::nullopt) {
    rt.spawn(accept_loop(server, server_root, sets, std::move(craft), live));
  }

  // Puts `bytes` into the server's store under `key` (their hash unless given), as a chunk
  // of a version the server's space offered.
  Hash serve_chunk(const Bytes& bytes, std::optional<Hash> key = std::nullopt) {
    const Hash h = key.value_or(hash::blake3(bytes));
    auto store = objstore::folder_store(server_root / ".tarv" / "blobs");
    EXPECT_TRUE(rt.block_on(store->write(hash::hex(h), bytes)).has_value());
    held_chunks::offered(server_root, std::span(&h, 1));
    return h;
  }

  ChunkStore client_store() { return ChunkStore(objstore::folder_store(client_root / ".tarv" / "blobs")); }

  quic::Connection dial() { return dial_from(client); }

  // A connection from `from` to the server; throws when none can be made.
  quic::Connection dial_from(quic::Endpoint from) {
    std::string error;
    auto c = rt.block_on([](quic::Endpoint ep, quic::EndpointId to,
                            std::string* why) -> asio::awaitable<std::optional<quic::Connection>> {
      auto op = ep.connect(to, std::string(TIER2_ALPN));
      auto r = co_await std::move(op);
      if (!r) {
        *why = r.error();
        co_return std::nullopt;
      }
      co_return std::move(*r);
    }(from, server.id(), &error));
    if (!c) throw std::runtime_error(error);
    return std::move(*c);
  }

  tarv::test::TempDir dir;
  stdfs::path server_root = dir.path() / "server";
  stdfs::path client_root = dir.path() / "client";
  async::Runtime rt{2, 4};
  std::shared_ptr<std::atomic<int>> live = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<quic::StaticAddressLookup> lookup = std::make_shared<quic::StaticAddressLookup>();
  std::shared_ptr<Sets> sets = std::make_shared<Sets>();
  quic::Endpoint server = bind(loopback_config());
  quic::Endpoint client = bind(loopback_config(lookup));
};

}  // namespace tarv::sync::tier2::test_peers
