/*
 * Turns queued backup requests into sealed, signed HTTP posts. `run` is the only reader of the
 * command channel and gathers requests in a map of its own, so that map needs no lock; after a
 * quiet spell it hands the whole map to `flush`. There each document's state is framed, sealed and
 * signed once, then posted to the recipients one after another on a blocking thread. A failure is
 * logged and the loop moves on, without putting the backup back in the queue. The opening,
 * verifying and decoding functions reverse these steps for a receiver.
 */
#include "sync/manager/relay_router.h"

#include <curl/curl.h>
#include <sodium.h>

#include <cstdlib>
#include <ctime>
#include <mutex>

#include "platform/async/runtime.h"
#include "platform/log/log.h"

namespace tarv::sync::manager {
namespace {

// The label the default sealing key is derived from; every device derives the same key.
constexpr char kDefaultSealingLabel[] = "tarv-relay-sealing-key-1";

// The functions that use libsodium call this first, so the order in which they are used does not
// matter. `call_once` makes concurrent first callers wait until the set-up has finished.
// `sodium_init` returns 1 if it already ran, so only a negative result counts as a failure.
void init_libraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) log::error("[RELAY] the crypto library did not start", {{"op", "sodium_init_failed"}});
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

std::optional<SealingKey> parse_hex_key(const std::string& text) {
  if (text.size() != 64) return std::nullopt;
  SealingKey key{};
  std::size_t len = 0;
  // With no set of ignored characters and no end pointer, libsodium refuses text that it cannot
  // read to the end, so a separator or a stray letter among the 64 characters gives no key rather
  // than a partial one.
  if (sodium_hex2bin(key.data(), key.size(), text.data(), text.size(), nullptr, &len, nullptr) != 0 || len != 32)
    return std::nullopt;
  return key;
}

// A non-empty `error` means that no complete HTTP exchange took place, and `status` is then still
// 0. Otherwise `status` holds the response code, and `reason` the status line's text after the
// HTTP version, if there was any.
struct PostOutcome {
  long status = 0;
  std::string reason;
  std::string error;  // transport failure
};

// Without a write callback curl prints the response body to standard output. Returning the full
// size reports it as consumed; a smaller number would abort the transfer.
std::size_t discard_body(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// curl calls this for each header line, with data that is not zero-terminated, hence the explicit
// length. If several status lines arrive, as after an interim reply, the last one stays.
std::size_t header_line(char* data, std::size_t size, std::size_t n, void* user) {
  auto* reason = static_cast<std::string*>(user);
  std::string line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found\r\n" -> "404 Not Found"
    auto sp = line.find(' ');
    std::string rest = sp == std::string::npos ? std::string() : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.pop_back();
    *reason = rest;
  }
  return size * n;
}

// Blocks the calling thread until the transfer ends or times out, so it must not run on one of the
// runtime's threads.
PostOutcome post_blob(const std::string& url, const std::vector<std::string>& headers,
                      const std::vector<std::uint8_t>& body, const RelaySettings& settings) {
  PostOutcome out;
  CURL* curl = curl_easy_init();
  if (!curl) {
    out.error = "could not make an HTTP client";
    return out;
  }
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  list = curl_slist_append(list, "Content-Type: application/octet-stream");
  // A header name without a value removes that header. Otherwise curl may announce a large body
  // with "Expect: 100-continue" and pause for the server's go-ahead.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  // curl keeps only the pointer, so `body` has to stay alive and unchanged until the transfer is
  // over. The explicit size is needed because sealed bytes may contain zeros, at which curl would
  // otherwise end the body.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(body.data()));
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // Keeps curl from using signals for its time-outs, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The total limit includes the time to connect. Zero does not mean "at once" for curl: it
  // selects the default connect limit here, and no limit at all for the total.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_line);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out.reason);
  // The base address can be changed by a command, so other schemes, such as file, are refused;
  // that shows up as a transport error.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  const CURLcode rc = curl_easy_perform(curl);
  // An HTTP error such as 404 still counts as a completed transfer here, so it is reported through
  // `status` and not through `error`.
  if (rc != CURLE_OK) {
    out.error = curl_easy_strerror(rc);
  } else {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return out;
}

}  // namespace

SealingKey default_sealing_key() {
  init_libraries();
  SealingKey key{};
  // The label's terminating zero is left out of the hash. Changing the label, or hashing that zero
  // too, would give another key, under which backups sealed before no longer open.
  crypto_hash_sha256(key.data(), reinterpret_cast<const unsigned char*>(kDefaultSealingLabel),
                     sizeof(kDefaultSealingLabel) - 1);
  return key;
}

RelaySettings RelaySettings::from_environment() {
  RelaySettings settings;
  // An empty variable counts as unset and brings no warning.
  if (const char* value = std::getenv("TARV_RELAY_SEALING_KEY"); value && *value) {
    if (auto key = parse_hex_key(value))
      settings.sealing_key = *key;
    else
      log::warn("[RELAY] TARV_RELAY_SEALING_KEY is not 64 hexadecimal digits; using the default sealing key",
                {{"op", "relay_sealing_key_invalid"}});
  }
  return settings;
}

// The length prefix lets a reader split key and state without a separator. The key "a.md" gives 00
// 00 00 04, its four bytes, then the state.
std::vector<std::uint8_t> relay_plaintext(const std::string& key, const std::vector<std::uint8_t>& state) {
  std::vector<std::uint8_t> out;
  out.reserve(4 + key.size() + state.size());
  const auto n = static_cast<std::uint32_t>(key.size());
  // `shift` has to be signed: it ends the loop by reaching -8, which an unsigned counter could not
  // do.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), key.begin(), key.end());
  out.insert(out.end(), state.begin(), state.end());
  return out;
}

Result<std::vector<std::uint8_t>> seal_backup(const SealingKey& key, const std::vector<std::uint8_t>& plaintext) {
  init_libraries();
  if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX)
    return fail("plaintext of " + std::to_string(plaintext.size()) + " bytes is beyond the cipher's limit");
  // Room for nonce, ciphertext and tag: 100 bytes of plaintext need 24 + 100 + 16 = 140.
  std::vector<std::uint8_t> body(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + plaintext.size() +
                                 crypto_aead_xchacha20poly1305_ietf_ABYTES);
  // Every call draws a new nonce, since one must not repeat under the same key. It is written
  // straight into the head of the body, where the encryption below reads it and where the receiver
  // finds it.
  randombytes_buf(body.data(), crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(body.data() + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, &written,
                                             plaintext.data(), plaintext.size(), nullptr, 0, nullptr, body.data(),
                                             key.data());
  body.resize(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + written);
  return body;
}

Result<std::vector<std::uint8_t>> open_backup(const SealingKey& key, const std::vector<std::uint8_t>& body) {
  init_libraries();
  constexpr std::size_t overhead = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + crypto_aead_xchacha20poly1305_ietf_ABYTES;
  // Keeps the subtraction below from wrapping around. Exactly 40 bytes is allowed and stands for
  // an empty plaintext.
  if (body.size() < overhead) return fail("backup too short");
  std::vector<std::uint8_t> plain(body.size() - overhead);
  unsigned long long len = 0;
  // The tag check fails for a wrong key as well as for a changed byte in nonce, ciphertext or tag,
  // and the caller then gets an error and no plaintext.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &len, nullptr,
                                                 body.data() + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES,
                                                 body.size() - crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, nullptr,
                                                 0, body.data(), key.data()) != 0)
    return fail("backup does not open under this key");
  plain.resize(len);
  return plain;
}

// Signs the timestamp's text directly followed by the sealed body, with no separator. The same
// text must be sent as the timestamp header, or the signature will not verify. The recipient is
// not part of the message, so one signature serves all posts of a backup.
std::array<std::uint8_t, 64> sign_backup(const quic::SecretKey& key, const std::string& timestamp,
                                         const std::vector<std::uint8_t>& body) {
  init_libraries();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, key.bytes().data());
  std::vector<std::uint8_t> message(timestamp.begin(), timestamp.end());
  message.insert(message.end(), body.begin(), body.end());
  std::array<std::uint8_t, 64> signature{};
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), sk);
  // Wipes the expanded secret key from the stack; unlike a plain `memset`, this call is not
  // optimised away.
  sodium_memzero(sk, sizeof sk);
  return signature;
}

// The body is the raw sealed bytes, nonce and tag included, and the timestamp is the header's text
// as received, not a number formatted again.
bool verify_backup(const quic::EndpointId& signer, const std::string& timestamp, const std::vector<std::uint8_t>& body,
                   const std::array<std::uint8_t, 64>& signature) {
  init_libraries();
  std::vector<std::uint8_t> message(timestamp.begin(), timestamp.end());
  message.insert(message.end(), body.begin(), body.end());
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), signer.bytes().data()) == 0;
}

std::string base64(const std::uint8_t* data, std::size_t size) {
  init_libraries();
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  // The computed length includes a terminating zero, which is cut off here: 32 bytes need a
  // 45-byte buffer and yield 44 characters.
  out.resize(std::strlen(out.c_str()));
  return out;
}

// The text's own length is more than enough room, since four characters give at most three bytes.
// Whitespace, missing padding and trailing characters are refused, while empty text decodes to an
// empty vector.
std::optional<std::vector<std::uint8_t>> base64_decode(const std::string& text) {
  init_libraries();
  std::vector<std::uint8_t> out(text.size());
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

asio::awaitable<void> RelayRouter::run(RelayCommandReceiver commands) {
  init_libraries();
  std::map<std::string, watcher::RequestSender> pending;
  auto last_change = std::chrono::steady_clock::now();
  for (;;) {
    // recv_for, not with_timeout(recv()): a backup taken just as the tick ends stays queued
    // instead of being dropped with the lost race.
    auto next = commands.recv_for(settings.tick);
    auto received = co_await std::move(next);
    if (received) {
      if (!*received) co_return;  // the channel closed: pending backups are dropped
      RelayRouterCommand& command = **received;
      if (auto* backup = std::get_if<RelayBackup>(&command)) {
        // A later request for the same key replaces the earlier one, so a file edited ten times in
        // a burst is posted once per recipient.
        pending.insert_or_assign(backup->key, std::move(backup->document));
        last_change = std::chrono::steady_clock::now();
      } else if (auto* update = std::get_if<RelayUpdateUrl>(&command)) {
        // No URL means back to the default. The change applies to backups already pending too,
        // since the address is read at posting time, and it does not restart the quiet period.
        base_url = update->url.value_or(kDefaultRelayUrl);
        log::info("[RELAY] Router URL updated to: " + base_url, {{"op", "relay_router_url_updated"}});
      }
      continue;
    }
    // Reached only when a tick passed without a command. With the default settings, backups at 0 s
    // and 2 s are flushed at about 5 s, because the second one restarted the 3 s wait.
    if (pending.empty() || std::chrono::steady_clock::now() - last_change < settings.quiet) continue;
    auto batch = std::exchange(pending, {});
    // The loop waits for the flush, so commands arriving meanwhile stay in the channel and the
    // base address cannot change halfway through a batch.
    auto op = flush(std::move(batch));
    co_await std::move(op);
  }
}

asio::awaitable<void> RelayRouter::flush(std::map<std::string, watcher::RequestSender> batch) {
  std::vector<quic::EndpointId> to = recipients;
  if (recipient_source) {
    auto ask = recipient_source();
    to = co_await std::move(ask);
  }
  // With nobody to post for, the batch is dropped before any document is asked for its state. An
  // empty list from the source counts too; the fixed recipients do not step in.
  if (to.empty()) co_return;
  for (auto& [key, sender] : batch) {
    // The state is fetched now and not when the backup was requested, so edits made during the
    // quiet period are included.
    auto request = watcher::request_full_state(sender, std::nullopt);
    auto state = co_await std::move(request);
    if (!state) {
      log::error("[RELAY] Failed to extract full CRDT state: " + state.error(), {{"op", "relay_full_state_failed"}});
      continue;
    }
    auto sealed = seal_backup(settings.sealing_key, relay_plaintext(key, *state));
    if (!sealed) {
      log::error("[RELAY] Encryption failed: " + sealed.error(), {{"op", "relay_encryption_failed"}});
      continue;
    }
    const std::string timestamp = std::to_string(static_cast<long long>(std::time(nullptr)));
    const auto signature = sign_backup(signing_key, timestamp, *sealed);
    // The base address should not end in a slash, or the path would start with two.
    const std::string url = base_url + "/relay/blob";
    for (const auto& recipient : to) {
      std::vector<std::string> headers = {
          "X-Space-Id: " + space_id,
          "X-Recipient: " + base64(recipient.bytes().data(), recipient.bytes().size()),
          "X-Timestamp: " + timestamp,
          "X-Signature: " + base64(signature.data(), signature.size()),
      };
      // The closure owns copies of all it uses, so the blocking thread does not depend on this
      // coroutine's variables. Posts run one at a time: with the default 30 s limit, three files
      // for two recipients can take up to 180 s.
      auto post = async::run_blocking([url, headers = std::move(headers), body = *sealed, s = settings] {
        return post_blob(url, headers, body, s);
      });
      PostOutcome outcome = co_await std::move(post);
      // A failed post does not keep the remaining recipients from getting theirs. Redirects are
      // not followed, so a 302 is logged as a rejection like a 404; the bare number is logged when
      // the status line gave no text.
      if (!outcome.error.empty())
        log::error("[RELAY] Network failure to relay: " + outcome.error, {{"op", "relay_network_failed"}});
      else if (outcome.status >= 200 && outcome.status <= 299)
        log::info("[RELAY] Successfully secured offline backup for " + key, {{"op", "relay_backup_secured"}});
      else
        log::warn("[RELAY] Server rejected payload: " + (outcome.reason.empty() ? std::to_string(outcome.status) : outcome.reason),
                  {{"op", "relay_payload_rejected"}});
    }
  }
}

}  // namespace tarv::sync::manager
