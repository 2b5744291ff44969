/*
 * Turns `true` into an offline override of false, and `false` into no override at all.
 */
#include "machine_online.hpp"

#include "tw2/vossel/offline.hpp"

namespace tw2::desktop::test {

void fix_machine_online(bool fixed) {
  if (fixed) tw2::vossel::set_machine_offline_for_testing(false);
  else tw2::vossel::set_machine_offline_for_testing(std::nullopt);
}

}  // namespace tw2::desktop::test
