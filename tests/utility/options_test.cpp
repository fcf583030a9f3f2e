// The option parser's codes, messages, fields and USB flag, and the small helpers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "common/shared_types.h"
#include "parsed_options.h"
#include "utility/utility.h"

namespace {

using option_test::BAD_FILE_NAME;
using option_test::Case;
using option_test::parse;
using option_test::ParseResult;

// The message for an argument that is no option, and the reason line naming it.
std::string invalid_option(const std::string &arg) {
    return "Invalid option.Please type \"      Corvell -h\" for help\n\"" + arg +
           "\" is not an option (the options are in corvell --help).\n";
}

class ParseCodes : public option_test::CodeTable {};

TEST_P(ParseCodes, CodeAndMessage) {
    expect_code_and_message();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseCodes,
    testing::Values(
        Case{{}, PARSE_GO_ON, ""},
        Case{{"-t", "kelb", "-df", "a.inc", "-com", "4"}, PARSE_GO_ON, ""},
        Case{{"-h", "nonsense"}, PARSE_HELP, ""}, Case{{"-t", "kelb", "-v"}, PARSE_VERSION, ""},
        Case{{"bogus", "x", "-v"}, PARSE_UNKNOWN_OPTION, invalid_option("bogus")},
        // "-usb" takes no value: an option name after it is examined, anything else after
        // it is passed over.
        Case{{"-usb", "-h"}, PARSE_HELP, ""}, Case{{"-usb", "-v", "bogus"}, PARSE_VERSION, ""},
        Case{{"-t", "kela", "-usb", "-df", "s.inc"}, PARSE_GO_ON, ""},
        Case{{"-t", "kela", "-df", "s.inc", "-usb"}, PARSE_GO_ON, ""},
        Case{{"-usb", "1", "-t", "kelb"}, PARSE_GO_ON, ""},
        Case{{"-usb", "bogus", "bogus"}, PARSE_UNKNOWN_OPTION, invalid_option("bogus")},
        Case{{"-usb", "-usb", "-x", "-y"}, PARSE_UNKNOWN_OPTION, invalid_option("-y")},
        // Any path is a script name; a value that is empty or begins with "-" is missing.
        Case{{"-df", "-h"}, PARSE_BAD_DDR_FILE, BAD_FILE_NAME},
        Case{{"-df", "-com", "4"}, PARSE_BAD_DDR_FILE, BAD_FILE_NAME},
        Case{{"-df", ""}, PARSE_BAD_DDR_FILE, BAD_FILE_NAME},
        Case{{"-df", ".hidden"}, PARSE_GO_ON, ""}, Case{{"-df", "/abs/path"}, PARSE_GO_ON, ""},
        Case{{"-df", "./kelb_ddr.inc"}, PARSE_GO_ON, ""},
        Case{{"-df", "../up/x.inc"}, PARSE_GO_ON, ""}, Case{{"-df", "_x.inc"}, PARSE_GO_ON, ""},
        Case{{"-df", "\\share\\x"}, PARSE_GO_ON, ""},
        Case{{"-df", "\xC3\xA9t\xC3\xA9.inc"}, PARSE_GO_ON, ""},
        Case{{"-df", "C:\\scripts\\x.inc"}, PARSE_GO_ON, ""},
        Case{{"-df"}, PARSE_NO_DDR_FILE, "Invalid parameter for -df.\n"},
        Case{{"-com", "4a"}, PARSE_BAD_COM, "Invalid com number.\n"},
        Case{{"-com"}, PARSE_GO_ON, ""}, Case{{"-com", ""}, PARSE_GO_ON, ""},
        Case{{"-t"}, PARSE_NO_TARGET, "Invalid target.\n"},
        Case{{"-t", "KELB"}, PARSE_BAD_TARGET, "Invalid target. Valid value:kelb/kela/kelv\n"},
        Case{{"-t", "Kelv"}, PARSE_BAD_TARGET, "Invalid target. Valid value:kelb/kela/kelv\n"},
        Case{{"-log"}, PARSE_NO_LOG_FILE, "Invalid parameter for -log.\n"},
        Case{{"-log", "_x"}, PARSE_GO_ON, ""}, Case{{"-log", "/var/tmp/run.log"}, PARSE_GO_ON, ""},
        Case{{"-log", ""}, PARSE_BAD_LOG_FILE, BAD_FILE_NAME},
        Case{{"-log", "-t", "kelb"}, PARSE_BAD_LOG_FILE, BAD_FILE_NAME},
        Case{{"-H"}, PARSE_UNKNOWN_OPTION, invalid_option("-H")}));

TEST(ParseOptions, FieldsReferToTheArgumentsAndLaterOnesWin) {
    std::vector<std::string> args{"-t", "kelb", "-df",     "one.inc", "-com",
                                  "3",  "-df",  "two.inc", "-log",    "l.txt"};
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    CMD_OPTIONS o{};
    g_use_usb = 0;
    ASSERT_EQ(parse_cmd_options(argv.data(), static_cast<int>(argv.size()), &o), 0);
    EXPECT_EQ(o.target, argv[1]);
    EXPECT_EQ(o.ddr_file, argv[7]);
    EXPECT_EQ(o.com_port, argv[5]);
    EXPECT_EQ(o.log_file, argv[9]);
    EXPECT_EQ(g_use_usb, 0);
}

// A port given by its own name means its number, so that every message names it as the
// number does ("Open COM5 OK."); a name that is no port's is refused as a letter is.
TEST(ParseOptions, PortNamesMeanTheirNumber) {
    for (const char *name : {"5", "COM5", "com5", "Com5", "COM5:", "com5:", "\\\\.\\COM5",
                             "\\\\.\\com5", "\\\\.\\COM5:"}) {
        SCOPED_TRACE(name);
        const auto r = parse({"-t", "kelb", "-df", "a.inc", "-com", name});
        EXPECT_EQ(r.code, PARSE_GO_ON) << r.out;
        EXPECT_STREQ(r.options.com_port, "5");
        EXPECT_STREQ(r.options.com_name, name);
    }
    // Leading zeros are the number as typed; the port they name is the system's to find.
    EXPECT_STREQ(parse({"-com", "COM05:"}).options.com_port, "05");
    for (const char *name : {"COM", "COMX", "COM5a", "CON5", "\\\\.\\COM", "\\\\?\\COM5", "5COM",
                             "COM:", "COM5::", "COM:5", "5:", "COM5a:"}) {
        SCOPED_TRACE(name);
        const auto r = parse({"-com", name});
        EXPECT_EQ(r.code, PARSE_BAD_COM);
        EXPECT_EQ(r.out, "Invalid com number.\n");
        EXPECT_EQ(r.options.com_port, nullptr);
        EXPECT_EQ(r.options.com_name, nullptr);
    }
}

TEST(ParseOptions, RejectedValuesLeaveTheirFieldNull) {
    EXPECT_EQ(parse({"-t", "kelx"}).options.target, nullptr);
    EXPECT_EQ(parse({"-df", "-x"}).options.ddr_file, nullptr);
    EXPECT_EQ(parse({"-com", "x"}).options.com_port, nullptr);
    EXPECT_EQ(parse({"-log", ""}).options.log_file, nullptr);
}

TEST(ParseOptions, OptionsAfterUsbAreTaken) {
    const ParseResult r = parse({"-t", "kela", "-usb", "-df", "/tmp/x.inc", "-com", "3"});
    EXPECT_EQ(r.code, PARSE_GO_ON);
    EXPECT_STREQ(r.options.target, "kela");
    EXPECT_STREQ(r.options.ddr_file, "/tmp/x.inc");
    EXPECT_STREQ(r.options.com_port, "3");
    EXPECT_EQ(r.use_usb, 1);
    // A non-option after "-usb" is passed over, not taken as anything.
    const ParseResult old = parse({"-usb", "4", "-df", "a.inc"});
    EXPECT_EQ(old.code, PARSE_GO_ON);
    EXPECT_EQ(old.options.com_port, nullptr);
    EXPECT_STREQ(old.options.ddr_file, "a.inc");
}

TEST(ParseOptions, UsbFlag) {
    EXPECT_EQ(parse({"-t", "kelb", "-usb", "x"}).use_usb, 1);
    EXPECT_EQ(parse({"-t", "kelv"}).use_usb, 1);
    EXPECT_EQ(parse({"-t", "kela", "-com", "1"}).use_usb, 0);
    // A later target does not take back the USB choice of "-t kelv".
    const ParseResult r = parse({"-t", "kelv", "-t", "kela"});
    EXPECT_EQ(r.code, PARSE_GO_ON);
    EXPECT_STREQ(r.options.target, "kela");
    EXPECT_EQ(r.use_usb, 1);
}

TEST(OptionHelpers, OptionLookupIsExact) {
    EXPECT_EQ(get_option_index("-h"), 0);
    EXPECT_EQ(get_option_index("-log"), 6);
    EXPECT_EQ(get_option_index("-com"), 4);
    EXPECT_EQ(get_option_index("-co"), -1);
    EXPECT_EQ(get_option_index("-USB"), -1);
    EXPECT_EQ(get_option_index(""), -1);
    EXPECT_EQ(get_option_index("--help"), 0);
    EXPECT_EQ(get_option_index("--version"), 1);
    EXPECT_EQ(get_option_index("--HELP"), -1);
    EXPECT_EQ(get_option_index("--h"), -1);
    EXPECT_EQ(get_option_index("--usb"), -1);
}

TEST(OptionHelpers, CharacterClasses) {
    for (int c = 0; c < 256; ++c) {
        const bool digit = c >= '0' && c <= '9';
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        EXPECT_EQ(is_digit_char(static_cast<char>(c)), digit ? 1 : 0) << c;
        EXPECT_EQ(is_alnum_char(static_cast<char>(c)), digit || alpha ? 1 : 0) << c;
    }
    EXPECT_EQ(is_digit_string(""), 1);
    EXPECT_EQ(is_digit_string("0123456789"), 1);
    EXPECT_EQ(is_digit_string("12 "), 0);
}

TEST(OptionHelpers, BaseNameOffset) {
    struct {
        const char *path;
        const char *base;
    } cases[] = {
        {"C:\\tools\\bin\\corvell.exe", "corvell.exe"},
        {"/usr/local/bin/corvell", "corvell"},
        {"corvell", "corvell"},
        {"/corvell", "corvell"},
        {"\\corvell", "corvell"},
        {"a/b\\c", "c"},
        {"dir/", ""},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(c.path + get_exe_name_offset(c.path), c.base) << c.path;
    }
}

// A null pointer handed to these is a programming error: the program stops with the
// assertion's condition, in every build (each C library words the rest of the line its own
// way).
TEST(UtilityAssertions, NullArgumentsStopTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DCD_NODE nodes[1];
    uint32_t count = 1;
    FILE *script = std::tmpfile();
    ASSERT_NE(script, nullptr);
    EXPECT_DEATH(get_option_index(nullptr), "Assertion.*\\(opt != NULL\\)");
    EXPECT_DEATH(get_exe_name_offset(nullptr), "Assertion.*env != NULL");
    EXPECT_DEATH(parse_ddr_script(nullptr, nodes, &count),
                 "Assertion.*\\(\\(pInFile != NULL\\) && \\(dcd_nodes != NULL\\)\\)");
    EXPECT_DEATH(parse_ddr_script(script, nullptr, &count), "pInFile != NULL");
    std::fclose(script);
}

}  // namespace
