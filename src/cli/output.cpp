/*
 * Renders core responses, skill texts and failures either as text for people or as JSON, on
 * streams the caller supplies. The text side visits the response variant and gives each
 * alternative its own layout, passing names and messages through control-character escaping. The
 * JSON side builds the complete text before writing, so a serialization failure leaves no partial
 * document on the output. Failures met before there is a response have their own printer.
 */
#include "cli/output.h"

#include <fmt/format.h>

#include "platform/json/json.h"
#include "platform/util/control_text.h"

namespace tarv::cli::output {
namespace {

namespace rs = core::response;

// A trash record is either a full entry or one that could not be read; the latter has just an id
// to show, so it gets a fixed note in place of path, size and cause.
void render_trash_item(const trash::Listed& item, std::ostream& out) {
  if (const auto* bad = std::get_if<trash::Unreadable>(&item)) {
    out << "  " << escape_controls(bad->id) << "  (its record cannot be read; kept)\n";
    return;
  }
  const auto& e = std::get<trash::Entry>(item);
  out << "  " << escape_controls(e.id) << "  " << escape_controls(e.original);
  if (e.kind == trash::EntryKind::Folder) out << '/';
  out << "  (" << human_size(e.size) << ", " << trash::cause_text(e.cause);
  // A label is preferred to a peer id, and with neither the line ends after the cause.
  if (e.by && e.by->label) out << " by " << escape_controls(*e.by->label);
  else if (e.by && e.by->peer) out << " by " << escape_controls(*e.by->peer);
  out << ")\n";
}

}  // namespace

// Units are powers of 1024 and the lower bound of each is inclusive: 1023 gives "1023B", 1024
// gives "1.0K" and 1536 gives "1.5K". Sizes beyond the last step stay in G, so 2048 GiB reads
// "2048.0G".
std::string human_size(std::uint64_t n) {
  constexpr std::uint64_t kK = 1024, kM = kK * 1024, kG = kM * 1024;
  if (n < kK) return fmt::format("{}B", n);
  if (n < kM) return fmt::format("{:.1f}K", static_cast<double>(n) / static_cast<double>(kK));
  if (n < kG) return fmt::format("{:.1f}M", static_cast<double>(n) / static_cast<double>(kM));
  return fmt::format("{:.1f}G", static_cast<double>(n) / static_cast<double>(kG));
}

// Lists print a sentence when empty, so that no output is never mistaken for a failure. An Error
// response goes to err; the other alternatives go to out.
void render_text(const core::CommandResponse& response, std::ostream& out, std::ostream& err) {
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        // File content is written as it is, with one line feed added even if it already ends in
        // one.
        if constexpr (std::is_same_v<T, rs::FileContent>) {
          out << r.content << '\n';
        } else if constexpr (std::is_same_v<T, rs::DirectoryListing>) {
          if (r.entries.empty()) out << "(empty)\n";
          for (const auto& e : r.entries) {
            out << "  " << escape_controls(e.name) << (e.is_directory ? "/" : "");
            // The size is optional; an entry without one shows its name alone.
            if (e.size) out << "  " << human_size(*e.size);
            out << '\n';
          }
        } else if constexpr (std::is_same_v<T, rs::Success>) {
          // Messages may span several lines, so their line breaks are kept; the names in the
          // listings are escaped without that option.
          out << escape_controls(r.message, LineBreaks::Keep) << '\n';
        } else if constexpr (std::is_same_v<T, rs::SpacesList>) {
          if (r.spaces.empty()) out << "No spaces registered.\n";
          for (const auto& s : r.spaces)
            out << "  [" << escape_controls(s.id) << "]  " << escape_controls(s.name) << "  \u2014  " << escape_controls(s.path)
                << '\n';
        } else if constexpr (std::is_same_v<T, rs::SpaceCreated>) {
          out << "Space created \u2014 id: " << r.space_id << '\n';
        } else if constexpr (std::is_same_v<T, rs::SyncStatus>) {
          out << "Status : " << r.status << "\nPeers  : " << r.peers << '\n';
        } else if constexpr (std::is_same_v<T, rs::PeersList>) {
          if (r.peers.empty()) out << "No connected peers.\n";
          for (const auto& p : r.peers) out << "  " << escape_controls(p.name) << " \u2014 " << escape_controls(p.id) << '\n';
        } else if constexpr (std::is_same_v<T, rs::DiscoveredPeersList>) {
          if (r.peers.empty()) out << "No peers discovered yet.\n";
          for (const auto& p : r.peers)
            out << "  " << escape_controls(p.short_name) << " (" << escape_controls(p.device_name.value_or("unknown"))
                << ")  \u2014  " << escape_controls(p.peer_id) << '\n';
        } else if constexpr (std::is_same_v<T, rs::PerfStats>) {
          out << fmt::format("CRDT apply_remote  : {} ops  avg {:.2f} ms\n", r.crdt_apply_count,
                             r.crdt_apply_avg_ms)
              << fmt::format("CRDT encode_update : {} ops  avg {:.2f} ms\n", r.crdt_encode_count,
                             r.crdt_encode_avg_ms);
        } else if constexpr (std::is_same_v<T, rs::TrashEntries>) {
          if (r.entries.empty()) out << "The trash is empty.\n";
          for (const auto& item : r.entries) render_trash_item(item, out);
        } else if constexpr (std::is_same_v<T, rs::Error>) {
          err << "Error: " << escape_controls(r.message, LineBreaks::Keep) << '\n';
        } else {
          // Makes the last branch explicit: a new alternative in the response variant stops the
          // build here until it has a layout of its own, instead of being printed as a WASM
          // result.
          static_assert(std::is_same_v<T, rs::WasmExecutionResult>);
          out << r.result << '\n';
        }
      },
      response);
  out.flush();
}

void print_response(const core::CommandResponse& response, std::optional<OutputFormat> format,
                    std::ostream& out, std::ostream& err) {
  // An unset format compares unequal to Json, so text is the default.
  if (format != OutputFormat::Json) {
    render_text(response, out, err);
    return;
  }
  std::string text;
  // The JSON library throws when asked to dump a string that is not valid UTF-8, which a response
  // can carry.
  try {
    text = core::to_json_text(response);
  } catch (const std::exception& e) {
    json::Json failure = json::Json::object();
    failure["error"] = std::string("serialization failed: ") + e.what();
    // The exception's own text goes through the same serializer and could fail in turn; the fixed
    // literal below needs no serializing, so some JSON line is still written.
    try {
      err << json::to_compact(failure) << '\n';
    } catch (const std::exception&) {
      err << "{\"error\":\"serialization failed\"}\n";
    }
    return;
  }
  out << text << '\n';
  out.flush();
}

// Markdown is printed unescaped in text mode. JSON mode wraps it with its command name and indents
// the object, unlike the one-line failure objects.
void print_skill(std::string_view command, std::string_view markdown,
                 std::optional<OutputFormat> format, std::ostream& out) {
  if (format == OutputFormat::Json) {
    json::Json v = json::Json::object();
    v["command"] = std::string(command);
    v["skill_markdown"] = std::string(markdown);
    out << json::to_pretty(v) << '\n';
  } else {
    out << markdown << '\n';
  }
  out.flush();
}

// In JSON mode the failure goes to out, not err, so a caller parsing standard output finds an
// object there for failures as well. Text mode uses err.
void print_failure(std::string_view text, bool json, std::ostream& out, std::ostream& err) {
  if (json) {
    json::Json v = json::Json::object();
    v["error"] = std::string(text);
    std::string line;
    try {
      // Strict serialization is tried first, so valid text is never altered; the fallback gives
      // the same compact form.
      line = json::to_compact(v);
    } catch (const std::exception&) {
      // Text that is not UTF-8 is shown with its invalid bytes replaced.
      line = v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    out << line << '\n';
    out.flush();
  } else {
    err << "Error: " << escape_controls(text, LineBreaks::Keep) << '\n';
    err.flush();
  }
}

}  // namespace tarv::cli::output
