#include "sync/manager/file_sync/plan.h"

#include "protocol/frame.h"

namespace tarv::sync::manager::file_sync::handshake {
namespace {
using protocol::DeletionEntry;
using protocol::FileManifestEntry;
using protocol::RenameEntry;
using EntryIndex = std::unordered_map<std::string, const FileManifestEntry*>;

// The first of our entries for each path.
EntryIndex ours_by_path(const HandshakeInputs& in) {
  EntryIndex ours;
  for (const auto& e : in.our_entries) ours.try_emplace(e.relative_path, &e);
  return ours;
}

// The deletion the plan decides on, with its hash as the peer sent it, and the hash to
// compare with our entry (our raw hash when only line endings differ).
struct Deletion {
  DeletionEntry record;
  std::optional<protocol::Hash> compare;
};

std::unordered_map<std::string, Deletion> peer_deletions(const HandshakeInputs& in, const PlanFacts& facts) {
  const EntryIndex ours = ours_by_path(in);
  std::unordered_map<std::string, Deletion> deletions;
  for (const auto& d : in.peer.deletions) {
    Deletion adjusted{d, d.content_hash};
    auto it = ours.find(d.relative_path);
    if (d.content_hash && it != ours.end() && it->second->content_hash != *d.content_hash) {
      if (auto text = facts.text_hash.find(d.relative_path); text != facts.text_hash.end() && text->second == *d.content_hash)
        adjusted.compare = it->second->content_hash;
    }
    deletions[d.relative_path] = std::move(adjusted);
  }
  return deletions;
}

// A file kept whole has no history to send: a different version of it is offered as
// chunks, and the peer's landing keeps its own copy unless it is the version it last
// received.
bool goes_whole(const FileManifestEntry& e, const PlanFacts& facts) {
  return facts.chunks && (protocol::kept_whole_by_size(e.size, e.relative_path.size()) ||
                          facts.recorded_whole.contains(e.relative_path));
}

// The actions of one of our files that the peer holds at the same path.
void plan_same_path(const FileManifestEntry& e, const FileManifestEntry& theirs, bool guest, const PlanFacts& facts,
                    std::vector<Action>& out) {
  const bool content_differs = theirs.content_hash != e.content_hash;
  if (content_differs && goes_whole(e, facts))
    out.push_back({Action::Kind::SendFile, e.relative_path});
  else if (content_differs || (!guest && theirs.history_hash != e.history_hash))
    out.push_back({Action::Kind::SendHistory, e.relative_path});
}

// The sides' rename records by file id.
struct Renames {
  std::unordered_map<std::string, const RenameEntry*> ours, peers;

  // The sequence number of the side's rename of `id`, when that rename led to `to`; 0 else.
  static std::uint64_t seq_to(const std::unordered_map<std::string, const RenameEntry*>& side, const std::string& id,
                              const std::string& to) {
    auto r = side.find(id);
    return r != side.end() && r->second->to == to ? r->second->seq : 0;
  }
};

// The actions of one of our files that the peer holds under the same id at another path:
// the newer rename wins (the larger path when both are as new), and a side that renamed
// nothing sends its file.
void plan_other_path(const FileManifestEntry& e, const FileManifestEntry& theirs, const Renames& renames,
                     const PlanFacts& facts, Plan& out) {
  const std::string& p = e.relative_path;
  const std::uint64_t our_seq = Renames::seq_to(renames.ours, *e.file_id, p);
  const std::uint64_t peer_seq = Renames::seq_to(renames.peers, *e.file_id, theirs.relative_path);
  const bool theirs_wins =
      (our_seq != 0 || peer_seq != 0) && (peer_seq > our_seq || (peer_seq == our_seq && theirs.relative_path > p));
  // A rename into a path this device ignores is not taken over: ours stays and is sent.
  if (theirs_wins && !facts.ignore.empty() && facts.ignore.is_ignored(theirs.relative_path, theirs.relative_path.ends_with('/'))) {
    out.declined.push_back(theirs.relative_path);
  } else if (theirs_wins) {
    out.actions.push_back({Action::Kind::AdoptRename, p, theirs.relative_path});
    out.actions.push_back({Action::Kind::SendHistory, theirs.relative_path});
    return;
  }
  out.actions.push_back({Action::Kind::SendFile, p});
}

}  // namespace

Plan plan(const HandshakeInputs& in, bool guest, const PlanFacts& facts) {
  const auto deletions = peer_deletions(in, facts);
  EntryIndex peer_by_path, peer_by_id;
  for (const auto& e : in.peer.entries) {
    peer_by_path[e.relative_path] = &e;
    if (!e.relative_path.ends_with('/') && e.file_id) peer_by_id[*e.file_id] = &e;
  }
  Renames renames;
  for (const auto& r : facts.our_renames) renames.ours[r.file_id] = &r;
  for (const auto& r : in.peer.renames) renames.peers[r.file_id] = &r;

  Plan out;
  for (const auto& e : in.our_entries) {
    const std::string& p = e.relative_path;
    auto peer = peer_by_path.find(p);
    if (p.ends_with('/')) {
      if (peer == peer_by_path.end() && !guest) {
        std::string folder = p;
        while (folder.ends_with('/')) folder.pop_back();
        out.actions.push_back({Action::Kind::CreateFolder, folder});
      }
      continue;
    }
    if (peer != peer_by_path.end()) {
      plan_same_path(e, *peer->second, guest, facts, out.actions);
      continue;
    }
    if (auto d = deletions.find(p); d != deletions.end() && d->second.compare && *d->second.compare == e.content_hash) {
      Action a{Action::Kind::AdoptDeletion, p};
      a.deletion = d->second.record;
      out.actions.push_back(std::move(a));
      continue;
    }
    auto theirs = e.file_id ? peer_by_id.find(*e.file_id) : peer_by_id.end();
    if (theirs == peer_by_id.end())
      out.actions.push_back({Action::Kind::SendFile, p});
    else
      plan_other_path(e, *theirs->second, renames, facts, out);
  }
  return out;
}

PlanQuestions plan_questions(const HandshakeInputs& in, bool chunks) {
  PlanQuestions out;
  const EntryIndex ours = ours_by_path(in);
  for (const auto& d : in.peer.deletions) {
    auto it = ours.find(d.relative_path);
    if (d.content_hash && it != ours.end() && it->second->content_hash != *d.content_hash)
      out.text_hash.push_back(d.relative_path);
  }
  if (!chunks) return out;
  std::unordered_map<std::string_view, const FileManifestEntry*> peer_by_path;
  for (const auto& e : in.peer.entries) peer_by_path[e.relative_path] = &e;
  for (const auto& e : in.our_entries) {
    if (e.relative_path.ends_with('/') || protocol::kept_whole_by_size(e.size, e.relative_path.size())) continue;
    auto peer = peer_by_path.find(e.relative_path);
    if (peer != peer_by_path.end() && peer->second->content_hash != e.content_hash)
      out.recorded_whole.push_back(e.relative_path);
  }
  return out;
}

}  // namespace tarv::sync::manager::file_sync::handshake
