#include "app/usb_id_files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/output.h"
#include "common/printable.h"
#include "platform/files.h"
#include "platform/system_error.h"
#include "target/usb_ids.h"

namespace {

enum class FileRead { absent, read, refused };

void refuse(const std::string &reason) {
    out_printf("Invalid USB identifier override.\n");
    out_printf("%s\n", printable(reason).c_str());
}

// A file the run goes on without: said on standard error, whatever it is, since the board
// the run then looks for may not be the one meant.
void pass_over(const std::string &path, const std::string &why) {
    std::fprintf(stderr, "corvell: warning: the identifier file %s is not used: %s.\n",
                 printable(path).c_str(), printable(why).c_str());
    std::fflush(stderr);
}

FileRead read_ids_file(const std::string &path, std::string *text) {
    int error = 0;
    std::string not_regular;
    std::FILE *file = platform::open_regular_file(path.c_str(), &error, &not_regular);
    if (file == nullptr) {
        // An absent file overrides nothing; so does one in a folder this user cannot look
        // into (HOME kept from another user), which for this user is not there.
        std::error_code seen;
        (void)std::filesystem::symlink_status(
            std::filesystem::path(reinterpret_cast<const char8_t *>(path.c_str())), seen);
        if (error == ENOENT || error == ENOTDIR || (error != 0 && seen)) {
            return FileRead::absent;
        }
        if (error != 0) {
            pass_over(path, platform::error_text(error));
            return FileRead::absent;
        }
        refuse(path + ": " + not_regular + "; an identifier file must be a regular file");
        return FileRead::refused;
    }
    std::string writer = platform::written_by_others(file);
    if (writer.empty()) {
        writer = platform::folders_written_by_others(path);
    }
    if (!writer.empty()) {
        std::fclose(file);
        refuse(path + ": " + writer + "; it decides which device gets the image, so only " +
               platform::written_by_others_remedy());
        return FileRead::refused;
    }
    // One byte past the limit tells a file that is too long.
    text->assign(MAX_IDS_FILE_BYTES + 1, '\0');
    const size_t got = std::fread(text->data(), 1, text->size(), file);
    const bool failed = std::ferror(file) != 0;
    const int read_error = errno;
    std::fclose(file);
    if (failed) {
        pass_over(path, platform::error_text(read_error));
        return FileRead::absent;
    }
    if (got > MAX_IDS_FILE_BYTES) {
        refuse(path + ": longer than " + std::to_string(MAX_IDS_FILE_BYTES) +
               " bytes; an identifier file holds a few lines");
        return FileRead::refused;
    }
    text->resize(got);
    return FileRead::read;
}

}  // namespace

int load_usb_id_overrides(const std::vector<std::string> &files) {
    USB_IDS ids = default_usb_ids();
    std::string error;
    for (const std::string &path : files) {
        if (path.empty()) {
            continue;
        }
        std::string text;
        const FileRead read = read_ids_file(path, &text);
        if (read == FileRead::refused) {
            return -1;
        }
        if (read == FileRead::read && !apply_usb_id_text(text, path, false, &ids, &error)) {
            refuse(error);
            return -1;
        }
    }
    const char *env = std::getenv("CORVELL_IDS");
    if (env != nullptr && !apply_usb_id_text(env, "CORVELL_IDS", true, &ids, &error)) {
        refuse(error);
        return -1;
    }
    g_usb_ids = ids;
    return 0;
}
