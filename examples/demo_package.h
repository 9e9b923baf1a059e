// The demo firmware package (examples/demo.dat): one image for each kind of
// controller the simulator can play, so that a whole update runs without
// hardware. Deterministic: the same bytes at every build.
#pragma once

#include <cstdint>
#include <vector>

struct DemoEntry {
    uint32_t id;
    uint16_t version; // times 100
    uint32_t address;
    uint32_t size;
};

// The entries in file order.
const std::vector<DemoEntry>& DemoEntries();
// The whole package file.
std::vector<uint8_t> BuildDemoPackage();
