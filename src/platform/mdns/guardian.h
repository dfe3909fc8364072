// The guardian: the package's root actor. It starts the updater, the sender and one
// receiver per socket, logs each child's end, and forwards the own-record changes that
// arrive through the handle to the sender. It restarts nothing, but it keeps serving after
// a child ended, so later own-record changes still reach a sender that runs, and a change
// that cannot be delivered is logged rather than lost without a word.
#pragma once

#include <asio/awaitable.hpp>

#include <variant>

#include "platform/actor/actor.h"
#include "platform/mdns/sender.h"
#include "platform/mdns/socket.h"

namespace tarv::mdns::guardian {

using Input = sender::AnnouncementUpdate;
// What the guardian's mailbox carries: own-record changes and its children's ends.
using Event = std::variant<Input, actor::ChildEnded>;

// "actor ActorId(3) (receiver_v4) failed: Could not receive from the socket"
std::string ended_text(const actor::ChildEnded& e);

class GuardianCore {
 public:
  GuardianCore(actor::ActorRef<sender::MdnsMsg> to_sender, actor::ActorId sender_id);
  void child_ended(const actor::ChildEnded& e);
  // Forwards to the sender, or logs why the change could not be delivered.
  void own_record(Input change);
  bool sender_running() const { return sender_running_; }

 private:
  actor::ActorRef<sender::MdnsMsg> to_sender_;
  actor::ActorId sender_id_;
  bool sender_running_ = true;
};

struct Start {
  sender::SenderSettings sender;
  PeerCallback callback;
  Sockets sockets;
  dns::Name service;
};

asio::awaitable<Status> run(std::shared_ptr<actor::ActorSystem> system, actor::Mailbox<Event> mailbox, Start start);

}  // namespace tarv::mdns::guardian
