// The sink every process puts around its chosen event sink: a PIN request first prints the
// prompt the user answers with `pin <peer> accept`, then goes on to the inner sink like every
// other event.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "workspace/event_sink.h"

namespace tarv::cli {

class PinPromptSink final : public workspace::EventSink {
 public:
  using Writer = std::function<void(std::string_view)>;
  // `prompt` receives the prompt text: standard output for people, standard error when
  // standard output carries data (json output, the MCP protocol).
  PinPromptSink(std::shared_ptr<workspace::EventSink> inner, Writer prompt)
      : inner_(std::move(inner)), prompt_(std::move(prompt)) {}
  void emit(std::string_view event, const json::Json& payload) override;

 private:
  std::shared_ptr<workspace::EventSink> inner_;
  Writer prompt_;
};

}  // namespace tarv::cli
