// Whole runs of the built corvell against corvell-sim with the options beyond the usage: the -log
// transcript on each link, -com with a device path, -list with serial and USB boards, two
// USB boards of one kind brought up at once with -usb-path, the console ended by -until,
// -fail-on and -timeout with the text split over two reads and a line naming the watch,
// -load-only on each link and its serial port left to another program, -variant,
// -check-files, and USB identifier overrides.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "run_fixture.h"

namespace e2e {
namespace {

// Upper limit for one whole run, the simulator's start included. wait_exit answers -1 for a
// program that is still running, so a hung run fails the status comparison instead of blocking the
// suite. It must stay well above the longest wait a case asks for, the 5 seconds of the -timeout
// case.
constexpr int kRunTimeoutMs = 90000;
// Limit for the short steps: a key's echo, the serial port's appearance, a -udev-rule call that
// needs no board.
constexpr int kEchoTimeoutMs = 15000;

// Last words of the text the started image prints. Given to -until, they end the console by
// themselves with status 0 and no key typed. The spaces matter: they make the tests cover an
// argument that needs quoting, both in the log's header and in the shell commands built below.
const char *const kBannerEnd = "every key comes back";

using RunWithOptions = LinkRunFixture;

// ---- -log ----

class LogRun : public RunWithOptions, public ::testing::WithParamInterface<Link> {};

// Runs once for each link. The log is taken apart from the front: the earlier text, one header
// line, then everything else, which has to equal standard output byte for byte.
TEST_P(LogRun, LogHoldsAHeaderAndThenExactlyStandardOutput) {
    // Only a USB link can be skipped; the serial case runs with each build of the simulator. The
    // skip has to stand in the test body, since GTEST_SKIP returns only from the function it is
    // in.
    if (skip_without_usb(GetParam()))
        GTEST_SKIP() << "this corvell-sim has no USB emulation";
    const LinkSetup setup = link_setup(GetParam(), dir());
    // An ASSERT inside a helper leaves only that helper. The wrapper ends the test as well;
    // without it the run would go on with a missing image or script, and after a failed start with
    // run_ still null.
    ASSERT_NO_FATAL_FAILURE(prepare(setup));
    // The run appends: what the file held stays in front.
    const std::string earlier = "an earlier run's transcript\n";
    ASSERT_TRUE(write_file(scratch_.file("run.log"), earlier));
    // The log's name is relative, so it lands in the scratch folder the run is started in. with()
    // puts the new options in front of a trailing -usb: over USB bulk the line becomes "-t kela
    // -df ddr.inc -log run.log -until ... -usb".
    ASSERT_NO_FATAL_FAILURE(
        start(setup.sim_args, with(setup.corvell_args, {"-log", "run.log", "-until", kBannerEnd})));
    ASSERT_EQ(run_->wait_exit(kRunTimeoutMs), 0) << run_->err() << corvell_err();

    const std::string log = read_file(scratch_.file("run.log"));
    // Has to be fatal: the next substr starts at earlier.size() and would throw if the log were
    // shorter than that.
    ASSERT_EQ(log.substr(0, earlier.size()), earlier);
    const std::string rest = log.substr(earlier.size());
    const size_t header_end = rest.find('\n');
    ASSERT_NE(header_end, std::string::npos) << rest;
    const std::string header = rest.substr(0, header_end);
    // The command line as given, an argument with spaces in single quotes.
    std::string command = CORVELL_BINARY;
    // The list must be built by the same with() call as the one given to start(), because the
    // header is compared in order. Here only the -until value has spaces, so it alone becomes
    // 'every key comes back' in quotes.
    for (const std::string &a :
         with(setup.corvell_args, {"-log", "run.log", "-until", kBannerEnd})) {
        command += " " + (a.find(' ') == std::string::npos ? a : "'" + a + "'");
    }
    EXPECT_TRUE(
        std::regex_match(header, std::regex("# \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d .*")))
        << header;
    // Compares the end of the header, since the time in front varies. The min keeps the
    // subtraction from wrapping: a header of 30 characters against a command of 50 gives 30 - 30 =
    // 0, so the comparison fails with both texts shown instead of substr throwing.
    EXPECT_EQ(header.substr(header.size() - std::min(header.size(), command.size())), command);
    EXPECT_EQ(rest.substr(header_end + 1), run_->out());
    // Two empty texts would also be equal, so this makes sure that the run got as far as the
    // console.
    EXPECT_NE(run_->out().find(kConsoleLine), std::string::npos) << run_->out();
}

// The last argument names each case after its link, as in LogRun.../usb_bulk. gtest accepts only
// letters, digits and underscores there, and each name must be unique, so a new Link needs a name
// of that kind in link_name.
INSTANTIATE_TEST_SUITE_P(EndToEnd, LogRun,
                         ::testing::Values(Link::serial, Link::usb_bulk, Link::hid),
                         [](const auto &param) { return std::string(link_name(param.param)); });

// ---- -log-time ----

class LogTimeRun : public RunWithOptions, public ::testing::WithParamInterface<Link> {};

// Each line of the log (the header aside) carries one stamp, in order; without the stamps
// the log is standard output, and standard output is that of a run without -log-time.
TEST_P(LogTimeRun, StampsEachLogLineOnceAndLeavesStandardOutputAlone) {
    if (skip_without_usb(GetParam()))
        GTEST_SKIP() << "this corvell-sim has no USB emulation";
    const LinkSetup setup = link_setup(GetParam(), dir());
    ASSERT_NO_FATAL_FAILURE(prepare(setup));
    ASSERT_NO_FATAL_FAILURE(start(
        setup.sim_args, with(setup.corvell_args, {"-log", "plain.log", "-until", kBannerEnd})));
    ASSERT_EQ(run_->wait_exit(kRunTimeoutMs), 0) << run_->err() << corvell_err();
    // A copy, not a reference: the second start() replaces run_ and destroys the first process
    // object together with its output.
    const std::string plain_out = run_->out();
    ASSERT_NO_FATAL_FAILURE(
        start(setup.sim_args,
              with(setup.corvell_args, {"-log", "timed.log", "-log-time", "-until", kBannerEnd})));
    ASSERT_EQ(run_->wait_exit(kRunTimeoutMs), 0) << run_->err() << corvell_err();
    // The two runs differ only in the log's name and in -log-time, neither of which may show on
    // standard output.
    EXPECT_EQ(run_->out(), plain_out);

    const std::string log = read_file(scratch_.file("timed.log"));
    const size_t header_end = log.find('\n');
    ASSERT_NE(header_end, std::string::npos) << log;
    EXPECT_EQ(log.compare(0, 2, "# "), 0) << "the header line is not stamped: " << log;
    // A stamp is "[", the seconds padded with spaces on the left, a dot, three digits of
    // milliseconds, "]" and one space. The length check below fixes the seconds field at five
    // places: "[    1.234] " is 1 + 5 + 1 + 3 + 2 = 12 characters.
    const std::regex stamp("^\\[ *(\\d+)\\.(\\d{3})\\] ");
    std::string unstamped;
    // Below any stamp, so that a first line at 0 ms passes.
    long long last_ms = -1;
    int lines = 0;
    // Goes line by line from just after the header; at moves on at the bottom of the body. end is
    // one past the newline, so each piece keeps its newline and the pieces joined again give the
    // exact text. A last line without a newline runs to the end of the log.
    for (size_t at = header_end + 1; at < log.size();) {
        size_t end = log.find('\n', at);
        end = end == std::string::npos ? log.size() : end + 1;
        const std::string line = log.substr(at, end - at);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, stamp)) << "line without its stamp: " << line;
        ASSERT_EQ(m.length(0), 12) << line;
        // "[    1.234] " gives 1 * 1000 + 234 = 1234.
        const long long ms = std::stoll(m[1]) * 1000 + std::stoll(m[2]);
        // Equal stamps are allowed, as several lines can come within one millisecond; only going
        // back is an error.
        EXPECT_GE(ms, last_ms) << line;
        last_ms = ms;
        // Drops just the stamp at the front. A second stamp on the same line would stay in the
        // text and break the comparison with plain_out.
        unstamped += line.substr(static_cast<size_t>(m.length(0)));
        ++lines;
        at = end;
    }
    EXPECT_EQ(unstamped, plain_out);
    // Keeps the loop's checks from passing on a log with hardly any lines in it.
    EXPECT_GE(lines, 5);
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, LogTimeRun, ::testing::Values(Link::serial, Link::usb_bulk),
                         [](const auto &param) { return std::string(link_name(param.param)); });

// The folder "nofolder" does not exist, so opening the log fails with the system's own reason on
// the second line. There is no -until here: the run has to end by itself before any console, and
// one that went on would fail the status check.
TEST_F(RunWithOptions, LogThatCannotBeOpenedEndsTheRunBeforeTheLink) {
    const LinkSetup setup = link_setup(Link::serial, dir());
    ASSERT_NO_FATAL_FAILURE(prepare(setup));
    ASSERT_NO_FATAL_FAILURE(
        start(setup.sim_args, with(setup.corvell_args, {"-log", "nofolder/run.log"})));
    EXPECT_EQ(run_->wait_exit(kRunTimeoutMs), 255);
    EXPECT_EQ(run_->out(),
              "Open the log file nofolder/run.log failed.\nNo such file or directory\n");
    // The simulator's record is the evidence that the link was not used: the board saw neither a
    // command nor a byte it did not expect.
    const BoardRun board = board_run();
    EXPECT_TRUE(board.record.commands.empty());
    EXPECT_TRUE(board.record.unexpected.empty());
}

// ---- -com with a device path ----

TEST_F(RunWithOptions, ComOpensTheSerialDevicePathItself) {
    // corvell is started through a shell here, since the pseudo-terminal's path is known only once
    // the simulator has made it. The shell reads the COM7 link, notes the path in "pty", removes
    // CORVELL_PORT_DIR and then becomes corvell through exec, so that the exit status is corvell's
    // own.
    const LinkSetup setup = link_setup(Link::serial, dir());
    ASSERT_NO_FATAL_FAILURE(prepare(setup));
    // The pseudo-terminal's own path, and no port folder to fall back on.
    const std::string wrapper =
        "p=$(readlink \"$CORVELL_PORT_DIR/COM7\"); echo \"$p\" > '" + scratch_.file("pty") +
        "'; unset CORVELL_PORT_DIR; exec \"$0\" -t kelb -df ddr.inc -com \"$p\" -until '" +
        kBannerEnd + "' 2>'" + scratch_.file("corvell.err") + "'";
    // Builds by hand what start() would, because the program after "--" is /bin/sh. The argument
    // after the script text becomes the shell's $0, which is how the script gets corvell's path.
    std::vector<std::string> args = setup.sim_args;
    args.insert(args.end(), {"--record", scratch_.file("record.txt"), "--", "/bin/sh", "-c",
                             wrapper, CORVELL_BINARY});
    run_ = std::make_unique<LiveProcess>(CORVELL_SIM_BINARY, args, dir());
    ASSERT_EQ(run_->wait_exit(kRunTimeoutMs), 0) << run_->err() << corvell_err();
    std::string pty = read_file(scratch_.file("pty"));
    // pop_back on an empty string is undefined, so this must come first. The character removed is
    // the newline that echo adds.
    ASSERT_FALSE(pty.empty());
    pty.pop_back();
    // Also catches a readlink that found nothing: the file then holds just the newline, and pty is
    // empty by now.
    ASSERT_EQ(pty.rfind("/dev/", 0), 0u) << pty;
    const std::vector<std::string> lines = lines_of(run_->out(), LineFeed::dropped);
    ASSERT_GE(lines.size(), 2u);
    // The path appears as it was given, not as a COM name.
    EXPECT_EQ(lines[0], "Open " + pty + " OK.");
    EXPECT_EQ(lines[1], "TAV_TYPE: DEVELOP");
    EXPECT_NE(run_->out().find(kConsoleLine), std::string::npos);
    EXPECT_TRUE(board_run().record.started);
}

TEST_F(RunWithOptions, ComPathThatIsNoPortFailsNamingIt) {
    const LinkSetup setup = link_setup(Link::serial, dir());
    ASSERT_NO_FATAL_FAILURE(prepare(setup));
    // A file that can be opened but is no terminal, so the failure comes from the check on the
    // kind of file and not from a missing path.
    ASSERT_TRUE(write_file(scratch_.file("plain.txt"), "not a terminal"));
    // The arguments are written out rather than taken from the setup, whose -com value is 7. The
    // simulator still offers COM7, which must not be used in place of the path.
    ASSERT_NO_FATAL_FAILURE(start(
        setup.sim_args, {"-t", "kelb", "-df", "ddr.inc", "-com", scratch_.file("plain.txt")}));
    EXPECT_EQ(run_->wait_exit(kRunTimeoutMs), 255);
    const std::string path = scratch_.file("plain.txt");
    EXPECT_EQ(run_->out(), "OpenUART:open " + path + " failed.\nOpen " + path + " failed!\n" +
                               path + ": not a terminal, so not a serial port.\n");
}

// ---- -list ----

TEST_F(RunWithOptions, ListShowsASerialBoardAndTwoUsbBoards) {
    if (!sim_has_usb())
        GTEST_SKIP() << "this corvell-sim has no USB emulation";
    // A folder apart from the scratch files, holding just the serial board's port. Two simulators
    // run side by side: one keeps the serial board alive, the other has the USB boards and runs
    // corvell -list with this folder in its environment.
    const std::string ports = scratch_.file("ports");
    ASSERT_EQ(mkdir(ports.c_str(), 0700), 0);
    // A serial board that waits until it is stopped, and two USB boards running -list.
    LiveProcess serial(CORVELL_SIM_BINARY,
                       {"--target", "kela", "--port", "COM12", "--port-dir", ports}, dir());
    struct stat st {};
    // Up to 15000 / 20 = 750 tries, 20 ms apart, so 15 seconds in all. lstat looks at the link
    // itself, so the wait ends as soon as the entry exists, whatever it points to.
    for (int i = 0; i < kEchoTimeoutMs / 20 && lstat((ports + "/COM12").c_str(), &st) != 0; ++i) {
        usleep(20000);
    }
    // The loop ends both on success and when its tries run out; asking once more tells the two
    // apart.
    ASSERT_EQ(lstat((ports + "/COM12").c_str(), &st), 0) << "the serial board did not appear";
    // CORVELL_PORT_DIR leads -list to the other simulator's port. XDG_CONFIG_HOME points into the
    // scratch folder so that an ids.conf of the user running the tests cannot change the
    // identifiers shown.
    LiveProcess list(CORVELL_SIM_BINARY,
                     {"--usb", "--target", "kelb", "--boards", "2", "--", CORVELL_BINARY, "-list"},
                     dir(), {"CORVELL_PORT_DIR=" + ports, "XDG_CONFIG_HOME=" + dir()});
    ASSERT_EQ(list.wait_exit(kRunTimeoutMs), 0) << list.err();
    const std::vector<std::string> lines = lines_of(list.out(), LineFeed::dropped);
    // At least five lines, of which the first five are checked; further ports may follow. The
    // pseudo-terminal's number differs from run to run, which is why the last of them is matched
    // by a pattern.
    ASSERT_GE(lines.size(), 5u) << list.out();
    EXPECT_EQ(lines[0], "USB boards:");
    EXPECT_EQ(lines[1], "  1-1          c0e1:0113  kelb");
    EXPECT_EQ(lines[2], "  1-2          c0e1:0113  kelb");
    EXPECT_EQ(lines[3], "Serial ports:");
    EXPECT_TRUE(std::regex_match(
        lines[4],
        std::regex("  -com 12 +" + ports + "/COM12  -> /dev/\\S+ \\(CORVELL_PORT_DIR\\)")))
        << lines[4];
}

// ---- two boards of one kind ----

struct TwoBoardsCase {
    const char *name;
    const char *sim_target;
    const char *image_name;
    std::vector<std::string> link_args;    // corvell's target and link
    // nodes[k - 1] belongs to the board at bus path 1-k. The scripts must differ, or a run that
    // reached the wrong board would go unnoticed.
    std::vector<std::vector<Node>> nodes;  // each board's script
};

// gtest finds this function through the type's namespace and shows the case's name in its
// messages; otherwise it would print the object's raw bytes.
void PrintTo(const TwoBoardsCase &c, std::ostream *os) {
    *os << c.name;
}

class TwoBoardsRun : public RunWithOptions, public ::testing::WithParamInterface<TwoBoardsCase> {};

// One shell starts both corvell runs in the background on the same emulated bus, waits for each
// and folds their results into one exit status. The outputs and the two board records then show
// whether each run reached its own board.
TEST_P(TwoBoardsRun, TwoBoardsOfOneKindAreBroughtUpAtOnceEachByItsPath) {
    const TwoBoardsCase &c = GetParam();
    if (!sim_has_usb())
        GTEST_SKIP() << "this corvell-sim has no USB emulation";
    // A prefix test: "kelv2" gives true, "kelb" false. It decides below how the script's effect on
    // the board is checked.
    const bool hid = std::string(c.sim_target).rfind("kelv", 0) == 0;
    // Written directly rather than through prepare(), which would put one shared ddr.inc in place.
    const std::vector<uint8_t> image = write_sample_image(c.sim_target, c.image_name);
    ASSERT_FALSE(image.empty());
    // A script of its own for each board, so that each console shows whose it is. The run
    // for the board at 1-2 starts first.
    std::string both;
    for (const size_t k : {size_t{2}, size_t{1}}) {
        const std::string n = std::to_string(k);
        ASSERT_TRUE(write_file(scratch_.file("ddr" + n + ".inc"), script_text(c.nodes[k - 1])));
        // "$0" is corvell's path, handed over after the script text at the start of the simulator.
        // Each argument is put in single quotes so that the -until text stays one word.
        both += "\"$0\"";
        for (const std::string &a : with(c.link_args, {"-df", "ddr" + n + ".inc", "-usb-path",
                                                       "1-" + n, "-until", kBannerEnd})) {
            both += " '" + a + "'";
        }
        // The emulated bus tells each program of a board's return through a socket named
        // after the program's descriptor number: the second run holds three descriptors
        // more, so that its socket does not replace the first run's.
        both += " > out" + n + ".txt 2> err" + n + ".txt" +
                (k == 1 ? " 7</dev/null 8</dev/null 9</dev/null" : "") + " & ";
    }
    // Job %1 is the run for board 2, as that one was started first. The "&& ... || ..." form keeps
    // each status whatever it is. Both fit into one number: status 1 for board 1 and 2 for board 2
    // give 1 * 16 + 2 = 18, and 0 means that both succeeded.
    both += "wait %1 && s2=0 || s2=$?; wait %2 && s1=0 || s1=$?; exit $((s1 * 16 + s2))";
    LiveProcess run(CORVELL_SIM_BINARY,
                    {"--usb", "--target", c.sim_target, "--boards", "2", "--record",
                     scratch_.file("record"), "--", "/bin/sh", "-c", both, CORVELL_BINARY},
                    dir());
    ASSERT_EQ(run.wait_exit(kRunTimeoutMs), 0)
        << run.err() << run.out() << read_file(scratch_.file("out1.txt"))
        << read_file(scratch_.file("err1.txt")) << read_file(scratch_.file("out2.txt"))
        << read_file(scratch_.file("err2.txt"));
    // Both runs have ended by now, so the files are complete. The simulator adds the board's
    // number to the record name when it has two boards: "record.1" and "record.2".
    for (size_t k = 1; k <= 2; ++k) {
        SCOPED_TRACE("board " + std::to_string(k));
        const std::string out = read_file(scratch_.file("out" + std::to_string(k) + ".txt"));
        const std::string banner =
            hid ? sim_banner(c.sim_target, KELV_LOAD_ADDRESS, c.nodes[k - 1], -1)
                : sim_banner(c.sim_target, 0xF8006000, c.nodes[k - 1], 1);
        // The banner has to follow the console line directly. It is built from this board's own
        // nodes, so the other board's banner does not match.
        EXPECT_NE(out.find(kConsoleLine + banner.substr(0, banner.size() - 1)), std::string::npos)
            << out;
        BoardRun board;
        ASSERT_TRUE(sim::read_record_file(scratch_.file("record." + std::to_string(k)), &board));
        EXPECT_TRUE(board.record.greeted);
        // Plugged in once at the start and once more when the started image came back on the bus.
        EXPECT_EQ(board.plugs, 2);
        // The script takes effect in two ways. On a HID board each node arrives as a register
        // write, in the script's order, and the image is sent unchanged. On a kelb the nodes are
        // put into the image itself, so the file received must equal the patched image.
        if (hid) {
            std::vector<std::pair<uint32_t, uint32_t>> writes;
            for (const Node &n : c.nodes[k - 1])
                writes.emplace_back(n.address, n.value);
            EXPECT_EQ(board.record.register_writes, writes);
            EXPECT_EQ(board.record.file, image);
        } else {
            EXPECT_EQ(board.record.file,
                      patched_image(OlderKind::kelb, image, c.nodes[k - 1], true));
        }
    }
}

// In both cases the second board's script has one node more than the first's and other addresses,
// so swapped boards would show up in the banner as well as in the records.
INSTANTIATE_TEST_SUITE_P(
    EndToEnd, TwoBoardsRun,
    ::testing::Values(TwoBoardsCase{"KelbUsbBulk",
                                    "kelb",
                                    "boot--info-test-kelb.bin",
                                    {"-t", "kelb", "-usb"},
                                    {{{0x53FD4000, 0x11111111}},
                                     {{0x63FD9010, 0x22222222}, {0x53F80000, 0x2}}}},
                      TwoBoardsCase{"Kelv2Hid",
                                    "kelv2",
                                    "boot--info-test-kelv2.bin",
                                    {"-t", "kelv"},
                                    {{{0x020E0000, 0x00000001}},
                                     {{0x021B0000, 0xC3190000}, {0x020C4004, 0xFF}}}}),
    [](const auto &param) { return std::string(param.param.name); });

// The simulator is started with a single board, which leaves path 1-2 empty. The board that is
// there must not be taken instead, and the message must say that the path narrowed the search.
TEST_F(RunWithOptions, UsbPathWithNoBoardThereFailsNamingThePath) {
    if (!sim_has_usb())
        GTEST_SKIP() << "this corvell-sim has no USB emulation";
    const LinkSetup setup = link_setup(Link::hid, dir());
    ASSERT_NO_FATAL_FAILURE(prepare(setup));
    ASSERT_NO_FATAL_FAILURE(start(setup.sim_args, with(setup.corvell_args, {"-usb-path", "1-2"})));
    EXPECT_EQ(run_->wait_exit(kRunTimeoutMs), 255);
    EXPECT_EQ(run_->out(),
              "Open KELV device failed! Please make sure board connected and in serial download "
              "mode.\nNo HID device c0e1:0141, c0e1:0142, c0e1:0143 or c0e1:0144 is present.\n"
              "Only the USB device at bus path 1-2 was considered (see corvell -list).\n");
    EXPECT_TRUE(board_run().record.commands.empty());
}

// ---- console endings ----

struct EndingCase {
    const char *name;
    Link link;
    std::vector<std::string> options;
    std::string first_keys;   // typed, then waited for in the echo
    std::string second_keys;  // complete the watched text in a later read
    // 0 when the -until text was seen, 1 for the -fail-on text, 2 when the time ran out.
    int status;
    std::string end_line;     // the line after the board's output that names the watch
    // Last and with a default, so that the cases that leave it out keep standard input open.
    bool input_ends = false;  // standard input ends once the console runs
};

void PrintTo(const EndingCase &c, std::ostream *os) {
    *os << c.name;
}

class EndingRun : public RunWithOptions, public ::testing::WithParamInterface<EndingCase> {};

// Waits for the banner, types the watched text in two parts, and checks the exit status and the
// very end of the output. A case without keys goes straight to waiting for the limit.
TEST_P(EndingRun, EndsTheConsoleWithItsStatusAndALineNamingTheWatch) {
    const EndingCase &c = GetParam();
    if (skip_without_usb(c.link))
        GTEST_SKIP() << "this corvell-sim has no USB emulation";
    const LinkSetup setup = link_setup(c.link, dir());
    ASSERT_NO_FATAL_FAILURE(prepare(setup));
    ASSERT_NO_FATAL_FAILURE(start(setup.sim_args, with(setup.corvell_args, c.options)));
    // Nothing is typed before the image's text is complete; the echo is looked for right after it,
    // so an earlier key would spoil the order.
    ASSERT_TRUE(run_->wait_stdout(
        [](const std::string &out) { return out.find(kBannerEnd) != std::string::npos; },
        kRunTimeoutMs))
        << run_->err();
    std::string expected_tail;
    if (c.input_ends) {
        // No key can come any more; the console still runs until what it watches for.
        run_->close_input();
    }
    if (!c.first_keys.empty()) {
        ASSERT_TRUE(run_->send(c.first_keys));
        // In the first case this is the banner's end, a newline and "xDO". Waiting for that echo
        // before sending "NE" is what makes the watched text arrive in two reads; sent together,
        // the parts could come in one.
        const std::string echoed = std::string(kBannerEnd) + "\n" + c.first_keys;
        ASSERT_TRUE(run_->wait_stdout(
            [&](const std::string &out) { return out.find(echoed) != std::string::npos; },
            kEchoTimeoutMs));
        // The text is not complete yet: the console still runs.
        EXPECT_EQ(run_->wait_exit(300), -1);
        ASSERT_TRUE(run_->send(c.second_keys));
        expected_tail = echoed + c.second_keys;
    } else {
        // With no keys the banner's own newline is the last output, so the end line follows it
        // without another newline.
        expected_tail = std::string(kBannerEnd) + "\n";
    }
    // Only the watched text or the limit can end the console.
    EXPECT_EQ(run_->wait_exit(kRunTimeoutMs), c.status) << corvell_err();
    // The echoed keys end mid-line: the watch's line still stands alone.
    expected_tail += (expected_tail.back() == '\n' ? "" : "\n") + c.end_line;
    const std::string &out = run_->out();
    // Fatal, because the subtraction in the next line would wrap around on an output shorter than
    // the expected end.
    ASSERT_GE(out.size(), expected_tail.size());
    EXPECT_EQ(out.substr(out.size() - expected_tail.size()), expected_tail);
    // Every typed key must have reached the board, those that completed the text included: 3 + 2 =
    // 5 in the first case, 0 in the timeout case.
    EXPECT_EQ(board_run().record.console_keys.size(), c.first_keys.size() + c.second_keys.size());
}

// The x in front of "DO" shows that the text is found in the middle of a line. Where both options
// are given, the status and the end line must belong to the text that was seen. The timeout case
// also ends standard input, which must not end the console early.
INSTANTIATE_TEST_SUITE_P(EndToEnd, EndingRun,
                         ::testing::Values(EndingCase{"UntilOverSerial",
                                                      Link::serial,
                                                      {"-until", "DONE", "-fail-on", "FAIL"},
                                                      "xDO",
                                                      "NE",
                                                      0,
                                                      "Ended by -until: \"DONE\" was seen.\n"},
                                           EndingCase{"FailOnOverHid",
                                                      Link::hid,
                                                      {"-until", "DONE", "-fail-on", "FAIL"},
                                                      "FA",
                                                      "IL",
                                                      1,
                                                      "Ended by -fail-on: \"FAIL\" was seen.\n"},
                                           EndingCase{"FailOnOverUsbBulk",
                                                      Link::usb_bulk,
                                                      {"-fail-on", "FAIL"},
                                                      "FA",
                                                      "IL",
                                                      1,
                                                      "Ended by -fail-on: \"FAIL\" was seen.\n"},
                                           EndingCase{"TimeoutOverUsbBulk",
                                                      Link::usb_bulk,
                                                      {"-until", "DONE", "-timeout", "5"},
                                                      "",
                                                      "",
                                                      2,
                                                      "Ended by -timeout: 5 s passed.\n",
                                                      true}),
                         [](const auto &param) { return std::string(param.param.name); });

// ---- -load-only ----

const char *const kLoadedLine =
    "The image has started: -load-only leaves its console to another program.\n";

class LoadOnlyRun : public RunWithOptions, public ::testing::WithParamInterface<Link> {};

// The run ends once the image has started (over USB, after the reconnect and the greeting)
// with 0 and the line saying so, and no console: no console line, no key taken.
TEST_P(LoadOnlyRun, EndsWithZeroOnceTheImageHasStartedWithoutTheConsole) {
    if (skip_without_usb(GetParam()))
        GTEST_SKIP() << "this corvell-sim has no USB emulation";
    const LinkSetup setup = link_setup(GetParam(), dir());
    ASSERT_NO_FATAL_FAILURE(prepare(setup));
    ASSERT_NO_FATAL_FAILURE(start(setup.sim_args, with(setup.corvell_args, {"-load-only"})));
    // Nothing else in the arguments could end the run, so a console opened by mistake would last
    // until the limit and fail here.
    EXPECT_EQ(run_->wait_exit(kRunTimeoutMs), 0) << run_->err() << corvell_err();
    const std::string &out = run_->out();
    EXPECT_EQ(out.find(kConsoleLine), std::string::npos) << out;
    ASSERT_GE(out.size(), std::string(kLoadedLine).size());
    EXPECT_EQ(out.substr(out.size() - std::string(kLoadedLine).size()), kLoadedLine) << out;
    const BoardRun board = board_run();
    EXPECT_TRUE(board.record.started);
    // Only the USB links greet the started image; on the serial link the record must show no
    // greeting.
    EXPECT_EQ(board.record.greeted, GetParam() != Link::serial);
    EXPECT_TRUE(board.record.console_keys.empty());
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, LoadOnlyRun,
                         ::testing::Values(Link::serial, Link::usb_bulk, Link::hid),
                         [](const auto &param) { return std::string(link_name(param.param)); });

// A start the ROM did not acknowledge: the console would still take its chance, -load-only
// cannot tell another program the image runs.
TEST_F(RunWithOptions, LoadOnlyFailsWhenTheStartIsNotAcknowledged) {
    // Not const, unlike in the other tests: the simulator's arguments get a behaviour added after
    // prepare() has used the setup.
    LinkSetup setup = link_setup(Link::serial, dir());
    ASSERT_NO_FATAL_FAILURE(prepare(setup));
    setup.sim_args.insert(setup.sim_args.end(), {"--behaviour", "no-start-ack"});
    ASSERT_NO_FATAL_FAILURE(start(setup.sim_args, with(setup.corvell_args, {"-load-only"})));
    EXPECT_EQ(run_->wait_exit(kRunTimeoutMs), 255) << run_->err() << corvell_err();
    const std::vector<std::string> lines = lines_of(run_->out(), LineFeed::dropped);
    ASSERT_FALSE(lines.empty());
    // Only the beginning is compared, as the value after "0x" is not this test's concern. The
    // check above makes sure that there is a last line to look at.
    EXPECT_EQ(lines.back().rfind("rom_exec: reading ERROR ack failed 0x", 0), 0u) << run_->out();
    EXPECT_EQ(run_->out().find(kLoadedLine), std::string::npos);
}

// After -load-only the serial port is free: another program opens it and talks to the
// started image, which answers a key with its echo.
TEST_F(RunWithOptions, LoadOnlyLeavesTheSerialPortToAnotherProgram) {
    const LinkSetup setup = link_setup(Link::serial, dir());
    ASSERT_NO_FATAL_FAILURE(prepare(setup));
    // One shell plays both programs in turn, so the port is opened again only after corvell has
    // ended. "exit 9" marks a failure of corvell itself, apart from one of the steps after it.
    std::string command = "\"$0\"";
    for (const std::string &a : with(setup.corvell_args, {"-load-only"}))
        command += " '" + a + "'";
    // The port opened by the second program, which types a key and reads what comes.
    command +=
        " > out.txt 2> corvell.err || exit 9; exec 3<> \"$CORVELL_PORT_DIR/COM7\" && "
        "stty -F \"$CORVELL_PORT_DIR/COM7\" raw -echo && printf q >&3 && "
        "{ timeout 3 cat <&3 > echo.txt; true; }";
    // stty turns off the terminal's own echo, so a q in echo.txt can only come from the image. cat
    // would read on for ever and is stopped after 3 seconds; the "true" after it hides the status
    // that timeout gives for that.
    std::vector<std::string> args = setup.sim_args;
    args.insert(args.end(), {"--record", scratch_.file("record.txt"), "--", "/bin/sh", "-c",
                             command, CORVELL_BINARY});
    run_ = std::make_unique<LiveProcess>(CORVELL_SIM_BINARY, args, dir());
    ASSERT_EQ(run_->wait_exit(kRunTimeoutMs), 0) << run_->err() << corvell_err();
    EXPECT_NE(read_file(scratch_.file("echo.txt")).find('q'), std::string::npos)
        << read_file(scratch_.file("echo.txt"));
    // Exactly one key: nothing left over from corvell's run may reach the image as input.
    EXPECT_EQ(board_run().record.console_keys, std::vector<uint8_t>{'q'});
}

// ---- -variant and -check-files ----

// The board on the bus is a kelv3: -variant kelv2 does not take it, and says so; -variant
// kelv3 brings it up.
TEST_F(RunWithOptions, VariantLimitsTheHidSearchToThatVariant) {
    if (!sim_has_usb())
        GTEST_SKIP() << "this corvell-sim has no USB emulation";
    const LinkSetup setup = link_setup(Link::hid, dir());
    ASSERT_NO_FATAL_FAILURE(prepare(setup));
    // The kelv3 board stays on the bus during this search, so the failure shows that it was passed
    // over and not that the bus was empty.
    ASSERT_NO_FATAL_FAILURE(start(setup.sim_args, with(setup.corvell_args, {"-variant", "kelv2"})));
    EXPECT_EQ(run_->wait_exit(kRunTimeoutMs), 255);
    EXPECT_EQ(run_->out(),
              "Open KELV device failed! Please make sure board connected and in serial download "
              "mode.\nNo HID device c0e1:0142 is present.\n"
              "Only the kelv2 variant was looked for (-variant).\n");
    // Must be read before the second start(), which writes its record to the same file.
    EXPECT_TRUE(board_run().record.commands.empty());

    ASSERT_NO_FATAL_FAILURE(start(
        setup.sim_args, with(setup.corvell_args, {"-variant", "kelv3", "-until", kBannerEnd})));
    EXPECT_EQ(run_->wait_exit(kRunTimeoutMs), 0) << run_->err() << corvell_err();
    // A prefix test: the first thing printed names the variant that was opened.
    EXPECT_EQ(run_->out().rfind("KELV3 opened.", 0), 0u) << run_->out();
}

struct CheckFilesCase {
    const char *name;
    std::vector<std::string> args;  // "-df ddr.inc" added
    std::string script;             // the script's text; empty: the sample's
    int status;
    // "DIR" in it is replaced by the scratch folder's path, which is not known when the cases are
    // set up.
    std::string last_line;
};

void PrintTo(const CheckFilesCase &c, std::ostream *os) {
    *os << c.name;
}

class CheckFilesRun : public RunWithOptions,
                      public ::testing::WithParamInterface<CheckFilesCase> {};

// No board anywhere: the files alone decide, and the variant's own limits count.
TEST_P(CheckFilesRun, ChecksTheFilesWithoutALink) {
    const CheckFilesCase &c = GetParam();
    // The images of kelb and kelv2 are put in the folder, and on purpose none for kelv3: the case
    // that expects a missing image depends on that.
    ASSERT_FALSE(write_sample_image("kelb", "boot--info-test-kelb.bin").empty());
    ASSERT_FALSE(write_sample_image("kelv2", "boot--info-test-kelv2.bin").empty());
    ASSERT_TRUE(write_file(scratch_.file("ddr.inc"),
                           c.script.empty() ? read_file(scratch_.file("kelb_ddr.inc")) : c.script));
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-df", "ddr.inc", "-check-files"});
    // corvell is started directly, without the simulator around it. The cases with "-com 7"
    // succeed or fail on the files alone, although no such port has been set up.
    LiveProcess run(CORVELL_BINARY, args, dir());
    EXPECT_EQ(run.wait_exit(kRunTimeoutMs), c.status) << run.out();
    const std::vector<std::string> lines = lines_of(run.out(), LineFeed::dropped);
    ASSERT_FALSE(lines.empty());
    // DIR stands for the scratch folder the run was started in.
    std::string last_line = c.last_line;
    // Replaces the first "DIR" only; a case without it is compared as it stands.
    if (const size_t at = last_line.find("DIR"); at != std::string::npos) {
        last_line.replace(at, 3, dir());
    }
    EXPECT_EQ(lines.back(), last_line) << run.out();
}

const char *const kFilesGood = "The ddr init file and the image can be loaded.";

// The good scripts have the form "setmem /32 address = value"; the bad one lacks the width and the
// equals sign. The last two cases give the same script to two variants, so the image decides
// between them.
INSTANTIATE_TEST_SUITE_P(
    EndToEnd, CheckFilesRun,
    ::testing::Values(
        CheckFilesCase{"GoodKelb", {"-t", "kelb", "-com", "7"}, "", 0, kFilesGood},
        CheckFilesCase{"BadScript",
                       {"-t", "kelb", "-com", "7"},
                       "setmem 0x1 0x2\n",
                       255,
                       "The ddr init file has some syntax error."},
        CheckFilesCase{"MissingImage",
                       {"-t", "kelb", "-com", "7", "-image", "none.bin"},
                       "",
                       255,
                       "none.bin: not found."},
        CheckFilesCase{"GoodKelv2",
                       {"-t", "kelv", "-variant", "kelv2", "-image", "boot--info-test-kelv2.bin"},
                       "setmem /32 0x020E0000 = 0x1\n",
                       0,
                       kFilesGood},
        // Without -image, the variant's own image by its fixed name: only kelv2's is here.
        CheckFilesCase{"Kelv3ImageAbsent",
                       {"-t", "kelv", "-variant", "kelv3"},
                       "setmem /32 0x020E0000 = 0x1\n",
                       255,
                       "It is looked for in the current folder, DIR; give its path with -image."}),
    [](const auto &param) { return std::string(param.param.name); });

// ---- identifier overrides ----

struct IdCase {
    const char *name;
    Link link;
    // The first two entries must be "--ids" and a pair written as 0x and four digits on both
    // sides, in lower case: the test cuts the digits out of the second entry by position.
    std::vector<std::string> sim_ids;  // corvell-sim's identifier options
    std::string env_entries;           // CORVELL_IDS, when not empty
    std::string file_text;             // the user's ids.conf, when not empty
};

void PrintTo(const IdCase &c, std::ostream *os) {
    *os << c.name;
}

class IdRun : public RunWithOptions, public ::testing::WithParamInterface<IdCase> {};

// The simulated board gets other identifiers, and corvell is told of them through the environment
// or the user's file. The run must then reach the console, and the udev rule must name the same
// pair.
TEST_P(IdRun, OverrideFindsABoardWithThoseIds) {
    const IdCase &c = GetParam();
    if (!sim_has_usb())
        GTEST_SKIP() << "this corvell-sim has no USB emulation";
    LinkSetup setup = link_setup(c.link, dir());
    ASSERT_NO_FATAL_FAILURE(prepare(setup));
    // Set even when the case writes no file, so that the settings of the user running the tests
    // stay out of it.
    std::vector<std::string> env = {"XDG_CONFIG_HOME=" + scratch_.file("config")};
    if (!c.env_entries.empty())
        env.push_back("CORVELL_IDS=" + c.env_entries);
    if (!c.file_text.empty()) {
        // mkdir makes one level at a time, so the outer folder comes first.
        ASSERT_EQ(mkdir(scratch_.file("config").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(scratch_.file("config/corvell").c_str(), 0700), 0);
        ASSERT_TRUE(write_file(scratch_.file("config/corvell/ids.conf"), c.file_text));
    }
    std::vector<std::string> sim_args = setup.sim_args;
    sim_args.insert(sim_args.end(), c.sim_ids.begin(), c.sim_ids.end());
    sim_args.insert(sim_args.end(), {"--record", scratch_.file("record.txt")});
    // Started here rather than through start(), which has no way to pass an environment.
    LiveProcess run(CORVELL_SIM_BINARY,
                    sim_command(sim_args, with(setup.corvell_args, {"-until", kBannerEnd}),
                                scratch_.file("corvell.err")),
                    dir(), env);
    ASSERT_EQ(run.wait_exit(kRunTimeoutMs), 0) << run.err() << run.out();
    EXPECT_NE(run.out().find(kConsoleLine), std::string::npos) << run.out();
    BoardRun board;
    ASSERT_TRUE(sim::read_record_file(scratch_.file("record.txt"), &board));
    EXPECT_TRUE(board.record.greeted);

    // The udev rule names the identifiers in force.
    LiveProcess rule(CORVELL_BINARY, {"-udev-rule"}, dir(), env);
    ASSERT_EQ(rule.wait_exit(kEchoTimeoutMs), 0);
    // In "0x1234:0x0056" the vendor's digits begin at 2 and the product's at 9, giving 1234 and
    // 0056. The rule must have four lower-case digits each, as udev compares them as text with
    // what the kernel shows.
    const std::string &vid_pid = c.sim_ids[1];
    const std::string match = "ATTR{idVendor}==\"" + vid_pid.substr(2, 4) +
                              "\", ATTR{idProduct}==\"" + vid_pid.substr(9, 4) + "\"";
    EXPECT_NE(rule.out().find(match), std::string::npos) << rule.out();
}

// Entries are separated by ";" in the environment and by line ends in the file. The file case also
// has a comment on a line of its own and one after an entry, and writes 0x5A where the simulator
// was given 0x5a, so the case of the digits must not matter.
INSTANTIATE_TEST_SUITE_P(
    EndToEnd, IdRun,
    ::testing::Values(
        IdCase{"EnvironmentOverUsbBulk",
               Link::usb_bulk,
               {"--ids", "0x1234:0x0056", "--handshake", "0x01020304"},
               "kela 0x1234:0x0056; handshake 0x01020304",
               ""},
        IdCase{"FileOverHid",
               Link::hid,
               {"--ids", "0x4321:0x0abc", "--start-byte", "0x5a"},
               "",
               "# our board's ROM\nkelv3 0x4321:0x0abc\nstart-byte 0x5A  # after the start\n"},
        // The pair as -list shows it, without the prefixes.
        IdCase{"BarePairInTheEnvironmentOverUsbBulk",
               Link::usb_bulk,
               {"--ids", "0x1234:0x0056"},
               "kela 1234:0056",
               ""},
        IdCase{"BarePairInTheFileOverHid",
               Link::hid,
               {"--ids", "0x4321:0x0abc"},
               "",
               "kelv3 4321:0abc\n"}),
    [](const auto &param) { return std::string(param.param.name); });

// An override with a mistake must stop the run even on the serial link, which uses no USB
// identifiers. Both sources are tried: the message names the path and line for the file, and the
// entry's number for the environment.
TEST_F(RunWithOptions, MalformedOverrideEndsTheRunBeforeTheLinkNamingWhere) {
    const LinkSetup setup = link_setup(Link::serial, dir());
    ASSERT_NO_FATAL_FAILURE(prepare(setup));
    ASSERT_EQ(mkdir(scratch_.file("config").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(scratch_.file("config/corvell").c_str(), 0700), 0);
    const std::string file = scratch_.file("config/corvell/ids.conf");
    // The first line is good and the second has "-" in place of ":", so the message has to count
    // lines to arrive at 2.
    ASSERT_TRUE(write_file(file, "kelb 0x1234:0x0056\nkelb 0x1234-0x0056\n"));
    std::vector<std::string> sim_args = setup.sim_args;
    sim_args.insert(sim_args.end(), {"--record", scratch_.file("record.txt")});
    const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + scratch_.file("config")};
    LiveProcess run(CORVELL_SIM_BINARY,
                    sim_command(sim_args, setup.corvell_args, scratch_.file("corvell.err")), dir(),
                    env);
    EXPECT_EQ(run.wait_exit(kRunTimeoutMs), 255);
    EXPECT_EQ(run.out(), "Invalid USB identifier override.\n" + file +
                             " line 2: \"0x1234-0x0056\" is no vendor:product pair like "
                             "0x1234:0x0056\n");
    BoardRun board;
    ASSERT_TRUE(sim::read_record_file(scratch_.file("record.txt"), &board));
    EXPECT_TRUE(board.record.commands.empty());

    // The faulty file lies under "config", so with the scratch folder itself as XDG_CONFIG_HOME it
    // is not read and the environment alone is judged. The empty text between the two ";" counts
    // as entry 2, which makes "start-byte A5" entry 3. The one-digit pair before it is accepted,
    // but a start byte needs its 0x.
    LiveProcess env_run(CORVELL_BINARY, {"-udev-rule"}, dir(),
                        {"XDG_CONFIG_HOME=" + dir(), "CORVELL_IDS=kelb 0x1:0x2;;start-byte A5"});
    EXPECT_EQ(env_run.wait_exit(kEchoTimeoutMs), 255);
    EXPECT_EQ(env_run.out(),
              "Invalid USB identifier override.\nCORVELL_IDS entry 3: the start "
              "byte must be a hex number from 0x00 to 0xFF\n");
}

TEST_F(RunWithOptions, FailedSearchNamesTheOverriddenIdentifiers) {
    if (!sim_has_usb())
        GTEST_SKIP() << "this corvell-sim has no USB emulation";
    const LinkSetup setup = link_setup(Link::hid, dir());
    ASSERT_NO_FATAL_FAILURE(prepare(setup));
    std::vector<std::string> sim_args = setup.sim_args;
    sim_args.insert(sim_args.end(), {"--record", scratch_.file("record.txt")});
    // The board keeps the built-in identifiers; the run looks for others.
    LiveProcess run(CORVELL_SIM_BINARY,
                    sim_command(sim_args, setup.corvell_args, scratch_.file("corvell.err")), dir(),
                    {"XDG_CONFIG_HOME=" + dir(), "CORVELL_IDS=kelv3 0x4321:0x0abc"});
    EXPECT_EQ(run.wait_exit(kRunTimeoutMs), 255);
    // The override takes the place of kelv3's own identifier, third in the list, and the other
    // three stay. The board still has the built-in one, which is no longer looked for, so the
    // search finds nothing.
    EXPECT_EQ(run.out(),
              "Open KELV device failed! Please make sure board connected and in serial download "
              "mode.\nNo HID device c0e1:0141, c0e1:0142, 4321:0abc or c0e1:0144 is present.\n");
    BoardRun board;
    ASSERT_TRUE(sim::read_record_file(scratch_.file("record.txt"), &board));
    EXPECT_TRUE(board.record.commands.empty());
}

}  // namespace
}  // namespace e2e
