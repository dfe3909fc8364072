// The peak memory of one plug-in run whose module asks for all it can: a table of 64 MiB
// of entries at its start, then its memory grown and blocks made until each is refused,
// every byte of them touched. Beside it, in the same run, an empty module's run, and the
// time a guest loop takes to spend the default instruction budget. Each run is a child
// process of its own, so its peak is its alone.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/wasm/plugin.h"

namespace {

using tarv::wasm::call_plugin;
using tarv::wasm::PluginDefinition;
using tarv::wasm::PluginFailure;

constexpr char kGreedy[] = R"((module
  (import "tarv_plugin" "block_new" (func $block_new (param i64) (result i64)))
  (memory (export "memory") 0)
  (table $t 8388608 funcref)
  (func (export "run") (result i32) (local $n i32) (local $b i64) (local $got i32)
    ;; memory: the largest growth it is given, halving on each refusal
    (local.set $n (i32.const 65536))
    (block $done (loop $more
      (br_if $done (i32.eqz (local.get $n)))
      (if (i32.eq (memory.grow (local.get $n)) (i32.const -1))
        (then (local.set $n (i32.shr_u (local.get $n) (i32.const 1))))
        (else (local.set $got (i32.add (local.get $got) (local.get $n)))))
      (br $more)))
    ;; the table too
    (local.set $n (i32.const 268435456))
    (block $done (loop $more
      (br_if $done (i32.eqz (local.get $n)))
      (if (i32.eq (table.grow $t (ref.null func) (local.get $n)) (i32.const -1))
        (then (local.set $n (i32.shr_u (local.get $n) (i32.const 1)))))
      (br $more)))
    ;; blocks: from 4 GiB down
    (local.set $b (i64.const 4294967296))
    (block $done (loop $more
      (br_if $done (i64.eqz (local.get $b)))
      (if (i64.eqz (call $block_new (local.get $b)))
        (then (local.set $b (i64.shr_u (local.get $b) (i64.const 1)))))
      (br $more)))
    ;; every page of the memory written once
    (local.set $n (i32.const 0))
    (block $done (loop $more
      (br_if $done (i32.ge_u (local.get $n) (local.get $got)))
      (i32.store (i32.mul (local.get $n) (i32.const 65536)) (i32.const 1))
      (local.set $n (i32.add (local.get $n) (i32.const 1)))
      (br $more)))
    (i32.const 0)))
)";

constexpr char kEmpty[] = R"((module (memory (export "memory") 1) (func (export "run") (result i32) (i32.const 0))))";

constexpr char kSpin[] = R"((module (func (export "run") (result i32) (loop $l (br $l)) (i32.const 0))))";

struct Run {
  bool ok = false;
  std::string text;
  long peak_kib = 0;
  double seconds = 0;
};

// One call in a child process: its outcome's first line and its peak resident size.
Run run_in_child(const char* wat) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    PluginDefinition d;
    d.module.assign(wat, wat + std::char_traits<char>::length(wat));
    d.wasi = false;
    std::string output, error;
    PluginFailure failure{};
    const bool ok = call_plugin(d, "run", "", &output, &failure, &error);
    const std::string line = (ok ? "ok " : "failed ") + (ok ? output : error);
    (void)!::write(fds[1], line.data(), line.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  Run r;
  char buffer[512];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) r.text.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  r.peak_kib = usage.ru_maxrss;
  return r;
}

}  // namespace

int main() {
  const tarv::wasm::Limits limits;
  const double cap_mib = limits.max_memory_pages / 16.0;
  const Run empty = run_in_child(kEmpty);
  const Run greedy = run_in_child(kGreedy);
  const Run spin = run_in_child(kSpin);
  for (const auto* r : {&empty, &greedy, &spin})
    if (!r->ok) {
      std::fprintf(stderr, "a run ended abnormally: %s\n", r->text.c_str());
      return 1;
    }
  std::printf("empty module: %s, peak %.1f MiB\n", empty.text.c_str(), empty.peak_kib / 1024.0);
  std::printf("largest memory, table and blocks: %s, peak %.1f MiB\n", greedy.text.c_str(), greedy.peak_kib / 1024.0);
  std::printf("default budget of %llu instructions: %s after %.1f s (wall clock %lld s)\n",
              static_cast<unsigned long long>(limits.fuel), spin.text.c_str(), spin.seconds,
              static_cast<long long>(limits.wall_clock.count() / 1000));
  const double over = (greedy.peak_kib - empty.peak_kib) / 1024.0;
  std::printf("wasm-limits: %.1f MiB peak for the largest asks (empty module %.1f MiB; %.1f MiB over it, "
              "aim %.0f MiB cap + 32 MiB)\n",
              greedy.peak_kib / 1024.0, empty.peak_kib / 1024.0, over, cap_mib);
  return greedy.peak_kib / 1024.0 <= cap_mib + 32 + empty.peak_kib / 1024.0 ? 0 : 2;
}
