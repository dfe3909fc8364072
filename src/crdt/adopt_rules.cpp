/*
 * Decides between two copies of a file by trying cases in order: a seeded or equal text, shared
 * history, one text containing the other, and last plain byte order. The containment and
 * byte-order cases are mirrored, so swapping ours and theirs must still leave the same text under
 * the name.
 */
#include "crdt/adopt_rules.h"

#include "platform/util/lines.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "paths/conflict_copy.h"

namespace tarv::crdt::actor {
namespace {

// The choice of the rules where the greater text keeps the name.
AdoptChoice greater_keeps_the_name(std::string_view ours, std::string_view theirs) {
  return ours < theirs ? AdoptChoice::SetAside : AdoptChoice::Keep;
}

}  // namespace

std::string_view choice_name(AdoptChoice choice) {
  switch (choice) {
    case AdoptChoice::Adopt: return "Adopt";
    case AdoptChoice::Keep: return "Keep";
    case AdoptChoice::Merge: return "Merge";
    case AdoptChoice::SetAside: return "SetAside";
  }
  return "Keep";
}

bool is_kept_whole(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string extension = paths::split_file_name_extension(name).second;
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == ".trs";
}

bool lines_contained(std::string_view a, std::string_view b) {
  if (b.empty()) return true;
  if (a.size() >= b.size() && (a.starts_with(b) || a.ends_with(b))) return true;
  const auto a_lines = split_lines(a, TrailingCr::Always);
  std::size_t at = 0;
  // Greedy search that resumes after the previous match: x, y, z contains x, z, but not z, x, and
  // a line repeated in b needs as many copies in a.
  for (std::string_view line : split_lines(b, TrailingCr::Always)) {
    auto found = std::find(a_lines.begin() + static_cast<std::ptrdiff_t>(at), a_lines.end(), line);
    if (found == a_lines.end()) return false;
    at = static_cast<std::size_t>(found - a_lines.begin()) + 1;
  }
  return true;
}

AdoptChoice whole_file_choice(std::string_view ours, std::string_view theirs, bool shares_a_client,
                              bool seeded_from_peer, std::optional<bool> both_changed) {
  if (seeded_from_peer || ours == theirs) return AdoptChoice::Adopt;
  if (shares_a_client) {
    if (!both_changed || !*both_changed) return AdoptChoice::Merge;
    return greater_keeps_the_name(ours, theirs);
  }
  // With ours "a\nb" and theirs "a\nb\nc" this device adopts while the other, seeing them swapped,
  // keeps. A present both_changed, even false, skips containment.
  if (!both_changed) {
    const bool theirs_has_ours = lines_contained(theirs, ours);
    const bool ours_has_theirs = lines_contained(ours, theirs);
    if (theirs_has_ours && !ours_has_theirs) return AdoptChoice::Adopt;
    // Unequal texts can contain each other, so byte order breaks the tie the same way on both
    // devices.
    if (theirs_has_ours && ours_has_theirs) return ours < theirs ? AdoptChoice::Adopt : AdoptChoice::Keep;
    if (ours_has_theirs) return AdoptChoice::Keep;
  }
  return greater_keeps_the_name(ours, theirs);
}

}  // namespace tarv::crdt::actor
