/*
 * Runs one command of a WebAssembly extension through its exported functions and exchanges JSON
 * text with it in linear memory. run_module calls run_steps, which compiles and instantiates the
 * module, checks its exports, writes the request into memory the guest allocated, executes it and
 * copies the response out. HostState is shared with the host functions and is bound to the
 * instance only between the export checks and the return. run_module then turns a response that
 * reports an error into a failed result.
 */
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "extensions/run.h"
#include "paths/unicode_text.h"
#include "platform/fs/read.h"
#include "platform/util/os_error.h"

namespace tarv::extensions::wasm_runner {

namespace {

using wasm::Signature;
using wasm::ValType;

// Escapes quotes, backslashes and control bytes only; bytes from 0x80 up pass through unchanged,
// so UTF-8 text stays as it is.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (char ch : text) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
    // would be taken for a control character below 0x20.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Compares the whole signature, parameters and results, so the calls in run_steps can rely on
// argument and result counts.
Status find_function(wasm::Instance& inst, const std::string& name, const Signature& wanted) {
  auto sig = inst.function_signature(name);
  if (!sig) return fail("no exported function named `" + name + "`");
  if (*sig != wanted) {
    return fail("`" + name + "` is " + wasm::describe(*sig) + ", where the module contract needs " +
                wasm::describe(wanted));
  }
  return {};
}

Result<std::string> run_steps(const std::filesystem::path& module_path, HostState& state,
                              const std::string& command, const std::vector<std::string>& args,
                              const RunOptions& options) {
  auto bytes = fs::read_whole_file(module_path);
  if (!bytes) return fail("Failed to read WASM module: " + os_error_text(bytes.error()));
  std::string error;
  auto module = wasm::Module::compile(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size(), &error);
  if (!module) return fail("Failed to parse WASM module: " + error);

  // A file the host reads for the module takes its share of the one cap.
  wasm::Limits limits = options.limits;
  // The larger of the two values wins, they are not added: a reserve of 16 MiB with a 4 MiB file
  // cap stays 16 MiB, while a reserve of 0 becomes 4 MiB. The change is made on a copy, so the
  // caller's options keep their value.
  limits.reserved_bytes = std::max(limits.reserved_bytes, state.bounds.max_file_read);
  auto instance = wasm::Instance::instantiate(*module, host_functions(state), limits, &error);
  if (!instance) return fail(error);
  // Host functions reach the instance through the state from here on; unbind on every way out.
  struct Unbind {
    HostState& s;
    // Declared after `instance`, this object is destroyed before it, so the state never holds a
    // pointer to an instance that is gone.
    ~Unbind() {
      s.exports_bound = false;
      s.instance = nullptr;
    }
  } unbind{state};

  if (instance->export_kind("memory") != wasm::Instance::ExportKind::Memory) {
    return fail("Failed to find `memory` export");
  }
  if (auto ok = find_function(*instance, "ext_allocate", {{ValType::I32}, {ValType::I32}}); !ok) {
    return fail("Failed to find `ext_allocate`: " + ok.error());
  }
  if (auto ok = find_function(*instance, "ext_deallocate", {{ValType::I32, ValType::I32}, {}}); !ok) {
    return fail("Failed to find `ext_deallocate`: " + ok.error());
  }
  if (auto ok = find_function(*instance, "ext_execute", {{ValType::I32, ValType::I32}, {ValType::I64}}); !ok) {
    return fail("Failed to find `ext_execute`: " + ok.error());
  }
  state.instance = instance.get();
  state.exports_bound = true;

  const std::string request = request_json(command, args);
  std::vector<std::uint64_t> results;
  // The guest picks the place for the request. The length is never zero, since even an empty
  // command without arguments gives the four bytes [""].
  if (!instance->call("ext_allocate", {request.size()}, &results, &error)) {
    return fail("Failed to allocate args: " + error);
  }
  const auto request_ptr = static_cast<std::uint32_t>(results.at(0));
  std::uint64_t size = 0;
  std::uint8_t* memory = instance->memory_data("memory", &size);
  // The sum is taken in 64 bits. With pointer 0xfffffff0 and length 0x20 a 32-bit sum would wrap
  // to 0x10 and pass the check.
  if (!memory || std::uint64_t{request_ptr} + request.size() > size) {
    return fail("Failed to write args: out of bounds memory access");
  }
  std::memcpy(memory + request_ptr, request.data(), request.size());

  if (!instance->call("ext_execute", {request_ptr, request.size()}, &results, &error)) {
    return fail("ext_execute failed: " + error);
  }
  // One 64-bit result carries both values, pointer in the high half and length in the low half:
  // 0x0000100000000020 means 32 bytes at address 4096.
  const std::uint64_t packed = results.at(0);
  const auto response_ptr = static_cast<std::uint32_t>(packed >> 32);
  const auto response_len = static_cast<std::uint32_t>(packed & 0xffffffffU);
  // Memory is fetched again because the guest may have grown it while executing, which can move
  // its base and change its size.
  memory = instance->memory_data("memory", &size);
  if (!memory || std::uint64_t{response_ptr} + response_len > size) {
    return fail("Failed to read response: out of bounds memory access");
  }
  // Tested before the copy, so an oversized answer costs the host no allocation.
  if (response_len > options.max_response) {
    return fail("Failed to read response: the response is " + std::to_string(response_len) +
                " bytes; an extension may answer with at most " + std::to_string(options.max_response));
  }
  // The copy has to precede the deallocation calls, after which the guest may reuse those bytes.
  std::string response(reinterpret_cast<const char*>(memory + response_ptr), response_len);

  // Failures here are the guest's own business.
  (void)instance->call("ext_deallocate", {request_ptr, request.size()}, &results, &error);
  (void)instance->call("ext_deallocate", {response_ptr, response_len}, &results, &error);
  return paths::unicode::to_utf8_lossy(response);
}

}  // namespace

// The command is the first array element and the arguments follow in order: command "add" with
// argument "x" gives ["add","x"].
std::string request_json(const std::string& command, const std::vector<std::string>& args) {
  std::string out = "[";
  append_json_string(out, command);
  for (const auto& a : args) {
    out += ',';
    append_json_string(out, a);
  }
  return out + "]";
}

// An error here means either that the run failed or that the extension itself said so; the two
// prefixes keep them apart.
Result<std::string> run_module(const std::filesystem::path& module_path, HostState& state,
                               const std::string& command, const std::vector<std::string>& args,
                               const RunOptions& options) {
  auto response = run_steps(module_path, state, command, args, options);
  if (!response) return fail("WASM Execution Failed: " + response.error());
  const auto parsed = nlohmann::json::parse(*response, nullptr, false);
  // A response that is not JSON, or is JSON but no object, is a success and is passed on. The
  // parsed value serves only for this check; the caller gets the text itself, not a re-serialised
  // form.
  if (parsed.is_object()) {
    auto status = parsed.find("status");
    // Only the exact string "error" counts; "Error" or a numeric status leaves the response a
    // success.
    if (status != parsed.end() && status->is_string() && status->get<std::string>() == "error") {
      auto message = parsed.find("message");
      if (message != parsed.end() && message->is_string()) {
        return fail("Extension exited with error: " + message->get<std::string>());
      }
      return fail("Extension exited with error: no message");
    }
  }
  return response;
}

}  // namespace tarv::extensions::wasm_runner
