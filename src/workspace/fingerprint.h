// The doctor report: a fingerprint of a space that two devices compare before they
// reconnect, so that a divergent copy can be saved before syncing merges it away. One
// line per file (size, short BLAKE3 of the bytes, CRDT history, path) plus a count of
// CRDT sidecars; every column but the path is free of spaces, so a report reads back by
// splitting at white space. Fingerprinting and comparing never fail: problems become
// placeholders in the report, and unreadable lines of a report are skipped.
//
// The CRDT history of a file lives in the engine above this store, which hands it in
// through HistorySource (crdt::bridge::SidecarHistories reads the sidecars the actors save).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/util/result.h"

namespace tarv::workspace::fingerprint {

// What the report needs of the CRDT engine: the history text of the document stored in
// a file's sidecar, in the form "{<client>:<clock>, ...}" in ascending client order.
class HistorySource {
 public:
  virtual ~HistorySource() = default;
  // None when `file_id` has no sidecar; the error text when the sidecar cannot be read
  // or parsed or its state cannot be loaded into a document.
  virtual Result<std::optional<std::string>> history_text(const std::filesystem::path& space_root,
                                                          std::string_view file_id) const = 0;
};

struct FingerprintRow {
  std::string path;          // relative, "/"-separated
  std::uint64_t bytes = 0;   // 0 when the file could not be read
  std::string content_hash;  // 16 hex digits of BLAKE3, or "<unreadable:_...>"
  std::string history;       // spaces turned into "_"
  bool operator==(const FingerprintRow&) const = default;
};

struct SpaceFingerprint {
  std::vector<FingerprintRow> rows;  // sorted by path, component by component
  std::uint64_t sidecar_count = 0;   // ".crdt" entries of `.tarv/states`
};

struct ReportLine {
  std::string path;
  std::string bytes;
  std::string content_hash;
  std::string history;
  bool operator==(const ReportLine&) const = default;
};

SpaceFingerprint fingerprint_space(const std::filesystem::path& space_root,
                                   const HistorySource& histories);

std::string render_report(const SpaceFingerprint& fingerprint);

// Appends every entry below `folder` that is not a folder; folders are entered, links to
// folders too (a link back into a folder the walk is inside is skipped), and every
// entry named ".tarv" is left out.
void walk_files(const std::filesystem::path& folder, std::vector<std::filesystem::path>& out);

std::vector<ReportLine> parse_report(std::string_view text);

std::string compare_reports(std::string_view here, std::string_view there,
                            std::string_view other_name);

}  // namespace tarv::workspace::fingerprint
