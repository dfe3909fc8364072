/*
 * Keeps two running totals per path, credits issued and credits consumed, and takes a file event
 * as the program's own while the first exceeds the second. Spending copies the issued total into
 * the consumed one, so several writes followed by one event leave nothing over. Each method strips
 * its path the same way first, so spellings that differ only by that prefix share an entry.
 */
#include "watcher/anti_loop.h"

#include "workspace/manifest.h"

namespace tarv::watcher::anti_loop {
namespace {

std::uint64_t count_of(const std::map<std::string, std::uint64_t, std::less<>>& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

}  // namespace

void AntiLoop::issue_credit(std::string_view path) {
  std::string key = workspace::strip_verbatim_prefix(path);
  std::lock_guard lock(issued_mu_);
  ++issued_[key];
}

bool AntiLoop::take_if_own_write(std::string_view path) {
  std::string key = workspace::strip_verbatim_prefix(path);
  std::lock_guard issued_lock(issued_mu_);  // issued first, then consumed
  std::lock_guard consumed_lock(consumed_mu_);
  std::uint64_t issued = count_of(issued_, key);
  // An unknown path gives 0 >= 0 and returns here, without adding an entry to either map.
  if (count_of(consumed_, key) >= issued) return false;
  // With issued 3 and consumed 1, consumed becomes 3, and later events count as outside edits
  // until a new credit is issued.
  consumed_[key] = issued;
  return true;
}

void AntiLoop::withdraw_credit(std::string_view path) {
  std::string key = workspace::strip_verbatim_prefix(path);
  std::lock_guard issued_lock(issued_mu_);
  std::lock_guard consumed_lock(consumed_mu_);
  std::uint64_t& issued = issued_[key];
  if (issued > 0) --issued;
  auto it = consumed_.find(key);
  // If the credit was already spent, consumed must drop too: 2 and 2 become 1 and 1. Left at 2, it
  // would hide the next credit.
  if (it != consumed_.end() && it->second > issued) it->second = issued;
}

void AntiLoop::record_written_hash(std::string_view path, std::string hash) {
  std::string key = workspace::strip_verbatim_prefix(path);
  std::lock_guard lock(written_mu_);
  written_hashes_[key] = std::move(hash);
}

std::optional<std::string> AntiLoop::take_written_hash(std::string_view path) {
  std::string key = workspace::strip_verbatim_prefix(path);
  std::optional<std::string> hash;
  {
    std::lock_guard lock(written_mu_);
    auto it = written_hashes_.find(key);
    // Without a recorded hash the path's credits stay unspent.
    if (it == written_hashes_.end()) return std::nullopt;
    hash = std::move(it->second);
    written_hashes_.erase(it);
  }
  std::lock_guard issued_lock(issued_mu_);
  std::lock_guard consumed_lock(consumed_mu_);
  auto it = issued_.find(key);
  if (it != issued_.end()) consumed_[key] = it->second;
  return hash;
}

void AntiLoop::forget_path(std::string_view path) {
  std::string key = workspace::strip_verbatim_prefix(path);
  {
    std::lock_guard lock(issued_mu_);
    if (auto it = issued_.find(key); it != issued_.end()) issued_.erase(it);
  }
  {
    std::lock_guard lock(consumed_mu_);
    if (auto it = consumed_.find(key); it != consumed_.end()) consumed_.erase(it);
  }
  std::lock_guard lock(written_mu_);
  if (auto it = written_hashes_.find(key); it != written_hashes_.end()) written_hashes_.erase(it);
}

void AntiLoop::forget_under(std::string_view root) {
  std::string prefix = workspace::strip_verbatim_prefix(root);
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  // The closing slash keeps siblings out: "/s/a/" matches "/s/a/x.md" but not "/s/ab.md".
  prefix += '/';
  auto erase_under = [&](auto& map) {
    // The keys are sorted, so those sharing the prefix form one run starting at lower_bound.
    for (auto it = map.lower_bound(prefix); it != map.end() && it->first.starts_with(prefix);) it = map.erase(it);
  };
  {
    std::lock_guard lock(issued_mu_);
    erase_under(issued_);
  }
  {
    std::lock_guard lock(consumed_mu_);
    erase_under(consumed_);
  }
  std::lock_guard lock(written_mu_);
  erase_under(written_hashes_);
}

std::uint64_t AntiLoop::outstanding(std::string_view path) const {
  std::string key = workspace::strip_verbatim_prefix(path);
  std::lock_guard issued_lock(issued_mu_);
  std::lock_guard consumed_lock(consumed_mu_);
  std::uint64_t issued = count_of(issued_, key);
  std::uint64_t consumed = count_of(consumed_, key);
  // The comparison keeps the unsigned subtraction from wrapping.
  return issued > consumed ? issued - consumed : 0;
}

}  // namespace tarv::watcher::anti_loop
