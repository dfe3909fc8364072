// The user's own identity, `user-identity.json` in the main data directory: user id,
// display label, whether the user is anonymous, and the user's devices. Something
// outside the system places the file; the system only reads it, and goes on without an
// identity, silently, when it is missing or unusable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/util/result.h"

namespace tarv::workspace {

inline constexpr char kUserIdentityFileName[] = "user-identity.json";

struct DeviceEntry {
  std::string device_id;
  std::string device_name;
  std::uint64_t added_at = 0;  // carried, never interpreted
  bool operator==(const DeviceEntry&) const = default;
};

struct UserIdentity {
  std::string user_id;
  std::string label;
  bool is_anonymous = false;
  std::vector<DeviceEntry> devices;
  bool operator==(const UserIdentity&) const = default;

  // Every key is required; unknown keys are ignored; a repeated key, a wrong type (null
  // included) or trailing text gives the reader's description of the first fault.
  static Result<UserIdentity> from_json(std::string_view text);
};

// The identity in `data_dir`, or none when the file is missing, unreadable or unusable.
// Logs nothing and never writes.
std::optional<UserIdentity> load_user_identity(const std::filesystem::path& data_dir);

}  // namespace tarv::workspace
