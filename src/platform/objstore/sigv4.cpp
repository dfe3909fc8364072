/*
 * Turns a request into its Authorization header in nested steps: canonical_request() writes the
 * request out in a fixed form, string_to_sign() hashes that and adds the time and scope, and
 * authorization() signs the result with a key derived from the secret. The server repeats the same
 * work, so a differing byte or header order gets the request refused. The signing functions keep
 * no state and take the time from the request.
 */
#include "platform/objstore/sigv4.h"

#include <nettle/hmac.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>

#include "platform/hash/hash.h"

namespace tarv::objstore::sigv4 {
namespace {

using Mac = std::array<std::uint8_t, SHA256_DIGEST_SIZE>;

Mac hmac(std::string_view key, std::string_view data) {
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, key.size(), reinterpret_cast<const std::uint8_t*>(key.data()));
  hmac_sha256_update(&ctx, data.size(), reinterpret_cast<const std::uint8_t*>(data.data()));
  Mac out{};
  hmac_sha256_digest(&ctx, out.size(), out.data());
  return out;
}

// Views the MAC's own bytes, so m must outlive the result.
std::string_view view(const Mac& m) { return {reinterpret_cast<const char*>(m.data()), m.size()}; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Leading and trailing blanks removed, inner runs of blanks made one space.
std::string trimmed(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // Set only after some text, and written only before more text, so "  a   b " becomes "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// canonical_request() and signed_header_names() both go through here, so the header lines and the
// name list agree in order.
std::vector<std::pair<std::string, std::string>> sorted_headers(const Request& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : r.headers) out.emplace_back(lower(k), trimmed(v));
  std::sort(out.begin(), out.end());
  return out;
}

std::string signed_header_names(const Request& r) {
  std::string out;
  for (const auto& [k, v] : sorted_headers(r)) {
    if (!out.empty()) out += ';';
    out += k;
  }
  return out;
}

// The first 8 characters of the time are the day, which gives
// "YYYYMMDD/us-east-1/s3/aws4_request".
std::string scope(const Request& r, const Credentials& c) {
  return r.amz_date.substr(0, 8) + "/" + c.region + "/" + c.service + "/aws4_request";
}

}  // namespace

std::string canonical_request(const Request& r) {
  std::string out = r.method + "\n" + r.canonical_uri + "\n" + r.canonical_query + "\n";
  for (const auto& [k, v] : sorted_headers(r)) out += k + ":" + v + "\n";
  // The header lines end in a newline already, so this one makes the blank line after them.
  out += "\n" + signed_header_names(r) + "\n" + r.payload_sha256;
  return out;
}

std::string string_to_sign(const Request& r, const Credentials& c) {
  return "AWS4-HMAC-SHA256\n" + r.amz_date + "\n" + scope(r, c) + "\n" + sha256_hex(canonical_request(r));
}

std::string authorization(const Request& r, const Credentials& c) {
  // Each MAC is the key of the next, so the signing key holds for one day, region and service
  // only.
  const Mac k_date = hmac("AWS4" + c.secret_key, r.amz_date.substr(0, 8));
  const Mac k_region = hmac(view(k_date), c.region);
  const Mac k_service = hmac(view(k_region), c.service);
  const Mac k_signing = hmac(view(k_service), "aws4_request");
  const Mac signature = hmac(view(k_signing), string_to_sign(r, c));
  return "AWS4-HMAC-SHA256 Credential=" + c.access_key + "/" + scope(r, c) +
         ", SignedHeaders=" + signed_header_names(r) + ", Signature=" + hash::hex(signature);
}

std::string amz_date_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // Byte 0x20 gives 2 and 0, so "%20"; unsigned bytes keep the index within 0 to 15.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) { return hash::hex(hash::sha256(bytes)); }

}  // namespace tarv::objstore::sigv4
