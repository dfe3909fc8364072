// The S3 store over libcurl's easy interface, one blocking request per operation on the
// blocking pool. Path-style addressing under a given endpoint, virtual-hosted style on the
// public service. The secret key is used for signing only: every error text passes
// through scrub() so that nothing a server echoes back can carry it out.
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/async/runtime.h"
#include "platform/objstore/object_store.h"
#include "platform/objstore/s3_error.h"
#include "platform/objstore/sigv4.h"

namespace tarv::objstore {
namespace {

// libcurl must be initialised before its first handle is made, and stores may be built on several
// threads, so call_once lets one caller do it while the others wait.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Endpoint {
  std::string scheme_authority;  // "http://127.0.0.1:9000"
  std::string host;              // "127.0.0.1:9000", the Host header
  std::string path_prefix;       // "" or "/prefix", without a trailing "/"
};

// Splits "scheme://authority/path"; a value without a scheme is taken as https.
Endpoint parse_endpoint(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  std::string scheme = "https";
  if (auto at = text.find("://"); at != std::string::npos) {
    scheme = text.substr(0, at);
    text = text.substr(at + 3);
  }
  Endpoint e;
  const auto slash = text.find('/');
  e.host = text.substr(0, slash);
  if (slash != std::string::npos) e.path_prefix = text.substr(slash);
  e.scheme_authority = scheme + "://" + e.host;
  return e;
}

struct Response {
  long status = 0;
  std::string body;
};

// The members are set in the constructor and only read afterwards, and a request makes its own
// curl handle, so operations can run side by side without a lock.
class S3Store final : public ObjectStore {
 public:
  explicit S3Store(S3Config config) : config_(std::move(config)) {
    global_init();
    if (config_.endpoint && !config_.endpoint->empty()) {
      endpoint_ = parse_endpoint(*config_.endpoint);
      path_style_ = true;
    } else {
      // The bucket is part of the host name here: bucket "b" in "us-east-1" gives
      // "b.s3.us-east-1.amazonaws.com". path_style_ stays false, so request() leaves the bucket
      // out of the path.
      endpoint_ = parse_endpoint("https://" + config_.bucket + ".s3." + config_.region + ".amazonaws.com");
    }
    // One key without the other, or an empty one, leaves requests unsigned.
    signed_ = config_.access_key && !config_.access_key->empty() && config_.secret_key && !config_.secret_key->empty();
  }

  // Only 404 means absent. Another status, such as 403, is an error, so a refused request is not
  // mistaken for a missing object.
  asio::awaitable<Result<bool>> exists(std::string key) override {
    auto self = this;
    // The task holds a plain pointer to the store, which must therefore outlive the operation.
    auto op = async::run_blocking([self, key]() -> Result<bool> {
      auto r = self->request("HEAD", key, nullptr);
      if (!r) return fail(r.error());
      if (r->status == 200) return true;
      if (r->status == 404) return false;
      return fail(self->failure_text("HEAD", key, *r));
    });
    co_return co_await std::move(op);
  }

  asio::awaitable<Result<Bytes>> read(std::string key) override {
    auto self = this;
    auto op = async::run_blocking([self, key]() -> Result<Bytes> {
      auto r = self->request("GET", key, nullptr);
      if (!r) return fail(r.error());
      if (r->status != 200) return fail(self->failure_text("GET", key, *r));
      return Bytes(r->body.begin(), r->body.end());
    });
    co_return co_await std::move(op);
  }

  asio::awaitable<Status> write(std::string key, Bytes bytes) override {
    auto self = this;
    // The task owns the bytes, so the pointer given to request() stays valid for the whole upload.
    auto op = async::run_blocking([self, key, bytes = std::move(bytes)]() -> Status {
      auto r = self->request("PUT", key, &bytes);
      if (!r) return fail(r.error());
      if (r->status != 200) return fail(self->failure_text("PUT", key, *r));
      return {};
    });
    co_return co_await std::move(op);
  }

  std::string describe() const override {
    return "S3 bucket " + config_.bucket + " at " + endpoint_.scheme_authority + endpoint_.path_prefix;
  }

 private:
  std::string scrub(std::string text) const {
    if (config_.secret_key && !config_.secret_key->empty()) {
      const auto& s = *config_.secret_key;
      for (auto at = text.find(s); at != std::string::npos; at = text.find(s, at)) text.replace(at, s.size(), "***");
    }
    return text;
  }

  // Gives, for example, "S3 GET of k in bucket b answered HTTP 403 (AccessDenied)". A HEAD answer
  // has no body, so its text ends at the status.
  std::string failure_text(const char* method, const std::string& key, const Response& r) const {
    std::string text = "S3 " + std::string(method) + " of " + key + " in bucket " + config_.bucket + " answered HTTP " +
                       std::to_string(r.status);
    if (auto code = error_code_of(r.body); !code.empty()) text += " (" + code + ")";
    return scrub(std::move(text));
  }

  // An error result means bad input or a transfer that did not complete; an HTTP error status
  // comes back as a normal Response for the caller to judge. body is null for all but PUT.
  Result<Response> request(const char* method, const std::string& key, const Bytes* body) const {
    if (config_.bucket.empty()) return fail("the S3 store has no bucket name (S3_BUCKET)");
    if (auto ok = check_key(key); !ok) return fail(ok.error());
    // With prefix "/objects", bucket "b" and key "a b" this is "/objects/b/a%20b", or "/a%20b"
    // when the bucket is in the host. The same string is signed and sent, as the server computes
    // the signature from the path it receives.
    const std::string uri = endpoint_.path_prefix + (path_style_ ? "/" + sigv4::uri_encode(config_.bucket, false) : "") +
                            "/" + sigv4::uri_encode(key, false);
    const std::string url = endpoint_.scheme_authority + uri;
    const std::string payload_hash =
        body ? sigv4::sha256_hex({reinterpret_cast<const char*>(body->data()), body->size()})
             : sigv4::sha256_hex("");
    const std::string date = sigv4::amz_date_now();

    // "Expect:" with no value keeps libcurl from adding "Expect: 100-continue" to an upload and
    // waiting for the server's go-ahead.
    std::vector<std::string> headers = {"Host: " + endpoint_.host, "x-amz-content-sha256: " + payload_hash,
                                        "x-amz-date: " + date, "Expect:"};
    if (signed_) {
      // These must equal the headers sent above, or the server arrives at another signature.
      sigv4::Request req{method, uri, "", {{"host", endpoint_.host}, {"x-amz-content-sha256", payload_hash},
                                           {"x-amz-date", date}}, payload_hash, date};
      sigv4::Credentials creds{*config_.access_key, *config_.secret_key, config_.region, "s3"};
      headers.push_back("Authorization: " + sigv4::authorization(req, creds));
    }

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return fail("S3 " + std::string(method) + " of " + key + ": could not start a request");
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    // libcurl keeps a pointer to the list, not a copy, so the list must live until the transfer is
    // over.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list_guard(list, &curl_slist_free_all);

    Response response;
    struct Upload {
      const Bytes* bytes;
      std::size_t at = 0;
    } upload{body};
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // An endpoint with another scheme, such as "ftp", fails instead of being contacted.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 10'000L);
    // A transfer slower than one byte a second for 30 seconds is given up.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 30L);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
    // Returning less than was offered would make libcurl abort the transfer. The + turns the
    // lambda into the plain function pointer that a variadic call needs.
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, std::size_t size, std::size_t n, void* out) -> std::size_t {
      static_cast<std::string*>(out)->append(p, size * n);
      return size * n;
    });
    if (std::strcmp(method, "HEAD") == 0) {
      // A HEAD answer may announce a length but carries no body; without this libcurl would wait
      // for one.
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (std::strcmp(method, "PUT") == 0) {
      curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(c, CURLOPT_READDATA, &upload);
      curl_easy_setopt(c, CURLOPT_READFUNCTION, +[](char* p, std::size_t size, std::size_t n, void* in) -> std::size_t {
        auto* u = static_cast<Upload*>(in);
        // A 100000-byte body and a 65536-byte buffer give 65536 bytes, then 34464; a further call
        // gives 0, which marks the end.
        const std::size_t take = std::min(size * n, u->bytes->size() - u->at);
        if (take) std::memcpy(p, u->bytes->data() + u->at, take);
        u->at += take;
        return take;
      });
    }
    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
      // The buffer can say more than the generic text, but may be left empty.
      std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      return fail(scrub("S3 " + std::string(method) + " of " + key + " in bucket " + config_.bucket + " failed: " + why));
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
  }

  S3Config config_;
  Endpoint endpoint_;
  bool path_style_ = false;
  bool signed_ = false;
};

}  // namespace

std::shared_ptr<ObjectStore> s3_store(S3Config config) { return std::make_shared<S3Store>(std::move(config)); }

}  // namespace tarv::objstore
