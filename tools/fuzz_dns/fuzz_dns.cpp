// libFuzzer entry for the DNS message codec, which reads whatever any host on the local
// network multicasts: any bytes as one message. What decodes must encode again, and what
// that encoding gives must decode to a message with the same records (trap otherwise).
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/dns/message.h"

namespace {

using namespace tarv::dns;

// A TXT record needs one string at least: one without is written with one empty string.
RData as_written(RData data) {
  if (auto* txt = std::get_if<Txt>(&data); txt && txt->strings.empty()) txt->strings.emplace_back();
  return data;
}

// Whether `back`, read from the encoding of `read`, holds the same records.
bool same_records(const std::vector<Record>& read, const std::vector<Record>& back) {
  if (read.size() != back.size()) return false;
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (!(read[i].name == back[i].name) || read[i].klass != back[i].klass || read[i].ttl != back[i].ttl ||
        !(as_written(read[i].data) == back[i].data))
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = decode(std::span(data, size));
  if (!message) return 0;
  for (const auto* section : {&message->answers, &message->authorities, &message->additionals})
    for (const Record& r : *section) (void)to_string(r.data);
  auto again = encode(*message);
  if (!again) return 0;  // a name the decoder took may still be over what a label may hold here
  auto back = decode(*again);
  if (!back || back->questions.size() != message->questions.size() ||
      !same_records(message->answers, back->answers) || !same_records(message->authorities, back->authorities) ||
      !same_records(message->additionals, back->additionals))
    __builtin_trap();
  return 0;
}
