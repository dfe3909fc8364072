// Taking a file's new text into its document: the difference between what the document
// holds and the new text (diff::text_script: common start and end, then lines, then the
// characters of each stretch of changed lines), applied as local edits at UTF-8 byte
// positions: one edit, in one transaction, per run of change (a deletion together with
// the insertion that takes its place), never one per character. A stretch too costly to
// diff by characters (past kDiffCost) is applied as one replacement instead, which
// merges with concurrent edits all the same. A board document takes the new text by
// lines instead.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/document.h"

namespace tarv::crdt {

struct EditOp {
  std::string text;           // inserted (empty for a pure deletion)
  std::uint32_t index = 0;    // byte position when the edit was applied
  std::uint32_t delete_length = 0;  // bytes removed there
  bool operator==(const EditOp&) const = default;
};

// What finding one difference may cost, in steps of the search (see diff::text_script):
// about the cost of a difference of 200 characters in a file of 100,000.
inline constexpr std::uint64_t kDiffCost = 20'000'000;

// After the call the document's text equals `new_text`. `old_text` is the caller's
// belief of what the document holds; the diff always starts from what it really holds.
std::vector<EditOp> apply_diff_to_doc(CrdtDocument& doc, std::string_view old_text, std::string_view new_text);
// The same for a caller that has just rendered the document: `current` is what it holds
// (board::render_document_text), so it is not rendered again.
std::vector<EditOp> apply_diff_from(CrdtDocument& doc, std::string_view current, std::string_view new_text);

// `ours` with the edit that turned `base` into `theirs` made in it as well: where the two
// edits touch the same stretch, both insertions are kept (ours first) and what either
// removed is gone. Equal to `theirs` when `ours` is `base`, and to `ours` when `theirs` is.
std::string merge_edit(std::string_view base, std::string_view ours, std::string_view theirs);

}  // namespace tarv::crdt
