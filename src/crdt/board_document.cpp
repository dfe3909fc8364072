/*
 * Stores a board file as map entries, one line per key, beside a map of notes on who changed which
 * line and a map of recorded conflicts. Local text enters through seed_from_lines or
 * take_in_line_edit, which both write through set_line_with_note so that a changed line gets its
 * note in the same transaction. apply_remote_board_update later compares those notes to tell a
 * change made over our line from one made without seeing it. Rendering goes the other way, from
 * the map entries back to text.
 */
#include "crdt/board_document.h"

#include <charconv>
#include <map>

#include "platform/log/log.h"

namespace tarv::crdt::board {
namespace {

const std::string kBoard(kBoardMap);
const std::string kRev(kRevMap);
const std::string kConflicts(kConflictMap);

// An absent line has no hash, which keeps a deletion distinct from an empty line when notes are
// compared.
std::optional<std::string> line_hash_of(const std::optional<std::string>& line) {
  if (!line) return std::nullopt;
  return line_hash(*line);
}

// A note key "LINE|CLIENT" split at its last "|"; the client must be a decimal number
// (one leading "+" allowed).
std::optional<std::pair<std::string, std::uint64_t>> split_note_key(std::string_view key) {
  // The line's key may itself contain bars: "a|b|7" gives the key "a|b" and client 7.
  const auto bar = key.rfind('|');
  if (bar == std::string_view::npos) return std::nullopt;
  std::string_view digits = key.substr(bar + 1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t client = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), client);
  // Trailing characters as in "7x", or a number beyond 64 bits, make the whole key unusable.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return std::pair{std::string(key.substr(0, bar)), client};
}

struct ClientNote {
  std::uint64_t client;
  RevNote note;
};

// Entries whose key or value can't be read are skipped, so a damaged note counts as no note and
// cannot raise a conflict.
std::map<std::string, std::vector<ClientNote>> notes_by_line(const CrdtDocument& doc) {
  std::map<std::string, std::vector<ClientNote>> notes;
  for (auto& [key, value] : doc.map_entries(kRev)) {
    auto split = split_note_key(key);
    if (!split || !value) continue;
    auto note = parse_rev_note(*value);
    if (!note) continue;
    notes[split->first].push_back({split->second, std::move(*note)});
  }
  return notes;
}

}  // namespace

// The presence of the format key alone decides; its value is not checked.
bool is_board_document(const CrdtDocument& doc) { return doc.map_has(kBoard, kFormatKey); }

Lines collect_lines(const CrdtDocument& doc) {
  Lines lines;
  for (auto& [key, value] : doc.map_entries(kBoard)) {
    if (key == kFormatKey) continue;
    if (!value) {
      log::warn("[CRDT] a board entry that is not text was left out of its file",
                {{"op", "board_entry_not_a_line"}, {"key", key}});
      continue;
    }
    lines.emplace(key, std::move(*value));
  }
  return lines;
}

// The client id is part of the key, so clients don't overwrite each other's notes, while a
// client's next change to the same line replaces its previous note. Changing line k from A to B as
// client 7 stores the hashes of A and B under "k|7".
void write_rev_note(CrdtDocument::MapWriter& writer, std::uint64_t client_id, std::string_view key,
                    const std::optional<std::string>& old_line, const std::optional<std::string>& new_line,
                    const Rev& rev) {
  if (key == kFormatKey) return;
  const RevNote note{line_hash_of(old_line), line_hash_of(new_line), rev};
  writer.set_string(kRev, std::string(key) + "|" + std::to_string(client_id), to_json_text(note));
}

// The old line comes from `current`, a snapshot taken before the transaction, so a key should be
// written only once per snapshot. An unchanged line gets no note, since a note stands for a
// change.
void set_line_with_note(const Lines& current, CrdtDocument::MapWriter& writer, std::uint64_t client_id,
                        std::string_view key, const std::optional<std::string>& new_line, const Rev& rev) {
  auto it = current.find(std::string(key));
  const std::optional<std::string> old_line =
      it == current.end() ? std::nullopt : std::optional<std::string>(it->second);
  if (old_line == new_line) return;
  if (new_line) {
    writer.set_string(kBoard, key, *new_line);
  } else {
    writer.remove(kBoard, key);
  }
  write_rev_note(writer, client_id, key, old_line, new_line, rev);
}

// Makes the board match the text completely: keys missing from it are removed, including lines the
// document gained from elsewhere. Use take_in_line_edit when the base of an edit is known.
void seed_from_lines(CrdtDocument& doc, std::string_view text) {
  const Rev rev = Rev::now();
  ParsedLines parsed = parse_lines(text);
  if (parsed.skipped > 0) {
    log::warn("[CRDT] lines of a board file that are not JSON objects were left out",
              {{"op", "board_lines_skipped"}, {"skipped", parsed.skipped}});
  }
  const Lines current = collect_lines(doc);
  const bool has_format = is_board_document(doc);
  const std::uint64_t client = doc.client_id();
  // A document without the format key needs a write even for an empty text, or it would not become
  // a board.
  bool anything = !has_format;
  for (const auto& [key, line] : parsed.lines) {
    auto it = current.find(key);
    anything = anything || it == current.end() || it->second != line;
  }
  for (const auto& [key, line] : current) anything = anything || !parsed.lines.count(key);
  if (!anything) return;  // an unchanged board writes nothing, not even an empty transaction

  doc.write_maps([&](CrdtDocument::MapWriter& writer) {
    if (!has_format) writer.set_string(kBoard, kFormatKey, kFormatValue);
    for (const auto& [key, line] : parsed.lines) {
      set_line_with_note(current, writer, client, key, line, rev);
    }
    for (const auto& [key, line] : current) {
      if (!parsed.lines.count(key)) set_line_with_note(current, writer, client, key, std::nullopt, rev);
    }
  });
}

// Applies only the difference between base and now, so lines the editor never saw survive. With
// base a=1, b=2, now a=1, b=3 and a document holding a=5, b=2, c=9, only b is written; a stays 5
// and c stays.
void take_in_line_edit(CrdtDocument& doc, std::string_view base, std::string_view now) {
  if (!is_board_document(doc)) return seed_from_lines(doc, now);
  const Lines before = parse_lines(base).lines;
  const ParsedLines after = parse_lines(now);
  if (after.skipped > 0) {
    log::warn("[CRDT] lines of a board file that are not JSON objects were left out",
              {{"op", "board_lines_skipped"}, {"skipped", after.skipped}});
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> edits;
  for (const auto& [key, line] : after.lines) {
    auto it = before.find(key);
    if (it == before.end() || it->second != line) edits.emplace_back(key, line);
  }
  for (const auto& [key, line] : before)
    if (!after.lines.count(key)) edits.emplace_back(key, std::nullopt);
  const Lines current = collect_lines(doc);
  // Edits the document already holds are dropped here, before the transaction opens, because
  // set_line_with_note would skip them only once inside it.
  std::erase_if(edits, [&](const auto& edit) {
    auto it = current.find(edit.first);
    return edit.second == (it == current.end() ? std::nullopt : std::optional<std::string>(it->second));
  });
  if (edits.empty()) return;  // nothing to write, not even an empty transaction
  const Rev rev = Rev::now();
  const std::uint64_t client = doc.client_id();
  doc.write_maps([&](CrdtDocument::MapWriter& writer) {
    for (const auto& [key, line] : edits) set_line_with_note(current, writer, client, key, line, rev);
  });
}

std::string render_document_text(const CrdtDocument& doc) {
  if (!is_board_document(doc)) return doc.text();
  return render_lines(collect_lines(doc));
}

Result<RemoteApplyResult> apply_remote_board_update(CrdtDocument& doc, ByteView update,
                                                    bool look_for_conflicts, const Rev& rev) {
  auto observed = doc.apply_remote_update_observed(update, kBoard, kConflicts);
  if (!observed) return std::unexpected(observed.error());
  RemoteApplyResult result;
  result.conflicts_changed = observed->flagged_root_changed;

  std::vector<CrdtDocument::KeyChange> changes;
  for (auto& change : observed->changes) {
    if (change.key == kFormatKey || change.old_value == change.new_value) continue;
    changes.push_back(std::move(change));
  }
  // Checked after the update is applied, so a document that this very update turned into a board
  // counts as one.
  if (changes.empty() || !is_board_document(doc)) return result;

  const std::uint64_t client = doc.client_id();
  // Taken after the peer's update and before our own writes, so the follow-up encoded from it
  // carries just what is written below.
  const Bytes before = doc.encode_state_vector();
  bool wrote = false;
  // Without a conflict search the incoming changes are noted under our own client id with the
  // caller's rev, as if made here.
  if (!look_for_conflicts) {
    doc.write_maps([&](CrdtDocument::MapWriter& writer) {
      for (const auto& change : changes) {
        write_rev_note(writer, client, change.key, change.old_value, change.new_value, rev);
      }
    });
    wrote = true;
  } else {
    // Read after the update is applied, so notes that arrived with it are included.
    const auto notes = notes_by_line(doc);
    std::vector<ItemConflict> conflicts;
    for (const auto& change : changes) {
      auto it = notes.find(change.key);
      if (it == notes.end()) continue;
      const std::optional<std::string> old_hash = line_hash_of(change.old_value);
      const std::optional<std::string> new_hash = line_hash_of(change.new_value);
      const RevNote* ours = nullptr;
      const RevNote* theirs = nullptr;
      for (const ClientNote& entry : it->second) {
        if (entry.client == client) {
          // Theirs must describe the line that is now in place; among several matching notes the
          // one with the latest time wins.
          ours = &entry.note;
        } else if (entry.note.hash == new_hash && (!theirs || entry.note.rev.at >= theirs->rev.at)) {
          theirs = &entry.note;
        }
      }
      // A conflict needs our note to match the replaced line and their note to show another
      // starting point. From A we wrote B and they wrote C: if C wins, their note says it replaced
      // A, not B, so B is recorded as lost. Had they started from B, nothing would be recorded.
      // Where our line won, there is no change to examine, so the device whose line was replaced
      // does the recording.
      if (!ours || !theirs || ours->hash != old_hash || theirs->replaced == old_hash) continue;
      conflicts.push_back(ItemConflict{change.key, Version{change.new_value, theirs->rev},
                                       Version{change.old_value, ours->rev}});
    }
    if (!conflicts.empty()) {
      doc.write_maps([&](CrdtDocument::MapWriter& writer) {
        for (const ItemConflict& conflict : conflicts) {
          log::warn("[CRDT] an item two devices changed while apart: the version replaced is kept for the "
                    "person to choose",
                    {{"op", "board_item_changed_apart"}, {"key", conflict.key},
                     {"kept_device", conflict.kept.rev.device}, {"lost_device", conflict.lost.rev.device}});
          // Keyed by line, so a newer conflict on the same line replaces the earlier record.
          writer.set_string(kConflicts, conflict.key, to_json_text(conflict));
        }
      });
      wrote = true;
      // The observed flag covers only the peer's update, so our own write to the conflict map is
      // reported here.
      result.conflicts_changed = true;
    }
  }
  if (wrote) {
    auto follow_up = doc.encode_update_since(before);
    if (follow_up) result.follow_up = std::move(*follow_up);
  }
  return result;
}

// Entries that are not text or do not parse are left out silently.
std::vector<ItemConflict> list_conflicts(const CrdtDocument& doc) {
  std::vector<ItemConflict> conflicts;
  for (const auto& [key, value] : doc.map_entries(kConflicts)) {
    if (!value) continue;
    if (auto conflict = parse_item_conflict(*value)) conflicts.push_back(std::move(*conflict));
  }
  return conflicts;
}

}  // namespace tarv::crdt::board
