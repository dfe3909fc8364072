// The socket's sends on a thread of their own, so that the protocol's thread writes and
// encrypts the next packets while the kernel copies out the ones before. Packets go over in
// buffers of a few segmented runs each, small enough to be still in cache when the kernel
// copies them, one wake-up per buffer. At most kBuffers exist: a protocol side that finds
// every one handed over waits until told that one came back.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/quic/udp.h"

namespace tarv::quic::detail {

// Tells a thread sleeping in poll() on a socket to stop: an eventfd it polls beside the
// socket, which stays readable once signalled.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  void signal();
  bool signalled() const { return signalled_.load(std::memory_order_acquire); }
  // Blocking. Until `fd` (none when negative) has `events`, the signal came, or `timeout_ms`
  // (-1: no limit) passed.
  void wait(int fd, short events, int timeout_ms) const;

 private:
  int fd_ = -1;
  std::atomic<bool> signalled_{false};
};

class UdpSender {
 public:
  static constexpr std::size_t kBuffers = 4;
  // While the device's queue is full (ENOBUFS), which no poll reports the end of, the sends
  // are tried again this often.
  static constexpr int kShortOfBuffersRetryMs = 1;
  // A buffer this small (acknowledgements, a request) handed over while the sending thread
  // is idle is sent by the protocol side itself: waking the thread would cost the round trip
  // more than the send costs the protocol. A stream's bulk goes in larger bursts.
  static constexpr std::size_t kSentHereBytes = 4u << 10;

  // Runs of datagrams written back to back.
  struct Buffer {
    explicit Buffer(std::size_t room) : bytes(new std::uint8_t[room]), size(room) {}
    std::unique_ptr<std::uint8_t[]> bytes;  // left uninitialised: pages are touched as written
    std::size_t size;
    std::size_t used = 0;
    std::vector<UdpSocket::Run> runs;
    std::size_t left() const { return size - used; }
  };

  // Buffers of `buffer_bytes`. `room` runs on the sending thread when a buffer came back
  // after take() found none; it must not block (a post to the protocol's strand).
  UdpSender(UdpSocket& socket, int fd, std::size_t buffer_bytes, std::function<void()> room);
  // Stops and joins the thread, once what was handed over went to the socket (what the socket
  // has no room for then is lost, as UDP may lose it): a connection's close goes out.
  ~UdpSender();
  UdpSender(const UdpSender&) = delete;
  UdpSender& operator=(const UdpSender&) = delete;

  // On the protocol side: an empty buffer; none while every one is handed over.
  std::unique_ptr<Buffer> take();
  // On the protocol side: to go after the ones handed over before (see kSentHereBytes).
  void send(std::unique_ptr<Buffer> buffer);

  std::uint64_t waits() const { return waits_.load(std::memory_order_relaxed); }  // take() found none

 private:
  void run();

  UdpSocket& socket_;
  int fd_;
  std::size_t buffer_bytes_;
  std::function<void()> room_;
  StopSignal stop_;
  std::mutex mu_;
  std::condition_variable work_;  // a buffer was handed over, or stop
  std::vector<std::unique_ptr<Buffer>> free_;
  std::deque<std::unique_ptr<Buffer>> queued_;  // none: wait until the socket sent what it kept
  bool busy_ = false;                            // the sending thread is at the socket
  std::size_t made_ = 0;
  bool starved_ = false;  // take() found none: `room` is owed
  std::atomic<std::uint64_t> waits_{0};
  std::thread thread_;
};

}  // namespace tarv::quic::detail
