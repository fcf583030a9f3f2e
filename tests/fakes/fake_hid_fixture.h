// The fixture of tests that reach a later-family board through the HID link, on fake HID
// devices and virtual time: the link is set up for one kind, and closed and forgotten
// afterwards.
#pragma once

#include <gtest/gtest.h>

#include "support/link_fixture.h"
#include "support/link_state.h"
#include "target/target_profile.h"
#include "tests/fakes/fake_hid.h"
#include "tests/fakes/fake_time.h"

class FakeHidTest : public testsupport::LinkTest {
  protected:
    explicit FakeHidTest(TARGET_TYPE kind) : kind_(kind) {}

    void SetUp() override {
        fake_time::reset();
        fake_hid::reset();
        testsupport::use_link(LinkKind::hid, kind_);
    }
    void TearDown() override {
        LinkTest::TearDown();
        fake_hid::reset();
    }

  private:
    TARGET_TYPE kind_;
};
