// The base fixture of tests that open links: after each test every link is closed (a close
// does nothing on a link that is not open) and g_target_type and g_use_usb are back at
// their values before any option, so the next test starts with nothing open and no link
// chosen, whatever this one left behind.
#pragma once

#include <gtest/gtest.h>

#include "common/shared_types.h"
#include "link/device.h"
#include "target/target_profile.h"

namespace testsupport {

class LinkTest : public testing::Test {
  protected:
    void TearDown() override {
        CloseAllLinks();
        g_target_type = TARGET_NONE;
        g_use_usb = 0;
    }
};

}  // namespace testsupport
