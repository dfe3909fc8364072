/*
 * Starts the discovery actors, wires their mailboxes together and then serves events until its own
 * mailbox ends. Receivers feed the sender, and the sender feeds the updater, so each actor is
 * started after the one it sends to. Own-record changes and the ends of children arrive in one
 * mailbox, and GuardianCore handles them one at a time.
 */
#include "platform/mdns/guardian.h"

#include <fmt/format.h>

#include "platform/mdns/receiver.h"
#include "platform/mdns/updater.h"

namespace tarv::mdns::guardian {
namespace {
constexpr std::string_view kTarget = "mdns_beacon::guardian";

std::string_view change_name(const Input& change) {
  if (std::holds_alternative<sender::RemoveAll>(change)) return "remove_all";
  // Whatever fails both tests is named set_txt, so a new kind of change needs a test of its own
  // here.
  if (std::holds_alternative<sender::AddAddrs>(change)) return "add_addrs";
  return "set_txt";
}
}  // namespace

std::string ended_text(const actor::ChildEnded& e) {
  using How = actor::ChildEnded::How;
  switch (e.how) {
    case How::Stopped: return fmt::format("actor {} ({}) stopped", e.id.to_string(), e.name);
    case How::Failed: return fmt::format("actor {} ({}) failed: {}", e.id.to_string(), e.name, e.detail);
    case How::Aborted: break;
  }
  return fmt::format("actor {} ({}) aborted: {}", e.id.to_string(), e.name, e.detail);
}

GuardianCore::GuardianCore(actor::ActorRef<sender::MdnsMsg> to_sender, actor::ActorId sender_id)
    : to_sender_(std::move(to_sender)), sender_id_(sender_id) {}

// Children are told apart by id. Only the sender's end changes state: later changes are then
// refused in own_record without trying to send.
void GuardianCore::child_ended(const actor::ChildEnded& e) {
  detail::log(log::Level::Warn, kTarget, "child_ended", ended_text(e), log::Field("actor", e.name));
  if (e.id == sender_id_) {
    sender_running_ = false;
    to_sender_.reset();
  }
}

void GuardianCore::own_record(Input change) {
  // Taken before the change is moved from below; it views a string literal, so it stays valid for
  // the log calls.
  const auto what = change_name(change);
  if (!sender_running_) {
    detail::log(log::Level::Warn, kTarget, "own_record_dropped",
                "own record change dropped: the sender has ended, so nothing more is announced",
                log::Field("change", what));
    return;
  }
  // The visit rewraps the held alternative as the sender's wider message type. This can fail even
  // while sender_running_ is true, because the sender's end may still be waiting in the guardian's
  // mailbox.
  auto sent = to_sender_.try_send(std::visit([](auto&& c) { return sender::MdnsMsg(std::move(c)); }, std::move(change)));
  if (!sent)
    detail::log(log::Level::Warn, kTarget, "own_record_dropped",
                sent.error() == actor::SendError::Full ? "own record change dropped: the sender's mailbox is full"
                                                       : "own record change dropped: the sender has ended",
                log::Field("change", what));
}

asio::awaitable<Status> run(std::shared_ptr<actor::ActorSystem> system, actor::Mailbox<Event> mailbox, Start start) {
  // A child's end is posted as an event rather than handled in place, so GuardianCore is touched
  // only by the loop below.
  const actor::Supervision supervise = [self = mailbox.ref(actor::Lane::Control)](actor::ChildEnded e) {
    (void)self.try_send(Event{std::move(e)});
  };

  const actor::ActorId updater_id = actor::next_actor_id();
  actor::Mailbox<updater::Input> updater_mailbox(updater_id);
  system->at_shutdown(updater_mailbox.canceller());
  auto to_updater = updater_mailbox.ref(actor::Lane::Data);
  // Reads cadence and response_rate here, before start.sender is moved into the sender.
  system->spawn_actor(updater_id, "updater",
                      updater::run(system, std::move(updater_mailbox), start.sender.cadence,
                                   start.sender.response_rate, std::move(start.callback)),
                      supervise);

  const actor::ActorId sender_id = actor::next_actor_id();
  actor::Mailbox<sender::MdnsMsg> sender_mailbox(sender_id);
  system->at_shutdown(sender_mailbox.canceller());
  // Own-record changes use the control lane and receivers the data lane of the same sender
  // mailbox. Both references are taken before the mailbox is moved.
  GuardianCore core(sender_mailbox.ref(actor::Lane::Control), sender_id);
  auto receiver_ref = sender_mailbox.ref(actor::Lane::Data);
  system->spawn_actor(sender_id, "sender",
                      sender::run(system, std::move(sender_mailbox), std::move(start.sender), start.sockets,
                                  start.service, std::move(to_updater)),
                      supervise);

  // Each call starts one more receiver under an id of its own; they share the sender's mailbox and
  // the supervision.
  auto start_receiver = [&](std::string name, UdpSocket socket) {
    system->spawn_actor(actor::next_actor_id(), std::move(name),
                        receiver::run(std::move(socket), start.service, receiver_ref), supervise);
  };
  if (start.sockets.v4()) start_receiver("receiver_v4", start.sockets.v4());
  if (start.sockets.v6()) start_receiver("receiver_v6", start.sockets.v6());
  for (const auto& addr : start.sockets.interface_addrs()) {
    auto socket = start.sockets.interface_socket(addr);
    // An address without a socket gets no receiver, and the others still start.
    if (!socket) continue;
    start_receiver("receiver_interface_" + addr.to_string(), std::move(socket));
    detail::log(log::Level::Info, kTarget, "interface_receiver_started",
                "Started receiver for initial interface " + addr.to_string());
  }
  // No further receiver is started, so the guardian keeps only the core's reference to the sender.
  receiver_ref.reset();

  for (;;) {
    auto next = mailbox.recv();
    auto event = co_await std::move(next);
    // No event means the mailbox has ended, which is the loop's only normal way out.
    if (!event) co_return Status{};
    if (auto* ended = std::get_if<actor::ChildEnded>(&*event))
      core.child_ended(*ended);
    else
      core.own_record(std::move(std::get<Input>(*event)));
  }
}

}  // namespace tarv::mdns::guardian
