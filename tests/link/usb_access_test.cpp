// The advice for a USB board this user may not open, from the udev rules installed.
#include "link/usb_access.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/named_case.h"

namespace {

using testsupport::PrintTo;

// The rule texts below spell these two numbers as four hex digits, c0e1 and 0113, so a change here
// has to be made in kVendorRule, kProductRule and kCommentedRule too.
const USB_ID kBoard = {0xc0e1, 0x0113};

// The rule files: absent when their text is empty.
struct AdviceCase {
    const char *name;
    std::string etc_rule;
    std::string lib_rule;
    // Compared as a prefix, so a row may stop in mid sentence.
    std::string advice_starts;  // with the rule's path in place of <etc> or <lib>
};

class UsbAccessAdvice : public ::testing::TestWithParam<AdviceCase> {
  protected:
    void SetUp() override {
        // The case name keeps cases that run at the same time in separate directories, so names in
        // the table must be unique and fit for a path.
        dir_ = std::filesystem::temp_directory_path() /
               ("corvell-usb-access-" + std::string(GetParam().name));
        // A rule file left by an aborted run would make a case that wants it absent find one.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // Returns the path even when no file is written: an empty text thus hands the advice a path to
    // a missing file.
    std::string place(const char *name, const std::string &text) {
        const std::string path = (dir_ / name).string();
        if (!text.empty()) {
            std::ofstream(path) << text;
        }
        return path;
    }
    std::filesystem::path dir_;
};

TEST_P(UsbAccessAdvice, FollowsTheRuleInForce) {
    const AdviceCase &c = GetParam();
    const std::string etc = place("etc.rules", c.etc_rule);
    const std::string lib = place("lib.rules", c.lib_rule);
    std::string want = c.advice_starts;
    for (const auto &[mark, path] : {std::pair{"<etc>", etc}, std::pair{"<lib>", lib}}) {
        if (const size_t at = want.find(mark); at != std::string::npos) {
            // Both marks are five characters long; a mark of another length needs this count
            // changed.
            want.replace(at, 5, path);
        }
    }
    // The /etc path comes first, and the two EtcMasks cases rest on that order.
    const std::string advice = usb_access_advice(kBoard, {etc, lib});
    EXPECT_EQ(advice.substr(0, want.size()), want) << advice;
    EXPECT_EQ(advice.back(), '.');
}

// The comment line names another vendor on purpose: a search that took the first idVendor in the
// text would find 1234 and miss the rule.
const std::string kVendorRule =
    "# a comment naming ATTR{idVendor}==\"1234\"\n"
    "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"c0e1\", MODE=\"0660\", GROUP=\"plugdev\"\n";
const std::string kProductRule =
    "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"c0e1\", ATTR{idProduct}==\"0113\", MODE=\"0660\"\n";
const std::string kOtherProductRule =
    "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"c0e1\", ATTR{idProduct}==\"0114\", MODE=\"0660\"\n";
const std::string kCommentedRule = "# SUBSYSTEM==\"usb\", ATTR{idVendor}==\"c0e1\"\n";
const std::string kJoin =
    "the udev rule <etc> gives it to the plugdev group and to the user at "
    "the seat: add your user to plugdev (sudo usermod -aG plugdev $USER";
const std::string kJoinLib = "the udev rule <lib> gives it to the plugdev group";
const std::string kInstall =
    "no udev rule for it is installed; install one (corvell -udev-rule | sudo tee "
    "/etc/udev/rules.d/60-corvell.rules";
const std::string kOverridden =
    "the installed udev rule <lib> does not cover these identifiers (set in ids.conf or "
    "CORVELL_IDS): install corvell -udev-rule's output";

// With no file the advice is to install one. Otherwise the first file present decides: if it
// covers c0e1:0113 the advice is to join the group, if not it names that file as not covering the
// board.
INSTANTIATE_TEST_SUITE_P(
    Rules, UsbAccessAdvice,
    ::testing::Values(AdviceCase{"NoneInstalled", "", "", kInstall},
                      AdviceCase{"PackagedVendorRule", "", kVendorRule, kJoinLib},
                      AdviceCase{"OwnProductRule", kProductRule, "", kJoin},
                      AdviceCase{"OtherProductsOnly", "", kOtherProductRule, kOverridden},
                      AdviceCase{"OnlyACommentNamesIt", "", kCommentedRule, kOverridden},
                      // udev reads the one in /etc alone, whatever the other holds.
                      AdviceCase{"EtcMasksLib", kProductRule, kOtherProductRule, kJoin},
                      AdviceCase{"EtcMasksLibThatCovers", kOtherProductRule, kVendorRule,
                                 "the installed udev rule <etc> does not cover"}),
    testsupport::CaseName());

}  // namespace
