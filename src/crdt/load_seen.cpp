#include "crdt/load_seen.h"

#include <algorithm>
#include <atomic>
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
  // How many notes the table holds: a pass over a space with nothing noted (every pass but
  // the first after a start) asks for each of its files, and must not pay for a lookup.
  std::atomic<std::size_t> count{0};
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
  s.fast_hash = hash::fast_hash_of_head(s.size, bytes.substr(0, std::min(bytes.size(), hash::kFastHashHead)));
  s.content_hash = hash::hex(workspace::scan::text_content_hash(bytes));
  return s;
}

void note(const std::filesystem::path& file, Seen seen) {
  std::string key = key_of(file);
  Table& t = table();
  std::lock_guard lock(t.mu);
  t.seen.insert_or_assign(std::move(key), std::move(seen));
  t.count.store(t.seen.size(), std::memory_order_release);
}

bool none_noted() { return table().count.load(std::memory_order_acquire) == 0; }

std::optional<Seen> take(const std::filesystem::path& file) {
  Table& t = table();
  if (t.count.load(std::memory_order_acquire) == 0) return std::nullopt;
  const std::string key = key_of(file);
  std::lock_guard lock(t.mu);
  auto it = t.seen.find(key);
  if (it == t.seen.end()) return std::nullopt;
  Seen s = std::move(it->second);
  t.seen.erase(it);
  t.count.store(t.seen.size(), std::memory_order_release);
  return s;
}

}  // namespace tarv::crdt::load_seen
