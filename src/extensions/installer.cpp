#include "extensions/installer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include "paths/app_paths.h"
#include "paths/unicode_text.h"
#include "platform/fs/read.h"
#include "platform/hash/hash.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/util/os_error.h"
#include "platform/util/random.h"

namespace tarv::extensions::store {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotArchive = "Not an extension archive: ";
constexpr std::string_view kUnpackFailed = "Failed to unpack the extension: ";
constexpr std::string_view kBadPath = "invalid Zip archive: Invalid file path";

struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

std::uint32_t le16(const unsigned char* p) { return p[0] | (p[1] << 8); }
std::uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Reads the whole package: what is checked against a fingerprint is exactly what is unpacked.
Result<std::string> read_all(int fd, std::uint64_t cap) {
  std::string bytes;
  std::array<char, 1 << 16> buffer{};
  for (;;) {
    auto n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > cap)
      return fail("the package is larger than " + std::to_string(cap) + " bytes");
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return bytes;
}

// The end record is looked for backwards over the last 22 + 65,535 bytes.
Status check_end_record(std::string_view bytes) {
  constexpr std::size_t kEnd = 22;
  if (bytes.size() < kEnd) return fail("invalid Zip archive: Invalid zip header");
  auto data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t lowest = bytes.size() > kEnd + 65535 ? bytes.size() - kEnd - 65535 : 0;
  for (std::size_t at = bytes.size() - kEnd + 1; at-- > lowest;) {
    if (le32(data + at) != 0x06054b50) continue;
    auto disk = le16(data + at + 4), cd_disk = le16(data + at + 6);
    bool multi = (disk != 0 && disk != 0xFFFF) || (cd_disk != 0 && cd_disk != 0xFFFF);
    if (at >= 20 && le32(data + at - 20) == 0x07064b50 && le32(data + at - 20 + 16) > 1) multi = true;
    if (multi) return fail("unsupported Zip archive: Support for multi-disk files is not implemented");
    return {};
  }
  return fail("invalid Zip archive: Could not find central directory end");
}

std::uint64_t le64(const unsigned char* p) { return le32(p) | (std::uint64_t{le32(p + 4)} << 32); }

struct EntrySizes {
  std::uint64_t compressed = 0;
  std::uint64_t unpacked = 0;
};

// The sizes the central directory records for each entry name (zip64 fields included);
// whatever cannot be read is left out, and the reader's own checks refuse it later.
std::map<std::string, EntrySizes, std::less<>> central_sizes(std::string_view bytes) {
  std::map<std::string, EntrySizes, std::less<>> out;
  auto data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  constexpr std::size_t kEnd = 22;
  if (size < kEnd) return out;
  std::size_t at = size - kEnd + 1;
  const std::size_t lowest = size > kEnd + 65535 ? size - kEnd - 65535 : 0;
  bool found = false;
  while (at-- > lowest) {
    if (le32(data + at) == 0x06054b50) {
      found = true;
      break;
    }
  }
  if (!found) return out;
  std::uint64_t count = le16(data + at + 10), offset = le32(data + at + 16);
  if ((count == 0xFFFF || offset == 0xFFFFFFFF) && at >= 20 && le32(data + at - 20) == 0x07064b50) {
    const std::uint64_t z = le64(data + at - 20 + 8);
    if (z + 56 <= size && le32(data + z) == 0x06064b50) {
      count = le64(data + z + 32);
      offset = le64(data + z + 48);
    }
  }
  std::uint64_t p = offset;
  for (std::uint64_t i = 0; i < count && p + 46 <= size && le32(data + p) == 0x02014b50; ++i) {
    const std::uint64_t name_len = le16(data + p + 28), extra_len = le16(data + p + 30),
                        comment_len = le16(data + p + 32);
    if (p + 46 + name_len + extra_len > size) break;
    EntrySizes sizes{le32(data + p + 20), le32(data + p + 24)};
    const bool wide_unpacked = sizes.unpacked == 0xFFFFFFFF, wide_compressed = sizes.compressed == 0xFFFFFFFF;
    for (std::uint64_t e = p + 46 + name_len; e + 4 <= p + 46 + name_len + extra_len;) {
      const std::uint64_t id = le16(data + e), len = le16(data + e + 2);
      if (e + 4 + len > p + 46 + name_len + extra_len) break;
      if (id == 0x0001) {
        std::uint64_t field = e + 4;
        if (wide_unpacked && field + 8 <= e + 4 + len) sizes.unpacked = le64(data + field), field += 8;
        if (wide_compressed && field + 8 <= e + 4 + len) sizes.compressed = le64(data + field);
      }
      e += 4 + len;
    }
    std::string name(reinterpret_cast<const char*>(data + p + 46), name_len);
    auto& kept = out[name];
    kept.compressed = std::max(kept.compressed, sizes.compressed);
    kept.unpacked = std::max(kept.unpacked, sizes.unpacked);
    p += 46 + name_len + extra_len + comment_len;
  }
  return out;
}

std::string reader_text(archive* a) {
  const char* raw = archive_error_string(a);
  std::string text = raw ? raw : "unknown archive error";
  if (text.find("CRC") != std::string::npos) return "Invalid checksum";
  if (text.find("ompression") != std::string::npos && text.find("nsupported") != std::string::npos)
    return "unsupported Zip archive: Compression method not supported";
  if (text.find("assphrase") != std::string::npos || text.find("ncrypt") != std::string::npos)
    return "unsupported Zip archive: Password required to decrypt file";
  return text;
}

// The normal components of an entry name, or none when it is absolute, holds a NUL or
// climbs above the root.
std::optional<std::vector<std::string>> entry_components(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    auto slash = name.find('/', start);
    auto part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

mode_t process_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  for (int i = 0; i < 200 && std::getline(status, line); ++i) {
    if (line.rfind("Umask:", 0) == 0) {
      try {
        return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
      } catch (...) {
        break;
      }
    }
  }
  return 022;
}

// Opens (creating when missing) the folder `parts[0..count)` below `root_fd`, following no
// link on the way. Returns a descriptor the caller closes.
Result<int> open_folder(int root_fd, const std::vector<std::string>& parts, std::size_t count) {
  int fd = ::dup(root_fd);
  if (fd < 0) return fail(os_error_text(errno));
  for (std::size_t i = 0; i < count; ++i) {
    if (::mkdirat(fd, parts[i].c_str(), 0777) != 0 && errno != EEXIST) {
      int err = errno;
      ::close(fd);
      return fail(os_error_text(err));
    }
    int next = ::openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    ::close(fd);
    if (next < 0) return fail(os_error_text(err));
    fd = next;
  }
  return fd;
}

// The permission bits an entry gets: its own (as the reader gives them for Unix and DOS
// tools) without setuid, setgid or sticky bit, else the default; the umask always applies.
mode_t entry_mode(archive_entry* entry, bool folder, mode_t umask_bits) {
  mode_t perm = archive_entry_perm(entry) & 0777;
  if (perm == 0) perm = folder ? 0777 : 0666;
  return perm & ~umask_bits;
}

Status write_all(int fd, const void* data, std::size_t size) {
  auto p = static_cast<const char*>(data);
  while (size > 0) {
    auto n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

class Extractor {
 public:
  Extractor(archive* a, int root_fd, const InstallLimits& limits,
            std::map<std::string, EntrySizes, std::less<>> sizes)
      : a_(a), root_fd_(root_fd), limits_(limits), umask_(process_umask()), sizes_(std::move(sizes)) {}

  Status run() {
    archive_entry* entry = nullptr;
    for (;;) {
      int rc = archive_read_next_header(a_, &entry);
      if (rc == ARCHIVE_EOF) return {};
      if (rc < ARCHIVE_WARN) return fail(reader_text(a_));
      if (++entries_ > limits_.max_entries)
        return fail("the package holds more than " + std::to_string(limits_.max_entries) + " entries");
      if (auto s = one(entry); !s) return s;
    }
  }

 private:
  Status one(archive_entry* entry) {
    const char* raw_name = archive_entry_pathname(entry);
    if (!raw_name) return fail(std::string(kBadPath));
    std::string_view name = raw_name;
    auto parts = entry_components(name);
    if (!parts) return fail(std::string(kBadPath));
    if (archive_entry_is_encrypted(entry))
      return fail("unsupported Zip archive: Password required to decrypt file");
    bool folder = name.back() == '/' || archive_entry_filetype(entry) == AE_IFDIR;
    if (parts->empty()) return {};  // the root itself
    if (folder) {
      auto fd = open_folder(root_fd_, *parts, parts->size());
      if (!fd) return fail(fd.error());
      FdCloser guard{*fd};
      if (::fchmod(*fd, entry_mode(entry, true, umask_) | S_IRWXU) != 0) return fail(os_error_text(errno));
      return {};
    }
    // The caps are checked on what the entry declares before anything of it is written.
    compressed_ = 0;
    declared_ = archive_entry_size_is_set(entry) ? static_cast<std::uint64_t>(archive_entry_size(entry)) : 0;
    if (auto known = sizes_.find(name); known != sizes_.end()) {
      compressed_ = known->second.compressed;
      declared_ = std::max(declared_, known->second.unpacked);
    }
    entry_name_ = std::string(name);
    if (auto s = check_entry(declared_); !s) return s;
    auto parent = open_folder(root_fd_, *parts, parts->size() - 1);
    if (!parent) return fail(parent.error());
    FdCloser parent_guard{*parent};
    int fd = ::openat(*parent, parts->back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return fail(os_error_text(errno));
    FdCloser file_guard{fd};
    if (archive_entry_filetype(entry) == AE_IFLNK) {
      // A link is kept as the text it points to; no link is made.
      const char* target = archive_entry_symlink(entry);
      std::string_view text = target ? target : "";
      if (auto s = count(text.size()); !s) return s;
      if (auto s = write_all(fd, text.data(), text.size()); !s) return s;
    } else {
      if (auto s = copy_data(fd); !s) return s;
    }
    if (::fchmod(fd, entry_mode(entry, false, umask_)) != 0) return fail(os_error_text(errno));
    return {};
  }

  // An entry of `unpacked` bytes within the entry cap and the ratio cap.
  Status check_entry(std::uint64_t unpacked) const {
    if (unpacked > limits_.max_entry_bytes)
      return fail("the entry " + entry_name_ + " is " + std::to_string(unpacked) + " bytes; an entry may hold at most " +
                  std::to_string(limits_.max_entry_bytes));
    if (unpacked > limits_.ratio_applies_above && unpacked / std::max<std::uint64_t>(compressed_, 1) >= limits_.max_ratio)
      return fail("the entry " + entry_name_ + " unpacks to " + std::to_string(unpacked) + " bytes from " +
                  std::to_string(compressed_) + ": more than " + std::to_string(limits_.max_ratio) +
                  " times its compressed size");
    return {};
  }

  Status count(std::size_t n) {
    total_ += n;
    if (total_ > limits_.max_unpacked_bytes)
      return fail("the package unpacks to more than " + std::to_string(limits_.max_unpacked_bytes) + " bytes");
    return {};
  }

  Status copy_data(int fd) {
    std::uint64_t unpacked = 0;
    for (std::uint64_t guard = 0;; ++guard) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      int rc = archive_read_data_block(a_, &block, &size, &offset);
      if (rc == ARCHIVE_EOF) return {};
      if (rc < ARCHIVE_OK) return fail(reader_text(a_));
      unpacked += size;
      if (auto s = check_entry(unpacked); !s) return s;
      if (auto s = count(size); !s) return s;
      if (auto s = write_all(fd, block, size); !s) return s;
      // Each block is non-empty or the end; the count above bounds the loop as well.
      if (size == 0 && guard > (1U << 20)) return fail("the archive reader made no progress");
    }
  }

  archive* a_;
  int root_fd_;
  InstallLimits limits_;
  mode_t umask_;
  std::uint64_t entries_ = 0;
  std::uint64_t total_ = 0;
  std::map<std::string, EntrySizes, std::less<>> sizes_;
  std::string entry_name_;
  std::uint64_t declared_ = 0, compressed_ = 0;
};

bool is_combining(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x0483 && c <= 0x0489) || (c >= 0x0591 && c <= 0x05BD) ||
         (c >= 0x0610 && c <= 0x061A) || (c >= 0x064B && c <= 0x065F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
         (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x20D0 && c <= 0x20FF) ||
         (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F) || (c >= 0xE0100 && c <= 0xE01EF);
}

bool is_unprintable(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF ||
         (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xF0000) || c == 0xFFFD;
}

}  // namespace

StagingDir::~StagingDir() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

StagingDir& StagingDir::operator=(StagingDir&& other) noexcept {
  if (this != &other) {
    StagingDir old(std::move(*this));
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

std::string sha256_hex(std::string_view bytes) { return hash::hex(hash::sha256(bytes)); }

bool fingerprint_matches(std::string_view expected, std::string_view actual_hex) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!expected.empty() && blank(expected.front())) expected.remove_prefix(1);
  while (!expected.empty() && blank(expected.back())) expected.remove_suffix(1);
  if (expected.size() != actual_hex.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    char e = expected[i];
    if (e >= 'A' && e <= 'Z') e = static_cast<char>(e - 'A' + 'a');
    if (e != actual_hex[i]) return false;
  }
  return true;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char32_t c : paths::unicode::decode_lossy(text)) {
    switch (c) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    if (is_unprintable(c) || is_combining(c)) {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
      out += buffer;
    } else {
      out += paths::unicode::encode(std::u32string_view(&c, 1));
    }
  }
  return out + "\"";
}

std::string invalid_id_message(std::string_view id) {
  return "Invalid extension id " + quoted(id) + ": an id may hold only letters, digits, '-' and '_'";
}

std::optional<std::string> read_json_string_field(const fs::path& folder, std::string_view file_name,
                                                  std::string_view key) {
  auto text = tarv::fs::read_whole_file(folder / fs::path(std::string(file_name)));
  if (!text || !paths::unicode::is_valid_utf8(*text)) return std::nullopt;
  auto doc = json::parse_lenient(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find(std::string(key));
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Result<Unpacked> unpack_archive(int fd, const fs::path& extensions_dir, const InstallOptions& options) {
  FdCloser file{fd};
  auto bytes = read_all(fd, options.limits.max_archive_bytes);
  if (!bytes) return fail(std::string(kNotArchive) + bytes.error());
  ::close(file.fd);
  file.fd = -1;
  if (options.expected_sha256 && !fingerprint_matches(*options.expected_sha256, sha256_hex(*bytes)))
    return fail("the package does not match the Store's fingerprint; nothing was installed");
  if (auto end = check_end_record(*bytes); !end) return fail(std::string(kNotArchive) + end.error());

  ArchivePtr reader(archive_read_new());
  if (!reader) return fail(std::string(kNotArchive) + "out of memory");
  archive_read_support_format_zip_seekable(reader.get());
  if (archive_read_open_memory(reader.get(), bytes->data(), bytes->size()) != ARCHIVE_OK)
    return fail(std::string(kNotArchive) + reader_text(reader.get()));

  std::error_code ec;
  fs::create_directories(extensions_dir, ec);
  if (ec) return fail("Failed to create the extensions directory: " + os_error_text(ec));

  auto staging_path = extensions_dir / (".installing-" + uuid_v4());
  if (::mkdir(staging_path.c_str(), 0777) != 0) return fail("Failed to stage the extension: " + os_error_text(errno));
  Unpacked result{StagingDir(staging_path), {}};

  int root = ::open(staging_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root < 0) return fail("Failed to stage the extension: " + os_error_text(errno));
  FdCloser root_guard{root};
  Extractor extractor(reader.get(), root, options.limits, central_sizes(*bytes));
  if (auto s = extractor.run(); !s) return fail(std::string(kUnpackFailed) + s.error());

  auto id = read_json_string_field(staging_path, "manifest.json", "id");
  if (!id) id = read_json_string_field(staging_path, "package.json", "name");
  if (!id) return fail("Invalid extension package: missing package.json/manifest.json with id/name field");
  if (!paths::is_valid_extension_id(*id)) return fail(invalid_id_message(*id));
  for (const char* native : {"backend.exe", "backend"}) {
    struct stat st{};
    if (::lstat((staging_path / native).c_str(), &st) == 0)
      return fail(*id + " includes a native program (" + native +
                  "), which Tarv does not run: a native program could reach every file on this computer. "
                  "Ask its author for a version with only a WebAssembly backend.");
  }
  result.id = std::move(*id);
  return result;
}

Result<std::string> install_archive(int fd, const fs::path& extensions_dir, const InstallOptions& options) {
  auto unpacked = unpack_archive(fd, extensions_dir, options);
  if (!unpacked) return fail(unpacked.error());
  const auto& id = unpacked->id;
  auto target = extensions_dir / id;

  // The installed copy moves aside and is deleted only once the new one is in place.
  std::optional<StagingDir> old_copy;
  struct stat st{};
  if (::lstat(target.c_str(), &st) == 0) {
    struct stat followed{};
    bool is_link = S_ISLNK(st.st_mode);
    bool is_folder = S_ISDIR(st.st_mode) || (is_link && ::stat(target.c_str(), &followed) == 0 && S_ISDIR(followed.st_mode));
    if (!is_folder && !is_link)
      return fail("Failed to remove the installed copy of " + id + ": " + os_error_text(ENOTDIR));
    auto aside = extensions_dir / (".replacing-" + uuid_v4());
    if (::rename(target.c_str(), aside.c_str()) != 0)
      return fail("Failed to remove the installed copy of " + id + ": " + os_error_text(errno));
    old_copy.emplace(aside);
  } else if (errno != ENOENT) {
    return fail("Failed to remove the installed copy of " + id + ": " + os_error_text(errno));
  }

  if (options.before_put_in_place) options.before_put_in_place(unpacked->staging.path());
  if (::rename(unpacked->staging.path().c_str(), target.c_str()) != 0) {
    int err = errno;
    if (old_copy) {
      if (::rename(old_copy->path().c_str(), target.c_str()) == 0) {
        old_copy->disarm();
      } else {
        log::error("[EXT] install_archive: the earlier copy could not be put back",
                   {{"op", "install_restore"}, {"id", id}, {"kept", old_copy->path()}});
        old_copy->disarm();  // keep it rather than lose it
      }
    }
    return fail("Failed to put " + id + " in place: " + os_error_text(err));
  }
  unpacked->staging.disarm();
  old_copy.reset();  // removes the earlier copy
  log::info("[EXT] install_archive: installed", {{"op", "install_archive"}, {"id", id}});
  return id;
}

}  // namespace tarv::extensions::store
