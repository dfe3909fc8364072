// The identity probe on "/tarv-probe/1": two devices tell each other a readable name. The
// prober sends its payload on a unidirectional stream, the answerer reads it and answers on
// one of its own; each records what the other disclosed and emits "sync-peer-updated".
//
// Names go only to trusted peers the user has not disconnected; every other peer gets the
// withheld payload, which carries nothing but the first 8 characters of our id. A name that
// an untrusted peer claims for itself is kept marked as unverified, beside its short id.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <optional>
#include <span>
#include <string>

#include "platform/quic/endpoint.h"
#include "sync/manager/state.h"

namespace tarv::sync::manager::helpers {

inline constexpr std::size_t kProbePayloadLimit = 512;

struct ProbePayload {
  std::string device_name;
  std::optional<std::string> user_label;
  std::optional<std::string> user_handle;
  std::optional<std::string> user_name;
  bool operator==(const ProbePayload&) const = default;
};

struct ProbeIdentity {
  std::string device_name;
  std::string label;
  std::optional<std::string> user_handle;
  std::optional<std::string> user_name;
  bool disclosed = false;
  bool operator==(const ProbeIdentity&) const = default;
};

struct DiscoveredPeerEvent {
  std::string peer_id;
  std::string short_name;
  std::string device_name;
  std::string user_label;
  std::optional<std::string> user_handle;
  std::optional<std::string> user_name;
};

// Compact JSON, the four keys in order, absent values as null.
std::string encode_probe_payload(const ProbePayload& payload);
std::optional<ProbeIdentity> parse_probe_payload(std::span<const std::uint8_t> bytes);
// The withheld payload: our short id as device name, nothing else.
ProbePayload withheld_payload(const std::string& own_id);

// The first 8 characters (all of a shorter text).
std::string short_name_of(const std::string& id);
// How a name claimed by an untrusted peer is kept: beside its short id, marked unverified.
std::string unverified_name(const std::string& peer, const std::string& claimed);

asio::awaitable<ProbePayload> probe_payload_for(SharedManager manager, std::string peer);
asio::awaitable<bool> record_probe_identity(SharedManager manager, std::string peer, ProbeIdentity identity);
void emit_peer_info_event(workspace::EventSink& sink, std::string_view event, const DiscoveredPeerEvent& payload);

asio::awaitable<void> probe_peer(SharedManager manager, std::string peer, quic::EndpointId key);
asio::awaitable<void> handle_probe_incoming(SharedManager manager, quic::Connection connection);

}  // namespace tarv::sync::manager::helpers
