/*
 * Builds a set of simulated controllers from command line options. MakeSimulation first checks
 * every option set with CheckSimulationOptions, then creates a memory or packet controller for
 * each and plugs it into one backend. ParseVersionText serves both passes, so a version that
 * passed the check can be unpacked without another test. Faults in a controller's behaviour are
 * set up while it is made; those about opening the device are set on the backend, because they
 * need the path that plugging in returns.
 */
#include "cli/simulation.h"

#include <algorithm>
#include <iterator>
#include <regex>

#include "core/version_word.h"
#include "device/chid.h"
#include "protocol/memory_protocol.h"
#include "simulator/memory_controller.h"
#include "simulator/packet_controller.h"

namespace {

// Requests served before the simulated cable is pulled: the version query
// and the erase pass, then a few image pieces.
constexpr int MEMORY_UNPLUG_AFTER_REQUESTS = 12;
// Frames received before the packet controller's cable is pulled.
constexpr int PACKET_UNPLUG_AFTER_FRAMES = 6;
// The packet controller answers this piece with a failure code.
constexpr int PACKET_REJECTED_PIECE = 3;

// Returns the base type, as MakePacketController does, so that the conditional expression in
// MakeSimulation has one type for both protocols.
std::shared_ptr<sim::Controller> MakeMemoryController(const SimulationOptions& options, uint32_t versionWord)
{
    sim::MemoryController::Config config;
    config.productId = options.productId.value_or(SIM_DEFAULT_MEMORY_PRODUCT_ID);
    auto controller = std::make_shared<sim::MemoryController>(config);
    // A controller without a version word holds erased memory at the slot.
    if (versionWord != VERSION_BLANK) {
        // The slot depends on the product id the controller reports, so the word must be written
        // after that id has been settled, default included.
        const uint32_t slot =
            config.productId == PRODUCT_ID_3009 ? MEMORY_MAP_3009_VERSION_SLOT : MEMORY_MAP_OTHER_VERSION_SLOT;
        controller->PokeWord(slot, versionWord);
    }
    if (options.fault == "unplug") {
        controller->UnplugAfterRequests(MEMORY_UNPLUG_AFTER_REQUESTS);
    } else if (options.fault == "reject") {
        controller->AddFault({CMD_WRITE_IMAGE, 0, sim::MemoryController::FaultKind::BadStatus, 0});
    } else if (options.fault == "silent") {
        // Silence is set command by command. A command added to the protocol has to be added here
        // as well, or this fault does not cover it.
        for (uint16_t command :
             {CMD_WRITE_DATA, CMD_WRITE_IMAGE, CMD_ERASE, CMD_READ_MEMORY, CMD_FINISH, CMD_READ_PRODUCT_ID})
            controller->DropAllAnswers(command);
    }
    return controller;
}

std::shared_ptr<sim::Controller> MakePacketController(const SimulationOptions& options, uint32_t versionWord)
{
    sim::PacketControllerConfig config;
    config.versionReplies = {versionWord};
    // The narrowing casts lose nothing for checked options: CheckSimulationOptions limits the
    // product code to 16 bits and the revision to 0..255.
    config.productCode = static_cast<uint16_t>(options.productId.value_or(SIM_DEFAULT_PACKET_PRODUCT_CODE));
    config.hardwareRevision = static_cast<uint8_t>(options.hardwareRevision);
    if (options.fault == "unplug")
        config.unplugAfterFrames = PACKET_UNPLUG_AFTER_FRAMES;
    else if (options.fault == "reject")
        config.failAtPiece = PACKET_REJECTED_PIECE;
    else if (options.fault == "silent")
        config.silent = true;
    return std::make_shared<sim::PacketController>(config);
}

} // namespace

std::optional<uint32_t> ParseVersionText(const std::string& text)
{
    if (text == "blank")
        return VERSION_BLANK;
    // One to three digits, then optionally a dot with one or two digits, then optionally "beta"
    // with up to five digits, with spaces allowed before it. The digit limits also keep std::stoul
    // from overflowing.
    static const std::regex pattern(R"(^(\d{1,3})(?:\.(\d{1,2}))?(?:\s*beta(\d{1,5}))?$)");
    std::smatch match;
    if (!std::regex_match(text, match, pattern))
        return std::nullopt;
    uint32_t hundredths = std::stoul(match[1]) * 100;
    // A single digit after the dot means tenths: "1.3" becomes 130, the same as "1.30", while
    // "1.03" becomes 103.
    if (match[2].matched)
        hundredths += std::stoul(match[2].str().size() == 1 ? match[2].str() + "0" : match[2].str());
    const uint32_t beta = match[3].matched ? std::stoul(match[3]) : 0;
    // Each part gets 16 bits of the word, so the pattern alone is not enough: "655.35" gives 65535
    // and passes, "655.36" is refused, and so is beta70000.
    if (hundredths > 0xFFFF || beta > 0xFFFF)
        return std::nullopt;
    // The beta number fills the upper half: "1.30beta2" gives 130 | 0x20000 = 0x20082.
    return hundredths | (beta << 16);
}

std::string CheckSimulationOptions(const SimulationOptions& options)
{
    if (options.protocol != "memory" && options.protocol != "packet")
        return "--simulate takes memory or packet";
    if (!ParseVersionText(options.version))
        return "--sim-version takes a version such as 1.30 or 1.30beta2, or blank";
    if (options.protocol == "packet" && options.productId && *options.productId > 0xFFFF)
        return "--sim-product-id: a packet controller's product code has 16 bits";
    if (options.hardwareRevision < 0 || options.hardwareRevision > 0xFF)
        return "--sim-hw-revision takes 0..255";
    // These names must match the ones compared in both Make...Controller functions and in
    // MakeSimulation. A name accepted here but handled nowhere would act like "none".
    static const char* const faults[] = {"none", "unplug", "reject", "silent", "no-access", "in-use"};
    if (std::find(std::begin(faults), std::end(faults), options.fault) == std::end(faults))
        return "--sim-fault takes none, unplug, reject, silent, no-access or in-use (not " + options.fault + ")";
    return {};
}

std::unique_ptr<sim::SimBackend> MakeSimulation(const std::vector<SimulationOptions>& controllers, Clock& clock,
                                                std::string* error)
{
    // All options are checked before anything is built, so one bad entry yields no backend instead
    // of a partly filled one. The caller may pass a null error when it does not need the reason.
    for (const SimulationOptions& options : controllers) {
        if (std::string why = CheckSimulationOptions(options); !why.empty()) {
            if (error)
                *error = std::move(why);
            return nullptr;
        }
    }
    auto backend = std::make_unique<sim::SimBackend>(clock);
    for (const SimulationOptions& options : controllers) {
        const bool memory = options.protocol == "memory";
        const uint32_t version = *ParseVersionText(options.version);
        const uint16_t usbProduct = memory ? SIM_MEMORY_USB_PRODUCT : SIM_PACKET_USB_PRODUCT;
        auto controller = memory ? MakeMemoryController(options, version) : MakePacketController(options, version);
        // The backend takes over the controller here; afterwards the device is reached by its
        // path. Plugging in follows the order of the options.
        const std::string path = backend->Plug(MAKER_VENDOR_ID, usbProduct, std::move(controller));
        if (options.fault == "no-access")
            backend->SetOpenable(path, false);
        if (options.fault == "in-use")
            backend->SetHeldElsewhere(path, true);
    }
    return backend;
}
