// What the demo programs plug into their simulated cable: a fresh controller
// of the chosen protocol, with the USB ids it shows, whatever the toolkit.
#pragma once

#include <cstdint>
#include <memory>

#include "protocol/memory_protocol.h"
#include "simulator/memory_controller.h"
#include "simulator/packet_controller.h"

constexpr uint16_t DEMO_MEMORY_PRODUCT = 0x3208;
constexpr uint16_t DEMO_PACKET_PRODUCT = 0x5750;
constexpr uint32_t DEMO_FIRMWARE_VERSION = 137; // 1.37

inline uint16_t DemoUsbProduct(bool packet)
{
    return packet ? DEMO_PACKET_PRODUCT : DEMO_MEMORY_PRODUCT;
}

// A memory controller answers with the product id whose memory map holds the
// version word, so that the window shows 1.37 before the update.
inline std::shared_ptr<sim::Controller> MakeDemoController(bool packet)
{
    if (packet)
        return std::make_shared<sim::PacketController>();
    sim::MemoryController::Config config;
    config.productId = PRODUCT_ID_3009;
    auto controller = std::make_shared<sim::MemoryController>(config);
    controller->PokeWord(MEMORY_MAP_3009_VERSION_SLOT, DEMO_FIRMWARE_VERSION);
    return controller;
}
