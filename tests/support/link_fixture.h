// The base fixture of tests that open links: after each test every link is closed and every
// unit's state is fresh again, with no link chosen (support/link_state.h), so the next test
// starts with nothing open, whatever this one left behind.
#pragma once

#include <gtest/gtest.h>

#include "support/link_state.h"

namespace testsupport {

class LinkTest : public testing::Test {
  protected:
    void TearDown() override { fresh_run_state(); }
};

}  // namespace testsupport
