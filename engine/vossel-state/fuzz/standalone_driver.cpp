// Runs a fuzz target without libFuzzer (for compilers that lack it): feeds
// every file named on the command line (or found in a named folder) once,
// then, with -max_total_time=<seconds>, keeps feeding random mutations of
// those inputs until the time is up. No coverage feedback: mutations favour
// the little-endian length and offset fields the decoders check.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Bytes = std::vector<std::uint8_t>;

// A file that cannot be opened gives an empty vector, which is then fed to the target as an empty
// input.
Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Applies one to four random edits in place. An edit that needs more bytes than b holds does
// nothing, so the result can equal the input.
void mutate(Bytes& b, std::mt19937_64& random, const std::vector<Bytes>& corpus) {
  // Mixes values at the edges of integer ranges with sizes such as 49'280 and 65'568, the block
  // lengths of the node-block and file-metadata targets.
  static const std::uint32_t interesting[] = {0,          1,          2,          0x7F,       0x80,      0xFF,
                                              0x100,      0x1FF,      0x200,      0xFFFF,     0x10000,   0x400000,
                                              0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF, 49'280,    65'440,
                                              45'184,     65'568,     320,        288,        0xD37A208E, 0x3C71BF05,
                                              0x6D657461};
  const int steps = 1 + static_cast<int>(random() % 4);
  for (int s = 0; s < steps; ++s) {
    // Picks an offset that leaves room bytes before the end: for 10 bytes and a room of 4 it gives
    // 0 to 6. A shorter buffer also gives 0, so callers must check the size first.
    const auto at = [&](std::size_t room) { return b.size() > room ? random() % (b.size() - room + 1) : 0; };
    switch (random() % 8) {
      case 0:
        if (!b.empty()) b[at(1)] ^= static_cast<std::uint8_t>(1u << (random() % 8));
        break;
      case 1:
        if (!b.empty()) b[at(1)] = static_cast<std::uint8_t>(random());
        break;
      case 2:
        if (b.size() >= 4) {
          const std::uint32_t v = interesting[random() % std::size(interesting)];
          // Rounding down to a multiple of 4 hits aligned fields and can only move the write away
          // from the end, so it still fits: offset 6 becomes 4.
          std::memcpy(b.data() + (at(4) & ~std::size_t{3}), &v, 4);
        }
        break;
      case 3:
        if (b.size() >= 8) {
          // Half of the 64-bit values stay below 1024, since fully random ones would almost never
          // be plausible counts or offsets.
          const std::uint64_t v = random() % 2 ? random() : random() % 1024;
          std::memcpy(b.data() + (at(8) & ~std::size_t{3}), &v, 8);
        }
        break;
      case 4:
        // The new length runs from 0 to the current size, so this never grows the buffer.
        b.resize(b.empty() ? 0 : random() % (b.size() + 1));
        break;
      case 5: {
        const std::size_t n = random() % 256;
        for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(random()));
        break;
      }
      case 6:
        if (!corpus.empty()) {
          const Bytes& other = corpus[random() % corpus.size()];
          if (!other.empty() && !b.empty()) {
            const std::size_t from = random() % other.size();
            const std::size_t to = random() % b.size();
            // Splices 1 to 512 bytes from another input over b, limited by what remains in both,
            // so the length of b does not change.
            const std::size_t n = std::min({other.size() - from, b.size() - to, std::size_t{1} + random() % 512});
            std::memcpy(b.data() + to, other.data() + from, n);
          }
        }
        break;
      default:
        if (b.size() > 1) {
          const std::size_t from = random() % b.size();
          // Removes 1 to 64 bytes, stopping at the end, which can leave a short buffer empty.
          b.erase(b.begin() + static_cast<std::ptrdiff_t>(from),
                  b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), from + 1 + random() % 64)));
        }
        break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 0;
  std::uint64_t seed = 1;
  std::vector<Bytes> corpus;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("-max_total_time=", 0) == 0) {
      // 16 is the length of the option prefix, as 6 is for the seed below.
      seconds = std::stod(arg.substr(16));
    } else if (arg.rfind("-seed=", 0) == 0) {
      seed = std::stoull(arg.substr(6));
    } else if (std::filesystem::is_directory(arg)) {
      // Subfolders are not entered. The iteration order is unspecified, and it sets the corpus
      // order from which a seed picks its inputs.
      for (const auto& entry : std::filesystem::directory_iterator(arg))
        if (entry.is_regular_file()) corpus.push_back(read_file(entry.path()));
    } else {
      corpus.push_back(read_file(arg));
    }
  }
  for (const auto& input : corpus) LLVMFuzzerTestOneInput(input.data(), input.size());
  // One empty entry keeps the modulo by corpus.size() below from dividing by zero.
  if (corpus.empty()) corpus.emplace_back();
  std::mt19937_64 random(seed);
  // With the default of 0 seconds the deadline has already passed at the first check, so the
  // inputs are only replayed.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::uint64_t runs = corpus.size();
  while (std::chrono::steady_clock::now() < end) {
    // The clock is read once per 64 inputs, so a run can go past the deadline by up to one batch.
    for (int i = 0; i < 64; ++i) {
      // Mutates a copy, so edits do not pile up in the corpus.
      Bytes input = corpus[random() % corpus.size()];
      mutate(input, random, corpus);
      LLVMFuzzerTestOneInput(input.data(), input.size());
      ++runs;
    }
  }
  std::fprintf(stderr, "%llu runs\n", static_cast<unsigned long long>(runs));
  return 0;
}
