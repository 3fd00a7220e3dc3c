// The flash link waiting for the interface (least form).
#pragma once

#include <optional>
#include <string>

#include <tlx_core/guarded.hpp>

#include <tarnell_platform/app.hpp>

namespace tarnell_lib::deep_link {

class PendingLink {
public:
    std::optional<std::string> take()
    {
        return m_link.with_locked([](auto& link) { return std::exchange(link, std::nullopt); });
    }

private:
    tlx_core::Guarded<std::optional<std::string>> m_link;
};

/// Hands over PendingLink.
void setup_deep_links(tarnell_platform::AppHandle& app);

} // namespace tarnell_lib::deep_link
