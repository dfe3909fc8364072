#include "crdt/text_diff.h"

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

}  // namespace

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
  const std::vector<diff::EditRun> script = diff::myers(from.tokens, to.tokens);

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
