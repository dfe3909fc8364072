// The one rule by which a text's CR LF pairs read as LF (a lone CR stays), whole or as a
// stream of chunks that may split a pair. Stateless functions; a CrLfToLf belongs to the
// one thread that feeds it.
#pragma once

#include <string>
#include <string_view>

namespace tarv {

// Streams text through the rule: `feed` hands on what can already be decided to `out`
// (a callable taking std::string_view), holding back a CR that ends a chunk until the
// next chunk shows whether an LF follows; `finish` hands on a CR still held.
class CrLfToLf {
 public:
  template <class Out>
  void feed(std::string_view chunk, Out&& out) {
    if (chunk.empty()) return;
    if (held_cr_) {
      held_cr_ = false;
      if (chunk.front() != '\n') out(std::string_view("\r"));
    }
    std::size_t start = 0;
    // From one CR to the next (found with memchr, which looks at many bytes at a time).
    for (std::size_t i = chunk.find('\r'); i != std::string_view::npos; i = chunk.find('\r', i + 1)) {
      if (i + 1 == chunk.size()) {
        if (i > start) out(chunk.substr(start, i - start));
        held_cr_ = true;
        return;
      }
      if (chunk[i + 1] == '\n') {
        if (i > start) out(chunk.substr(start, i - start));  // the CR is dropped, the LF follows
        start = i + 1;
      }
    }
    if (start < chunk.size()) out(chunk.substr(start));
  }

  template <class Out>
  void finish(Out&& out) {
    if (held_cr_) out(std::string_view("\r"));
    held_cr_ = false;
  }

 private:
  bool held_cr_ = false;
};

// The whole text with every CR LF read as LF.
inline std::string crlf_to_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  CrLfToLf rule;
  auto append = [&out](std::string_view piece) { out += piece; };
  rule.feed(text, append);
  rule.finish(append);
  return out;
}

}  // namespace tarv
