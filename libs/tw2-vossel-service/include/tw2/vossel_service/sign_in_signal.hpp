#pragma once
// The wake-up a project's sign-in hooks give its notification loop: each
// successful sign-in that brought new credentials fires it once. At most one
// wake-up is kept: firing wakes one listener, or, with none listening, stays
// pending until the next listener takes it. Thread-safe; `fire` may come from
// any thread, and a listener's `poke` runs on the firing thread (it must not
// block).

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace tw2::vossel_service {

class SignInSignal : public std::enable_shared_from_this<SignInSignal> {
 public:
  void fire();
  bool pending() const;

  // Listens while it lives. A pending wake-up is taken at once when it is made.
  class Listener {
   public:
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    // A wake-up delivered and not consumed goes back to the signal, so it is
    // never lost to a listener that ended for another reason.
    ~Listener();
    bool woken() const;
    // Uses the delivered wake-up up.
    void consume();

   private:
    friend class SignInSignal;
    struct Slot {
      std::function<void()> poke;
      bool woken = false;
      bool consumed = false;
    };
    Listener(std::shared_ptr<SignInSignal> signal, std::list<Slot>::iterator slot)
        : signal_(std::move(signal)), slot_(slot) {}
    std::shared_ptr<SignInSignal> signal_;
    std::list<Slot>::iterator slot_;
  };
  // `poke` is called once when a wake-up reaches this listener.
  [[nodiscard]] std::unique_ptr<Listener> listen(std::function<void()> poke);

 private:
  mutable std::mutex mutex_;
  bool pending_ = false;                  // guarded by mutex_
  std::list<Listener::Slot> listeners_;  // guarded by mutex_
};

}  // namespace tw2::vossel_service
