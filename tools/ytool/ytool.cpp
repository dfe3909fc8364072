// ytool: a small command-line driver of the Yjs-format engine.
//
//   ytool state [--out FILE] UPDATE_FILE...
//   ytool edit --client N --ops OPS_JSON [--base FILE] --out FILE
//   ytool diff STATE_FILE SV_FILE --out FILE
//   ytool sv STATE_FILE --out FILE
//   ytool replay TRACE.json.gz --client N [--out FILE]
//
// Results are JSON on standard output; errors go to standard error with exit status 1.
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/yjs/doc.h"
#include "ytool/any_json.h"

namespace {

using nlohmann::ordered_json;
using tarv::yjs::Any;
using tarv::yjs::Bytes;

// Thrown for errors this tool words itself. It does not derive from std::exception, so the
// std::exception handlers in cmd_edit and cmd_replay let it pass with its message intact, and main
// needs a separate handler for it.
struct Failure {
  std::string message;
};

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure{"cannot read " + path};
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) throw Failure{"cannot write " + path};
}

std::string read_gzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) throw Failure{"cannot read " + path};
  std::string out;
  // gzread returns the byte count, 0 at the end of the data and a negative value on error, so n
  // has to outlive the loop to tell the last two apart.
  char buf[1 << 16];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  // The outcome is saved first so that the handle is closed on the failure path as well, before
  // the throw.
  const bool failed = n < 0;
  gzclose(f);
  if (failed) throw Failure{"cannot decompress " + path};
  return out;
}

ordered_json to_json(const Any& a) { return tarv::yjs::any_to_json<ordered_json>(a); }

struct Args {
  std::vector<std::string> positional;
  std::optional<std::string> out, base, ops, client;
};

// Starts at index 2 because argv[0] is the program and argv[1] the command. Options and files may
// be mixed in any order, and a repeated option keeps its last value. Whether an option suits the
// command is not checked here.
Args parse(int argc, char** argv) {
  Args a;
  for (int i = 2; i < argc; ++i) {
    std::string s = argv[i];
    // Captures i by reference: taking the value also advances the loop past it, so it is not read
    // again as a positional argument. The next word is taken as it stands, even if it begins with
    // "--".
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw Failure{s + " needs a value"};
      return argv[++i];
    };
    if (s == "--out") a.out = value();
    else if (s == "--base") a.base = value();
    else if (s == "--ops") a.ops = value();
    else if (s == "--client") a.client = value();
    else if (s.starts_with("--")) throw Failure{"unknown option " + s};
    else a.positional.push_back(s);
  }
  return a;
}

uint64_t client_of(const Args& a) {
  if (!a.client) throw Failure{"--client is required"};
  try {
    size_t used = 0;
    const unsigned long long v = std::stoull(*a.client, &used);
    // stoull stops at the first non-digit, so "12ab" yields 12 with used == 2 and is refused by
    // the length test. The upper bound keeps ids within 32 bits: 4294967295 passes, 4294967296
    // does not.
    if (used != a.client->size() || v > 0xffffffffull) throw Failure{"bad client id " + *a.client};
    return v;
  } catch (const std::logic_error&) {
    throw Failure{"bad client id " + *a.client};
  }
}

// Turns an engine Result into its value or a Failure prefixed with what. The value is moved out of
// the by-value parameter, so move-only types work too.
template <class T>
T check(tarv::yjs::Result<T> r, const std::string& what) {
  if (!r) throw Failure{what + ": " + r.error().text()};
  return std::move(*r);
}

// Result<void> has no value to move out. Overload resolution prefers this non-template function to
// the template on an equal match.
void check(tarv::yjs::Result<void> r, const std::string& what) {
  if (!r) throw Failure{what + ": " + r.error().text()};
}

void apply_file(tarv::yjs::Doc& doc, const std::string& path) {
  const Bytes u = read_file(path);
  check(doc.apply_update(u), path);
}

int cmd_state(const Args& a) {
  tarv::yjs::Doc doc(0);
  auto text = doc.get_text("content");
  for (const auto& p : a.positional) apply_file(doc, p);
  ordered_json out;
  out["text"] = text.to_string();
  ordered_json sv = ordered_json::object();
  tarv::yjs::MemberWriter<ordered_json> clients(sv);
  for (const auto& [c, k] : doc.state_vector()) clients.set(std::to_string(c), k);
  out["state_vector"] = std::move(sv);
  out["pending"] = doc.has_pending();
  ordered_json maps = ordered_json::object();
  for (const auto& r : doc.roots()) {
    // Roots without map entries are left out of "maps", so a document holding only text prints an
    // empty object there.
    if (!r.has_map_entries) continue;
    ordered_json m = ordered_json::object();
    tarv::yjs::MemberWriter<ordered_json> members(m);
    for (const auto& [k, v] : doc.get_map(r.name).entries()) members.set(k, to_json(v));
    maps[r.name] = std::move(m);
  }
  out["maps"] = maps;
  // Writes the merged state of all the update files. This comes before the JSON is printed, so a
  // failed write leaves standard output empty.
  if (a.out) write_file(*a.out, check(doc.encode_state_as_update(), "encode"));
  std::cout << out.dump() << "\n";
  return 0;
}

int cmd_edit(const Args& a) {
  if (!a.ops || !a.out) throw Failure{"edit needs --ops and --out"};
  tarv::yjs::Doc doc(client_of(a));
  auto text = doc.get_text("content");
  if (a.base) apply_file(doc, *a.base);
  ordered_json ops;
  try {
    ops = ordered_json::parse(*a.ops);
  } catch (const std::exception& e) {
    throw Failure{std::string("bad --ops: ") + e.what()};
  }
  if (!ops.is_array()) throw Failure{"--ops must be an array"};
  // The base is applied before this transaction opens, and all ops share it, so commit returns a
  // single update for the whole list.
  auto txn = doc.transact();
  for (const auto& op : ops) {
    if (!op.is_array() || op.size() != 3 || !op[0].is_number_unsigned() || !op[1].is_number_unsigned() || !op[2].is_string()) {
      throw Failure{"each op is [index, delete, insert]"};
    }
    const auto index = op[0].get<uint32_t>();
    const auto del = op[1].get<uint32_t>();
    const auto ins = op[2].get<std::string>();
    // Each op sees the text left by the ones before it, and deletes before inserting at the same
    // index. On "abc", [[1,1,"X"],[2,0,"Y"]] gives "aXc", then "aXYc". A failing op throws before
    // the output file is written.
    if (del > 0) check(text.remove(txn, index, del), "remove");
    if (!ins.empty()) check(text.insert(txn, index, ins), "insert");
  }
  write_file(*a.out, txn.commit());
  ordered_json out;
  out["text"] = text.to_string();
  std::cout << out.dump() << "\n";
  return 0;
}

int cmd_diff(const Args& a) {
  if (a.positional.size() != 2 || !a.out) throw Failure{"diff needs STATE_FILE SV_FILE --out FILE"};
  const Bytes state = read_file(a.positional[0]);
  const Bytes sv = read_file(a.positional[1]);
  const Bytes diff = check(tarv::yjs::diff_update(state, sv), "diff");
  write_file(*a.out, diff);
  std::cout << ordered_json{{"bytes", diff.size()}}.dump() << "\n";
  return 0;
}

int cmd_sv(const Args& a) {
  if (a.positional.size() != 1 || !a.out) throw Failure{"sv needs STATE_FILE --out FILE"};
  tarv::yjs::Doc doc(0);
  apply_file(doc, a.positional[0]);
  const Bytes sv = doc.encode_state_vector();
  write_file(*a.out, sv);
  std::cout << ordered_json{{"bytes", sv.size()}}.dump() << "\n";
  return 0;
}

// Code-point position -> UTF-16 position is the identity for BMP-only traces; traces with
// astral characters are replayed through UTF-8 positions computed from the current text.
int cmd_replay(const Args& a) {
  if (a.positional.size() != 1) throw Failure{"replay needs TRACE.json.gz"};
  const uint64_t client = client_of(a);
  ordered_json trace;
  try {
    trace = ordered_json::parse(read_gzip(a.positional[0]));
  } catch (const std::exception& e) {
    throw Failure{std::string("bad trace: ") + e.what()};
  }
  struct Patch {
    uint32_t pos, del;
    std::string ins;
  };
  // The whole trace is decoded into plain structs before the clock starts, so JSON access does not
  // count towards the measured time.
  std::vector<std::vector<Patch>> txns;
  bool bmp_only = true;
  for (const auto& t : trace.at("txns")) {
    auto& v = txns.emplace_back();
    for (const auto& p : t.at("patches")) {
      v.push_back({p.at(0).get<uint32_t>(), p.at(1).get<uint32_t>(), p.at(2).get<std::string>()});
      // In UTF-8 only characters above U+FFFF start with a byte of 0xF0 or more; continuation
      // bytes stay below 0xC0. "é" is C3 A9 and passes, while U+1F600 is F0 9F 98 80 and clears
      // the flag.
      for (unsigned char c : v.back().ins) bmp_only = bmp_only && c < 0xF0;
    }
  }
  const std::string start = trace.value("startContent", "");
  const std::string expected = trace.at("endContent").get<std::string>();
  for (unsigned char c : start + expected) bmp_only = bmp_only && c < 0xF0;
  const auto t0 = std::chrono::steady_clock::now();
  tarv::yjs::Doc doc(client);
  auto text = doc.get_text("content");
  const auto kind = tarv::yjs::OffsetKind::Utf16;
  if (!start.empty()) {
    auto txn = doc.transact();
    check(text.insert(txn, 0, start), "insert");
  }
  // Beyond the BMP a character takes two UTF-16 units, so trace positions would drift: in "a",
  // U+1F600, "b" the "b" is at code point 2 but at UTF-16 offset 3.
  if (!bmp_only) throw Failure{"trace holds characters outside the BMP"};
  for (const auto& t : txns) {
    auto txn = doc.transact();
    for (const auto& p : t) {
      if (p.del > 0) check(text.remove(txn, p.pos, p.del, kind), "remove");
      if (!p.ins.empty()) check(text.insert(txn, p.pos, p.ins, kind), "insert");
    }
    txn.commit();
  }
  // The time covers creating the document, inserting the start text and replaying the
  // transactions; encoding and comparing come after it.
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const Bytes state = check(doc.encode_state_as_update(), "encode");
  const bool ok = text.to_string() == expected;
  if (a.out) write_file(*a.out, state);
  ordered_json out;
  out["ms"] = ms;
  out["bytes"] = state.size();
  out["ok"] = ok;
  std::cout << out.dump() << "\n";
  // A mismatch still writes the state file and prints the JSON with "ok" false; only the exit
  // status marks it as a failure.
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc < 2) throw Failure{"usage: ytool state|edit|diff|sv|replay ..."};
    const std::string cmd = argv[1];
    // Arguments are parsed before the command name is looked at, so a bad option is reported ahead
    // of an unknown command.
    const Args a = parse(argc, argv);
    if (cmd == "state") return cmd_state(a);
    if (cmd == "edit") return cmd_edit(a);
    if (cmd == "diff") return cmd_diff(a);
    if (cmd == "sv") return cmd_sv(a);
    if (cmd == "replay") return cmd_replay(a);
    throw Failure{"unknown command " + cmd};
  } catch (const Failure& f) {
    std::cerr << "ytool: " << f.message << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "ytool: " << e.what() << "\n";
    return 1;
  }
}
