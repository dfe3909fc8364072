// The part of WASI (wasi_snapshot_preview1) that a plug-in needs: no arguments and no
// environment, the clocks, random bytes, standard streams, and files beneath the folders
// the host maps into the guest, and nothing else. Every path a guest opens is resolved by
// the kernel beneath the mapped folder's descriptor (openat2 with RESOLVE_BENEATH), so
// neither "..", an absolute path nor a symbolic link leads out of it.
//
// C++17, like the rest of this folder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wasm/engine.h"

namespace tarv::wasm {

struct WasiMapping {
  std::string host_path;   // a folder on this machine
  std::string guest_path;  // the name the guest sees it under, e.g. "/workspace"
};

struct WasiOptions {
  std::vector<WasiMapping> mappings;
  // Receives what the guest writes to its standard output (1) and error (2), up to
  // `max_stream_bytes` in all; the rest is dropped. By default nothing receives it.
  std::function<void(int fd, std::string_view bytes)> stream_sink;
  std::uint64_t max_stream_bytes = 1U << 20;
  // Largest single read or write a guest may ask for.
  std::uint32_t max_io_bytes = 16U << 20;
  int max_open_files = 64;
};

class WasiContext {
 public:
  // Opens the mapped folders; a folder that cannot be opened fails with the reason.
  static std::unique_ptr<WasiContext> create(WasiOptions options, std::string* error);
  ~WasiContext();
  WasiContext(const WasiContext&) = delete;
  WasiContext& operator=(const WasiContext&) = delete;

  // The functions of module "wasi_snapshot_preview1" this context serves. They read and
  // write the guest's exported memory "memory".
  std::vector<HostFunction> functions();

  struct Impl;

 private:
  explicit WasiContext(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarv::wasm
