/*
 * Turns the difference between two texts into edits, either applied to a CRDT document or combined
 * with another edit of the same base. Both uses start from the runs of diff::text_script, read
 * from left to right. apply_diff_to_doc renders the document and hands that text to
 * apply_diff_from, which walks the runs with one running position and calls apply_edit for each
 * change. merge_edit touches no document: it groups two scripts into hunks and weaves them over
 * the base.
 */
#include "crdt/text_diff.h"

#include <algorithm>

#include "crdt/board_document.h"
#include "platform/diff/myers.h"
#include "platform/log/log.h"

namespace tarv::crdt {
namespace {

struct Totals {
  std::size_t deleted = 0;
  std::size_t inserted = 0;
  std::size_t clamped = 0;
};

// Applies one edit and records it; returns the bytes the running position moves by.
std::uint32_t apply_edit(CrdtDocument& doc, std::uint32_t at, std::uint32_t remove, std::string_view insert,
                         std::vector<EditOp>& ops, Totals& totals) {
  if (remove > 0) {
    log::debug(fmt::format("EditOp Delete: idx={}, del_len={}, insert_len={}", at, remove, insert.size()),
               {{"op", "text_diff_edit_delete"}});
  } else {
    log::debug(fmt::format("EditOp Insert: idx={}, insert_len={}", at, insert.size()),
               {{"op", "text_diff_edit_insert"}});
  }
  if (doc.apply_local_edit(at, remove, insert)) ++totals.clamped;
  ops.push_back({std::string(insert), at, remove});
  totals.deleted += remove;
  totals.inserted += insert.size();
  // Deleted bytes do not move the position: what followed them now starts right after the
  // insertion.
  return static_cast<std::uint32_t>(insert.size());
}

// A stretch of the base, in bytes, replaced by `text`.
struct Hunk {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string_view text;
};

// Hunk texts are views into `to_text`, which must outlive them. For base "abcd" and new text
// "aXYd", the runs Equal 1, Delete 2, Insert 2, Equal 1 give one hunk: [1, 3) replaced by "XY".
std::vector<Hunk> hunks_of(const std::vector<diff::EditRun>& script, std::string_view to_text) {
  std::vector<Hunk> hunks;
  std::size_t i = 0;
  std::size_t j = 0;
  for (const diff::EditRun& run : script) {
    if (run.kind == diff::EditKind::Equal) {
      i += run.count;
      j += run.count;
      continue;
    }
    // An insertion joins the hunk before it only when that hunk ends at `i`, as after a deletion;
    // otherwise it opens an empty stretch at `i`.
    if (hunks.empty() || hunks.back().end != i || run.kind == diff::EditKind::Delete) hunks.push_back({i, i, {}});
    Hunk& h = hunks.back();
    if (run.kind == diff::EditKind::Delete) {
      i += run.count;
      h.end = i;
    } else {
      h.text = to_text.substr(j, run.count);
      j += run.count;
    }
  }
  return hunks;
}

}  // namespace

std::string merge_edit(std::string_view base, std::string_view ours, std::string_view theirs) {
  if (ours == base) return std::string(theirs);
  // Identical edits must leave here, as the merge below would insert their text twice.
  if (theirs == base || ours == theirs) return std::string(ours);
  const std::vector<Hunk> our_hunks = hunks_of(diff::text_script(base, ours, kDiffCost).runs, ours);
  const std::vector<Hunk> their_hunks = hunks_of(diff::text_script(base, theirs, kDiffCost).runs, theirs);
  std::string merged;
  merged.reserve(std::max(ours.size(), theirs.size()));
  std::size_t at = 0;  // the next byte of the base not yet copied or replaced
  std::size_t o = 0;
  std::size_t t = 0;
  while (o < our_hunks.size() || t < their_hunks.size()) {
    // The next stretch: the earlier hunk, with every hunk of either side that overlaps it
    // or starts where it starts.
    const bool our_first =
        t == their_hunks.size() || (o < our_hunks.size() && our_hunks[o].begin <= their_hunks[t].begin);
    std::size_t begin = our_first ? our_hunks[o].begin : their_hunks[t].begin;
    std::size_t end = begin;
    std::string our_text;
    std::string their_text;
    // The first pass takes at least one hunk, since `begin` is where one starts, so the outer loop
    // moves on. Taking a hunk can push `end` over a hunk of the other side, hence the repeated
    // passes. In base "abcde", [1, 3) replaced by "X" and [2, 4) replaced by "Y" become one
    // stretch [1, 4), giving "aXYe".
    for (bool grew = true; grew;) {
      grew = false;
      const auto take = [&](const std::vector<Hunk>& hunks, std::size_t& k, std::string& text) {
        while (k < hunks.size() && (hunks[k].begin < end || hunks[k].begin == begin)) {
          end = std::max(end, hunks[k].end);
          text += hunks[k].text;
          ++k;
          grew = true;
        }
      };
      take(our_hunks, o, our_text);
      take(their_hunks, t, their_text);
    }
    merged.append(base.substr(at, begin - at));
    merged += our_text;
    merged += their_text;
    at = end;
  }
  merged.append(base.substr(at));
  return merged;
}

std::vector<EditOp> apply_diff_to_doc(CrdtDocument& doc, std::string_view old_text, std::string_view new_text) {
  log::debug(fmt::format("apply_diff_to_doc: old_len={}, new_len={}", old_text.size(), new_text.size()),
             {{"op", "text_diff_apply"}});
  // A board reports no ops, so an empty result does not mean that nothing changed.
  if (board::is_board_document(doc)) {
    board::seed_from_lines(doc, new_text);
    return {};
  }
  const std::string base = doc.text();
  // A mismatch is only logged: the diff runs from `base`, so a stale `old_text` cannot shift the
  // edits.
  if (base != old_text) {
    log::warn("[CRDT] the diff baseline is not what the document holds; re-diffing against the document",
              {{"op", "apply_diff_stale_baseline"}, {"claimed_len", old_text.size()}, {"actual_len", base.size()}});
  }
  return apply_diff_from(doc, base, new_text);
}

std::vector<EditOp> apply_diff_from(CrdtDocument& doc, std::string_view base, std::string_view new_text) {
  if (board::is_board_document(doc)) {
    board::seed_from_lines(doc, new_text);
    return {};
  }
  const diff::TextScript script = diff::text_script(base, new_text, kDiffCost);
  if (script.replaced > 0) {
    log::debug("[CRDT] the difference cost too much to find; changed stretches were replaced whole",
               {{"op", "apply_diff_replaced_whole"}, {"stretches", script.replaced}});
  }
  log::debug(fmt::format("Number of changes: {}", script.runs.size()), {{"op", "text_diff_change_count"}});

  // One edit per run of change: a deletion together with the insertion in its place.
  std::vector<EditOp> ops;
  Totals totals;
  // Counts bytes in the document as edited so far, not in the base. What lies before it already
  // equals the new text, so it keeps step with `j`.
  std::uint32_t position = 0;
  std::size_t j = 0;  // next byte of the new text
  const std::vector<diff::EditRun>& runs = script.runs;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const auto count = static_cast<std::uint32_t>(runs[r].count);
    switch (runs[r].kind) {
      case diff::EditKind::Equal:
        position += count;
        j += count;
        break;
      case diff::EditKind::Delete: {
        std::string_view insert;
        // `++r` consumes the insertion with its deletion, so the loop does not apply it again. For
        // "abcd" to "aXYd" the one op has index 1, 2 bytes deleted and "XY" inserted, and
        // `position` goes from 1 to 3.
        if (r + 1 < runs.size() && runs[r + 1].kind == diff::EditKind::Insert) {
          insert = new_text.substr(j, runs[++r].count);
          j += insert.size();
        }
        position += apply_edit(doc, position, count, insert, ops, totals);
        break;
      }
      case diff::EditKind::Insert:
        position += apply_edit(doc, position, 0, new_text.substr(j, count), ops, totals);
        j += count;
        break;
    }
  }
  log::debug("[CRDT] diff produced these operations",
             {{"op", "apply_diff_ops"}, {"old_len", base.size()}, {"new_len", new_text.size()},
              {"op_count", ops.size()}, {"deleted", totals.deleted}, {"inserted", totals.inserted}});
  if (totals.clamped > 0) {
    log::warn("[CRDT] the diff baseline did not match the document; edits were trimmed to fit",
              {{"op", "apply_diff_ops_clamped"}, {"clamped_ops", totals.clamped}, {"op_count", ops.size()},
               {"baseline_len", base.size()}, {"doc_len_after", doc.text().size()}});
  }
  return ops;
}

}  // namespace tarv::crdt
