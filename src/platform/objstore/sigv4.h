// AWS Signature Version 4 for S3 requests sent with the authorisation in a header. The
// caller gives the headers it signs (host, x-amz-content-sha256, x-amz-date at least);
// names are lower-cased and sorted here, values trimmed.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarv::objstore::sigv4 {

struct Request {
  std::string method;                 // "GET", "HEAD", "PUT"
  std::string canonical_uri;          // already percent-encoded, e.g. "/bucket/key"
  std::string canonical_query;        // already canonical; empty for none
  std::vector<std::pair<std::string, std::string>> headers;  // every header that is signed
  std::string payload_sha256;         // lowercase hex, as sent in x-amz-content-sha256
  std::string amz_date;               // "YYYYMMDDTHHMMSSZ"
};

struct Credentials {
  std::string access_key;
  std::string secret_key;
  std::string region;
  std::string service = "s3";
};

std::string canonical_request(const Request& request);
std::string string_to_sign(const Request& request, const Credentials& credentials);
// The value of the Authorization header.
std::string authorization(const Request& request, const Credentials& credentials);

// "YYYYMMDDTHHMMSSZ" of the current time (UTC).
std::string amz_date_now();
// Percent-encoding of everything but A-Z a-z 0-9 - _ . ~ (and "/" when keep_slash).
std::string uri_encode(std::string_view text, bool keep_slash);
// Lowercase hex SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

}  // namespace tarv::objstore::sigv4
