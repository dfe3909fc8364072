/*
 * Holds the retention limits in one shared object: readers copy the whole value under a shared
 * lock, and the setter replaces it under an exclusive one, so the two limits are always seen as a
 * pair. load_retention hands the file's text to parse_retention and stores the result only when
 * both limits passed, so a bad file changes nothing.
 */
#include "trash/retention.h"

#include <fmt/format.h>

#include <iterator>
#include <mutex>
#include <shared_mutex>

#include "platform/json/json.h"
#include "platform/fs/read.h"
#include "platform/log/log.h"

namespace tarv::trash {
namespace {

struct Setting {
  std::shared_mutex mutex;
  Retention value;
};

// Built on first use, so it does not depend on the order in which other statics are initialised.
Setting& setting() {
  static Setting s;
  return s;
}

}  // namespace

Retention current_retention() {
  auto& s = setting();
  std::shared_lock lock(s.mutex);
  return s.value;
}

void set_retention(Retention retention) {
  auto& s = setting();
  std::unique_lock lock(s.mutex);
  s.value = retention;
}

Result<Retention> parse_retention(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return fail(value.error());
  if (!value->is_object()) return fail("invalid type: " + json::type_name(*value) + ", expected a map");
  auto days = json::get_u32(*value, "max_age_days");
  if (!days) return fail(days.error());
  auto bytes = json::get_u64(*value, "max_bytes");
  if (!bytes) return fail(bytes.error());
  // Both ends are allowed: 1 and 3650 days pass, 0 and 3651 fail.
  if (*days < kMinAgeDays || *days > kMaxAgeDays)
    return fail(fmt::format("max_age_days {} is outside {} to {}", *days, kMinAgeDays, kMaxAgeDays));
  if (*bytes < kMinBytes) return fail(fmt::format("max_bytes {} is below {}", *bytes, kMinBytes));
  return Retention{*days, *bytes};
}

void load_retention(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kRetentionFileName;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;
  auto text = fs::read_whole_file(path);
  // A failed read is turned into the same kind of error as a failed parse, so both end in the one
  // warning below.
  auto parsed = text ? parse_retention(*text) : Result<Retention>(fail("could not be read"));
  if (!parsed) {
    log::warn("[TRASH] ignoring " + path.string() + ", keeping the default retention: " + parsed.error(),
              {{"op", "trash_retention_unusable"}, {"path", path}});
    return;
  }
  set_retention(*parsed);
}

}  // namespace tarv::trash
