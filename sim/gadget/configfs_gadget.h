// A USB gadget made through the kernel's configfs (/sys/kernel/config/usb_gadget): device
// identity, one configuration with one function, and the binding to a USB device
// controller (UDC). Binding makes the device appear to the host on the other end of the
// controller; unbinding makes it leave the bus. The object removes every entry it made.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace sim::gadget {

struct GadgetIdentity {
    unsigned vendor_id = 0;
    unsigned product_id = 0;
    std::string manufacturer;
    std::string product;
    std::string serial;
};

// A file the function needs set before it is linked into the configuration, relative to
// the function's folder, and the bytes written to it.
using FunctionAttribute = std::pair<std::string, std::string>;

class ConfigfsGadget {
  public:
    ConfigfsGadget() = default;
    ~ConfigfsGadget();
    ConfigfsGadget(const ConfigfsGadget &) = delete;
    ConfigfsGadget &operator=(const ConfigfsGadget &) = delete;

    // Makes the gadget `name` with one function `function` ("ffs.x", "hid.x") set up by
    // `attributes`, and picks the controller: `udc`, or when empty the first free one.
    // false with a reason a person can act on in `error`.
    bool create(const std::string &name, const GadgetIdentity &identity,
                const std::string &function, const std::vector<FunctionAttribute> &attributes,
                const std::string &udc, std::string *error);

    // The function's folder, e.g. to read what the kernel put there after binding.
    const std::string &function_dir() const { return function_dir_; }
    const std::string &udc() const { return udc_; }

    // Binds to the controller (the device appears) and unbinds (it leaves the bus).
    bool bind(std::string *error);
    bool unbind();
    bool bound() const { return bound_; }

    // Unbinds and removes every entry made, in reverse order. Safe to call twice.
    void remove();

  private:
    std::string dir_;
    std::string function_dir_;
    std::string udc_;
    std::vector<std::string> made_dirs_;  // in the order made
    std::string link_;
    bool bound_ = false;
};

// The controllers the kernel offers (/sys/class/udc), and those no gadget is bound to.
std::vector<std::string> list_udcs();
std::vector<std::string> free_udcs();

// The root of configfs's gadget folder, or empty with a reason when the kernel lacks it.
std::string gadget_root(std::string *error);

}  // namespace sim::gadget
