// The plug-in framework and its WASI subset, with small text-format guests.
#include "platform/wasm/plugin.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tarv::wasm {
namespace {

// The module is given as text-format source, copied into the definition, so the view need not
// outlive this call.
PluginDefinition definition(std::string_view wat) {
  PluginDefinition d;
  d.module.assign(wat.begin(), wat.end());
  return d;
}

// Holds the output in text when ok is true and the error message otherwise; failure has a meaning
// only when ok is false.
struct Outcome {
  bool ok;
  std::string text;
  PluginFailure failure;
};

Outcome call(const PluginDefinition& d, const std::string& action, const std::string& input = "") {
  std::string output, error;
  PluginFailure failure{};
  const bool ok = call_plugin(d, action, input, &output, &failure, &error);
  return {ok, ok ? output : error, failure};
}

// chatter stores one buffer descriptor at address 0 (pointer 100, length 10), writes it five times
// to descriptor 1 and returns the count that fd_write left at address 8. In quit, the constant
// after the exit call only satisfies the declared result type.
constexpr std::string_view kStreams = R"((module
  (import "wasi_snapshot_preview1" "fd_write" (func $write (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "proc_exit" (func $exit (param i32)))
  (memory (export "memory") 1)
  (data (i32.const 100) "0123456789")
  (func (export "chatter") (result i32)
    (local $i i32)
    (i32.store (i32.const 0) (i32.const 100))
    (i32.store (i32.const 4) (i32.const 10))
    (block $done (loop $again
      (br_if $done (i32.ge_u (local.get $i) (i32.const 5)))
      (drop (call $write (i32.const 1) (i32.const 0) (i32.const 1) (i32.const 8)))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br $again)))
    (i32.load (i32.const 8)))
  (func (export "bad_fd") (result i32) (call $write (i32.const 9) (i32.const 0) (i32.const 1) (i32.const 8)))
  (func (export "quit") (result i32) (call $exit (i32.const 3)) (i32.const 0))))";

TEST(Plugin, StandardOutputGoesToTheSinkWithinItsBound) {
  PluginDefinition d = definition(kStreams);
  std::string seen;
  d.wasi_options.stream_sink = [&](int fd, std::string_view bytes) {
    EXPECT_EQ(fd, 1);
    seen += bytes;
  };
  // Five writes offer 50 bytes, so the bound falls in the middle of the third. The guest is not
  // told: its last write still reports all 10 bytes.
  d.wasi_options.max_stream_bytes = 25;
  auto got = call(d, "chatter");
  // The action returns the last nwritten (10) as its code: a failure carrying that number.
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.text, "`chatter` returned 10");
  EXPECT_EQ(seen, "0123456789012345678901234");  // 25 of 50 bytes kept
}

TEST(Plugin, WasiErrorsAndExit) {
  PluginDefinition d = definition(kStreams);
  // The guest returns the error number of fd_write as its own code, and a code other than 0 makes
  // the action fail.
  EXPECT_EQ(call(d, "bad_fd").text, "`bad_fd` returned 8");  // badf
  auto quit = call(d, "quit");
  EXPECT_FALSE(quit.ok);
  EXPECT_EQ(quit.failure, PluginFailure::Call);
  // An exit ends the call with its own message, so it is not mistaken for an action that returned
  // 3.
  EXPECT_EQ(quit.text, "the module exited with code 3");
}

TEST(Plugin, WithoutWasiItsImportsDoNotLink) {
  PluginDefinition d = definition(kStreams);
  // The module still imports the WASI functions, so it fails while linking, before guest code
  // runs, and the error names the first import.
  d.wasi = false;
  auto got = call(d, "chatter");
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.failure, PluginFailure::Instantiate);
  EXPECT_EQ(got.text, "unknown import \"wasi_snapshot_preview1\".\"fd_write\"");
}

// Each guest turns the answer of a host function into its return code, so a refusal can be read
// from the error text. Blocks are named by i64 handles, and block_new answers 0 when it refuses.
constexpr std::string_view kBlocks = R"((module
  (import "tarv_plugin" "input" (func $input (result i64)))
  (import "tarv_plugin" "block_new" (func $new (param i64) (result i64)))
  (import "tarv_plugin" "block_length" (func $length (param i64) (result i64)))
  (import "tarv_plugin" "block_read" (func $read (param i64 i64 i32 i32) (result i32)))
  (import "tarv_plugin" "block_free" (func $free (param i64)))
  (import "tarv_plugin" "output_set" (func $output (param i64) (result i32)))
  (memory (export "memory") 1)
  (func (export "big") (result i32) (i64.eqz (call $new (i64.const 1000))))  ;; 1 when refused
  (func (export "length_of_bad") (result i32) (i32.wrap_i64 (call $length (i64.const 77))))
  (func (export "read_past_end") (result i32) (call $read (call $input) (i64.const 2) (i32.const 0) (i32.const 10)))
  (func (export "read_past_memory") (result i32) (call $read (call $input) (i64.const 0) (i32.const 65535) (i32.const 3)))
  (func (export "free_input_then_echo") (result i32)
    (call $free (call $input))
    (drop (call $output (call $input)))
    (i32.const 0))))";

TEST(Plugin, BlocksAreBoundedAndChecked) {
  PluginDefinition d = definition(kBlocks);
  d.max_block_bytes = 500;
  EXPECT_EQ(call(d, "big", "abc").text, "`big` returned 1");  // 3 + 1000 bytes pass the 500-byte limit
  PluginDefinition roomy = definition(kBlocks);
  roomy.max_block_bytes = 2000;
  // Now 1003 bytes fit into 2000: the handle is not 0, so eqz gives 0 and the action succeeds.
  EXPECT_TRUE(call(roomy, "big", "abc").ok);
  EXPECT_EQ(call(d, "length_of_bad", "abc").text, "`length_of_bad` returned -1");
  // Offset 2 plus 10 bytes runs past the 4-byte input; in the next check 65535 + 3 runs past the
  // single page of 65536 bytes. Both are answered with code 1, not with a trap.
  EXPECT_EQ(call(d, "read_past_end", "abcd").text, "`read_past_end` returned 1");
  EXPECT_EQ(call(d, "read_past_memory", "abcd").text, "`read_past_memory` returned 1");
  auto echo = call(d, "free_input_then_echo", "kept");
  ASSERT_TRUE(echo.ok) << echo.text;
  EXPECT_EQ(echo.text, "kept");  // the input block cannot be dropped
  // The input counts against the limit by itself: 600 bytes exceed 500, and the error is the
  // host's own instead of a guest code.
  auto too_big = call(d, "big", std::string(600, 'x'));
  EXPECT_FALSE(too_big.ok);
  EXPECT_EQ(too_big.text, "the input is larger than the plug-in's block limit");
}

}  // namespace
}  // namespace tarv::wasm
