/*
 * Asks extension stores over HTTP for their catalogue, downloads a chosen package and hands it to
 * an installer callback, and lists what is installed. store_candidates gives the addresses in
 * order of preference, fetch_store_entries takes the first one that gives a readable catalogue,
 * and install_from_store passes a chosen entry through download_package to the sink. Store and
 * download addresses are held to one rule, https unless the host is this machine, and redirects
 * are not followed. The package lies in a temporary folder that its PackageFile owns and removes
 * when it is destroyed.
 */
#include "extensions/store_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "extensions/installer.h"
#include "paths/app_paths.h"
#include "paths/unicode_text.h"
#include "platform/fs/read.h"
#include "platform/log/log.h"
#include "platform/util/hex.h"
#include "platform/util/os_error.h"

namespace tarv::extensions::store {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Missing and null both give an empty value, which is a success; a value of another kind is an
// error. Callers have to test the Result first and the optional inside it second.
Result<std::optional<std::string>> optional_text(const Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string())
    return fail("invalid type: " + json::type_name(*it) + ", expected a string or null for `" + std::string(key) + "`");
  return std::optional<std::string>(it->get<std::string>());
}

std::string lower_ascii(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The host of "scheme://host[:port][/path]", without brackets, in lower case.
std::string host_of(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  auto rest = url.substr(scheme + 3);
  // The path is cut off first: with `other/@localhost` after the scheme, the '@' belongs to the
  // path, and looking for it before the cut would give localhost instead of other.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Everything up to the last '@' is user information, so `localhost@other` gives other, the host
  // that is really contacted.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    // An IPv6 host is full of colons, so its closing bracket marks the end instead of the first
    // colon: `[::1]:8080` gives `::1`.
    return lower_ascii(std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1)));
  }
  return lower_ascii(std::string(rest.substr(0, rest.find(':'))));
}

// Expects a host as host_of returns it, in lower case and without port or brackets. It goes by the
// text alone and resolves no names.
bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 in dotted form: four numbers 0..255, the first 127.
  int parts = 0;
  std::size_t start = 0;
  for (; parts < 4; ++parts) {
    auto dot = host.find('.', start);
    auto piece = host.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (piece.empty() || piece.size() > 3 || !std::all_of(piece.begin(), piece.end(), ::isdigit)) return false;
    int value = std::stoi(piece);
    if (value > 255 || (parts == 0 && value != 127)) return false;
    if (dot == std::string::npos) return parts == 3;
    start = dot + 1;
  }
  return false;
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

std::string reason_phrase(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// What on_data needs for one transfer: where to append and how much the body may hold. too_large
// tells HttpClient::get that the size limit stopped the transfer, which libcurl itself reports
// only as a write error.
struct Sink {
  std::string* body;
  std::uint64_t max;
  bool too_large = false;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  // Tested before the append, so body never grows past max; exactly max bytes still pass.
  // Returning 0 for a block that is not empty makes libcurl abort the transfer.
  if (sink->body->size() + n > sink->max) {
    sink->too_large = true;
    return 0;
  }
  sink->body->append(data, n);
  return n;
}

// "could not download" and the catalogue both refuse plain http beyond this machine.
Status check_reachable(std::string_view url) {
  if (url.starts_with("https://")) return {};
  if (url.starts_with("http://") && is_loopback_url(url)) return {};
  return fail(std::string(url) + " is not on this machine, so it must be an https address");
}

}  // namespace

// ---- entries ----

Result<StoreEntry> entry_from_json(const Json& value) {
  if (!value.is_object()) return fail("invalid type: " + json::type_name(value) + ", expected a store entry");
  StoreEntry e;
  for (auto [key, field] : {std::pair{"id", &e.id}, {"name", &e.name}, {"description", &e.description},
                            {"version", &e.version}, {"download_url", &e.download_url}}) {
    auto text = json::get_string(value, key);
    if (!text) return fail(text.error());
    *field = std::move(*text);
  }
  if (auto it = value.find("downloads"); it != value.end()) {
    // A count of 4294967295 passes and 4294967296 is refused, so the cast below loses nothing.
    // Without the key the member keeps its default.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX)
      return fail("invalid type: " + json::type_name(*it) + ", expected u32 for `downloads`");
    e.downloads = static_cast<std::uint32_t>(it->get<std::uint64_t>());
  }
  if (auto it = value.find("rating"); it != value.end()) {
    if (!it->is_number()) return fail("invalid type: " + json::type_name(*it) + ", expected f32 for `rating`");
    e.rating = static_cast<float>(it->get<double>());
  }
  for (auto [key, field] : {std::pair{"category", &e.category}, {"iconUrl", &e.icon_url}, {"sha256", &e.sha256}}) {
    auto text = optional_text(value, key);
    if (!text) return fail(text.error());
    *field = std::move(*text);
  }
  if (value.contains("tags")) {
    auto tags = json::get_string_list(value, "tags");
    if (!tags) return fail(tags.error());
    e.tags = std::move(*tags);
  }
  return e;
}

Json entry_to_json(const StoreEntry& e) {
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json rating = nullptr;
  // JSON cannot hold NaN or infinity, so such a rating is written as null.
  if (std::isfinite(e.rating)) {
    // The shortest text that reads back as the same float, written as a double.
    char buffer[64];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, e.rating).ptr;
    // Plain widening would show float noise: the float 4.1 would come out as 4.099999904632568,
    // whereas its shortest text, read back as a double, is written as 4.1 again.
    rating = std::strtod(std::string(buffer, end).c_str(), nullptr);
  }
  Json o = Json::object();
  o["id"] = e.id;
  o["name"] = e.name;
  o["description"] = e.description;
  o["version"] = e.version;
  o["downloads"] = e.downloads;
  o["rating"] = rating;
  o["download_url"] = e.download_url;
  o["category"] = opt(e.category);
  o["iconUrl"] = opt(e.icon_url);
  o["tags"] = e.tags;
  o["sha256"] = opt(e.sha256);
  return o;
}

Result<std::vector<StoreEntry>> parse_catalogue(std::string_view body) {
  auto doc = json::parse_strict(body);
  if (!doc) return fail(doc.error());
  if (!doc->is_array()) return fail("invalid type: " + json::type_name(*doc) + ", expected a sequence");
  std::vector<StoreEntry> entries;
  for (const auto& item : *doc) {
    auto e = entry_from_json(item);
    // One bad entry rejects the whole catalogue, and fetch_store_entries then goes on to the next
    // store.
    if (!e) return fail(e.error());
    entries.push_back(std::move(*e));
  }
  return entries;
}

std::string rating_text(float rating) {
  char buffer[64];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, rating).ptr;
  return std::string(buffer, end);
}

// ---- addresses ----

Result<std::string> validate_store_address(std::string_view text) {
  auto chars = paths::unicode::decode_lossy(text);
  auto trimmed_chars = paths::unicode::trim(chars);
  if (trimmed_chars.empty()) return fail("A Store address cannot be empty");
  std::string trimmed = paths::unicode::encode(trimmed_chars);
  // A host given without a scheme counts as http, so check_reachable below accepts it only for
  // this machine; any other store has to be written with https.
  std::string scheme = "http://";
  std::string_view rest = trimmed;
  if (rest.starts_with("https://")) {
    scheme = "https://";
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.find("://") != std::string_view::npos) {
    return fail("\"" + std::string(text) + "\" is not an http or https address");
  }
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // Trailing slashes are gone by now, so a text of scheme and slashes alone leaves nothing here
  // and has no host. The search for white space works on code points, since Unicode blanks can
  // take several bytes.
  auto rest_chars = paths::unicode::decode_lossy(rest);
  bool blank = std::any_of(rest_chars.begin(), rest_chars.end(), paths::unicode::is_white_space);
  if (rest.empty() || rest.front() == '/' || rest.front() == ':' || blank)
    return fail("\"" + std::string(text) + "\" has no host to ask");
  auto address = scheme + std::string(rest);
  if (auto s = check_reachable(address); !s)
    return fail("\"" + std::string(text) + "\" is not on this machine, so it must be an https address");
  return address;
}

bool is_loopback_url(std::string_view url) { return is_loopback_host(host_of(url)); }

Result<std::vector<std::string>> store_candidates(const fs::path& extensions_dir) {
  // When the variable is set it is the sole candidate: if its address is unusable, even empty, the
  // call fails rather than turning to another store. A value that is not valid UTF-8 counts as
  // unset.
  if (const char* env = std::getenv("TARV_API_URL"); env && paths::unicode::is_valid_utf8(env)) {
    auto address = validate_store_address(env);
    if (!address) return fail(address.error());
    return std::vector<std::string>{*address};
  }
  std::vector<std::string> candidates;
  // Unlike the variable, a file that is missing or holds no usable address is passed over, and
  // kPublicStore stays as the last candidate.
  if (auto text = tarv::fs::read_whole_file(extensions_dir / ".tarv-store-address"); text && paths::unicode::is_valid_utf8(*text))
    if (auto address = validate_store_address(*text)) candidates.push_back(*address);
  candidates.emplace_back(kPublicStore);
  return candidates;
}

std::string resolve_download_url(std::string_view address, std::string_view download_url) {
  // An absolute address is kept as it is and may name another host than the store, so
  // download_package checks the result afresh. Anything else is joined with exactly one slash,
  // however many either side brings.
  if (download_url.starts_with("http://") || download_url.starts_with("https://")) return std::string(download_url);
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  while (!download_url.empty() && download_url.front() == '/') download_url.remove_prefix(1);
  return std::string(address) + "/" + std::string(download_url);
}

// ---- HTTP ----

struct HttpClient::State {
  CURL* curl = nullptr;
};

HttpClient::HttpClient() : state_(std::make_unique<State>()) {
  // A function-local static is initialised once even when several threads create clients, so
  // libcurl's global setup is done before the first handle exists.
  static CurlGlobal global;
  state_->curl = curl_easy_init();
}

HttpClient::~HttpClient() {
  if (state_->curl) curl_easy_cleanup(state_->curl);
}

Result<HttpResponse> HttpClient::get(const std::string& url, std::chrono::milliseconds timeout, std::uint64_t max_body) {
  CURL* c = state_->curl;
  if (!c) return fail("the HTTP client could not be created");
  // Clears the options of the previous get, among them the pointer to a Sink that no longer
  // exists, while the handle keeps its open connections for reuse.
  curl_easy_reset(c);
  HttpResponse response;
  Sink sink{&response.body, max_body};
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect would lead to an address that check_reachable has not seen. The 3xx comes back as
  // an ordinary status, and the callers here take anything outside 200 to 299 as a failure.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(c, CURLOPT_USERAGENT, "tarv");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  auto rc = curl_easy_perform(c);
  // `error` ends with this call while the handle lives on, so the pointer is taken back before
  // returning.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  // Asked before rc, because a stop by on_data also makes rc an error, with a text that says
  // nothing about the size.
  if (sink.too_large) return fail("the answer is larger than " + std::to_string(max_body) + " bytes");
  if (rc != CURLE_OK) {
    std::string text = curl_easy_strerror(rc);
    if (error[0]) text += std::string(": ") + error;
    return fail(text);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

std::string status_text(long status) { return "HTTP " + std::to_string(status) + " " + reason_phrase(status); }

Result<Fetched> fetch_store_entries(HttpClient& client, const std::vector<std::string>& candidates,
                                    std::chrono::milliseconds timeout) {
  std::vector<std::string> reasons;
  for (const auto& address : candidates) {
    std::optional<std::string> why;
    std::vector<StoreEntry> entries;
    Result<HttpResponse> got = fail("not asked");
    // The first step that fails sets `why` and the rest are skipped; entries is filled only when
    // all of them pass. An empty catalogue is still an answer and ends the search.
    if (auto s = check_reachable(address); !s) why = s.error();
    else if (got = client.get(address + "/api/v1/extensions", timeout, 64ULL << 20); !got) why = got.error();
    else if (got->status < 200 || got->status > 299) why = status_text(got->status);
    else if (auto parsed = parse_catalogue(got->body); !parsed) why = parsed.error();
    else entries = std::move(*parsed);
    if (!why) return Fetched{std::move(entries), address};
    log::warn("[EXT] fetch_store_entries: a store did not answer", {{"op", "fetch_store_entries"}, {"address", address}, {"reason", *why}});
    reasons.push_back(address + ": " + *why);
  }
  std::string joined;
  for (std::size_t i = 0; i < reasons.size(); ++i) joined += (i ? "; " : "") + reasons[i];
  return fail("No Store answered (" + joined + ")");
}

// ---- download ----

PackageFile::~PackageFile() {
  // The error_code overloads keep a failed removal from throwing out of the destructor. An empty
  // path stands for nothing to remove.
  std::error_code ec;
  if (!file_.empty()) fs::remove(file_, ec);
  if (!folder_.empty()) fs::remove_all(folder_, ec);
}

// The caller must keep the returned PackageFile until the package has been read. The address and a
// missing fingerprint are judged before any request, the fingerprint match and the id before
// anything is written.
Result<PackageFile> download_package(HttpClient& client, const StoreEntry& entry, const std::string& address,
                                     const DownloadOptions& options) {
  auto url = resolve_download_url(address, entry.download_url);
  const std::string prefix = "could not download " + entry.name + ": ";
  if (auto s = check_reachable(url); !s) return fail(prefix + s.error());
  if (!entry.sha256 && !options.allow_unverified)
    return fail("the Store gives no fingerprint for " + entry.id + ", so it cannot be checked; nothing was installed (set " +
                std::string(kAllowUnverifiedVariable) + "=1 to install it anyway)");
  auto got = client.get(url, options.timeout, options.max_bytes);
  if (!got) return fail(prefix + got.error());
  if (got->status < 200 || got->status > 299) return fail(prefix + status_text(got->status));
  const std::string mismatch = "the package for " + entry.id + " does not match the Store's fingerprint; nothing was installed";
  if (entry.sha256 && !fingerprint_matches(*entry.sha256, sha256_hex(got->body))) return fail(mismatch);
  // The id becomes a file name below, so it has to be valid before the path is built.
  if (!paths::is_valid_extension_id(entry.id)) return fail(invalid_id_message(entry.id));

  const char* tmp = std::getenv("TMPDIR");
  fs::path base = tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
  // mkdtemp replaces the six X's in place, so pattern holds the real name afterwards; the folder
  // is new and open to this user alone.
  std::string pattern = (base / "tarv-download-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return fail(os_error_text(errno));
  fs::path folder = pattern;
  // From here on the folder has an owner, so the failing returns below remove it and whatever was
  // written.
  PackageFile package(folder, folder / (entry.id + ".tre"));
  int fd = ::open(package.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error_text(errno));
  std::string_view rest = got->body;
  while (!rest.empty()) {
    auto n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the cause is kept first.
      int err = errno;
      ::close(fd);
      return fail(os_error_text(err));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // A delayed write error can show up only at this point, so the result of close counts as part of
  // the write.
  if (::close(fd) != 0) return fail(os_error_text(errno));
  // What the installer will read is checked once more, as it lies on disk.
  if (entry.sha256) {
    auto written = tarv::fs::read_whole_file(package.path());
    if (!written || !fingerprint_matches(*entry.sha256, sha256_hex(*written))) return fail(mismatch);
  }
  return package;
}

std::string transport_missing_error() { return "Transport layer not provided. Cannot install extension."; }

Status install_from_store(HttpClient& client, const StoreEntry& entry, const std::string& address,
                          const InstallSink& sink, OutputMode mode, std::ostream& out,
                          const DownloadOptions& options) {
  if (mode == OutputMode::Text)
    out << "Downloading '" << entry.name << "' (v" << entry.version << ") from " << address << "...\n" << std::flush;
  // package has to outlive the sink call, because its destructor deletes the file that the sink is
  // given by path.
  auto package = download_package(client, entry, address, options);
  if (!package) return fail(package.error());
  if (!sink) return fail(transport_missing_error());
  if (mode == OutputMode::Text) out << "Installing...\n" << std::flush;
  auto installed = sink(paths::unicode::to_utf8_lossy(package->path().string()));
  if (!installed) return installed;
  if (mode == OutputMode::Text) {
    out << "Successfully installed '" << entry.name << "' v" << entry.version << "!\n";
  } else {
    Json o = Json::object();
    o["status"] = "success";
    o["message"] = "Installed " + entry.id + " " + entry.version;
    out << json::to_compact(o) << "\n";
  }
  return {};
}

// ---- installed extensions ----

std::vector<std::string> installed_extensions_in(const fs::path& folder) {
  std::vector<std::string> ids;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that cannot be opened gives an empty list, and an error on the way ends the list with
  // what was found so far. The counter bounds the walk at a million entries.
  for (std::size_t n = 0; !ec && it != fs::directory_iterator() && n < 1'000'000; it.increment(ec), ++n) {
    auto name = it->path().filename().string();
    // Names with a leading dot are not extensions; the installer's `.installing-` staging folders
    // are among them.
    if (name.starts_with(".")) continue;
    std::error_code status_ec;
    if (!fs::is_directory(it->path(), status_ec)) continue;  // follows a link
    ids.push_back(paths::unicode::to_utf8_lossy(name));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string> installed_extensions() { return installed_extensions_in(paths::extensions_dir()); }

// An extension whose manifest gives no text `version` is left out, so store_version_is_newer,
// given this list, treats it as not installed.
std::vector<std::pair<std::string, std::string>> installed_versions(const fs::path& folder) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& id : installed_extensions_in(folder))
    if (auto version = read_json_string_field(folder / id, "manifest.json", "version"))
      out.emplace_back(id, std::move(*version));
  return out;
}

std::vector<fs::path> subdirs_with_manifest(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (std::size_t n = 0; !ec && it != fs::directory_iterator() && n < 1'000'000; it.increment(ec), ++n) {
    std::error_code e1, e2;
    if (fs::is_directory(it->path(), e1) && fs::exists(fs::status(it->path() / "manifest.json", e2)))
      out.push_back(it->path());
  }
  return out;
}

// `1.10.0-beta+5` is cut to `1.10.0` and gives 1, 10, 0. An empty piece, as in `1..2`, a letter,
// as in `v1.2`, or a number past 64 bits gives no result at all.
std::optional<std::vector<std::uint64_t>> version_numbers(std::string_view version) {
  version = version.substr(0, version.find_first_of("-+"));
  std::vector<std::uint64_t> numbers;
  std::size_t start = 0;
  for (;;) {
    auto dot = version.find('.', start);
    auto part = version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    std::uint64_t value = 0;
    if (part.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    numbers.push_back(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return numbers;
}

// False for an extension that is not in `installed` and for versions that cannot be read as
// numbers. The numbers are compared one by one from the left, so 1.9.0 is older than 1.10.0, which
// a text comparison would get wrong.
bool store_version_is_newer(const std::vector<std::pair<std::string, std::string>>& installed, const StoreEntry& entry) {
  for (const auto& [id, version] : installed) {
    if (id != entry.id) continue;
    auto have = version_numbers(version);
    auto offered = version_numbers(entry.version);
    if (!have || !offered) continue;
    if (std::lexicographical_compare(have->begin(), have->end(), offered->begin(), offered->end())) return true;
  }
  return false;
}

std::string hex_string(std::string_view bytes) { return to_hex(bytes); }

}  // namespace tarv::extensions::store
