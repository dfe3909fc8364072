// A relayed body is keyed by the kind of the message inside, however the body
// came wrapped: the writer sends relayed bodies as they are, and a lag that lost one tells
// from that kind whether the loss can heal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/manager/file_sync/stream.h"
#include "protocol/message.h"
#include "protocol/wire.h"

namespace tarv::sync::manager::file_sync::testing {
namespace {

using protocol::Bytes;
using protocol::SyncMessage;
using Kind = watcher::DeltaKey::Kind;

// A space envelope around a body that is itself already wrapped.
Bytes wrap(const std::string& space_id, const Bytes& inner) {
  protocol::WireWriter envelope;
  envelope.u8(0xFF);
  envelope.u32(static_cast<std::uint32_t>(4 + space_id.size() + 4 + inner.size()));
  envelope.string(space_id);
  envelope.bytes(inner);
  return envelope.take();
}

TEST(RelayedMessageKeys, NameTheKindInsideEveryEnvelope) {
  struct Case {
    SyncMessage message;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {SyncMessage::FileUpdate{"a.md", {1}}, Kind::FileUpdate},
      {SyncMessage::FileCreated{"a.md", {2}, std::nullopt, std::nullopt}, Kind::FileCreated},
      {SyncMessage::FileDeleted{"a.md", {}}, Kind::FileDeleted},
      {SyncMessage::Delta{"a.md", {3}, std::nullopt}, Kind::Edit},
      {SyncMessage::Awareness{"a.md", {4}}, Kind::Awareness},
      {SyncMessage::FileRenamed{"a.md", "b.md", std::nullopt}, Kind::FileRenamed},
      {SyncMessage::FolderRenamed{"d", "e"}, Kind::FolderRenamed},
      {SyncMessage::FolderDeleted{"d"}, Kind::FolderDeleted},
      {SyncMessage::FolderCreated{"d"}, Kind::FolderCreated},
      {SyncMessage::SyncOpaqueUpdate{"big.bin", {}}, Kind::OpaqueUpdate},
      {SyncMessage::GuestHello{}, Kind::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.kind_name());
    EXPECT_EQ(stream::delta_kind_of_message(c.message.encode()), c.kind);
    EXPECT_EQ(stream::delta_kind_of_message(c.message.encode("space-1")), c.kind);
    EXPECT_EQ(stream::delta_kind_of_message(wrap("outer", c.message.encode("space-1"))), c.kind);
  }
}

TEST(RelayedMessageKeys, BodiesThatDoNotOpenAreUnknown) {
  const Bytes created = SyncMessage(SyncMessage::FolderCreated{"d"}).encode("space-1");
  const std::vector<Bytes> bodies = {
      {},
      {0xFF, 0, 0},
      {99, 0, 0, 0, 0},
      Bytes(created.begin(), created.end() - 1),  // the inner body cut short
      {0xFF, 0, 0, 0, 4, 0, 0, 0, 0},             // an envelope with nothing inside
  };
  for (const auto& body : bodies) EXPECT_EQ(stream::delta_kind_of_message(body), Kind::Unknown) << body.size();
}

}  // namespace
}  // namespace tarv::sync::manager::file_sync::testing
