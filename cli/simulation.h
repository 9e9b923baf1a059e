// The simulated controllers behind --simulate: one device of the chosen
// protocol each, plugged into one simulated device set in the order given
// (/dev/sim/hidraw0, /dev/sim/hidraw1, ...), with a few knobs each.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "simulator/sim_backend.h"

struct SimulationOptions {
    std::string protocol;              // "memory" or "packet"
    std::optional<uint32_t> productId; // memory: the reported product id; packet: the product code
    std::string version = "1.30";      // "1.30", "1.30beta2" or "blank"
    int hardwareRevision = 0;          // packet: the identification's hardware revision
    std::string fault = "none";        // none, unplug, reject, silent, no-access, in-use
};

constexpr uint16_t SIM_MEMORY_USB_PRODUCT = 0x3208;
constexpr uint16_t SIM_PACKET_USB_PRODUCT = 0x5750;
constexpr uint32_t SIM_DEFAULT_MEMORY_PRODUCT_ID = 0x3009;
constexpr uint16_t SIM_DEFAULT_PACKET_PRODUCT_CODE = 0x0105;

// "1.30" -> 130, "1.30beta2" -> 130 | 2 << 16, "blank" -> VERSION_BLANK;
// nothing when the text is not a version.
std::optional<uint32_t> ParseVersionText(const std::string& text);

// "" when the options describe a controller the simulator can play, else why not.
std::string CheckSimulationOptions(const SimulationOptions& options);

// A device set holding the simulated controllers, plugged in in this order;
// nullptr with the reason in *error when an option is out of range.
std::unique_ptr<sim::SimBackend> MakeSimulation(const std::vector<SimulationOptions>& controllers, Clock& clock,
                                                std::string* error);
