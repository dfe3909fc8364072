// File identities in group commits. Every claim of an identity needs the manifest's
// writers' cycle; claims of one space that wait at the same moment share one cycle: take
// the lock, load once, give every waiting file its id in arrival order, save once, unlock.
// Each claimant learns its id only after a save that holds it. The lock protocol between
// processes and the stored bytes are those of one cycle per claim in the same order.
//
// The rule for one claim: an entry with a non-empty `crdt_id` keeps it (a given id is
// ignored); otherwise the entry gets the given id or a new one from the allocator; a path
// with no entry gets a new `FileMeta` with only `crdt_id` set.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/util/result.h"

namespace tarv::workspace::file_id_commit {

struct Claim {
  std::string relative_path;            // "/"-separated, below the space root
  std::optional<std::string> given_id;  // recorded when the entry has none; must pass check_file_id
};

using Done = std::function<void(Result<std::string>)>;
// Runs one group's cycle somewhere it may block (a blocking pool).
using RunCycle = std::function<void(std::function<void()>)>;

// Queues the claim. When no cycle of the space is running or about to, `run_cycle` is
// called with the work of one; that work serves every claim waiting when each of its
// cycles starts, until none is left. `done` is called once, from the thread running the
// cycle (or at once for a given id that is not an id), with the id or the error.
void queue(const std::filesystem::path& space_root, Claim claim, Done done, const RunCycle& run_cycle);

// queue(), waiting for the answer. The calling thread runs the cycle itself when no other
// thread is about to.
Result<std::string> claim(const std::filesystem::path& space_root, Claim claim);

}  // namespace tarv::workspace::file_id_commit
