/*
 * Fixes the exact names given to conflict copies. A file name is split into stem and extension,
 * and the cleaned label, with a counter where needed, goes between the two so that the copy keeps
 * its extension. The tables cover the split, the counter and the label rules separately.
 */
#include "paths/conflict_copy.h"

#include <gtest/gtest.h>

#include <string>

namespace tarv::paths {
namespace {

// A dot at index 0 starts no extension, so ".env" is all stem, while "..x" splits at its second
// dot. Stem plus extension gives back the full name in each case, "a." included.
TEST(SplitFileNameExtension, LastDotUnlessItLeads) {
  struct Case {
    const char* name;
    const char* stem;
    const char* extension;
  };
  const Case cases[] = {
      {"notes.md", "notes", ".md"},     {"archive.tar.gz", "archive.tar", ".gz"},
      {".env", ".env", ""},             {"README", "README", ""},
      {"a.", "a", "."},                 {"", "", ""},
      {"..x", ".", ".x"},
  };
  for (const auto& c : cases) {
    auto [stem, extension] = split_file_name_extension(c.name);
    EXPECT_EQ(stem, c.stem) << c.name;
    EXPECT_EQ(extension, c.extension) << c.name;
  }
}

TEST(ConflictCopyName, FormsForCounterAndExtension) {
  EXPECT_EQ(conflict_copy_name("notes.md", "Alice", 1), "notes (conflict from Alice).md");
  // Counters 0 and 1 both leave the number out; it shows from 2 on.
  EXPECT_EQ(conflict_copy_name("notes.md", "Alice", 0), "notes (conflict from Alice).md");
  EXPECT_EQ(conflict_copy_name("notes.md", "Alice", 3), "notes (conflict from Alice, 3).md");
  EXPECT_EQ(conflict_copy_name(".env", "Alice", 1), ".env (conflict from Alice)");
  EXPECT_EQ(conflict_copy_name("README", "Alice", 2), "README (conflict from Alice, 2)");
  EXPECT_EQ(conflict_copy_name("a.", "Alice", 1), "a (conflict from Alice).");
}

TEST(ConflictCopyName, CleansTheLabel) {
  struct Case {
    std::string label;
    const char* cleaned;
  };
  const std::string fifty(50, 'x');
  // The cut at 40 characters would end on the space after the 39 letters; that space is dropped
  // too, leaving 39.
  const std::string thirty_nine(39, 'y');
  const Case cases[] = {
      {"bob/pc:1", "bob pc 1"},
      {"Work (old)", "Work old"},
      {"Alice's Laptop", "Alice's Laptop"},
      {"  \t ", "another device"},
      {"", "another device"},
      {"()[]{},/\\:*?\"<>|", "another device"},
      {"Phone...", "Phone"},
      {"a . . ", "a"},
      {"tab\there\nnew", "tab here new"},
      {"no\u00a0break", "no break"},
      {"ctl\u0085x\u009f", "ctl x"},
      {"caf\u00e9 \u00fcber", "caf\u00e9 \u00fcber"},
      {fifty, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
      {thirty_nine + " more", "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(conflict_copy_name("f", c.label, 1), std::string("f (conflict from ") + c.cleaned + ")")
        << c.label;
}

TEST(ConflictCopyName, CutCountsCharactersNotBytes) {
  std::string label;
  // 45 characters are 90 bytes; the cut keeps 40 characters, or 80 bytes, and splits none.
  for (int i = 0; i < 45; ++i) label += "\u00e9";  // two bytes each
  std::string expected;
  for (int i = 0; i < 40; ++i) expected += "\u00e9";
  EXPECT_EQ(conflict_copy_name("f", label, 1), "f (conflict from " + expected + ")");
}

}  // namespace
}  // namespace tarv::paths
