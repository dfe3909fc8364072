// The extension runtime next to native code, in one run: a guest's tight loop in the
// interpreter against the same loop compiled here, and a whole extension run deriving a
// PBKDF2-HMAC-SHA256 key with 100,000 rounds against the same derivation called directly.
#include <nettle/pbkdf2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "extensions/run.h"
#include "platform/wasm/engine.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace stdfs = std::filesystem;

constexpr std::uint32_t kIterations = 20'000'000;
// The key derivation's iteration count, passed alike to guest and native call; kRepeats is how
// often each measurement is taken.
constexpr std::uint32_t kRounds = 100'000;
constexpr int kRepeats = 3;

// The guest steps x = x * 1103515245 + 12345 modulo 2^32, starting from 1. The count is tested
// before each step, so n = 0 returns 1 and n = 1 returns 1103527590.
constexpr char kLoopModule[] = R"((module
  (func (export "spin") (param $n i32) (result i32) (local $x i32)
    (local.set $x (i32.const 1))
    (block $done (loop $next
      (br_if $done (i32.eqz (local.get $n)))
      (local.set $x (i32.add (i32.mul (local.get $x) (i32.const 1103515245)) (i32.const 12345)))
      (local.set $n (i32.sub (local.get $n) (i32.const 1)))
      (br $next)))
    (local.get $x))))";

// Must stay in step with the guest's "spin": same start value, constants and number of steps, or
// the result check in main fails. Unsigned arithmetic wraps at 32 bits just as the guest's i32
// does.
__attribute__((noinline)) std::uint32_t native_spin(std::uint32_t n) {
  asm volatile("" : "+r"(n));  // n unknown to the optimiser
  std::uint32_t x = 1;
  for (std::uint32_t i = n; i != 0; --i) {
    x = x * 1103515245u + 12345u;
    asm volatile("" : "+r"(x));  // one step per iteration, as the guest does
  }
  return x;
}

// Whatever the callable does is timed, set-up included, so work that should not count has to be
// done before the call.
template <class F>
double best_seconds(F f) {
  double best = 1e30;
  for (int i = 0; i < kRepeats; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const stdfs::path work = argv[1];
  using namespace tarv;

  std::string error;
  // The length leaves out the literal's closing NUL, which is not part of the module text.
  // Compiling here, once, keeps it out of the loop's time.
  auto module = wasm::Module::compile(reinterpret_cast<const std::uint8_t*>(kLoopModule), sizeof kLoopModule - 1, &error);
  if (!module) {
    std::fprintf(stderr, "compile failed: %s\n", error.c_str());
    return 1;
  }
  std::uint64_t guest_result = 0;
  const double guest_loop = best_seconds([&] {
    // Each repeat makes a fresh instance, so the guest figure covers instantiation as well as the
    // 20 million steps.
    auto inst = wasm::Instance::instantiate(*module, {}, {}, &error);
    std::vector<std::uint64_t> r;
    if (!inst || !inst->call("spin", {kIterations}, &r, &error)) {
      std::fprintf(stderr, "guest loop failed: %s\n", error.c_str());
      // best_seconds has no way to report a failure, so the lambda ends the process itself.
      std::exit(1);
    }
    guest_result = r.at(0);
  });
  std::uint32_t native_result = 0;
  const double native_loop = best_seconds([&] { native_result = native_spin(kIterations); });
  // Equal results show that both sides did the same work; using native_result here also keeps the
  // native call from being optimised away. The guest's value is 64 bits wide, so its upper half
  // must be zero to match.
  if (guest_result != native_result) {
    std::fprintf(stderr, "results differ: %llu vs %u\n", static_cast<unsigned long long>(guest_result), native_result);
    return 1;
  }

  // A data directory with the test back end installed (the text format is accepted).
  const stdfs::path extensions = work / "data" / "extensions";
  // The folder name matches the "tool" passed to run_extension below. Overwriting lets the
  // benchmark run again in the same FOLDER, where copy_file would otherwise throw on the existing
  // target.
  stdfs::create_directories(extensions / "tool");
  stdfs::copy_file(stdfs::path(TARV_SOURCE_DIR) / "tests/extensions/fixtures/tool.wat",
                   extensions / "tool" / "backend.wasm", stdfs::copy_options::overwrite_existing);
  std::string guest_key;
  const double guest_pbkdf2 = best_seconds([&] {
    auto got = extensions::run::run_extension(extensions, "tool", work, "pbkdf2",
                                              {"password", "salt", std::to_string(kRounds)});
    if (!got) {
      std::fprintf(stderr, "extension run failed: %s\n", got.error().c_str());
      std::exit(1);
    }
    // The first two characters of the output are not part of the key; what follows must be exactly
    // the 64 lowercase hex digits built below.
    guest_key = got->substr(2);
  });
  std::uint8_t key[32];
  const double native_pbkdf2 = best_seconds([&] {
    // The 8 and 4 are the lengths of "password" and "salt" without their closing NUL; they must
    // follow any change to those strings, as must the guest's arguments.
    pbkdf2_hmac_sha256(8, reinterpret_cast<const std::uint8_t*>("password"), kRounds, 4,
                       reinterpret_cast<const std::uint8_t*>("salt"), sizeof key, key);
  });
  std::string native_key;
  for (std::uint8_t b : key) {
    // Two digits and the closing NUL; %02x keeps a leading zero, so byte 10 becomes "0a".
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", b);
    native_key += hex;
  }
  if (guest_key != native_key) {
    std::fprintf(stderr, "keys differ: %s vs %s\n", guest_key.c_str(), native_key.c_str());
    return 1;
  }

  // Seconds to nanoseconds per step: 1 s over 20,000,000 iterations is 50 ns.
  const double loop_ns_guest = guest_loop * 1e9 / kIterations;
  const double loop_ns_native = native_loop * 1e9 / kIterations;
  std::printf("tight loop, %u iterations: interpreted %.3f s (%.2f ns/iteration), native %.4f s (%.3f ns/iteration)\n",
              kIterations, guest_loop, loop_ns_guest, native_loop, loop_ns_native);
  std::printf("PBKDF2-HMAC-SHA256, %u rounds: whole extension run %.1f ms, native call %.1f ms\n", kRounds,
              guest_pbkdf2 * 1e3, native_pbkdf2 * 1e3);
  // The ratios are guest time over native time, so 2 s against 0.02 s prints as 100x. The
  // "100,000" is plain text in the format and has to be changed along with kRounds.
  std::printf("wasm: tight loop %.0fx native, PBKDF2 100,000 rounds %.2fx native (loop %.2f vs %.3f ns/iteration; "
              "PBKDF2 %.1f vs %.1f ms)\n",
              guest_loop / native_loop, guest_pbkdf2 / native_pbkdf2, loop_ns_guest, loop_ns_native,
              guest_pbkdf2 * 1e3, native_pbkdf2 * 1e3);
  return 0;
}
