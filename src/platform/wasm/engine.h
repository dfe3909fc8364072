// A WebAssembly host over wabt's interpreter, with no wabt type in its interface.
//
// This header is compiled both as C++17 (the wrapper itself, since wabt's headers need
// it) and as C++23 (its users), so it uses nothing newer than C++17.
//
// A Module is a compiled module (binary format, or text format translated first); it holds
// no runtime state and can be instantiated any number of times. An Instance is one store
// with one instantiated module and the host functions it imported; dropping it releases
// everything. Every instance runs under Limits: an instruction budget shared by all calls
// into it (the start function included), a wall-clock deadline counted from its creation,
// and one cap on what the module may allocate: its linear memory and its tables together,
// as declared and as grown. A declaration past the cap fails instantiation, a growth past
// it is refused as the format defines (-1), and a call that reaches a limit stops with a
// trap-like error and leaves the instance unusable; the process goes on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarv::wasm {

enum class ValType : std::uint8_t { I32, I64, F32, F64, Other };

struct Signature {
  std::vector<ValType> params;
  std::vector<ValType> results;
  bool operator==(const Signature& o) const { return params == o.params && results == o.results; }
  bool operator!=(const Signature& o) const { return !(*this == o); }
};

// "(i32, i32) -> (i64)"
std::string describe(const Signature& signature);

struct Limits {
  // Instructions an instance may execute over its whole life: at the interpreter's pace,
  // well inside the wall clock below.
  std::uint64_t fuel = 2'000'000'000ULL;
  // Time from instantiation after which any running call is stopped.
  std::chrono::milliseconds wall_clock{120'000};
  // The one cap, in 64 KiB pages (4096 = 256 MiB): linear memory and tables together.
  std::uint32_t max_memory_pages = 4096;
  // Bytes of the cap kept for what the embedding program allocates at the module's
  // request (a plug-in's blocks, a file the host reads for it).
  std::uint64_t reserved_bytes = 0;
};

// The bytes one table entry takes in the host.
std::size_t table_entry_bytes();

class Instance;

// Arguments and results travel as raw 64-bit cells: an i32 in the low 32 bits, an f32 or
// f64 as its bit pattern. A callback returns nothing to go on, or a text that traps the
// call with that text.
using HostCallback =
    std::function<std::optional<std::string>(Instance&, const std::uint64_t* args, std::uint64_t* results)>;

struct HostFunction {
  std::string module;
  std::string name;
  Signature signature;
  HostCallback callback;
};

class Module {
 public:
  // The bytes are a binary module when they start with "\0asm", else text format, which is
  // translated and validated first. On failure, gives null and sets *error to the reason.
  static std::unique_ptr<Module> compile(const std::uint8_t* data, std::size_t size, std::string* error);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit Module(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

enum class InstantiateFailure { Link, Start };

class Instance {
 public:
  // Links every import to the host function of the same module and name and signature
  // (anything else fails with kind Link), creates the memory within the page cap and runs
  // the start function, if any, under the limits (a trap there fails with kind Start).
  static std::unique_ptr<Instance> instantiate(const Module& module, std::vector<HostFunction> host,
                                               Limits limits, std::string* error,
                                               InstantiateFailure* kind = nullptr);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  enum class ExportKind { None, Func, Table, Memory, Global, Tag };
  ExportKind export_kind(const std::string& name) const;
  // The signature of an exported function; none when `name` is not a function export.
  std::optional<Signature> function_signature(const std::string& name) const;

  // Calls an exported function. Host callbacks may call back into the instance through
  // this (it runs on a fresh interpreter thread, under the same limits).
  bool call(const std::string& name, const std::vector<std::uint64_t>& args, std::vector<std::uint64_t>* results,
            std::string* error);

  // The current bytes of an exported memory (they move when the memory grows); null with
  // size 0 when there is no such export.
  std::uint8_t* memory_data(const std::string& name, std::uint64_t* size);

  // True once a call has stopped on a limit.
  bool limit_reached() const;

  struct Impl;

 private:
  explicit Instance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarv::wasm
