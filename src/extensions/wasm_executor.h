// The plug-in runner for the core request `ExecuteWasm`: the extension's backend.wasm as
// a plug-in (docs/plugin-abi.md), with WASI on, the current space (when there is one)
// mapped at "/workspace" and no other host folder, and one added host function,
// `ext_host_log`, which writes the guest's JSON log records to the process log.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/util/result.h"
#include "platform/wasm/engine.h"

namespace tarv::extensions::wasm_executor {

inline constexpr char kWorkspaceGuestPath[] = "/workspace";

struct PluginLimits {
  wasm::Limits limits;
  std::uint64_t max_block_bytes = 64ULL << 20;
};

// The export's output text, or "Failed to instantiate tarv-plugin plugin: <reason>" /
// "Plugin execution failed: <reason>". Blocks the calling thread.
Result<std::string> execute_plugin(const std::filesystem::path& module_path, const std::string& action,
                                   const std::string& payload, const std::optional<std::filesystem::path>& space,
                                   const PluginLimits& limits = {});

// The same on `pool`, so a long export holds up no other request of the caller's runtime.
asio::awaitable<Result<std::string>> execute_plugin_on_pool(asio::thread_pool& pool, std::filesystem::path module_path,
                                                            std::string action, std::string payload,
                                                            std::optional<std::filesystem::path> space,
                                                            PluginLimits limits = {});

// The serving steps of `ExecuteWasm{ext_id, action, payload}` before and around the run:
// the id rule first ("Invalid extension id: <id>"), then <extensions dir>/<id>/backend.wasm
// ("Extension not found: <id>" when nothing is there), then execute_plugin with the current
// space, if any. The command executor wraps an error text as its command error and an output
// as `WasmExecutionResult`; it should await this through execute_wasm_request_on_pool.
Result<std::string> execute_wasm_request(const std::filesystem::path& extensions_dir, const std::string& ext_id,
                                         const std::string& action, const std::string& payload,
                                         const std::optional<std::filesystem::path>& current_space,
                                         const PluginLimits& limits = {});
asio::awaitable<Result<std::string>> execute_wasm_request_on_pool(asio::thread_pool& pool,
                                                                  std::filesystem::path extensions_dir,
                                                                  std::string ext_id, std::string action,
                                                                  std::string payload,
                                                                  std::optional<std::filesystem::path> current_space,
                                                                  PluginLimits limits = {});

// Handles one `ext_host_log` record: the JSON object {"level", "message", "trace_id"}.
// Not JSON: nothing is logged.
void log_guest_record(std::string_view bytes);

}  // namespace tarv::extensions::wasm_executor
