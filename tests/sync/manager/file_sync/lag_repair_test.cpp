// What a writer that fell behind sends again, named from the keys of the items it lost:
// each file once, whole or by its history, whatever way its change was keyed.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "sync/manager/file_sync/stream.h"

namespace tarv::sync::manager::file_sync::testing {
namespace {

using Targets = std::vector<std::pair<bool, std::string>>;

TEST(LagRepairTargets, EachLostFileOnceByHowItIsKept) {
  struct Case {
    std::vector<std::string> keys;
    Targets targets;
  };
  const std::vector<Case> cases = {
      {{"a.md", "__file_update__a.md", "__relay__a.md"}, {{false, "a.md"}}},
      {{"__opaque_update__big.bin", "__relay____opaque_update__big.bin"}, {{true, "big.bin"}}},
      {{"__relay____file_update__b.md", "__awareness__a.md", "__relay____unknown__c.md"}, {{false, "b.md"}}},
      // Files whose own names begin with underscores are edited like any other.
      {{"__init__.py", "pkg/__main__.py", "__relay____init__.py"}, {{false, "__init__.py"}, {false, "pkg/__main__.py"}}},
      {{"__file_created__n.md", "__folder_deleted__d", "__relay__", "__relay____relay__x.md", ""}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys.front());
    EXPECT_EQ(stream::lost_delta_targets(c.keys), c.targets);
  }
}

}  // namespace
}  // namespace tarv::sync::manager::file_sync::testing
