/*
 * Turns a sync-pin-verify event that carries a string pin and a string peer_id into an answerable
 * prompt, then hands every event, that one included, to the inner sink if there is one.
 */
#include "cli/pin_prompt.h"

#include <string>

namespace tarv::cli {

void PinPromptSink::emit(std::string_view event, const json::Json& payload) {
  if (event == "sync-pin-verify" && payload.is_object()) {
    auto pin = payload.find("pin");
    auto peer = payload.find("peer_id");
    if (pin != payload.end() && peer != payload.end() && pin->is_string() && peer->is_string() && prompt_) {
      prompt_("\n[ACTION REQUIRED] Peer wants to connect!\nPIN Code: " + pin->get<std::string>() +
              "\nType 'pin " + peer->get<std::string>() + " accept' (or 'reject') to respond.\ntarv> \n");
    }
  }
  if (inner_) inner_->emit(event, payload);
}

}  // namespace tarv::cli
