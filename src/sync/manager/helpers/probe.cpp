/*
 * Builds, decodes and stores the names two devices swap over one short connection. probe_peer
 * dials, sends, reads the answer and closes; handle_probe_incoming reads, answers and then waits
 * for that close. Both pick what to disclose with probe_payload_for, decode what arrives with
 * parse_probe_payload, and pass it to record_probe_identity, which writes the manager's
 * device_names and labels. Only when that reports that it stored something do they emit the event.
 * Each look-up in the shared state takes and releases its own lock.
 */
#include "sync/manager/helpers/probe.h"

#include "crdt/board_format.h"
#include "paths/unicode_text.h"
#include "platform/async/runtime.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace tarv::sync::manager::helpers {
namespace {

using json::Json;

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// null or absent: none; a string: the text; anything else: not a payload.
bool read_optional(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// Accepts two shapes: an object with named keys, or an array of exactly four values in the field
// order of ProbePayload. For example ["Desk","Ann",null,null] gives the device name Desk and the
// label Ann. The device name must be a string in both; one known field of the wrong type rejects
// the whole value, and other keys in an object are ignored.
std::optional<ProbePayload> payload_from_json(const Json& v) {
  ProbePayload p;
  if (v.is_object()) {
    auto name = v.find("device_name");
    if (name == v.end() || !name->is_string()) return std::nullopt;
    p.device_name = name->get<std::string>();
    for (auto [key, out] : {std::pair{"user_label", &p.user_label}, std::pair{"user_handle", &p.user_handle},
                            std::pair{"user_name", &p.user_name}}) {
      if (auto it = v.find(key); it != v.end() && !read_optional(*it, *out)) return std::nullopt;
    }
    return p;
  }
  if (v.is_array() && v.size() == 4 && v[0].is_string()) {
    p.device_name = v[0].get<std::string>();
    if (!read_optional(v[1], p.user_label) || !read_optional(v[2], p.user_handle) ||
        !read_optional(v[3], p.user_name))
      return std::nullopt;
    return p;
  }
  return std::nullopt;
}

DiscoveredPeerEvent event_for(const std::string& peer, const ProbeIdentity& identity) {
  return {peer, short_name_of(peer), identity.device_name, identity.label, identity.user_handle, identity.user_name};
}

}  // namespace

std::string short_name_of(const std::string& id) { return id.substr(0, std::min<std::size_t>(8, id.size())); }

std::string unverified_name(const std::string& peer, const std::string& claimed) {
  return short_name_of(peer) + " (claims \"" + claimed + "\", unverified)";
}

// If encoding throws, the bare device name goes out as plain text, a form that parse_probe_payload
// also reads.
std::string encode_probe_payload(const ProbePayload& p) {
  try {
    Json v = Json::object();
    v["device_name"] = p.device_name;
    v["user_label"] = optional_text(p.user_label);
    v["user_handle"] = optional_text(p.user_handle);
    v["user_name"] = optional_text(p.user_name);
    return json::to_compact(v);
  } catch (const std::exception&) {
    return p.device_name;  // not expected: a name that is not valid UTF-8
  }
}

// Tries the JSON payload first and otherwise takes the bytes as a plain name, so the text 42
// becomes the name "42". The result is none for empty or blank input, not for an unknown format.
std::optional<ProbeIdentity> parse_probe_payload(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto value = json::parse_strict(text)) {
    if (auto p = payload_from_json(*value)) {
      ProbeIdentity id;
      id.device_name = p->device_name;
      id.label = p->user_label ? *p->user_label : p->device_name;
      id.user_handle = p->user_handle;
      id.user_name = p->user_name;
      // A payload without user_label counts as undisclosed, and its device name stands in as the
      // label. That is how a withheld payload such as {"device_name":"ab12cd34","user_label":null}
      // is told from a real introduction.
      id.disclosed = p->user_label.has_value();
      return id;
    }
  }
  const std::u32string chars = paths::unicode::decode_lossy(text);
  const std::string name = paths::unicode::encode(paths::unicode::trim(chars));
  if (name.empty()) return std::nullopt;
  return ProbeIdentity{name, name, std::nullopt, name, true};
}

ProbePayload withheld_payload(const std::string& own_id) { return {short_name_of(own_id), {}, {}, {}}; }

// `peer` is taken by value, so the coroutine's frame owns it and the lambdas that capture it by
// reference stay valid while a lock is awaited.
asio::awaitable<ProbePayload> probe_payload_for(SharedManager manager, std::string peer) {
  auto trusted_op = manager->trusted.with([&](auto& s) { return s.contains(peer); });
  const bool trusted = co_await std::move(trusted_op);
  auto disconnected_op = manager->explicitly_disconnected.with([&](auto& s) { return s.contains(peer); });
  const bool disconnected = co_await std::move(disconnected_op);
  // This test comes before the one for trust, so a peer that is still trusted but was explicitly
  // disconnected gets only our short id.
  if (disconnected) {
    log::info("[SYNC] probe_payload_for: withholding identity from " + peer + " (explicitly disconnected)",
              {{"op", "probe_identity_withheld_disconnected"}});
    co_return withheld_payload(manager->own_id());
  }
  if (!trusted) co_return withheld_payload(manager->own_id());
  auto label_op = manager->local_user_label.with([](auto& l) { return l; });
  const std::string label = co_await std::move(label_op);
  ProbePayload p;
  p.device_name = crdt::board::device_display_name();
  // With no label set, a trusted peer gets the device name alone, and parse_probe_payload then
  // reads `disclosed` as false.
  if (!label.empty()) p.user_label = p.user_name = label;
  co_return p;
}

// Gives true when names were stored, which the callers take as the signal to announce them. An
// undisclosed identity may fill a gap but not replace a name: if "Laptop" is held and the probe
// brings only the short id, "Laptop" stays; if nothing is held, the short id is stored.
asio::awaitable<bool> record_probe_identity(SharedManager manager, std::string peer, ProbeIdentity identity) {
  auto held_op = manager->device_names.with([&](auto& m) { return m.contains(peer); });
  const bool held = co_await std::move(held_op);
  if (!identity.disclosed && held) {
    log::debug("[SYNC] record_probe_identity: keeping the name we hold for " + peer + "; this probe disclosed nothing",
               {{"op", "probe_identity_kept"}});
    co_return false;
  }
  auto trusted_op = manager->trusted.with([&](auto& s) { return s.contains(peer); });
  const bool trusted = co_await std::move(trusted_op);
  if (!trusted) {
    // Whatever an unpaired device calls itself is its own claim: kept beside its short id.
    const std::string short_id = short_name_of(peer);
    // A withheld payload's name equals the short id and needs no mark. For a peer whose id starts
    // with ab12cd34, "ab12cd34" is stored as it is, while "Desk" becomes: ab12cd34 (claims "Desk",
    // unverified).
    if (identity.device_name != short_id) identity.device_name = unverified_name(peer, identity.device_name);
    if (identity.label != short_id) identity.label = unverified_name(peer, identity.label);
  }
  auto store_name = manager->device_names.with([&](auto& m) { m[peer] = identity.device_name; });
  co_await std::move(store_name);
  auto store_label = manager->labels.with([&](auto& m) { m[peer] = identity.label; });
  co_await std::move(store_label);
  co_return true;
}

// An exception from building or emitting the event is swallowed, so such a failure costs the event
// and not the probe that called.
void emit_peer_info_event(workspace::EventSink& sink, std::string_view event, const DiscoveredPeerEvent& p) {
  try {
    Json v = Json::object();
    v["peer_id"] = p.peer_id;
    v["short_name"] = p.short_name;
    // A name not known (yet) is null, not an empty name.
    v["device_name"] = p.device_name.empty() ? Json(nullptr) : Json(p.device_name);
    v["user_label"] = p.user_label.empty() ? Json(nullptr) : Json(p.user_label);
    v["user_handle"] = optional_text(p.user_handle);
    v["user_name"] = optional_text(p.user_name);
    sink.emit(event, v);
  } catch (const std::exception&) {
  }
}

namespace {

// The answer event with the names as we keep them.
asio::awaitable<void> announce_identity(SharedManager manager, std::string peer, std::string event_peer,
                                        ProbeIdentity identity) {
  // `peer` is the key into the stored maps, while `event_peer` is the id the event shows. The
  // device name and label taken from `identity` are replaced below by the stored ones, so that an
  // unverified mark on them reaches the event.
  DiscoveredPeerEvent e = event_for(event_peer, identity);
  auto name_op = manager->device_names.with([&](auto& m) { return m[peer]; });
  e.device_name = co_await std::move(name_op);
  auto label_op = manager->labels.with([&](auto& m) { return m[peer]; });
  e.user_label = co_await std::move(label_op);
  emit_peer_info_event(*manager->event_sink, "sync-peer-updated", e);
}

// Takes `bytes` by value because the write reads them through a span while this coroutine is
// suspended. False means that no stream could be opened; the results of the write and the finish
// are dropped, so true does not promise delivery.
asio::awaitable<bool> send_payload(quic::Connection& connection, std::string bytes) {
  auto open = connection.open_uni();
  auto send = co_await std::move(open);
  if (!send) co_return false;
  auto write = send->write_all({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  (void)co_await std::move(write);
  // The receiver reads to the end of the stream, so without this it would wait on after the last
  // byte.
  auto finish = send->finish();
  (void)co_await std::move(finish);
  co_return true;
}

// The peer's payload: its first unidirectional stream, read to its end.
asio::awaitable<Result<std::vector<std::uint8_t>>> read_payload(quic::Connection& connection) {
  auto accept_op = connection.accept_uni();
  auto recv = co_await std::move(accept_op);
  if (!recv) co_return std::unexpected("accept_uni failed: " + recv.error());
  auto read_op = recv->read_to_end(kProbePayloadLimit);
  auto read = co_await std::move(read_op);
  if (!read) co_return std::unexpected("read failed: " + read.error());
  co_return std::move(*read);
}

}  // namespace

// Each early return happens before record_probe_identity, so a failed probe leaves the stored
// names as they were. The payload goes out before the answer is awaited because the answering side
// reads first; if both sides read first, each would wait for the other.
asio::awaitable<void> probe_peer(SharedManager manager, std::string peer, quic::EndpointId key) {
  log::info("[SYNC] probe_peer: starting probe of " + peer, {{"op", "probe_peer_started"}});
  auto dial = async::with_timeout(manager->endpoint.connect(key, kProbeAlpn), manager->settings.timings.probe_connect);
  auto connected = co_await std::move(dial);
  // There are two layers of result: the outer one is empty on a timeout, and the inner one holds
  // the connection or the connect error.
  if (!connected) {
    log::warn("[SYNC] probe_peer: timed out probing " + peer + " (keeping peer)", {{"op", "probe_peer_timed_out"}});
    co_return;
  }
  if (!*connected) {
    log::warn("[SYNC] probe_peer: connect error for " + peer + ": " + connected->error() + " (keeping peer)",
              {{"op", "probe_peer_connect_failed"}});
    co_return;
  }
  quic::Connection connection = std::move(**connected);
  log::info("[SYNC] probe_peer: connected to " + peer, {{"op", "probe_peer_connected"}});
  auto payload_op = probe_payload_for(manager, peer);
  const ProbePayload payload = co_await std::move(payload_op);
  log::info("[SYNC] probe_peer: " +
            std::string(payload.user_label ? "sending our identity" : "withholding our identity (not a trusted peer)") +
            " to " + peer, {{"op", "probe_peer_identity_sent"}});
  auto send_op = send_payload(connection, encode_probe_payload(payload));
  if (!co_await std::move(send_op)) {
    log::warn("[SYNC] probe_peer: open_uni failed for " + peer, {{"op", "probe_peer_open_uni_failed"}});
    connection.close(0, "probe done");
    co_return;
  }
  auto answer_op = async::with_timeout(read_payload(connection), manager->settings.timings.probe_payload);
  auto waited = co_await std::move(answer_op);
  // The answer has been read or given up on by now, so the connection can go. Closing here also
  // ends the wait at the end of handle_probe_incoming on the other side.
  connection.close(0, "probe done");
  if (!waited) {
    log::warn("[SYNC] probe_peer: " + peer + " sent no answer in time (keeping the name we hold)",
              {{"op", "probe_answer_timed_out"}, {"peer", peer}});
    co_return;
  }
  auto& answer = *waited;
  if (!answer) {
    log::warn("[SYNC] probe_peer: read failed for " + peer + ": " + answer.error() + " (keeping the name we hold)",
              {{"op", "probe_peer_read_failed"}});
    co_return;
  }
  auto identity = parse_probe_payload(*answer);
  if (!identity) {
    log::warn("[SYNC] probe_peer: " + peer + " sent an empty payload (keeping the name we hold)",
              {{"op", "probe_peer_empty_payload"}});
    co_return;
  }
  log::info("[SYNC] probe_peer: " + peer + " identified as '" + identity->label + "' (device: '" +
            identity->device_name + "', disclosed=" + (identity->disclosed ? "true" : "false") + ")",
      {{"op", "probe_peer_identified"}});
  auto record_op = record_probe_identity(manager, peer, *identity);
  if (co_await std::move(record_op)) {
    auto announce = announce_identity(manager, peer, key.to_string(), *identity);
    co_await std::move(announce);
  }
}

asio::awaitable<void> handle_probe_incoming(SharedManager manager, quic::Connection connection) {
  // The id comes from the connection and not from the payload, so what a peer writes in its
  // payload cannot change whose names are stored.
  const std::string peer = connection.remote_id().to_string();
  log::info("[SYNC] handle_probe_incoming: got probe from " + peer, {{"op", "probe_incoming_received"}});
  std::vector<std::uint8_t> bytes;
  // A prober that sends nothing is given up on, so that held probe connections cost nothing.
  auto read_op = async::with_timeout(read_payload(connection), manager->settings.timings.probe_payload);
  auto read = co_await std::move(read_op);
  if (!read) {
    log::warn("[SYNC] handle_probe_incoming: " + peer + " sent no probe payload in time; closing",
              {{"op", "probe_payload_timed_out"}, {"peer", peer}});
    connection.close(0, "probe timed out");
    co_return;
  }
  if (!*read) {
    log::warn("[SYNC] handle_probe_incoming: reading the probe payload failed: " + read->error(),
              {{"op", "probe_incoming_read_failed"}});
  } else {
    bytes = std::move(**read);
  }
  // After a failed read `bytes` is empty and parses to no identity, so the peer is still sent an
  // answer but nothing is recorded. A timeout has already returned above without answering.
  auto identity = parse_probe_payload(bytes);
  auto payload_op = probe_payload_for(manager, peer);
  const ProbePayload payload = co_await std::move(payload_op);
  if (!payload.user_label)
    log::info("[SYNC] handle_probe_incoming: withholding our identity from " + peer + " (not a trusted peer)",
              {{"op", "probe_incoming_identity_withheld"}});
  else
    log::info("[SYNC] handle_probe_incoming: " + peer + " is '" + (identity ? identity->label : "<no reply>") +
              "', sending our identity", {{"op", "probe_incoming_identified"}});
  auto send_op = send_payload(connection, encode_probe_payload(payload));
  if (!co_await std::move(send_op)) log::warn("[SYNC] handle_probe_incoming: open_uni failed for " + peer,
                                              {{"op", "probe_incoming_open_uni_failed"}});
  if (!identity) {
    log::info("[SYNC] handle_probe_incoming: " + peer + " sent no identity; nothing to record",
              {{"op", "probe_incoming_no_identity"}});
  } else {
    // Names are stored only for peers already in `discovered`. One that probes us before we
    // discover it is still answered, but its name is not kept from this probe.
    auto known_op = manager->discovered.with([&](auto& m) { return m.contains(peer); });
    if (!co_await std::move(known_op)) {
      log::info("[SYNC] handle_probe_incoming: peer " + peer +
                " not in our discovered list yet (they probed us first)",
          {{"op", "probe_incoming_peer_not_discovered"}});
    } else {
      auto record_op = record_probe_identity(manager, peer, *identity);
      if (co_await std::move(record_op)) {
        auto announce = announce_identity(manager, peer, peer, *identity);
        co_await std::move(announce);
        log::info("[SYNC] handle_probe_incoming: updated peer " + peer + " in discovered list",
                  {{"op", "probe_incoming_peer_updated"}});
      }
    }
  }
  // The prober closes once it has read our answer; until then the connection must live.
  auto linger = async::with_timeout(connection.accept_uni(), std::chrono::seconds(5));
  (void)co_await std::move(linger);
}

}  // namespace tarv::sync::manager::helpers
