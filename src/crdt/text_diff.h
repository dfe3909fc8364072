// Taking a file's new text into its document: the difference between what the document
// holds and the new text, character by character (Myers, minimal), applied as local
// edits at UTF-8 byte positions, one transaction per edit. A board document takes the
// new text by lines instead.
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

// After the call the document's text equals `new_text`. `old_text` is the caller's
// belief of what the document holds; the diff always starts from what it really holds.
std::vector<EditOp> apply_diff_to_doc(CrdtDocument& doc, std::string_view old_text, std::string_view new_text);

}  // namespace tarv::crdt
