/*
 * Builds the DNS names used under "local." and turns a failure to build one into a BeaconError or
 * its text. service_name_text formats what service_name parses, and both instance_name and
 * check_names put a parsed peer id in front of the parsed service name. check_names stops at the
 * first step that fails and keeps that step's cause together with the input that led to it.
 */
#include "platform/mdns/names.h"

#include <fmt/format.h>

namespace tarv::mdns {

std::string_view protocol_label(Protocol p) { return p == Protocol::Udp ? "_udp" : "_tcp"; }

std::string service_name_text(std::string_view name, Protocol protocol) {
  // The leading underscore is added here, so name comes without one: "chat" with Udp gives
  // "_chat._udp.local.".
  return fmt::format("_{}.{}.local.", name, protocol_label(protocol));
}

std::expected<dns::Name, std::string> service_name(std::string_view name, Protocol protocol) {
  return dns::Name::parse(service_name_text(name, protocol));
}

std::expected<dns::Name, std::string> instance_name(std::string_view peer_id, const dns::Name& service) {
  auto id = dns::Name::parse(peer_id);
  if (!id) return std::unexpected(id.error());
  return id->append(service);
}

std::string BeaconError::to_string() const {
  return std::visit(
      [](const auto& k) -> std::string {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, Sockets>) {
          return k.source.to_string();
        } else if constexpr (std::is_same_v<T, ServiceName>) {
          return fmt::format("Cannot construct service name from name '{}' and protocol '{}'", k.name,
                             protocol_label(k.protocol));
        } else if constexpr (std::is_same_v<T, NameFromPeerId>) {
          return "Cannot construct name from peer ID " + k.peer_id;
        } else {
          return fmt::format("Cannot append service name '{}' to peer ID", k.service_name.to_string());
        }
      },
      kind);
}

std::string BeaconError::source() const {
  return std::visit(
      [](const auto& k) -> std::string {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, Sockets>) {
          // Without a set error code the text is empty, because message() on a zero code would
          // give a success text.
          return k.source.source ? k.source.source.message() : std::string();
        } else {
          return k.source;
        }
      },
      kind);
}

std::expected<dns::Name, BeaconError> check_names(std::string_view name, Protocol protocol, std::string_view peer_id) {
  auto service = service_name(name, protocol);
  if (!service)
    return std::unexpected(BeaconError{BeaconError::ServiceName{service.error(), std::string(name), protocol}});
  auto id = dns::Name::parse(peer_id);
  if (!id) return std::unexpected(BeaconError{BeaconError::NameFromPeerId{id.error(), std::string(peer_id)}});
  // Both parts can be valid alone and still fail when joined, since DNS limits a whole name to 255
  // bytes.
  if (auto full = id->append(*service); !full)
    return std::unexpected(BeaconError{BeaconError::AppendServiceName{full.error(), *service}});
  return *service;
}

std::string_view to_string(TxtAttributeError e) {
  return e == TxtAttributeError::EmptyKey ? "TXT attribute key is empty" : "TXT attribute is too long";
}

std::expected<void, TxtAttributeError> check_txt_attribute(std::string_view key, const std::optional<std::string>& value) {
  if (key.empty()) return std::unexpected(TxtAttributeError::EmptyKey);
  // The "=" between key and value is not in this sum but takes a byte on the wire. A key of 4 and
  // a value of 250 bytes sum to 254 and pass, filling the 255 bytes of a TXT string; one byte more
  // is refused.
  if (key.size() + (value ? value->size() : 0) >= 255) return std::unexpected(TxtAttributeError::TooLong);
  return {};
}

}  // namespace tarv::mdns
