// Prints the engine's version text; the version tests label a copy of this
// program after linking and run it.
#include <cstdio>

#include "vossel/base/version_text.hpp"

int main() {
  std::fputs(vossel::base::engine_version_text().c_str(), stdout);
  return 0;
}
