// Previews of hostile and very large inputs, each in a child process of its
// own: the wall time and the child's peak resident memory, and whether it
// ended with a picture or an error (target: every case within 10 s and
// 1 GiB). The inputs are generated (libs/tw2-file-metadata/tests/large_inputs.hpp).
//   --size=N   requested picture edge (default 512)
//   --only=S   cases whose name holds S
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "../libs/tw2-file-metadata/tests/large_inputs.hpp"
#include "bench_support.hpp"
#include "tw2/file_metadata/extractors/cad_drawing.hpp"
#include "tw2/file_metadata/extractors/gerber/board_picture.hpp"
#include "tw2/file_metadata/extractors/kicad/kicad_preview.hpp"
#include "vossel/base/allocator.hpp"

namespace {

namespace li = tw2::file_metadata::large_inputs;
using tw2::file_metadata::ExtractResult;

// `input` is a function so that the large data is generated only for a case that runs, and one
// case at a time. `preview` is called in the child process only.
struct Case {
  const char* name;
  std::function<std::string()> input;
  std::function<ExtractResult(std::span<const std::uint8_t>, std::uint32_t)> preview;
};

// Brings the renderer to the signature the cases share; `ext` tells the drill inputs ("drl") from
// the Gerber ones ("gbr").
ExtractResult gerber(std::span<const std::uint8_t> b, std::uint32_t size, const char* ext) {
  return tw2::file_metadata::gerber::render_gerber_preview(b, size, std::nullopt, ext);
}

}  // namespace

int main(int argc, char** argv) {
  vossel::base::mimalloc_backend();
  auto size_flag = bench::take_flag(argc, argv, "size");
  auto only = bench::take_flag(argc, argv, "only").value_or("");
  // Text that isn't a number gives 0 and is raised to 1. The limit comes before the cast, so -5
  // becomes 1 and not a huge unsigned edge.
  const auto size = static_cast<std::uint32_t>(size_flag ? std::max(1, std::atoi(size_flag->c_str())) : 512);
  auto kicad = [](std::span<const std::uint8_t> b, std::uint32_t s) {
    return tw2::file_metadata::kicad::extract_kicad_picture(b, s);
  };
  auto dxf = [](std::span<const std::uint8_t> b, std::uint32_t s) {
    return tw2::file_metadata::extract_cad_metadata(b, s, "dxf");
  };
  const std::vector<Case> cases = {
      {"excellon rout, 2,000,000 segments of 0.1 mm", [] { return li::excellon_rout(2'000'000, false); },
       [](auto b, auto s) { return gerber(b, s, "drl"); }},
      {"excellon rout, 2,000,000 segments across the board", [] { return li::excellon_rout(2'000'000, true); },
       [](auto b, auto s) { return gerber(b, s, "drl"); }},
      {"gerber region, 300,000 random points", [] { return li::gerber_region(300'000); },
       [](auto b, auto s) { return gerber(b, s, "gbr"); }},
      {"kicad zone, 300,000 random points", [] { return li::kicad_zone(300'000); }, kicad},
      {"kicad board, 800,000 identical gr_line", [] { return li::kicad_lines(800'000, false); }, kicad},
      {"kicad board, 16,000 diagonal gr_line", [] { return li::kicad_lines(16'000, true); }, kicad},
      {"kicad board, 400,000 gr_text", [] { return li::kicad_texts(400'000); }, kicad},
      {"kicad schematic, 500,000 wire", [] { return li::kicad_wires(500'000); }, kicad},
      {"dxf, 50,000 blocks", [] { return li::dxf_blocks(50'000); }, dxf},
      {"dxf, one TEXT of 1,000,000 characters", [] { return li::dxf_text(1'000'000); }, dxf},
  };
  for (const auto& c : cases) {
    // A plain, case-sensitive substring test: --only=dxf runs the last two cases.
    if (std::string(c.name).find(only) == std::string::npos) continue;
    // Made before the clock starts and before the fork, so generating it isn't timed and the child
    // finds it in its inherited memory.
    const std::string input = c.input();
    // Leaves the child no copy of unwritten output, and shows earlier results while a long case
    // runs.
    std::fflush(stdout);
    int pipe_fd[2];
    if (pipe(pipe_fd) != 0) return 1;
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
      close(pipe_fd[0]);
      auto r = c.preview({reinterpret_cast<const std::uint8_t*>(input.data()), input.size()}, size);
      std::string outcome = r ? (r->thumbnail ? "picture " + std::to_string(r->thumbnail->width) + "x" +
                                                    std::to_string(r->thumbnail->height)
                                              : std::string("no picture, no error"))
                              : "error: " + r.error().text();
      (void)!write(pipe_fd[1], outcome.data(), outcome.size());
      // Ends the child without running the exit handlers and static destructors it inherited from
      // the parent. The status is 0 even for a preview error, which travels as text through the
      // pipe.
      _exit(0);
    }
    // Without this the parent would hold a write end itself, and the read loop below would never
    // see the end of the pipe.
    close(pipe_fd[1]);
    std::string outcome;
    char buf[512];
    // Reads to the end before waiting, so a long error text can't fill the pipe and block the
    // child while the parent waits for it.
    for (ssize_t n; (n = read(pipe_fd[0], buf, sizeof buf)) > 0;) outcome.append(buf, static_cast<std::size_t>(n));
    close(pipe_fd[0]);
    int status = 0;
    rusage usage{};
    // wait4 gives the usage of this one child; getrusage for all children would report the largest
    // peak so far, and a small case after a large one would show the wrong figure.
    wait4(child, &status, 0, &usage);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A child killed by a signal may have written nothing, so the signal number replaces whatever
    // was read.
    if (!WIFEXITED(status)) outcome = "crashed (signal " + std::to_string(WTERMSIG(status)) + ")";
    // Input is in decimal megabytes, the peak in binary ones: Linux gives ru_maxrss in KiB, so
    // 1048576 prints as 1024.0 MiB, the 1 GiB target.
    std::printf("%-52s %6.1f MB input  %6.2f s  peak %7.1f MiB  %s\n", c.name, input.size() / 1e6, seconds,
                usage.ru_maxrss / 1024.0, outcome.c_str());
  }
  return 0;
}
