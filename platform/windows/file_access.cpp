/*
 * Judges an owner and an access list already read by the caller, and words the answer as text for
 * a person. The owner is checked first, then the entries in order, and the first finding ends the
 * check, so later ones go unnamed. Whatever cannot be read or interpreted counts as a finding,
 * never as a pass. No state is kept between calls.
 */
#include "platform/windows/file_access.h"

#include <sddl.h>

#include "platform/windows/usb_device_list.h"

namespace platform::windows_files {
namespace {

// The rights that change a file's content, or a folder's entries (deleting one to put
// another in its place), besides those over the object itself.
constexpr ACCESS_MASK kOverObject = DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL | GENERIC_WRITE;
constexpr ACCESS_MASK kFileWrite = FILE_WRITE_DATA | FILE_APPEND_DATA | kOverObject;
// The bits 0x2 and 0x4, which write and append data on a file, mean adding files and subfolders on
// a folder, so they are not counted here.
constexpr ACCESS_MASK kFolderWrite = FILE_DELETE_CHILD | kOverObject;

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) {
    return IsWellKnownSid(sid, type) != 0;
}

// The service account that owns the system's own files.
bool is_trusted_installer(PSID sid) {
    PSID installer = nullptr;
    // A failed conversion makes the answer stricter: the account then simply does not match.
    if (!ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
                                &installer)) {
        return false;
    }
    const bool same = EqualSid(sid, installer) != 0;
    LocalFree(installer);
    return same;
}

bool trusted(PSID sid, PSID me) {
    // A null `me` matches nobody, leaving just the system's own accounts.
    return (me != nullptr && EqualSid(sid, me)) ||
           is_well_known(sid, WinBuiltinAdministratorsSid) ||
           is_well_known(sid, WinLocalSystemSid) || is_trusted_installer(sid);
}

}  // namespace

std::string account_name(PSID sid) {
    wchar_t name[256] = {}, domain[256] = {};
    DWORD name_size = 256, domain_size = 256;
    SID_NAME_USE use;
    // Without a usable name, the SID's text is shown instead.
    if (LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use) &&
        name[0] != L'\0') {
        const std::string account = windows_usb::to_utf8(name);
        return domain[0] != L'\0' ? windows_usb::to_utf8(domain) + "\\" + account : account;
    }
    wchar_t *text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) {
        return "an unknown account";
    }
    const std::string shown = windows_usb::to_utf8(text);
    LocalFree(text);
    return shown;
}

std::string untrusted_writer(PSID owner, bool has_dacl, const ACL *dacl, PSID me, Object object) {
    if (owner == nullptr || !IsValidSid(owner)) {
        return "its owner cannot be read";
    }
    // An owner can ordinarily rewrite the access list whatever it grants, so the list alone would
    // not settle the matter.
    if (!trusted(owner, me)) {
        return "owned by " + account_name(owner) + ", not by the administrators, SYSTEM or you";
    }
    // An empty list differs from a missing one: it grants nothing, and the loop below passes it.
    if (!has_dacl || dacl == nullptr) {
        return "it has no access list, so every user may change it";
    }
    const ACCESS_MASK rights = object == Object::file ? kFileWrite : kFolderWrite;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void *ace = nullptr;
        if (!GetAce(const_cast<ACL *>(dacl), i, &ace)) {
            return "its access list cannot be read";
        }
        const auto *header = static_cast<const ACE_HEADER *>(ace);
        if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) {
            continue;
        }
        if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
            continue;
        }
        // Allow entries of other kinds (conditions, objects) grant too, with the SID
        // elsewhere: such a list is refused rather than judged.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            return "its access list holds allow entries of a kind not checked here";
        }
        const auto *allowed = static_cast<const ACCESS_ALLOWED_ACE *>(ace);
        // The SID lies inside the entry itself, so it is not freed here.
        PSID sid = const_cast<DWORD *>(&allowed->SidStart);
        // On a file, read and execute (0x1200A9) shares no bit with `rights`, while modify
        // (0x1301BF) leaves 0x10006 and is reported.
        if ((allowed->Mask & rights) == 0 || trusted(sid, me) ||
            is_well_known(sid, WinCreatorOwnerSid)) {
            continue;
        }
        return "writable by " + account_name(sid) + " (its access list allows it)";
    }
    return "";
}

}  // namespace platform::windows_files
