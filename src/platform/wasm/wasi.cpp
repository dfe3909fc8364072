// Compiled as C++17.
#include "platform/wasm/wasi.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace tarv::wasm {

namespace {

// Implements a subset of WASI preview 1 as host functions over Linux system calls, confining path
// lookups to mapped folders. WasiContext::create opens those folders and fills a table from guest
// descriptors to host ones; functions() then builds the callbacks, which share that table through
// a raw pointer to Impl, so the context must outlive any instance using them. A typical callback
// looks up the descriptor, takes a fresh view of guest memory, checks the ranges it will touch,
// does the work and puts a WASI errno in r[0]. Only proc_exit returns a text, which stops the
// call.
constexpr char kModule[] = "wasi_snapshot_preview1";

// WASI errno values.
enum : std::uint32_t {
  // Guests see these numbers, so they follow the WASI ABI and not the host's errno.h: ENOENT is 2
  // on Linux but 44 here.
  kSuccess = 0,
  kAcces = 2,
  kBadf = 8,
  kExist = 20,
  kFault = 21,
  kInval = 28,
  kIo = 29,
  kIsdir = 31,
  kLoop = 32,
  kMfile = 33,
  kNametoolong = 37,
  kNoent = 44,
  kNomem = 48,
  kNospc = 51,
  kNosys = 52,
  kNotdir = 54,
  kNotempty = 55,
  kPerm = 63,
  kRofs = 69,
  kSpipe = 70,
  kNotcapable = 76,
};

// Turns a host errno into the guest's numbering. Codes without a case of their own, such as EPIPE,
// come out as kIo.
std::uint32_t to_wasi_errno(int err) {
  switch (err) {
    case EACCES: return kAcces;
    case EBADF: return kBadf;
    case EEXIST: return kExist;
    case EINVAL: return kInval;
    case EISDIR: return kIsdir;
    case ELOOP: return kLoop;
    case EMFILE: return kMfile;
    case ENAMETOOLONG: return kNametoolong;
    case ENOENT: return kNoent;
    case ENOMEM: return kNomem;
    case ENOSPC: return kNospc;
    case ENOSYS: return kNosys;
    case ENOTDIR: return kNotdir;
    case ENOTEMPTY: return kNotempty;
    case EPERM: return kPerm;
    case EROFS: return kRofs;
    case ESPIPE: return kSpipe;
    case EXDEV: return kNotcapable;  // the path leads out of the mapped folder
    default: return kIo;
  }
}

// WASI file types and flags.
constexpr std::uint8_t kTypeUnknown = 0, kTypeCharDevice = 2, kTypeDirectory = 3, kTypeRegular = 4,
                       kTypeSymlink = 7;
constexpr std::uint32_t kOflagCreat = 1, kOflagDirectory = 2, kOflagExcl = 4, kOflagTrunc = 8;
constexpr std::uint32_t kFdflagAppend = 1;
// Rights are a bit mask indexed by WASI's right numbers. Reading and writing are the two that
// path_open acts on; kAllRights sets the low 30 bits.
constexpr std::uint64_t kRightFdRead = 1ULL << 1, kRightFdWrite = 1ULL << 6;
constexpr std::uint64_t kAllRights = (1ULL << 30) - 1;

// A view of the exported memory as it is at construction. Growth can move the bytes, so make a new
// one in each callback and do not keep it across guest code. The accessors below check nothing
// themselves: call ok() for the range first.
struct Memory {
  std::uint8_t* data = nullptr;
  std::uint64_t size = 0;
  explicit Memory(Instance& inst) { data = inst.memory_data("memory", &size); }
  // Callers pass 32-bit guest values, widened here so the sum cannot wrap: 0xFFFFFFFF + 1 is
  // 0x100000000, not 0. Without an exported memory, data is null and the answer is false, which
  // callers report as kFault.
  bool ok(std::uint64_t ptr, std::uint64_t len) const { return data && ptr + len <= size; }
  std::uint32_t u32(std::uint64_t ptr) const {
    std::uint32_t v;
    // memcpy because a guest address need not be aligned for a 32-bit load.
    std::memcpy(&v, data + ptr, 4);
    return v;
  }
  void put32(std::uint64_t ptr, std::uint32_t v) { std::memcpy(data + ptr, &v, 4); }
  void put64(std::uint64_t ptr, std::uint64_t v) { std::memcpy(data + ptr, &v, 8); }
};

std::uint8_t file_type(mode_t mode) {
  if (S_ISREG(mode)) return kTypeRegular;
  if (S_ISDIR(mode)) return kTypeDirectory;
  if (S_ISCHR(mode)) return kTypeCharDevice;
  if (S_ISLNK(mode)) return kTypeSymlink;
  return kTypeUnknown;
}

std::uint64_t nanos(const timespec& t) {
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(t.tv_nsec);
}

std::vector<ValType> i32s(int n) { return std::vector<ValType>(static_cast<std::size_t>(n), ValType::I32); }

}  // namespace

struct WasiContext::Impl {
  struct Entry {
    // Stays -1 for the three standard streams, which have no host descriptor; the callbacks test
    // for a negative value to recognise them.
    int host_fd = -1;
    bool directory = false;
    std::string preopen_name;  // set for mapped folders
    bool readable = false;
    bool writable = false;
  };
  WasiOptions options;
  std::map<std::uint32_t, Entry> fds;
  std::uint64_t stream_bytes = 0;

  // Closes the mapped folders as well as files the guest left open. It also cleans up when create
  // gives up halfway through the mappings.
  ~Impl() {
    for (auto& [fd, e] : fds)
      if (e.host_fd >= 0) ::close(e.host_fd);
  }

  // The pointer leads into the map and holds until that entry is erased; adding other entries does
  // not move it.
  Entry* entry(std::uint32_t fd) {
    auto it = fds.find(fd);
    return it == fds.end() ? nullptr : &it->second;
  }

  // Gives the lowest free number from 3 up, so a closed number is handed out again. With two
  // mapped folders on 3 and 4, the first file opened gets 5.
  std::uint32_t next_fd() const {
    std::uint32_t fd = 3;
    while (fds.count(fd)) ++fd;
    return fd;
  }

  // Standard output and standard error draw on one shared budget, and what exceeds it is dropped
  // silently. With a cap of 10 and 8 bytes already passed on, a 5-byte write delivers 2.
  void to_stream(int fd, const std::uint8_t* bytes, std::size_t len) {
    if (stream_bytes >= options.max_stream_bytes) return;
    const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(len, options.max_stream_bytes - stream_bytes));
    stream_bytes += keep;
    if (options.stream_sink && keep) options.stream_sink(fd, std::string_view(reinterpret_cast<const char*>(bytes), keep));
  }
};

WasiContext::WasiContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WasiContext::~WasiContext() = default;

std::unique_ptr<WasiContext> WasiContext::create(WasiOptions options, std::string* error) {
  auto impl = std::make_unique<Impl>();
  impl->fds[0] = Impl::Entry{-1, false, "", true, false};
  impl->fds[1] = Impl::Entry{-1, false, "", false, true};
  impl->fds[2] = Impl::Entry{-1, false, "", false, true};
  std::uint32_t next = 3;
  for (const auto& m : options.mappings) {
    // O_DIRECTORY makes the open fail when the host path is not a folder, so a bad mapping
    // surfaces here and not in the middle of a guest call.
    int fd = ::open(m.host_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      *error = "cannot open " + m.host_path + ": " + std::strerror(errno);
      return nullptr;
    }
    // Folders take consecutive numbers from 3 in mapping order. Guest C libraries find them by
    // probing upwards from 3 with fd_prestat_get until it answers kBadf, so a gap would hide the
    // later ones.
    impl->fds[next++] = Impl::Entry{fd, true, m.guest_path, true, true};
  }
  // Moved only after the loop, which still reads options.mappings.
  impl->options = std::move(options);
  return std::unique_ptr<WasiContext>(new WasiContext(std::move(impl)));
}

std::vector<HostFunction> WasiContext::functions() {
  Impl* s = impl_.get();
  std::vector<HostFunction> fns;
  auto add = [&](const char* name, std::vector<ValType> params, std::vector<ValType> results, HostCallback cb) {
    fns.push_back(HostFunction{kModule, name, Signature{std::move(params), std::move(results)}, std::move(cb)});
  };
  const std::vector<ValType> errno_result = {ValType::I32};
  using Cells = const std::uint64_t*;
  // An i32 argument occupies the low 32 bits of its cell; the cast drops the rest.
  auto u32 = [](Cells a, int i) { return static_cast<std::uint32_t>(a[i]); };

  // No arguments, no environment: counts of zero.
  for (const char* name : {"args_sizes_get", "environ_sizes_get"}) {
    add(name, i32s(2), errno_result, [u32](Instance& inst, Cells a, std::uint64_t* r) -> std::optional<std::string> {
      Memory m(inst);
      if (!m.ok(u32(a, 0), 4) || !m.ok(u32(a, 1), 4)) {
        r[0] = kFault;
        return std::nullopt;
      }
      m.put32(u32(a, 0), 0);
      m.put32(u32(a, 1), 0);
      r[0] = kSuccess;
      return std::nullopt;
    });
  }
  for (const char* name : {"args_get", "environ_get"}) {
    // With both counts reported as zero there is nothing to store, so guest memory is left
    // untouched.
    add(name, i32s(2), errno_result, [](Instance&, Cells, std::uint64_t* r) -> std::optional<std::string> {
      r[0] = kSuccess;
      return std::nullopt;
    });
  }

  add("clock_time_get", {ValType::I32, ValType::I64, ValType::I32}, errno_result,
      [u32](Instance& inst, Cells a, std::uint64_t* r) -> std::optional<std::string> {
        clockid_t id;
        // Maps WASI clock ids to host clocks. The second argument, the precision the guest asks
        // for, is not read.
        switch (u32(a, 0)) {
          case 0: id = CLOCK_REALTIME; break;
          case 1: id = CLOCK_MONOTONIC; break;
          case 2: id = CLOCK_PROCESS_CPUTIME_ID; break;
          case 3: id = CLOCK_THREAD_CPUTIME_ID; break;
          default: r[0] = kInval; return std::nullopt;
        }
        Memory m(inst);
        timespec t{};
        if (!m.ok(u32(a, 2), 8)) {
          r[0] = kFault;
          return std::nullopt;
        }
        ::clock_gettime(id, &t);
        m.put64(u32(a, 2), nanos(t));
        r[0] = kSuccess;
        return std::nullopt;
      });

  add("random_get", i32s(2), errno_result, [u32](Instance& inst, Cells a, std::uint64_t* r) -> std::optional<std::string> {
    Memory m(inst);
    const std::uint32_t ptr = u32(a, 0), len = u32(a, 1);
    if (!m.ok(ptr, len)) {
      r[0] = kFault;
      return std::nullopt;
    }
    std::uint32_t done = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so it is
    // repeated until the buffer is full.
    while (done < len) {
      ssize_t n = ::getrandom(m.data + ptr + done, len - done, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        r[0] = kIo;
        return std::nullopt;
      }
      done += static_cast<std::uint32_t>(n);
    }
    r[0] = kSuccess;
    return std::nullopt;
  });

  add("fd_close", i32s(1), errno_result, [s, u32](Instance&, Cells a, std::uint64_t* r) -> std::optional<std::string> {
    auto it = s->fds.find(u32(a, 0));
    // Streams and mapped folders cannot be closed by the guest; they stay for the life of the
    // context and answer kBadf like an unknown number.
    if (it == s->fds.end() || !it->second.preopen_name.empty() || it->first < 3) {
      r[0] = kBadf;
      return std::nullopt;
    }
    ::close(it->second.host_fd);
    s->fds.erase(it);
    r[0] = kSuccess;
    return std::nullopt;
  });

  add("fd_fdstat_get", i32s(2), errno_result, [s, u32](Instance& inst, Cells a, std::uint64_t* r) -> std::optional<std::string> {
    Impl::Entry* e = s->entry(u32(a, 0));
    Memory m(inst);
    if (!e) {
      r[0] = kBadf;
      return std::nullopt;
    }
    const std::uint32_t out = u32(a, 1);
    if (!m.ok(out, 24)) {
      r[0] = kFault;
      return std::nullopt;
    }
    // The record is 24 bytes: type at 0, flags at 2, rights at 8 and inheritable rights at 16.
    // Clearing it first leaves zeros in the flags and padding.
    std::memset(m.data + out, 0, 24);
    m.data[out] = e->host_fd < 0 ? kTypeCharDevice : (e->directory ? kTypeDirectory : kTypeRegular);
    std::uint64_t rights = kAllRights;
    if (!e->readable) rights &= ~kRightFdRead;
    if (!e->writable) rights &= ~kRightFdWrite;
    m.put64(out + 8, rights);
    m.put64(out + 16, e->directory ? kAllRights : 0);
    r[0] = kSuccess;
    return std::nullopt;
  });

  add("fd_prestat_get", i32s(2), errno_result, [s, u32](Instance& inst, Cells a, std::uint64_t* r) -> std::optional<std::string> {
    Impl::Entry* e = s->entry(u32(a, 0));
    // Only mapped folders carry a name. A folder the guest opened itself is refused here, just
    // like a file.
    if (!e || e->preopen_name.empty()) {
      r[0] = kBadf;
      return std::nullopt;
    }
    Memory m(inst);
    const std::uint32_t out = u32(a, 1);
    if (!m.ok(out, 8)) {
      r[0] = kFault;
      return std::nullopt;
    }
    m.put32(out, 0);  // a directory
    m.put32(out + 4, static_cast<std::uint32_t>(e->preopen_name.size()));
    r[0] = kSuccess;
    return std::nullopt;
  });

  add("fd_prestat_dir_name", i32s(3), errno_result,
      [s, u32](Instance& inst, Cells a, std::uint64_t* r) -> std::optional<std::string> {
        Impl::Entry* e = s->entry(u32(a, 0));
        if (!e || e->preopen_name.empty()) {
          r[0] = kBadf;
          return std::nullopt;
        }
        Memory m(inst);
        const std::uint32_t ptr = u32(a, 1), len = u32(a, 2);
        // The guest's buffer may be larger than needed but not smaller, and no terminator is
        // written. For "/data" a length of 4 gives kInval, while 5 or more stores exactly 5 bytes.
        if (len < e->preopen_name.size()) {
          r[0] = kInval;
          return std::nullopt;
        }
        if (!m.ok(ptr, e->preopen_name.size())) {
          r[0] = kFault;
          return std::nullopt;
        }
        std::memcpy(m.data + ptr, e->preopen_name.data(), e->preopen_name.size());
        r[0] = kSuccess;
        return std::nullopt;
      });

  // Reads and writes through a list of (pointer, length) pairs.
  auto io = [s, u32](bool write) {
    return [s, u32, write](Instance& inst, Cells a, std::uint64_t* r) -> std::optional<std::string> {
      const std::uint32_t fd = u32(a, 0), iovs = u32(a, 1), count = u32(a, 2), out = u32(a, 3);
      Impl::Entry* e = s->entry(fd);
      if (!e || e->directory || (write ? !e->writable : !e->readable)) {
        r[0] = kBadf;
        return std::nullopt;
      }
      Memory m(inst);
      // The count is widened before multiplying: 0x20000000 pairs take 2^32 bytes, which would
      // wrap to 0 in 32 bits and pass the check.
      if (!m.ok(iovs, std::uint64_t{count} * 8) || !m.ok(out, 4)) {
        r[0] = kFault;
        return std::nullopt;
      }
      std::uint64_t total = 0;
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t ptr = m.u32(iovs + 8 * i), len = m.u32(iovs + 8 * i + 4);
        if (!m.ok(ptr, len)) {
          r[0] = kFault;
          return std::nullopt;
        }
        // Tested on the running total before the segment is touched, so the cap covers the whole
        // call and not each segment.
        if (total + len > s->options.max_io_bytes) {
          r[0] = kInval;
          return std::nullopt;
        }
        if (e->host_fd < 0) {  // the standard streams
          // The full length is reported as written even when to_stream drops part of it, so a
          // guest that retries short writes does not loop once the cap is reached.
          if (write) s->to_stream(static_cast<int>(fd), m.data + ptr, len);
          total += write ? len : 0;  // standard input reads as empty
          if (!write) break;
          continue;
        }
        std::uint32_t done = 0;
        while (done < len) {
          ssize_t n = write ? ::write(e->host_fd, m.data + ptr + done, len - done)
                            : ::read(e->host_fd, m.data + ptr + done, len - done);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) {
            // An error is reported only when nothing has moved yet. If 100 bytes went out and the
            // next write fails, the guest gets success with 100, since an error would hide those
            // bytes.
            if (total + done == 0) {
              r[0] = to_wasi_errno(errno);
              return std::nullopt;
            }
            break;
          }
          if (n == 0) break;
          done += static_cast<std::uint32_t>(n);
        }
        total += done;
        // A segment not filled ends the call, so the bytes moved stay contiguous. Reading a 6-byte
        // file into segments of 4, 4 and 4 gives 4, then 2, and the third is skipped.
        if (done < len) break;  // end of file or short write
      }
      m.put32(out, static_cast<std::uint32_t>(total));
      r[0] = kSuccess;
      return std::nullopt;
    };
  };
  add("fd_read", i32s(4), errno_result, io(false));
  add("fd_write", i32s(4), errno_result, io(true));

  add("fd_seek", {ValType::I32, ValType::I64, ValType::I32, ValType::I32}, errno_result,
      [s, u32](Instance& inst, Cells a, std::uint64_t* r) -> std::optional<std::string> {
        Impl::Entry* e = s->entry(u32(a, 0));
        if (!e || e->host_fd < 0) {
          // The standard streams exist but have no position, hence kSpipe; an unknown number is
          // kBadf.
          r[0] = e ? kSpipe : kBadf;
          return std::nullopt;
        }
        const int whence = u32(a, 2) == 0 ? SEEK_SET : u32(a, 2) == 1 ? SEEK_CUR : u32(a, 2) == 2 ? SEEK_END : -1;
        Memory m(inst);
        if (whence < 0) {
          r[0] = kInval;
          return std::nullopt;
        }
        if (!m.ok(u32(a, 3), 8)) {
          r[0] = kFault;
          return std::nullopt;
        }
        // The offset cell is taken as a signed 64-bit value, so seeking backwards from the current
        // position or the end works.
        off_t at = ::lseek(e->host_fd, static_cast<off_t>(static_cast<std::int64_t>(a[1])), whence);
        if (at < 0) {
          r[0] = to_wasi_errno(errno);
          return std::nullopt;
        }
        m.put64(u32(a, 3), static_cast<std::uint64_t>(at));
        r[0] = kSuccess;
        return std::nullopt;
      });

  // Lays out the 64-byte WASI filestat; the caller must have checked that many bytes at `out`. The
  // type is a single byte at 16, and the zeros after it pad up to the link count at 24.
  auto put_filestat = [](Memory& m, std::uint32_t out, const struct stat& st) {
    std::memset(m.data + out, 0, 64);
    m.put64(out, st.st_dev);
    m.put64(out + 8, st.st_ino);
    m.data[out + 16] = file_type(st.st_mode);
    m.put64(out + 24, st.st_nlink);
    m.put64(out + 32, static_cast<std::uint64_t>(st.st_size));
    m.put64(out + 40, nanos(st.st_atim));
    m.put64(out + 48, nanos(st.st_mtim));
    m.put64(out + 56, nanos(st.st_ctim));
  };

  add("fd_filestat_get", i32s(2), errno_result,
      [s, u32, put_filestat](Instance& inst, Cells a, std::uint64_t* r) -> std::optional<std::string> {
        Impl::Entry* e = s->entry(u32(a, 0));
        Memory m(inst);
        if (!e) {
          r[0] = kBadf;
          return std::nullopt;
        }
        if (!m.ok(u32(a, 1), 64)) {
          r[0] = kFault;
          return std::nullopt;
        }
        struct stat st {};
        if (e->host_fd < 0) {
          // For a stream only the type is filled in; size, times and the other fields stay zero.
          st.st_mode = S_IFCHR;
        } else if (::fstat(e->host_fd, &st) != 0) {
          r[0] = to_wasi_errno(errno);
          return std::nullopt;
        }
        put_filestat(m, u32(a, 1), st);
        r[0] = kSuccess;
        return std::nullopt;
      });

  // Opens `path` beneath the directory `dirfd`; the kernel refuses every way out.
  auto open_beneath = [](int dirfd, const std::string& path, std::uint64_t flags, int* out) -> int {
    open_how how{};
    how.flags = flags | O_CLOEXEC;
    // openat2 rejects a nonzero mode when the call cannot create a file, so it is set only with
    // O_CREAT.
    how.mode = (flags & O_CREAT) ? 0666 : 0;
    // With RESOLVE_BENEATH, an absolute path, or a ".." or link that leads above dirfd, fails with
    // EXDEV, which to_wasi_errno turns into kNotcapable. Links that stay beneath the folder still
    // work.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
    if (fd < 0) return errno;
    *out = static_cast<int>(fd);
    return 0;
  };

  auto guest_path = [](Memory& m, std::uint32_t ptr, std::uint32_t len, std::string* out) -> std::uint32_t {
    if (!m.ok(ptr, len)) return kFault;
    out->assign(reinterpret_cast<const char*>(m.data + ptr), len);
    // The path later goes to the kernel as a C string, which would end at an embedded NUL and name
    // a different file.
    if (out->find('\0') != std::string::npos) return kInval;
    if (out->empty()) return kNoent;
    return kSuccess;
  };

  add("path_open",
      {ValType::I32, ValType::I32, ValType::I32, ValType::I32, ValType::I32, ValType::I64, ValType::I64, ValType::I32,
       ValType::I32},
      errno_result,
      [s, u32, open_beneath, guest_path](Instance& inst, Cells a, std::uint64_t* r) -> std::optional<std::string> {
        Impl::Entry* dir = s->entry(u32(a, 0));
        if (!dir || !dir->directory) {
          r[0] = dir ? kNotdir : kBadf;
          return std::nullopt;
        }
        Memory m(inst);
        std::string path;
        if (std::uint32_t bad = guest_path(m, u32(a, 2), u32(a, 3), &path)) {
          r[0] = bad;
          return std::nullopt;
        }
        const std::uint32_t oflags = u32(a, 4), fdflags = u32(a, 7), out = u32(a, 8);
        const std::uint64_t rights = a[5];
        // Checked before the open, so a bad result pointer cannot leave behind a file created or
        // truncated without the guest learning its number.
        if (!m.ok(out, 4)) {
          r[0] = kFault;
          return std::nullopt;
        }
        // The table also counts mapped folders, and the 3 makes room for the streams. With
        // max_open_files 10 and two mappings, the guest can hold 8 descriptors of its own.
        if (static_cast<int>(s->fds.size()) >= s->options.max_open_files + 3) {
          r[0] = kMfile;
          return std::nullopt;
        }
        // Creating, truncating and appending imply writing even when the rights do not ask for it.
        // Read-only rights with kOflagCreat thus open O_RDWR, and rights naming neither access
        // open O_RDONLY.
        const bool want_write = (rights & kRightFdWrite) || (oflags & (kOflagCreat | kOflagTrunc)) ||
                                (fdflags & kFdflagAppend);
        const bool want_read = (rights & kRightFdRead) || !want_write;
        std::uint64_t flags = 0;
        // A directory request is opened read-only, and the create, exclusive, truncate and append
        // flags are ignored.
        if (oflags & kOflagDirectory) {
          flags = O_RDONLY | O_DIRECTORY;
        } else {
          flags = want_write ? (want_read ? O_RDWR : O_WRONLY) : O_RDONLY;
          if (oflags & kOflagCreat) flags |= O_CREAT;
          if (oflags & kOflagExcl) flags |= O_EXCL;
          if (oflags & kOflagTrunc) flags |= O_TRUNC;
          if (fdflags & kFdflagAppend) flags |= O_APPEND;
        }
        if ((u32(a, 1) & 1) == 0) flags |= O_NOFOLLOW;  // lookupflags: follow the last link only when asked
        int fd = -1;
        if (int err = open_beneath(dir->host_fd, path, flags, &fd)) {
          r[0] = to_wasi_errno(err);
          return std::nullopt;
        }
        struct stat st {};
        ::fstat(fd, &st);
        const std::uint32_t guest_fd = s->next_fd();
        Impl::Entry entry;
        entry.host_fd = fd;
        // Taken from the opened object and not from oflags, since a guest may open a folder
        // without kOflagDirectory. This is what lets later path calls start from it.
        entry.directory = S_ISDIR(st.st_mode);
        // Derived from the access mode actually used, so fd_read and fd_write refuse with kBadf
        // what the host descriptor could not do.
        entry.readable = (flags & O_ACCMODE) != O_WRONLY;
        entry.writable = (flags & O_ACCMODE) != O_RDONLY;
        s->fds[guest_fd] = entry;
        m.put32(out, guest_fd);
        r[0] = kSuccess;
        return std::nullopt;
      });

  add("path_filestat_get", i32s(5), errno_result,
      [s, u32, open_beneath, guest_path, put_filestat](Instance& inst, Cells a,
                                                       std::uint64_t* r) -> std::optional<std::string> {
        Impl::Entry* dir = s->entry(u32(a, 0));
        if (!dir || !dir->directory) {
          r[0] = dir ? kNotdir : kBadf;
          return std::nullopt;
        }
        Memory m(inst);
        std::string path;
        if (std::uint32_t bad = guest_path(m, u32(a, 2), u32(a, 3), &path)) {
          r[0] = bad;
          return std::nullopt;
        }
        if (!m.ok(u32(a, 4), 64)) {
          r[0] = kFault;
          return std::nullopt;
        }
        int fd = -1;
        // O_PATH is enough for fstat and needs no read permission on the file itself. With
        // O_NOFOLLOW it yields a final link itself, which is then reported as kTypeSymlink.
        const std::uint64_t flags = O_PATH | ((u32(a, 1) & 1) ? 0 : O_NOFOLLOW);
        if (int err = open_beneath(dir->host_fd, path, flags, &fd)) {
          r[0] = to_wasi_errno(err);
          return std::nullopt;
        }
        struct stat st {};
        const int rc = ::fstat(fd, &st);
        // Saved before the close, which may overwrite errno.
        const int err = errno;
        ::close(fd);
        if (rc != 0) {
          r[0] = to_wasi_errno(err);
          return std::nullopt;
        }
        put_filestat(m, u32(a, 4), st);
        r[0] = kSuccess;
        return std::nullopt;
      });

  add("sched_yield", {}, errno_result, [](Instance&, Cells, std::uint64_t* r) -> std::optional<std::string> {
    r[0] = kSuccess;
    return std::nullopt;
  });

  add("proc_exit", i32s(1), {}, [u32](Instance&, Cells a, std::uint64_t*) -> std::optional<std::string> {
    // The guest does not expect proc_exit to return, so the call is ended by a trap carrying this
    // text, for code 0 as well.
    return std::string("the module exited with code ") + std::to_string(u32(a, 0));
  });
  return fns;
}

}  // namespace tarv::wasm
