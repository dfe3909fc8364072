// Replays an editing trace with the Yjs-format engine, one transaction per trace
// transaction at UTF-16 positions (the traces are BMP-only), then loads the final state
// into a fresh document. Prints one JSON line: best replay and load times of several runs,
// the encoded state's size, whether the text matched, and the process's peak RSS.
//   bench_crdt_trace TRACE.json.gz STATE_OUT [--hold STATE]
// With --hold it only loads STATE and reports the peak RSS of holding that document.
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/yjs/doc.h"

namespace {

using Clock = std::chrono::steady_clock;
using tarv::yjs::Bytes;

struct Patch {
  uint32_t pos, del;
  std::string ins;
};

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

std::string gunzip(const char* path) {
  gzFile f = gzopen(path, "rb");
  if (!f) return {};
  std::string out;
  char buf[1 << 16];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

Bytes read_bytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

int hold(const char* state_path) {
  const Bytes state = read_bytes(state_path);
  tarv::yjs::Doc doc(2);
  auto text = doc.get_text("content");
  if (!doc.apply_update(state)) return 1;
  std::printf("{\"peak_rss_mb\":%.1f,\"chars\":%zu}\n", peak_rss_kb() / 1024.0, text.to_string().size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[2]) == "--hold") return hold(argv[3]);
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_crdt_trace TRACE.json.gz STATE_OUT [--hold STATE]\n");
    return 2;
  }
  std::vector<std::vector<Patch>> txns;
  std::string expected;
  {
    const auto trace = nlohmann::json::parse(gunzip(argv[1]), nullptr, false);
    if (trace.is_discarded()) {
      std::fprintf(stderr, "cannot read %s\n", argv[1]);
      return 1;
    }
    for (const auto& t : trace["txns"]) {
      auto& v = txns.emplace_back();
      for (const auto& p : t["patches"]) v.push_back({p[0].get<uint32_t>(), p[1].get<uint32_t>(), p[2].get<std::string>()});
    }
    expected = trace["endContent"].get<std::string>();
  }
  const auto kind = tarv::yjs::OffsetKind::Utf16;
  double best_replay = 1e18;
  Bytes state;
  bool ok = true;
  for (int run = 0; run < 5; ++run) {
    const auto t0 = Clock::now();
    tarv::yjs::Doc doc(1);
    auto text = doc.get_text("content");
    for (const auto& t : txns) {
      auto txn = doc.transact();
      for (const auto& p : t) {
        if (p.del > 0) ok = ok && text.remove(txn, p.pos, p.del, kind).has_value();
        if (!p.ins.empty()) ok = ok && text.insert(txn, p.pos, p.ins, kind).has_value();
      }
      txn.commit();
    }
    best_replay = std::min(best_replay, ms_since(t0));
    if (run == 0) {
      state = doc.encode_state_as_update().value();
      ok = ok && text.to_string() == expected;
    }
  }
  double best_load = 1e18;
  for (int run = 0; run < 10; ++run) {
    const auto t0 = Clock::now();
    tarv::yjs::Doc doc(2);
    auto text = doc.get_text("content");
    ok = ok && doc.apply_update(state).has_value();
    best_load = std::min(best_load, ms_since(t0));
    if (run == 0) ok = ok && text.to_string() == expected;
  }
  std::ofstream(argv[2], std::ios::binary).write(reinterpret_cast<const char*>(state.data()), static_cast<std::streamsize>(state.size()));
  std::printf("{\"replay_ms\":%.1f,\"load_ms\":%.2f,\"bytes\":%zu,\"ok\":%s}\n", best_replay, best_load, state.size(), ok ? "true" : "false");
  return ok ? 0 : 1;
}
