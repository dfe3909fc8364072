#include "crdt/load_seen.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "platform/hash/fast_hash.h"
#include "platform/hash/hash.h"
#include "workspace/scan.h"

namespace tarv::crdt::load_seen {
namespace {

struct Table {
  std::mutex mu;
  std::unordered_map<std::string, Seen> seen;
};

Table& table() {
  static Table* t = new Table();  // never destroyed: actors may note while the process ends
  return *t;
}

std::string key_of(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(file, ec);
  return (ec ? file : absolute).lexically_normal().string();
}

}  // namespace

Seen of_bytes(std::string_view bytes) {
  Seen s;
  s.size = bytes.size();
  s.fast_hash = hasher::fast_hash_of_head(s.size, bytes.substr(0, std::min(bytes.size(), hasher::kFastHashHead)));
  s.content_hash = hash::hex(helpers::text_content_hash(bytes));
  return s;
}

void note(const std::filesystem::path& file, Seen seen) {
  std::string key = key_of(file);
  Table& t = table();
  std::lock_guard lock(t.mu);
  t.seen.insert_or_assign(std::move(key), std::move(seen));
}

std::optional<Seen> take(const std::filesystem::path& file) {
  const std::string key = key_of(file);
  Table& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.seen.find(key);
  if (it == t.seen.end()) return std::nullopt;
  Seen s = std::move(it->second);
  t.seen.erase(it);
  return s;
}

}  // namespace tarv::crdt::load_seen
