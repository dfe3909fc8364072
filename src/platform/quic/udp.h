// The endpoint's UDP socket: datagrams leave in batches (sendmmsg), each batch entry a run of
// equal-sized datagrams the kernel cuts up itself (UDP_SEGMENT), and arrive the same way
// (recvmmsg, with runs the kernel glued together under UDP_GRO). A kernel or device that
// refuses one of these is met by dropping just that one, for the socket's life, the first
// time it refuses: runs then leave one datagram per entry, batches one entry per call.
#pragma once

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace tarv::quic {

// The system calls the socket layer makes; the defaults are the kernel's own. A test puts a
// refusing kernel in their place.
struct UdpSystemCalls {
  virtual ~UdpSystemCalls() = default;
  virtual int setsockopt(int fd, int level, int name, const void* value, socklen_t length);
  virtual ssize_t sendmsg(int fd, const msghdr* message, int flags);
  virtual int sendmmsg(int fd, mmsghdr* messages, unsigned count, int flags);
  virtual ssize_t recvmsg(int fd, msghdr* message, int flags);
  virtual int recvmmsg(int fd, mmsghdr* messages, unsigned count, int flags);
};

// What the socket did so far, and which offloads it still uses.
struct UdpStats {
  bool segmentation = false;    // runs leave as one UDP_SEGMENT send
  bool receive_offload = false;  // UDP_GRO is on
  bool batching = false;        // sendmmsg and recvmmsg
  std::uint64_t send_calls = 0;
  std::uint64_t segmented_sends = 0;  // entries handed to the kernel as one run
  std::uint64_t datagrams_sent = 0;
  std::uint64_t receive_calls = 0;
  std::uint64_t datagrams_received = 0;
  std::uint64_t coalesced_reads = 0;  // reads that carried more than one datagram
  // Times the protocol found every buffer of the sending thread still waiting to be sent.
  std::uint64_t send_buffer_waits = 0;
};

namespace detail {

class UdpSocket {
 public:
  // A run of datagrams to one address: `length` bytes at `offset` of the data handed to send(),
  // every datagram `segment` bytes long except maybe the last.
  struct Run {
    sockaddr_storage to;
    socklen_t to_length;
    std::size_t offset;
    std::size_t length;
    std::size_t segment;
  };
  static constexpr std::size_t kMaxRunBytes = 65'507;  // the largest UDP payload
  static constexpr std::size_t kMaxRunSegments = 64;   // what the kernel segments at once

  explicit UdpSocket(std::shared_ptr<UdpSystemCalls> calls);
  // Takes the bound, non-blocking socket and asks for receive offload.
  void attach(int fd);

  // Sends the runs in order. What the socket has no room for is kept, to go first on the next
  // call of send_kept(); returns false when something was kept.
  bool send(std::span<const std::uint8_t> data, std::span<const Run> runs);
  bool send_kept();
  bool holding() const { return !kept_runs_.empty(); }
  // The last send that kept something stopped at ENOBUFS: the device's queue, not the
  // socket's buffer, was full, so the socket may well poll writable while nothing can go yet.
  bool short_of_buffers() const { return short_of_buffers_; }

  // Reads what waits, in at most `max_calls` calls, handing each datagram to `each` (sender,
  // its length, the datagram). Returns the datagrams read.
  template <class Each>
  std::size_t receive(std::size_t max_calls, Each&& each);

  UdpStats stats() const;

 private:
  // Sends runs[first..] with their bytes from `data`; the index of the first run not fully
  // sent and how many of its bytes went, or runs.size().
  struct Progress {
    std::size_t run;
    std::size_t sent;  // bytes of runs[run] already sent
  };
  Progress send_runs(std::span<const std::uint8_t> data, std::span<const Run> runs, Progress from);
  // Appends to `bytes` and `kept` what is left of `runs` from `from` on, its offsets into `bytes`.
  static void keep_unsent(std::span<const std::uint8_t> data, std::span<const Run> runs, Progress from,
                          std::vector<std::uint8_t>& bytes, std::vector<Run>& kept);
  // The next entries to send, from `at`; fills msgs_ and iovs_, returns how many.
  std::size_t prepare(std::span<const std::uint8_t> data, std::span<const Run> runs, Progress at,
                      std::vector<std::size_t>& lengths);
  std::size_t read_batch(bool& again);  // fills rx_*; count of messages
  void count(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) {
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }

  std::shared_ptr<UdpSystemCalls> calls_;
  int fd_ = -1;
  std::atomic<bool> segmentation_{true};
  std::atomic<bool> receive_offload_{false};
  std::atomic<bool> batching_{true};
  std::atomic<std::uint64_t> send_calls_{0}, segmented_sends_{0}, datagrams_sent_{0};
  std::atomic<std::uint64_t> receive_calls_{0}, datagrams_received_{0}, coalesced_reads_{0};

  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iovs_;
  std::vector<std::array<char, CMSG_SPACE(sizeof(std::uint16_t))>> controls_;
  std::vector<std::uint8_t> kept_;
  std::vector<Run> kept_runs_;
  bool short_of_buffers_ = false;

 public:
  // Receive buffers: one per message of a batch, each large enough for a glued run.
  static constexpr std::size_t kReceiveBatch = 8;
  static constexpr std::size_t kReceiveBuffer = 65'536;

 private:
  std::vector<std::uint8_t> rx_;
  std::vector<mmsghdr> rx_msgs_;
  std::vector<iovec> rx_iovs_;
  std::vector<sockaddr_storage> rx_from_;
  std::vector<std::array<char, CMSG_SPACE(sizeof(int))>> rx_controls_;
};

template <class Each>
std::size_t UdpSocket::receive(std::size_t max_calls, Each&& each) {
  std::size_t datagrams = 0;
  for (std::size_t call = 0; call < max_calls; ++call) {
    bool again = false;
    const std::size_t n = read_batch(again);
    for (std::size_t m = 0; m < n; ++m) {
      const auto& h = rx_msgs_[m].msg_hdr;
      const std::size_t len = rx_msgs_[m].msg_len;
      std::size_t segment = len;
      for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm; cm = CMSG_NXTHDR(const_cast<msghdr*>(&h), cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(cm), sizeof size);
          if (size > 0) segment = static_cast<std::size_t>(size);
        }
      }
      const std::uint8_t* base = rx_.data() + m * kReceiveBuffer;
      std::size_t pieces = 0;
      for (std::size_t off = 0; off < len; off += segment, ++pieces)
        each(rx_from_[m], h.msg_namelen, std::span<const std::uint8_t>(base + off, std::min(segment, len - off)));
      if (pieces > 1) count(coalesced_reads_);
      datagrams += pieces;
    }
    if (!again) break;
  }
  count(datagrams_received_, datagrams);
  return datagrams;
}

}  // namespace detail
}  // namespace tarv::quic
