// libFuzzer entry for the Yjs-format engine: any bytes as an update and as a state vector,
// applied to an empty and to a non-empty document, merged, diffed, and split in two updates
// applied one after the other. A crash, a sanitizer report or a broken invariant (trap) is
// a finding. The invariants: a document's own encoded state loads into a fresh document
// with the same text, lengths and state vector, also after a local edit; an update it
// refuses leaves its encoded state as it was.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/yjs/doc.h"

namespace {

using namespace tarv::yjs;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void check_reloads(const Doc& doc) {
  auto state = doc.encode_state_as_update();
  check(state.has_value());
  Doc again(doc.client_id());
  auto text = again.get_text("content");
  check(again.apply_update(*state).has_value());
  Doc& d = const_cast<Doc&>(doc);
  check(text.to_string() == d.get_text("content").to_string());
  check(again.state_vector() == doc.state_vector());
  // Lengths are kept up to date through every edit; the fresh document counts afresh.
  check(text.length() == d.get_text("content").length());
  check(text.length(OffsetKind::Utf16) == d.get_text("content").length(OffsetKind::Utf16));
}

// A local edit at both ends: takes the document's next clocks.
void edit_locally(Doc& doc) {
  auto text = doc.get_text("content");
  auto txn = doc.transact();
  check(text.insert(txn, text.length(), "z").has_value());
  check(text.insert(txn, 0, "\xF0\x9F\x98\x80").has_value());
  doc.get_map("m1").set(txn, "k", Any(1));
  txn.commit();
}

// A document with some history of clients 1 and 2.
Doc base_doc() {
  Doc doc(1);
  auto text = doc.get_text("content");
  {
    auto txn = doc.transact();
    (void)text.insert(txn, 0, "hello \xC3\xA9 world");
    doc.get_map("m1").set(txn, "a", Any("x"));
    txn.commit();
  }
  Doc other(2);
  (void)other.apply_update(doc.encode_state_as_update().value());
  {
    auto t2 = other.get_text("content");
    auto txn = other.transact();
    (void)t2.remove(txn, 2, 3);
    (void)t2.insert(txn, 4, "\xF0\x9F\x98\x80!");
    other.get_map("m1").set(txn, "a", Any(2.5));
    txn.commit();
  }
  (void)doc.apply_update(other.encode_state_as_update().value());
  return doc;
}

// A refused update leaves the document as it was: the same encoded state and pending flag.
void apply_and_check(Doc& doc, std::span<const uint8_t> update) {
  const Bytes before = doc.encode_state_as_update().value();
  const bool pending = doc.has_pending();
  if (!doc.apply_update(update)) {
    check(doc.encode_state_as_update().value() == before);
    check(doc.has_pending() == pending);
    return;
  }
  check_reloads(doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const uint8_t> input(data, size);
  (void)decode_state_vector(input);
  (void)state_vector_of_update(input);

  static const Bytes base_state = base_doc().encode_state_as_update().value();
  static const Bytes base_sv = base_doc().encode_state_vector();

  {
    Doc empty(1);
    apply_and_check(empty, input);
    edit_locally(empty);
    check_reloads(empty);
  }
  {
    Doc doc(3);
    check(doc.apply_update(base_state).has_value());
    apply_and_check(doc, input);
    edit_locally(doc);
    check_reloads(doc);
  }
  // Two updates: the first byte tells where the input splits.
  if (size > 1) {
    const size_t cut = 1 + std::min<size_t>(data[0], size - 1);
    Doc doc(2);
    check(doc.apply_update(base_state).has_value());
    apply_and_check(doc, input.subspan(1, cut - 1));
    edit_locally(doc);
    apply_and_check(doc, input.subspan(cut));
    check_reloads(doc);
  }
  if (auto merged = merge_updates(std::vector<Bytes>{base_state, Bytes(input.begin(), input.end())})) {
    Doc doc(4);
    apply_and_check(doc, *merged);
  }
  if (auto diffed = diff_update(input, base_sv)) {
    Doc doc(5);
    check(doc.apply_update(base_state).has_value());
    apply_and_check(doc, *diffed);
  }
  (void)diff_update(base_state, input);
  return 0;
}
