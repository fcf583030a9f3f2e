/*
 * Builds a USB gadget out of folders, attribute files and a symlink in the kernel's configfs tree,
 * ties it to a device controller and takes it down again. create() picks the controller and lays
 * out the gadget but leaves it off the bus; bind() then attaches it by writing the controller name
 * create() stored, and unbind() detaches it. What create() makes is noted in made_dirs_ and link_,
 * so remove() can undo a finished or half-built gadget alike. The free functions answer where
 * gadgets live and which controllers no gadget has claimed.
 */
#include "sim/gadget/configfs_gadget.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace sim::gadget {

namespace {

constexpr const char *CONFIGFS = "/sys/kernel/config";
constexpr const char *GADGETS = "/sys/kernel/config/usb_gadget";
constexpr const char *UDC_CLASS = "/sys/class/udc";

bool is_dir(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes `value` to a configfs or sysfs attribute in one write, as the kernel expects.
bool write_attribute(const std::string &path, const std::string &value, int *err) {
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        *err = errno;
        return false;
    }
    const ssize_t n = write(fd, value.data(), value.size());
    *err = n < 0 ? errno : 0;
    // errno is saved before this, since close() may overwrite it.
    close(fd);
    return n == static_cast<ssize_t>(value.size());
}

// Gives the first line without its newline. A file that cannot be opened gives an empty string,
// the same as an attribute with no value.
std::string read_attribute(const std::string &path) {
    std::ifstream in(path);
    std::string value;
    std::getline(in, value);
    return value;
}

// A folder that cannot be opened gives the same empty list as an empty one. readdir() promises no
// order, so the names are sorted; this makes the controller create() picks by default repeatable.
std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        return names;
    }
    while (const dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            names.emplace_back(e->d_name);
        }
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Pads to at least four digits: 0x12 becomes "0x0012". The longest 32-bit result takes 11 bytes
// with its terminator, so the buffer holds it.
std::string hex(unsigned value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%04x", value);
    return buffer;
}

}  // namespace

std::string gadget_root(std::string *error) {
    if (is_dir(GADGETS)) {
        return GADGETS;
    }
    // The mount point can exist with nothing mounted on it, so an empty folder counts as not
    // mounted too.
    if (!is_dir(CONFIGFS) || entries(CONFIGFS).empty()) {
        *error = std::string("configfs is not mounted on ") + CONFIGFS +
                 " (mount -t configfs none " + CONFIGFS + "), or the kernel lacks it";
    } else {
        *error = std::string("the kernel has no USB gadget support: ") + GADGETS +
                 " is missing (load the libcomposite module: modprobe libcomposite)";
    }
    return "";
}

std::vector<std::string> list_udcs() {
    return entries(UDC_CLASS);
}

// A controller is taken when its name stands in some gadget's UDC attribute; an unbound gadget's
// attribute reads empty and claims nothing. With controllers a and b and one gadget bound to a,
// the result is just b.
std::vector<std::string> free_udcs() {
    std::vector<std::string> taken;
    for (const std::string &gadget : entries(GADGETS)) {
        const std::string udc = read_attribute(std::string(GADGETS) + "/" + gadget + "/UDC");
        if (!udc.empty()) {
            taken.push_back(udc);
        }
    }
    std::vector<std::string> free;
    for (const std::string &udc : list_udcs()) {
        if (std::find(taken.begin(), taken.end(), udc) == taken.end()) {
            free.push_back(udc);
        }
    }
    return free;
}

ConfigfsGadget::~ConfigfsGadget() {
    remove();
}

bool ConfigfsGadget::create(const std::string &name, const GadgetIdentity &identity,
                            const std::string &function,
                            const std::vector<FunctionAttribute> &attributes,
                            const std::string &udc, std::string *error) {
    const std::string root = gadget_root(error);
    if (root.empty()) {
        return false;
    }
    const std::vector<std::string> all = list_udcs();
    if (all.empty()) {
        *error =
            "no USB device controller: /sys/class/udc is empty (load the controller's "
            "driver, e.g. dwc2 on a single-board computer, or dummy_hcd for a test)";
        return false;
    }
    if (!udc.empty()) {
        if (std::find(all.begin(), all.end(), udc) == all.end()) {
            *error = "no USB device controller " + udc + " (there are:";
            for (const std::string &u : all) {
                *error += " " + u;
            }
            *error += ")";
            return false;
        }
        // A controller asked for by name only has to exist. If another gadget holds it, that shows
        // in bind(), as EBUSY.
        udc_ = udc;
    } else {
        const std::vector<std::string> free = free_udcs();
        if (free.empty()) {
            *error =
                "no free USB device controller: every one in /sys/class/udc is in use by "
                "another gadget";
            return false;
        }
        udc_ = free.front();
    }

    dir_ = root + "/" + name;
    int err = 0;
    auto make_dir = [&](const std::string &path) {
        if (mkdir(path.c_str(), 0755) != 0) {
            *error = "cannot make " + path + ": " + std::strerror(errno) +
                     (errno == EACCES || errno == EPERM ? " (a gadget needs root)" : "");
            return false;
        }
        // Noted only after mkdir succeeded: if the gadget's folder already exists, create() fails
        // and remove() leaves that folder alone.
        made_dirs_.push_back(path);
        return true;
    };
    auto set = [&](const std::string &path, const std::string &value) {
        if (!write_attribute(path, value, &err)) {
            *error = "cannot set " + path + ": " + std::strerror(err);
            return false;
        }
        return true;
    };
    const std::string strings = dir_ + "/strings/0x409";
    const std::string config = dir_ + "/configs/c.1";
    function_dir_ = dir_ + "/functions/" + function;
    // Subfolders such as strings/ and configs/ come with the gadget's own folder.
    if (!make_dir(dir_) || !set(dir_ + "/idVendor", hex(identity.vendor_id)) ||
        !set(dir_ + "/idProduct", hex(identity.product_id)) || !set(dir_ + "/bcdUSB", "0x0200") ||
        !set(dir_ + "/bcdDevice", "0x0100") || !make_dir(strings) ||
        !set(strings + "/manufacturer", identity.manufacturer) ||
        !set(strings + "/product", identity.product) ||
        !set(strings + "/serialnumber", identity.serial) || !make_dir(config) ||
        !make_dir(config + "/strings/0x409") ||
        !set(config + "/strings/0x409/configuration", "boot ROM") ||
        !set(config + "/MaxPower", "100")) {
        remove();
        return false;
    }
    // The boot ROMs are high-speed devices; a faster controller must not offer more.
    if (access((dir_ + "/max_speed").c_str(), W_OK) == 0) {
        set(dir_ + "/max_speed", "high-speed");
    }
    if (mkdir(function_dir_.c_str(), 0755) != 0) {
        *error = "cannot make the function " + function + ": " + std::strerror(errno) +
                 (errno == ENOENT || errno == ENODEV
                      ? " (the kernel lacks it: load usb_f_fs or usb_f_hid)"
                      : "");
        remove();
        return false;
    }
    made_dirs_.push_back(function_dir_);
    // The attributes go in before the link below, because kernel functions such as HID refuse
    // changes once they are linked into a configuration.
    for (const auto &[file, value] : attributes) {
        if (!set(function_dir_ + "/" + file, value)) {
            remove();
            return false;
        }
    }
    link_ = config + "/" + function;
    if (symlink(function_dir_.c_str(), link_.c_str()) != 0) {
        *error = "cannot link " + function + " into the configuration: " + std::strerror(errno);
        // No link was made, so remove() must not unlink whatever may already stand at that path.
        link_.clear();
        remove();
        return false;
    }
    return true;
}

// Needs a successful create() first, which sets dir_ and udc_. For a FunctionFS function, the
// kernel also refuses this until a user process has written the descriptors to its ep0.
bool ConfigfsGadget::bind(std::string *error) {
    int err = 0;
    if (!write_attribute(dir_ + "/UDC", udc_, &err)) {
        *error = "cannot bind to the USB device controller " + udc_ + ": " + std::strerror(err) +
                 (err == EBUSY ? " (another gadget holds it)" : "");
        return false;
    }
    bound_ = true;
    return true;
}

// Returns true when there is nothing to unbind. After a failed write bound_ stays set, so a later
// call tries again.
bool ConfigfsGadget::unbind() {
    if (!bound_) {
        return true;
    }
    int err = 0;
    // The kernel strips the newline and takes the empty name left over as a request to unbind. An
    // empty string would be a write of zero bytes, which never reaches the attribute.
    if (!write_attribute(dir_ + "/UDC", "\n", &err)) {
        return false;
    }
    bound_ = false;
    return true;
}

// The order matters: the kernel will not remove a function that is still linked, nor a folder that
// still holds folders made by hand. A second call finds the link and the list empty, so the
// destructor may follow an explicit remove().
void ConfigfsGadget::remove() {
    unbind();
    if (!link_.empty()) {
        unlink(link_.c_str());
        link_.clear();
    }
    // Newest first: the function, the configuration's strings, the configuration, the gadget's
    // strings, then the gadget itself. rmdir() works although attribute files remain inside, since
    // configfs drops those with their folder.
    for (auto it = made_dirs_.rbegin(); it != made_dirs_.rend(); ++it) {
        rmdir(it->c_str());
    }
    made_dirs_.clear();
}

}  // namespace sim::gadget
