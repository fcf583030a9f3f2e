// The Windows build under Wine, beside the Linux build: corvell.exe's command line prints
// what corvell prints, its import table names only DLLs of the system, the Windows test
// programs pass, the HID search walks Wine's own HID devices and finds no board, and a
// serial bring-up of corvell.exe against corvell-sim on a pseudo-terminal mapped as a COM
// port (keys typed in a tmux pane, or given on a pipe) sends the board the same bytes and
// prints the same transcript as the Linux build's run.
//
// Wine runs headless in its own prefix (CORVELL_WINE_PREFIX, default <windows build>/wine)
// with a server this program starts and ends: a server Wine starts by itself would inherit
// a test's pipes, and would take the serial pseudo-terminal as its controlling terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "serial_server.h"
#include "sim/record.h"
#include "support/process.h"
#include "support/tmux_pane.h"

namespace {

using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::run_process;
using testsupport::ScratchDir;
using testsupport::shell_quote;

std::string g_build;   // the Windows build folder
std::string g_prefix;  // the Wine prefix

std::string windows_file(const std::string &name) {
    return g_build + "/" + name;
}

// The full path of a program on PATH, or `name` itself when it is not there.
std::string on_path(const std::string &name) {
    const char *path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        const size_t end = dirs.find(':', at);
        const std::string dir = dirs.substr(at, end == std::string::npos ? end : end - at);
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return name;
}

// Wine turns a program's Unix arguments into the Windows command line through the charset
// of the Unix locale: with none set (the C locale's ASCII) it drops the top bit of every byte
// of a UTF-8 path. So every Wine process gets a UTF-8 locale, whatever the caller's is.
std::vector<std::string> wine_environment() {
    return {"WINEPREFIX=" + g_prefix, "WINEDEBUG=-all",
            "WINEDLLOVERRIDES=mscoree,mshtml=", "DISPLAY=", "LC_ALL=C.UTF-8"};
}

std::string environment_line() {
    std::string line;
    for (const std::string &e : wine_environment()) {
        line += e.substr(0, e.find('=') + 1) + shell_quote(e.substr(e.find('=') + 1)) + " ";
    }
    return line;
}

ProcessResult wine(const std::vector<std::string> &args, const std::string &dir = "",
                   const std::string &input = "") {
    ProcessOptions options;
    options.working_dir = dir;
    options.environment = wine_environment();
    options.input = input;
    options.timeout_seconds = 120;
    return run_process(on_path("wine"), args, options);
}

class WineServer : public testing::Environment {
  public:
    void SetUp() override {
        const char *build = std::getenv("CORVELL_WINDOWS_BUILD");
        ASSERT_TRUE(build != nullptr && build[0] != '\0')
            << "CORVELL_WINDOWS_BUILD must name the Windows build folder (script/test sets it)";
        g_build = build;
        const char *prefix = std::getenv("CORVELL_WINE_PREFIX");
        g_prefix = prefix != nullptr && prefix[0] != '\0' ? prefix : g_build + "/wine";
        const std::string env = environment_line();
        // A new prefix takes a few seconds; then the server is started here, with its
        // output in a log, and stays up for the whole program.
        // The system's own processes (services, device drivers) come up with the first
        // program and stay with the server: started here, they hold none of a test's pipes.
        const std::string script = env + "wineboot -i >/dev/null 2>&1; " + env + "wineserver -w; " +
                                   env + "wineserver -p >" + shell_quote(g_prefix + ".server.log") +
                                   " 2>&1 </dev/null; " + env +
                                   "wine cmd.exe /c exit >/dev/null 2>&1 </dev/null";
        const ProcessResult r = run_process("/bin/sh", {"-c", script});
        ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    }
    void TearDown() override {
        if (!g_prefix.empty()) {
            run_process("/bin/sh", {"-c", environment_line() + "wineserver -k"});
        }
    }
};

const testing::Environment *const g_server = testing::AddGlobalTestEnvironment(new WineServer);

// ---------------------------------------------------------------------------------------

TEST(WindowsProgram, ImportsOnlyDllsEveryWindowsHas) {
    const ProcessResult r =
        run_process(on_path("x86_64-w64-mingw32-objdump"), {"-p", windows_file("corvell.exe")});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // ws2_32.dll: Winsock, for the serial servers' network ports.
    const std::set<std::string> system = {"kernel32.dll", "msvcrt.dll", "setupapi.dll",
                                          "hid.dll",      "winusb.dll", "advapi32.dll",
                                          "cfgmgr32.dll", "ws2_32.dll"};
    std::set<std::string> imported;
    const std::regex dll("DLL Name: (\\S+)");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), dll), end; it != end; ++it) {
        std::string name = (*it)[1];
        for (char &c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        imported.insert(name);
        EXPECT_TRUE(system.count(name) == 1) << name << " is no system DLL";
    }
    EXPECT_TRUE(imported.count("kernel32.dll") == 1) << "no import table read";
}

// The program's resources as windres reads them back: version information and manifest.
std::string resources_of(const std::string &program) {
    const ProcessResult r =
        run_process(on_path("x86_64-w64-mingw32-windres"), {"-i", program, "-O", "rc"});
    EXPECT_EQ(r.exit_status, 0) << program << ": " << r.err;
    return r.out;
}

// The version the program reports with -v, such as "1.03".
std::string reported_version() {
    const ProcessResult version = wine({windows_file("corvell.exe"), "-v"});
    std::smatch found;
    EXPECT_TRUE(std::regex_search(version.out, found, std::regex("Version ([0-9]+\\.[0-9]+)\\.")))
        << version.out;
    return found.empty() ? "" : found[1].str();
}

// Explorer's Details tab and the system's loader read these: the version numbers match
// what -v says, and the manifest declares Windows 10 and later and long paths.
TEST(WindowsProgram, CarriesVersionInformationAndAManifest) {
    const std::string version = reported_version();
    ASSERT_FALSE(version.empty());
    const std::string major = version.substr(0, version.find('.'));
    const std::string minor = std::to_string(std::stoi(version.substr(version.find('.') + 1)));
    const std::string rc = resources_of(windows_file("corvell.exe"));
    EXPECT_NE(rc.find("FILEVERSION " + major + ", " + minor + ", 0, 0"), std::string::npos) << rc;
    EXPECT_NE(rc.find("PRODUCTVERSION " + major + ", " + minor + ", 0, 0"), std::string::npos)
        << rc;
    EXPECT_NE(rc.find("VALUE \"FileVersion\", \"" + version + "\""), std::string::npos) << rc;
    EXPECT_NE(rc.find("VALUE \"ProductVersion\", \"" + version + "\""), std::string::npos) << rc;
    EXPECT_TRUE(std::regex_search(rc, std::regex("VALUE \"FileDescription\", \"corvell: [^\"]+\"")))
        << rc;
    EXPECT_NE(rc.find("VALUE \"OriginalFilename\", \"corvell.exe\""), std::string::npos) << rc;
    // The manifest is resource 1 of type 24, quoted line by line with doubled quotes.
    EXPECT_NE(rc.find("1 24 /* RT_MANIFEST */"), std::string::npos) << rc;
    EXPECT_NE(rc.find("<supportedOS Id=\"\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"\"/>"),
              std::string::npos)
        << rc;
    EXPECT_TRUE(std::regex_search(rc, std::regex("<longPathAware [^>]*>true</longPathAware>")))
        << rc;
    EXPECT_NE(rc.find("version=\"\"" + major + "." + minor + ".0.0\"\""), std::string::npos) << rc;
}

// `text` with every line ended by CR LF.
std::string with_crlf(const std::string &text) {
    std::string out;
    for (const std::string &line : e2e::lines_of(text, e2e::LineFeed::dropped)) {
        out += line + "\r\n";
    }
    return out;
}

// The release archive script/build-windows --package made, named for the version the
// program reports: the program (stripped, its resources kept), the Windows README, the
// licence and the sample scripts. The archive's files lie at its top, so that "Extract All" to
// C:\corvell gives the paths the README names (C:\corvell\corvell.exe); the texts people read carry
// CR LF and a UTF-8 byte-order mark, the sample scripts the tool reads CR LF alone.
TEST(WindowsProgram, TheReleaseArchiveHoldsWhatAWindowsUserStartsFrom) {
    const std::string name = "corvell-" + reported_version() + "-windows-x86_64";
    const std::string archive = windows_file(name + ".zip");
    ScratchDir scratch;
    const ProcessResult unzip =
        run_process(on_path("unzip"), {"-q", archive, "-d", scratch.file("corvell")});
    ASSERT_EQ(unzip.exit_status, 0) << archive << ": " << unzip.out << unzip.err;
    const ProcessResult listing = run_process(on_path("unzip"), {"-Z1", archive});
    std::vector<std::string> entries = e2e::lines_of(listing.out, e2e::LineFeed::dropped);
    std::sort(entries.begin(), entries.end());
    const std::vector<std::string> samples = {"kela_ddr.inc", "kelb_ddr.inc", "kelv_ddr.inc"};
    std::vector<std::string> expected = {"LICENSE", "README-windows.txt", "corvell.exe",
                                         "samples/"};
    for (const std::string &sample : samples) {
        expected.push_back("samples/" + sample);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries, expected);

    const std::string bom = "\xEF\xBB\xBF";
    const std::string source = CORVELL_SOURCE_DIR;
    const std::string readme = e2e::read_file(scratch.file("corvell/README-windows.txt"));
    EXPECT_EQ(readme,
              bom + with_crlf(e2e::read_file(source + "/packaging/windows/README-windows.txt")));
    EXPECT_EQ(readme.find("\n"), readme.find("\r\n") + 1) << "not CR LF";
    const std::string licence = e2e::read_file(scratch.file("corvell/LICENSE"));
    EXPECT_EQ(licence, bom + with_crlf(e2e::read_file(source + "/LICENSE")));
    EXPECT_EQ(
        licence.rfind(bom + "MIT License\r\n\r\nCopyright (c) 2026 The corvell developers\r\n", 0),
        0u)
        << licence;
    for (const std::string &sample : samples) {
        EXPECT_EQ(e2e::read_file(scratch.file("corvell/samples/" + sample)),
                  with_crlf(e2e::read_file(source + "/packaging/samples/" + sample)))
            << sample;
    }
    // Every C:\corvell\... path the README names is there once extracted to C:\corvell.
    const std::regex named("C:\\\\corvell\\\\([A-Za-z0-9_\\\\-]+(\\.[A-Za-z0-9_]+)?)");
    int paths = 0;
    for (std::sregex_iterator it(readme.begin(), readme.end(), named), end; it != end; ++it) {
        std::string path = (*it)[1];
        std::replace(path.begin(), path.end(), '\\', '/');
        EXPECT_EQ(access(scratch.file("corvell/" + path).c_str(), F_OK), 0)
            << "README names C:\\corvell\\" << (*it)[1] << ", which Extract All does not make";
        ++paths;
    }
    EXPECT_GT(paths, 0) << "the README names no path under C:\\corvell";

    const std::string packaged = scratch.file("corvell/corvell.exe");
    EXPECT_EQ(resources_of(packaged), resources_of(windows_file("corvell.exe")));
    const ProcessResult run = wine({packaged, "-v"});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, wine({windows_file("corvell.exe"), "-v"}).out);
}

struct CommandCase {
    const char *name;
    std::vector<std::string> args;
    int status;
};

void PrintTo(const CommandCase &c, std::ostream *os) {
    *os << c.name;
}

class CommandLine : public testing::TestWithParam<CommandCase> {};

// Only the program's base name in the usage line and the build time differ.
std::string comparable(std::string text) {
    text = std::regex_replace(text, std::regex("^Usage: corvell\\.exe "), "Usage: corvell ");
    return std::regex_replace(text, std::regex("built at [^\n]*"), "built at <time>");
}

TEST_P(CommandLine, PrintsWhatTheLinuxBuildPrints) {
    const CommandCase &c = GetParam();
    const ProcessResult linux_run = run_process(CORVELL_BINARY, c.args);
    std::vector<std::string> args = {windows_file("corvell.exe")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult windows_run = wine(args);
    EXPECT_EQ(linux_run.exit_status, c.status);
    EXPECT_EQ(windows_run.exit_status, c.status);
    EXPECT_FALSE(linux_run.out.empty());
    EXPECT_EQ(comparable(windows_run.out), comparable(linux_run.out));
    EXPECT_EQ(windows_run.err, "");
}

// --help is the usage the Linux build prints, then further options in Windows' words: the
// identifier files in the application-data folders, COM names, -1 for a failure, the
// README beside the program, and nothing that only Linux has; /? is -h.
TEST(WindowsProgram, LongHelpIsTheUsageThenWindowsPlaces) {
    const ProcessResult usage = run_process(CORVELL_BINARY, {"-h"});
    const ProcessResult help = wine({windows_file("corvell.exe"), "--help"});
    EXPECT_EQ(help.exit_status, 0);
    const std::string shown = comparable(help.out), usage_text = comparable(usage.out);
    ASSERT_GT(shown.size(), usage_text.size());
    EXPECT_EQ(shown.substr(0, usage_text.size()), usage_text);
    const std::string more = shown.substr(usage_text.size());
    for (const char *said :
         {"%ProgramData%\\corvell\\ids.conf, then %APPDATA%\\corvell\\ids.conf.",
          "-udev-rule          Linux: ", "COM5, com5, COM5:, \\\\.\\COM5",
          "or input ended), -1 failure.\n", "  See README-windows.txt beside corvell.exe.\n"}) {
        EXPECT_NE(more.find(said), std::string::npos) << said << " is not in:\n" << more;
    }
    for (const char *linux_only :
         {"/etc/corvell", "CORVELL_PORT_DIR", "corvell(1)", "on Linux", "/dev/", "255"}) {
        EXPECT_EQ(more.find(linux_only), std::string::npos) << linux_only << " is in:\n" << more;
    }
    const ProcessResult switch_help = wine({windows_file("corvell.exe"), "/?"});
    EXPECT_EQ(switch_help.exit_status, 0);
    EXPECT_EQ(comparable(switch_help.out), usage_text);
    const ProcessResult linux_switch = run_process(CORVELL_BINARY, {"/?"});
    EXPECT_NE(comparable(linux_switch.out), usage_text) << "/? is no option on Linux";
}

// The -log header's command line, typed back at a Command Prompt (cmd reading its commands
// from a file, as at the prompt; Wine's cmd takes only the first line of a pipe), runs the program
// with the same arguments: its own header and transcript are the first run's. The arguments hold
// what the prompt or the C runtime's splitting would act on; a path of names alone stays as it is.
TEST(TranscriptLog, TheHeaderIsACommandLineCmdTakesBack) {
    const std::vector<std::vector<std::string>> cases = {
        {"-t", "kelb", "-df", "C:\\boards\\kelb_ddr.inc", "-com", "9"},
        {"-t", "kelb", "-df", "my dir\\a&b|c<d>e (1).inc", "-com", "9"},
        {"-t", "kelb", "-df", "C:\\my dir\\", "-com", "9"},
        {"-t", "kelb", "-df", "x.inc", "-com", "9", "-until", "say \"a & b\" at 100%", "-fail-on",
         "^(x)! %CORVELL_NOT_SET% \\\"end\\"},
    };
    ScratchDir scratch;
    std::string typed;
    std::vector<std::string> first;
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string log = "run" + std::to_string(i) + ".log";
        std::vector<std::string> args = {windows_file("corvell.exe"), "-log", log};
        args.insert(args.end(), cases[i].begin(), cases[i].end());
        const ProcessResult run = wine(args, scratch.path());
        EXPECT_EQ(run.exit_status, 255) << run.out << run.err;
        first.push_back(e2e::read_file(scratch.file(log)));
        const size_t header_end = first.back().find('\n');
        ASSERT_NE(header_end, std::string::npos) << "no header in " << log;
        const std::string header_line = first.back().substr(0, header_end);
        std::smatch header;
        ASSERT_TRUE(std::regex_match(
            header_line, header, std::regex("# \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d (.*)")))
            << header_line;
        std::string line = header[1];
        const size_t at = line.find(" -log " + log + " ");
        ASSERT_NE(at, std::string::npos) << line;
        line.replace(at, log.size() + 7, " -log again" + log + " ");
        typed += line + "\r\n";
    }
    EXPECT_NE(first[0].find(" -df C:\\boards\\kelb_ddr.inc -com 9\n"), std::string::npos)
        << first[0];
    typed += "exit\r\n";
    scratch.write("typed.txt", typed);
    ProcessOptions options;
    options.working_dir = scratch.path();
    options.timeout_seconds = 120;
    const ProcessResult prompt = run_process(
        "/bin/sh",
        {"-c", environment_line() + shell_quote(on_path("wine")) + " cmd.exe <typed.txt"}, options);
    EXPECT_EQ(prompt.exit_status, 0) << prompt.out << prompt.err;
    const auto without_time = [](const std::string &text) {
        return std::regex_replace(text, std::regex("^# [0-9: -]{19} "), "# ");
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string log = "run" + std::to_string(i) + ".log";
        std::string again = without_time(e2e::read_file(scratch.file("again" + log)));
        const size_t at = again.find(" -log again" + log + " ");
        ASSERT_NE(at, std::string::npos) << "not run again: " << again << prompt.out;
        again.replace(at, log.size() + 12, " -log " + log + " ");
        EXPECT_EQ(again, without_time(first[i])) << typed;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Wine, CommandLine,
    testing::Values(CommandCase{"Help", {"-h"}, 0}, CommandCase{"Version", {"-v"}, 0},
                    CommandCase{"BadOption", {"-x"}, 255}, CommandCase{"NoArguments", {}, 0},
                    CommandCase{"NoLink", {"-t", "kelb", "-df", "ddr.inc"}, 255}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

class WindowsTests : public testing::TestWithParam<const char *> {};

TEST_P(WindowsTests, PassUnderWine) {
    const ProcessResult r = wine(
        {windows_file(std::string("tests/windows/") + GetParam() + ".exe"), "--gtest_brief=1"});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ]"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Wine, WindowsTests,
                         testing::Values("unit_tests", "usb_fake_tests", "rom_hid_tests",
                                         "hid_enumeration_tests", "file_access_tests"));

// The searches for a board that is not there: the HID walk over Wine's own devices and the
// USB bulk kit's polling of the device list for its attach wait both end with the lines the
// Linux build prints. The two builds run side by side (the USB wait takes 30 s).
TEST(NoBoard, TheSearchesEndWithTheLinuxBuildsLines) {
    struct Search {
        std::vector<std::string> args;
        std::string reason;
    };
    const Search searches[] = {
        {{"-t", "kelv", "-df", "ddr.inc"},
         "Open KELV device failed! Please make sure board connected and in serial download "
         "mode.\nNo HID device c0e1:0141, c0e1:0142, c0e1:0143 or c0e1:0144 is present.\n"},
        {{"-t", "kelv", "-df", "ddr.inc", "-usb-path", "9-9"},
         "Open KELV device failed! Please make sure board connected and in serial download "
         "mode.\nNo HID device c0e1:0141, c0e1:0142, c0e1:0143 or c0e1:0144 is present.\n"
         "Only the USB device at bus path 9-9 was considered (see corvell -list).\n"},
        {{"-t", "kelb", "-df", "kelb_ddr.inc", "-usb"},
         "OpenUSB() failed! Please make sure board connected and in serial download mode.\n"
         "No USB device c0e1:0113 appeared within 30 s.\n"},
    };
    ScratchDir scratch;
    scratch.write("ddr.inc", "setmem /32 0x021B0000 = 0x1\n");
    // The kelb script and image are read before the link is opened: good ones.
    e2e::LiveProcess samples(CORVELL_SIM_BINARY, {"--target", "kelb", "--samples", scratch.path()},
                             scratch.path());
    ASSERT_EQ(samples.wait_exit(60000), 0) << samples.err();
    for (const Search &search : searches) {
        std::vector<std::string> windows_args = {windows_file("corvell.exe")};
        windows_args.insert(windows_args.end(), search.args.begin(), search.args.end());
        e2e::LiveProcess linux_run(CORVELL_BINARY, search.args, scratch.path());
        e2e::LiveProcess windows_run(on_path("wine"), windows_args, scratch.path(),
                                     wine_environment());
        EXPECT_EQ(linux_run.wait_exit(90000), 255);
        EXPECT_EQ(windows_run.wait_exit(90000), 255);
        EXPECT_EQ(linux_run.out(), search.reason);
        EXPECT_EQ(windows_run.out(), search.reason);
        EXPECT_EQ(windows_run.err(), "");
    }
}

// -list: no USB board under Wine, and the communication ports the system registers, each
// with the -com value that opens it.
TEST(DeviceList, NamesTheSystemsPortsWithTheirComValues) {
    const ProcessResult r = wine({windows_file("corvell.exe"), "-list"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = e2e::lines_of(r.out, e2e::LineFeed::dropped);
    ASSERT_GE(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[0], "USB boards:");
    EXPECT_EQ(lines[1], "  none");
    EXPECT_EQ(lines[2], "Serial ports:");
    const std::regex port("  -com ([0-9]+) +\\\\\\\\\\.\\\\COM\\1(  .*)?");
    for (size_t i = 3; i < lines.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines[i], port) || lines[i] == "  none") << lines[i];
    }
}

// The console keyboard in a real console (a tmux pane): while begun, no line input, echo,
// Ctrl-C processing or escape sequences for special keys; afterwards the mode it found, even
// when begun twice.
TEST(ConsoleKeyboard, TheConsoleModeIsSwitchedAndPutBack) {
    const std::string tmux = testsupport::find_tmux();
    ASSERT_FALSE(tmux.empty()) << "tmux is not installed";
    ScratchDir scratch;
    std::string line = "cd " + shell_quote(scratch.path()) + " && " + environment_line() +
                       shell_quote(on_path("wine")) + " " +
                       shell_quote(windows_file("tests/windows/console_mode_probe.exe")) +
                       " modes.txt; echo finished; exec sleep 600\n";
    scratch.write("pane.sh", line);
    testsupport::TmuxPane pane(tmux, scratch.file("pane.sh"), 30000);
    ASSERT_TRUE(pane.started());
    ASSERT_TRUE(pane.wait_until([](const std::vector<std::string> &lines) {
        return !lines.empty() && lines.back() == "finished";
    }));
    unsigned console = 0, before = 0, begun = 0, after = 0;
    const std::string modes = e2e::read_file(scratch.file("modes.txt"));
    ASSERT_EQ(std::sscanf(modes.c_str(), "console %u before %x begun %x after %x", &console,
                          &before, &begun, &after),
              4)
        << modes;
    EXPECT_EQ(console, 1u);
    constexpr unsigned kLine = 0x2, kEcho = 0x4, kProcessed = 0x1, kVirtualTerminal = 0x200;
    EXPECT_NE(before & (kLine | kEcho | kProcessed), 0u) << modes;
    EXPECT_EQ(begun & (kLine | kEcho | kProcessed | kVirtualTerminal), 0u) << modes;
    EXPECT_EQ(after, before) << modes;
}

// An identifier file in %ProgramData%\corvell, where any user may make folders, is taken
// only when no one else may change it or its folder: Wine gives files access lists from
// their Unix owner and mode (write for others: Everyone may write; another owner: ANONYMOUS
// LOGON owns it), so each refusal is made here with chmod and chown.
TEST(IdentifierFiles, OneThatAnotherUserMayChangeIsRefusedWithWhatToDo) {
    struct Setting {
        const char *name;
        mode_t file_mode, folder_mode;
        bool other_owner;
        const char *reason;  // null: the file is taken
    };
    const std::string folder = g_prefix + "/drive_c/ProgramData/corvell";
    const std::string file = folder + "/ids.conf";
    const std::string remedy =
        "; it decides which device gets the image, so only the administrators or you may be "
        "able to change it or a folder on its way (in its Properties, Security: take the "
        "others' write rights away, or make yourself or the administrators the owner)\n";
    bool another_owner_skipped = false;
    for (const Setting &setting :
         {Setting{"own", 0644, 0755, false, nullptr},
          Setting{"everyone_writes_it", 0666, 0755, false,
                  "writable by Everyone (its access list allows it)"},
          Setting{"everyone_writes_its_folder", 0644, 0777, false,
                  "its folder C:\\ProgramData\\corvell: writable by Everyone (its access list "
                  "allows it)"},
          Setting{"another_owns_it", 0644, 0755, true,
                  "owned by NT AUTHORITY\\ANONYMOUS LOGON, not by the administrators, SYSTEM or "
                  "you"}}) {
        SCOPED_TRACE(setting.name);
        // A file of another user's is made with chown, which only root may do.
        if (setting.other_owner && ::geteuid() != 0) {
            another_owner_skipped = true;
            continue;
        }
        ASSERT_TRUE(::mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST);
        FILE *f = std::fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("kelb 0x1234:0x0056\n", f);
        std::fclose(f);
        ASSERT_EQ(::chmod(file.c_str(), setting.file_mode), 0);
        ASSERT_EQ(::chmod(folder.c_str(), setting.folder_mode), 0);
        if (setting.other_owner) {
            ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0) << "the tests run as root";
        }
        const ProcessResult r = wine({windows_file("corvell.exe"), "-udev-rule"});
        ::unlink(file.c_str());
        ::rmdir(folder.c_str());
        if (setting.reason == nullptr) {
            EXPECT_EQ(r.exit_status, 0) << r.out;
            EXPECT_NE(r.out.find("ATTR{idVendor}==\"1234\", ATTR{idProduct}==\"0056\""),
                      std::string::npos)
                << r.out;
        } else {
            EXPECT_EQ(r.exit_status, 255);
            EXPECT_EQ(r.out, std::string("Invalid USB identifier override.\n") +
                                 "C:\\ProgramData\\corvell\\ids.conf: " + setting.reason + remedy);
        }
        EXPECT_EQ(r.err, "");
    }
    if (another_owner_skipped) {
        GTEST_SKIP() << "the file another user owns needs root to be made (chown); the other "
                        "cases ran";
    }
}

// Ctrl-C while the console is begun: as a key (the input record a console gives a program
// that switched Ctrl-C processing off) it is the byte 3 for the board; as a control event
// it ends the process as a signal ends the Linux build, the console's mode put back and
// the status that of a process ended by Ctrl-C. What Wine 8 cannot show: a Ctrl-C typed at
// its terminal is the terminal's interrupt signal, which ends Wine's process before the
// console sees a key; its GenerateConsoleCtrlEvent refuses Ctrl-Break; a console in a
// terminal has no window to close. The Ctrl-Break case holds only where it can be sent.
TEST(ConsoleEvents, CtrlCIsAKeyAndAnEventEndsTheProcessWithTheModePutBack) {
    const std::string tmux = testsupport::find_tmux();
    ASSERT_FALSE(tmux.empty()) << "tmux is not installed";
    ScratchDir scratch;
    const std::string probe = environment_line() + shell_quote(on_path("wine")) + " " +
                              shell_quote(windows_file("tests/windows/console_mode_probe.exe"));
    scratch.write("pane.sh", "cd " + shell_quote(scratch.path()) + " || exit 1\n" + probe +
                                 " keys.txt keys\n" + probe + " c.txt event c\n" + probe +
                                 " break.txt event break\necho finished\nexec sleep 600\n");
    testsupport::TmuxPane pane(tmux, scratch.file("pane.sh"), 90000);
    ASSERT_TRUE(pane.started());
    ASSERT_TRUE(pane.wait_until([](const std::vector<std::string> &lines) {
        return !lines.empty() && lines.back() == "finished";
    }));
    EXPECT_EQ(e2e::read_file(scratch.file("keys.txt")), "written 3 keys 78 03 79 \r\n");
    constexpr unsigned kProcessed = 0x1, kControlCExit = 0xC000013A;
    for (const char *report : {"c.txt", "break.txt"}) {
        SCOPED_TRACE(report);
        const std::string text = e2e::read_file(scratch.file(report));
        unsigned sent = 0, status = 0, before = 0, begun = 0, after = 0;
        ASSERT_EQ(std::sscanf(text.c_str(), "sent %u status %x before %x begun %x after %x", &sent,
                              &status, &before, &begun, &after),
                  5)
            << text;
        EXPECT_NE(before & kProcessed, 0u) << text;
        EXPECT_EQ(begun & kProcessed, 0u) << "Ctrl-C is a key while begun: " << text;
        EXPECT_EQ(after, before) << text;
        if (sent == 1) {
            EXPECT_EQ(status, kControlCExit) << text;
        } else {
            EXPECT_STREQ(report, "break.txt") << "Wine sends Ctrl-C: " << text;
            EXPECT_EQ(status, 4u) << "not sent, the process goes on: " << text;
        }
    }
}

// A port that is not there: the tool's lines, then the device path tried and the system's
// text with what to do. A port given by its name is named as written; its number, leading
// zeros or not, is the port tried.
TEST(SerialPort, AMissingPortNamesThePathAndTheCause) {
    ::unlink((g_prefix + "/dosdevices/com9").c_str());
    // The script and the image are read before the port is opened: good ones.
    ScratchDir scratch;
    e2e::LiveProcess samples(CORVELL_SIM_BINARY, {"--target", "kelb", "--samples", scratch.path()},
                             scratch.path());
    ASSERT_EQ(samples.wait_exit(60000), 0) << samples.err();
    struct Named {
        const char *value, *tried, *open_line;
    };
    for (const Named &port :
         {Named{"9", "COM9", "Open com9 failed!"}, Named{"COM9:", "COM9", "Open COM9: failed!"},
          Named{"COM09", "COM09", "Open COM09 failed!"},
          Named{"\\\\.\\com009", "COM009", "Open \\\\.\\com009 failed!"}}) {
        SCOPED_TRACE(port.value);
        const ProcessResult r = wine(
            {windows_file("corvell.exe"), "-t", "kelb", "-df", "kelb_ddr.inc", "-com", port.value},
            scratch.path());
        EXPECT_EQ(r.exit_status, 255);
        const std::vector<std::string> lines = e2e::lines_of(r.out, e2e::LineFeed::dropped);
        ASSERT_EQ(lines.size(), 3u) << r.out;
        EXPECT_EQ(lines[0], std::string("OpenUART:open ") + port.tried + " failed.");
        EXPECT_EQ(lines[1], port.open_line);
        EXPECT_TRUE(std::regex_match(
            lines[2],
            std::regex("\\\\\\\\\\.\\\\COM9: .+ \\(no such port: Device Manager lists the "
                       "ports under \"Ports \\(COM & LPT\\)\"\\)")))
            << lines[2];
    }
}

// The serial port facility on a COM port whose other side is a pseudo-terminal here that
// answers the probe's requests: an answer a byte at a time, bytes that come after a key
// woke the wait, and a read nothing answers.
TEST(SerialPort, WaitsReadsAndWritesOnAPseudoTerminal) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave_path = ::ptsname(master);
    // Raw, and held open so that the line keeps its mode until the probe opens it.
    const int slave = ::open(slave_path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios mode{};
    ASSERT_EQ(::tcgetattr(slave, &mode), 0);
    ::cfmakeraw(&mode);
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &mode), 0);
    const std::string entry = g_prefix + "/dosdevices/com6";
    ::unlink(entry.c_str());
    ASSERT_EQ(::symlink(slave_path.c_str(), entry.c_str()), 0);

    std::string requests;
    std::thread peer([&] {
        using std::chrono::milliseconds;
        const auto put = [&](const char *text) {
            EXPECT_EQ(::write(master, text, std::strlen(text)),
                      static_cast<ssize_t>(std::strlen(text)));
        };
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (std::chrono::steady_clock::now() < end) {
            pollfd pfd{master, POLLIN, 0};
            if (::poll(&pfd, 1, 200) <= 0 || (pfd.revents & POLLIN) == 0) {
                continue;
            }
            char request = 0;
            if (::read(master, &request, 1) != 1) {
                continue;
            }
            requests += request;
            if (requests.size() == 1) {
                ::close(slave);  // the probe has the line open: it alone holds that side
            }
            if (request == 'S') {
                for (const char *byte : {"a", "b", "c", "d"}) {
                    put(byte);
                    std::this_thread::sleep_for(milliseconds(40));
                }
            } else if (request == 'T') {
                std::this_thread::sleep_for(milliseconds(100));
                put("xyz");
            } else if (request == 'E') {
                break;
            }
        }
        ::close(master);
    });
    // The port is named as the link names it, with leading zeros: still the sixth port.
    const ProcessResult r =
        wine({windows_file("tests/windows/serial_port_probe.exe"), "\\\\.\\COM006"});
    peer.join();
    ::unlink(entry.c_str());
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(requests, "STE");
    EXPECT_EQ(r.out,
              "quiet: timed_out\n"
              "answer: input, ok 4 abcd\n"
              "after a key: key, 3 waiting, ok 3 xyz\n"
              "silent read: ok 0 , by its limit\n");
}

// ---------------------------------------------------------------------------------------
// Serial bring-ups against corvell-sim.

const std::vector<e2e::Node> kNodes = {
    {0x53FD4000, 0x00000011}, {0x63FDA004, 0x00000022}, {0x53F80010, 0x00000033}};
const char *const kImage = "boot--info-test-kelb.bin";

struct BringupRun {
    int status = -1;
    std::string out;
    std::string corvell_err;
    std::string mode_before;
    std::string mode_after;
    sim::RecordFile board;
};

class SerialBringup : public testing::Test {
  protected:
    void SetUp() override {
        e2e::LiveProcess samples(CORVELL_SIM_BINARY, {"--target", "kelb", "--samples", dir()},
                                 dir());
        ASSERT_EQ(samples.wait_exit(60000), 0) << samples.err();
        image_ = e2e::read_bytes(scratch_.file(kImage));
        ASSERT_FALSE(image_.empty());
        scratch_.write("ddr.inc", e2e::script_text(kNodes));
    }

    const std::string &dir() const { return scratch_.path(); }

    // corvell-sim playing a kelb board on COM5, for the Linux build in a port folder of
    // its own, for corvell.exe in the prefix's dosdevices (where Wine looks for "com5").
    std::vector<std::string> command(bool windows, const std::string &tag,
                                     const std::string &behaviour = "good",
                                     const std::vector<std::string> &corvell_args = {
                                         "-t", "kelb", "-df", "ddr.inc", "-com", "5"}) {
        const std::string port_dir = windows ? g_prefix + "/dosdevices" : dir() + "/ports";
        std::vector<std::string> args = {
            CORVELL_SIM_BINARY, "--target", "kelb",       "--port", windows ? "com5" : "COM5",
            "--behaviour",      behaviour,  "--port-dir", port_dir};
        args.insert(args.end(), sim_args_.begin(), sim_args_.end());
        args.insert(args.end(), {"--record", scratch_.file(tag + ".record"), "--", "/bin/sh", "-c",
                                 "exec \"$0\" \"$@\" 2>" +
                                     (stderr_in_pane_ ? std::string("/dev/tty")
                                                      : "'" + scratch_.file(tag + ".err") + "'")});
        if (windows) {
            args.insert(args.end(), {on_path("wine"), windows_file("corvell.exe")});
        } else {
            args.push_back(CORVELL_BINARY);
        }
        args.insert(args.end(), corvell_args.begin(), corvell_args.end());
        return args;
    }

    BringupRun finish(const std::string &tag, BringupRun run) {
        run.corvell_err = e2e::read_file(scratch_.file(tag + ".err"));
        EXPECT_TRUE(sim::read_record_file(scratch_.file(tag + ".record"), &run.board)) << tag;
        return run;
    }

    // The run of `line` (from command()) on pipes, as `piped_`, waited on until its standard
    // output is the transcript up to the console.
    void start_piped(const std::vector<std::string> &line,
                     const std::vector<std::string> &environment, const std::string &tag) {
        piped_ = std::make_unique<e2e::LiveProcess>(
            line[0], std::vector<std::string>(line.begin() + 1, line.end()), dir(), environment);
        ASSERT_TRUE(piped_->started());
        const std::string transcript = expected_transcript("");
        ASSERT_TRUE(
            piped_->wait_stdout([&](const std::string &out) { return out == transcript; }, 60000))
            << tag << ": " << piped_->out() << piped_->err();
    }

    // The piped run once it ends (after ESC), as finish() gives it.
    BringupRun end_piped(const std::string &tag) {
        BringupRun run;
        run.status = piped_->wait_exit(60000);
        run.out = piped_->out();
        return finish(tag, run);
    }

    // Keys typed in the pane, then a wait until standard output has grown to `shown_size`
    // bytes and ends with `shown_end`.
    struct PaneStep {
        std::vector<std::string> keys;
        size_t shown_size;
        std::string shown_end;
    };

    // The run in a tmux pane: keys typed once the console shows the board's banner, then
    // ESC. Standard output goes to a file, so the transcript is the program's bytes.
    BringupRun in_pane(bool windows, const std::vector<std::string> &keys) {
        return in_pane(windows, {{keys, echo_end_ + keys_echo_.size(), keys_echo_}});
    }

    // The run in a tmux pane, step by step once the banner shows, then ESC.
    BringupRun in_pane(bool windows, const std::vector<PaneStep> &steps) {
        const std::string tag = windows ? "windows" : "linux";
        const std::string out = scratch_.file(tag + ".out");
        std::string line = windows ? environment_line()
                                   : "CORVELL_PORT_DIR=" + shell_quote(dir() + "/ports") + " ";
        for (const std::string &a : command(windows, tag))
            line += shell_quote(a) + " ";
        scratch_.write(tag + ".sh", "cd " + shell_quote(dir()) + " || exit 1\n" +
                                        "mkdir -p ports\n"
                                        "stty -g > " +
                                        tag + ".before\n" + line + ">" + shell_quote(out) + " 2>" +
                                        tag + ".sim\n" +
                                        "echo \"status $?\"\n"
                                        "stty -g > " +
                                        tag +
                                        ".after\n"
                                        "echo finished\n"
                                        "exec sleep 600\n");
        BringupRun run;
        const std::string tmux = testsupport::find_tmux();
        EXPECT_FALSE(tmux.empty()) << "tmux is not installed";
        if (tmux.empty())
            return run;
        testsupport::TmuxPane pane(tmux, scratch_.file(tag + ".sh"), 60000);
        EXPECT_TRUE(pane.started());
        const auto banner_shown = [&](const std::vector<std::string> &) {
            return e2e::read_file(out).find("echo mode: every key comes back") != std::string::npos;
        };
        EXPECT_TRUE(pane.wait_until(banner_shown)) << tag << ": no banner; " << e2e::read_file(out)
                                                   << e2e::read_file(scratch_.file(tag + ".sim"));
        for (const PaneStep &step : steps) {
            for (const std::string &key : step.keys) {
                pane.send_keys({key});
            }
            EXPECT_TRUE(pane.wait_until([&](const std::vector<std::string> &) {
                const std::string shown = e2e::read_file(out);
                return shown.size() >= step.shown_size && shown.size() >= step.shown_end.size() &&
                       shown.compare(shown.size() - step.shown_end.size(), std::string::npos,
                                     step.shown_end) == 0;
            })) << tag
                << ": the board's answer to the keys did not show";
        }
        pane.send_keys({"Escape"});
        // Wine's console may leave the terminal's cursor inside a line, so the shell's
        // "status N" is looked for anywhere in a line, not only at its start.
        std::string status_line;
        EXPECT_TRUE(pane.wait_until([&](const std::vector<std::string> &lines) {
            for (const std::string &l : lines) {
                const size_t at = l.rfind("status ");
                if (at != std::string::npos)
                    status_line = l.substr(at);
            }
            return !lines.empty() && lines.back() == "finished";
        })) << tag
            << ": did not end";
        EXPECT_FALSE(status_line.empty()) << tag << ": no exit status in the pane";
        run.status = status_line.empty() ? -1 : std::atoi(status_line.c_str() + 7);
        run.out = e2e::read_file(out);
        run.mode_before = e2e::read_file(scratch_.file(tag + ".before"));
        run.mode_after = e2e::read_file(scratch_.file(tag + ".after"));
        return finish(tag, run);
    }

    std::string expected_transcript(const std::string &typed_echo) const {
        // The script's upper-case statement draws the parser's warning.
        return "Open COM5 OK.\n" + std::string(e2e::kScriptTextWarning) +
               "\nTAV_TYPE: DEVELOP\nImage loading...\n"
               "download Image to IRAM OK\n\n"
               "Running BOOT DEBUG., press \"ESC\" key to exit.\n" +
               e2e::sim_banner("kelb", 0xF8006000, kNodes, 0) + typed_echo;
    }

    ScratchDir scratch_;
    std::vector<uint8_t> image_;
    size_t echo_end_ = 0;
    std::string keys_echo_;
    std::vector<std::string> sim_args_;        // further options for corvell-sim
    bool stderr_in_pane_ = false;              // the program's standard error is the pane
    std::unique_ptr<e2e::LiveProcess> piped_;  // see start_piped()
};

void expect_board_run(const BringupRun &run, const std::vector<uint8_t> &image,
                      const std::string &keys) {
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.corvell_err, "");
    const sim::BoardRecord &r = run.board.record;
    EXPECT_TRUE(r.started);
    // The image as the board received it: the DCD area holds the script's settings.
    EXPECT_EQ(e2e::first_difference(r.file,
                                    e2e::patched_image(e2e::OlderKind::kelb, image, kNodes, false)),
              "");
    EXPECT_EQ(std::string(r.console_keys.begin(), r.console_keys.end()), keys);
}

TEST_F(SerialBringup, KeysTypedInAConsoleGiveTheLinuxBuildsTranscriptAndBoardBytes) {
    // Ordinary keys reach the board, Enter as CR; the arrow and function keys and a key
    // with Alt send nothing.
    const std::vector<std::string> keys = {"x", "y", "Up", "F1", "M-a", "z", "Enter"};
    keys_echo_ = "xyz\r";
    echo_end_ = expected_transcript("").size();
    const BringupRun linux_run = in_pane(false, keys);
    const BringupRun windows_run = in_pane(true, keys);

    EXPECT_EQ(linux_run.out, expected_transcript(keys_echo_));
    expect_board_run(linux_run, image_, "xyz\r");
    expect_board_run(windows_run, image_, "xyz\r");
    // Byte for byte the same transcript, and the same bytes reached the board.
    EXPECT_EQ(windows_run.out, linux_run.out);
    const sim::BoardRecord &w = windows_run.board.record;
    const sim::BoardRecord &l = linux_run.board.record;
    EXPECT_EQ(e2e::commands_hex(w), e2e::commands_hex(l));
    EXPECT_EQ(e2e::first_difference(w.file, l.file), "");
    // Everything the boards received, without the times at which it came.
    auto untimed = [](sim::RecordFile file) {
        file.record.console_key_times_us.clear();
        file.record.file_command_us = 0;
        file.record.file_done_us = 0;
        return sim::format_record(file);
    };
    EXPECT_TRUE(untimed(windows_run.board) == untimed(linux_run.board))
        << "the boards' records differ";
    // The console's terminal is as it was before the run.
    EXPECT_FALSE(windows_run.mode_before.empty());
    EXPECT_EQ(windows_run.mode_after, windows_run.mode_before);
}

// The board's text trickles in at a real line's pace while the console waits on the port
// and the keyboard: each byte wakes the wait. It is shown whole and in order, as the Linux
// build shows it, and a key typed once the console is quiet again still goes out.
TEST_F(SerialBringup, OutputArrivingWhileTheConsoleWaitsIsShownWholeAndKeysStillGoOut) {
    constexpr size_t kFlood = 20000;  // about 1.7 s at 115200 baud
    sim_args_ = {"--baud", "115200", "--console-flood", std::to_string(kFlood)};
    echo_end_ = expected_transcript("").size();
    const std::vector<PaneStep> steps = {
        {{"f"}, echo_end_ + kFlood, ""},
        {{"x"}, echo_end_ + kFlood + 1, "x"},
    };
    const BringupRun linux_run = in_pane(false, steps);
    const BringupRun windows_run = in_pane(true, steps);

    ASSERT_EQ(linux_run.out.size(), echo_end_ + kFlood + 1);
    EXPECT_EQ(linux_run.out.substr(0, echo_end_), expected_transcript(""));
    EXPECT_EQ(linux_run.out.back(), 'x');
    EXPECT_EQ(windows_run.out.size(), linux_run.out.size());
    EXPECT_TRUE(windows_run.out == linux_run.out)
        << "the transcripts differ from byte "
        << std::mismatch(windows_run.out.begin(), windows_run.out.end(), linux_run.out.begin(),
                         linux_run.out.end())
                   .first -
               windows_run.out.begin();
    expect_board_run(linux_run, image_, "fx");
    expect_board_run(windows_run, image_, "fx");
}

// With standard error at a console the status line shows, and each of the boot ROM's
// answers is awaited by the port's wait (counting down) before it is read: the bring-up at
// a real line's pace still gives the transcript and the board's bytes.
TEST_F(SerialBringup, AnswersAwaitedWithTheStatusLineShownAreReadWhole) {
    sim_args_ = {"--baud", "19200"};  // a byte each half millisecond
    stderr_in_pane_ = true;
    keys_echo_ = "a";
    echo_end_ = expected_transcript("").size();
    const BringupRun linux_run = in_pane(false, std::vector<std::string>{"a"});
    const BringupRun windows_run = in_pane(true, std::vector<std::string>{"a"});
    EXPECT_EQ(linux_run.out, expected_transcript("a"));
    expect_board_run(linux_run, image_, "a");
    EXPECT_EQ(windows_run.out, expected_transcript("a"));
    expect_board_run(windows_run, image_, "a");
}

TEST_F(SerialBringup, KeysFromAPipeReachTheBoardAndEscEndsTheRun) {
    ASSERT_NO_FATAL_FAILURE(start_piped(command(true, "pipe"), wine_environment(), "pipe"));
    // The keys reach the board and come back; then ESC, a key like the others on a pipe.
    ASSERT_TRUE(piped_->send("ab"));
    EXPECT_TRUE(piped_->wait_stdout(
        [&](const std::string &out) { return out == expected_transcript("ab"); }, 30000))
        << piped_->out();
    ASSERT_TRUE(piped_->send("\x1b"));
    const BringupRun result = end_piped("pipe");
    EXPECT_EQ(result.out, expected_transcript("ab"));
    expect_board_run(result, image_, "ab");
}

// Scripts in folders whose names the system's code page cannot hold, by relative and by
// absolute path, reach the board; the port by its own names opens COM5 with the messages of
// -com 5; and the -log file holds exactly the bytes of standard output after its header.
struct UnicodeRun {
    const char *name;
    const char *folder;
    bool absolute;
    const char *port;
};

void PrintTo(const UnicodeRun &c, std::ostream *os) {
    *os << c.name;
}

class UnicodeBringup : public SerialBringup, public testing::WithParamInterface<UnicodeRun> {};

TEST_P(UnicodeBringup, ReachesTheBoardAndLogsTheTranscript) {
    const UnicodeRun &c = GetParam();
    ASSERT_EQ(::mkdir(scratch_.file(c.folder).c_str(), 0755), 0);
    scratch_.write(std::string(c.folder) + "/ddr.inc", e2e::script_text(kNodes));
    // Wine shows the root of the Linux file system as drive Z:.
    std::string script = std::string(c.folder) + "\\ddr.inc";
    if (c.absolute) {
        script = "Z:" + scratch_.file(script);
        std::replace(script.begin(), script.end(), '/', '\\');
    }
    const std::string log = std::string(c.folder) + "\\run.log";
    ASSERT_NO_FATAL_FAILURE(start_piped(
        command(true, c.name, "good", {"-t", "kelb", "-df", script, "-com", c.port, "-log", log}),
        wine_environment(), c.name));
    ASSERT_TRUE(piped_->send("\x1b"));
    const BringupRun result = end_piped(c.name);
    EXPECT_EQ(result.out, expected_transcript(""));
    expect_board_run(result, image_, "");
    const std::string logged = e2e::read_file(scratch_.file(std::string(c.folder) + "/run.log"));
    const size_t header_end = logged.find('\n');
    ASSERT_NE(header_end, std::string::npos) << "no log";
    EXPECT_NE(logged.substr(0, header_end).find(script), std::string::npos)
        << "the header names the script as given: " << logged.substr(0, header_end);
    EXPECT_EQ(logged.substr(header_end + 1), result.out) << "the log is not the transcript";
}

INSTANTIATE_TEST_SUITE_P(
    Wine, UnicodeBringup,
    testing::Values(UnicodeRun{"japanese_relative", "\xE6\x97\xA5\xE6\x9C\xAC", false, "COM5"},
                    UnicodeRun{"japanese_absolute", "\xE6\x97\xA5\xE6\x9C\xAC", true,
                               "\\\\.\\COM5"},
                    UnicodeRun{"cafe_relative", "caf\xC3\xA9", false, "com5"},
                    UnicodeRun{"cafe_absolute", "caf\xC3\xA9", true, "5"}),
    [](const testing::TestParamInfo<UnicodeRun> &param) { return std::string(param.param.name); });

// A message naming such a path: in a console (a tmux pane) it shows the characters, and
// redirected it is the UTF-8 the Linux build writes. The log file's folder is missing, so
// the run ends at once with the path in its message.
TEST(UnicodeMessages, ShowThePathInAConsoleAndAreUtf8InAFile) {
    const std::string tmux = testsupport::find_tmux();
    ASSERT_FALSE(tmux.empty()) << "tmux is not installed";
    for (const std::string folder : {"\xE6\x97\xA5\xE6\x9C\xAC", "caf\xC3\xA9"}) {
        SCOPED_TRACE(folder);
        ScratchDir scratch;
        const std::string log = folder + "/missing/run.log";
        const std::vector<std::string> args = {"-t",   "kelb", "-df",  "ddr.inc",
                                               "-com", "5",    "-log", log};
        const ProcessResult linux_run = run_process(CORVELL_BINARY, args);
        EXPECT_EQ(linux_run.exit_status, 255);
        EXPECT_EQ(linux_run.out.rfind("Open the log file " + log + " failed.\n", 0), 0u)
            << linux_run.out;
        std::vector<std::string> windows_args = {windows_file("corvell.exe")};
        windows_args.insert(windows_args.end(), args.begin(), args.end());
        const ProcessResult redirected = wine(windows_args, scratch.path());
        EXPECT_EQ(redirected.exit_status, 255);
        EXPECT_EQ(redirected.out, linux_run.out) << "not the Linux build's bytes";

        // The pane's terminal reads UTF-8, and so does Wine's console behind it (the
        // environment's UTF-8 locale).
        scratch.write("run.sh", "cd " + shell_quote(scratch.path()) + " || exit 1\n" +
                                    environment_line() + shell_quote(on_path("wine")) + " " +
                                    testsupport::shell_line(windows_args) +
                                    "2>/dev/null\necho \"status $?\"\nexec sleep 600\n");
        testsupport::TmuxPane pane(tmux, scratch.file("run.sh"), 60000);
        ASSERT_TRUE(pane.started());
        std::vector<std::string> shown;
        EXPECT_TRUE(pane.wait_until([&](const std::vector<std::string> &lines) {
            shown = lines;
            for (const std::string &l : lines) {
                if (l.find("status ") != std::string::npos)
                    return true;
            }
            return false;
        })) << "the run did not end in the pane";
        bool named = false;
        for (const std::string &l : shown) {
            named = named || l.find("Open the log file " + log + " failed.") != std::string::npos;
        }
        std::string screen;
        for (const std::string &l : shown)
            screen += l + "\n";
        EXPECT_TRUE(named) << "the pane shows:\n" << screen;
    }
}

// The board goes away during the console (its line hangs up after echoing the first key):
// both builds report the lost link once, on a line of its own, and wait for ESC.
TEST_F(SerialBringup, ALostLineIsReportedAsOnLinux) {
    ::mkdir((dir() + "/ports").c_str(), 0755);
    std::string outputs[2];
    int statuses[2] = {-1, -1};
    for (const bool windows : {false, true}) {
        const std::string tag = windows ? "lost-windows" : "lost-linux";
        const std::vector<std::string> environment =
            windows ? wine_environment()
                    : std::vector<std::string>{"CORVELL_PORT_DIR=" + dir() + "/ports"};
        ASSERT_NO_FATAL_FAILURE(start_piped(command(windows, tag, "vanish"), environment, tag));
        ASSERT_TRUE(piped_->send("k"));
        EXPECT_TRUE(piped_->wait_stdout(
            [](const std::string &out) { return out.find("Lost the link") != std::string::npos; },
            30000))
            << tag << ": " << piped_->out();
        ASSERT_TRUE(piped_->send("\x1b"));
        statuses[windows] = piped_->wait_exit(60000);
        outputs[windows] = piped_->out();
        EXPECT_EQ(e2e::read_file(scratch_.file(tag + ".err")), "") << tag;
    }
    EXPECT_EQ(statuses[0], 0);
    EXPECT_EQ(statuses[1], 0);
    EXPECT_EQ(outputs[0], expected_transcript("k\nLost the link: serial port COM5 hung up or "
                                              "failed. Press ESC to end.\n"));
    EXPECT_EQ(outputs[1], outputs[0]);
}

// A board served by a real serial server over RFC 2217: corvell.exe on Winsock and the
// Linux build give the same transcript, the board receives the same bytes, and the server
// ending during the console is the same lost link. Needs ser2net (skipped without it).
TEST_F(SerialBringup, ANetworkPortGivesTheLinuxBuildsTranscriptAndBoardBytes) {
    const std::string ser2net = e2e::find_ser2net();
    if (ser2net.empty()) {
        GTEST_SKIP() << "ser2net is not installed (script/bootstrap network installs Debian's "
                        "package)";
    }
    ::mkdir((dir() + "/ports").c_str(), 0755);
    std::string outputs[2];
    int statuses[2] = {-1, -1};
    sim::RecordFile boards[2];
    for (const bool windows : {false, true}) {
        const std::string tag = windows ? "net-windows" : "net-linux";
        const uint16_t port = e2e::free_loopback_port();
        ASSERT_NE(port, 0);
        const std::string server_dir = dir() + "/" + tag;
        ::mkdir(server_dir.c_str(), 0755);
        const std::string device = windows ? g_prefix + "/dosdevices/com5" : dir() + "/ports/COM5";
        e2e::SerialServer server(ser2net, server_dir, device, port, e2e::Accepter::rfc2217);
        ASSERT_EQ(server.failure(), "");
        const std::string name = "rfc2217://127.0.0.1:" + std::to_string(port);
        const std::vector<std::string> line =
            command(windows, tag, "good",
                    {"-t", "kelb", "-df", "ddr.inc", "-com", name, "-timeout", "600"});
        e2e::LiveProcess run(line[0], std::vector<std::string>(line.begin() + 1, line.end()), dir(),
                             windows ? wine_environment() : std::vector<std::string>{});
        ASSERT_TRUE(run.started());
        const std::string banner_end = "every key comes back\n";
        ASSERT_TRUE(run.wait_stdout(
            [&](const std::string &out) { return out.find(banner_end) != std::string::npos; },
            60000))
            << tag << ": " << run.out();
        ASSERT_TRUE(run.send("k"));
        ASSERT_TRUE(run.wait_stdout(
            [&](const std::string &out) { return out.find(banner_end + "k") != std::string::npos; },
            30000))
            << tag << ": " << run.out();
        server.stop();
        statuses[windows] = run.wait_exit(60000);
        // The port's name as given is the one difference between the two runs' lines.
        outputs[windows] = run.out();
        for (size_t at; (at = outputs[windows].find(name)) != std::string::npos;) {
            outputs[windows].replace(at, name.size(), "NAME");
        }
        EXPECT_EQ(e2e::read_file(scratch_.file(tag + ".err")), "") << tag;
        EXPECT_TRUE(sim::read_record_file(scratch_.file(tag + ".record"), &boards[windows])) << tag;
        boards[windows].record.console_key_times_us.clear();
        boards[windows].record.file_command_us = 0;
        boards[windows].record.file_done_us = 0;
    }
    EXPECT_EQ(statuses[0], 3);
    EXPECT_EQ(statuses[1], 3);
    std::string expected =
        expected_transcript("k\nLost the link: serial port NAME hung up or failed.\n");
    expected.replace(0, std::string("Open COM5 OK.").size(), "Open NAME OK.");
    EXPECT_EQ(outputs[0], expected);
    EXPECT_EQ(outputs[1], outputs[0]);
    EXPECT_TRUE(sim::format_record(boards[1]) == sim::format_record(boards[0]))
        << "the boards' records differ";
    EXPECT_EQ(
        std::string(boards[1].record.console_keys.begin(), boards[1].record.console_keys.end()),
        "k");
}

}  // namespace
