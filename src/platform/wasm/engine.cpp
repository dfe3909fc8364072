// Compiled as C++17: wabt's headers do not build under a newer standard.
#include "platform/wasm/engine.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "wabt/binary-reader.h"
#include "wabt/binary-writer.h"
#include "wabt/error-formatter.h"
#include "wabt/feature.h"
#include "wabt/interp/binary-reader-interp.h"
#include "wabt/interp/interp.h"
#include "wabt/ir.h"
#include "wabt/stream.h"
#include "wabt/validator.h"
#include "wabt/wast-lexer.h"
#include "wabt/wast-parser.h"

namespace wi = wabt::interp;

namespace {

// wabt runs a call to its end in one go. To stop a call between instructions the host
// needs the three thread steps that its own call path uses, which the library keeps
// private; naming a private member in an explicit instantiation is allowed, and this
// hands out pointers to exactly those three.
template <class Tag, typename Tag::type Member>
struct Expose {
  // Instantiating the template defines the `get` that the tag declares, so `get(PushValuesTag{})`
  // yields the member pointer without naming the private member at the place of use.
  friend typename Tag::type get(Tag) { return Member; }
};
// The friend declaration lets `get` be found through its argument's type. `type` has to match
// wabt's member exactly; if that signature changes, the instantiation below stops compiling.
struct PushValuesTag {
  using type = void (wi::Thread::*)(const wi::ValueTypes&, const wi::Values&);
  friend type get(PushValuesTag);
};
struct PopValuesTag {
  using type = void (wi::Thread::*)(const wi::ValueTypes&, wi::Values*);
  friend type get(PopValuesTag);
};
struct PushCallTag {
  using type = wi::RunResult (wi::Thread::*)(const wi::DefinedFunc&, wi::Trap::Ptr*);
  friend type get(PushCallTag);
};
template struct Expose<PushValuesTag, &wi::Thread::PushValues>;
template struct Expose<PopValuesTag, &wi::Thread::PopValues>;
template struct Expose<PushCallTag, &wi::Thread::PushCall>;

// Instructions run between two looks at the budget and the clock.
constexpr std::uint64_t kSlice = 10'000;

// Compiling and the store both take their features from here, so a module accepted by compile
// meets the same set when it is instantiated.
wabt::Features stock_features() { return wabt::Features{}; }

tarv::wasm::ValType to_val_type(wabt::Type t) {
  switch (t) {
    case wabt::Type::I32: return tarv::wasm::ValType::I32;
    case wabt::Type::I64: return tarv::wasm::ValType::I64;
    case wabt::Type::F32: return tarv::wasm::ValType::F32;
    case wabt::Type::F64: return tarv::wasm::ValType::F64;
    default: return tarv::wasm::ValType::Other;
  }
}

// Other has no way back: it becomes Any, for which to_cell gives 0 and from_cell an empty value.
wabt::Type to_wabt_type(tarv::wasm::ValType t) {
  switch (t) {
    case tarv::wasm::ValType::I32: return wabt::Type::I32;
    case tarv::wasm::ValType::I64: return wabt::Type::I64;
    case tarv::wasm::ValType::F32: return wabt::Type::F32;
    case tarv::wasm::ValType::F64: return wabt::Type::F64;
    default: return wabt::Type::Any;
  }
}

tarv::wasm::Signature to_signature(const wi::FuncType& type) {
  tarv::wasm::Signature s;
  for (auto t : type.params) s.params.push_back(to_val_type(t));
  for (auto t : type.results) s.results.push_back(to_val_type(t));
  return s;
}

// A cell carries a value of any of the four number types in 64 bits. An i32 is zero-extended, so
// -1 becomes 0x00000000ffffffff; an f32 lies as its bit pattern in the low half, so 1.0 becomes
// 0x3f800000, not the number 1.
std::uint64_t to_cell(const wi::Value& v, wabt::Type t) {
  switch (t) {
    case wabt::Type::I32: return v.Get<wi::u32>();
    case wabt::Type::I64: return v.Get<wi::u64>();
    case wabt::Type::F32: {
      float f = v.Get<wi::f32>();
      std::uint32_t bits;
      std::memcpy(&bits, &f, sizeof bits);
      return bits;
    }
    case wabt::Type::F64: {
      double d = v.Get<wi::f64>();
      std::uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      return bits;
    }
    default: return 0;
  }
}

// The inverse of to_cell. The 32-bit types read the low half and ignore the rest: 0x100000005 as
// an i32 is 5.
wi::Value from_cell(std::uint64_t cell, wabt::Type t) {
  switch (t) {
    case wabt::Type::I32: return wi::Value::Make(static_cast<wi::u32>(cell));
    case wabt::Type::I64: return wi::Value::Make(static_cast<wi::u64>(cell));
    case wabt::Type::F32: {
      auto bits = static_cast<std::uint32_t>(cell);
      float f;
      std::memcpy(&f, &bits, sizeof f);
      return wi::Value::Make(f);
    }
    case wabt::Type::F64: {
      double d;
      std::memcpy(&d, &cell, sizeof d);
      return wi::Value::Make(d);
    }
    default: return wi::Value{};
  }
}

// The result is never empty, so a failed compile has something to report even when wabt recorded
// no error.
std::string format_errors(const wabt::Errors& errors, wabt::Location::Type type) {
  std::string text = wabt::FormatErrorsToString(errors, type);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? std::string("invalid module") : text;
}

const char* val_type_name(tarv::wasm::ValType t) {
  switch (t) {
    case tarv::wasm::ValType::I32: return "i32";
    case tarv::wasm::ValType::I64: return "i64";
    case tarv::wasm::ValType::F32: return "f32";
    case tarv::wasm::ValType::F64: return "f64";
    default: return "other";
  }
}

}  // namespace

namespace tarv::wasm {

// Two parameters and no result read as "(i32, i64) -> ()".
std::string describe(const Signature& signature) {
  std::string out = "(";
  for (std::size_t i = 0; i < signature.params.size(); ++i) {
    if (i) out += ", ";
    out += val_type_name(signature.params[i]);
  }
  out += ") -> (";
  for (std::size_t i = 0; i < signature.results.size(); ++i) {
    if (i) out += ", ";
    out += val_type_name(signature.results[i]);
  }
  return out + ")";
}

// The parsed module, not yet tied to a store, so that several instances can be made from it.
struct Module::Impl {
  wi::ModuleDesc desc;
};

Module::Module(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Module::~Module() = default;

// Text input is parsed, validated and written out as binary, then takes the same path through
// ReadBinaryInterp as input that was binary from the start. On failure the result is null and
// *error holds the reason.
std::unique_ptr<Module> Module::compile(const std::uint8_t* data, std::size_t size, std::string* error) {
  wabt::Features features = stock_features();
  // Declared out here because `data` points into it until the binary reader is done.
  std::vector<std::uint8_t> translated;
  // The size is tested first so that memcmp does not read past a shorter input, which then counts
  // as text.
  const bool binary = size >= 4 && std::memcmp(data, "\0asm", 4) == 0;
  if (!binary) {
    wabt::Errors errors;
    auto lexer = wabt::WastLexer::CreateBufferLexer("module.wat", data, size, &errors);
    std::unique_ptr<wabt::Module> ir;
    wabt::WastParseOptions parse_options(features);
    if (wabt::Failed(wabt::ParseWatModule(lexer.get(), &ir, &errors, &parse_options))) {
      *error = format_errors(errors, wabt::Location::Type::Text);
      return nullptr;
    }
    wabt::ValidateOptions validate_options(features);
    if (wabt::Failed(wabt::ValidateModule(ir.get(), &errors, validate_options))) {
      *error = format_errors(errors, wabt::Location::Type::Text);
      return nullptr;
    }
    wabt::MemoryStream stream;
    wabt::WriteBinaryOptions write_options(features, true, false, false);
    if (wabt::Failed(wabt::WriteBinaryModule(&stream, ir.get(), write_options))) {
      *error = "the text-format module could not be translated";
      return nullptr;
    }
    translated = std::move(stream.output_buffer().data);
    data = translated.data();
    size = translated.size();
  }
  auto impl = std::make_unique<Impl>();
  wabt::Errors errors;
  wabt::ReadBinaryOptions read_options(features, nullptr, false, true, true);
  if (wabt::Failed(wi::ReadBinaryInterp("module.wasm", data, size, read_options, &errors, &impl->desc))) {
    *error = format_errors(errors, wabt::Location::Type::Binary);
    return nullptr;
  }
  return std::unique_ptr<Module>(new Module(std::move(impl)));
}

// Host memory taken by one table entry, the unit in which fit_to_cap charges tables.
std::size_t table_entry_bytes() { return sizeof(wi::Ref); }

namespace {

constexpr std::uint64_t kPageBytes = 65536;

// Caps the memories' and tables' maxima so that all of them together, grown to the full,
// stay within the limits' cap; memories get the room first. The refusal when what they
// declare at the start is already past it.
std::optional<std::string> fit_to_cap(wi::ModuleDesc& desc, const Limits& limits) {
  // Widened before multiplying: in 32 bits, 65536 pages of 65536 bytes would wrap to 0.
  const std::uint64_t cap = std::uint64_t{limits.max_memory_pages} * kPageBytes;
  // A reservation larger than the cap leaves a budget of 0 instead of wrapping round.
  const std::uint64_t budget = cap - std::min(cap, limits.reserved_bytes);
  const std::uint64_t entry = table_entry_bytes();
  std::uint64_t initial = 0;  // saturating: a declaration past the cap stops the sum
  for (const auto& memory : desc.memories) {
    const auto pages = memory.type.limits.initial;
    // Compared in pages, since a huge declared count times the page size could overflow and slip
    // under the budget.
    if (pages > budget / kPageBytes) {
      return "the module's memory starts at " + std::to_string(pages) + " pages; the host allows at most " +
             std::to_string(budget / kPageBytes);
    }
    initial += pages * kPageBytes;
  }
  // Clamping the count keeps the product from overflowing, and a count clamped to a nonzero cap
  // still overshoots the budget, as an entry takes more than one byte.
  for (const auto& table : desc.tables) initial += std::min<std::uint64_t>(table.type.limits.initial, cap) * entry;
  if (initial > budget) {
    std::uint64_t asked = 0;
    for (const auto& memory : desc.memories) asked += memory.type.limits.initial * kPageBytes;
    for (const auto& table : desc.tables) asked += table.type.limits.initial * entry;
    return "the module's memory and tables start at " + std::to_string(asked) + " bytes; the host allows at most " +
           std::to_string(budget);
  }
  std::uint64_t room = budget - initial;
  // Sets aside room for growth up to the maximum, whether or not it is ever used, so the maxima
  // together cannot exceed the budget. With a budget of 10 pages and one memory starting at 2,
  // room is 8: without a declared maximum it gets 10 and leaves nothing for tables; with a maximum
  // of 4 it keeps that and leaves 6 pages.
  const auto grow_within = [&room](wabt::Limits& l, std::uint64_t unit) {
    const std::uint64_t most = l.initial + room / unit;
    if (!l.has_max || l.max > most) {
      l.max = most;
      l.has_max = true;
    }
    room -= (l.max - l.initial) * unit;
  };
  for (auto& memory : desc.memories) grow_within(memory.type.limits, kPageBytes);
  for (auto& table : desc.tables) grow_within(table.type.limits, entry);
  return std::nullopt;
}

}  // namespace

// The limits cover the instance's whole life and not a single call: fuel_used adds up over calls,
// the deadline is set once in instantiate, and a limit_text once set makes run refuse whatever
// comes after.
struct Instance::Impl {
  Limits limits;
  std::chrono::steady_clock::time_point deadline;
  std::uint64_t fuel_used = 0;
  std::string limit_text;  // set once a limit stopped a call
  std::vector<HostFunction> host;
  // Set by the Instance constructor; host callbacks capture the Impl and need this to be handed
  // the Instance.
  Instance* self = nullptr;
  // Has to stay ahead of the references into it: members are destroyed in reverse order, so an
  // Impl dropped by a failed instantiate lets go of them before the store goes.
  std::unique_ptr<wi::Store> store;
  wi::Module::Ptr module;
  wi::Instance::Ptr instance;
  std::vector<wi::HostFunc::Ptr> host_funcs;

  // Position in the module's export list, or -1. Callers use the same position in
  // instance->exports(). The kind must match too, so a memory named `run` is not taken for a
  // function.
  int export_index(const std::string& name, wabt::ExternalKind kind) const {
    const auto& exports = module->export_types();
    for (std::size_t i = 0; i < exports.size(); ++i) {
      if (exports[i].name == name && exports[i].type->kind == kind) return static_cast<int>(i);
    }
    return -1;
  }

  // True, with *error filled, once a limit is passed. The first limit found is kept and repeated
  // from then on, so the reason does not change between calls; fuel is looked at before the clock.
  bool over_limit(std::string* error) {
    if (limit_text.empty()) {
      // Not a test for equality: a host function may call back into the instance, and the nested
      // call's slices can carry the sum past the budget.
      if (fuel_used >= limits.fuel) {
        limit_text = "the module ran past its budget of " + std::to_string(limits.fuel) + " instructions";
      } else if (std::chrono::steady_clock::now() >= deadline) {
        limit_text = "the module ran past its time limit of " + std::to_string(limits.wall_clock.count()) + " ms";
      }
    }
    if (limit_text.empty()) return false;
    *error = limit_text;
    return true;
  }

  // Runs `func` to its end on a fresh interpreter thread, a slice at a time.
  bool run(wi::Func::Ptr func, const wi::Values& params, wi::Values* results, std::string* error) {
    // Also stops a nested call from starting when its outer call has just used up the fuel or the
    // time.
    if (over_limit(error)) return false;
    wi::Trap::Ptr trap;
    // An export may be an imported host function passed on. It has no instructions to slice, so it
    // runs in one go and is charged no fuel itself.
    if (func->kind() != wi::ObjectKind::DefinedFunc) {
      if (wabt::Failed(func->Call(*store, params, *results, &trap))) {
        *error = trap ? trap->message() : std::string("host function failed");
        return false;
      }
      return true;
    }
    wi::DefinedFunc::Ptr defined = func.As<wi::DefinedFunc>();
    // Its own stacks let a nested call run while the outer thread stands in the middle of a host
    // call.
    wi::Thread thread(*store);
    (thread.*get(PushValuesTag{}))(defined->type().params, params);
    // Enters the function without running its instructions; the parameters had to be on the stack
    // before, as the callee finds its first locals there. Ok means there is more to run, so the
    // loop goes on until a return, a trap or an exception.
    wi::RunResult result = (thread.*get(PushCallTag{}))(*defined, &trap);
    while (result == wi::RunResult::Ok) {
      if (over_limit(error)) return false;
      // over_limit has just passed, so the difference is at least 1 and cannot wrap. A budget of
      // 25,000 gives slices of 10,000, 10,000 and 5,000.
      std::uint64_t slice = std::min<std::uint64_t>(kSlice, limits.fuel - fuel_used);
      try {
        result = thread.Run(static_cast<int>(slice), &trap);
      } catch (const std::bad_alloc&) {
        // Kept as a limit, so the instance, interrupted in the middle of an instruction, takes no
        // further calls.
        limit_text = "the module asked for more memory than the host could give";
        *error = limit_text;
        return false;
      }
      // Charged in full even when the function ended early in the slice: a call of a dozen
      // instructions costs 10,000 while that much is left.
      fuel_used += slice;
    }
    if (result == wi::RunResult::Trap) {
      // A limit reached inside a nested call surfaces here as that call's trap.
      if (!limit_text.empty()) {
        *error = limit_text;
      } else {
        *error = trap ? trap->message() : std::string("trap");
      }
      return false;
    }
    if (result == wi::RunResult::Exception) {
      *error = "uncaught exception";
      return false;
    }
    (thread.*get(PopValuesTag{}))(defined->type().results, results);
    return true;
  }
};

Instance::Instance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }

Instance::~Instance() {
  if (!impl_) return;
  // References first, then the store that owns the objects.
  impl_->instance.reset();
  impl_->host_funcs.clear();
  impl_->module.reset();
  impl_->store.reset();
}

// Fits the sizes to the cap, builds the module in its store, binds the imports, lets wabt allocate
// and fill memories and tables, and last runs the start function. On failure the result is null
// and *error is set; `kind`, which may be null, tells Link, before the module's code has run, from
// Start.
std::unique_ptr<Instance> Instance::instantiate(const Module& module, std::vector<HostFunction> host,
                                                Limits limits, std::string* error, InstantiateFailure* kind) {
  auto set_kind = [&](InstantiateFailure k) {
    if (kind) *kind = k;
  };
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  // Runs on between calls: with a wall_clock of 5000 ms, a call made 6 seconds from now is refused
  // before its first instruction.
  impl->deadline = std::chrono::steady_clock::now() + limits.wall_clock;
  impl->host = std::move(host);
  impl->store = std::make_unique<wi::Store>(stock_features());

  // A copy, because the maxima and the start list are changed below and the compiled module must
  // serve further instances unchanged.
  wi::ModuleDesc desc = module.impl().desc;
  // Has to come before wabt's instantiation, which allocates the declared starting sizes.
  if (auto refused = fit_to_cap(desc, limits)) {
    set_kind(InstantiateFailure::Link);
    *error = *refused;
    return nullptr;
  }
  // The start function runs below, under the limits, not inside wabt's instantiation.
  std::vector<wi::StartDesc> starts = std::move(desc.starts);
  // A moved-from vector need not be empty, and an entry left here would run without limits.
  desc.starts.clear();

  wi::Store& store = *impl->store;
  impl->module = wi::Module::New(store, std::move(desc));
  wi::RefVec imports;
  // The callbacks live in the store that the Impl owns, so a plain pointer is enough. It stays
  // valid when `impl` is moved into the Instance below, since the object itself stays put.
  Impl* raw = impl.get();
  for (const auto& import : impl->module->import_types()) {
    if (import.type->kind != wabt::ExternalKind::Func) {
      set_kind(InstantiateFailure::Link);
      *error = "unknown import \"" + import.module + "\".\"" + import.name + "\": the host offers only functions";
      return nullptr;
    }
    const auto& wanted = *wabt::cast<wi::FuncType>(import.type.get());
    // The size stands for "not found". The search runs to the end, so of two host functions with
    // the same names the last one is taken.
    std::size_t found = raw->host.size();
    for (std::size_t i = 0; i < raw->host.size(); ++i) {
      if (raw->host[i].module == import.module && raw->host[i].name == import.name) found = i;
    }
    if (found == raw->host.size()) {
      set_kind(InstantiateFailure::Link);
      *error = "unknown import \"" + import.module + "\".\"" + import.name + "\"";
      return nullptr;
    }
    const HostFunction& offered = raw->host[found];
    // The callback below indexes the host's signature by the module's parameter count, which stays
    // in range because the two are equal here.
    if (to_signature(wanted) != offered.signature) {
      set_kind(InstantiateFailure::Link);
      *error = "import \"" + import.module + "\".\"" + import.name + "\" is declared " +
               describe(to_signature(wanted)) + ", the host gives " + describe(offered.signature);
      return nullptr;
    }
    wi::FuncType type = wanted;
    auto callback = [raw, found](wi::Thread& thread, const wi::Values& params, wi::Values& results,
                                 wi::Trap::Ptr* out_trap) -> wabt::Result {
      const HostFunction& fn = raw->host[found];
      std::vector<std::uint64_t> args(params.size());
      for (std::size_t i = 0; i < params.size(); ++i) args[i] = to_cell(params[i], to_wabt_type(fn.signature.params[i]));
      // One cell more than there are results, so data() points at real storage even for a function
      // without any. The zeros are what the module gets for a result the callback leaves
      // unwritten.
      std::vector<std::uint64_t> out(fn.signature.results.size() + 1, 0);
      std::optional<std::string> trap = fn.callback(*raw->self, args.data(), out.data());
      // The text becomes a trap that ends the calling module code, and run hands it on as *error
      // unless a limit was reached.
      if (trap) {
        *out_trap = wi::Trap::New(thread.store(), *trap);
        return wabt::Result::Error;
      }
      for (std::size_t i = 0; i < results.size(); ++i) {
        results[i] = from_cell(out[i], to_wabt_type(fn.signature.results[i]));
      }
      return wabt::Result::Ok;
    };
    auto func = wi::HostFunc::New(store, type, callback);
    // wabt matches imports by position, so they are added in the order the module declares them.
    imports.push_back(func.ref());
    impl->host_funcs.push_back(func);
  }

  wi::Trap::Ptr trap;
  try {
    impl->instance = wi::Instance::Instantiate(store, impl->module.ref(), imports, &trap);
  } catch (const std::bad_alloc&) {
    set_kind(InstantiateFailure::Link);
    *error = "the module asked for more memory than the host could give";
    return nullptr;
  }
  // No exception but no instance either: for example, a data segment that reaches outside its
  // memory comes back as a trap.
  if (!impl->instance) {
    set_kind(InstantiateFailure::Link);
    *error = trap ? trap->message() : std::string("instantiation failed");
    return nullptr;
  }
  // Made before the start function runs because the constructor sets `self`, which a host function
  // called from there needs. `impl` is empty from here on.
  std::unique_ptr<Instance> out(new Instance(std::move(impl)));
  for (const auto& start : starts) {
    // Function indexes count the imported functions first, and so does funcs(), so the index needs
    // no shift.
    wi::Func::Ptr func = store.UnsafeGet<wi::Func>(out->impl_->instance->funcs()[start.func_index]);
    wi::Values results;
    if (!out->impl_->run(func, {}, &results, error)) {
      set_kind(InstantiateFailure::Start);
      return nullptr;
    }
  }
  return out;
}

// Looks the name up under any kind. Export names are unique within a module, so the first match is
// the one.
Instance::ExportKind Instance::export_kind(const std::string& name) const {
  for (const auto& e : impl_->module->export_types()) {
    if (e.name != name) continue;
    switch (e.type->kind) {
      case wabt::ExternalKind::Func: return ExportKind::Func;
      case wabt::ExternalKind::Table: return ExportKind::Table;
      case wabt::ExternalKind::Memory: return ExportKind::Memory;
      case wabt::ExternalKind::Global: return ExportKind::Global;
      case wabt::ExternalKind::Tag: return ExportKind::Tag;
    }
  }
  return ExportKind::None;
}

// None as well when the name is exported but is not a function.
std::optional<Signature> Instance::function_signature(const std::string& name) const {
  int i = impl_->export_index(name, wabt::ExternalKind::Func);
  if (i < 0) return std::nullopt;
  return to_signature(*wabt::cast<wi::FuncType>(impl_->module->export_types()[i].type.get()));
}

// Arguments and results travel as cells. Their number is checked but their types cannot be: a cell
// is read as whatever the parameter declares, so the caller has to encode it accordingly.
bool Instance::call(const std::string& name, const std::vector<std::uint64_t>& args,
                    std::vector<std::uint64_t>* results, std::string* error) {
  int i = impl_->export_index(name, wabt::ExternalKind::Func);
  if (i < 0) {
    *error = "no exported function named `" + name + "`";
    return false;
  }
  // UnsafeGet does not check the object's type; export_index has matched the kind already.
  wi::Func::Ptr func = impl_->store->UnsafeGet<wi::Func>(impl_->instance->exports()[i]);
  const wi::FuncType& type = func->type();
  // Needed before the loop, which indexes the parameter types by argument.
  if (args.size() != type.params.size()) {
    *error = "`" + name + "` takes " + std::to_string(type.params.size()) + " arguments, not " +
             std::to_string(args.size());
    return false;
  }
  wi::Values params;
  for (std::size_t k = 0; k < args.size(); ++k) params.push_back(from_cell(args[k], type.params[k]));
  wi::Values out;
  if (!impl_->run(func, params, &out, error)) return false;
  // Reached on success alone, so a failed call leaves the caller's earlier results as they were.
  results->clear();
  for (std::size_t k = 0; k < out.size() && k < type.results.size(); ++k) {
    results->push_back(to_cell(out[k], type.results[k]));
  }
  return true;
}

// Points straight into the module's memory, without a copy. Growing the memory can move it, so
// pointer and size have to be fetched again after any call that runs module code. A missing name
// gives null and size 0.
std::uint8_t* Instance::memory_data(const std::string& name, std::uint64_t* size) {
  *size = 0;
  int i = impl_->export_index(name, wabt::ExternalKind::Memory);
  if (i < 0) return nullptr;
  wi::Memory::Ptr memory = impl_->store->UnsafeGet<wi::Memory>(impl_->instance->exports()[i]);
  *size = memory->ByteSize();
  return memory->UnsafeData();
}

// Tells a stop by a limit, after which further calls are refused, from an ordinary trap, after
// which they are not. A budget used up exactly by a call that returned shows here only after the
// next call is tried.
bool Instance::limit_reached() const { return !impl_->limit_text.empty(); }

}  // namespace tarv::wasm
