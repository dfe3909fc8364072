// The nine functions a WebAssembly back end imports from module "env", in their order,
// and the state of one run that they work on. A host function never ends the run over a
// bad request: it answers 0 (done), 1 (failed, with the error text handed to the guest
// where it can be) or 2 (handing the buffer over failed). Buffers reach the guest through
// its own `ext_allocate`, and through two out slots: 4-byte cells that receive the
// buffer's address and length as unsigned 32-bit little-endian numbers.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "extensions/file_access.h"
#include "platform/util/result.h"
#include "platform/wasm/engine.h"

namespace tarv::extensions {

// Sizes a run may move at once: one file read, one random-bytes request.
struct HostBounds {
  std::uint64_t max_file_read = 64ULL << 20;
  std::uint32_t max_random_bytes = 1U << 20;
};

// Where `host_log` lines go: stream 1 (standard output) or 2 (standard error), and the
// whole line with its prefix and line feed. The default writes to the process's streams.
using HostLogSink = std::function<void(int stream, std::string_view line)>;
void write_to_standard_streams(int stream, std::string_view line);

struct HostState {
  HostState(ExtensionAccess a, std::filesystem::path lock_folder, std::chrono::milliseconds busy_limit)
      : access(std::move(a)), locks(std::move(lock_folder), busy_limit) {}

  ExtensionAccess access;
  RequestLocks locks;
  HostBounds bounds;
  HostLogSink log_sink = write_to_standard_streams;
  // Bound by the runner once the exports are checked; host functions that read or hand
  // over guest memory refuse to serve before that.
  wasm::Instance* instance = nullptr;
  bool exports_bound = false;
};

namespace wasm_runner {

// The guest range as text (each invalid UTF-8 sequence becomes U+FFFD), or as bytes;
// "out of bounds memory access" when it is not wholly inside the memory.
Result<std::string> read_guest_string(HostState& state, std::uint32_t ptr, std::uint32_t len);
Result<std::string> read_guest_bytes(HostState& state, std::uint32_t ptr, std::uint32_t len);
// Hands `bytes` to the guest: `ext_allocate`, copy, then address and length into the
// slots. Steps already done stay done.
Status write_guest_result(HostState& state, std::string_view bytes, std::uint32_t address_slot,
                          std::uint32_t length_slot);

// The nine host functions of module "env", in registration order.
std::vector<wasm::HostFunction> host_functions(HostState& state);

// PBKDF2-HMAC-SHA256 with a 32-byte key, or the rounds refusal text.
inline constexpr std::uint32_t kMaxPbkdf2Rounds = 10'000'000;
Result<std::string> pbkdf2_sha256(std::string_view password, std::string_view salt, std::uint32_t rounds);

}  // namespace wasm_runner

}  // namespace tarv::extensions
