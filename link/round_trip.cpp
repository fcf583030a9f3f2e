#include "link/round_trip.h"

#include <string>

#include "common/output.h"
#include "link/device.h"

namespace {

struct RoundTripState {
    uint32_t round_trip_ms = 0;
    platform::UsbBusPlace place;
};
RoundTripState g_round_trip;

}  // namespace

void round_trip_opened(const LinkRequest &request, const platform::UsbBusPlace &place,
                       uint32_t first_exchange_ms) {
    g_round_trip.place = place;
    if (request.link_delay_ms >= 0) {
        g_round_trip.round_trip_ms = static_cast<uint32_t>(request.link_delay_ms);
    } else {
        g_round_trip.round_trip_ms = g_round_trip.place.usbip ? first_exchange_ms : 0;
    }
}

uint32_t link_round_trip_ms() {
    return g_round_trip.round_trip_ms;
}

uint32_t over_round_trip(uint32_t limit_ms) {
    return limit_ms + g_round_trip.round_trip_ms;
}

int32_t over_round_trip(int32_t limit_ms) {
    return limit_ms + static_cast<int32_t>(g_round_trip.round_trip_ms);
}

const platform::UsbBusPlace &board_place() {
    return g_round_trip.place;
}

void print_usbip_board_reason(bool mirrored) {
    const platform::UsbBusPlace &place = g_round_trip.place;
    if (!place.usbip) {
        return;
    }
    const bool known = !place.remote_busid.empty();
    const std::string busid = known ? place.remote_busid : "BUSID";
    std::string from;
    std::string attach = "usbip attach -r " + (known ? place.remote_host : "HOST");
    if (known) {
        from = ", attached from " + place.remote_host +
               (place.remote_port.empty() ? "" : ":" + place.remote_port) + " as " + busid;
        if (!place.remote_port.empty() && place.remote_port != "3240") {
            attach = "usbip --tcp-port " + place.remote_port + " attach -r " + place.remote_host;
        }
    }
    const std::string line =
        "The board was on USB/IP port " + place.bus_path + " (" + place.controller + ")" + from +
        ": the board's machine does not export it again by itself when it comes back on the "
        "bus; there, bind it again with \"usbip bind -b " +
        busid + "\" once it is back, then attach it again here with \"" + attach + " -b " + busid +
        "\".\n";
    if (mirrored) {
        out_printf_mirrored("%s", line.c_str());
    } else {
        out_printf("%s", line.c_str());
    }
}

void ResetRoundTripState() {
    g_round_trip = RoundTripState{};
}
