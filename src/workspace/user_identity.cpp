/*
 * Turns the identity file's JSON text into a UserIdentity, all or nothing: the first key that
 * fails ends the parse with its error, and no partly filled identity gets out. load_user_identity
 * reads the bytes, checks their encoding and hands them to from_json, which passes each element of
 * `devices` to read_device. The error text reaches callers of from_json, while load_user_identity
 * turns every failure into an empty optional.
 */
#include "workspace/user_identity.h"

#include "paths/unicode_text.h"
#include "platform/fs/read.h"
#include "platform/json/json.h"

namespace tarv::workspace {
namespace {

Result<DeviceEntry> read_device(const json::Json& value) {
  if (!value.is_object()) return fail("invalid type: " + json::type_name(value) + ", expected struct DeviceEntry");
  auto id = json::get_string(value, "device_id");
  if (!id) return std::unexpected(id.error());
  auto name = json::get_string(value, "device_name");
  if (!name) return std::unexpected(name.error());
  auto added = json::get_u64(value, "added_at");
  if (!added) return std::unexpected(added.error());
  return DeviceEntry{std::move(*id), std::move(*name), *added};
}

}  // namespace

Result<UserIdentity> UserIdentity::from_json(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return fail("invalid type: " + json::type_name(*value) + ", expected struct UserIdentity");
  auto user_id = json::get_string(*value, "user_id");
  if (!user_id) return std::unexpected(user_id.error());
  auto label = json::get_string(*value, "label");
  if (!label) return std::unexpected(label.error());
  auto anonymous = json::get_bool(*value, "is_anonymous");
  if (!anonymous) return std::unexpected(anonymous.error());
  auto devices = json::get_array(*value, "devices");
  if (!devices) return std::unexpected(devices.error());
  UserIdentity identity{std::move(*user_id), std::move(*label), *anonymous, {}};
  // An empty array gives an identity without devices, but one bad element refuses the whole
  // identity, even when the devices before it were read well.
  for (const auto& element : **devices) {
    auto device = read_device(element);
    if (!device) return std::unexpected(device.error());
    identity.devices.push_back(std::move(*device));
  }
  return identity;
}

std::optional<UserIdentity> load_user_identity(const std::filesystem::path& data_dir) {
  auto text = fs::read_whole_file(data_dir / kUserIdentityFileName);
  if (!text || !paths::unicode::is_valid_utf8(*text)) return std::nullopt;
  auto identity = UserIdentity::from_json(*text);
  if (!identity) return std::nullopt;
  // The Result and the optional are different types, so the identity is moved out by hand.
  return std::move(*identity);
}

}  // namespace tarv::workspace
