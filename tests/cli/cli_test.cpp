// The built program run as a user would: usage and version texts, and every rejection of
// the command line with its exact message and exit status 255. Nothing goes to stderr.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/named_case.h"
#include "support/process.h"

namespace {

using testsupport::PrintTo;

using testsupport::run_process;

// The whole expected text of -h. Only the first line takes the base name; the examples keep
// "Corvell" as written, and the closing line of four spaces is part of the text, since the tests
// compare it byte for byte.
std::string usage_for(const std::string &base) {
    return "Usage: " + base +
           " [options]\n"
           "Options:\n"
           "  -h,                 Show this help\n"
           "  -v,                 Display the version\n"
           "  -t    <string>      Select target(kela,kelb, kelv)\n"
           "  -df   <path>        Input ddr initialization script file(*.inc)\n"
           "  -com  <num>         select the PC's UART to be used(1,2,3...), for kela/kelb only\n"
           "  -usb                select the PC's USB to be used\n"
           "\n"
           "  For kelv, UART is not supported and USB is the default option.\n"
           "\n"
           "  Usage example:\n"
           "          Corvell -t kelb -df kelb_ddr_script_filename -com 4\n"
           "          Corvell -t kelb -df kelb_ddr_script_filename -usb\n"
           "          Corvell -t kelv -df kelv_ddr_script_filename\n"
           "    \n";
}

TEST(CommandLine, UsageWithTheBaseName) {
    // Help wins as soon as it is reached: "bogus" after -h is not judged, and -com without a
    // number after --help is not missed. With other arguments beside it, --help prints just the
    // short usage.
    for (const std::vector<std::string> &args : {std::vector<std::string>{},
                                                 {"-h"},
                                                 {"-h", "-t", "bogus"},
                                                 {"-usb", "-h"},
                                                 {"-t", "kelb", "--help", "-com"}}) {
        const auto r = run_process(CORVELL_BINARY, args);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.out, usage_for("corvell"));
        EXPECT_EQ(r.err, "");
    }
    // Alone, --help goes on after the usage with the options beyond it.
    const auto help = run_process(CORVELL_BINARY, {"--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_EQ(help.out.substr(0, usage_for("corvell").size()), usage_for("corvell"));
    EXPECT_GT(help.out.size(), usage_for("corvell").size());
    EXPECT_EQ(help.err, "");
    // Checks the expected text itself, not the program: 16 newlines, counting the two blank lines
    // and the one with only spaces, so a line lost from usage_for shows up here.
    std::string usage = usage_for("corvell");
    EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 16);
}

TEST(CommandLine, Version) {
    // The build time and date change with each build, so the form is matched instead of fixed
    // text. The day may start with a space, as __DATE__ writes days below ten. regex_match needs
    // the whole output to fit, so extra lines fail.
    const std::regex form(
        "[^\n]+\nVersion 1\\.03\\., built at [0-2][0-9]:[0-5][0-9]:[0-6][0-9],"
        "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 0-3][0-9] [0-9]{4}\n");
    std::string first;
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-t", "kelb", "-v"}, {"--version"}}) {
        const auto r = run_process(CORVELL_BINARY, args);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(std::regex_match(r.out, form)) << r.out;
        // The first run's text becomes the reference for the second; for the first run the
        // comparison below is trivially true.
        if (first.empty()) {
            first = r.out;
        }
        EXPECT_EQ(r.out, first) << "--version and -v print the same text";
    }
}

// One command line that must be refused; the message is all of standard output, so a second
// message or an added usage text fails the case.
struct Rejection {
    const char *name;
    std::vector<std::string> args;
    std::string message;
};

class Rejections : public testing::TestWithParam<Rejection> {};

TEST_P(Rejections, PrintTheMessageAndExit255) {
    const Rejection &c = GetParam();
    const auto r = run_process(CORVELL_BINARY, c.args);
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.out, c.message);
    EXPECT_EQ(r.err, "");
}

// The message for an argument that is no option, and the reason line naming it.
std::string invalid_option(const std::string &arg) {
    // The first line is fixed; the second quotes the argument as typed, so "--usb" appears with
    // both dashes.
    return "Invalid option.Please type \"      Corvell -h\" for help\n\"" + arg +
           "\" is not an option (the options are in corvell --help).\n";
}
// Expected when the value of -df or -log is empty or starts with a dash, which includes another
// option standing where the name should be.
const char *const BAD_FILE_NAME = "Invalid file name. The file name must begin with a char\n";
// One message for two lacks: a missing target and a missing script both end in it.
const char *const MUST_SELECT = "target, ddr init file must be selected.\n";

INSTANTIATE_TEST_SUITE_P(
    Table, Rejections,
    testing::Values(
        Rejection{"not_an_option", {"bogus", "-v"}, invalid_option("bogus")},
        Rejection{"long_form_of_another_option", {"--usb", "-h"}, invalid_option("--usb")},
        Rejection{"usb_passes_over_a_value", {"-usb", "1", "-df", "s.inc"}, MUST_SELECT},
        Rejection{"usb_then_com",
                  {"-t", "kela", "-usb", "-df", "x.inc", "-com", "3"},
                  "com and usb can not be selected at same time.\n"},
        Rejection{"df_swallows_help", {"-df", "-h"}, BAD_FILE_NAME},
        Rejection{"df_missing_before_com", {"-t", "kelb", "-df", "-com", "4"}, BAD_FILE_NAME},
        Rejection{"df_empty", {"-t", "kelb", "-df", "", "-com", "1"}, BAD_FILE_NAME},
        Rejection{"df_missing", {"-t", "kelb", "-df"}, "Invalid parameter for -df.\n"},
        Rejection{
            "com_letter", {"-t", "kelb", "-df", "s.inc", "-com", "4a"}, "Invalid com number.\n"},
        Rejection{"target_capitals",
                  {"-t", "KELB", "-df", "s.inc"},
                  "Invalid target. Valid value:kelb/kela/kelv\n"},
        Rejection{"target_missing", {"-df", "s.inc", "-t"}, "Invalid target.\n"},
        Rejection{
            "log_missing", {"-t", "kelb", "-df", "s.inc", "-log"}, "Invalid parameter for -log.\n"},
        Rejection{"log_missing_before_t", {"-log", "-t", "kelb"}, BAD_FILE_NAME},
        Rejection{"no_target", {"-df", "s.inc", "-usb", "x"}, MUST_SELECT},
        Rejection{"no_script", {"-t", "kelb", "-com", "1"}, MUST_SELECT},
        Rejection{
            "no_link", {"-t", "kelb", "-df", "s.inc"}, "For kelb, UART or USB must be selected.\n"},
        Rejection{"com_without_value",
                  {"-t", "kela", "-df", "s.inc", "-com"},
                  "For kela, UART or USB must be selected.\n"},
        // "-t kelv" selects USB and a later "-t kela" keeps it, so "-com" clashes.
        Rejection{"kelv_then_kela_keeps_usb",
                  {"-t", "kelv", "-t", "kela", "-df", "s.inc", "-com", "3"},
                  "com and usb can not be selected at same time.\n"},
        Rejection{"com_and_usb",
                  {"-t", "kela", "-df", "s.inc", "-com", "3", "-usb", "x"},
                  "com and usb can not be selected at same time.\n"},
        Rejection{"console_without_target",
                  {"-console", "-com", "3"},
                  "-console needs the target: give it with -t.\n"},
        Rejection{"console_without_link",
                  {"-t", "kelb", "-console"},
                  "For kelb, UART or USB must be selected.\n"},
        Rejection{"log_time_without_log",
                  {"-t", "kelb", "-df", "s.inc", "-com", "3", "-log-time"},
                  "-log-time stamps the lines of the -log file: give one with -log <path>.\n"}),
    testsupport::CaseName());

}  // namespace
