// The client id under which this device authors every CRDT edit. It is derived from the
// device's endpoint secret key, so it stays the same across restarts and cannot be
// computed from what peers know; it always fits in 32 bits, as the update format needs.
// Start-up names the data directory once; until then an id asked for is random (and
// stays so for the whole process).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tarv::crdt::client_id {

// Sets the data directory the first time; later calls change nothing.
void init(std::filesystem::path data_dir);

// Computed once, on first use, then the same for the whole process.
std::uint64_t device_client_id();

// The id that documents made on this thread are authored under: the device's, unless a
// ThreadOverride is alive on the thread. Lets one process stand in for two devices.
std::uint64_t current();

class ThreadOverride {
 public:
  explicit ThreadOverride(std::uint64_t id);
  ~ThreadOverride();
  ThreadOverride(const ThreadOverride&) = delete;
  ThreadOverride& operator=(const ThreadOverride&) = delete;

 private:
  std::optional<std::uint64_t> previous_;
};

}  // namespace tarv::crdt::client_id
