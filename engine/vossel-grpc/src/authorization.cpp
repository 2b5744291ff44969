#include "vossel/grpc/authorization.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>

#include "channel_handle.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/base/runtime.hpp"

namespace vossel::grpc {

namespace {
std::atomic<std::int64_t> g_refresh_interval_ms{60000};
// Moves at every replacement of the credentials (a sign-in).
std::atomic<std::uint64_t> g_credentials_generation{0};

// The contexts whose refresh tasks a replacement of the credentials wakes.
std::mutex g_live_lock;
std::vector<std::weak_ptr<AuthorizationContext>>& live_contexts() {
  static std::vector<std::weak_ptr<AuthorizationContext>> live;
  return live;
}
}  // namespace

void notify_credentials_replaced_everywhere() {
  g_credentials_generation.fetch_add(1);
  std::vector<std::shared_ptr<AuthorizationContext>> woken;
  {
    std::lock_guard lock(g_live_lock);
    for (const auto& weak : live_contexts())
      if (auto context = weak.lock()) woken.push_back(std::move(context));
  }
  // Outside the registry's lock: the last reference may be dropped here.
  for (const auto& context : woken) context->notify_credentials_replaced();
}

std::string AuthorizationKey::text() const {
  // Length-prefixed so that no two keys share a text.
  std::string out;
  for (const std::string* part : {&server, &service, &repository_hex}) out += std::to_string(part->size()) + ":" + *part;
  out += has_credentials ? "1" : "0";
  out += auth_path ? std::to_string(auth_path->size()) + ":" + *auth_path : std::string("-");
  return out;
}

// The refresh task's wake-up: a timer that the context cancels to wake it.
// The task runs on `strand` and the cancel is posted there, so a wake-up can
// neither race the timer's own operations nor fall between the task arming
// the timer and starting its wait (it would then sleep a whole interval).
struct AuthorizationContext::Refresher {
  explicit Refresher(asio::any_io_executor ex) : strand(asio::make_strand(ex)), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  std::mutex lock;
  asio::steady_timer timer;
  bool woken = false;
  bool stopped = false;

  static void wake(const std::shared_ptr<Refresher>& refresher) {
    asio::post(refresher->strand, [refresher] {
      std::lock_guard lock(refresher->lock);
      // A wake-up the task already took must not cut its next wait short.
      if (refresher->woken || refresher->stopped) refresher->timer.cancel();
    });
  }
};

AuthorizationContext::AuthorizationContext(ObtainAuthorization obtain) : obtain_(std::move(obtain)) {}

AuthorizationContext::~AuthorizationContext() {
  if (refresher_) {
    {
      std::lock_guard lock(refresher_->lock);
      refresher_->stopped = true;
    }
    Refresher::wake(refresher_);
  }
}

void AuthorizationContext::set_refresh_interval_for_tests(std::chrono::milliseconds interval) {
  g_refresh_interval_ms.store(interval.count());
}

TransportResult<std::string> AuthorizationContext::bearer_token() const {
  std::shared_lock lock(lock_);
  const bool expired = current_.expires_at && *current_.expires_at <= std::chrono::system_clock::now();
  if (last_failure_ && (current_.token.empty() || expired))
    return std::unexpected(TransportError::make(error_set::NotAuthenticated{}));
  if (expired) return std::unexpected(TransportError::make(error_set::NotAuthenticated{}));
  return current_.token;
}

asio::awaitable<void> AuthorizationContext::refresh() {
  // Taken before obtaining: an obtain that began before a sign-in may have
  // read the token store before the new token was in it.
  const std::uint64_t generation = g_credentials_generation.load();
  auto obtained = co_await obtain_();
  std::unique_lock lock(lock_);
  // A slower obtain begun before a newer one finished must not undo it.
  if (generation < obtained_generation_) co_return;
  obtained_generation_ = generation;
  if (obtained) {
    current_ = std::move(*obtained);
    last_failure_.reset();
  } else {
    // The last token stays usable until it expires; calls never go out
    // unauthenticated because a refresh failed.
    last_failure_ = std::move(obtained.error());
  }
}

asio::awaitable<void> AuthorizationContext::refused(std::string sent) {
  ForgetRefusedAuthorization forget;
  {
    std::unique_lock lock(lock_);
    if (!forget_refused_ || refusing_ || sent.empty() || current_.token != sent) co_return;
    refusing_ = true;
    forget = forget_refused_;
  }
  // Cleared however the coroutine ends, also when it is dropped unfinished.
  struct RefusalDone {
    explicit RefusalDone(AuthorizationContext* owner) : context(owner) {}
    AuthorizationContext* context;
    RefusalDone(const RefusalDone&) = delete;
    RefusalDone& operator=(const RefusalDone&) = delete;
    ~RefusalDone() {
      std::unique_lock lock(context->lock_);
      context->refusing_ = false;
    }
  };
  RefusalDone done(this);
  if (base::log_enabled(base::kLogInfo))
    base::emit_vossel_log_message(base::kLogInfo, "vossel_transport::grpc",
                                  "The server refused the call's token; obtaining another");
  // Named before awaiting: g++ 12 destroys a temporary argument of a
  // co_await expression twice.
  auto forgetting = forget(std::move(sent));
  co_await std::move(forgetting);
  co_await refresh();
}

bool AuthorizationContext::obtained_before_replacement() const {
  std::shared_lock lock(lock_);
  return obtained_generation_ < g_credentials_generation.load();
}

void AuthorizationContext::adopt_refusal_hook(ForgetRefusedAuthorization forget) {
  if (!forget) return;
  std::unique_lock lock(lock_);
  if (!forget_refused_) forget_refused_ = std::move(forget);
}

void AuthorizationContext::notify_credentials_replaced() {
  if (!refresher_) return;
  {
    std::lock_guard lock(refresher_->lock);
    refresher_->woken = true;
  }
  Refresher::wake(refresher_);
}

void AuthorizationContext::start_refresh_task() {
  auto runtime = base::net_runtime_handle();
  refresher_ = std::make_shared<Refresher>(runtime.executor());
  const auto interval = std::chrono::milliseconds(g_refresh_interval_ms.load());
  auto task = [](std::weak_ptr<AuthorizationContext> weak, std::shared_ptr<Refresher> refresher,
                 std::chrono::milliseconds every) -> asio::awaitable<void> {
    for (;;) {
      {
        std::lock_guard lock(refresher->lock);
        if (refresher->stopped) co_return;
        // A wake-up that came while the task was refreshing is not lost.
        refresher->timer.expires_after(refresher->woken ? std::chrono::milliseconds(0) : every);
      }
      std::error_code ec;
      co_await refresher->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      bool woken = false;
      {
        std::lock_guard lock(refresher->lock);
        if (refresher->stopped) co_return;
        woken = std::exchange(refresher->woken, false);
      }
      if (woken && base::log_enabled(base::kLogInfo))
        base::emit_vossel_log_message(base::kLogInfo, "vossel_transport::grpc",
                                      "Credentials replaced, refreshing the authorization now");
      auto context = weak.lock();
      if (!context) co_return;
      co_await context->refresh();
    }
  };
  asio::co_spawn(refresher_->strand, task(weak_from_this(), refresher_, interval), [](std::exception_ptr) {});
  std::lock_guard lock(g_live_lock);
  auto& live = live_contexts();
  std::erase_if(live, [](const std::weak_ptr<AuthorizationContext>& weak) { return weak.expired(); });
  live.push_back(weak_from_this());
}

asio::awaitable<TransportResult<std::shared_ptr<AuthorizationContext>>> get_or_create_authorization(
    const std::shared_ptr<SharedChannel>& channel, const AuthorizationKey& key, ObtainAuthorization obtain,
    ForgetRefusedAuthorization forget) {
  const std::string text = key.text();
  std::shared_ptr<AuthorizationContext> context;
  {
    std::lock_guard lock(channel->state_->authorization_lock);
    auto it = channel->state_->authorizations.find(text);
    if (it != channel->state_->authorizations.end())
      if (auto hit = it->second.lock()) context = std::move(hit);
  }
  if (context) {
    context->adopt_refusal_hook(std::move(forget));
    // Obtained before the last sign-in (its woken refresh task may not have
    // run yet): a new client must not start with the token from before it.
    if (context->obtained_before_replacement()) co_await context->refresh();
    co_return context;
  }
  context = std::make_shared<AuthorizationContext>(std::move(obtain));
  context->adopt_refusal_hook(forget);
  co_await context->refresh();
  context->start_refresh_task();
  std::lock_guard lock(channel->state_->authorization_lock);
  auto& slot = channel->state_->authorizations[text];
  if (auto raced = slot.lock()) {
    raced->adopt_refusal_hook(std::move(forget));
    co_return raced;
  }
  slot = context;
  co_return context;
}

}  // namespace vossel::grpc
