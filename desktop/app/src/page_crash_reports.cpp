// Error reports of the pages: breadcrumbs kept in memory and events sent to
// the crash-report service through the same client as native crashes.
#include "tw2/crash/crash_upload.hpp"
#include "tw2/crash/dsn.hpp"
#include "tw2/desktop/desktop_app.hpp"
#include "tw2/logging/scrub.hpp"
#include "tw2/settings/application_settings.hpp"

namespace tw2::desktop {

using nlohmann::json;

namespace {
constexpr std::size_t kBreadcrumbs = 100;
}

void DesktopApp::record_breadcrumb(const json& args) {
  json crumb = args.contains("breadcrumb") ? args["breadcrumb"] : args;
  // Page texts may carry addresses with credentials.
  crumb = json::parse(tw2::logging::scrub_text(crumb.dump()), nullptr, false);
  if (crumb.is_discarded()) return;
  breadcrumbs_.push_back(std::move(crumb));
  if (breadcrumbs_.size() > kBreadcrumbs) breadcrumbs_.pop_front();
}

std::expected<void, std::string> DesktopApp::forward_crash_envelope(const json& args) {
  json event = args.contains("event") ? args["event"] : args;
  // The page's own JSON: a shape the report cannot carry is refused here, on
  // the main loop, where a throw would end the program.
  if (!event.is_object()) return std::unexpected(std::string("a crash event is a JSON object"));
  if (!crash::filter_crash_event(event)) return {};
  auto settings = tw2::settings::load_application_settings(options_.data_dir / tw2::settings::kApplicationIniName);
  if (!settings.crash_reports.value_or(true)) return {};
  const std::string text = crash::configured_dsn();
  if (text.empty()) return {};  // no crash-report address in this build
  auto dsn = crash::parse_dsn(text);
  if (!dsn) return std::unexpected(dsn.error());
  event["breadcrumbs"] = json(breadcrumbs_);
  event["release"] = crash::release_name();
  event["environment"] = "stable";
  std::string body = tw2::logging::scrub_text(event.dump());
  const std::string id =
      event.contains("event_id") && event["event_id"].is_string() ? event["event_id"].get<std::string>() : "page";
  // Off the main thread: the service may be slow. Nobody waits for the
  // answer, so a report the service refuses is lost, not retried.
  runtime_->spawn([dsn = *dsn, id, body] {
    (void)crash::send_envelope(dsn, crash::build_envelope(id, {{{{"type", "event"}}, body}}), std::chrono::seconds(5));
  });
  return {};
}

}  // namespace tw2::desktop
