// Small zip archives for installer tests: what the `zip` tool will not write (names that
// climb out, absolute names, wrong checksums, zstd data), made byte by byte, and a wrapper
// that runs Debian's `zip` in a folder for the ordinary cases.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support/temp_dir.h"

namespace tarv::test {

struct ZipEntry {
  std::string name;
  std::string data;
  // 0 stored, 93 zstd (compressed with the `zstd` tool).
  std::uint16_t method = 0;
  std::optional<std::uint32_t> crc;  // the checksum recorded; the true one by default
  std::uint16_t flags = 0;           // bit 0: encrypted
  std::uint32_t external = 0;        // Unix mode in the upper 16 bits when made on Unix
  std::uint16_t made_by = 3 << 8;    // Unix
};

namespace zip_detail {
inline void u16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
inline void u32(std::string& out, std::uint32_t v) {
  u16(out, v & 0xFFFF);
  u16(out, v >> 16);
}
inline std::string zstd(const std::string& data) {
  TempDir tmp;
  write_file(tmp.path() / "in", data);
  std::string cmd = "zstd -q -f -o '" + (tmp.path() / "out").string() + "' '" + (tmp.path() / "in").string() + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("zstd failed");
  return read_file(tmp.path() / "out");
}
}  // namespace zip_detail

inline std::string make_zip(const std::vector<ZipEntry>& entries) {
  using namespace zip_detail;
  std::string out, central;
  for (const auto& e : entries) {
    std::string body = e.method == 93 ? zstd(e.data) : e.data;
    auto crc = e.crc.value_or(static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))));
    auto offset = static_cast<std::uint32_t>(out.size());
    auto header = [&](std::string& h, bool in_central) {
      if (in_central) u16(h, e.made_by | 63);
      u16(h, e.method == 93 ? 63 : 20);  // version needed
      u16(h, e.flags);
      u16(h, e.method);
      u16(h, 0);
      u16(h, 0x21);  // time and date
      u32(h, crc);
      u32(h, static_cast<std::uint32_t>(body.size()));
      u32(h, static_cast<std::uint32_t>(e.data.size()));
      u16(h, static_cast<std::uint32_t>(e.name.size()));
      u16(h, 0);  // extra
      if (in_central) {
        u16(h, 0);  // comment
        u16(h, 0);  // disk
        u16(h, 0);  // internal attributes
        u32(h, e.external);
        u32(h, offset);
      }
      h += e.name;
    };
    u32(out, 0x04034b50);
    header(out, false);
    out += body;
    u32(central, 0x02014b50);
    header(central, true);
  }
  auto cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  u32(out, 0x06054b50);
  u16(out, 0);
  u16(out, 0);
  u16(out, static_cast<std::uint32_t>(entries.size()));
  u16(out, static_cast<std::uint32_t>(entries.size()));
  u32(out, static_cast<std::uint32_t>(central.size()));
  u32(out, cd_offset);
  u16(out, 0);
  return out;
}

// Runs `zip ARGS` inside `folder` (quote ARGS yourself) and returns the archive it wrote
// to `out.zip` there.
inline std::string zip_tool(const std::filesystem::path& folder, const std::string& args) {
  std::string cmd = "cd '" + folder.string() + "' && zip -q -X out.zip " + args + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("zip failed: " + args);
  auto bytes = read_file(folder / "out.zip");
  std::filesystem::remove(folder / "out.zip");
  return bytes;
}

}  // namespace tarv::test
