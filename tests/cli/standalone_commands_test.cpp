// The built program's commands that stand alone: --help (the usage, then the
// further options), -udev-rule and -list, none needing -t or -df.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/process.h"

namespace {

using testsupport::run_process;

TEST(StandaloneCommands, HelpIsTheUsageThenEveryFurtherOption) {
    const auto usage = run_process(CORVELL_BINARY, {"-h"});
    const auto help = run_process(CORVELL_BINARY, {"--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_EQ(help.err, "");
    ASSERT_GT(help.out.size(), usage.out.size());
    EXPECT_EQ(help.out.substr(0, usage.out.size()), usage.out);
    const std::string more = help.out.substr(usage.out.size());
    for (const char *option :
         {"  -com  <path>", "  -log  <path>", "  -list ", "  -usb-path <path>", "  -until <text>",
          "  -fail-on <text>", "  -timeout <seconds>", "  -udev-rule ", "  -link-delay <ms>",
          "CORVELL_PORT_DIR", "CORVELL_IDS", "/etc/corvell/ids.conf"}) {
        EXPECT_NE(more.find(option), std::string::npos) << option;
    }
}

TEST(StandaloneCommands, UdevRuleForTheDefaultIdentifiers) {
    testsupport::ProcessOptions options;
    // Identifier overrides from the environment of whoever runs the test would change the expected
    // numbers, so the child gets an empty CORVELL_IDS and a configuration folder that does not
    // exist.
    options.environment = {"XDG_CONFIG_HOME=/nonexistent", "CORVELL_IDS="};
    const auto r = run_process(CORVELL_BINARY, {"-udev-rule"}, options);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    std::string rules;
    // The order counts: the six rules are compared as one block.
    for (const char *product : {"0113", "0112", "0141", "0142", "0143", "0144"}) {
        rules += std::string("SUBSYSTEM==\"usb\", ATTR{idVendor}==\"c0e1\", ATTR{idProduct}==\"") +
                 product + "\", MODE=\"0660\", GROUP=\"plugdev\", TAG+=\"uaccess\"\n";
    }
    // Must come before the subtraction below, which is unsigned: a shorter output would wrap round
    // to a huge position and make substr throw.
    ASSERT_GE(r.out.size(), rules.size());
    EXPECT_EQ(r.out.substr(r.out.size() - rules.size()), rules);
    // Whatever precedes the rules starts as a comment, which a udev rules file allows.
    EXPECT_EQ(r.out[0], '#');
}

TEST(StandaloneCommands, ListStandsAloneAndShowsThePortFolder) {
    testsupport::ScratchDir ports;
    // Links to /dev/null stand in for serial ports, so no hardware is needed; the name COM3 is
    // what becomes "-com 3" in the list.
    ASSERT_EQ(symlink("/dev/null", ports.file("COM3").c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", ports.file("notaport").c_str()), 0);
    testsupport::ProcessOptions options;
    options.environment = {"CORVELL_PORT_DIR=" + ports.path(), "XDG_CONFIG_HOME=/nonexistent"};
    const auto r = run_process(CORVELL_BINARY, {"-list"}, options);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    // rfind from position 0 tests for a prefix. What follows the heading depends on the boards
    // plugged in, so it is not compared.
    EXPECT_EQ(r.out.rfind("USB boards:\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\nSerial ports:\n  -com 3                   " + ports.file("COM3") +
                         "  -> /dev/null (CORVELL_PORT_DIR)\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("notaport"), std::string::npos);
}

}  // namespace
