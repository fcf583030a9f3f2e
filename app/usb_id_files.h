// Reading the USB identifier overrides: the identifier files and CORVELL_IDS, into
// g_usb_ids (target/usb_ids.h), before any link is opened and for -list and -udev-rule.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// An identifier file holds a few lines; a longer one is refused.
constexpr size_t MAX_IDS_FILE_BYTES = 64 * 1024;

// Reads the override sources into g_usb_ids: `files` in order (UTF-8 names, as
// platform::ids_files() gives them; an empty one is passed over), then CORVELL_IDS. 0, or
// -1 after a message naming the file and line (or CORVELL_IDS) and what is wrong. An
// absent file overrides nothing; one that cannot be read, or a directory in its place, is
// passed over with a warning on standard error; one that is not a regular file, is longer
// than MAX_IDS_FILE_BYTES or could have been written by another user ends the run as a
// malformed one does.
int load_usb_id_overrides(const std::vector<std::string> &files);
