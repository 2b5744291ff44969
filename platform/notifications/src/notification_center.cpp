#include "tw2/notifications/notification_center.hpp"

#include "tw2/logging/contained.hpp"

#include <gio/gio.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

namespace tw2::notifications {

namespace {
constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
    else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else out += static_cast<char>(c);
  }
  return out + "\"";
}

// Text for a service that reads bodies as markup. Only the three characters
// that start markup are replaced: some services know no other entities.
std::string markup_text(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

bool reads_body_markup(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(bus, kName, kPath, kName, "GetCapabilities", nullptr,
                                                G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return false;
  GVariantIter* caps = nullptr;
  g_variant_get(reply, "(as)", &caps);
  bool markup = false;
  const gchar* cap = nullptr;
  while (g_variant_iter_next(caps, "&s", &cap))
    if (std::string_view(cap) == "body-markup") markup = true;
  g_variant_iter_free(caps);
  g_variant_unref(reply);
  return markup;
}
std::optional<std::string> name_owner(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", kName),
                                                G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return std::nullopt;
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  std::string out = owner;
  g_variant_unref(reply);
  return out;
}
}  // namespace

struct NotificationCenter::Impl {
  std::filesystem::path fallback;
  ClickHandler on_click;
  GDBusConnection* bus = nullptr;
  guint subscription = 0;
  bool native = false;
  // The service reads bodies as markup, so plain text is escaped for it.
  bool body_markup = false;
  std::mutex mutex;  // guards `identifiers` and the fallback file
  // (service's unique bus name, its id) -> ours. A service that replaces the
  // old one numbers from the start again, and any peer may emit the click
  // signal, so a click counts only from the service that was sent the id.
  std::map<std::pair<std::string, std::uint32_t>, std::string> identifiers;

  static void on_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer data) {
    // A D-Bus signal callback: nothing may unwind into GIO.
    logging::run_contained("notification click", [&] {
      auto* self = static_cast<Impl*>(data);
      guint32 id = 0;
      const gchar* action = nullptr;
      g_variant_get(parameters, "(u&s)", &id, &action);
      std::string identifier;
      {
        std::lock_guard lock(self->mutex);
        auto it = self->identifiers.find({sender ? sender : "", id});
        if (it == self->identifiers.end()) return;
        identifier = it->second;
      }
      if (self->on_click) self->on_click(identifier);
    });
  }
};

NotificationCenter::NotificationCenter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NotificationCenter::~NotificationCenter() {
  if (impl_->bus) {
    if (impl_->subscription) g_dbus_connection_signal_unsubscribe(impl_->bus, impl_->subscription);
    g_object_unref(impl_->bus);
  }
}

std::unique_ptr<NotificationCenter> NotificationCenter::create(std::filesystem::path fallback_file,
                                                               ClickHandler on_click) {
  auto impl = std::make_unique<Impl>();
  impl->fallback = std::move(fallback_file);
  impl->on_click = std::move(on_click);
  GError* error = nullptr;
  impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (error) g_error_free(error);
  if (impl->bus) {
    GVariant* owned = g_dbus_connection_call_sync(impl->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kName),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (owned) {
      gboolean has = FALSE;
      g_variant_get(owned, "(b)", &has);
      impl->native = has;
      g_variant_unref(owned);
    }
    if (impl->native) {
      impl->body_markup = reads_body_markup(impl->bus);
      impl->subscription = g_dbus_connection_signal_subscribe(impl->bus, nullptr, kName, "ActionInvoked", kPath,
                                                              nullptr, G_DBUS_SIGNAL_FLAGS_NONE, Impl::on_signal,
                                                              impl.get(), nullptr);
    }
  }
  return std::unique_ptr<NotificationCenter>(new NotificationCenter(std::move(impl)));
}

bool NotificationCenter::native() const { return impl_->native; }

std::expected<void, std::string> NotificationCenter::send(const std::string& identifier, const std::string& title,
                                                          const std::string& body) {
  if (!impl_->native) {
    std::lock_guard lock(impl_->mutex);
    // The stream keeps no reason of its own; errno holds the failed call's
    // until another call runs, and a failed stream makes no further call.
    std::error_code size_error;
    const auto before = std::filesystem::file_size(impl_->fallback, size_error);
    errno = 0;
    std::ofstream out(impl_->fallback, std::ios::app);
    if (out)
      out << "{\"identifier\":" << json_text(identifier) << ",\"title\":" << json_text(title)
          << ",\"body\":" << json_text(body) << "}\n";
    if (!out.flush()) {
      const int error = errno ? errno : EIO;
      out.close();
      // A part left behind (a full disk) would have the next line finish it.
      std::error_code ignored;
      if (!size_error || size_error == std::errc::no_such_file_or_directory)
        std::filesystem::resize_file(impl_->fallback, size_error ? 0 : before, ignored);
      return std::unexpected("cannot write " + impl_->fallback.string() + ": " + std::strerror(error));
    }
    return {};
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", "Open");
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  const std::string shown = impl_->body_markup ? markup_text(body) : body;
  GError* error = nullptr;
  // The map entry must exist before a click can arrive, so the call is
  // answered and recorded under the lock that the click handler takes.
  std::lock_guard lock(impl_->mutex);
  GVariant* reply = g_dbus_connection_call_sync(
      impl_->bus, kName, kPath, kName, "Notify",
      g_variant_new("(susssasa{sv}i)", "Tarnwick", 0u, "", title.c_str(), shown.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (!reply) {
    std::string message = error ? error->message : "no reply";
    if (error) g_error_free(error);
    return std::unexpected(message);
  }
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  // The service that just answered still owns the name (it may have been
  // started by the call). Without an owner the notification shows but leads
  // nowhere.
  if (auto owner = name_owner(impl_->bus)) impl_->identifiers[{std::move(*owner), id}] = identifier;
  return {};
}

}  // namespace tw2::notifications
