// A device set in which one controller goes between the enumeration and the
// open, as one does whose cable is pulled at that moment: the system still
// lists it for a while after its node has gone. Deterministic: the device
// goes at the first open of its path, not by a race.
#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "tests/support/forwarding_backend.h"

class VanishingBackend final : public ForwardingBackend {
public:
    // vanish takes the device at path away from inner (its node goes); it
    // runs once, at the first open of path, before that open.
    VanishingBackend(HidBackend& inner, std::string path, std::function<void()> vanish)
        : ForwardingBackend(inner), m_Path(std::move(path)), m_Vanish(std::move(vanish))
    {
    }

    std::vector<HidInterfaceInfo> Enumerate() override
    {
        std::vector<HidInterfaceInfo> present = m_Inner.Enumerate();
        const auto listed = std::find_if(present.begin(), present.end(),
                                         [&](const HidInterfaceInfo& info) { return info.path == m_Path; });
        if (listed != present.end())
            m_Seen = *listed;
        else if (m_Vanished && m_Seen)
            present.push_back(*m_Seen); // still listed: its node is gone
        return present;
    }
    std::unique_ptr<HidConnection> Open(const std::string& path, ChannelError* whyNot = nullptr) override
    {
        if (path == m_Path && !m_Vanished) {
            m_Vanished = true;
            m_Vanish();
        }
        return m_Inner.Open(path, whyNot);
    }
    bool Vanished() const { return m_Vanished; }

private:
    const std::string m_Path;
    const std::function<void()> m_Vanish;
    std::optional<HidInterfaceInfo> m_Seen;
    bool m_Vanished = false;
};
