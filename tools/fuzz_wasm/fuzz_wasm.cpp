// libFuzzer entry for what a downloaded extension hands the WebAssembly host. The first
// byte picks the reader: even, the rest is a module, run as a plug-in under small limits
// (whatever it asks for, the run ends with an answer or an error within them, and the
// process goes on); odd, the rest drives the back-end host functions with guest pointers,
// lengths and out slots of its choosing against a fixed module (no call reaches outside
// the module's memory or the scratch space, and each answers 0, 1 or 2).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "extensions/host_functions.h"
#include "platform/wasm/plugin.h"

namespace {

namespace fs = std::filesystem;
using namespace tarv;

const fs::path& scratch() {
  static const fs::path root = [] {
    std::string pattern = (fs::temp_directory_path() / "tarv-fuzz-wasm-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    fs::create_directories(fs::path(pattern) / "space");
    return fs::path(pattern);
  }();
  return root;
}

wasm::Limits small_limits() {
  wasm::Limits limits;
  limits.fuel = 200'000;
  limits.wall_clock = std::chrono::milliseconds(2000);
  limits.max_memory_pages = 64;  // 4 MiB
  return limits;
}

void plugin(const std::uint8_t* data, std::size_t size, bool wasi) {
  wasm::PluginDefinition d;
  d.module.assign(data, data + size);
  d.wasi = wasi;
  d.limits = small_limits();
  d.max_block_bytes = 1 << 20;
  std::string output, error;
  wasm::PluginFailure failure{};
  if (!wasm::call_plugin(d, "run", "input", &output, &failure, &error) && error.empty()) __builtin_trap();
}

// A guest whose `ext_allocate` answers the address the input chose last.
constexpr char kGuest[] = R"((module
  (memory (export "memory") 1)
  (global $next (mut i32) (i32.const 0))
  (func (export "ext_allocate") (param i32) (result i32) (global.get $next))
  (func (export "set_next") (param i32) (global.set $next (local.get 0)))))";

std::uint32_t take32(const std::uint8_t*& p, const std::uint8_t* end) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4 && p < end; ++i) v |= std::uint32_t{*p++} << (8 * i);
  return v;
}

void host_calls(const std::uint8_t* data, std::size_t size) {
  static const std::unique_ptr<wasm::Module> module = [] {
    std::string error;
    auto m = wasm::Module::compile(reinterpret_cast<const std::uint8_t*>(kGuest), sizeof kGuest - 1, &error);
    if (!m) std::abort();
    return m;
  }();
  std::string error;
  auto instance = wasm::Instance::instantiate(*module, {}, small_limits(), &error);
  if (!instance) std::abort();
  extensions::ExtensionAccess access;
  access.base_directory = scratch() / "space";
  access.allowed_roots.push_back(scratch() / "space");
  extensions::HostState state(access, scratch() / "locks", std::chrono::milliseconds(50));
  state.bounds.max_file_read = 1 << 16;
  state.bounds.max_random_bytes = 1 << 12;
  state.log_sink = [](int, std::string_view) {};
  state.instance = instance.get();
  state.exports_bound = true;
  auto functions = extensions::wasm_runner::host_functions(state);

  // The first 256 bytes seed the guest's memory (the texts the calls point at).
  std::uint64_t memory_size = 0;
  std::uint8_t* memory = instance->memory_data("memory", &memory_size);
  const std::size_t seed = std::min<std::size_t>(size, 256);
  std::memcpy(memory, data, seed);
  const std::uint8_t* p = data + seed;
  const std::uint8_t* end = data + size;
  for (int calls = 0; p < end && calls < 64; ++calls) {
    auto& fn = functions[*p++ % functions.size()];
    std::vector<std::uint64_t> results;
    if (!instance->call("set_next", {take32(p, end)}, &results, &error)) return;
    std::uint64_t args[8] = {};
    for (std::size_t i = 0; i < fn.signature.params.size() && i < 8; ++i) args[i] = take32(p, end);
    if (fn.name == "host_crypto_pbkdf2_sha256") args[4] %= 2000;  // rounds: the bound is tested elsewhere
    std::uint64_t out[2] = {~0ULL, 0};
    const auto trap = fn.callback(*instance, args, out);
    if (trap) continue;
    if (!fn.signature.results.empty() && fn.signature.results[0] == wasm::ValType::I32 && out[0] > 2) __builtin_trap();
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(scratch(), ec)) {
    const auto name = entry.path().filename();
    if (name != "space" && name != "locks") __builtin_trap();  // nothing beside the allowed place
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    plugin(data + 1, size - 1, (data[0] & 2) != 0);
  } else {
    host_calls(data + 1, size - 1);
  }
  return 0;
}
