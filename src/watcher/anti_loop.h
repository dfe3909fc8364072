// AntiLoop: tells the program's own writes to a space's files from outside edits.
//
// A writer issues a credit for a path before it changes the file and withdraws it when
// the change did not happen; the local watcher spends the credits when the file-system
// event arrives and drops that event. The peer-file writer also records the fast hash of
// what it wrote, which the reconcile pass takes to tell its write from a later edit.
//
// Paths are the text of the file's absolute path with a leading verbatim prefix removed,
// nothing else normalised. Three maps, each behind its own mutex; whenever `issued` and
// `consumed` are both held, `issued` comes first, and `written_hashes` is never held with
// either. No operation fails; locks are held for a few map operations only.
// Threads: any thread; each of the three maps has its own mutex (lock order below).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarv::watcher::anti_loop {

class AntiLoop {
 public:
  void issue_credit(std::string_view path);
  // Spends every credit outstanding for the path at once; true when there was one.
  bool take_if_own_write(std::string_view path);
  // Takes back one credit (never below zero).
  void withdraw_credit(std::string_view path);
  void record_written_hash(std::string_view path, std::string hash);
  // The recorded hash, once; taking it also spends the path's outstanding credits.
  std::optional<std::string> take_written_hash(std::string_view path);
  void forget_path(std::string_view path);
  // Forgets every path beneath the folder (a space that stops syncing).
  void forget_under(std::string_view root);

  // Credits issued and not yet spent; for tests and diagnostics.
  std::uint64_t outstanding(std::string_view path) const;

 private:
  using Counts = std::map<std::string, std::uint64_t, std::less<>>;
  mutable std::mutex issued_mu_;
  Counts issued_;
  mutable std::mutex consumed_mu_;
  Counts consumed_;
  std::mutex written_mu_;
  std::map<std::string, std::string, std::less<>> written_hashes_;
};

}  // namespace tarv::watcher::anti_loop
