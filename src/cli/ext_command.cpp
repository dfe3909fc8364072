/*
 * Carries out the extension words by visiting the parsed command with a Runner, which holds the
 * output streams, the HTTP client and the store addresses for that one command. Searching,
 * describing, installing from the store and updating each fetch the store's entries first; listing
 * reads what is installed locally, and installing a file goes straight to the core. Installs reach
 * the core through the transport as InstallExtension requests. Failures come back as text in a
 * Status instead of being printed here, except an unknown id in Info.
 */
#include "cli/ext_command.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "cli/output.h"
#include "extensions/store_client.h"
#include "paths/app_paths.h"
#include "paths/lower_case.h"
#include "paths/unicode_text.h"
#include "platform/json/json.h"
#include "platform/util/os_error.h"

namespace tarv::cli::ext {
namespace {

namespace fs = std::filesystem;
using extensions::store::OutputMode;
using extensions::store::StoreEntry;
using namespace ext_cmd;

std::string lower(const std::string& text) { return paths::unicode::to_lower_full(text); }

// The query must already be in lower case, since only the entry's own text is folded here. One hit
// in the id, name, description or a tag is enough.
bool matches(const StoreEntry& e, const std::string& query) {
  auto has = [&](const std::string& text) { return lower(text).find(query) != std::string::npos; };
  return has(e.id) || has(e.name) || has(e.description) || std::any_of(e.tags.begin(), e.tags.end(), has);
}

// The pointer leads into `entries`, so it holds only while that vector lives unchanged. With
// duplicate ids the first entry wins.
const StoreEntry* find(const std::vector<StoreEntry>& entries, const std::string& id) {
  auto it = std::find_if(entries.begin(), entries.end(), [&](const StoreEntry& e) { return e.id == id; });
  return it == entries.end() ? nullptr : &*it;
}

// Only the exact text "1" switches this on; "true", "yes" or an empty value leave it off.
bool allow_unverified() {
  const char* v = std::getenv(std::string(extensions::store::kAllowUnverifiedVariable).c_str());
  return v && std::string_view(v) == "1";
}

// Sends one InstallExtension; a failed request and an Error reply both fail.
Result<core::CommandResponse> send_install(core::Transport& transport, std::string archive_path) {
  auto reply = transport.execute(core::request::InstallExtension{std::move(archive_path)});
  if (!reply) return fail(reply.error().display());
  // A delivered reply can still carry the core's refusal, so success of the transport alone does
  // not mean the package was installed.
  if (auto* error = std::get_if<core::response::Error>(&*reply)) return fail(error->message);
  return *reply;
}

// Call start() once before visiting: it fills the store addresses that fetch() uses. The streams
// are held by reference and the transport by plain pointer, so all of them must outlive the
// runner.
class Runner {
 public:
  // A missing format, or one other than Json, gives text mode; the requested format is kept beside
  // it for print_reply.
  Runner(std::optional<OutputFormat> output, core::Transport* transport, std::ostream& out, std::ostream& err)
      : output_(output), mode_(output == OutputFormat::Json ? OutputMode::Json : OutputMode::Text),
        transport_(transport), out_(out), err_(err) {}

  // Runs before every word, so a failure to work out the store addresses also stops words that
  // never contact the store, such as List.
  Status start() {
    auto candidates = extensions::store::store_candidates(paths::extensions_dir());
    if (!candidates) return fail(candidates.error());
    candidates_ = std::move(*candidates);
    return {};
  }

  Status operator()(const Search& c) {
    auto fetched = fetch();
    if (!fetched) return fail(fetched.error());
    // The words are trimmed and folded once here, as matches() expects: "  Sheets " searches for
    // "sheets". A missing or blank query becomes empty and keeps every entry.
    auto query = lower(paths::unicode::encode(paths::unicode::trim(paths::unicode::decode_lossy(c.query.value_or("")))));
    std::vector<StoreEntry> kept;
    // Kept entries are moved out of the fetched list, which must not be read after this loop.
    for (auto& e : fetched->entries)
      if (query.empty() || matches(e, query)) kept.push_back(std::move(e));
    if (json()) {
      json::Json array = json::Json::array();
      for (const auto& e : kept) array.push_back(extensions::store::entry_to_json(e));
      out_ << json::to_pretty(array) << "\n";
    } else if (kept.empty()) {
      out_ << "No extensions found.\n";
    } else {
      out_ << "Found " << kept.size() << " extensions:\n\n";
      for (const auto& e : kept)
        out_ << "- " << e.name << " (" << e.id << " v" << e.version << ")\n  " << e.description
             << "\n  Downloads: " << e.downloads << " | Rating: " << extensions::store::rating_text(e.rating) << "\n\n";
    }
    return {};
  }

  Status operator()(const List&) {
    auto ids = extensions::store::installed_extensions();
    if (json()) {
      out_ << json::to_pretty(json::Json(ids)) << "\n";
    } else if (ids.empty()) {
      out_ << "No local extensions installed.\n";
    } else {
      out_ << "Installed extensions:\n";
      for (const auto& id : ids) out_ << "- " << id << "\n";
    }
    return {};
  }

  // An id the store lacks is reported but still counts as success, unlike in Install, where it
  // fails the command.
  Status operator()(const Info& c) {
    auto fetched = fetch();
    if (!fetched) return fail(fetched.error());
    const auto* e = find(fetched->entries, c.ext_id);
    if (!e) {
      if (json()) out_ << R"({"error":"Extension not found"})" << "\n";
      else err_ << "Error: Extension '" << c.ext_id << "' not found\n";
      return {};
    }
    if (json()) {
      out_ << json::to_pretty(extensions::store::entry_to_json(*e)) << "\n";
    } else {
      // The entry's download address is resolved against the address the list was fetched from, so
      // the printed URL belongs to the store that answered.
      out_ << "Extension: " << e->name << " (" << e->id << ")\nVersion: " << e->version
           << "\nDescription: " << e->description << "\nDownloads: " << e->downloads
           << "\nRating: " << extensions::store::rating_text(e->rating)
           << "\nURL: " << extensions::store::resolve_download_url(fetched->address, e->download_url) << "\n";
    }
    return {};
  }

  Status operator()(const Install& c) {
    auto fetched = fetch();
    if (!fetched) return fail(fetched.error());
    const auto* e = find(fetched->entries, c.ext_id);
    // An id the store lacks fails the command, so scripts see it; the text is what the
    // caller prints for a failure.
    if (!e) return fail(json() ? "Extension not found" : "Extension '" + c.ext_id + "' not found");
    return install(*e, fetched->address);
  }

  // Installs each newer entry in store order and stops at the first failure; those installed
  // before it stay installed. An id that matches no newer entry gets the up-to-date answer.
  Status operator()(const Update& c) {
    auto fetched = fetch();
    if (!fetched) return fail(fetched.error());
    auto installed = extensions::store::installed_versions(paths::extensions_dir());
    // These pointers lead into fetched->entries, so `fetched` must stay alive and unchanged until
    // the last install is done.
    std::vector<const StoreEntry*> newer;
    for (const auto& e : fetched->entries)
      if (extensions::store::store_version_is_newer(installed, e) && (!c.ext_id || e.id == *c.ext_id)) newer.push_back(&e);
    if (newer.empty()) {
      out_ << (json() ? R"({"status":"up to date"})" : "Everything is up to date.") << "\n";
      return {};
    }
    for (const auto* e : newer)
      if (auto s = install(*e, fetched->address); !s) return s;
    return {};
  }

  Status operator()(const InstallFile& c) {
    if (!transport_) return fail(extensions::store::transport_missing_error());
    // The path is made absolute here: the process that installs may work in another folder.
    std::error_code ec;
    fs::path path = c.path;
    if (path.is_relative()) {
      auto cwd = fs::current_path(ec);
      if (ec) return fail(os_error_text(ec));
      path = cwd / path;
    }
    // Dots are resolved by text alone: "../a.tre" typed in /home/u/x is sent as /home/u/a.tre.
    auto reply = send_install(*transport_, paths::unicode::to_utf8_lossy(path.lexically_normal().string()));
    if (!reply) return fail(reply.error());
    print_reply(*reply);
    return {};
  }

 private:
  bool json() const { return mode_ == OutputMode::Json; }

  Result<extensions::store::Fetched> fetch() { return extensions::store::fetch_store_entries(client_, candidates_); }

  // With a transport, the sink passes the package path it is given to the core and keeps only
  // success or the error text. Without one the sink stays default-constructed, and
  // install_from_store has to deal with that.
  Status install(const StoreEntry& e, const std::string& address) {
    extensions::store::InstallSink sink;
    if (transport_)
      sink = [this](const std::string& path) -> Status {
        auto reply = send_install(*transport_, path);
        if (!reply) return fail(reply.error());
        return {};
      };
    extensions::store::DownloadOptions options;
    options.allow_unverified = allow_unverified();
    return extensions::store::install_from_store(client_, e, address, sink, mode_, out_, options);
  }

  // The format is passed on only for Json; any other falls back to the plain printing.
  void print_reply(const core::CommandResponse& reply) {
    output::print_response(reply, json() ? output_ : std::nullopt, out_, err_);
  }

  std::optional<OutputFormat> output_;
  OutputMode mode_;
  // Not owned, and may be null; InstallFile refuses to run then.
  core::Transport* transport_;
  std::ostream& out_;
  std::ostream& err_;
  extensions::store::HttpClient client_;
  std::vector<std::string> candidates_;
};

}  // namespace

Status run_ext_action(const ExtCommand& command, std::optional<OutputFormat> output, core::Transport* transport,
                      std::ostream& out, std::ostream& err) {
  Runner runner(output, transport, out, err);
  if (auto s = runner.start(); !s) return s;
  // Each alternative of ExtCommand needs its own call operator in Runner; a new one without it
  // does not compile.
  return std::visit(runner, command);
}

Status run_ext_command(const ExtCommand& command, CliContext& ctx) {
  return run_ext_action(command, ctx.output, ctx.transport.get(), *ctx.out, *ctx.err);
}

}  // namespace tarv::cli::ext
