// How long and how much a space's trash keeps: one process-wide setting, read once at
// start-up from `trash-retention.json` in the main data directory and read by every
// move to the trash. Until then, and whenever the file is missing or out of bounds, it
// holds 30 days and 1 GiB.
// Threads: any thread; the setting is behind a reader-writer lock.
#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/util/result.h"

namespace tarv::trash {

struct Retention {
  std::uint32_t max_age_days = 30;
  std::uint64_t max_bytes = 1073741824;
  bool operator==(const Retention&) const = default;
};

inline constexpr std::uint32_t kMinAgeDays = 1;
inline constexpr std::uint32_t kMaxAgeDays = 3650;
inline constexpr std::uint64_t kMinBytes = 1048576;
inline constexpr char kRetentionFileName[] = "trash-retention.json";

Retention current_retention();
void set_retention(Retention retention);

// Parses the settings file's text: both keys required, each within its bounds.
Result<Retention> parse_retention(std::string_view text);

// Reads `trash-retention.json` in `data_dir` into the process-wide setting; a missing
// file leaves the setting alone, and so does an unusable one, with a warning.
void load_retention(const std::filesystem::path& data_dir);

}  // namespace tarv::trash
