// The requests every front end sends to the core and the responses it gets back, with their
// one JSON form: the same bytes on the control channel, under `--output json` and as an MCP
// tool result. Struct variants are one-key objects {"Name": {fields}}; unit requests are bare
// strings. Absent optional fields are written as null (trash records leave them out).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "platform/json/json.h"
#include "platform/util/result.h"
#include "trash/entry.h"

namespace tarv::core {

namespace detail {
// "a, b, c" -> {"a", "b", "c"}: the field names of a record, from its member list.
std::vector<std::string> split_keys(std::string_view list);
}  // namespace detail

#define TARV_CORE_RECORD(Name, ...)                                                  \
  static constexpr std::string_view kName = #Name;                                   \
  static const std::vector<std::string>& keys() {                                    \
    static const auto k = ::tarv::core::detail::split_keys(#__VA_ARGS__);            \
    return k;                                                                        \
  }                                                                                  \
  auto tie() { return std::tie(__VA_ARGS__); }                                       \
  auto tie() const { return std::tie(__VA_ARGS__); }                                 \
  bool operator==(const Name&) const = default;

#define TARV_CORE_UNIT(Name)                                                         \
  struct Name {                                                                      \
    static constexpr std::string_view kName = #Name;                                 \
    static const std::vector<std::string>& keys() {                                  \
      static const std::vector<std::string> k;                                       \
      return k;                                                                      \
    }                                                                                \
    auto tie() { return std::tuple<>(); }                                            \
    auto tie() const { return std::tuple<>(); }                                      \
    bool operator==(const Name&) const = default;                                    \
  };

using OptText = std::optional<std::string>;

namespace request {
struct ReadFile { std::string path; TARV_CORE_RECORD(ReadFile, path) };
struct WriteFile { std::string path; std::string content; TARV_CORE_RECORD(WriteFile, path, content) };
struct ListDirectory { OptText path; TARV_CORE_RECORD(ListDirectory, path) };
struct CreateFile { std::string path; TARV_CORE_RECORD(CreateFile, path) };
struct DeleteFile { std::string path; TARV_CORE_RECORD(DeleteFile, path) };
TARV_CORE_UNIT(ListSpaces)
struct CreateSpace { std::string name; OptText path; TARV_CORE_RECORD(CreateSpace, name, path) };
struct MountSpace { std::string path; TARV_CORE_RECORD(MountSpace, path) };
TARV_CORE_UNIT(GetSyncStatus)
struct StartSync { std::string space_path; OptText relay_url; TARV_CORE_RECORD(StartSync, space_path, relay_url) };
TARV_CORE_UNIT(StopSync)
TARV_CORE_UNIT(DiscoverPeers)
struct ConnectToPeer { std::string peer_id; TARV_CORE_RECORD(ConnectToPeer, peer_id) };
TARV_CORE_UNIT(GetConnectedPeers)
struct RespondToPin { std::string peer_id; bool accepted = false; TARV_CORE_RECORD(RespondToPin, peer_id, accepted) };
struct RespondToSpaceOffer {
  std::string peer_id; bool accepted = false; OptText target_path;
  TARV_CORE_RECORD(RespondToSpaceOffer, peer_id, accepted, target_path)
};
struct RevokeTrustedPeer { std::string peer_id; TARV_CORE_RECORD(RevokeTrustedPeer, peer_id) };
struct DisconnectPeer { std::string peer_id; TARV_CORE_RECORD(DisconnectPeer, peer_id) };
struct RenameFolder {
  std::string old_relative_path; std::string new_relative_path;
  TARV_CORE_RECORD(RenameFolder, old_relative_path, new_relative_path)
};
struct DeleteFolder { std::string relative_path; TARV_CORE_RECORD(DeleteFolder, relative_path) };
TARV_CORE_UNIT(TrashList)
struct TrashRestore { std::string id; TARV_CORE_RECORD(TrashRestore, id) };
struct TrashPurge { std::string id; TARV_CORE_RECORD(TrashPurge, id) };
struct TrashEmpty { bool confirmed = false; TARV_CORE_RECORD(TrashEmpty, confirmed) };
TARV_CORE_UNIT(GetPerfStats)
TARV_CORE_UNIT(FingerprintSpace)
struct SetCurrentSpace { std::string space_path; TARV_CORE_RECORD(SetCurrentSpace, space_path) };
struct LaunchCoreApp { std::string app; std::string path; TARV_CORE_RECORD(LaunchCoreApp, app, path) };
struct ExecuteWasm {
  std::string ext_id; std::string action; std::string payload;
  TARV_CORE_RECORD(ExecuteWasm, ext_id, action, payload)
};
struct InstallExtension { std::string archive_path; TARV_CORE_RECORD(InstallExtension, archive_path) };
// Sets `space_path` as the current space and runs `request` (one request's JSON form) in it,
// as one step: no other front end's SetCurrentSpace comes between the two.
struct RunInSpace {
  std::string space_path; json::Json request;
  TARV_CORE_RECORD(RunInSpace, space_path, request)
};
}  // namespace request

// Declaration order is the dispatch index and the n of "Discriminant(<n>)".
using CommandRequest = std::variant<
    request::ReadFile, request::WriteFile, request::ListDirectory, request::CreateFile,
    request::DeleteFile, request::ListSpaces, request::CreateSpace, request::MountSpace,
    request::GetSyncStatus, request::StartSync, request::StopSync, request::DiscoverPeers,
    request::ConnectToPeer, request::GetConnectedPeers, request::RespondToPin,
    request::RespondToSpaceOffer, request::RevokeTrustedPeer, request::DisconnectPeer,
    request::RenameFolder, request::DeleteFolder, request::TrashList, request::TrashRestore,
    request::TrashPurge, request::TrashEmpty, request::GetPerfStats, request::FingerprintSpace,
    request::SetCurrentSpace, request::LaunchCoreApp, request::ExecuteWasm,
    request::InstallExtension, request::RunInSpace>;

struct FileEntry {
  std::string name;
  std::string path;
  bool is_directory = false;
  std::optional<std::uint64_t> size;  // regular files only
  TARV_CORE_RECORD(FileEntry, name, path, is_directory, size)
};

struct SpaceInfo {
  std::string id;
  std::string name;
  std::string path;
  bool mounted = true;
  TARV_CORE_RECORD(SpaceInfo, id, name, path, mounted)
};

struct PeerInfo {
  std::string id;
  std::string name;
  bool connected = true;
  TARV_CORE_RECORD(PeerInfo, id, name, connected)
};

struct DiscoveredPeerInfo {
  std::string peer_id;
  std::string short_name;
  OptText device_name;
  TARV_CORE_RECORD(DiscoveredPeerInfo, peer_id, short_name, device_name)
};

namespace response {
struct FileContent { std::string content; TARV_CORE_RECORD(FileContent, content) };
struct DirectoryListing { std::vector<FileEntry> entries; TARV_CORE_RECORD(DirectoryListing, entries) };
struct Success { std::string message; TARV_CORE_RECORD(Success, message) };
struct SpacesList { std::vector<SpaceInfo> spaces; TARV_CORE_RECORD(SpacesList, spaces) };
struct SpaceCreated { std::string space_id; TARV_CORE_RECORD(SpaceCreated, space_id) };
struct SyncStatus { std::string status; std::uint64_t peers = 0; TARV_CORE_RECORD(SyncStatus, status, peers) };
struct PeersList { std::vector<PeerInfo> peers; TARV_CORE_RECORD(PeersList, peers) };
struct DiscoveredPeersList {
  std::vector<DiscoveredPeerInfo> peers;
  TARV_CORE_RECORD(DiscoveredPeersList, peers)
};
struct PerfStats {
  std::uint64_t crdt_apply_count = 0; double crdt_apply_avg_ms = 0;
  std::uint64_t crdt_encode_count = 0; double crdt_encode_avg_ms = 0;
  TARV_CORE_RECORD(PerfStats, crdt_apply_count, crdt_apply_avg_ms, crdt_encode_count,
                   crdt_encode_avg_ms)
};
struct TrashEntries { std::vector<trash::Listed> entries; TARV_CORE_RECORD(TrashEntries, entries) };
struct Error { std::string message; TARV_CORE_RECORD(Error, message) };
struct WasmExecutionResult { std::string result; TARV_CORE_RECORD(WasmExecutionResult, result) };
}  // namespace response

using CommandResponse = std::variant<
    response::FileContent, response::DirectoryListing, response::Success, response::SpacesList,
    response::SpaceCreated, response::SyncStatus, response::PeersList,
    response::DiscoveredPeersList, response::PerfStats, response::TrashEntries, response::Error,
    response::WasmExecutionResult>;

json::Json to_json(const CommandRequest& request);
json::Json to_json(const CommandResponse& response);
// Compact JSON text: no white space between tokens.
std::string to_json_text(const CommandRequest& request);
std::string to_json_text(const CommandResponse& response);

// Readers of an already parsed value; errors carry the reader's message.
Result<CommandRequest> request_from_json(const json::Json& value);

// Fails with "recursion limit exceeded at byte N" when arrays and objects nest deeper than
// `limit`, counted over the text outside strings: a check to run before a recursive parse.
Status check_depth(std::string_view text, int limit);
Result<CommandResponse> response_from_json(const json::Json& value);
// Readers of one JSON text (white space around it allowed, nothing else).
Result<CommandRequest> parse_request(std::string_view text);
Result<CommandResponse> parse_response(std::string_view text);

// Parses one JSON value strictly (no repeated keys, nothing after it) and refuses arrays and
// objects nested more than 127 levels deep before building anything.
Result<json::Json> parse_value(std::string_view text);

// The variant name of a request, e.g. "ReadFile".
std::string_view request_name(const CommandRequest& request);

}  // namespace tarv::core
