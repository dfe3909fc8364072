/*
 * Turns the words typed after `tarv` into a Cli record, or into the text and status to end with,
 * and turns a chosen command into a core request. Two static tables name the words; Tree builds a
 * CLI11 parser from them, binds arguments to slots it owns, parses, and copies the slots into the
 * matching cmd struct. Words have to be added before their arguments, since the attaching helpers
 * look words up by name. The help lookups read the same tables as the parser. The conversion to a
 * request works on the record alone and needs no Tree.
 */
#include "cli/command_tree.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>

namespace tarv::cli {
namespace {

// The texts are string literals, so these pointers stay valid for the whole run.
struct Word {
  const char* name;
  const char* about;
  const char* long_extra;  // appended after the about text and an empty line; may be null
};

// Top-level words in help order.
const Word kWords[] = {
    {"ls", "List directory contents (requires --space)", nullptr},
    {"cat", "Display file contents (requires --space)", nullptr},
    {"spaces", "List all registered spaces", nullptr},
    {"create", "Create a new space", nullptr},
    {"status", "Show sync status and connected peer count", nullptr},
    {"perf", "Show CRDT performance counters", nullptr},
    {"stop", "Stop sync", nullptr},
    {"discover", "List peers discovered via mDNS (requires --space to start sync)", nullptr},
    {"peers", "List currently connected peers", nullptr},
    {"connect", "Connect to a discovered peer (requires --space)", nullptr},
    {"revoke", "Withdraw trust from a peer, so it has to pair again",
     "Name the peer by its whole id, as `tarv peers` or `tarv discover` lists it. Every session "
     "with it ends at once, and it syncs with this device again only after a new pairing."},
    {"disconnect", "Drop the connection to a peer without forgetting it", nullptr},
    {"pin", "Respond to a pending PIN verification", "action: accept | reject"},
    {"offer", "Respond to a pending space offer",
     "action: accept | reject path: optional target path when accepting"},
    {"doctor",
     "Report this device's view of a space, for spotting divergence between devices (requires "
     "--space)",
     "Run it on EACH device and diff the two outputs. Do it BEFORE letting them reconnect: once "
     "they sync, a corrupted copy is merged into the good one and the good one is gone."},
    {"folder", "Folder operations inside a space (requires --space)", nullptr},
    {"trash",
     "This device's trash in a space (requires --space): what Tarv removed, kept here only, and "
     "never synced",
     nullptr},
    {"repl", "Launch the interactive REPL (same as running `tarv` with no arguments)", nullptr},
    {"serve", "Run as a headless daemon to host P2P connections (useful for scripts & AI agents)",
     nullptr},
    {"text", "Launch the Text core app", nullptr},
    {"vg", "Launch the VG core app", nullptr},
    {"htmlviewer", "Launch the HTML Viewer core app", nullptr},
    {"folderbrowser", "Launch the Folder Browser core app", nullptr},
    {"ext", "Extension management: search, list, info, install, update", nullptr},
    {"agent", "AI agent integration (install the Tarv skill for local agents)", nullptr},
    {"mcp", "Run as a Model Context Protocol server over stdio (for AI agents)", nullptr},
};

// A name is the group, one space, then the sub-word; the Tree constructor splits it at the first
// space. The group has to be in kWords too, otherwise the row finds no parent and is skipped
// without a message.
const Word kSubWords[] = {
    {"folder rename", "Rename or move a folder within the space", nullptr},
    {"folder delete", "Delete a folder and everything in it", nullptr},
    {"trash list", "List what is in the trash, newest first", nullptr},
    {"trash restore", "Put an entry back where it was", nullptr},
    {"trash purge", "Delete one entry for good", nullptr},
    {"trash empty", "Delete everything in the trash for good", nullptr},
    {"text read", "Read a text file (opens in read-only mode in UI if supported)", nullptr},
    {"text edit", "Edit a text file (opens in edit mode in UI)", nullptr},
    {"text render", "Render a Markdown file to HTML and print to stdout", nullptr},
    {"ext search", "Search for extensions in the store", nullptr},
    {"ext list", "List installed and available extensions", nullptr},
    {"ext info", "Get details about an extension", nullptr},
    {"ext install", "Install an extension from the Store by id (e.g. tarv--sheets)", nullptr},
    {"ext update", "Update an extension", nullptr},
    {"ext install-file", "Install an extension from a local .tre package file", nullptr},
    {"agent list", "List detected AI agents and their integration status", nullptr},
    {"agent install", "Install the Tarv skill for detected agents", nullptr},
    {"agent remove", "Remove the Tarv skill for detected agents", nullptr},
};

// Matches the whole name, case included, in both tables: "trash" and "trash empty" are separate
// keys, and "empty" alone gives null. The result points into a static table and is not to be
// freed.
const Word* find_word(std::string_view name) {
  for (const auto& w : kWords)
    if (name == w.name) return &w;
  for (const auto& w : kSubWords)
    if (name == w.name) return &w;
  return nullptr;
}

constexpr const char* kLongAbout =
    "Tarv CLI: run commands directly (one-shot) or launch the interactive REPL.\n"
    "\n"
    "Examples:\n"
    "  tarv status\n"
    "  tarv ls --space ./my-space\n"
    "  tarv discover --space ./my-space\n"
    "  tarv status --output json";

// One text argument bound to the parser; `given` tells an absent value from an empty one.
struct Arg {
  // The parser keeps a reference to this string, or to `flag`, and writes through it while
  // parsing, so an Arg must not move once it is bound.
  std::string value;
  bool flag = false;
  CLI::Option* opt = nullptr;
  bool given() const { return opt != nullptr && opt->count() > 0; }
  OptText optional() const { return given() ? OptText(value) : std::nullopt; }
};

// A null list means no filter. The search covers the whole argument list, not just its first
// entry, because global options may come before the command: in `--space x ls` the word is third.
// A value that happens to equal a word merely gets that word built as well.
bool mentions(const std::vector<std::string>* words, std::string_view name) {
  return words == nullptr || std::find(words->begin(), words->end(), name) != words->end();
}

// A parser together with the storage its options write to. The constructor declares words and
// arguments, parse() fills the bound Args, and command() reads them back by the same word and id
// strings, so a name changed in one place has to change in the other.
class Tree {
 public:
  // With `only`, the top-level words that `only` does not name are left out (their
  // sub-words with them): the parser matches words by their whole name, so what it makes of
  // `only` is the same, except for help and refusals, which list every word.
  explicit Tree(const OptText& relay_env, const std::vector<std::string>* only = nullptr)
      : app_("Tarv — collaborative workspace sync", "tarv") {
    app_.footer("");
    app_.description(std::string("Tarv — collaborative workspace sync\n\n") + kLongAbout);
    app_.set_version_flag("-V,--version", "tarv " + std::string(kVersion));
    // Global options may follow the words at any depth.
    app_.fallthrough();
    // The check refuses other values during the parse, which lets parse() treat whatever is not
    // "json" as Markdown.
    output_.opt = app_.add_option("-o,--output", output_.value,
                                  "Output format: raw JSON (machine-readable) or Markdown (md)")
                      ->option_text("OUTPUT")
                      ->check(CLI::IsMember({"json", "md"}));
    // Presence is read through skill_->count(); skill_value_ is just the variable the parser
    // writes to.
    skill_ = app_.add_flag("--skill", skill_value_,
                           "Print skill instructions for AI agents for the requested command");
    space_.opt = app_.add_option("-s,--space", space_.value,
                                 "Space path for commands that need workspace context. Accepts "
                                 "absolute or relative paths (relative to current directory)")
                     ->option_text("SPACE");
    // The slot is filled before the option is bound, and the parser overwrites it only if
    // --relay-url is typed. That gives the order option, relay_env, default. A relay_env that is
    // present but empty still counts as present.
    relay_.value = relay_env.value_or(std::string(kDefaultRelayUrl));
    relay_.opt = app_.add_option("--relay-url", relay_.value,
                                 "Custom relay server URL for offline blob fallback and peer "
                                 "discovery")
                     ->option_text("RELAY_URL");

    // A new sub-parser copies settings such as fallthrough and prefix_command from its parent at
    // the moment it is added. So fallthrough has to be set above this loop, and prefix_command
    // only at the end of the constructor, or the known words would inherit it too.
    for (const auto& w : kWords) {
      if (!mentions(only, w.name)) continue;
      auto* sub = app_.add_subcommand(w.name, w.about);
      // The same joining as in long_about_text, so a change here belongs there too.
      if (w.long_extra != nullptr) sub->description(std::string(w.about) + "\n\n" + w.long_extra);
      subs_[w.name] = sub;
    }
    // From here on words are named without regard to `only`: the helpers return at once for a word
    // that was not built.
    positional("ls", "path", "PATH", "Sub-path within the space (default: root)", false);
    positional("cat", "file", "FILE", "", true);
    positional("create", "name", "NAME", "", true);
    option("create", "--path", "path", "PATH", "Optional filesystem path for the space directory");
    // Positionals are filled in the order they are added. peer_id is added here, before the action
    // lines below, so `tarv pin abc accept` gives peer_id "abc" and action "accept"; swapping the
    // steps would swap the values.
    for (const char* w : {"connect", "revoke", "disconnect", "pin", "offer"})
      positional(w, "peer_id", "PEER_ID", "", true);
    positional("pin", "action", "ACTION", "", true);
    positional("offer", "action", "ACTION", "", true);
    positional("offer", "path", "PATH", "", false);
    option("doctor", "--compare", "compare", "COMPARE",
           "Path to ANOTHER device's `tarv doctor` output. With this, the two are compared and "
           "graded rather than left for you to diff by eye");
    for (const char* w : {"vg", "htmlviewer", "folderbrowser"}) positional(w, "path", "PATH", "", true);

    // "folder rename" splits into the parent "folder" and the word "rename", while subs_ keeps the
    // full name as its key. If `only` left the parent out, its sub-words are skipped too. The
    // argument lines for sub-words have to stay below this loop, because they look up those keys.
    for (const auto& w : kSubWords) {
      std::string full = w.name;
      auto space = full.find(' ');
      auto found = subs_.find(full.substr(0, space));
      if (found == subs_.end()) continue;
      auto* parent = found->second;
      // Exactly one sub-word has to follow, so a bare `tarv folder` is refused by the parser.
      // command() relies on this when it takes the last sub-word of a group without testing it.
      // Repeating the call for each row just sets the same value again.
      parent->require_subcommand(1);
      subs_[full] = parent->add_subcommand(full.substr(space + 1), w.about);
    }
    positional("folder rename", "old_path", "OLD_PATH", "", true);
    positional("folder rename", "new_path", "NEW_PATH", "", true);
    positional("folder delete", "path", "PATH", "", true);
    positional("trash restore", "id", "ID", "", true);
    positional("trash purge", "id", "ID", "", true);
    flag("trash empty", "--yes", "yes", "Required: emptying cannot be undone");
    for (const char* w : {"text read", "text edit", "text render"}) positional(w, "path", "PATH", "", true);
    positional("ext search", "query", "QUERY", "", false);
    positional("ext info", "ext_id", "EXT_ID", "", true);
    positional("ext install", "ext_id", "EXT_ID", "", true);
    positional("ext update", "ext_id", "EXT_ID", "", false);
    positional("ext install-file", "path", "PATH", "", true);
    option("agent install", "--target", "target", "TARGET",
           "Specific agent (claude, claude-desktop, cursor, copilot, opencode, gemini); default: "
           "all detected");
    flag("agent install", "--global", "global",
         "Install into the agent's global config instead of the current project");
    option("agent install", "--path", "path", "PATH",
           "Project directory to install into (default: current directory)");
    option("agent remove", "--target", "target", "TARGET",
           "Specific agent (claude, claude-desktop, cursor, copilot, opencode, gemini); default: all");
    flag("agent remove", "--global", "global",
         "Remove from the agent's global config instead of the current project");
    option("agent remove", "--path", "path", "PATH",
           "Project directory to remove from (default: current directory)");
    // Any other first word is an extension's name: it and the words after it pass unread.
    app_.prefix_command();
  }

  // Help, version and refusals arrive as exceptions and become a ParseExit. The parser's messages
  // go to local streams, so nothing is printed here and the caller decides what to show.
  std::variant<Cli, ParseExit> parse(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    // CLI11's vector overload expects the arguments last first and consumes them from the back; in
    // typed order they would be read backwards.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
      app_.parse(reversed);
      auto chosen = app_.get_subcommands();
      // prefix_command makes the parser accept leftover words, which is right only when no known
      // word was chosen. `tarv peers extra` chooses peers and leaves "extra", so it is refused
      // here; `tarv my-ext open` chooses nothing and keeps both words. Throwing inside the try
      // gives this refusal the same formatting as the parser's own.
      if (!chosen.empty() && !app_.remaining().empty())
        throw CLI::ExtrasError(app_.remaining());
    } catch (const CLI::ParseError& e) {
      ParseExit exit;
      // exit() writes help and version to `out` with status 0, and other parse errors to `err`
      // with a nonzero status.
      exit.status = app_.exit(e, out, err);
      exit.out = out.str();
      exit.err = err.str();
      return exit;
    }
    Cli cli;
    // Stays empty when --output was not typed, so users of the record can tell no choice from
    // Markdown.
    if (output_.given()) cli.output = output_.value == "json" ? OutputFormat::Json : OutputFormat::Md;
    cli.skill = skill_->count() > 0;
    cli.space = space_.optional();
    cli.relay_url = relay_.value;
    cli.command = command();
    return cli;
  }

 private:
  // Creates the slot on first use under a key such as "offer/path", which keeps it apart from
  // "create/path". Elements of a std::map keep their address when others are added, and the parser
  // depends on that, as it holds references into them.
  Arg& bind(const std::string& sub, const std::string& id) { return args_[sub + "/" + id]; }
  // at() throws for a pair that was never bound. command() avoids that by asking parsed() first: a
  // parsed word was built, and its arguments were bound with it.
  const Arg& get(const std::string& sub, const std::string& id) const { return args_.at(sub + "/" + id); }
  std::string text(const std::string& sub, const std::string& id) const { return get(sub, id).value; }
  OptText opt(const std::string& sub, const std::string& id) const { return get(sub, id).optional(); }
  bool is_set(const std::string& sub, const std::string& id) const { return get(sub, id).given(); }

  // Attaches an argument found by its place. `id` doubles as the parser's name for it, so it must
  // not begin with a dash. With `required` the parser refuses a command that lacks it, which is
  // why command() may read such an argument with text() and needs opt() for the others.
  void positional(const std::string& sub, const std::string& id, const char* value_name,
                  const std::string& help, bool required) {
    if (!subs_.contains(sub)) return;
    auto& a = bind(sub, id);
    a.opt = subs_.at(sub)->add_option(id, a.value, help)->option_text(value_name);
    if (required) a.opt->required();
  }
  // The same binding for a dashed name. Here `id` is only the key for reading the value back:
  // `--compare` is read as "compare". These may be absent, so command() reads them with opt().
  void option(const std::string& sub, const std::string& flag, const std::string& id,
              const char* value_name, const std::string& help) {
    if (!subs_.contains(sub)) return;
    auto& a = bind(sub, id);
    a.opt = subs_.at(sub)->add_option(flag, a.value, help)->option_text(value_name);
  }
  // Binds the bool instead of the string. is_set() goes by how often the flag was given, not by
  // that bool.
  void flag(const std::string& sub, const std::string& flag, const std::string& id,
            const std::string& help) {
    if (!subs_.contains(sub)) return;
    auto& a = bind(sub, id);
    a.opt = subs_.at(sub)->add_flag(flag, a.flag, help);
  }

  // False for a word left out of the tree as well as for one not typed, so command() can test its
  // full list whichever words were built.
  bool parsed(const std::string& sub) const {
    auto found = subs_.find(sub);
    return found != subs_.end() && found->second->parsed();
  }

  // Tests the words in a fixed order, and the first one that was parsed decides. It gives useful
  // results only after the parse. A new word needs a line here: without one it ends as an empty
  // result, which dispatch takes as a call for the shell.
  std::optional<Commands> command() const {
    if (parsed("ls")) return cmd::Ls{opt("ls", "path")};
    if (parsed("cat")) return cmd::Cat{text("cat", "file")};
    if (parsed("spaces")) return cmd::Spaces{};
    if (parsed("create")) return cmd::Create{text("create", "name"), opt("create", "path")};
    if (parsed("status")) return cmd::Status{};
    if (parsed("perf")) return cmd::Perf{};
    if (parsed("stop")) return cmd::Stop{};
    if (parsed("discover")) return cmd::Discover{};
    if (parsed("peers")) return cmd::Peers{};
    if (parsed("connect")) return cmd::Connect{text("connect", "peer_id")};
    if (parsed("revoke")) return cmd::Revoke{text("revoke", "peer_id")};
    if (parsed("disconnect")) return cmd::Disconnect{text("disconnect", "peer_id")};
    if (parsed("pin")) return cmd::Pin{text("pin", "peer_id"), text("pin", "action")};
    if (parsed("offer"))
      return cmd::Offer{text("offer", "peer_id"), text("offer", "action"), opt("offer", "path")};
    if (parsed("doctor")) return cmd::Doctor{opt("doctor", "compare")};
    if (parsed("folder")) {
      if (parsed("folder rename"))
        return cmd::Folder{folder_cmd::Rename{text("folder rename", "old_path"),
                                              text("folder rename", "new_path")}};
      // Reached only for delete: the parser demanded a sub-word, and rename is ruled out. The
      // other groups end the same way, so a new sub-word needs its own test above such a last
      // line.
      return cmd::Folder{folder_cmd::Delete{text("folder delete", "path")}};
    }
    if (parsed("trash")) {
      if (parsed("trash list")) return cmd::Trash{trash_cmd::List{}};
      if (parsed("trash restore")) return cmd::Trash{trash_cmd::Restore{text("trash restore", "id")}};
      if (parsed("trash purge")) return cmd::Trash{trash_cmd::Purge{text("trash purge", "id")}};
      // A missing --yes is not refused by the parser; it travels on as false, into the TrashEmpty
      // request.
      return cmd::Trash{trash_cmd::Empty{is_set("trash empty", "yes")}};
    }
    if (parsed("repl")) return cmd::Repl{};
    if (parsed("serve")) return cmd::Serve{};
    if (parsed("text")) {
      if (parsed("text read")) return cmd::Text{text_cmd::Read{text("text read", "path")}};
      if (parsed("text edit")) return cmd::Text{text_cmd::Edit{text("text edit", "path")}};
      return cmd::Text{text_cmd::Render{text("text render", "path")}};
    }
    if (parsed("vg")) return cmd::Vg{text("vg", "path")};
    if (parsed("htmlviewer")) return cmd::Htmlviewer{text("htmlviewer", "path")};
    if (parsed("folderbrowser")) return cmd::Folderbrowser{text("folderbrowser", "path")};
    if (parsed("ext")) {
      if (parsed("ext search")) return cmd::Ext{ext_cmd::Search{opt("ext search", "query")}};
      if (parsed("ext list")) return cmd::Ext{ext_cmd::List{}};
      if (parsed("ext info")) return cmd::Ext{ext_cmd::Info{text("ext info", "ext_id")}};
      if (parsed("ext install")) return cmd::Ext{ext_cmd::Install{text("ext install", "ext_id")}};
      if (parsed("ext update")) return cmd::Ext{ext_cmd::Update{opt("ext update", "ext_id")}};
      return cmd::Ext{ext_cmd::InstallFile{text("ext install-file", "path")}};
    }
    if (parsed("agent")) {
      if (parsed("agent list")) return cmd::Agent{agent_cmd::List{}};
      if (parsed("agent install"))
        return cmd::Agent{agent_cmd::Install{opt("agent install", "target"),
                                             is_set("agent install", "global"),
                                             opt("agent install", "path")}};
      return cmd::Agent{agent_cmd::Remove{opt("agent remove", "target"),
                                          is_set("agent remove", "global"),
                                          opt("agent remove", "path")}};
    }
    if (parsed("mcp")) return cmd::Mcp{};
    // No known word was chosen, so what is left is an extension call in typed order: `tarv my-ext
    // open a.txt` gives {"my-ext", "open", "a.txt"}. With nothing left there is no command at all.
    auto rest = app_.remaining();
    if (!rest.empty()) return cmd::External{rest};
    return std::nullopt;
  }

  CLI::App app_;
  // Bound by address in the constructor, like the entries of args_; their `opt` pointers refer to
  // objects that app_ owns.
  Arg output_, space_, relay_;
  CLI::Option* skill_ = nullptr;
  bool skill_value_ = false;
  // Pointers to sub-parsers owned by app_, keyed by "folder" or "folder rename". A missing key
  // means the word was not built.
  std::map<std::string, CLI::App*> subs_;
  // Keyed by word and id joined with a slash; the slots are made by bind() and written by the
  // parser.
  std::map<std::string, Arg> args_;
};

}  // namespace

std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args,
                                                const OptText& relay_env) {
  Tree tree(relay_env);
  return tree.parse(args);
}

// The filter is used only while the tree is built. A word absent from `args` could not have been
// chosen, so leaving it out changes no successful parse: for `ls --space x`, ls is the single word
// built.
std::variant<Cli, ParseExit> parse_named_words(const std::vector<std::string>& args, const OptText& relay_env) {
  Tree tree(relay_env, &args);
  return tree.parse(args);
}

std::string about_text(std::string_view word) {
  const Word* w = find_word(word);
  return w == nullptr ? std::string() : std::string(w->about);
}

// Empty both for an unknown word and for one without extra text; the rows of kSubWords have none.
std::string long_about_text(std::string_view word) {
  const Word* w = find_word(word);
  if (w == nullptr || w->long_extra == nullptr) return {};
  return std::string(w->about) + "\n\n" + w->long_extra;
}

// Built on the first call and kept for the rest of the run, so the reference stays valid.
// Sub-words are not in it.
const std::vector<std::string>& command_words() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> v;
    for (const auto& w : kWords) v.emplace_back(w.name);
    return v;
  }();
  return words;
}

// Comparing sizes first keeps the loop inside `action` and turns down longer words: "accepted" has
// 8 letters against 6. to_command_request puts the result straight into the pin and offer
// requests, so "reject", or whatever else was typed, goes out as false.
bool is_accept(std::string_view action) {
  constexpr std::string_view word = "accept";
  if (action.size() != word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = action[i];
    // Folds ASCII letters without consulting the locale: 'C' is 67, and 67 - 65 + 97 is 99, which
    // is 'c'.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// Chooses the request by the type of the record and passes texts on unchanged, so a relative path
// is still relative in the request. Doctor's `compare` is not part of its request; the dispatcher
// uses it once the answer is there.
Result<core::CommandRequest> to_command_request(const Commands& command) {
  namespace rq = core::request;
  using R = Result<core::CommandRequest>;
  // The branches are picked at compile time, and the result type is spelled out because they yield
  // different request types. The last else serves External, but it would also take a new command
  // type that has no branch, with External's message and no compile error.
  return std::visit(
      [](const auto& c) -> R {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cmd::Ls>) return rq::ListDirectory{c.path};
        else if constexpr (std::is_same_v<T, cmd::Cat>) return rq::ReadFile{c.file};
        else if constexpr (std::is_same_v<T, cmd::Spaces>) return rq::ListSpaces{};
        else if constexpr (std::is_same_v<T, cmd::Create>) return rq::CreateSpace{c.name, c.path};
        else if constexpr (std::is_same_v<T, cmd::Status>) return rq::GetSyncStatus{};
        else if constexpr (std::is_same_v<T, cmd::Perf>) return rq::GetPerfStats{};
        else if constexpr (std::is_same_v<T, cmd::Stop>) return rq::StopSync{};
        else if constexpr (std::is_same_v<T, cmd::Discover>) return rq::DiscoverPeers{};
        else if constexpr (std::is_same_v<T, cmd::Peers>) return rq::GetConnectedPeers{};
        else if constexpr (std::is_same_v<T, cmd::Connect>) return rq::ConnectToPeer{c.peer_id};
        else if constexpr (std::is_same_v<T, cmd::Revoke>) return rq::RevokeTrustedPeer{c.peer_id};
        else if constexpr (std::is_same_v<T, cmd::Disconnect>) return rq::DisconnectPeer{c.peer_id};
        else if constexpr (std::is_same_v<T, cmd::Pin>) return rq::RespondToPin{c.peer_id, is_accept(c.action)};
        else if constexpr (std::is_same_v<T, cmd::Offer>)
          return rq::RespondToSpaceOffer{c.peer_id, is_accept(c.action), c.path};
        else if constexpr (std::is_same_v<T, cmd::Doctor>) return rq::FingerprintSpace{};
        else if constexpr (std::is_same_v<T, cmd::Folder>) {
          // FolderCommand has two alternatives, so once Rename is ruled out the std::get below
          // matches.
          if (auto* r = std::get_if<folder_cmd::Rename>(&c.sub)) return rq::RenameFolder{r->old_path, r->new_path};
          return rq::DeleteFolder{std::get<folder_cmd::Delete>(c.sub).path};
        } else if constexpr (std::is_same_v<T, cmd::Trash>) {
          // A nested visit, again with an explicit result type. Its last else stands for Empty,
          // the one alternative not tested.
          return std::visit(
              [](const auto& t) -> R {
                using U = std::decay_t<decltype(t)>;
                if constexpr (std::is_same_v<U, trash_cmd::List>) return rq::TrashList{};
                else if constexpr (std::is_same_v<U, trash_cmd::Restore>) return rq::TrashRestore{t.id};
                else if constexpr (std::is_same_v<U, trash_cmd::Purge>) return rq::TrashPurge{t.id};
                else return rq::TrashEmpty{t.yes};
              },
              c.sub);
        } else if constexpr (std::is_same_v<T, cmd::Text>) {
          // Rendering starts as a plain file read; the dispatcher turns the returned content into
          // HTML.
          if (auto* r = std::get_if<text_cmd::Render>(&c.sub)) return rq::ReadFile{r->path};
          if (auto* r = std::get_if<text_cmd::Read>(&c.sub)) return rq::LaunchCoreApp{"text", r->path};
          return rq::LaunchCoreApp{"text", std::get<text_cmd::Edit>(c.sub).path};
        } else if constexpr (std::is_same_v<T, cmd::Vg>) return rq::LaunchCoreApp{"vg", c.path};
        else if constexpr (std::is_same_v<T, cmd::Htmlviewer>) return rq::LaunchCoreApp{"htmlviewer", c.path};
        else if constexpr (std::is_same_v<T, cmd::Folderbrowser>) return rq::LaunchCoreApp{"folderbrowser", c.path};
        else if constexpr (std::is_same_v<T, cmd::Ext>) {
          // Of the extension actions only a local package file has a core request; the store
          // actions end in the failure below.
          if (auto* f = std::get_if<ext_cmd::InstallFile>(&c.sub)) return rq::InstallExtension{f->path};
          return fail("Ext store actions are handled locally and should not be converted to CommandRequest");
        } else if constexpr (std::is_same_v<T, cmd::Repl>) return fail("Repl is handled before to_command_request()");
        else if constexpr (std::is_same_v<T, cmd::Serve>) return fail("Serve is handled before to_command_request()");
        else if constexpr (std::is_same_v<T, cmd::Agent>)
          return fail("Agent is handled locally and should not be converted to CommandRequest");
        else if constexpr (std::is_same_v<T, cmd::Mcp>)
          return fail("Mcp is handled locally and should not be converted to CommandRequest");
        else return fail("External is handled locally and should not be converted to CommandRequest");
      },
      command);
}

}  // namespace tarv::cli
