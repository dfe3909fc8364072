// How the actor decides what to do when a peer hands over its own copy of a file: take
// it, keep ours, merge the two histories, or set ours aside first. Both devices apply
// the same rules to the same pair of texts, each with its own as "ours", and agree on
// which text keeps the file's name.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarv::crdt::actor {

enum class AdoptChoice : std::uint8_t { Adopt = 0, Keep = 1, Merge = 2, SetAside = 3 };

// "Adopt", "Keep", "Merge", "SetAside".
std::string_view choice_name(AdoptChoice choice);

// Files with the extension ".trs" (any ASCII case) are merged only when one side alone
// changed them.
bool is_kept_whole(std::string_view path);

// Whether `a` contains `b`: b is empty, a begins or ends with b, or every line of b
// occurs among the lines of a in the same order.
bool lines_contained(std::string_view a, std::string_view b);

// `both_changed` is none when the file is not kept whole (or there is no path).
AdoptChoice whole_file_choice(std::string_view ours, std::string_view theirs, bool shares_a_client,
                              bool seeded_from_peer, std::optional<bool> both_changed);

}  // namespace tarv::crdt::actor
