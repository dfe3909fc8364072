// A QUIC endpoint on 0.0.0.0 with the mDNS address lookup as its only way to find peers.
// It announces its port on every usable interface address and prints, one line each, with
// the milliseconds since it started:
//   self ID
//   ready MS                        discovery runs
//   discovered ID ADDR:PORT,... MS
//   expired ID MS
//   dialled ID MS                   with --dial: a connection to that peer, found by id alone
//   error TEXT
// It runs until SIGTERM or SIGINT (or --run-ms), then withdraws its announcement.
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "platform/async/runtime.h"
#include "platform/mdns/beacon.h"
#include "platform/quic/endpoint.h"
#include "platform/quic/mdns_lookup.h"

namespace {

using namespace tarv;
using namespace std::chrono_literals;

const auto kStart = std::chrono::steady_clock::now();
std::mutex g_out;

long long since_start() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - kStart).count();
}

void line(const std::string& text) {
  std::lock_guard lock(g_out);
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

constexpr const char* kAlpn = "/mdns-probe/1";

// Coroutines take their arguments by value: a lambda's captures would not outlive it.
asio::awaitable<void> dial_peer(quic::Endpoint ep, quic::EndpointId id) {
  auto conn = co_await ep.connect(id, kAlpn);
  if (conn)
    line(fmt::format("dialled {} {}", id.to_string(), since_start()));
  else
    line(fmt::format("error dial {}: {}", id.to_string(), conn.error()));
}

// Takes incoming connections so that a peer's dial completes.
asio::awaitable<void> accept_all(quic::Endpoint ep) {
  std::vector<quic::Connection> held;
  for (int i = 0; i < 64; ++i) {
    auto c = co_await ep.accept();
    if (!c) co_return;
    held.push_back(std::move(*c));
  }
}

asio::awaitable<void> wait_for_stop(asio::io_context& io, long long run_ms) {
  asio::signal_set signals(io, SIGTERM, SIGINT);
  if (run_ms > 0) {
    asio::steady_timer t(io, std::chrono::milliseconds(run_ms));
    using namespace asio::experimental::awaitable_operators;
    auto stop = signals.async_wait(asio::use_awaitable) || t.async_wait(asio::use_awaitable);
    co_await std::move(stop);
  } else {
    co_await signals.async_wait(asio::use_awaitable);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string word = "qpeers";
  bool dial = false;
  long long run_ms = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--dial") {
      dial = true;
    } else if (a == "--word" && i + 1 < argc) {
      word = argv[++i];
    } else if (a == "--run-ms" && i + 1 < argc) {
      run_ms = std::stoll(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: mdns_probe [--word WORD] [--dial] [--run-ms MS]\n");
      return 2;
    }
  }

  async::Runtime rt(2, 1);
  auto key = quic::SecretKey::generate();
  line("self " + key.public_key().to_string());

  quic::MdnsLookupConfig config;
  config.service_word = word;
  config.public_key = key.public_key();
  auto lookup = quic::MdnsAddressLookup::create(config, rt.executor());
  if (!lookup) {
    line("error " + lookup.error());
    return 1;
  }
  quic::EndpointConfig ec(key, {kAlpn});
  ec.address_lookup = *lookup;
  auto endpoint = quic::Endpoint::bind(ec);
  if (!endpoint) {
    line("error " + endpoint.error());
    return 1;
  }
  std::vector<asio::ip::udp::endpoint> direct;
  for (const auto& a : mdns::usable_interface_addrs(mdns::list_interfaces()))
    direct.emplace_back(a, endpoint->local_address().port());
  (*lookup)->set_direct_addresses(direct);

  std::mutex mu;
  std::set<quic::EndpointId> dialled;
  auto sub = (*lookup)->subscribe([&](const quic::DiscoveryEvent& e) {
    if (e.kind == quic::DiscoveryEvent::Kind::Expired) {
      line(fmt::format("expired {} {}", e.endpoint.id.to_string(), since_start()));
      return;
    }
    std::string addrs;
    for (const auto& a : e.endpoint.addresses)
      addrs += fmt::format("{}{}:{}", addrs.empty() ? "" : ",", a.address().to_string(), a.port());
    line(fmt::format("discovered {} {} {}", e.endpoint.id.to_string(), addrs, since_start()));
    if (!dial) return;
    {
      std::lock_guard lock(mu);
      if (!dialled.insert(e.endpoint.id).second) return;
    }
    rt.spawn(dial_peer(*endpoint, e.endpoint.id));
  });
  rt.spawn(accept_all(*endpoint));
  line(fmt::format("ready {}", since_start()));

  rt.block_on(wait_for_stop(rt.io_context(), run_ms));
  sub.reset();
  (*lookup)->close();
  endpoint->close();
  return 0;
}
