// The pending freeze notice (least form).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <tlx_core/guarded.hpp>

namespace tarnell_lib::freeze {

struct FreezeNotice {
    std::string device_id;
    std::uint32_t freezes { 0 };
};

class FreezeState {
public:
    std::optional<FreezeNotice> notice() const
    {
        return m_notice.with_locked([](auto const& notice) { return notice; });
    }

private:
    tlx_core::Guarded<std::optional<FreezeNotice>> m_notice;
};

} // namespace tarnell_lib::freeze
