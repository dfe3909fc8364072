/*
 * Gives a WebAssembly module its host functions: files, random bytes, key derivation, the clock
 * and the log. host_functions builds the table; the entries that touch the module's memory first
 * ask unbound whether the exports are ready, then reach their arguments through guest_range. File
 * reads and writes pass check_path_access, lock_path_for_request and open_beneath in that order.
 * Results go back through write_guest_result, which has the module allocate the space and then
 * fills two slots with address and length. The status in r[0] tells the module the outcome, while
 * a text returned by the entry itself reports a call made too early.
 */
#include "extensions/host_functions.h"

#include <fcntl.h>
#include <nettle/pbkdf2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "paths/unicode_text.h"
#include "platform/util/os_error.h"
#include "platform/util/random.h"

namespace tarv::extensions {

namespace stdfs = std::filesystem;
using wasm::HostFunction;
using wasm::ValType;

// Continues after short writes and signals; on another failure the rest of the line is dropped
// without a report.
void write_to_standard_streams(int stream, std::string_view line) {
  const int fd = stream == 2 ? STDERR_FILENO : STDOUT_FILENO;
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

namespace wasm_runner {

namespace {

constexpr char kOutOfBounds[] = "out of bounds memory access";

// Looks the memory up on each call, because the module may grow and so move it whenever it runs:
// do not keep the pointer across a call into the module. Callers pass values of at most 32 bits,
// so the 64-bit sum cannot wrap and a range that runs past 4 GiB fails the test. An empty range
// right at the end of the memory passes.
std::uint8_t* guest_range(HostState& state, std::uint64_t ptr, std::uint64_t len) {
  std::uint64_t size = 0;
  std::uint8_t* data = state.instance ? state.instance->memory_data("memory", &size) : nullptr;
  if (!data || ptr + len > size) return nullptr;
  return data + ptr;
}

// WebAssembly memory is little-endian whatever the host is: 0x01020304 is stored as the bytes 04
// 03 02 01. Writing byte by byte also needs no alignment of `slot`.
bool store_u32(HostState& state, std::uint32_t slot, std::uint32_t value) {
  std::uint8_t* cell = guest_range(state, slot, 4);
  if (!cell) return false;
  for (int i = 0; i < 4; ++i) cell[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return true;
}

// The text becomes the entry's own return value, not a status: without memory and `ext_allocate`
// there is no way to hand the module a message.
std::optional<std::string> unbound(const HostState& state, std::string_view name) {
  if (state.exports_bound) return std::nullopt;
  return std::string(name) + " was called before the module's memory and `ext_allocate` were bound";
}

// Hands over `bytes` and answers 0, or 2 when that fails.
std::uint32_t hand_over(HostState& state, std::string_view bytes, std::uint32_t addr_slot, std::uint32_t len_slot) {
  return write_guest_result(state, bytes, addr_slot, len_slot) ? 0 : 2;
}
// Hands over an error text and answers 1, or 2 when the hand-over fails.
std::uint32_t refuse(HostState& state, std::string_view text, std::uint32_t addr_slot, std::uint32_t len_slot) {
  return write_guest_result(state, text, addr_slot, len_slot) ? 1 : 2;
}

// Each argument sits in a 64-bit cell; an i32 is its low half.
std::uint32_t arg32(const std::uint64_t* args, int i) { return static_cast<std::uint32_t>(args[i]); }

// The text for a failed open of `path` beneath `place`.
std::string open_error(int err, std::string_view requested, const stdfs::path& place) {
  if (err == EXDEV || err == ELOOP)
    return "this extension may not touch " + std::string(requested) + ": a link on the way leads out of " +
           place.string();
  return os_error_text(err);
}

Result<std::string> read_file_bounded(const stdfs::path& path, std::uint64_t max, std::string_view requested,
                                      const stdfs::path& place) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang the call.
  int fd = file_access::open_beneath(place, path, O_RDONLY | O_NONBLOCK, /*make_parents=*/false);
  if (fd < 0) return fail(open_error(errno, requested, place));
  struct stat st {};
  // Refuses a large regular file before reading any of it. Other kinds of file may report no
  // useful size, so the loop below counts for itself.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > max) {
    ::close(fd);
    return fail(path.string() + " is " + std::to_string(st.st_size) + " bytes; an extension may read at most " +
                std::to_string(max) + " bytes at once");
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(os_error_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Also catches a file that grows while it is read. At most one buffer beyond `max` is ever
    // held, and a file of exactly `max` bytes is accepted.
    if (out.size() > max) {
      ::close(fd);
      return fail(path.string() + " is larger than the " + std::to_string(max) +
                  " bytes an extension may read at once");
    }
  }
  ::close(fd);
  return out;
}

Status write_file_whole(const stdfs::path& path, std::string_view data, std::string_view requested,
                        const stdfs::path& place) {
  std::error_code ec;
  // The error is not looked at here: if the folder is still missing, open_beneath fails to open it
  // and reports why. Folders between `place` and the file are made by the walk.
  stdfs::create_directories(place, ec);  // an allowed root, or the folder of a file the request named
  int fd = file_access::open_beneath(place, path, O_WRONLY | O_CREAT | O_TRUNC, /*make_parents=*/true);
  if (fd < 0) return fail(open_error(errno, requested, place));
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(os_error_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so success is not claimed before it.
  if (::close(fd) != 0) return fail(os_error_text(errno));
  return {};
}

std::vector<ValType> i32s(int n) { return std::vector<ValType>(static_cast<std::size_t>(n), ValType::I32); }

}  // namespace

// Returns a copy, which stays valid when a later call into the module moves its memory.
Result<std::string> read_guest_bytes(HostState& state, std::uint32_t ptr, std::uint32_t len) {
  const std::uint8_t* p = guest_range(state, ptr, len);
  if (!p) return fail(kOutOfBounds);
  return std::string(reinterpret_cast<const char*>(p), len);
}

// For paths and messages; binary input goes through read_guest_bytes, since the conversion changes
// bytes that are not valid UTF-8.
Result<std::string> read_guest_string(HostState& state, std::uint32_t ptr, std::uint32_t len) {
  auto bytes = read_guest_bytes(state, ptr, len);
  if (!bytes) return bytes;
  return paths::unicode::to_utf8_lossy(*bytes);
}

// For "hello", `ext_allocate` is called with 5; if it answers 1024, the text goes to 1024 up to
// 1028, `address_slot` receives 1024 and `length_slot` 5. The slots are filled last, so they are
// not set to point at bytes that were never copied.
Status write_guest_result(HostState& state, std::string_view bytes, std::uint32_t address_slot,
                          std::uint32_t length_slot) {
  if (!state.instance || !state.exports_bound) return fail("the module's exports are not bound");
  if (bytes.size() > 0xffffffffULL) return fail(kOutOfBounds);
  std::vector<std::uint64_t> results;
  std::string error;
  if (!state.instance->call("ext_allocate", {bytes.size()}, &results, &error)) return fail(error);
  const auto address = static_cast<std::uint32_t>(results.at(0));
  // The range is looked up after the allocation, which may have moved the memory, and is checked
  // because the address is the module's own answer.
  std::uint8_t* dst = guest_range(state, address, bytes.size());
  if (!dst) return fail(kOutOfBounds);
  // An empty view may carry a null pointer, which memcpy must not be given.
  if (!bytes.empty()) std::memcpy(dst, bytes.data(), bytes.size());
  if (!store_u32(state, address_slot, address)) return fail(kOutOfBounds);
  if (!store_u32(state, length_slot, static_cast<std::uint32_t>(bytes.size()))) return fail(kOutOfBounds);
  return {};
}

Result<std::string> pbkdf2_sha256(std::string_view password, std::string_view salt, std::uint32_t rounds) {
  // The module picks the count, so the upper limit bounds how long one call can keep the host
  // busy.
  if (rounds < 1 || rounds > kMaxPbkdf2Rounds) {
    return fail(std::to_string(rounds) + " key-derivation rounds asked; the host allows 1 to " +
                std::to_string(kMaxPbkdf2Rounds));
  }
  // 32 bytes are one SHA-256 output, so PBKDF2 has a single block to derive.
  std::string key(32, '\0');
  pbkdf2_hmac_sha256(password.size(), reinterpret_cast<const std::uint8_t*>(password.data()), rounds, salt.size(),
                     reinterpret_cast<const std::uint8_t*>(salt.data()), key.size(),
                     reinterpret_cast<std::uint8_t*>(key.data()));
  return key;
}

std::vector<HostFunction> host_functions(HostState& state) {
  // The entries keep this raw pointer, so `state` must outlive them.
  HostState* s = &state;
  std::vector<HostFunction> fns;

  // Arguments are path address and length, then the two result slots. Answers 0 with the contents,
  // 1 with an error text, or 2 when either could not be handed over.
  fns.push_back({"env", "host_file_read", {i32s(4), {ValType::I32}},
                 [s](wasm::Instance&, const std::uint64_t* a, std::uint64_t* r) -> std::optional<std::string> {
                   if (auto e = unbound(*s, "host_file_read")) return e;
                   const std::uint32_t addr = arg32(a, 2), len = arg32(a, 3);
                   auto path_text = read_guest_string(*s, arg32(a, 0), arg32(a, 1));
                   // The one refusal that leaves the slots untouched while answering 1.
                   if (!path_text) {
                     r[0] = 1;
                     return std::nullopt;
                   }
                   // From here on the resolved path is used, so two spellings of one file share a
                   // lock; the requested text serves messages only.
                   auto path = check_path_access(s->access, *path_text);
                   if (!path) {
                     r[0] = refuse(*s, path.error(), addr, len);
                     return std::nullopt;
                   }
                   // The lock stays with the run after this call, so no other run can take it
                   // between a read and a later write of the same file.
                   if (auto locked = lock_path_for_request(s->locks, *path); !locked) {
                     r[0] = refuse(*s, locked.error(), addr, len);
                     return std::nullopt;
                   }
                   auto contents = read_file_bounded(*path, s->bounds.max_file_read, *path_text,
                                                     place_of(s->access, *path));
                   r[0] = contents ? hand_over(*s, *contents, addr, len) : refuse(*s, contents.error(), addr, len);
                   return std::nullopt;
                 }});

  // Arguments are the path, the data and the result slots, each as a pair. The slots are used for
  // error texts only; success leaves them alone.
  fns.push_back({"env", "host_file_write", {i32s(6), {ValType::I32}},
                 [s](wasm::Instance&, const std::uint64_t* a, std::uint64_t* r) -> std::optional<std::string> {
                   if (auto e = unbound(*s, "host_file_write")) return e;
                   const std::uint32_t addr = arg32(a, 4), len = arg32(a, 5);
                   r[0] = 1;  // never 2, even when the error text cannot be handed over
                   auto path_text = read_guest_string(*s, arg32(a, 0), arg32(a, 1));
                   if (!path_text) return std::nullopt;
                   // Written straight from the module's memory, which nothing moves meanwhile.
                   const std::uint8_t* bytes = guest_range(*s, arg32(a, 2), arg32(a, 3));
                   if (!bytes) return std::nullopt;
                   // A view, not a copy: calling the module before the write could leave it
                   // dangling. The branches that do so, to hand over an error, return at once.
                   const std::string_view data(reinterpret_cast<const char*>(bytes), arg32(a, 3));
                   auto path = check_path_access(s->access, *path_text);
                   if (!path) {
                     (void)write_guest_result(*s, path.error(), addr, len);
                     return std::nullopt;
                   }
                   if (auto locked = lock_path_for_request(s->locks, *path); !locked) {
                     (void)write_guest_result(*s, locked.error(), addr, len);
                     return std::nullopt;
                   }
                   if (auto written = write_file_whole(*path, data, *path_text, place_of(s->access, *path));
                       !written) {
                     (void)write_guest_result(*s, written.error(), addr, len);
                     return std::nullopt;
                   }
                   r[0] = 0;
                   return std::nullopt;
                 }});

  // Takes no lock and checks no access: "notes.md" is answered with the text "lock_notes.md". The
  // real locks are taken by host_file_read and host_file_write.
  fns.push_back({"env", "host_file_lock", {i32s(4), {ValType::I32}},
                 [s](wasm::Instance&, const std::uint64_t* a, std::uint64_t* r) -> std::optional<std::string> {
                   if (auto e = unbound(*s, "host_file_lock")) return e;
                   auto path_text = read_guest_string(*s, arg32(a, 0), arg32(a, 1));
                   if (!path_text) {
                     r[0] = 1;
                     return std::nullopt;
                   }
                   r[0] = hand_over(*s, "lock_" + *path_text, arg32(a, 2), arg32(a, 3));
                   return std::nullopt;
                 }});

  // Releases nothing: locks last until the run's table is dropped.
  fns.push_back({"env", "host_file_unlock", {i32s(4), {ValType::I32}},
                 [](wasm::Instance&, const std::uint64_t*, std::uint64_t* r) -> std::optional<std::string> {
                   r[0] = 0;
                   return std::nullopt;
                 }});

  fns.push_back({"env", "host_crypto_random_bytes", {i32s(3), {ValType::I32}},
                 [s](wasm::Instance&, const std::uint64_t* a, std::uint64_t* r) -> std::optional<std::string> {
                   if (auto e = unbound(*s, "host_crypto_random_bytes")) return e;
                   const std::uint32_t count = arg32(a, 0), addr = arg32(a, 1), len = arg32(a, 2);
                   // Tested before the buffer is made, since a 32-bit count could ask for almost 4
                   // GiB.
                   if (count > s->bounds.max_random_bytes) {
                     r[0] = refuse(*s,
                                   std::to_string(count) + " random bytes asked; the host gives at most " +
                                       std::to_string(s->bounds.max_random_bytes) + " at once",
                                   addr, len);
                     return std::nullopt;
                   }
                   std::string bytes(count, '\0');
                   random_bytes({reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()});
                   r[0] = hand_over(*s, bytes, addr, len);
                   return std::nullopt;
                 }});

  // Derives nothing and answers 1 each time, with a text that names the function to use; a module
  // that imports it can still be linked.
  fns.push_back({"env", "host_crypto_derive_key", {i32s(6), {ValType::I32}},
                 [s](wasm::Instance&, const std::uint64_t* a, std::uint64_t* r) -> std::optional<std::string> {
                   if (auto e = unbound(*s, "host_crypto_derive_key")) return e;
                   (void)write_guest_result(
                       *s, "host_crypto_derive_key carries no iteration count; use host_crypto_pbkdf2_sha256",
                       arg32(a, 4), arg32(a, 5));
                   r[0] = 1;
                   return std::nullopt;
                 }});

  fns.push_back({"env", "host_crypto_pbkdf2_sha256", {i32s(7), {ValType::I32}},
                 [s](wasm::Instance&, const std::uint64_t* a, std::uint64_t* r) -> std::optional<std::string> {
                   if (auto e = unbound(*s, "host_crypto_pbkdf2_sha256")) return e;
                   const std::uint32_t addr = arg32(a, 5), len = arg32(a, 6);
                   auto password = read_guest_bytes(*s, arg32(a, 0), arg32(a, 1));
                   // A failed password read is passed on as the salt's result, so the salt is not
                   // read in vain.
                   auto salt = password ? read_guest_bytes(*s, arg32(a, 2), arg32(a, 3)) : password;
                   if (!password || !salt) {
                     (void)write_guest_result(*s, "could not read the password or salt from the module's memory",
                                              addr, len);
                     r[0] = 1;
                     return std::nullopt;
                   }
                   auto key = pbkdf2_sha256(*password, *salt, arg32(a, 4));
                   if (!key) {
                     (void)write_guest_result(*s, key.error(), addr, len);
                     r[0] = 1;
                     return std::nullopt;
                   }
                   // Only here can the answer be 2; the failures above give 1 even if their text
                   // was not delivered.
                   r[0] = hand_over(*s, *key, addr, len);
                   return std::nullopt;
                 }});

  // Touches no module memory, so it needs no check for bound exports.
  fns.push_back({"env", "host_now_millis", {{}, {ValType::I64}},
                 [](wasm::Instance&, const std::uint64_t*, std::uint64_t* r) -> std::optional<std::string> {
                   const auto since = std::chrono::system_clock::now().time_since_epoch();
                   const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
                   // A clock set before 1970 gives 0 instead of wrapping to a huge number.
                   r[0] = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
                   return std::nullopt;
                 }});

  fns.push_back({"env", "host_log", {i32s(3), {}},
                 [s](wasm::Instance&, const std::uint64_t* a, std::uint64_t*) -> std::optional<std::string> {
                   if (auto e = unbound(*s, "host_log")) return e;
                   auto message = read_guest_string(*s, arg32(a, 1), arg32(a, 2));
                   // There is no status to answer with, so an unreadable message is dropped.
                   if (!message) return std::nullopt;
                   const auto level = static_cast<std::int32_t>(arg32(a, 0));
                   // Levels other than 0, 1 and 2, negative ones included, count as debug.
                   const char* prefix = level == 0   ? "[WASM INFO] "
                                        : level == 1 ? "[WASM WARN] "
                                        : level == 2 ? "[WASM ERROR] "
                                                     : "[WASM DEBUG] ";
                   // Only errors go to stream 2: level 1 with "x" sends "[WASM WARN] x" and a
                   // newline to stream 1.
                   s->log_sink(level == 2 ? 2 : 1, prefix + *message + "\n");
                   return std::nullopt;
                 }});
  return fns;
}

}  // namespace wasm_runner

}  // namespace tarv::extensions
