// The extension store client: the candidate store addresses, the catalogue request with its
// time-out and fall-back to the next candidate, the package download with its fingerprint
// check, and the list of installed extensions with their versions.
//
// What comes from a store is trusted only as far as it is checked: a store that is not on
// this machine must be asked over HTTPS (downloads too), a package must match the
// catalogue's SHA-256 (an entry without one is installed only when the user opted in), and
// a download lands in a private file (0600 in a fresh 0700 folder, created exclusively).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/json.h"
#include "platform/util/result.h"

namespace tarv::extensions::store {

// The maker's public store, always the last candidate.
inline constexpr std::string_view kPublicStore = "https://store.tarv.dev";
// The environment variable that opts in to packages whose catalogue entry has no fingerprint.
inline constexpr std::string_view kAllowUnverifiedVariable = "TARV_ALLOW_UNVERIFIED_EXTENSIONS";

inline constexpr std::chrono::milliseconds kCatalogueTimeout{4000};
inline constexpr std::chrono::milliseconds kDownloadTimeout{120'000};

struct StoreEntry {
  std::string id;
  std::string name;
  std::string description;
  std::string version;
  std::uint32_t downloads = 0;
  float rating = 0;
  std::string download_url;
  std::optional<std::string> category;
  std::optional<std::string> icon_url;  // "iconUrl"
  std::vector<std::string> tags;
  std::optional<std::string> sha256;
  bool operator==(const StoreEntry&) const = default;
};

Result<StoreEntry> entry_from_json(const json::Json& value);
// All eleven keys in their order; absent values as null.
json::Json entry_to_json(const StoreEntry& entry);
// A catalogue: a JSON array of entries, white space around it allowed.
Result<std::vector<StoreEntry>> parse_catalogue(std::string_view body);

// The rating as text mode prints it: shortest decimal form, a whole number without a point.
std::string rating_text(float rating);

enum class OutputMode { Text, Json };

// ---- addresses ----

// Normalised "scheme://rest" without trailing "/", or the refusal.
Result<std::string> validate_store_address(std::string_view text);
// True for http(s) URLs whose host is localhost, 127.0.0.0/8 or [::1].
bool is_loopback_url(std::string_view url);
// The stores one command asks, in order: `TARV_API_URL` alone when set (its refusal ends
// the command); else the address in `<extensions dir>/.tarv-store-address`, when it holds a
// valid one, then the public store; else the public store alone.
Result<std::vector<std::string>> store_candidates(const std::filesystem::path& extensions_dir);
std::string resolve_download_url(std::string_view address, std::string_view download_url);

// ---- HTTP ----

struct HttpResponse {
  long status = 0;
  std::string body;
};

// One client for a whole command; reused between requests. Speaks only http and https,
// follows no redirect.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  // The whole exchange must end within `timeout`; a body over `max_body` bytes fails.
  Result<HttpResponse> get(const std::string& url, std::chrono::milliseconds timeout, std::uint64_t max_body);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// "HTTP 404 Not Found"; "<unknown status code>" in place of an unknown phrase.
std::string status_text(long status);

struct Fetched {
  std::vector<StoreEntry> entries;
  std::string address;
};

// Asks each candidate in turn; the first good catalogue wins, else "No Store answered (...)".
Result<Fetched> fetch_store_entries(HttpClient& client, const std::vector<std::string>& candidates,
                                    std::chrono::milliseconds timeout = kCatalogueTimeout);

// ---- download ----

// A downloaded package in its private folder; both go when this is released.
class PackageFile {
 public:
  PackageFile() = default;
  PackageFile(std::filesystem::path folder, std::filesystem::path file)
      : folder_(std::move(folder)), file_(std::move(file)) {}
  ~PackageFile();
  PackageFile(PackageFile&& o) noexcept
      : folder_(std::exchange(o.folder_, {})), file_(std::exchange(o.file_, {})) {}
  PackageFile& operator=(PackageFile&&) = delete;
  const std::filesystem::path& path() const { return file_; }

 private:
  std::filesystem::path folder_, file_;
};

struct DownloadOptions {
  // Install an entry that has no "sha256" without a fingerprint check.
  bool allow_unverified = false;
  std::chrono::milliseconds timeout = kDownloadTimeout;
  std::uint64_t max_bytes = 1ULL << 30;
};

// Downloads the entry's package, checks its fingerprint and id and writes it to
// `<temporary folder>/tarv-download-XXXXXX/<id>.tre`.
Result<PackageFile> download_package(HttpClient& client, const StoreEntry& entry, const std::string& address,
                                     const DownloadOptions& options = {});

// Hands a package file to the installing process; the error is shown as it is.
using InstallSink = std::function<Status(const std::string& archive_path)>;

// "Transport layer not provided. Cannot install extension."
std::string transport_missing_error();

// Downloads, checks and installs one entry, printing its progress lines in text mode or its
// success object in JSON mode on `out`. An empty sink fails with transport_missing_error.
Status install_from_store(HttpClient& client, const StoreEntry& entry, const std::string& address,
                          const InstallSink& sink, OutputMode mode, std::ostream& out,
                          const DownloadOptions& options = {});

// ---- installed extensions ----

// Folders (or links to folders) directly in `folder` whose names do not begin with ".",
// read leniently as UTF-8, in byte order; empty when the folder cannot be read.
std::vector<std::string> installed_extensions_in(const std::filesystem::path& folder);
std::vector<std::string> installed_extensions();
// (id, "version" of its manifest.json) for every installed id that has a text version.
std::vector<std::pair<std::string, std::string>> installed_versions(const std::filesystem::path& folder);
// Folders directly in `folder` holding an entry named manifest.json, in listing order.
std::vector<std::filesystem::path> subdirs_with_manifest(const std::filesystem::path& folder);

std::optional<std::vector<std::uint64_t>> version_numbers(std::string_view version);
bool store_version_is_newer(const std::vector<std::pair<std::string, std::string>>& installed,
                            const StoreEntry& entry);

std::string hex_string(std::string_view bytes);

}  // namespace tarv::extensions::store
