#pragma once
// The receiving end of a call's engine events: the call's entry point makes
// the channel, keeps the owning sender for the call's duration, installs the
// non-owning handle in the call's ExecutionContext and drains the receiver.

#include <utility>

#include "vossel/storage/channel.hpp"
#include "vossel/storage/engine_events.hpp"

namespace vossel::storage {

struct EventChannel {
  ChannelSender<EventMessage> owner;  // dropping the last owner ends the stream
  ChannelReceiver<EventMessage> receiver;

  EventSender handle() const { return EventSender(owner.share_state()); }
};

inline EventChannel make_event_channel() {
  auto [sender, receiver] = make_unbounded_channel<EventMessage>();
  return EventChannel{std::move(sender), std::move(receiver)};
}

}  // namespace vossel::storage
