// The USB identifier override entries, their errors, and the identifiers in force.
#include "target/usb_ids.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each row pairs an override entry with the exact error text expected for it, and that text
// doubles as the verdict, since a row without one expects acceptance. Further down, whole texts of
// several entries are applied to a local USB_IDS, and the last test changes the global g_usb_ids
// to check the row lookups.
struct EntryCase {
    const char *entry;
    const char *error;  // empty when accepted
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// EntryCase; otherwise a failing row is shown as raw bytes.
void PrintTo(const EntryCase &c, std::ostream *os) {
    *os << '"' << c.entry << '"';
}

class IdEntries : public testing::TestWithParam<EntryCase> {};

TEST_P(IdEntries, AcceptedOrRefusedWithWhatIsWrong) {
    USB_IDS ids = default_usb_ids();
    std::string error;
    const bool ok = apply_usb_id_entry(GetParam().entry, &ids, &error);
    EXPECT_EQ(ok, std::string(GetParam().error).empty());
    // Checked for accepted rows too: applying a good entry must leave the message as it was.
    EXPECT_EQ(error, GetParam().error);
}

// The refusals sit just past a limit: five hex digits in a half, nine in the handshake word, 0x100
// for a byte. The sign in "+123" has its own row because strtoul-style parsing would let it
// through.
INSTANTIATE_TEST_SUITE_P(
    Table, IdEntries,
    testing::Values(
        EntryCase{"", ""}, EntryCase{"   # only a comment", ""},
        EntryCase{"kelb 0x1234:0x0056", ""}, EntryCase{"\tkelv4  0xABCD:0x00ef  # note", ""},
        EntryCase{"handshake 0x01020304", ""}, EntryCase{"start-byte 0x5a", ""},
        EntryCase{"kelb", "\"kelb\" takes one value"},
        EntryCase{"kelb 0x1234:0x0056 extra", "\"kelb\" takes one value"},
        EntryCase{"kelc 0x1234:0x0056",
                  "unknown name \"kelc\" (kelb, kela, kelv1 to kelv4, handshake or start-byte)"},
        // The pair as -list and lsusb show it, and each half in either form.
        EntryCase{"kela 1234:0056", ""}, EntryCase{"kela abcd:0x00EF", ""},
        EntryCase{"kela 0x1234:56", ""},
        EntryCase{"kela 12345:0056", "\"12345:0056\" is no vendor:product pair like 0x1234:0x0056"},
        EntryCase{"kela 1234:", "\"1234:\" is no vendor:product pair like 0x1234:0x0056"},
        EntryCase{"kela 0:0056", "\"0:0056\" is no vendor:product pair like 0x1234:0x0056"},
        EntryCase{"kela 12g4:0056", "\"12g4:0056\" is no vendor:product pair like 0x1234:0x0056"},
        EntryCase{"kela +123:0056", "\"+123:0056\" is no vendor:product pair like 0x1234:0x0056"},
        EntryCase{"kela 0x12345:0x1",
                  "\"0x12345:0x1\" is no vendor:product pair like 0x1234:0x0056"},
        EntryCase{"kela 0x0:0x1", "\"0x0:0x1\" is no vendor:product pair like 0x1234:0x0056"},
        EntryCase{"kela 0x1234", "\"0x1234\" is no vendor:product pair like 0x1234:0x0056"},
        EntryCase{"handshake 0x123456789",
                  "the handshake word must be a hex number like 0x5AA5C33C"},
        EntryCase{"start-byte 0x100", "the start byte must be a hex number from 0x00 to 0xFF"}));

TEST(IdOverrides, EveryValueCanBeChangedAndLaterEntriesWin) {
    // kelb is set first and last, so its product must end as 0x0009, not 0x0001. The kela line
    // ends in CR LF, and the CR must not become part of the value.
    USB_IDS ids = default_usb_ids();
    std::string error;
    ASSERT_TRUE(
        apply_usb_id_text("kelb 0x1111:0x0001\n"
                          "kela 0x2222:0x0002\r\n"
                          "kelv1 0x3333:0x0003\nkelv2 0x3333:0x0004\n"
                          "kelv3 0x3333:0x0005\nkelv4 0x3333:0x0006\n"
                          "handshake 0x0BADF00D\nstart-byte 0x42\n"
                          "kelb 0x1111:0x0009\n",
                          "ids.conf", false, &ids, &error))
        << error;
    EXPECT_EQ(ids.kelb.vendor_id, 0x1111);
    EXPECT_EQ(ids.kelb.product_id, 0x0009);
    EXPECT_EQ(ids.kela.product_id, 0x0002);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(ids.kelv[i].vendor_id, 0x3333);
        // kelv1 to kelv4 land in kelv[0] to kelv[3], so index 0 holds product 0x0003 and index 3
        // holds 0x0006.
        EXPECT_EQ(ids.kelv[i].product_id, 3 + i);
    }
    EXPECT_EQ(ids.handshake, 0x0BADF00Du);
    EXPECT_EQ(ids.start_byte, 0x42);
}

TEST(IdOverrides, ErrorsNameTheSourceAndTheLineOrEntry) {
    USB_IDS ids = default_usb_ids();
    std::string error;
    EXPECT_FALSE(apply_usb_id_text("# ids\nkelb 0x1:0x2\n\nkela zz\n", "/etc/corvell/ids.conf",
                                   false, &ids, &error));
    // Comment and blank lines count, which makes the kela line number 4.
    EXPECT_EQ(error,
              "/etc/corvell/ids.conf line 4: \"zz\" is no vendor:product pair like 0x1234:0x0056");
    EXPECT_FALSE(
        apply_usb_id_text("kelb 0x1:0x2;start-byte 0x1FF", "CORVELL_IDS", true, &ids, &error));
    // With the flag true, entries are split at semicolons and the place is called "entry" instead
    // of "line". The same string is reused, so the new message must replace the old one.
    EXPECT_EQ(error, "CORVELL_IDS entry 2: the start byte must be a hex number from 0x00 to 0xFF");
}

TEST(IdOverrides, BarePairsGiveTheSameIdentifiers) {
    USB_IDS ids = default_usb_ids();
    std::string error;
    ASSERT_TRUE(
        apply_usb_id_text("kelb 1234:0056;kelv2 0xabcd:ef", "CORVELL_IDS", true, &ids, &error))
        << error;
    EXPECT_EQ(ids.kelb.vendor_id, 0x1234);
    EXPECT_EQ(ids.kelb.product_id, 0x0056);
    EXPECT_EQ(ids.kelv[1].vendor_id, 0xABCD);
    EXPECT_EQ(ids.kelv[1].product_id, 0x00EF);
    // The greeting values keep their prefixed form.
    EXPECT_FALSE(apply_usb_id_entry("start-byte A5", &ids, &error));
    EXPECT_FALSE(apply_usb_id_entry("handshake 5AA5C33C", &ids, &error));
}

TEST(IdOverrides, TableRowsInForceFollowTheOverrides) {
    // g_usb_ids is shared by the whole process, so it is put back at the end. The checks are
    // EXPECT and not ASSERT because an early return would skip that.
    const USB_IDS saved = g_usb_ids;
    g_usb_ids.kelb = {0x1234, 0x0056};
    EXPECT_EQ(usb_id_row(USB_ID_ROW_KELB).product_id, 0x0056);
    EXPECT_EQ(usb_id_of(TARGET_KELB).vendor_id, 0x1234);
    // Just kelb was changed, so these two rows must still agree with the fixed table.
    EXPECT_EQ(usb_id_row(USB_ID_ROW_KELA).product_id, USB_ID_TABLE[USB_ID_ROW_KELA].product_id);
    EXPECT_EQ(usb_id_row(0).product_id, USB_ID_TABLE[0].product_id);
    g_usb_ids = saved;
}

}  // namespace
