/*
 * Issues file ids from blocks of counters and checks ids before they become file names.
 * next_file_id serves from the cached block while it fits the space and has numbers left;
 * otherwise claim_block reserves the next 256 in the space's record, under a file lock, before any
 * of them is used. A process that stops early therefore leaves a gap in the numbers, not a repeat.
 * The allocator's mutex guards the one cache slot, and the file lock keeps processes apart.
 */
#include "workspace/file_ids.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "paths/space_names.h"
#include "paths/unicode_text.h"
#include "platform/fs/flock.h"
#include "platform/fs/read.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/util/random.h"

namespace tarv::workspace {
namespace {

constexpr std::uint64_t kBlockSize = 256;
constexpr std::size_t kPrefixLength = 8;
// Also the padding width in next_file_id's format string; the two must agree, or the allocator
// would issue ids that the check refuses.
constexpr std::size_t kMinCounterDigits = 10;
constexpr std::size_t kMaxCounterDigits = 20;  // the longest unsigned 64-bit number

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_device_prefix(std::string_view text) {
  if (text.size() != kPrefixLength) return false;
  for (char c : text)
    if (!is_lower_hex(c)) return false;
  return true;
}

// The length must be 19 to 29 characters (8 + 1 + 10 up to 8 + 1 + 20), so the 36 characters of a
// hyphenated UUID never pass here. The early length test also makes the index of the hyphen valid.
bool is_prefix_and_counter(std::string_view id) {
  if (id.size() < kPrefixLength + 1 + kMinCounterDigits) return false;
  if (id.size() > kPrefixLength + 1 + kMaxCounterDigits) return false;
  if (!is_device_prefix(id.substr(0, kPrefixLength)) || id[kPrefixLength] != '-') return false;
  for (char c : id.substr(kPrefixLength + 1))
    if (!is_digit(c)) return false;
  return true;
}

// Ids in error texts come from peers: bounded and without control characters.
std::string displayable(std::string_view id) {
  constexpr std::size_t kShown = 80;
  std::string out;
  for (char c : id.substr(0, kShown)) {
    auto byte = static_cast<unsigned char>(c);
    // The backtick is escaped too, because check_file_id puts the id between backticks. An "a", a
    // newline and a backtick come out as a\x0a\x60.
    if (byte < 0x20 || byte == 0x7f || c == '`')
      out += fmt::format("\\x{:02x}", byte);
    else
      out += c;
  }
  if (id.size() > kShown) out += "...";
  return out;
}

// ---- the allocator's state ---------------------------------------------------------

struct Persisted {
  std::string device;
  std::string machine;
  std::uint64_t next_block = 1;
};

// A claimed range of counters, half open: next is the number to give out, end is the first one
// that belongs to somebody else. With next equal to end the block is used up.
struct Block {
  std::string root_key;
  std::string device;
  std::uint64_t next = 0;
  std::uint64_t end = 0;
};

std::mutex& allocator_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Use only while holding allocator_mutex. There is one slot for all spaces, so switching from one
// space to another drops the rest of the first one's block.
std::optional<Block>& cached_block() {
  static std::optional<Block> block;
  return block;
}

// Roots compare by their components, so "a//b/" and "a/b" share a slot.
std::string root_key(const std::filesystem::path& root) {
  // Works on the text alone: links are not resolved and "." or ".." stay as components. "/a//b/"
  // gives "/a/b", and a relative path stays relative.
  const std::string text = root.string();
  std::string key = text.starts_with('/') ? "/" : "";
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) {
      if (!key.empty() && key.back() != '/') key += '/';
      key.append(text, start, end - start);
    }
    start = end + 1;
  }
  return key;
}

std::string new_device_prefix() {
  std::string hex;
  for (char c : uuid_v4())
    if (c != '-') hex += c;
  return hex.substr(0, kPrefixLength);
}

// A record this allocator cannot continue from (unreadable, malformed, a prefix outside
// the id grammar, or a counter about to wrap) is no record: a fresh sequence follows.
std::optional<Persisted> read_persisted(const std::filesystem::path& file) {
  auto bytes = fs::read_whole_file(file);
  if (!bytes) return std::nullopt;
  auto parsed = json::parse_strict(*bytes);
  if (!parsed) return std::nullopt;
  auto device = json::get_string(*parsed, "device");
  auto next_block = json::get_u64(*parsed, "next_block");
  auto machine = json::get_optional_string(*parsed, "machine");
  if (!device || !next_block || !machine) return std::nullopt;
  if (!is_device_prefix(*device)) return std::nullopt;
  // Keeps next_block + 256 from wrapping round to small counters that may already be in use. Zero
  // is refused because sequences start at 1.
  if (*next_block == 0 || *next_block > std::numeric_limits<std::uint64_t>::max() - kBlockSize)
    return std::nullopt;
  // A record without a machine name gets an empty one, which claim_block then compares with the
  // host name like any other.
  return Persisted{std::move(*device), machine->value_or(""), *next_block};
}

// The temporary name is fixed, so the caller must hold the id-seq lock, or two writers would mix
// their bytes in it. The rename swaps in the whole record at once, so a reader sees the old or the
// new one.
Status write_persisted(const std::filesystem::path& dir, const Persisted& record) {
  json::Json out = json::Json::object();
  out["device"] = record.device;
  out["machine"] = record.machine;
  out["next_block"] = record.next_block;
  const std::string text = json::to_compact(out);
  const auto temp = dir / "id-seq.json.tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail("cannot create " + temp.string() + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text, so the loop goes on from what was accepted; EINTR just
    // means trying again.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may change errno.
      int err = errno;
      ::close(fd);
      return fail("cannot write " + temp.string() + ": " + std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (::rename(temp.c_str(), (dir / "id-seq.json").c_str()) != 0)
    return fail("cannot rename " + temp.string() + ": " + std::strerror(errno));
  return {};
}

// Claims the next block of the space's sequence and gives it; the lock on id-seq.lock
// is held from the read to the rename.
Result<Block> claim_block(const std::filesystem::path& root) {
  const auto dir = root / paths::kTarvDirName;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("cannot create " + dir.string() + ": " + ec.message());
  // Held until return. Without it two processes could read the same next_block and hand out the
  // same counters.
  auto lock = fs::FileLock::exclusive(dir / "id-seq.lock");
  if (!lock) return std::unexpected(lock.error());

  const std::string host = id_allocator::machine_name();
  Persisted record;
  if (auto stored = read_persisted(dir / "id-seq.json")) {
    record = std::move(*stored);
    if (record.machine != host) {
      log::info(
          "[ID] this space's id sequence was minted elsewhere; taking a new device prefix so "
          "the two machines cannot issue the same id for different files",
          {{"op", "id_seq_rehomed"}, {"from", record.machine}, {"to", host}, {"space", root}});
      // Counting restarts at 1, which cannot repeat earlier ids as long as the prefix is a
      // different one.
      record = Persisted{new_device_prefix(), host, 1};
    }
  } else {
    record = Persisted{new_device_prefix(), host, 1};
  }
  const std::uint64_t start = record.next_block;
  record.next_block = start + kBlockSize;
  // The record moves on before the block is given out. From next_block 1 it stores 257 and returns
  // counters 1 to 256; the next claim starts at 257. If the write fails, no counter is used.
  if (auto written = write_persisted(dir, record); !written) return std::unexpected(written.error());
  return Block{root_key(root), record.device, start, start + kBlockSize};
}

}  // namespace

bool is_valid_file_id(std::string_view id) {
  return is_prefix_and_counter(id) || is_hyphenated_lowercase_uuid(id);
}

Status check_file_id(std::string_view id) {
  if (is_valid_file_id(id)) return {};
  return fail("file id `" + displayable(id) +
              "` is not an id this system issues; refusing to make a file name from it");
}

Result<std::filesystem::path> file_id_path(const std::filesystem::path& folder, std::string_view id,
                                           std::string_view suffix) {
  if (auto ok = check_file_id(id); !ok) return std::unexpected(ok.error());
  return folder / (std::string(id) + std::string(suffix));
}

namespace id_allocator {

std::string next_file_id(const std::filesystem::path& space_root) {
  std::lock_guard lock(allocator_mutex());
  auto& cache = cached_block();
  const std::string key = root_key(space_root);
  // A block serves only the space it was claimed for, since each space has its own prefix and
  // sequence.
  if (!cache || cache->root_key != key || cache->next >= cache->end) {
    auto claimed = claim_block(space_root);
    if (!claimed) {
      log::warn("[ID] could not claim an id block, falling back to a random id: " + claimed.error(),
                {{"op", "id_seq_unavailable"}});
      // The cache is left as it was, so the next call tries to claim a block again.
      return uuid_v4();
    }
    cache = std::move(*claimed);
  }
  const std::uint64_t counter = cache->next++;
  // Ten digits is a minimum width: counter 256 becomes 0000000256, and a counter of more digits is
  // written in full.
  return fmt::format("{}-{:010}", cache->device, counter);
}

std::string machine_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name) != 0) return "unknown-host";
  // POSIX leaves open whether a truncated name is terminated, so the last byte is set to be sure.
  name[HOST_NAME_MAX] = '\0';
  return paths::unicode::to_utf8_lossy(name);
}

}  // namespace id_allocator
}  // namespace tarv::workspace
