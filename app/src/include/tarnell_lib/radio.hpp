// The radio-firmware state: cached release check and offer (least form).
#pragma once

#include <optional>
#include <string>

#include <tlx_core/guarded.hpp>

namespace tarnell_lib::radio {

struct RadioRecord {
    std::optional<std::string> offered_version;
};

class RadioState {
public:
    std::optional<std::string> offered_version() const
    {
        return m_record.with_locked([](auto const& record) { return record.offered_version; });
    }
    /// The offer is withdrawn: the keyboard now carries the radio firmware.
    void clear_offer()
    {
        m_record.with_locked([](auto& record) { record.offered_version.reset(); });
    }

private:
    tlx_core::Guarded<RadioRecord> m_record;
};

} // namespace tarnell_lib::radio
