#pragma once
// A small tree on a real state over a real local store, with a staging run's
// tally and touched set and an engine call context that collects events:
// top/d/{f1, f2, lib (link), s/{f3}}.

#include "call_context.hpp"
#include "edit_fixture.hpp"
#include "vossel/stage/staging_run.hpp"

namespace vossel::stage::test {

class StagingTreeFixture : public state::test::EditFixture {
 protected:
  void SetUp() override {
    using state::node_flags::Link;
    top = add(state::ROOT_NODE, "top", false);
    d = add(top, "d", false);
    f1 = add(d, "f1");
    f2 = add(d, "f2");
    lib = add(d, "lib", false, Link, identity(7));
    s = add(d, "s", false);
    f3 = add(s, "f3");
  }

  state::test::CallContext call;
  StagingTally tally;
  TouchedSet touched;
  NodeId top = 0, d = 0, f1 = 0, f2 = 0, lib = 0, s = 0, f3 = 0;
};

}  // namespace vossel::stage::test
