// Compiled as C++17.
#include "platform/wasm/plugin.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace tarv::wasm {

namespace {

// Runs one exported action of a plug-in module and returns its output. call_plugin compiles the
// module, puts the input into a byte-capped block table, and gathers three groups of host
// functions: the block kernel, optional WASI, and the embedder's own. It then instantiates the
// module, checks the action's signature and calls it. The guest exchanges data by handle, and the
// kernel callbacks copy between blocks and guest memory. These callbacks share one CallState
// through a raw pointer, so that state has to outlive the instance.
class Blocks : public PluginBlocks {
 public:
  explicit Blocks(std::uint64_t max) : max_(max) {}

  std::optional<std::string> block(std::uint64_t handle) const override {
    auto it = blocks_.find(handle);
    if (it == blocks_.end()) return std::nullopt;
    return it->second;
  }
  std::string* get(std::uint64_t handle) {
    auto it = blocks_.find(handle);
    return it == blocks_.end() ? nullptr : &it->second;
  }
  // Compares with the room left instead of adding to used_, so a huge size cannot wrap around.
  // With max_ 100 and used_ 70, a size of 30 fits and 31 does not.
  bool fits(std::uint64_t size) const { return size <= max_ - std::min(max_, used_); }
  // 0 when the blocks would grow past the cap.
  std::uint64_t add(std::string bytes) {
    if (!fits(bytes.size())) return 0;
    used_ += bytes.size();
    // Handles count up from 1 and are not reused after remove, so a stale handle finds nothing,
    // and 0 stays free to mean failure.
    const std::uint64_t handle = next_++;
    blocks_.emplace(handle, std::move(bytes));
    return handle;
  }
  void remove(std::uint64_t handle) {
    auto it = blocks_.find(handle);
    if (it == blocks_.end()) return;
    used_ -= it->second.size();
    blocks_.erase(it);
  }

 private:
  std::uint64_t max_;
  std::uint64_t used_ = 0;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::string> blocks_;
};

struct CallState {
  explicit CallState(std::uint64_t max) : blocks(max) {}
  Blocks blocks;
  std::uint64_t input = 0;
  std::optional<std::string> output;
  std::optional<std::string> error;
};

// The callbacks keep a pointer to `state`, not a copy, so the caller must keep it alive and in
// place for as long as they can run.
std::vector<HostFunction> kernel(CallState& state) {
  CallState* s = &state;
  using Cells = const std::uint64_t*;
  std::vector<HostFunction> fns;
  auto add = [&](const char* name, Signature sig, HostCallback cb) {
    fns.push_back(HostFunction{kPluginKernelModule, name, std::move(sig), std::move(cb)});
  };
  const ValType I32 = ValType::I32, I64 = ValType::I64;

  add("input", {{}, {I64}}, [s](Instance&, Cells, std::uint64_t* r) -> std::optional<std::string> {
    r[0] = s->input;
    return std::nullopt;
  });
  add("block_new", {{I64}, {I64}}, [s](Instance&, Cells a, std::uint64_t* r) -> std::optional<std::string> {
    const std::uint64_t len = a[0];
    // The cap is checked before anything is allocated.
    r[0] = s->blocks.fits(len) ? s->blocks.add(std::string(static_cast<std::size_t>(len), '\0')) : 0;
    return std::nullopt;
  });
  add("block_length", {{I64}, {I64}}, [s](Instance&, Cells a, std::uint64_t* r) -> std::optional<std::string> {
    const std::string* b = s->blocks.get(a[0]);
    // An unknown handle gives all ones, because 0 is the length of a valid empty block.
    r[0] = b ? b->size() : ~0ULL;
    return std::nullopt;
  });
  // (handle, offset, guest pointer, length) -> 0, or 1 for a bad handle or range.
  auto copy = [s](bool to_guest) {
    return [s, to_guest](Instance& inst, Cells a, std::uint64_t* r) -> std::optional<std::string> {
      std::string* b = s->blocks.get(a[0]);
      const std::uint64_t offset = a[1];
      const auto ptr = static_cast<std::uint32_t>(a[2]), len = static_cast<std::uint32_t>(a[3]);
      std::uint64_t size = 0;
      std::uint8_t* memory = inst.memory_data("memory", &size);
      // The order matters: offset is tested against the block size first, so the subtraction after
      // it cannot wrap. For a 10-byte block, offset 8 leaves 2 bytes, so a length of 3 is refused.
      // The guest end is summed in 64 bits for the same reason.
      if (!b || !memory || offset > b->size() || len > b->size() - offset || std::uint64_t{ptr} + len > size) {
        r[0] = 1;
        return std::nullopt;
      }
      if (to_guest) {
        std::memcpy(memory + ptr, b->data() + offset, len);
      } else {
        std::memcpy(b->data() + offset, memory + ptr, len);
      }
      r[0] = 0;
      return std::nullopt;
    };
  };
  add("block_read", {{I64, I64, I32, I32}, {I32}}, copy(true));
  add("block_write", {{I64, I64, I32, I32}, {I32}}, copy(false));
  add("block_free", {{I64}, {}}, [s](Instance&, Cells a, std::uint64_t*) -> std::optional<std::string> {
    // The input block stays put, since `input` keeps handing out its handle for the whole call.
    if (a[0] != s->input) s->blocks.remove(a[0]);
    return std::nullopt;
  });
  auto set = [s](bool is_error) {
    return [s, is_error](Instance&, Cells a, std::uint64_t* r) -> std::optional<std::string> {
      // The bytes are copied out of the block, so the guest may free or rewrite it afterwards; a
      // later set replaces the earlier text.
      const std::string* b = s->blocks.get(a[0]);
      if (!b) {
        r[0] = 1;
        return std::nullopt;
      }
      (is_error ? s->error : s->output) = *b;
      r[0] = 0;
      return std::nullopt;
    };
  };
  add("output_set", {{I64}, {I32}}, set(false));
  add("error_set", {{I64}, {I32}}, set(true));
  return fns;
}

}  // namespace

bool call_plugin(const PluginDefinition& definition, const std::string& action, const std::string& input,
                 std::string* output, PluginFailure* failure, std::string* error) {
  auto failed = [&](PluginFailure kind, std::string text) {
    *failure = kind;
    *error = std::move(text);
    return false;
  };
  auto module = Module::compile(definition.module.data(), definition.module.size(), error);
  if (!module) return failed(PluginFailure::Instantiate, *error);

  // Declared before `wasi` and `instance`, and so destroyed after them: the callbacks held by the
  // instance point into it.
  CallState state(definition.max_block_bytes);
  state.input = state.blocks.add(input);
  if (state.input == 0) return failed(PluginFailure::Call, "the input is larger than the plug-in's block limit");

  std::vector<HostFunction> host = kernel(state);
  std::unique_ptr<WasiContext> wasi;
  if (definition.wasi) {
    wasi = WasiContext::create(definition.wasi_options, error);
    if (!wasi) return failed(PluginFailure::Instantiate, *error);
    for (auto& f : wasi->functions()) host.push_back(std::move(f));
  }
  for (const auto& added : definition.host_functions) {
    auto callback = added.callback;
    CallState* s = &state;
    host.push_back(HostFunction{kPluginHostModule, added.name, added.signature,
                                [callback, s](Instance&, const std::uint64_t* args,
                                              std::uint64_t* results) { return callback(s->blocks, args, results); }});
  }
  // The blocks take their share of the one cap on what the module may allocate.
  Limits limits = definition.limits;
  // Raises the reservation to cover the blocks but never lowers one the definition already set
  // higher.
  limits.reserved_bytes = std::max(limits.reserved_bytes, definition.max_block_bytes);
  auto instance = Instance::instantiate(*module, std::move(host), limits, error);
  if (!instance) return failed(PluginFailure::Instantiate, *error);

  auto signature = instance->function_signature(action);
  if (!signature) return failed(PluginFailure::Call, "the plug-in exports no function named `" + action + "`");
  const Signature wanted{{}, {ValType::I32}};
  // Checked before the call, so that results.at(0) below has its one i32 cell to read.
  if (*signature != wanted) {
    return failed(PluginFailure::Call, "`" + action + "` is " + describe(*signature) + ", where an action is " +
                                           describe(wanted));
  }
  std::vector<std::uint64_t> results;
  if (!instance->call(action, {}, &results, error)) return failed(PluginFailure::Call, *error);
  // The i32 sits in the low half of the cell and is read as signed: 0xFFFFFFFF becomes -1.
  const auto code = static_cast<std::int32_t>(results.at(0));
  if (code != 0) {
    // The return code alone decides failure. Text from error_set is used only with a nonzero code,
    // and any output set by then is dropped; on code 0 an action that set no output yields an
    // empty string.
    if (state.error) return failed(PluginFailure::Call, *state.error);
    return failed(PluginFailure::Call, "`" + action + "` returned " + std::to_string(code));
  }
  *output = state.output.value_or(std::string());
  return true;
}

}  // namespace tarv::wasm
