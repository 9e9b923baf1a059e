// What the second-try tests of the window and of the terminal front end share:
// the two controllers they run each sequence on, holding version 1.30, plugged
// into the bed behind an emulated hidraw node.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "device/chid.h"
#include "protocol/memory_protocol.h"
#include "simulator/memory_controller.h"
#include "simulator/packet_controller.h"
#include "tests/umockdev/hid_testbed.h"

namespace second_try {

constexpr uint16_t MEMORY_USB_PRODUCT = 0x3208;
constexpr uint16_t PACKET_USB_PRODUCT = 0x5750;
constexpr uint32_t MEMORY_PRODUCT_ID = 0x1234; // reported by the controller: the "other" memory map
constexpr uint16_t PACKET_PRODUCT_CODE = 0x0105;
constexpr uint32_t PACKET_IMAGE_ADDRESS = 0x08008000;
constexpr uint32_t CONTROLLER_VERSION = 130; // 1.30, what the controllers hold before any update

struct ProtocolCase {
    const char* name;
    bool memoryProtocol;
};

inline void PrintTo(const ProtocolCase& c, std::ostream* os)
{
    *os << c.name;
}

// The controller of a case; one of the two is set once it is plugged in.
struct Controller {
    std::shared_ptr<sim::MemoryController> memory;
    std::shared_ptr<sim::PacketController> packet;

    // A new controller of the protocol, holding 1.30; cutAfter > 0 makes it
    // pull its cable in the middle of the first transfer. Its node's path.
    std::string Plug(umock::HidTestbed& bed, bool memoryProtocol, int cutAfter = 0)
    {
        if (memoryProtocol) {
            memory = std::make_shared<sim::MemoryController>();
            memory->SetProductId(MEMORY_PRODUCT_ID);
            memory->PokeWord(MEMORY_MAP_OTHER_VERSION_SLOT, CONTROLLER_VERSION);
            if (cutAfter > 0)
                memory->UnplugAfterRequests(cutAfter);
            return bed.Plug({MAKER_VENDOR_ID, MEMORY_USB_PRODUCT, 0, memory});
        }
        sim::PacketControllerConfig config;
        config.versionReplies = {CONTROLLER_VERSION};
        config.productCode = PACKET_PRODUCT_CODE;
        config.unplugAfterFrames = cutAfter;
        packet = std::make_shared<sim::PacketController>(config);
        return bed.Plug({MAKER_VENDOR_ID, PACKET_USB_PRODUCT, 0, packet});
    }

    // The same controller plugged in again, as it was left.
    std::string Replug(umock::HidTestbed& bed, bool memoryProtocol)
    {
        if (memoryProtocol) {
            memory->PlugBackIn();
            return bed.Plug({MAKER_VENDOR_ID, MEMORY_USB_PRODUCT, 0, memory});
        }
        packet->PlugBackIn();
        return bed.Plug({MAKER_VENDOR_ID, PACKET_USB_PRODUCT, 0, packet});
    }
};

} // namespace second_try
