// libFuzzer entry for the sync wire format: any bytes, as one body and as a stream of frames.
// A crash, a sanitizer report or a broken round trip (trap) is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/frame.h"
#include "protocol/message.h"

namespace {

using namespace tarv::protocol;

// What the decoder accepts, the encoder must write back in a form that decodes the same.
void check_round_trip(const SyncMessage& message) {
  const Bytes again = message.encode();
  auto back = SyncMessage::decode(again);
  if (!back || !(back->message == message) || back->consumed != again.size()) __builtin_trap();
  auto wrapped = decode_envelope(message.encode("space"));
  if (!wrapped || !(wrapped->message == message) || wrapped->space_id != "space") __builtin_trap();
}

// The input as a stream the peer wrote: frames until it runs out.
class InputStream : public ByteSource {
 public:
  explicit InputStream(std::span<const std::uint8_t> data) : data_(data) {}
  // Whether the next frame's declared body is within the input. The reader allocates the
  // declared size (up to 64 MiB) before reading, which is right for a stream but would spend
  // the fuzzer's time zeroing memory; the limit itself is covered by the unit tests.
  bool next_frame_fits() const {
    if (data_.size() < 4) return true;
    const std::size_t declared = (std::size_t{data_[0]} << 24) | (std::size_t{data_[1]} << 16) |
                                 (std::size_t{data_[2]} << 8) | data_[3];
    return declared <= data_.size() - 4 || declared > MAX_MESSAGE_BYTES;
  }
  tarv::Status read_exact(std::span<std::uint8_t> buffer) override {
    if (data_.size() < buffer.size()) return tarv::fail("finished");
    std::copy_n(data_.begin(), buffer.size(), buffer.begin());
    data_ = data_.subspan(buffer.size());
    return {};
  }

 private:
  std::span<const std::uint8_t> data_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> body(data, size);

  if (auto plain = SyncMessage::decode(body)) {
    if (plain->consumed > size) __builtin_trap();
    check_round_trip(plain->message);
    (void)debug_form(plain->message);
  }
  if (auto contents = decode_envelope(body)) check_round_trip(contents->message);

  InputStream stream(body);
  while (stream.next_frame_fits()) {
    auto frame = read_message(stream);
    if (!frame) break;
    if (auto contents = decode_envelope(*frame)) check_round_trip(contents->message);
  }
  return 0;
}
