// The identifier files as load_usb_id_overrides reads them: the size limit at its edge, a
// link to a regular file, and the order of the sources.
#include "app/usb_id_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/process.h"
#include "target/usb_ids.h"

namespace {

// g_usb_ids and the environment belong to the whole process, so each test saves the identifiers,
// starts without CORVELL_IDS and puts both in order afterwards; otherwise one test's overrides
// would leak into the next.
class UsbIdFiles : public testing::Test {
  protected:
    void SetUp() override {
        saved_ = g_usb_ids;
        unsetenv("CORVELL_IDS");
    }
    void TearDown() override {
        g_usb_ids = saved_;
        unsetenv("CORVELL_IDS");
    }
    std::string file() { return scratch_.file("ids.conf"); }
    void write(const std::string &path, const std::string &text) {
        FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        // Sets the mode outright, so the umask of whoever runs the tests has no say in it.
        ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    }
    // Returns the loader's result and hands over what it printed. The capture must be ended before
    // the next one starts, so the result is held until the output has been fetched.
    int load(std::string *out) {
        testing::internal::CaptureStdout();
        // An absent first file, as the system's often is, then the one of the test.
        const int result = load_usb_id_overrides({scratch_.file("absent.conf"), "", file()});
        *out = testing::internal::GetCapturedStdout();
        return result;
    }

    testsupport::ScratchDir scratch_;
    USB_IDS saved_{};
};

TEST_F(UsbIdFiles, FileOfExactlyTheLimitIsReadOneByteMoreIsRefused) {
    const std::string entry = "kelb 0x1234:0x0056\n";
    // Pads with one long line of '#': the entry takes 19 bytes and the last newline 1, so a limit
    // of 65536 leaves 65516 for the padding.
    std::string text = entry + std::string(MAX_IDS_FILE_BYTES - entry.size() - 1, '#') + "\n";
    ASSERT_EQ(text.size(), MAX_IDS_FILE_BYTES);
    write(file(), text);
    std::string out;
    ASSERT_EQ(load(&out), 0) << out;
    EXPECT_EQ(g_usb_ids.kelb.vendor_id, 0x1234);

    write(file(), text + "#");
    // The first load set kelb to 0x1234; going back to the saved values lets the last check tell
    // whether the refused load touched them.
    g_usb_ids = saved_;
    EXPECT_EQ(load(&out), -1);
    EXPECT_EQ(out, "Invalid USB identifier override.\n" + file() +
                       ": longer than 65536 bytes; an identifier file holds a few lines\n");
    EXPECT_EQ(g_usb_ids.kelb.vendor_id, saved_.kelb.vendor_id) << "a refused file changed nothing";
}

TEST_F(UsbIdFiles, LinkToARegularFileIsReadAndTheEnvironmentWins) {
    // kelb stands in both sources with different numbers, kela in the file only. The result shows
    // that CORVELL_IDS replaces just the entry it names, and that the numbers are hexadecimal with
    // or without 0x.
    write(scratch_.file("real.conf"), "kela 1234:0056\nkelb 0x1111:0x0001\n");
    ASSERT_EQ(symlink(scratch_.file("real.conf").c_str(), file().c_str()), 0);
    setenv("CORVELL_IDS", "kelb 2222:0002", 1);
    std::string out;
    ASSERT_EQ(load(&out), 0) << out;
    EXPECT_EQ(out, "");
    EXPECT_EQ(g_usb_ids.kela.vendor_id, 0x1234);
    EXPECT_EQ(g_usb_ids.kela.product_id, 0x0056);
    EXPECT_EQ(g_usb_ids.kelb.vendor_id, 0x2222);
}

}  // namespace
