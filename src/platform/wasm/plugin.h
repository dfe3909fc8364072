// The plug-in framework: one WebAssembly module called through one exported action, with
// its input and output passed as memory blocks the host keeps, named by 64-bit handles.
// docs/plugin-abi.md describes what a guest sees. A plug-in is built anew for each call
// and dropped after it; nothing survives between calls.
//
// C++17, like the rest of this folder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/wasm/engine.h"
#include "platform/wasm/wasi.h"

namespace tarv::wasm {

// The framework's own functions live in this module; functions the embedding program adds
// live in kPluginHostModule.
inline constexpr char kPluginKernelModule[] = "tarv_plugin";
inline constexpr char kPluginHostModule[] = "env";
// The framework's name, as it appears in its error texts.
inline constexpr char kPluginFrameworkName[] = "tarv-plugin";

class PluginBlocks;

// A function the embedding program adds. It may read blocks through `blocks`.
struct PluginHostFunction {
  std::string name;
  Signature signature;
  std::function<std::optional<std::string>(PluginBlocks& blocks, const std::uint64_t* args, std::uint64_t* results)>
      callback;
};

struct PluginDefinition {
  std::vector<std::uint8_t> module;  // binary or text format
  bool wasi = true;
  WasiOptions wasi_options;  // the folder mappings among them
  std::vector<PluginHostFunction> host_functions;
  Limits limits;
  // All blocks of one call together, the input included: a share of the limits' one cap,
  // which leaves the rest to the module's memory and tables.
  std::uint64_t max_block_bytes = 64ULL << 20;
};

// The bytes of one block; none for a handle that names no block.
class PluginBlocks {
 public:
  virtual ~PluginBlocks() = default;
  virtual std::optional<std::string> block(std::uint64_t handle) const = 0;
};

enum class PluginFailure { Instantiate, Call };

// Instantiates the plug-in, calls the export `action` with `input`, and gives its output.
// On failure, sets *failure and *error to the reason.
bool call_plugin(const PluginDefinition& definition, const std::string& action, const std::string& input,
                 std::string* output, PluginFailure* failure, std::string* error);

}  // namespace tarv::wasm
