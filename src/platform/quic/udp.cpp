/*
 * Moves datagrams between memory and a UDP socket in as few system calls as the kernel allows. On
 * the way out, send() passes runs to send_runs(), which lets prepare() fill message headers, makes
 * the call and advances a position; what did not fit is copied aside by keep_unsent() and goes
 * first in send_kept(). On the way in, read_batch() fills the receive buffers that receive() cuts
 * into datagrams. Both directions share the batching flag, and attach() must come before either.
 */
#include "platform/quic/udp.h"

#include <cerrno>

namespace tarv::quic {

// The leading :: here and in the wrappers below reaches the system call; without it the name would
// find the member itself and recurse.
int UdpSystemCalls::setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
  return ::setsockopt(fd, level, name, value, length);
}
ssize_t UdpSystemCalls::sendmsg(int fd, const msghdr* message, int flags) { return ::sendmsg(fd, message, flags); }
int UdpSystemCalls::sendmmsg(int fd, mmsghdr* messages, unsigned count, int flags) {
  return ::sendmmsg(fd, messages, count, flags);
}
ssize_t UdpSystemCalls::recvmsg(int fd, msghdr* message, int flags) { return ::recvmsg(fd, message, flags); }
int UdpSystemCalls::recvmmsg(int fd, mmsghdr* messages, unsigned count, int flags) {
  return ::recvmmsg(fd, messages, count, flags, nullptr);
}

namespace detail {

namespace {

constexpr std::size_t kSendEntries = 64;  // messages handed to one sendmmsg

}  // namespace

// The arrays get their full size once and are then overwritten in place, so the pointers the
// message headers hold into them stay valid through a call.
UdpSocket::UdpSocket(std::shared_ptr<UdpSystemCalls> calls)
    : calls_(calls ? std::move(calls) : std::make_shared<UdpSystemCalls>()) {
  msgs_.resize(kSendEntries);
  iovs_.resize(kSendEntries);
  controls_.resize(kSendEntries);
  rx_.resize(kReceiveBatch * kReceiveBuffer);
  rx_msgs_.resize(kReceiveBatch);
  rx_iovs_.resize(kReceiveBatch);
  rx_from_.resize(kReceiveBatch);
  rx_controls_.resize(kReceiveBatch);
}

void UdpSocket::attach(int fd) {
  fd_ = fd;
  const int on = 1;
  receive_offload_ = calls_->setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  // A socket-wide segment size of 0 changes nothing; a kernel without segmentation offload
  // refuses the option itself.
  const int none = 0;
  segmentation_ = calls_->setsockopt(fd, SOL_UDP, UDP_SEGMENT, &none, sizeof none) == 0;
}

// Each counter is loaded separately with relaxed order, so a snapshot taken during traffic may mix
// moments. send_buffer_waits is not filled in here.
UdpStats UdpSocket::stats() const {
  UdpStats s;
  s.segmentation = segmentation_.load(std::memory_order_relaxed);
  s.receive_offload = receive_offload_.load(std::memory_order_relaxed);
  s.batching = batching_.load(std::memory_order_relaxed);
  s.send_calls = send_calls_.load(std::memory_order_relaxed);
  s.segmented_sends = segmented_sends_.load(std::memory_order_relaxed);
  s.datagrams_sent = datagrams_sent_.load(std::memory_order_relaxed);
  s.receive_calls = receive_calls_.load(std::memory_order_relaxed);
  s.datagrams_received = datagrams_received_.load(std::memory_order_relaxed);
  s.coalesced_reads = coalesced_reads_.load(std::memory_order_relaxed);
  return s;
}

// Turns the runs from `at` on into at most kSendEntries messages. With 3000 bytes left and a
// segment of 1200, segmentation gives one entry of 3000, otherwise there are three of 1200, 1200
// and 600. Runs are not split to fit kernel limits, so their builder must respect kMaxRunBytes and
// kMaxRunSegments, and a segment must not be 0.
std::size_t UdpSocket::prepare(std::span<const std::uint8_t> data, std::span<const Run> runs, Progress at,
                               std::vector<std::size_t>& ends) {
  ends.clear();
  const bool segmented = segmentation_.load(std::memory_order_relaxed);
  std::size_t n = 0;
  for (std::size_t r = at.run; r < runs.size() && n < kSendEntries; ++r) {
    const Run& run = runs[r];
    std::size_t start = r == at.run ? at.sent : 0;
    auto entry = [&](std::size_t len, bool with_segment) {
      mmsghdr& m = msgs_[n];
      // The reset also clears msg_control, which send_runs() later reads to tell a segmented entry
      // from a plain one.
      m = mmsghdr{};
      iovs_[n] = iovec{const_cast<std::uint8_t*>(data.data() + run.offset + start), len};
      m.msg_hdr.msg_name = const_cast<sockaddr_storage*>(&run.to);
      m.msg_hdr.msg_namelen = run.to_length;
      m.msg_hdr.msg_iov = &iovs_[n];
      m.msg_hdr.msg_iovlen = 1;
      if (with_segment) {
        auto& control = controls_[n];
        control.fill(0);
        m.msg_hdr.msg_control = control.data();
        // CMSG_FIRSTHDR looks at this length and yields null when it is too short, so it has to be
        // set first.
        m.msg_hdr.msg_controllen = control.size();
        cmsghdr* cm = CMSG_FIRSTHDR(&m.msg_hdr);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto seg = static_cast<std::uint16_t>(run.segment);
        std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
      }
      start += len;
      ends.push_back(r);  // the run this entry belongs to; its end is `start`
      ends.push_back(start);
      ++n;
    };
    // A remainder of one segment or less is an ordinary datagram and needs no control message.
    if (segmented && run.length - start > run.segment) {
      entry(run.length - start, true);
    } else {
      while (start < run.length && n < kSendEntries) entry(std::min(run.segment, run.length - start), false);
    }
  }
  return n;
}

UdpSocket::Progress UdpSocket::send_runs(std::span<const std::uint8_t> data, std::span<const Run> runs,
                                         Progress at) {
  std::vector<std::size_t> ends;  // per entry: its run, and where in the run it ends
  ends.reserve(2 * kSendEntries);
  // Every pass sends, drops or turns off something, and there are at most two offloads to
  // turn off: the loop ends.
  for (;;) {
    const std::size_t n = prepare(data, runs, at, ends);
    // No entries means no bytes are left; a run index of runs.size() is how callers recognise
    // completion.
    if (n == 0) return {runs.size(), 0};
    const bool batched = batching_.load(std::memory_order_relaxed);
    int sent = 0;
    if (batched) {
      sent = calls_->sendmmsg(fd_, msgs_.data(), static_cast<unsigned>(n), 0);
    } else {
      // sendmsg returns bytes, sendmmsg messages: the result is mapped to one message so that the
      // code below serves both.
      sent = calls_->sendmsg(fd_, &msgs_[0].msg_hdr, 0) < 0 ? -1 : 1;
    }
    count(send_calls_);
    auto datagrams_of = [&](std::size_t entry) {
      const std::size_t seg = runs[ends[2 * entry]].segment;
      const std::size_t len = iovs_[entry].iov_len;
      // Rounds up for a short last datagram: 3000 bytes at 1200 give (3000 + 1199) / 1200 = 3.
      return msgs_[entry].msg_hdr.msg_control ? (len + seg - 1) / seg : 1;
    };
    if (sent > 0) {
      for (std::size_t e = 0; e < static_cast<std::size_t>(sent); ++e) {
        if (msgs_[e].msg_hdr.msg_control) count(segmented_sends_);
        count(datagrams_sent_, datagrams_of(e));
      }
      // The kernel may take fewer than n entries. If it took 3, entry 2 says where to resume: its
      // run in ends[4], its end in ends[5].
      const std::size_t last = static_cast<std::size_t>(sent) - 1;
      at = {ends[2 * last], ends[2 * last + 1]};
      if (at.sent == runs[at.run].length) at = {at.run + 1, 0};
      continue;
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS) {
      // Tells the sender's thread whether to sleep for a moment or to poll for room.
      short_of_buffers_ = e == ENOBUFS;
      return at;
    }
    if (batched && e == ENOSYS) {  // no batched calls in this kernel: one message per call
      batching_ = false;
      continue;
    }
    // An error is reported only when the first message failed, so entry 0 is the one to examine.
    // `at` has not moved: the next pass sends the same bytes unsegmented.
    if (msgs_[0].msg_hdr.msg_control && (e == EIO || e == EINVAL || e == EOPNOTSUPP || e == ENOPROTOOPT)) {
      segmentation_ = false;  // the kernel or the device cannot segment: one datagram per entry
      continue;
    }
    // Unreachable peers and the like: this entry's datagrams are lost, as UDP may lose them.
    at = {ends[0], ends[1]};
    if (at.sent == runs[at.run].length) at = {at.run + 1, 0};
  }
}

// Copies the bytes, so the caller may reuse its buffer. For a run of 3000 with 1200 sent, 1800
// bytes are kept. Sends stop at datagram boundaries, so the segment size still fits. `data` must
// not view `bytes`, whose insert may reallocate.
void UdpSocket::keep_unsent(std::span<const std::uint8_t> data, std::span<const Run> runs, Progress from,
                            std::vector<std::uint8_t>& bytes, std::vector<Run>& kept) {
  for (std::size_t r = from.run; r < runs.size(); ++r) {
    const std::size_t skip = r == from.run ? from.sent : 0;
    Run moved = runs[r];
    moved.offset = bytes.size();
    moved.length -= skip;
    const auto first = data.begin() + static_cast<std::ptrdiff_t>(runs[r].offset + skip);
    bytes.insert(bytes.end(), first, first + static_cast<std::ptrdiff_t>(moved.length));
    kept.push_back(moved);
  }
}

bool UdpSocket::send(std::span<const std::uint8_t> data, std::span<const Run> runs) {
  // Sending now would overtake the kept runs.
  if (holding()) {  // behind what waits already, in order
    keep_unsent(data, runs, {0, 0}, kept_, kept_runs_);
    return false;
  }
  const Progress p = send_runs(data, runs, {0, 0});
  if (p.run == runs.size()) return true;
  keep_unsent(data, runs, p, kept_, kept_runs_);
  return false;
}

bool UdpSocket::send_kept() {
  if (!holding()) return true;
  const Progress p = send_runs(kept_, kept_runs_, {0, 0});
  if (p.run == kept_runs_.size()) {
    kept_.clear();
    kept_runs_.clear();
    return true;
  }
  // Fresh vectors, since kept_ cannot be read and appended to at once.
  std::vector<std::uint8_t> rest;
  std::vector<Run> rest_runs;
  keep_unsent(kept_, kept_runs_, p, rest, rest_runs);
  kept_ = std::move(rest);
  kept_runs_ = std::move(rest_runs);
  return false;
}

// Sets `again` when another call may find more. Errors other than an interruption or a missing
// batched call, an empty queue among them, end the reading with 0.
std::size_t UdpSocket::read_batch(bool& again) {
  again = false;
  const bool batched = batching_.load(std::memory_order_relaxed);
  const std::size_t want = batched ? kReceiveBatch : 1;
  for (std::size_t m = 0; m < want; ++m) {
    rx_iovs_[m] = iovec{rx_.data() + m * kReceiveBuffer, kReceiveBuffer};
    msghdr& h = rx_msgs_[m].msg_hdr;
    // Rebuilt before every call because the kernel overwrites the name and control lengths with
    // what it used.
    h = msghdr{};
    h.msg_name = &rx_from_[m];
    h.msg_namelen = sizeof(sockaddr_storage);
    h.msg_iov = &rx_iovs_[m];
    h.msg_iovlen = 1;
    h.msg_control = rx_controls_[m].data();
    h.msg_controllen = rx_controls_[m].size();
    rx_msgs_[m].msg_len = 0;
  }
  count(receive_calls_);
  if (batched) {
    const int n = calls_->recvmmsg(fd_, rx_msgs_.data(), static_cast<unsigned>(want), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) again = true;
      if (errno == ENOSYS) {
        // This also turns off sendmmsg; the retry reads one message with recvmsg.
        batching_ = false;
        again = true;
      }
      return 0;
    }
    // A short batch emptied the queue: asking again would only be told so.
    again = static_cast<std::size_t>(n) == want;
    return static_cast<std::size_t>(n);
  }
  const ssize_t n = calls_->recvmsg(fd_, &rx_msgs_[0].msg_hdr, MSG_DONTWAIT);
  if (n < 0) {
    again = errno == EINTR;
    return 0;
  }
  // recvmsg returns the length instead of storing it, and receive() takes it from msg_len.
  rx_msgs_[0].msg_len = static_cast<unsigned>(n);
  // One message says nothing about the queue behind it, so reading goes on until a call fails or
  // max_calls is reached.
  again = true;
  return 1;
}

}  // namespace detail
}  // namespace tarv::quic
