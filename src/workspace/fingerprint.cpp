/*
 * Describes a space as a text report and compares two such reports. fingerprint_space lists the
 * files, hashes each one and looks up its history through the manifest, and render_report prints
 * one row per file. On the other side compare_reports runs both texts through parse_report and
 * sorts the files into diverged, missing and latent. The text format joins the two halves: comment
 * lines start with "#", the first three columns must hold no spaces, and the path comes last
 * because it may.
 */
#include "workspace/fingerprint.h"

#include "platform/util/lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "paths/unicode_text.h"
#include "platform/hash/hash.h"
#include "workspace/file_ids.h"
#include "workspace/manifest.h"

namespace tarv::workspace::fingerprint {
namespace {

namespace stdfs = std::filesystem;

// 16 hex digits are the first 8 bytes of the hash. Reports compare these digits as text, so both
// devices must use the same length.
constexpr std::size_t kShortHashDigits = 16;

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// Keeps a message in one column: "<no history yet>" becomes "<no_history_yet>", which parse_report
// reads as a single piece.
std::string spaces_to_underscores(std::string text) {
  std::replace(text.begin(), text.end(), ' ', '_');
  return text;
}

// Whole-file read that never blocks on a pipe or device in the space: only regular
// files (links followed) are read.
Result<std::string> read_regular_file(const stdfs::path& path) {
  // With O_NONBLOCK, opening a pipe that has no writer returns at once instead of waiting for one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks the open descriptor, not the path, so the type checked is that of the very file read
  // below, even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return fail(os_error(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

// Bytes that are not valid UTF-8 are replaced, so the result is for showing and for manifest
// lookup; the file itself is opened by its original path.
std::string relative_text(const stdfs::path& root, const stdfs::path& path) {
  std::string text = paths::unicode::to_utf8_lossy(path.lexically_relative(root).native());
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

using LoadedManifest = std::expected<std::optional<SpaceManifest>, ManifestUnreadable>;

// Gives the history column for one file. Each reason for having no history gets its own text in
// angle brackets, so a report tells an unreadable manifest from a file that is not listed or has
// no id. The tests go from the outside in, because each one needs what the one before it has
// established.
std::string history_of(const stdfs::path& root, const std::string& path,
                       const LoadedManifest& manifest, const HistorySource& histories) {
  if (!manifest) return "<manifest unreadable: " + manifest.error().into_io_error() + ">";
  if (!manifest->has_value()) return "<not in manifest>";
  const auto& files = (*manifest)->files;
  const auto it = files.find(path);
  if (it == files.end()) return "<not in manifest>";
  const std::string& id = it->second.crdt_id;
  if (id.empty()) return "<no crdt_id>";
  // The id names the sidecar file; one this system never issues names nothing.
  if (auto valid = check_file_id(id); !valid) return "<unreadable history: " + valid.error() + ">";
  auto history = histories.history_text(root, id);
  if (!history) return "<unreadable history: " + history.error() + ">";
  if (!history->has_value()) return "<no history yet>";
  return **history;
}

// Counts only the entries directly in the states folder. A folder that cannot be opened counts as
// 0, and an error midway ends the count with what was found so far.
std::uint64_t count_sidecars(const stdfs::path& root) {
  std::uint64_t count = 0;
  std::error_code ec;
  stdfs::directory_iterator it(states_dir(root), ec);
  if (ec) return 0;
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".crdt") ++count;
  }
  return count;
}

using Identity = std::pair<dev_t, ino_t>;

// Goes down into folders, following links, and appends everything else to out. inside holds the
// device and inode of the folders now being walked, from the start folder down to this one. A
// folder that cannot be listed adds nothing.
void walk(const stdfs::path& folder, std::vector<stdfs::path>& out, std::set<Identity>& inside) {
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const stdfs::path& path = it->path();
    // Skipped at every depth, not only at the root, so tarv's own records do not show up as files.
    if (path.filename() == paths::kTarvDirName) continue;
    struct stat st {};
    // stat follows links, so a link to a folder is walked like a folder. A broken link fails here
    // and is listed as a file, which later shows as unreadable.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      const Identity id{st.st_dev, st.st_ino};
      if (!inside.insert(id).second) continue;  // a link back into the walk's own path
      walk(path, out, inside);
      // Taken out again after the visit, so only loops are cut: two links to one folder side by
      // side are both walked, while a link to a parent is not.
      inside.erase(id);
    } else {
      out.push_back(path);
    }
  }
}

// The first line of each path, as a report with a repeated path is read.
std::unordered_map<std::string_view, const ReportLine*> first_line_by_path(
    const std::vector<ReportLine>& lines) {
  // The keys and pointers refer into lines, which must outlive the index and stay unchanged.
  // emplace keeps the existing entry when a path comes up again.
  std::unordered_map<std::string_view, const ReportLine*> index;
  for (const auto& line : lines) index.emplace(line.path, &line);
  return index;
}

// "here"-side and "there"-side bytes columns of a diverged file.
std::string diverged_lines(const ReportLine& here, const ReportLine& there) {
  return fmt::format("  {}\n      here:  {:>8} bytes  {}\n      there: {:>8} bytes  {}\n", here.path,
                     here.bytes, here.content_hash, there.bytes, there.content_hash);
}

constexpr std::string_view kRepairSteps =
    "\n"
    "TO REPAIR — the order matters:\n"
    "\n"
    "  1. Decide which copy is correct, and COPY IT SOMEWHERE OUTSIDE TARV\n"
    "     now, before the devices reconnect. Once they sync, the two\n"
    "     versions merge into each other and the correct one is gone from\n"
    "     both machines.\n"
    "\n"
    "  2. Let the devices reconnect and finish syncing. They will settle\n"
    "     on a merged version that is wrong. That is expected.\n"
    "\n"
    "  3. Copy the saved file back over it, on either device. Once both\n"
    "     agree, an ordinary edit propagates normally and puts them both\n"
    "     onto the correct content.\n"
    "\n"
    "  Step 1 is the one that cannot be undone if you skip it.\n"
    "\n";

}  // namespace

// Appends to out without clearing it, in whatever order the system lists the entries.
void walk_files(const stdfs::path& folder, std::vector<stdfs::path>& out) {
  std::set<Identity> inside;
  struct stat st {};
  // The start folder counts as entered, so a link inside it that points back to it is skipped at
  // the first meeting rather than after one extra round.
  if (::stat(folder.c_str(), &st) == 0) inside.insert({st.st_dev, st.st_ino});
  walk(folder, out, inside);
}

SpaceFingerprint fingerprint_space(const stdfs::path& space_root, const HistorySource& histories) {
  // Loaded once for all rows. A failure does not stop the report; it shows in the history column
  // of every row.
  const LoadedManifest manifest = SpaceManifest::load(space_root);
  std::vector<stdfs::path> files;
  walk_files(space_root, files);
  // Directory order differs between machines; sorting puts equal paths in the same order, so a
  // plain diff of two reports lines up.
  std::sort(files.begin(), files.end());  // path order compares component by component

  SpaceFingerprint fingerprint;
  for (const auto& file : files) {
    FingerprintRow row;
    row.path = relative_text(space_root, file);
    if (auto bytes = read_regular_file(file)) {
      row.bytes = bytes->size();
      row.content_hash = hash::hex(hash::blake3(*bytes)).substr(0, kShortHashDigits);
    } else {
      // The reason stands in the hash column, for example "<unreadable:_Permission_denied>", so
      // the row still has its four columns.
      row.content_hash = spaces_to_underscores("<unreadable: " + bytes.error() + ">");
    }
    row.history = spaces_to_underscores(history_of(space_root, row.path, manifest, histories));
    fingerprint.rows.push_back(std::move(row));
  }
  fingerprint.sidecar_count = count_sidecars(space_root);
  return fingerprint;
}

// The header and the summary lines start with "#", so parse_report passes over them and reads only
// the rows.
std::string render_report(const SpaceFingerprint& fingerprint) {
  std::string out =
      "# tarv doctor — run this on EACH device and diff the output.\n"
      "# Do it BEFORE letting the devices reconnect: once they sync, a\n"
      "# corrupted copy is merged into the good one and the good one is gone.\n"
      "#\n"
      "# bytes    content-hash      history (client:clock)   path\n";
  for (const auto& row : fingerprint.rows)
    out += fmt::format("{:>8}  {:<16}  {:<24}  {}\n", row.bytes, row.content_hash, row.history, row.path);
  const std::uint64_t files = fingerprint.rows.size();
  out += fmt::format("#\n# {} files, {} CRDT sidecars\n", files, fingerprint.sidecar_count);
  // The test also keeps the unsigned subtraction below from wrapping: 5 sidecars and 3 files give
  // 2.
  if (fingerprint.sidecar_count > files) {
    out += fmt::format(
        "# WARNING: {} more sidecars than files. A crdt_id was dropped at some\n"
        "#          point, which orphans a file's history and can duplicate its\n"
        "#          content on the next merge.\n",
        fingerprint.sidecar_count - files);
  }
  return out;
}

std::vector<ReportLine> parse_report(std::string_view text) {
  std::vector<ReportLine> lines;
  for (std::string_view line : split_lines(text, TrailingCr::BeforeNewlineOnly)) {
    if (line.starts_with('#')) continue;

    // Splits at runs of Unicode white space, so the padding that render_report adds for alignment
    // leaves no empty pieces.
    std::vector<std::u32string> pieces;
    std::u32string piece;
    for (char32_t c : paths::unicode::decode_lossy(line)) {
      if (paths::unicode::is_white_space(c)) {
        if (!piece.empty()) pieces.push_back(std::move(piece));
        // A moved-from string has an unspecified value, so it is cleared before the next piece.
        piece.clear();
      } else {
        piece.push_back(c);
      }
    }
    if (!piece.empty()) pieces.push_back(std::move(piece));
    // A row needs three columns and at least one piece of path; blank lines and stray text are
    // dropped without an error.
    if (pieces.size() < 4) continue;

    ReportLine out;
    out.bytes = paths::unicode::encode(pieces[0]);
    out.content_hash = paths::unicode::encode(pieces[1]);
    out.history = paths::unicode::encode(pieces[2]);
    // Joins the rest with single spaces, so "my  notes.md" with two spaces reads as "my notes.md".
    // Both reports go through this, so such a path still matches itself.
    for (std::size_t i = 3; i < pieces.size(); ++i) {
      if (i > 3) out.path.push_back(' ');
      out.path += paths::unicode::encode(pieces[i]);
    }
    lines.push_back(std::move(out));
  }
  return lines;
}

// Compares by path. Each line of the first report ends in at most one list: missing there,
// different content, or same content with a different history.
std::string compare_reports(std::string_view here_text, std::string_view there_text,
                            std::string_view other_name) {
  const auto here = parse_report(here_text);
  const auto there = parse_report(there_text);
  // Both indexes and the lists below point into here and there, which is why those stay const and
  // live to the end.
  const auto here_index = first_line_by_path(here);
  const auto there_index = first_line_by_path(there);

  std::vector<std::pair<const ReportLine*, const ReportLine*>> diverged, latent;
  std::vector<std::string> here_only, there_only;
  for (const auto& mine : here) {
    const auto found = there_index.find(mine.path);
    if (found == there_index.end()) {
      here_only.push_back(mine.path);
      continue;
    }
    const ReportLine& theirs = *found->second;
    // Content comes first: a file that differs in both hash and history is reported as diverged
    // only, since the latent section speaks of identical content.
    if (mine.content_hash != theirs.content_hash) {
      diverged.emplace_back(&mine, &theirs);
    } else if (mine.history != theirs.history) {
      latent.emplace_back(&mine, &theirs);
    }
  }
  // The loop above sees only paths of the first report; this one finds those that only the second
  // has.
  for (const auto& theirs : there)
    if (!here_index.contains(theirs.path)) there_only.push_back(theirs.path);

  std::string out = fmt::format("# tarv doctor — this device vs {}\n\n", other_name);
  // Latent files also rule out the OK answer, because it promises equal histories as well as equal
  // bytes.
  if (diverged.empty() && here_only.empty() && there_only.empty() && latent.empty()) {
    out += "OK — the two devices agree on every file, byte for byte and\n";
    out += "     history for history.\n";
    return out;
  }
  if (!diverged.empty()) {
    out += fmt::format("DIVERGED — {} file(s) hold DIFFERENT CONTENT on the two devices.\n", diverged.size());
    // Printed once, ahead of the file list, so the warning to save a copy is read before the
    // names.
    out += kRepairSteps;
    for (const auto& [mine, theirs] : diverged) out += diverged_lines(*mine, *theirs);
    out += "\n";
  }
  if (!here_only.empty() || !there_only.empty()) {
    out += fmt::format("MISSING — {} file(s) exist on only one device.\n", here_only.size() + there_only.size());
    out += "Usually just means they have not synced yet.\n\n";
    for (const auto& path : here_only) out += "  here only:  " + path + "\n";
    for (const auto& path : there_only) out += "  there only: " + path + "\n";
    out += "\n";
  }
  if (!latent.empty()) {
    out += fmt::format("LATENT — {} file(s) have identical content but unrelated edit\n", latent.size());
    out += "histories. Nothing is wrong today. It means the file was created\n";
    out += "separately on each device rather than synced, so the next edit on\n";
    out += "both sides can duplicate its contents rather than merging.\n";
    out += "Common for scaffolding files, and usually harmless.\n\n";
    for (const auto& [mine, theirs] : latent)
      out += "  " + mine->path + "\n      here: " + mine->history + "   there: " + theirs->history + "\n";
  }
  return out;
}

}  // namespace tarv::workspace::fingerprint
