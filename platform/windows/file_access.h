// Who besides the user may change a file or a folder, from its owner and its access list:
// the judgement behind the identifier files' check, apart from the system calls that read
// them, so that it can be tried on access lists made up for the purpose.
#pragma once

#include <windows.h>

#include <string>

namespace platform::windows_files {

enum class Object { file, folder };

// Empty when only `me`, the administrators, SYSTEM or TrustedInstaller own the object and
// may change it; else why not ("owned by X, not by the administrators, SYSTEM or you",
// "writable by Everyone (its access list allows it)"). A file's content counts, and for a
// folder what would let another replace its entries; for both, the rights to change the
// access list or the owner, or to delete the object. Only the allow entries are read (a
// deny entry before one may take it back; the check does not count on that), inherit-only
// entries and CREATOR OWNER left out, since neither grants anything on the object itself.
// `has_dacl` false is a missing access list: every user may do everything.
std::string untrusted_writer(PSID owner, bool has_dacl, const ACL *dacl, PSID me, Object object);

// An account as the system names it ("BUILTIN\Users", "Everyone"), or its SID's text.
std::string account_name(PSID sid);

}  // namespace platform::windows_files
