#include "platform/quic/udp_sender.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace tarv::quic::detail {

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Without it a wait could not be cut short, and a thread would not stop while its socket
  // stays full.
  if (fd_ < 0) std::abort();
}

StopSignal::~StopSignal() { ::close(fd_); }

void StopSignal::signal() {
  signalled_.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(fd_, &one, sizeof one);
}

void StopSignal::wait(int fd, short events, int timeout_ms) const {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {fd, events, 0}};
  // Every return is followed by a look at the socket and the signal: an interrupted poll
  // just comes back early.
  ::poll(fds, 2, timeout_ms);
}

UdpSender::UdpSender(UdpSocket& socket, int fd, std::size_t buffer_bytes, std::function<void()> room)
    : socket_(socket), fd_(fd), buffer_bytes_(buffer_bytes), room_(std::move(room)) {
  free_.reserve(kBuffers);
  thread_ = std::thread([this] { run(); });
  ::pthread_setname_np(thread_.native_handle(), "udp-send");
}

UdpSender::~UdpSender() {
  {
    std::lock_guard lock(mu_);
    stop_.signal();
  }
  work_.notify_all();
  thread_.join();
}

std::unique_ptr<UdpSender::Buffer> UdpSender::take() {
  std::lock_guard lock(mu_);
  if (!free_.empty()) {
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  if (made_ < kBuffers) {
    ++made_;
    return std::make_unique<Buffer>(buffer_bytes_);
  }
  starved_ = true;
  waits_.store(waits_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return nullptr;
}

void UdpSender::send(std::unique_ptr<Buffer> buffer) {
  bool idle = false;
  {
    std::lock_guard lock(mu_);
    idle = buffer->used <= kSentHereBytes && queued_.empty() && !busy_;
    if (!idle) queued_.push_back(std::move(buffer));
  }
  if (!idle) {
    work_.notify_one();
    return;
  }
  // The sending thread waits for work, which only this side hands over: the socket is this
  // side's until then.
  const bool all = socket_.send({buffer->bytes.get(), buffer->used}, buffer->runs);
  buffer->used = 0;
  buffer->runs.clear();
  {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(buffer));
    if (!all) queued_.push_back(nullptr);  // the sending thread waits for room for what was kept
  }
  if (!all) work_.notify_one();
}

void UdpSender::run() {
  for (;;) {
    std::unique_ptr<Buffer> b;
    {
      std::unique_lock lock(mu_);
      busy_ = false;
      work_.wait(lock, [&] { return stop_.signalled() || !queued_.empty(); });
      if (queued_.empty()) return;  // stopping, and everything handed over went
      b = std::move(queued_.front());
      queued_.pop_front();
      busy_ = true;
    }
    // None: what the protocol side sent itself left some with the socket.
    bool all = b ? socket_.send({b->bytes.get(), b->used}, b->runs) : socket_.send_kept();
    if (b) {
      // What the socket had no room for was copied aside: the buffer can be written again.
      b->used = 0;
      b->runs.clear();
      bool tell = false;
      {
        std::lock_guard lock(mu_);
        free_.push_back(std::move(b));
        tell = std::exchange(starved_, false);
      }
      if (tell) room_();
    }
    // Each pass sends, or sleeps until the socket has room, the stop comes, or (the device's
    // queue being full) a moment passed.
    while (!all && !stop_.signalled()) {
      if (socket_.short_of_buffers())
        stop_.wait(-1, 0, kShortOfBuffersRetryMs);
      else
        stop_.wait(fd_, POLLOUT, -1);
      all = socket_.send_kept();
    }
  }
}

}  // namespace tarv::quic::detail
