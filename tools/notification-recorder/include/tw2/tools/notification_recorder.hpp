/*
 * The constructor starts serve() on a thread and blocks until state_ leaves Starting, so a caller
 * knows at once whether the name was won. serve() registers the object, asks for the name,
 * publishes bus_, loop_ and state_ under mutex_ and then runs the loop, in which GLib calls
 * on_call() for incoming methods. on_call() appends to received_ under the same mutex and wakes
 * wait_for(). The destructor posts a quit into that loop and joins, while serve() gives back the
 * name and closes the connection on its way out.
 */
#pragma once
// A notification service for tests: owns "org.freedesktop.Notifications" on
// the session bus (a private one, under dbus-run-session), records each
// Notify call and can click a notification (emits ActionInvoked "default").
// Runs on its own thread and GLib context; every member is thread-safe.

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tw2::tools {

class NotificationRecorder {
 public:
  // `id` is the number answered to the caller, and `actions` is the flat list as it was sent, with
  // no pairing done.
  struct Notification {
    std::uint32_t id;
    std::string app_name, title, body;
    std::vector<std::string> actions;
  };

  // `capabilities` is what GetCapabilities answers.
  explicit NotificationRecorder(std::vector<std::string> capabilities = {"actions", "body"})
      : capabilities_(std::move(capabilities)) {
    // Started in the body and not in the initializer list: thread_ is declared before the mutex,
    // the condition variable and the state, which serve() uses at once.
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return state_ != State::Starting; });
  }
  ~NotificationRecorder() {
    {
      // serve() clears loop_ under this mutex before it drops its reference, so a loop seen here
      // stays alive until the quit is attached.
      std::lock_guard lock(mutex_);
      // A quit before the loop runs is lost (running it clears the quit), so
      // the quit waits in the loop's own context and runs once the loop does.
      if (loop_) {
        GSource* quit = g_idle_source_new();
        g_source_set_callback(
            quit,
            [](gpointer loop) -> gboolean {
              g_main_loop_quit(static_cast<GMainLoop*>(loop));
              return G_SOURCE_REMOVE;
            },
            g_main_loop_ref(loop_), reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
        g_source_attach(quit, g_main_loop_get_context(loop_));
        // The context holds its own reference after the attach. The source in turn holds one on
        // the loop, which the destroy notify gives back.
        g_source_unref(quit);
      }
    }
    // Joined outside the lock, because serve() takes mutex_ once more after the loop ends and
    // would otherwise wait for ever.
    thread_.join();
  }
  // The thread and the registered object both hold `this`, so the recorder must stay where it was
  // built.
  NotificationRecorder(const NotificationRecorder&) = delete;
  NotificationRecorder& operator=(const NotificationRecorder&) = delete;

  // True when the name is ours on the bus.
  bool owned() {
    std::lock_guard lock(mutex_);
    return state_ == State::Owned;
  }
  std::vector<Notification> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // Counts every notification since construction, not since this call: with two already received,
  // wait_for(2) returns true at once and wait_for(3) needs one more. False means the limit passed
  // first.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return received_.size() >= count; });
  }
  // The user clicks notification `id`.
  void click(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    // The null destination makes this a broadcast. `id` is not checked against received_, so a
    // test can also click an id that was never given out.
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "ActionInvoked", g_variant_new("(us)", id, "default"), nullptr);
    // emit_signal only queues the message; the flush blocks until it has been written to the
    // connection.
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

 private:
  enum class State { Starting, Owned, Failed };
  // GDBus checks incoming arguments against these signatures before it calls on_call(), which
  // therefore unpacks them unchecked. A change to Notify here needs the same change in the
  // g_variant_get format there.
  static constexpr const char* kXml = R"(<node><interface name="org.freedesktop.Notifications">
    <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface></node>)";

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<NotificationRecorder*>(data);
    std::string name = method;
    if (name == "Notify") {
      const gchar *app, *icon, *summary, *body;
      guint32 replaces;
      GVariantIter* actions;
      GVariant* hints;
      gint32 timeout;
      // The "&s" strings point into `parameters` and are not freed, while "as" allocates an
      // iterator and "@a{sv}" hands over a reference; both are released below.
      g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                    &timeout);
      Notification n{0, app, summary, body, {}};
      const gchar* a;
      while (g_variant_iter_next(actions, "&s", &a)) n.actions.push_back(a);
      g_variant_iter_free(actions);
      g_variant_unref(hints);
      {
        std::lock_guard lock(self->mutex_);
        // Ids count up from 1, so the first call gets 1 and the second 2, whatever `replaces`
        // says.
        n.id = ++self->next_id_;
        self->received_.push_back(n);
        self->changed_.notify_all();
      }
      // Answered after the entry is stored, so a client whose Notify has returned finds it in
      // received().
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", n.id));
    } else if (name == "GetCapabilities") {
      GVariantBuilder caps;
      g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
      for (const auto& c : self->capabilities_) g_variant_builder_add(&caps, "s", c.c_str());
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "recorder", "tw2", "1", "1.2"));
    } else {
      // CloseNotification is the one declared method left for this branch; it gets an empty reply
      // and changes nothing in the record.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  void serve() {
    GMainContext* context = g_main_context_new();
    // GDBus delivers method calls in the context that is the thread's default at registration, so
    // this comes before the object is registered. Without it the calls would go to the global
    // default context, which this thread does not run.
    g_main_context_push_thread_default(context);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    // A connection of its own: the program under test shares the process's one.
    GDBusConnection* bus = nullptr;
    if (gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      bus = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      g_free(address);
    }
    bool ok = false;
    if (bus) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      // Registered before the name is requested, so whoever sees the name owned also finds the
      // object behind it.
      guint reg = g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0],
                                                    &vtable, this, nullptr, nullptr);
      GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) {
        guint32 answer = 0;
        g_variant_get(r, "(u)", &answer);
        ok = answer == 1;  // primary owner
        g_variant_unref(r);
      }
      {
        // Set together under one lock, so once the constructor sees the state change, bus_ and
        // loop_ are in place as well.
        std::lock_guard lock(mutex_);
        bus_ = bus;
        loop_ = loop;
        state_ = ok ? State::Owned : State::Failed;
      }
      changed_.notify_all();
      // When the name was refused the loop never runs and the thread goes straight on to the
      // teardown.
      if (ok) g_main_loop_run(loop);
      g_dbus_connection_unregister_object(bus, reg);
      // A synchronous call: the bus has answered before the thread ends, so a recorder made after
      // the destructor can take the name.
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "ReleaseName", g_variant_new("(s)", "org.freedesktop.Notifications"), nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      g_dbus_node_info_unref(info);
    } else {
      // Without a connection loop_ stays null, and the destructor has nothing to quit and just
      // joins.
      std::lock_guard lock(mutex_);
      state_ = State::Failed;
      changed_.notify_all();
    }
    {
      std::lock_guard lock(mutex_);
      loop_ = nullptr;
    }
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  // Never changes after construction, so on_call() reads it without the lock.
  const std::vector<std::string> capabilities_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::Starting;
  // Null before serve() publishes it and again once the loop is over; serve() owns the reference.
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::uint32_t next_id_ = 0;
  std::vector<Notification> received_;
};

}  // namespace tw2::tools
