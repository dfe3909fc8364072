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
    log::debug(fmt::format("EditOp Delete: idx={}, del_len={}, insert_len={}", at, remove, insert.size()));
  } else {
    log::debug(fmt::format("EditOp Insert: idx={}, insert_len={}", at, insert.size()));
  }
  if (doc.apply_local_edit(at, remove, insert)) ++totals.clamped;
  ops.push_back({std::string(insert), at, remove});
  totals.deleted += remove;
  totals.inserted += insert.size();
  return static_cast<std::uint32_t>(insert.size());
}

// The script between two texts, or the one replacement of the changed stretch when the
// minimal one costs too much to find.
std::vector<diff::EditRun> bounded_script(const diff::CharSplit& from, const diff::CharSplit& to, bool* cut_short) {
  if (auto script = diff::myers_within(from.tokens, to.tokens, kDiffCost)) return std::move(*script);
  if (cut_short) *cut_short = true;
  return diff::replacement_script(from.tokens, to.tokens);
}

// A stretch of the base, in characters, replaced by `text`.
struct Hunk {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string_view text;
};

std::vector<Hunk> hunks_of(const std::vector<diff::EditRun>& script, const diff::CharSplit& to, std::string_view to_text) {
  std::vector<Hunk> hunks;
  std::size_t i = 0;
  std::size_t j = 0;
  for (const diff::EditRun& run : script) {
    if (run.kind == diff::EditKind::Equal) {
      i += run.count;
      j += run.count;
      continue;
    }
    if (hunks.empty() || hunks.back().end != i || run.kind == diff::EditKind::Delete) hunks.push_back({i, i, {}});
    Hunk& h = hunks.back();
    if (run.kind == diff::EditKind::Delete) {
      i += run.count;
      h.end = i;
    } else {
      h.text = to_text.substr(to.offsets[j], to.offsets[j + run.count] - to.offsets[j]);
      j += run.count;
    }
  }
  return hunks;
}

// The changed stretch as one edit: what stands between the common start and end of the
// two texts is deleted and the new text's stretch inserted in one transaction.
std::vector<EditOp> replace_changed_stretch(CrdtDocument& doc, const diff::CharSplit& from, const diff::CharSplit& to,
                                            std::string_view new_text, const std::vector<diff::EditRun>& script) {
  std::size_t prefix = 0;
  if (!script.empty() && script.front().kind == diff::EditKind::Equal) prefix = script.front().count;
  std::size_t suffix = 0;
  if (script.size() > 1 && script.back().kind == diff::EditKind::Equal) suffix = script.back().count;
  const std::uint32_t at = from.offsets[prefix];
  const std::uint32_t removed = from.offsets[from.tokens.size() - suffix] - at;
  const std::string_view inserted =
      new_text.substr(to.offsets[prefix], to.offsets[to.tokens.size() - suffix] - to.offsets[prefix]);
  std::vector<EditOp> ops;
  Totals totals;
  apply_edit(doc, at, removed, inserted, ops, totals);
  log::debug("[CRDT] the difference cost too much to find; the changed stretch was replaced whole",
             {{"op", "apply_diff_replaced_whole"}, {"at", at}, {"deleted", removed}, {"inserted", inserted.size()}});
  return ops;
}

}  // namespace

std::string merge_edit(std::string_view base, std::string_view ours, std::string_view theirs) {
  if (ours == base) return std::string(theirs);
  if (theirs == base || ours == theirs) return std::string(ours);
  const diff::CharSplit from = diff::split_chars(base);
  const diff::CharSplit our_split = diff::split_chars(ours);
  const diff::CharSplit their_split = diff::split_chars(theirs);
  const std::vector<Hunk> our_hunks = hunks_of(bounded_script(from, our_split, nullptr), our_split, ours);
  const std::vector<Hunk> their_hunks = hunks_of(bounded_script(from, their_split, nullptr), their_split, theirs);
  std::string merged;
  merged.reserve(std::max(ours.size(), theirs.size()));
  std::size_t at = 0;  // the next character of the base not yet copied or replaced
  std::size_t o = 0;
  std::size_t t = 0;
  const auto bytes_at = [&](std::size_t k) { return from.offsets[k]; };
  while (o < our_hunks.size() || t < their_hunks.size()) {
    // The next stretch: the earlier hunk, with every hunk of either side that overlaps it
    // or starts where it starts.
    const bool our_first =
        t == their_hunks.size() || (o < our_hunks.size() && our_hunks[o].begin <= their_hunks[t].begin);
    std::size_t begin = our_first ? our_hunks[o].begin : their_hunks[t].begin;
    std::size_t end = begin;
    std::string our_text;
    std::string their_text;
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
    merged.append(base.substr(bytes_at(at), bytes_at(begin) - bytes_at(at)));
    merged += our_text;
    merged += their_text;
    at = end;
  }
  merged.append(base.substr(bytes_at(at)));
  return merged;
}

std::vector<EditOp> apply_diff_to_doc(CrdtDocument& doc, std::string_view old_text, std::string_view new_text) {
  log::debug(fmt::format("apply_diff_to_doc: old_len={}, new_len={}", old_text.size(), new_text.size()));
  if (board::is_board_document(doc)) {
    board::seed_from_lines(doc, new_text);
    return {};
  }
  const std::string base = doc.text();
  if (base != old_text) {
    log::warn("[CRDT] the diff baseline is not what the document holds; re-diffing against the document",
              {{"op", "apply_diff_stale_baseline"}, {"claimed_len", old_text.size()}, {"actual_len", base.size()}});
  }
  const diff::CharSplit from = diff::split_chars(base);
  const diff::CharSplit to = diff::split_chars(new_text);
  bool cut_short = false;
  const std::vector<diff::EditRun> script = bounded_script(from, to, &cut_short);
  if (cut_short) return replace_changed_stretch(doc, from, to, new_text, script);

  std::size_t changes = 0;
  for (const diff::EditRun& run : script) changes += run.count;
  log::debug(fmt::format("Number of changes: {}", changes));

  std::vector<EditOp> ops;
  Totals totals;
  std::uint32_t position = 0;
  std::size_t i = 0;  // next character of the base
  std::size_t j = 0;  // next character of the new text
  const auto base_char_length = [&](std::size_t k) { return from.offsets[k + 1] - from.offsets[k]; };
  const auto new_char = [&](std::size_t k) {
    return new_text.substr(to.offsets[k], to.offsets[k + 1] - to.offsets[k]);
  };
  for (std::size_t r = 0; r < script.size(); ++r) {
    const diff::EditRun& run = script[r];
    switch (run.kind) {
      case diff::EditKind::Equal:
        position += from.offsets[i + run.count] - from.offsets[i];
        i += run.count;
        j += run.count;
        break;
      case diff::EditKind::Delete:
        for (std::size_t c = 0; c < run.count; ++c, ++i) {
          // The last deletion of a stretch takes the stretch's first insertion with it.
          const bool merge = c + 1 == run.count && r + 1 < script.size() &&
                             script[r + 1].kind == diff::EditKind::Insert;
          const std::string_view insert = merge ? new_char(j) : std::string_view{};
          position += apply_edit(doc, position, base_char_length(i), insert, ops, totals);
          if (merge) ++j;
        }
        if (r + 1 < script.size() && script[r + 1].kind == diff::EditKind::Insert) {
          // The merged insertion is consumed; the rest of the insert run follows.
          const std::size_t rest = script[r + 1].count - 1;
          for (std::size_t c = 0; c < rest; ++c, ++j) {
            position += apply_edit(doc, position, 0, new_char(j), ops, totals);
          }
          ++r;
        }
        break;
      case diff::EditKind::Insert:
        for (std::size_t c = 0; c < run.count; ++c, ++j) {
          position += apply_edit(doc, position, 0, new_char(j), ops, totals);
        }
        break;
    }
  }
  log::debug("[CRDT] diff produced these operations",
             {{"op", "apply_diff_ops"}, {"old_len", old_text.size()}, {"new_len", new_text.size()},
              {"op_count", ops.size()}, {"deleted", totals.deleted}, {"inserted", totals.inserted}});
  if (totals.clamped > 0) {
    log::warn("[CRDT] the diff baseline did not match the document; edits were trimmed to fit",
              {{"op", "apply_diff_ops_clamped"}, {"clamped_ops", totals.clamped}, {"op_count", ops.size()},
               {"baseline_len", old_text.size()}, {"doc_len_after", doc.text().size()}});
  }
  return ops;
}

}  // namespace tarv::crdt
