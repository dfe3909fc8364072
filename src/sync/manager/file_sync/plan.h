// The send turn's plan: for each entry of our manifest, what this side does with it, from
// the two manifests and a few facts about this device's copy that the caller reads before
// (PlanFacts). Making the plan reads nothing and writes nothing.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sync/manager/file_sync/manifest_exchange.h"
#include "protocol/message.h"
#include "workspace/ignore.h"

namespace tarv::sync::manager::file_sync::handshake {

// What the handshake knows of both sides once the manifests are exchanged.
struct HandshakeInputs {
  std::vector<protocol::FileManifestEntry> our_entries;
  PeerManifest peer;
};

struct Action {
  enum class Kind { CreateFolder, SendFile, SendHistory, AdoptRename, AdoptDeletion } kind;
  std::string path;
  std::string to;                      // AdoptRename
  protocol::DeletionEntry deletion{};  // AdoptDeletion: the one record the plan decided on
};

// What the plan asks of this device beyond the manifests.
struct PlanFacts {
  bool chunks = false;  // a chunk transfer is at hand: a file kept whole goes as chunks
  std::vector<protocol::RenameEntry> our_renames;
  workspace::IgnoreRules ignore;
  // Our files with a stored chunk manifest (they went as chunks before), of those the peer
  // holds another version of at the same path.
  std::unordered_set<std::string> recorded_whole;
  // The hash of our copy's text read with CR LF as LF, of our files the peer deleted with a
  // hash other than our entry's: a deletion of the same text in other line endings.
  std::unordered_map<std::string, protocol::Hash> text_hash;
};

struct Plan {
  std::vector<Action> actions;
  // The peer's renames not taken over because this device ignores where they lead, in
  // plan order: the caller reports them as declined.
  std::vector<std::string> declined;
};

// The host creates the folders the peer lacks and sends histories that differ only in
// their history hash; the guest does neither (the host's turn has brought both already).
Plan plan(const HandshakeInputs& in, bool guest, const PlanFacts& facts);

// Of our files, those whose stored chunk manifest the plan may ask about (PlanFacts::
// recorded_whole), and those whose text hash it may ask about (PlanFacts::text_hash).
struct PlanQuestions {
  std::vector<std::string> recorded_whole;
  std::vector<std::string> text_hash;
};
PlanQuestions plan_questions(const HandshakeInputs& in, bool chunks);

}  // namespace tarv::sync::manager::file_sync::handshake
