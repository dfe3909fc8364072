// The keys of the local-change broadcast: each kind reads back as it was written, relayed
// or not, and a key no writer makes reads as nothing.
#include "watcher/delta_key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarv::watcher {
namespace {

using Kind = DeltaKey::Kind;

TEST(DeltaKeyText, EachKindReadsBackAsWritten) {
  struct Case {
    DeltaKey key;
    std::string text;
  };
  // A leading double underscore alone is no marker: `__init__.py` reads as an Edit of that path.
  // The relay marker comes first, so a relayed creation carries two markers in a row. An empty
  // path is allowed too, as in `__folder_created__`.
  const std::vector<Case> cases = {
      {{Kind::Edit, "notes/a.md"}, "notes/a.md"},
      {{Kind::Edit, "__init__.py"}, "__init__.py"},
      {{Kind::FileCreated, "notes/a.md"}, "__file_created__notes/a.md"},
      {{Kind::FileUpdate, "a.md"}, "__file_update__a.md"},
      {{Kind::FileDeleted, "a.md"}, "__file_deleted__a.md"},
      {{Kind::FileRenamed, "a.md"}, "__file_renamed__a.md"},
      {{Kind::FolderCreated, "docs"}, "__folder_created__docs"},
      {{Kind::FolderCreated, ""}, "__folder_created__"},
      {{Kind::FolderRenamed, "docs"}, "__folder_renamed__docs"},
      {{Kind::FolderDeleted, "docs/old"}, "__folder_deleted__docs/old"},
      {{Kind::Awareness, "a.md"}, "__awareness__a.md"},
      {{Kind::OpaqueUpdate, "big.bin"}, "__opaque_update__big.bin"},
      {{Kind::Edit, "a.md", true}, "__relay__a.md"},
      {{Kind::Edit, "", true}, "__relay__"},
      {{Kind::FileCreated, "a.md", true}, "__relay____file_created__a.md"},
      {{Kind::Awareness, "a.md", true}, "__relay____awareness__a.md"},
      {{Kind::Unknown, "a.md", true}, "__relay____unknown__a.md"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.key.text(), c.text);
    // Text and parse are checked from the same row, so a marker changed in just one of them fails
    // here.
    EXPECT_EQ(DeltaKey::parse(c.text), c.key) << c.text;
  }
}

TEST(DeltaKeyText, KeysNoWriterMakesReadAsNothing) {
  // The relay marker may stand only once, and `__unknown__` is accepted only behind it. The empty
  // text is no key, although `__relay__` alone is an Edit with an empty path.
  for (const char* text : {"", "__relay____relay__a.md", "__unknown__a.md", "__relay____relay__"})
    EXPECT_EQ(DeltaKey::parse(text), std::nullopt) << text;
}

TEST(DeltaKeyText, OnlyCreationsDeletionsAndRenamesAreStructural) {
  // The extra parentheses in the checks keep the macro from splitting its argument at the comma
  // inside the braces.
  for (Kind kind : {Kind::FileCreated, Kind::FileDeleted, Kind::FileRenamed, Kind::FolderCreated, Kind::FolderRenamed,
                    Kind::FolderDeleted})
    EXPECT_TRUE((DeltaKey{kind, "x"}.structural_kind())) << DeltaKey{kind, "x"}.text();
  // These keys are relayed, so the relay flag alone does not make a key structural.
  for (Kind kind : {Kind::Edit, Kind::FileUpdate, Kind::Awareness, Kind::OpaqueUpdate, Kind::Unknown})
    EXPECT_FALSE((DeltaKey{kind, "x", true}.structural_kind())) << DeltaKey{kind, "x", true}.text();
}

}  // namespace
}  // namespace tarv::watcher
