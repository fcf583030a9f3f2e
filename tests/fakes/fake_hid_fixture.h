// The fixture of tests that reach a later-family board through the HID link, on fake HID
// devices and virtual time: the link is set up for one kind, and closed and forgotten
// afterwards.
#pragma once

#include <gtest/gtest.h>

#include "common/shared_types.h"
#include "support/link_fixture.h"
#include "target/target_profile.h"
#include "tests/fakes/fake_hid.h"
#include "tests/fakes/fake_time.h"

class FakeHidTest : public testsupport::LinkTest {
  protected:
    explicit FakeHidTest(TARGET_TYPE kind) : kind_(kind) {}

    void SetUp() override {
        fake_time::reset();
        fake_hid::reset();
        g_target_type = kind_;
        g_use_usb = 1;
    }
    void TearDown() override {
        LinkTest::TearDown();
        fake_hid::reset();
    }

  private:
    TARGET_TYPE kind_;
};
