// The desktop program on a display (run it under xvfb-run), in one process:
//   start-up   DesktopApp::create to "app://window-shown", with a fresh data
//              folder against a used one, alternating rounds (target: under
//              1 s with a used one);
//   round trip an invoke from the page and its reply: `app_version` (answered
//              on the calling thread) against `terminal_list_profiles`
//              (spawned), alternating rounds of --calls invokes each, timed
//              in blocks of ten calls (target: under 1 ms median).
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

using bench::median;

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

struct RoundTrip {
  double median_ms = 0, p90_ms = 0;
};

// Milliseconds of one invoke of `cmd` over `calls` invokes in a row, timed in
// blocks of ten (the page's clock ticks in whole milliseconds): the median
// and the 90th percentile of the blocks. A mean over all calls would follow
// the few that wait for a busy machine's scheduler.
RoundTrip round_trip(DesktopApp& app, const std::string& cmd, int calls) {
  const std::string body = "const h = window.webkit.messageHandlers.tw2; const m = " +
                           nlohmann::json(nlohmann::json{{"cmd", cmd}, {"args", nlohmann::json::object()}}.dump()).dump() +
                           "; const t = []; for (let b = 0; b < " + std::to_string(std::max(1, calls / 10)) +
                           "; b++) { const s = performance.now(); for (let i = 0; i < 10; i++) {"
                           " const r = JSON.parse(await h.postMessage(m)); if (!r.ok) throw new Error(r.error); }"
                           " t.push((performance.now() - s) / 10); }"
                           " t.sort((a, b) => a - b); return [t[t.length >> 1], t[Math.floor(t.length * 0.9)]];";
  auto v = nlohmann::json::parse(js(app, body));
  return {v.at(0).get<double>(), v.at(1).get<double>()};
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
  std::vector<double> calling, spawned, calling_p90, spawned_p90, rt_ratio;
  const auto c0 = bench::cpu_seconds(RUSAGE_SELF);
  for (int r = 0; r < rounds; ++r) {
    RoundTrip c, p;
    if (r % 2 == 0) c = round_trip(*s.app, "app_version", calls), p = round_trip(*s.app, "terminal_list_profiles", calls);
    else p = round_trip(*s.app, "terminal_list_profiles", calls), c = round_trip(*s.app, "app_version", calls);
    calling.push_back(c.median_ms);
    spawned.push_back(p.median_ms);
    calling_p90.push_back(c.p90_ms);
    spawned_p90.push_back(p.p90_ms);
    rt_ratio.push_back(p.median_ms / c.median_ms);
  }
  const auto c1 = bench::cpu_seconds(RUSAGE_SELF);
  const double cpu_us = ((c1.user - c0.user) + (c1.system - c0.system)) * 1e6 / (2.0 * rounds * calls);
  std::printf("page invoke round trip, %d rounds of %d calls (median of the rounds' medians over blocks of ten; 90th percentile)\n",
              rounds, calls);
  std::printf("  app_version (calling thread)         %.3f ms  (p90 %.3f ms)\n", median(calling), median(calling_p90));
  std::printf("  terminal_list_profiles (spawned)     %.3f ms  (p90 %.3f ms)\n", median(spawned), median(spawned_p90));
  std::printf("  ratio spawned/calling                %.3f   target: both under 1 ms\n", median(rt_ratio));
  std::printf("  CPU of this process per invoke       %.1f us (both kinds)\n", cpu_us);
  s.app.reset();
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
