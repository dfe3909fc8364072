/*
 * Runs an extension's WebAssembly module as a plug-in and turns the guest's log records into
 * process log entries. A request goes from execute_wasm_request, which settles the module path, to
 * execute_plugin, which reads the file, builds a plug-in definition and makes one call for the
 * named action. The two pool variants run the same blocking functions on a thread pool and await
 * the result. Nothing is kept between calls: the module is read and its definition built anew each
 * time, and failures come back as error texts.
 */
#include "extensions/wasm_executor.h"

#include <nlohmann/json.hpp>

#include "paths/app_paths.h"
#include "paths/unicode_text.h"
#include "platform/async/runtime.h"
#include "platform/fs/read.h"
#include "platform/log/log.h"
#include "platform/util/os_error.h"
#include "platform/wasm/plugin.h"

namespace tarv::extensions::wasm_executor {

namespace {

std::string ascii_upper(std::string text) {
  // The five level words are ASCII, and no other character upper-cases into their letters.
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// Reads a member leniently, so a missing key, a value of another type or a record that is no
// object at all gives the fallback. A guest that sends {"message": 5} therefore gets an empty
// message rather than an exception from the JSON library.
std::string text_member(const nlohmann::json& object, const char* key, const char* fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

}  // namespace

void log_guest_record(std::string_view bytes) {
  // The last argument turns parse exceptions off, so malformed text yields a discarded value to
  // test for instead of an exception thrown inside a host call.
  const auto record = nlohmann::json::parse(bytes, nullptr, false);
  if (record.is_discarded()) return;
  const std::string level = ascii_upper(text_member(record, "level", "INFO"));
  const std::string message = text_member(record, "message", "");
  const std::string trace_id = text_member(record, "trace_id", "unknown");
  // Matching is on the upper-cased word, so "warn" and "Warn" both give Warn. A word outside the
  // list, such as "fatal", falls to Info, as does a record without a level; the record is still
  // logged.
  const log::Level chosen = level == "ERROR"   ? log::Level::Error
                            : level == "WARN"  ? log::Level::Warn
                            : level == "DEBUG" ? log::Level::Debug
                            : level == "TRACE" ? log::Level::Trace
                                               : log::Level::Info;
  log::emit(chosen, message,
            {{"op", "wasm_ext_log"},
             {"span", "wasm_ext"},
             {"trace_id", trace_id},
             {"target", "tarv_lib::core::wasm_executor::executor"}});
}

// Only the file read and failures that the plug-in layer marks as Instantiate get the "Failed to
// instantiate" prefix; a later failure gets "Plugin execution failed". Callers can tell the two
// stages apart by the text alone, so keep both prefixes intact.
Result<std::string> execute_plugin(const std::filesystem::path& module_path, const std::string& action,
                                   const std::string& payload, const std::optional<std::filesystem::path>& space,
                                   const PluginLimits& limits) {
  const std::string instantiate_prefix = std::string("Failed to instantiate ") + wasm::kPluginFrameworkName + " plugin: ";
  auto bytes = fs::read_whole_file(module_path);
  if (!bytes) return fail(instantiate_prefix + os_error_text(bytes.error()));

  wasm::PluginDefinition definition;
  definition.module.assign(bytes->begin(), bytes->end());
  definition.wasi = true;
  // The mapping is added only when a space is given; without one the guest gets no folder from
  // here.
  if (space) definition.wasi_options.mappings.push_back({paths::unicode::to_utf8_lossy(space->native()), kWorkspaceGuestPath});
  definition.wasi_options.stream_sink = [](int fd, std::string_view text) {
    log::debug("[EXT] execute_plugin: guest output",
               {{"op", "wasm_plugin_stream"}, {"fd", fd}, {"text", paths::unicode::to_utf8_lossy(text)}});
  };
  definition.host_functions.push_back(
      {"ext_host_log",
       {{wasm::ValType::I64}, {}},
       [](wasm::PluginBlocks& blocks, const std::uint64_t* args, std::uint64_t*) -> std::optional<std::string> {
         // The single I64 parameter declared above is what makes args[0] valid. An argument that
         // names no block is skipped, and the function returns no text in either case, so a bad
         // log call is simply dropped.
         if (auto block = blocks.block(args[0])) log_guest_record(*block);
         return std::nullopt;
       }});
  definition.limits = limits.limits;
  definition.max_block_bytes = limits.max_block_bytes;

  std::string output, error;
  wasm::PluginFailure failure{};
  // `failure` and `error` are read only after a false return, and `output` only after a true one.
  if (!wasm::call_plugin(definition, action, payload, &output, &failure, &error)) {
    if (failure == wasm::PluginFailure::Instantiate) return fail(instantiate_prefix + error);
    return fail("Plugin execution failed: " + error);
  }
  // Output is checked strictly, not repaired: one malformed byte turns a finished run into an
  // error. Streamed guest text above is converted lossily instead, since it only goes to the log.
  if (!paths::unicode::is_valid_utf8(output)) return fail("Plugin execution failed: the plug-in's output is not valid UTF-8");
  return output;
}

// The parameters are taken by value and moved into the closure, so the worker thread owns what it
// uses and no caller reference has to outlive the suspension.
asio::awaitable<Result<std::string>> execute_plugin_on_pool(asio::thread_pool& pool, std::filesystem::path module_path,
                                                            std::string action, std::string payload,
                                                            std::optional<std::filesystem::path> space,
                                                            PluginLimits limits) {
  auto work = [module_path = std::move(module_path), action = std::move(action), payload = std::move(payload),
               space = std::move(space), limits]() { return execute_plugin(module_path, action, payload, space, limits); };
  auto pending = async::run_blocking(pool, std::move(work));
  co_return co_await std::move(pending);
}

// The id becomes a path component, so its check has to come before the join: with std::filesystem
// an absolute right-hand side would replace extensions_dir altogether.
Result<std::string> execute_wasm_request(const std::filesystem::path& extensions_dir, const std::string& ext_id,
                                         const std::string& action, const std::string& payload,
                                         const std::optional<std::filesystem::path>& current_space,
                                         const PluginLimits& limits) {
  if (!paths::is_valid_extension_id(ext_id)) return fail("Invalid extension id: " + ext_id);
  const std::filesystem::path module_path = extensions_dir / ext_id / "backend.wasm";
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling backend.wasm link passes here and fails
  // later as a read error. A status query that fails for another reason counts as not existing,
  // because its error code is not looked at.
  if (!std::filesystem::exists(std::filesystem::symlink_status(module_path, ec))) {
    return fail("Extension not found: " + ext_id);
  }
  return execute_plugin(module_path, action, payload, current_space, limits);
}

// The path check runs on the pool as well, so its file system access does not block the awaiting
// thread either.
asio::awaitable<Result<std::string>> execute_wasm_request_on_pool(asio::thread_pool& pool,
                                                                  std::filesystem::path extensions_dir,
                                                                  std::string ext_id, std::string action,
                                                                  std::string payload,
                                                                  std::optional<std::filesystem::path> current_space,
                                                                  PluginLimits limits) {
  auto work = [extensions_dir = std::move(extensions_dir), ext_id = std::move(ext_id), action = std::move(action),
               payload = std::move(payload), current_space = std::move(current_space), limits]() {
    return execute_wasm_request(extensions_dir, ext_id, action, payload, current_space, limits);
  };
  auto pending = async::run_blocking(pool, std::move(work));
  co_return co_await std::move(pending);
}

}  // namespace tarv::extensions::wasm_executor
