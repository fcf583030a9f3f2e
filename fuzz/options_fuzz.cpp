// The command line as the entry routine takes it: the program name's base name, then the
// option parser over the remaining arguments.
//
// Input: the arguments separated by zero bytes, the program name first.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/shared_types.h"
#include "common/text_buffers.h"
#include "fuzz/fuzz_check.h"
#include "utility/utility.h"

namespace {

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// A parsed field is null, one of the arguments themselves or a place inside one (the
// number of `-com COM5`): the options live as long as the command line. The one copy is
// the number of a port named with Windows' colon (is_the_ports_number).
bool is_in_an_argument(const char *field, char *const *args, int count) {
    if (field == nullptr) {
        return true;
    }
    for (int i = 0; i < count; ++i) {
        if (field >= args[i] && field <= args[i] + std::strlen(args[i])) {
            return true;
        }
    }
    return false;
}

// The port's number: inside its argument, or, for a name with Windows' colon ("COM5:"), a
// kept copy of the digits that stand in the name as written (-com's own argument).
bool is_the_ports_number(const CMD_OPTIONS &options, char *const *args, int count) {
    if (is_in_an_argument(options.com_port, args, count)) {
        return true;
    }
    if (options.com_name == nullptr || !is_in_an_argument(options.com_name, args, count)) {
        return false;
    }
    const char *digits = options.com_port;
    return digits[0] != '\0' && std::strspn(digits, "0123456789") == std::strlen(digits) &&
           std::strstr(options.com_name, digits) != nullptr;
}

bool is_target_name(const char *s) {
    return std::strcmp(s, "kelb") == 0 || std::strcmp(s, "kela") == 0 ||
           std::strcmp(s, "kelv") == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzzing::silence_standard_output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Every argument in a block of exactly its own length, so that a read past its end
    // shows.
    std::vector<std::unique_ptr<char[]>> storage;
    size_t at = 0;
    while (at <= size) {
        const uint8_t *end = static_cast<const uint8_t *>(std::memchr(data + at, 0, size - at));
        const size_t length = end != nullptr ? static_cast<size_t>(end - (data + at)) : size - at;
        storage.emplace_back(new char[length + 1]);
        std::memcpy(storage.back().get(), data + at, length);
        storage.back()[length] = '\0';
        at += length + 1;
    }
    std::vector<char *> argv;
    for (auto &arg : storage) {
        argv.push_back(arg.get());
    }
    argv.push_back(nullptr);
    const int argc = static_cast<int>(argv.size() - 1);

    const char *name = argv[0];
    const int offset = get_exe_name_offset(name);
    const size_t name_length = std::strlen(name);
    FUZZ_CHECK(offset >= 0 && static_cast<size_t>(offset) <= name_length);
    FUZZ_CHECK(offset == 0 || is_separator(name[offset - 1]));
    for (size_t i = static_cast<size_t>(offset); i < name_length; ++i) {
        FUZZ_CHECK(!is_separator(name[i]));
    }
    char base_name[STR_BUF_256];
    format_str256(base_name, "%s", name + offset);
    FUZZ_CHECK(std::strlen(base_name) < sizeof base_name);

    g_use_usb = 0;
    CMD_OPTIONS options;
    std::memset(&options, 0, sizeof options);
    const int code = parse_cmd_options(argv.data() + 1, argc - 1, &options);
    FUZZ_CHECK(code <= PARSE_UDEV_RULE);
    FUZZ_CHECK(g_use_usb == 0 || g_use_usb == 1);
    for (const char *field :
         {options.target, options.ddr_file, options.com_name, options.log_file, options.usb_path,
          options.until_text, options.fail_on_text, options.image_file, options.variant}) {
        FUZZ_CHECK(is_in_an_argument(field, argv.data() + 1, argc - 1));
    }
    FUZZ_CHECK(is_the_ports_number(options, argv.data() + 1, argc - 1));
    if (code == PARSE_GO_ON) {
        FUZZ_CHECK(options.target == nullptr || is_target_name(options.target));
        FUZZ_CHECK(options.usb_path == nullptr || is_usb_bus_path(options.usb_path) == 1);
        FUZZ_CHECK(options.image_file == nullptr ||
                   (options.image_file[0] != '\0' && options.image_file[0] != '-'));
        FUZZ_CHECK(options.wait_board_s <= 31536000 && options.timeout_s <= 31536000);
        FUZZ_CHECK(options.no_status == 0 || options.no_status == 1);
    }
    return 0;
}
