// The names the package announces under "local.": the service name ("_" name "." "_udp"
// ".local.") and each peer's instance name (its peer id in front of the service name); the
// start-up check that both can be built; the package's error type; the TXT limits.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/dns/message.h"
#include "platform/mdns/socket.h"

namespace tarv::mdns {

enum class Protocol { Udp, Tcp };
// "_udp" or "_tcp".
std::string_view protocol_label(Protocol p);

std::string service_name_text(std::string_view name, Protocol protocol);
std::expected<dns::Name, std::string> service_name(std::string_view name, Protocol protocol);
std::expected<dns::Name, std::string> instance_name(std::string_view peer_id, const dns::Name& service);

struct BeaconError {
  struct Sockets {
    SocketError source;
  };
  struct ServiceName {
    std::string source;
    std::string name;
    Protocol protocol;
  };
  struct NameFromPeerId {
    std::string source;
    std::string peer_id;
  };
  struct AppendServiceName {
    std::string source;
    dns::Name service_name;
  };
  std::variant<Sockets, ServiceName, NameFromPeerId, AppendServiceName> kind;

  std::string to_string() const;
  // The underlying error's text.
  std::string source() const;
};

// The check spawn runs after the sockets are open; gives the parsed service name.
std::expected<dns::Name, BeaconError> check_names(std::string_view name, Protocol protocol, std::string_view peer_id);

enum class TxtAttributeError { EmptyKey, TooLong };
std::string_view to_string(TxtAttributeError e);
// An empty key is refused; so is a key and value of 255 bytes or more together.
std::expected<void, TxtAttributeError> check_txt_attribute(std::string_view key, const std::optional<std::string>& value);

}  // namespace tarv::mdns
