// A fresh run state for tests that reach a board: every unit's state as in a process that has
// not run yet (links closed and forgotten, no progress reporter, nothing held back, no
// transcript log), and the routing of the link a test wants. Tests set a link up through
// these, never by assigning the routing's globals. (The bring-up's own state is reset by its
// tests, ResetBringupState of app/bringup.h: the link and ROM tests do not link the app.)
#pragma once

#include <gtest/gtest.h>

#include "common/output.h"
#include "common/progress.h"
#include "common/shared_types.h"
#include "link/device.h"
#include "target/target_profile.h"

namespace testsupport {

// No link chosen: the routing as before any option.
inline void fresh_run_state() {
    ResetLinkState();
    progress::reset();
    reset_output_state();
    g_target_type = TARGET_NONE;
    g_use_usb = 0;
}

// A fresh state routed to `link`, for `target` (TARGET_NONE: the link's usual kind, KELB for
// the older pair's links and KELV for the HID link). The routing is set as the option parser
// sets it, and checked against link_in_use(), so that a test and the rule cannot drift apart.
inline void use_link(LinkKind link, TARGET_TYPE target = TARGET_NONE) {
    struct Route {
        LinkKind link;
        TARGET_TYPE usual_kind;
        int use_usb;
    };
    static const Route ROUTES[] = {
        {LinkKind::serial, TARGET_KELB, 0},
        {LinkKind::usb_bulk, TARGET_KELB, 1},
        {LinkKind::hid, TARGET_KELV, 1},
    };
    fresh_run_state();
    for (const Route &route : ROUTES) {
        if (route.link == link) {
            g_target_type = target != TARGET_NONE ? target : route.usual_kind;
            g_use_usb = route.use_usb;
        }
    }
    EXPECT_EQ(link_in_use(), link) << "kind " << g_target_type << " does not take that link";
}

}  // namespace testsupport
