// The key a relayed body goes under names the kind of the message inside, however the body
// came wrapped: the writer sends relayed bodies as they are, and a lag that lost one tells
// from that kind whether the loss can heal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/manager/file_sync/stream.h"
#include "sync/protocol/message.h"
#include "sync/protocol/wire.h"

namespace tarv::sync::manager::file_sync::testing {
namespace {

using protocol::Bytes;
using protocol::SyncMessage;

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
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {SyncMessage::FileUpdate{"a.md", {1}}, "__file_update__"},
      {SyncMessage::FileCreated{"a.md", {2}, std::nullopt, std::nullopt}, "__file_created__"},
      {SyncMessage::FileDeleted{"a.md", {}}, "__file_deleted__"},
      {SyncMessage::Delta{"a.md", {3}, std::nullopt}, ""},
      {SyncMessage::Awareness{"a.md", {4}}, "__awareness__"},
      {SyncMessage::FileRenamed{"a.md", "b.md", std::nullopt}, "__file_renamed__"},
      {SyncMessage::FolderRenamed{"d", "e"}, "__folder_renamed__"},
      {SyncMessage::FolderDeleted{"d"}, "__folder_deleted__"},
      {SyncMessage::FolderCreated{"d"}, "__folder_created__"},
      {SyncMessage::SyncOpaqueUpdate{"big.bin", {}}, "__opaque_update__"},
      {SyncMessage::GuestHello{}, "__unknown__"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.kind_name());
    EXPECT_EQ(stream::delta_key_for_message(c.message.encode()), c.prefix);
    EXPECT_EQ(stream::delta_key_for_message(c.message.encode("space-1")), c.prefix);
    EXPECT_EQ(stream::delta_key_for_message(wrap("outer", c.message.encode("space-1"))), c.prefix);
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
  for (const auto& body : bodies) EXPECT_EQ(stream::delta_key_for_message(body), "__unknown__") << body.size();
}

}  // namespace
}  // namespace tarv::sync::manager::file_sync::testing
