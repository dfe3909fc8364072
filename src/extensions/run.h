// Running one request against one installed extension: its `backend.wasm` in the embedded
// interpreter under the run's access policy, or, without one, a native back-end program.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "extensions/host_functions.h"
#include "platform/util/result.h"
#include "platform/wasm/engine.h"

namespace tarv::extensions {

struct NativeLimits {
  // A child still running after this is killed.
  std::chrono::milliseconds wall_clock{300'000};
  // Bytes kept of each of standard output and standard error; more kills the child.
  std::size_t max_output = 16U << 20;
};

struct RunOptions {
  // Instruction budget, time limit and memory cap of a WebAssembly run.
  wasm::Limits limits;
  HostBounds bounds;
  // Largest response a WebAssembly back end may give.
  std::uint32_t max_response = 16U << 20;
  // How long a run waits for a file another run holds.
  std::chrono::milliseconds busy_limit = kRequestBusyLimit;
  HostLogSink log_sink = write_to_standard_streams;

  // Native programs (`tarv-ext-<id>` beside the executable or on PATH) may be started.
  // The command line allows them; the MCP run tool passes false unless its user opted in.
  bool allow_native_backend = true;
  // A `backend` program inside the extension's own folder may be started. Packages never
  // carry one (the installer refuses them), so one found there was put in by hand or by
  // something else: refused unless the user allowed it.
  bool allow_extension_folder_backend = false;
  NativeLimits native;
};

namespace run {

// The extension's answer, or the error text. Blocks the calling thread until the run ends.
Result<std::string> run_extension(const std::filesystem::path& extensions_dir, const std::string& extension_id,
                                  std::filesystem::path base_directory, const std::string& command,
                                  const std::vector<std::string>& args, const RunOptions& options = {});

// Starts `program` (searched on PATH when it holds no "/") with the command and the
// arguments; its trimmed standard output on exit code 0, else the error.
Result<std::string> run_native_backend(const std::string& program, const std::string& command,
                                       const std::vector<std::string>& args, const NativeLimits& limits = {});

}  // namespace run

namespace wasm_runner {

// The request as the guest reads it: a compact JSON array of the command and arguments.
std::string request_json(const std::string& command, const std::vector<std::string>& args);

// Runs `backend.wasm` at `module_path` with `state` (steps from reading the module to
// checking the response).
Result<std::string> run_module(const std::filesystem::path& module_path, HostState& state,
                               const std::string& command, const std::vector<std::string>& args,
                               const RunOptions& options);

}  // namespace wasm_runner

}  // namespace tarv::extensions
