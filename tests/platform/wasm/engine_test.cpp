/*
 * Compiles small text-format guests, instantiates them and calls their exports, checking results,
 * error texts and failure kinds. One compiled Module can serve several instances; each Instance
 * gets its host functions and Limits when it is made, and a start function already runs under
 * those limits. Failures come back as null or false with a message in the caller's string. The
 * limits tried are fuel, wall clock and the cap that memory and tables share.
 */
#include "platform/wasm/engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

namespace tarv::wasm {
namespace {

// A failed compile is recorded with the engine's message and returned as null; the check does not
// end the calling test.
std::unique_ptr<Module> compile_text(std::string_view wat) {
  std::string error;
  auto m = Module::compile(reinterpret_cast<const std::uint8_t*>(wat.data()), wat.size(), &error);
  EXPECT_TRUE(m) << error;
  return m;
}

constexpr std::string_view kLoop = R"((module
  (func (export "spin") (loop $l (br $l)))
  (func (export "add") (param i32 i32) (result i32) (i32.add (local.get 0) (local.get 1)))))";

TEST(WasmEngine, CallsAnExportAndReportsItsSignature) {
  auto m = compile_text(kLoop);
  std::string error;
  auto inst = Instance::instantiate(*m, {}, {}, &error);
  ASSERT_TRUE(inst) << error;
  std::vector<std::uint64_t> results;
  // Arguments and results travel in 64-bit slots whatever their wasm type. Here 2 + 4294967295 is
  // 4294967297, which leaves 1 in 32 bits.
  ASSERT_TRUE(inst->call("add", {2, 0xffffffffu}, &results, &error)) << error;
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], 1u);  // i32 wraps
  auto sig = inst->function_signature("add");
  ASSERT_TRUE(sig);
  EXPECT_EQ(describe(*sig), "(i32, i32) -> (i32)");
  EXPECT_FALSE(inst->function_signature("nothing"));
}

// A guest that never ends is stopped by whichever limit comes first, and the process and
// later instances go on.
TEST(WasmEngine, ForeverLoopStopsAtEachLimit) {
  auto m = compile_text(kLoop);
  struct Case {
    const char* name;
    Limits limits;
    const char* expected;
  } cases[] = {
      {"fuel", {.fuel = 200'000}, "the module ran past its budget of 200000 instructions"},
      {"clock", {.wall_clock = std::chrono::milliseconds(50)}, "the module ran past its time limit of 50 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    // Each case needs its own instance, because one that has reached a limit refuses later calls,
    // even the harmless add.
    auto inst = Instance::instantiate(*m, {}, c.limits, &error);
    ASSERT_TRUE(inst) << error;
    std::vector<std::uint64_t> results;
    EXPECT_FALSE(inst->call("spin", {}, &results, &error));
    EXPECT_EQ(error, c.expected);
    EXPECT_TRUE(inst->limit_reached());
    // The instance stays stopped; a fresh one runs.
    EXPECT_FALSE(inst->call("add", {1, 2}, &results, &error));
    // The same Module is used again under default limits: the stop belongs to the instance, not to
    // the compiled code.
    auto next = Instance::instantiate(*m, {}, {}, &error);
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->call("add", {1, 2}, &results, &error));
  }
}

TEST(WasmEngine, StartFunctionRunsUnderTheLimits) {
  auto m = compile_text(R"((module (func $s (loop $l (br $l))) (start $s)))");
  std::string error;
  // The start function runs inside instantiate, so its endless loop shows up as a null instance
  // with kind Start, not as a failed call.
  InstantiateFailure kind{};
  auto inst = Instance::instantiate(*m, {}, {.fuel = 50'000}, &error, &kind);
  EXPECT_FALSE(inst);
  EXPECT_EQ(kind, InstantiateFailure::Start);
  EXPECT_EQ(error, "the module ran past its budget of 50000 instructions");
}

TEST(WasmEngine, HostFunctionsCallBackIntoTheGuest) {
  auto m = compile_text(R"((module
    (import "env" "twice" (func $twice (param i32) (result i32)))
    (func (export "inc") (param i32) (result i32) (i32.add (local.get 0) (i32.const 1)))
    (func (export "run") (param i32) (result i32) (call $twice (local.get 0)))
    (func (export "boom") (param i32) (result i32) unreachable)))");
  // The type lists parameters first, then results. The callback returns nullopt for success; a
  // string makes the guest's call fail with that text as its error.
  HostFunction twice{"env", "twice", {{ValType::I32}, {ValType::I32}},
                     [](Instance& inst, const std::uint64_t* args, std::uint64_t* results)
                         -> std::optional<std::string> {
                       std::vector<std::uint64_t> r;
                       std::string err;
                       // Calls back into the instance whose "run" is still in progress. The first
                       // answer feeds the second call, so 40 becomes 41 and then 42.
                       if (!inst.call("inc", {args[0]}, &r, &err)) return err;
                       if (!inst.call("inc", {r[0]}, &r, &err)) return err;
                       // Reached with 98, which two increments take to 100; the test uses it to
                       // see a host error pass out through the guest.
                       if (r[0] == 100) return std::string("host says no");
                       results[0] = r[0];
                       return std::nullopt;
                     }};
  std::string error;
  auto inst = Instance::instantiate(*m, {twice}, {}, &error);
  ASSERT_TRUE(inst) << error;
  std::vector<std::uint64_t> results;
  ASSERT_TRUE(inst->call("run", {40}, &results, &error)) << error;
  EXPECT_EQ(results.at(0), 42u);
  EXPECT_FALSE(inst->call("run", {98}, &results, &error));
  EXPECT_EQ(error, "host says no");
  EXPECT_FALSE(inst->call("boom", {0}, &results, &error));
  // Only one word of the trap message is looked for, so the rest of its wording may change.
  EXPECT_NE(error.find("unreachable"), std::string::npos) << error;
}

TEST(WasmEngine, LinkFailuresNameTheImport) {
  struct Case {
    const char* wat;
    const char* expected;
  } cases[] = {
      {R"((module (import "env" "nope" (func))))", "unknown import \"env\".\"nope\""},
      {R"((module (import "env" "f" (func (param i64)))))",
       "import \"env\".\"f\" is declared (i64) -> (), the host gives (i32) -> ()"},
      {R"((module (import "env" "m" (memory 1))))",
       "unknown import \"env\".\"m\": the host offers only functions"},
  };
  // Offered to all three guests, but only the second imports this name, and there the i64
  // parameter does not match the i32 given here.
  HostFunction f{"env", "f", {{ValType::I32}, {}},
                 [](Instance&, const std::uint64_t*, std::uint64_t*) -> std::optional<std::string> {
                   return std::nullopt;
                 }};
  for (const auto& c : cases) {
    auto m = compile_text(c.wat);
    ASSERT_TRUE(m);
    std::string error;
    InstantiateFailure kind{};
    EXPECT_FALSE(Instance::instantiate(*m, {f}, {}, &error, &kind));
    EXPECT_EQ(kind, InstantiateFailure::Link);
    EXPECT_EQ(error, c.expected);
  }
}

TEST(WasmEngine, MemoryIsCappedAtDeclarationAndGrowth) {
  auto m = compile_text(R"((module (memory (export "memory") 2)
    (func (export "grow") (param i32) (result i32) (memory.grow (local.get 0)))))");
  std::string error;
  auto inst = Instance::instantiate(*m, {}, {.max_memory_pages = 4}, &error);
  ASSERT_TRUE(inst) << error;
  std::uint64_t size = 0;
  // The size comes back in bytes, not pages.
  ASSERT_TRUE(inst->memory_data("memory", &size));
  EXPECT_EQ(size, 2u * 65536);
  std::vector<std::uint64_t> r;
  // A refused growth is no trap: the call succeeds and the guest receives -1. 2 + 3 pages would
  // pass the cap of 4, while 2 + 2 just fit and return the old size, 2.
  ASSERT_TRUE(inst->call("grow", {3}, &r, &error));
  EXPECT_EQ(r.at(0), 0xffffffffu);  // -1: refused
  ASSERT_TRUE(inst->call("grow", {2}, &r, &error));
  EXPECT_EQ(r.at(0), 2u);
  // When the declared minimum is already above the cap, no instance is made at all.
  EXPECT_FALSE(Instance::instantiate(*m, {}, {.max_memory_pages = 1}, &error));
  EXPECT_EQ(error, "the module's memory starts at 2 pages; the host allows at most 1");
}

// Linear memory and tables count against one cap, at declaration and at growth; asking
// for more is a clear error or a refused growth, never the end of the process.
TEST(WasmEngine, MemoryAndTablesShareOneCap) {
  const Limits four_pages{.max_memory_pages = 4};  // 256 KiB in all
  // A table entry counts as 8 bytes. In the last row 16384 entries are 131072 bytes, which with 3
  // memory pages (196608) make 327680, above the 262144 of four pages.
  const struct {
    const char* wat;
    Limits limits;
    const char* expected;
  } refused[] = {
      {"(module (table 2147483648 funcref))", {},
       "the module's memory and tables start at 17179869184 bytes; the host allows at most 268435456"},
      {"(module (table 100000000 funcref))", {},
       "the module's memory and tables start at 800000000 bytes; the host allows at most 268435456"},
      {"(module (memory 3) (table 16384 funcref))", four_pages,
       "the module's memory and tables start at 327680 bytes; the host allows at most 262144"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.wat);
    auto m = compile_text(c.wat);
    ASSERT_TRUE(m);
    std::string error;
    InstantiateFailure kind{};
    EXPECT_FALSE(Instance::instantiate(*m, {}, c.limits, &error, &kind));
    EXPECT_EQ(kind, InstantiateFailure::Link);
    EXPECT_EQ(error, c.expected);
  }

  // Starts at half the cap: one page of memory, and 8192 table entries of 8 bytes, which is
  // another 65536 bytes.
  auto m = compile_text(R"((module (memory (export "memory") 1) (table $t 8192 funcref)
    (func (export "grow_table") (param i32) (result i32) (table.grow $t (ref.null func) (local.get 0)))
    (func (export "grow_memory") (param i32) (result i32) (memory.grow (local.get 0)))))");
  ASSERT_TRUE(m);
  std::string error;
  auto inst = Instance::instantiate(*m, {}, four_pages, &error);
  ASSERT_TRUE(inst) << error;
  // The -1 of a refused growth as an i32 appears in its 64-bit slot without sign extension.
  const std::uint64_t refused_growth = 0xffffffffu;
  const struct {
    const char* fn;
    std::uint64_t by;
    std::uint64_t expected;
  } steps[] = {
      {"grow_table", 0x7fffffff, refused_growth},  // 16 GiB of entries
      {"grow_table", 0xffffffff, refused_growth},
      {"grow_memory", 3, refused_growth},  // 4 pages of memory beside 1 page of table
      {"grow_memory", 2, 1},
      {"grow_table", 1, refused_growth},  // the cap is full
      {"grow_memory", 1, refused_growth},
  };
  // The order matters, since all steps share one instance. Growing memory by 2 returns the old
  // size 1 and leaves 3 pages, which with the table's one page fill the cap; after that even a
  // single entry is refused.
  for (const auto& step : steps) {
    std::vector<std::uint64_t> r;
    ASSERT_TRUE(inst->call(step.fn, {step.by}, &r, &error)) << step.fn << " " << error;
    EXPECT_EQ(r.at(0), step.expected) << step.fn << " " << step.by;
  }
}

TEST(WasmEngine, CompileRefusesBadInput) {
  // The explicit length 5 keeps the bytes behind the leading NUL; measured as a C string, that
  // literal would be empty.
  for (std::string_view bad : {std::string_view("(module (func (i32.add)))"), std::string_view("\0asm\x02", 5),
                               std::string_view("not wasm at all")}) {
    std::string error;
    EXPECT_FALSE(Module::compile(reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size(), &error));
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace tarv::wasm
