// The judgement of who besides the user may change an identifier file or a folder on its
// way, on owners and access lists made up here: the entries Windows puts on the machine's
// application-data folder and on files in it, and the ones that let another user decide.
#include "platform/windows/file_access.h"

#include <gtest/gtest.h>
#include <sddl.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

using platform::windows_files::Object;
using platform::windows_files::untrusted_writer;

// A SID from its text, freed with the test.
class Sid {
  public:
    // ConvertStringSidToSidW allocates the SID it returns. The check is an EXPECT because
    // googletest's ASSERT macros return from the function, which a constructor does not allow; a
    // malformed text therefore fails the test but does not stop it.
    explicit Sid(const wchar_t *text) { EXPECT_TRUE(ConvertStringSidToSidW(text, &sid_)) << text; }
    // LocalFree is the release that ConvertStringSidToSidW calls for, and it accepts null.
    ~Sid() { LocalFree(sid_); }
    // A copy would hold the same pointer and free it a second time.
    Sid(const Sid &) = delete;
    Sid &operator=(const Sid &) = delete;
    // The pointer is borrowed and is valid only while this Sid lives.
    PSID get() const { return sid_; }

  private:
    PSID sid_ = nullptr;
};

// This SID and the next differ only in their last number, 1000 against 1001, so only a comparison
// of the whole SID tells the user from the other account.
const wchar_t *const kMe = L"S-1-5-21-1-2-3-1000";
const wchar_t *const kOther = L"S-1-5-21-1-2-3-1001";
const wchar_t *const kUsers = L"S-1-5-32-545";
const wchar_t *const kAdministrators = L"S-1-5-32-544";
const wchar_t *const kSystem = L"S-1-5-18";
const wchar_t *const kEveryone = L"S-1-1-0";
// A placeholder that Windows replaces with the creator's SID when an entry is inherited; it
// matches no account by itself.
const wchar_t *const kCreatorOwner = L"S-1-3-0";
const wchar_t *const kTrustedInstaller =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// One access list entry. The cases fill it by position, as in {true, 0, DELETE, kOther}, so the
// order of the fields matters.
struct Entry {
    bool allow;
    // Zero means that the entry applies to the object itself and is not passed on to children.
    BYTE flags;
    ACCESS_MASK mask;
    const wchar_t *sid;
};

struct Case {
    const char *name;
    Object object;
    const wchar_t *owner;
    // An absent list is not an empty one: Windows grants everyone full access without a list, and
    // nobody any access with an empty one.
    bool has_dacl;
    std::vector<Entry> entries;
    const char *refused;  // the start of the reason; null when the object is trusted
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of Case;
// without it a failure would print the raw bytes of the struct.
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

// What a file made by an administrator in %ProgramData%\corvell gets, and the folder itself.
const std::vector<Entry> kFileDefaults = {{true, 0, FILE_ALL_ACCESS, kSystem},
                                          {true, 0, FILE_ALL_ACCESS, kAdministrators},
                                          {true, 0, FILE_GENERIC_READ | FILE_EXECUTE, kUsers}};
// FILE_ADD_FILE has the same bit as FILE_WRITE_DATA, and FILE_ADD_SUBDIRECTORY the same as
// FILE_APPEND_DATA. The last entry is accepted on a folder, while those bits are refused on a
// file, so the verdict has to depend on the kind of object.
const std::vector<Entry> kFolderDefaults = {
    {true, 0, FILE_ALL_ACCESS, kSystem},
    {true, 0, FILE_ALL_ACCESS, kAdministrators},
    {true, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE, GENERIC_ALL,
     kCreatorOwner},
    {true, 0, FILE_GENERIC_READ | FILE_EXECUTE, kUsers},
    // Users may add files and folders to it, not replace what is there.
    {true, CONTAINER_INHERIT_ACE,
     FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES, kUsers}};

// The list is taken by value, so the shared defaults stay unchanged for the other cases; the added
// entry comes last.
std::vector<Entry> with(std::vector<Entry> entries, const Entry &more) {
    entries.push_back(more);
    return entries;
}

class Judgement : public testing::TestWithParam<Case> {};

TEST_P(Judgement, NamesWhoElseMayChangeTheObject) {
    const Case &c = GetParam();
    // Backing memory for the list, which must outlive the call to untrusted_writer. An entry that
    // no longer fitted would make the adding call fail.
    std::vector<unsigned char> buffer(4096);
    ACL *acl = reinterpret_cast<ACL *>(buffer.data());
    ASSERT_TRUE(InitializeAcl(acl, static_cast<DWORD>(buffer.size()), ACL_REVISION));
    // Entries are appended in the order given, without sorting, which the denied-then-allowed case
    // relies on. The SID is copied into the list, so the Sid may go at the end of each round.
    for (const Entry &e : c.entries) {
        Sid sid(e.sid);
        // Generic rights are stored unmapped, so GENERIC_WRITE reaches the judgement as that bit
        // and not as file rights. A failed addition ends the test, since the verdict would be on a
        // different list.
        ASSERT_TRUE(e.allow ? AddAccessAllowedAceEx(acl, ACL_REVISION, e.flags, e.mask, sid.get())
                            : AddAccessDeniedAceEx(acl, ACL_REVISION, e.flags, e.mask, sid.get()));
    }
    Sid owner(c.owner), me(kMe);
    const std::string why =
        untrusted_writer(owner.get(), c.has_dacl, c.has_dacl ? acl : nullptr, me.get(), c.object);
    if (c.refused == nullptr) {
        EXPECT_EQ(why, "");
    } else {
        // rfind from position 0 can match only at the start, so the rest of the reason is free to
        // vary; an empty reason gives npos and fails. The trailing space in "writable by
        // S-1-5-21-1-2-3-1001 " keeps a longer number such as 10010 from matching.
        EXPECT_EQ(why.rfind(c.refused, 0), 0u) << why;
    }
}

// Accepted objects come first, then the refused ones. Each name becomes the end of a test's name,
// so it must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Windows, Judgement,
    testing::Values(
        Case{"AdministratorsFile", Object::file, kAdministrators, true, kFileDefaults, nullptr},
        Case{"OwnFileOwnWrite", Object::file, kMe, true,
             with(kFileDefaults, {true, 0, FILE_ALL_ACCESS, kMe}), nullptr},
        Case{"SystemsFile", Object::file, kSystem, true, kFileDefaults, nullptr},
        Case{"InstallersFile", Object::file, kTrustedInstaller, true, kFileDefaults, nullptr},
        Case{"DefaultFolder", Object::folder, kAdministrators, true, kFolderDefaults, nullptr},
        Case{"InheritOnlyWriteIsNotOnTheFile", Object::file, kAdministrators, true,
             with(kFileDefaults,
                  {true, OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE, FILE_ALL_ACCESS, kEveryone}),
             nullptr},
        Case{"CreatorOwnerGrantsNothing", Object::file, kAdministrators, true,
             with(kFileDefaults, {true, 0, GENERIC_ALL, kCreatorOwner}), nullptr},
        Case{"AnotherUsersFile", Object::file, kOther, true, kFileDefaults, "owned by "},
        Case{"AnotherUsersFolder", Object::folder, kOther, true, kFolderDefaults, "owned by "},
        Case{"UsersMayWriteTheFile", Object::file, kAdministrators, true,
             with(kFileDefaults, {true, 0, FILE_WRITE_DATA, kUsers}), "writable by "},
        Case{"UsersMayAppend", Object::file, kAdministrators, true,
             with(kFileDefaults, {true, 0, FILE_APPEND_DATA, kUsers}), "writable by "},
        Case{"EveryoneMayChangeTheAccessList", Object::file, kMe, true,
             with(kFileDefaults, {true, 0, WRITE_DAC, kEveryone}), "writable by "},
        Case{"AnotherUserMayTakeTheFile", Object::file, kMe, true,
             with(kFileDefaults, {true, 0, WRITE_OWNER, kOther}),
             "writable by S-1-5-21-1-2-3-1001 "},
        Case{"AnotherUserMayDeleteTheFile", Object::file, kMe, true,
             with(kFileDefaults, {true, 0, DELETE, kOther}), "writable by "},
        Case{"GenericWriteOnTheFile", Object::file, kMe, true,
             with(kFileDefaults, {true, 0, GENERIC_WRITE, kUsers}), "writable by "},
        Case{"UsersMayReplaceTheFolderEntries", Object::folder, kAdministrators, true,
             with(kFolderDefaults, {true, 0, FILE_DELETE_CHILD, kUsers}), "writable by "},
        Case{"UsersMayHaveTheFolderWhole", Object::folder, kAdministrators, true,
             with(kFolderDefaults, {true, CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS, kUsers}),
             "writable by "},
        // A deny entry first takes the right back on Windows; the check does not count on
        // the order and refuses.
        Case{"DeniedThenAllowed",
             Object::file,
             kAdministrators,
             true,
             {{false, 0, FILE_WRITE_DATA, kEveryone}, {true, 0, FILE_WRITE_DATA, kEveryone}},
             "writable by "},
        Case{"NoAccessList", Object::file, kAdministrators, false, {}, "it has no access list"}),
    [](const testing::TestParamInfo<Case> &param) { return std::string(param.param.name); });

}  // namespace
