/*
 * Works out the number that edits are authored under. The first device_client_id call runs
 * compute, which hashes the endpoint key kept in the directory that init stored, and a
 * function-local static holds the result from then on. init therefore has to run before anything
 * asks for the id. current looks at the thread's override first, so the device id is not even
 * computed while one is alive.
 */
#include "crdt/client_id.h"

#include <mutex>

#include "platform/hash/hash.h"
#include "platform/log/log.h"
#include "platform/util/random.h"
#include "workspace/endpoint_key.h"

namespace tarv::crdt::client_id {
namespace {

std::mutex g_dir_mu;
std::optional<std::filesystem::path> g_data_dir;
thread_local std::optional<std::uint64_t> t_override;

// Returns a copy, so the lock is not held while compute loads the key.
std::optional<std::filesystem::path> data_dir() {
  std::lock_guard lock(g_dir_mu);
  return g_data_dir;
}

std::uint64_t compute() {
  if (auto dir = data_dir()) {
    const workspace::EndpointSecret key = workspace::helpers::load_or_create_endpoint_key(*dir);
    const auto& secret = key.bytes();
    const hash::Digest digest = hash::blake3(std::span<const std::uint8_t>(secret.data(), secret.size()));
    // The first four digest bytes, lowest first: 01 02 00 00 gives 1 + 2 * 256 = 513.
    const std::uint64_t id = static_cast<std::uint64_t>(digest[0]) | (static_cast<std::uint64_t>(digest[1]) << 8) |
                             (static_cast<std::uint64_t>(digest[2]) << 16) |
                             (static_cast<std::uint64_t>(digest[3]) << 24);
    log::info("[CRDT] stable client id", {{"op", "client_id_derived"}, {"client_id", id}});
    return id;
  }
  std::uint8_t bytes[4];
  random_bytes(bytes);
  const std::uint64_t id = static_cast<std::uint64_t>(bytes[0]) | (static_cast<std::uint64_t>(bytes[1]) << 8) |
                           (static_cast<std::uint64_t>(bytes[2]) << 16) | (static_cast<std::uint64_t>(bytes[3]) << 24);
  log::error("[CRDT] client id requested before init(); falling back to a RANDOM id. This device will look like a "
             "new author to every peer.",
             {{"op", "client_id_uninitialised"}, {"client_id", id}});
  return id;
}

}  // namespace

void init(std::filesystem::path dir) {
  std::lock_guard lock(g_dir_mu);
  if (!g_data_dir) g_data_dir = std::move(dir);
}

std::uint64_t device_client_id() {
  static const std::uint64_t id = compute();  // concurrent first calls wait for the one computation
  return id;
}

std::uint64_t current() { return t_override ? *t_override : device_client_id(); }

// Each override remembers the one it replaced, so nested ones must end in reverse order, on the
// thread that made them.
ThreadOverride::ThreadOverride(std::uint64_t id) : previous_(t_override) { t_override = id; }
ThreadOverride::~ThreadOverride() { t_override = previous_; }

}  // namespace tarv::crdt::client_id
