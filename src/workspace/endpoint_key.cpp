/*
 * Turns the stored text of the device key into a secret, or makes a new one when that text cannot
 * serve. load_or_create_endpoint_key reads the file, tightens its mode, parses the JSON and checks
 * the length, in that order. A step that fails leads to one of two endings: store_new_key, which
 * writes a fresh secret to the path, or new_secret alone, which leaves the file as it is. Only a
 * read that fails for a reason other than a missing file takes the second ending.
 */
#include "workspace/endpoint_key.h"

#include <sys/stat.h>

#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "paths/unicode_text.h"
#include "platform/fs/atomic.h"
#include "platform/fs/durable.h"
#include "platform/fs/read.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/util/random.h"

namespace tarv::workspace {
namespace {

constexpr mode_t kSecretMode = 0600;

// The secret takes its own copy of the array, so the local one is overwritten before returning.
EndpointSecret new_secret() {
  EndpointSecret::Bytes bytes;
  random_bytes(bytes);
  EndpointSecret secret(bytes);
  ::explicit_bzero(bytes.data(), bytes.size());
  return secret;
}

// The stored form is read as text; bytes that are not UTF-8 count as unreadable.
Result<std::string> read_key_text(const std::filesystem::path& file, bool& missing) {
  auto bytes = fs::read_whole_file(file);
  // Only ENOENT counts as missing. A refused permission or an I/O error leaves this false, and the
  // caller then keeps the file.
  missing = !bytes && bytes.error() == std::errc::no_such_file_or_directory;
  if (!bytes) return fail(bytes.error().message());
  if (!paths::unicode::is_valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
  return std::move(*bytes);
}

void tighten_mode(const std::filesystem::path& file) {
  struct stat st;
  // Mode 0644 has bits for group or others (0644 & 077 = 044) and goes on to chmod; 0600 and 0400
  // have none and stay as they are.
  if (::stat(file.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return;
  const bool tightened = ::chmod(file.c_str(), kSecretMode) == 0;
  log::warn(tightened ? "[SYNC] the stored endpoint key was readable by other users; restricted it to its owner"
                      : "[SYNC] the stored endpoint key is readable by other users and could not be restricted",
            {{"op", "endpoint_key_mode_tightened"}, {"path", file},
             {"mode", fmt::format("{:o}", st.st_mode & 07777)}, {"tightened", tightened}});
}

// The parser's own words for what is wrong; a length other than 32 is told apart.
struct ParsedKey {
  std::vector<std::uint8_t> bytes;
};

// The reader quotes what it last read, which here would be part of the secret.
std::string without_quoted_input(std::string message) {
  // Cuts from the marker on: "syntax error; last read: '[12,x'" becomes "syntax error". A message
  // without the marker passes whole.
  if (auto quoted = message.find("; last read:"); quoted != std::string::npos) message.resize(quoted);
  return message;
}

// Accepts an array of any length, even an empty one; the caller checks for 32.
Result<ParsedKey> parse_key(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return fail(without_quoted_input(value.error()));
  if (!value->is_array()) return fail("invalid type: " + json::type_name(*value) + ", expected a sequence");
  ParsedKey parsed;
  for (const auto& element : *value) {
    auto number = json::as_u64(element);
    if (!number) return fail(number.error());
    // Must come before the narrowing cast, which would turn 256 into 0 and so give a different
    // key.
    if (*number > 255) return fail(fmt::format("invalid value: integer `{}`, expected u8", *number));
    parsed.bytes.push_back(static_cast<std::uint8_t>(*number));
  }
  return parsed;
}

std::string encode_key(const EndpointSecret& secret) {
  std::string text = "[";
  for (std::size_t i = 0; i < secret.bytes().size(); ++i) {
    if (i > 0) text += ',';
    // Appending the byte itself would add one character, not its decimal digits. Bytes 1, 0, 255
    // give [1,0,255].
    text += std::to_string(secret.bytes()[i]);
  }
  text += ']';
  return text;
}

// Returns the secret even when the save fails; it then lasts only as long as the process keeps it.
EndpointSecret store_new_key(const std::filesystem::path& file) {
  EndpointSecret secret = new_secret();
  std::string text = encode_key(secret);
  auto written = fs::atomic_write_durable(file, text, kSecretMode);
  ::explicit_bzero(text.data(), text.size());
  if (!written)
    log::error("[SYNC] could not save this device's identity; peers will see a new device on every restart: " +
                   written.error(),
               {{"op", "endpoint_key_save_failed"}, {"path", file}});
  return secret;
}

}  // namespace

// explicit_bzero, because a compiler may drop a plain memset on storage that is about to die.
EndpointSecret::~EndpointSecret() { ::explicit_bzero(bytes_.data(), bytes_.size()); }

namespace helpers {

EndpointSecret load_or_create_endpoint_key(const std::filesystem::path& data_dir) {
  (void)fs::create_private_folders(data_dir);  // a failure shows in the steps that follow
  const auto file = data_dir / kEndpointKeyFileName;

  bool missing = false;
  auto text = read_key_text(file, missing);
  // Tested before the general failure below: with no file there is no identity to lose, so a new
  // key may be stored.
  if (!text && missing) {
    log::info("[SYNC] no endpoint key yet; creating this device's identity", {{"op", "endpoint_key_created"}});
    return store_new_key(file);
  }
  if (!text) {
    log::error(
        "[SYNC] could not read the stored endpoint key. Using a temporary identity for this session and NOT "
        "overwriting the stored one - peers will not recognise this device until it can be read again: " +
            text.error(),
        {{"op", "endpoint_key_unreadable"}, {"path", file}});
    return new_secret();
  }
  tighten_mode(file);

  auto parsed = parse_key(*text);
  ::explicit_bzero(text->data(), text->size());
  if (!parsed) {
    log::error("[SYNC] could not parse the stored endpoint key, generating a new device identity: " + parsed.error(),
               {{"op", "endpoint_key_unparseable"}});
    return store_new_key(file);
  }
  // Also guards the memcpy below, which copies 32 bytes out of the vector and would run past the
  // end of a shorter one.
  if (parsed->bytes.size() != EndpointSecret::Bytes{}.size()) {
    log::error("[SYNC] the stored endpoint key is not 32 bytes; generating a new device identity",
               {{"op", "endpoint_key_malformed"}, {"len", parsed->bytes.size()}});
    ::explicit_bzero(parsed->bytes.data(), parsed->bytes.size());
    return store_new_key(file);
  }
  EndpointSecret::Bytes bytes;
  std::memcpy(bytes.data(), parsed->bytes.data(), bytes.size());
  ::explicit_bzero(parsed->bytes.data(), parsed->bytes.size());
  EndpointSecret secret(bytes);
  ::explicit_bzero(bytes.data(), bytes.size());
  return secret;
}

}  // namespace helpers
}  // namespace tarv::workspace
