// Runs the npm yjs reference peer (tests/interop/peer.mjs) on a batch of cases, and turns
// documents of this engine into the same summary form the peer prints.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/yjs/doc.h"
#include "ytool/any_json.h"
#include "test_support/temp_dir.h"
#include "test_support/build_paths.h"

namespace tarv::yjs::test {

using Json = nlohmann::json;

inline std::string base64(const Bytes& b) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < b.size(); i += 3) {
    const uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i + 1 == b.size()) {
    const uint32_t v = b[i] << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == b.size()) {
    const uint32_t v = (b[i] << 16) | (b[i + 1] << 8);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

inline Bytes unbase64(const std::string& s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  Bytes out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    const int v = val(c);
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

// The results of the peer for `cases`, or a failed assertion naming what went wrong.
inline Json run_peer(const Json& cases) {
  const std::filesystem::path interop = ::tarv::test::source_dir() / "tests" / "interop";
  if (!std::filesystem::exists(interop / "node_modules" / "yjs")) {
    ADD_FAILURE() << "npm yjs is not installed in " << interop << ": run ./scripts/setup";
    return Json::array();
  }
  tarv::test::TempDir dir;
  const auto in = dir.path() / "cases.json";
  const auto out = dir.path() / "results.json";
  tarv::test::write_file(in, cases.dump());
  const std::string cmd = "cd '" + interop.string() + "' && node peer.mjs < '" + in.string() + "' > '" + out.string() + "'";
  if (std::system(cmd.c_str()) != 0) {
    ADD_FAILURE() << "node peer.mjs failed (is node on PATH?)";
    return Json::array();
  }
  return Json::parse(tarv::test::read_file(out));
}

inline Json to_json(const Any& a) { return any_to_json<Json>(a); }

// Text of "content", map roots m1 and m2 (when not empty), state vector, pending flag.
inline Json summary(Doc& doc) {
  Json maps = Json::object();
  for (const char* name : {"m1", "m2"}) {
    bool present = false;
    for (const auto& r : doc.roots()) present = present || (r.name == name && r.has_map_entries);
    if (!present) continue;
    Json m = Json::object();
    for (const auto& [k, v] : doc.get_map(name).entries()) m[k] = to_json(v);
    maps[name] = m;
  }
  Json sv = Json::object();
  for (const auto& [c, k] : doc.state_vector()) sv[std::to_string(c)] = k;
  return Json{{"text", doc.get_text("content").to_string()}, {"maps", maps}, {"state_vector", sv},
              {"pending", doc.has_pending()}};
}

// The peer's summary without its encoded state, for comparison with summary().
inline Json decoded_state(const Json& peer_summary) {
  Json s = peer_summary;
  s.erase("state");
  return s;
}

}  // namespace tarv::yjs::test
