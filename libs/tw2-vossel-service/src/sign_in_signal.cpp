/*
 * Hands each sign-in event to one listener, the earliest registered that is not yet woken, or
 * keeps it pending for the next to register. A listener destroyed after being woken but before
 * consume() passes the event on.
 */
#include "tw2/vossel_service/sign_in_signal.hpp"

#include <utility>

namespace tw2::vossel_service {

void SignInSignal::fire() {
  std::function<void()> poke;
  {
    std::lock_guard lock(mutex_);
    for (auto& slot : listeners_) {
      if (slot.woken) continue;
      slot.woken = true;
      poke = slot.poke;
      break;
    }
    if (!poke) pending_ = true;
  }
  // Called outside the lock so that the callback may use the signal again; it is a copy because
  // the slot may be gone by then.
  if (poke) poke();
}

bool SignInSignal::pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

std::unique_ptr<SignInSignal::Listener> SignInSignal::listen(std::function<void()> poke) {
  std::unique_lock lock(mutex_);
  auto slot = listeners_.insert(listeners_.end(), Listener::Slot{poke, false, false});
  const bool take = std::exchange(pending_, false);
  if (take) slot->woken = true;
  lock.unlock();
  if (take && poke) poke();
  return std::unique_ptr<Listener>(new Listener(shared_from_this(), slot));
}

SignInSignal::Listener::~Listener() {
  bool give_back = false;
  {
    std::lock_guard lock(signal_->mutex_);
    give_back = slot_->woken && !slot_->consumed;
    signal_->listeners_.erase(slot_);
  }
  if (give_back) signal_->fire();
}

bool SignInSignal::Listener::woken() const {
  std::lock_guard lock(signal_->mutex_);
  return slot_->woken;
}

void SignInSignal::Listener::consume() {
  std::lock_guard lock(signal_->mutex_);
  if (slot_->woken) slot_->consumed = true;
}

}  // namespace tw2::vossel_service
