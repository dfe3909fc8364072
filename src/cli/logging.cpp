/*
 * Turns a filter text into one log level and opens the log file at that level. The folder is
 * created first, then the file is tried by hand, and only then does the logger take it over; the
 * path is announced last, so the line appears only when logging works.
 */
#include "cli/logging.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>

namespace tarv::cli {
namespace {

// Names must match exactly in lower case; "INFO" or "off" is unknown and makes filter_level fall
// back to Info.
std::optional<log::Level> level_named(std::string_view name) {
  if (name == "trace") return log::Level::Trace;
  if (name == "debug") return log::Level::Debug;
  if (name == "info") return log::Level::Info;
  if (name == "warn" || name == "warning") return log::Level::Warn;
  if (name == "error" || name == "err") return log::Level::Error;
  return std::nullopt;
}

}  // namespace

log::Level filter_level(const std::optional<std::string>& filter) {
  if (!filter || filter->empty()) return log::Level::Info;
  // A comma-separated list of a default level and target=level entries. The file gets the
  // most verbose level any entry names; an entry that is neither makes the whole text invalid.
  std::optional<log::Level> chosen;
  std::string_view rest = *filter;
  // Each pass cuts off one entry, and those after the 1024th are ignored. "debug," is valid, while
  // ",debug" starts with an empty entry and gives Info.
  for (int guard = 0; guard < 1024 && !rest.empty(); ++guard) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    auto eq = item.find('=');
    auto level = level_named(eq == std::string_view::npos ? item : item.substr(eq + 1));
    if (!level || (eq != std::string_view::npos && eq == 0)) return log::Level::Info;
    // "warn,quic=trace" first picks Warn, then Trace; this relies on more verbose levels comparing
    // as smaller.
    if (!chosen || *level < *chosen) chosen = level;
  }
  return chosen.value_or(log::Level::Info);
}

Status setup_file_log(const std::filesystem::path& log_path, const std::filesystem::path& data_dir,
                      const std::optional<std::string>& filter, std::ostream& out) {
  std::filesystem::path folder = log_path.parent_path();
  std::filesystem::path name = log_path.filename();
  // An empty path gives tarv.log in the data directory, "logs/" gives logs/tarv.log, and a bare
  // "a.log" stays relative to the working directory.
  if (folder.empty() && !log_path.has_filename()) folder = data_dir;
  if (name.empty()) name = "tarv.log";
  std::filesystem::path file = folder.empty() ? name : folder / name;
  std::error_code ec;
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  if (ec) return fail("cannot create the log folder " + folder.string() + ": " + ec.message());
  {
    // Append mode keeps existing records, and the system's reason for a failure is still in errno
    // here.
    std::ofstream probe(file, std::ios::app);
    if (!probe) return fail("cannot open the log file " + file.string() + ": " + std::strerror(errno));
  }
  if (!log::init_file(file, filter_level(filter)))
    return fail("cannot open the log file " + file.string());
  out << "Logging to: " << log_path.string() << '\n';
  out.flush();
  return {};
}

}  // namespace tarv::cli
