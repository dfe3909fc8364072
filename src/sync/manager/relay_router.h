// The relay router: backs the CRDT state of a space's files up to a relay service for
// peers that are offline. Requests are coalesced per key and posted once 3 s passed
// without a new one. Each backup is the file's whole document, sealed with
// XChaCha20-Poly1305 under the sealing key and signed with this device's endpoint key
// (whose public half every peer knows), then POSTed to "<base>/relay/blob" once per
// recipient, each POST bounded by a connect and a total time-out.
//
// Wire form: body = nonce (24) | ciphertext | tag (16) of
//   u32 big-endian key length | key bytes | full state;
// headers X-Space-Id, X-Recipient (Base64 of the 32-byte id), X-Timestamp (decimal Unix
// seconds), X-Signature (Base64 of Ed25519 over timestamp text followed by body).
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/async/channel.h"
#include "platform/quic/identity.h"
#include "platform/util/result.h"
#include "watcher/actor_registry.h"

namespace tarv::sync::manager {

inline constexpr char kDefaultRelayUrl[] = "https://relay.tarv.app";

using SealingKey = std::array<std::uint8_t, 32>;

// The sealing key every device uses unless the user sets their own.
SealingKey default_sealing_key();

struct RelaySettings {
  SealingKey sealing_key = default_sealing_key();
  std::chrono::milliseconds tick{100};
  std::chrono::milliseconds quiet{3'000};
  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds total_timeout{30'000};

  // `TARV_RELAY_SEALING_KEY` (64 hexadecimal digits) when set and valid, else the default;
  // an invalid value is logged (never its text) and ignored.
  static RelaySettings from_environment();
};

struct RelayBackup {
  std::string key;
  watcher::RequestSender document;  // the file's CRDT actor
};
struct RelayUpdateUrl {
  std::optional<std::string> url;
};
using RelayRouterCommand = std::variant<RelayBackup, RelayUpdateUrl>;
using RelayCommandSender = async::BoundedSender<RelayRouterCommand>;
using RelayCommandReceiver = async::BoundedReceiver<RelayRouterCommand>;

inline constexpr std::size_t kRelayChannelCapacity = 1024;

// Pure pieces of a backup, for the router and its tests.
std::vector<std::uint8_t> relay_plaintext(const std::string& key, const std::vector<std::uint8_t>& state);
// nonce | ciphertext | tag; an error past the cipher's message limit.
Result<std::vector<std::uint8_t>> seal_backup(const SealingKey& key, const std::vector<std::uint8_t>& plaintext);
Result<std::vector<std::uint8_t>> open_backup(const SealingKey& key, const std::vector<std::uint8_t>& body);
std::array<std::uint8_t, 64> sign_backup(const quic::SecretKey& key, const std::string& timestamp,
                                         const std::vector<std::uint8_t>& body);
bool verify_backup(const quic::EndpointId& signer, const std::string& timestamp,
                   const std::vector<std::uint8_t>& body, const std::array<std::uint8_t, 64>& signature);
std::string base64(const std::uint8_t* data, std::size_t size);
std::optional<std::vector<std::uint8_t>> base64_decode(const std::string& text);

// The peers a backup is posted for, asked afresh at every flush (pairings come and go).
using RelayRecipients = std::function<asio::awaitable<std::vector<quic::EndpointId>>()>;

struct RelayRouter {
  std::string space_id;
  std::string base_url;
  std::vector<quic::EndpointId> recipients;  // used when there is no recipient source
  quic::SecretKey signing_key;
  RelaySettings settings;
  RelayRecipients recipient_source = {};

  // Runs until the channel closes; pending backups are then dropped.
  asio::awaitable<void> run(RelayCommandReceiver commands);

 private:
  asio::awaitable<void> flush(std::map<std::string, watcher::RequestSender> pending);
};

}  // namespace tarv::sync::manager
