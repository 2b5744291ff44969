// A stand-in of tw-thumb-worker for tests. Server mode (no arguments): writes
// the ready line ($TW2_STANDIN_READY, default {"ready":true}), then answers
// each request line by the file name of its "src":
//   contains "hang"     never answers
//   contains "exit"     ends without answering
//   contains "garbage"  answers a line that is not JSON
//   contains "mismatch" answers with the request id plus one
//   contains "nook"     answers without "ok"
//   contains "fail"     answers ok false, error "boom"
//   contains "noout"    answers ok true without writing "out"
//   contains "dirout"   answers ok true with a folder made at "out"
//   "rss=<n>" in it     reports <n> as its footprint
//   otherwise           copies "src" to "out" and answers ok true
// Each answered request appends "<pid>\n" to $TW2_STANDIN_LOG when set.
// One-shot mode: cineware <src> <out> --size <n> copies src to out (exit 0),
// or, for a source holding "fail", writes "cannot load" to standard error and
// exits 1.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "cineware") {
    const std::string src = argv[2], out = argv[3];
    if (src.find("fail") != std::string::npos) {
      std::cerr << "  cannot load\n";
      return 1;
    }
    std::error_code ec;
    fs::copy_file(src, out, fs::copy_options::overwrite_existing, ec);
    return ec ? 3 : 0;
  }
  const char* ready = std::getenv("TW2_STANDIN_READY");
  std::cout << (ready ? ready : "{\"ready\":true}") << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto request = nlohmann::json::parse(line, nullptr, false);
    if (!request.is_object()) continue;
    const std::uint64_t id = request.value("id", std::uint64_t{0});
    const std::string src = request.value("src", std::string());
    const std::string name = fs::path(src).filename().string();
    auto has = [&](const char* s) { return name.find(s) != std::string::npos; };
    if (has("hang")) std::this_thread::sleep_for(std::chrono::hours(1));
    if (has("exit")) return 0;
    if (const char* log = std::getenv("TW2_STANDIN_LOG")) std::ofstream(log, std::ios::app) << ::getpid() << "\n";
    if (has("garbage")) {
      std::cout << "not json" << std::endl;
      continue;
    }
    std::uint64_t rss = 1000;
    if (auto at = name.find("rss="); at != std::string::npos) rss = std::stoull(name.substr(at + 4));
    nlohmann::json reply{{"id", has("mismatch") ? id + 1 : id}, {"rss", rss}};
    if (has("fail")) {
      reply["ok"] = false;
      reply["error"] = "boom";
    } else if (!has("nook")) {
      reply["ok"] = true;
      std::error_code ec;
      if (has("dirout"))
        fs::create_directory(request.value("out", std::string()), ec);
      else if (!has("noout"))
        fs::copy_file(src, request.value("out", std::string()), fs::copy_options::overwrite_existing, ec);
    }
    std::cout << reply.dump() << std::endl;
  }
  return 0;
}
