// The desktop program on a display (run it under xvfb-run), in one process:
//   start-up   DesktopApp::create to "app://window-shown", with a fresh data
//              folder against a used one, alternating rounds (target: under
//              1 s with a used one);
//   round trip an invoke from the page and its reply: `app_version` (answered
//              on the calling thread) against `terminal_list_profiles`
//              (spawned), alternating rounds of --calls invokes each
//              (target: under 1 ms median).
//   --rounds N  (default 9)   --calls N  (default 300)
// A first, uncounted start warms the web engine up.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "tw2/desktop/desktop_app.hpp"
#include "tw2/frontend_assets/frontend_assets.hpp"

namespace {

namespace fs = std::filesystem;
using tw2::desktop::DesktopApp;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Started {
  std::unique_ptr<DesktopApp> app;
  double wall_ms = 0, cpu_ms = 0;
};

Started start(const fs::path& data) {
  tw2::desktop::AppOptions o;
  o.data_dir = data;
  o.test_environment = true;
  bool shown = false;
  o.event_observer = [&](const std::string& e, const nlohmann::json&) { shown |= e == "app://window-shown"; };
  const auto c0 = bench::cpu_seconds(RUSAGE_SELF);
  const auto t0 = std::chrono::steady_clock::now();
  auto app = DesktopApp::create(o, tw2::app_context::generate_app_context(tw2::frontend_assets::asset_table(), {}, {}));
  if (!app) {
    std::fprintf(stderr, "start-up failed: %s\n", app.error().c_str());
    std::exit(1);
  }
  tw2::web_shell::Shell::run_until([&] { return shown; });
  Started s;
  s.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const auto c1 = bench::cpu_seconds(RUSAGE_SELF);
  s.cpu_ms = ((c1.user - c0.user) + (c1.system - c0.system)) * 1000;
  (*app)->set_event_observer({});
  s.app = std::move(*app);
  return s;
}

std::string js(DesktopApp& app, const std::string& body) {
  std::optional<std::expected<std::string, std::string>> result;
  app.shell().evaluate("main", body, [&](auto r) { result = std::move(r); });
  tw2::web_shell::Shell::run_until([&] { return result.has_value(); });
  if (!*result) {
    std::fprintf(stderr, "script failed: %s\n", result->error().c_str());
    std::exit(1);
  }
  return **result;
}

// Mean milliseconds of one invoke of `cmd`, over `calls` invokes in a row.
double round_trip(DesktopApp& app, const std::string& cmd, int calls) {
  const std::string body = "const h = window.webkit.messageHandlers.tw2; const m = " +
                           nlohmann::json(nlohmann::json{{"cmd", cmd}, {"args", nlohmann::json::object()}}.dump()).dump() +
                           "; const s = performance.now(); for (let i = 0; i < " + std::to_string(calls) +
                           "; i++) { const r = JSON.parse(await h.postMessage(m)); if (!r.ok) throw new Error(r.error); }"
                           " return (performance.now() - s) / " + std::to_string(calls) + ";";
  return std::stod(js(app, body));
}

}  // namespace

int main(int argc, char** argv) {
  const auto rounds_flag = bench::take_flag(argc, argv, "rounds");
  const auto calls_flag = bench::take_flag(argc, argv, "calls");
  const int rounds = rounds_flag ? std::max(1, std::atoi(rounds_flag->c_str())) : 9;
  const int calls = calls_flag ? std::max(1, std::atoi(calls_flag->c_str())) : 300;
  const fs::path work = bench::make_work_dir("desktop_startup_bench");
  const fs::path used = work / "used";
  start(used);  // warms the engine up and makes `used` a used data folder

  std::vector<double> fresh_ms, used_ms, fresh_cpu, used_cpu, ratio;
  for (int r = 0; r < rounds; ++r) {
    double f = 0, u = 0;
    auto run_fresh = [&] {
      auto s = start(work / ("fresh-" + std::to_string(r)));
      f = s.wall_ms;
      fresh_ms.push_back(s.wall_ms);
      fresh_cpu.push_back(s.cpu_ms);
    };
    auto run_used = [&] {
      auto s = start(used);
      u = s.wall_ms;
      used_ms.push_back(s.wall_ms);
      used_cpu.push_back(s.cpu_ms);
    };
    if (r % 2 == 0) run_fresh(), run_used();
    else run_used(), run_fresh();
    ratio.push_back(u / f);
  }
  std::printf("start-up to app://window-shown, %d rounds\n", rounds);
  std::printf("  fresh data folder   %.1f ms (CPU %.1f ms)\n", median(fresh_ms), median(fresh_cpu));
  std::printf("  used data folder    %.1f ms (CPU %.1f ms)\n", median(used_ms), median(used_cpu));
  std::printf("  ratio used/fresh    %.3f   target: used under 1000 ms\n", median(ratio));

  auto s = start(used);
  while (js(*s.app, "return document.body?.dataset.ready ?? '';") != "\"1\"") {
  }
  std::vector<double> calling, spawned, rt_ratio;
  for (int r = 0; r < rounds; ++r) {
    double c = 0, p = 0;
    if (r % 2 == 0) c = round_trip(*s.app, "app_version", calls), p = round_trip(*s.app, "terminal_list_profiles", calls);
    else p = round_trip(*s.app, "terminal_list_profiles", calls), c = round_trip(*s.app, "app_version", calls);
    calling.push_back(c);
    spawned.push_back(p);
    rt_ratio.push_back(p / c);
  }
  std::printf("page invoke round trip, %d rounds of %d calls\n", rounds, calls);
  std::printf("  app_version (calling thread)         %.3f ms\n", median(calling));
  std::printf("  terminal_list_profiles (spawned)     %.3f ms\n", median(spawned));
  std::printf("  ratio spawned/calling                %.3f   target: both under 1 ms\n", median(rt_ratio));
  s.app.reset();
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
