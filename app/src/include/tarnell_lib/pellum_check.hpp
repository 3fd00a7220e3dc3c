// The flash page's check for a newer configurator revision of the layout the keyboard runs.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <tlx_core/json.hpp>
#include <vorn_pellum/identity.hpp>

#include <tarnell_lib/pellum.hpp>
#include <tarnell_lib/pellum_account.hpp>
#include <tarnell_lib/settings.hpp>

namespace tarnell_lib::pellum {

/// The layout a keyboard runs: ids from its handshake, its product id and model.
using RunningLayout = vorn_pellum::LayoutIdentity;

/// What the check reads of the flash record and the connection state; the caller copies both
/// out under their own locks, one at a time.
struct FlashCheckInput {
    /// The layout remembered for the keyboard the flash page holds, if any.
    std::optional<RunningLayout> held;
    /// The live keyboard's layout once its handshake came, if any.
    std::optional<RunningLayout> live;
};

/// A newer revision than the running one.
struct PellumUpdate {
    std::string layout_id;
    std::string revision_id;
    /// The layout's title trimmed; none when blank or when the layout did not load.
    std::optional<std::string> title;
    /// The revision's `createdAt`; none when absent or when the layout did not load.
    std::optional<std::string> created_at;
    bool operator==(PellumUpdate const&) const = default;
};

tlx_core::Json to_json(PellumUpdate const& update);

/// "layout {id}, running revision {id}, model Some(Skelmor), pid 0x1969" for the log entries.
std::string check_description(RunningLayout const& layout);

/// Command `flash_check_pellum`: null when nothing is known or the newest revision runs, else
/// the PellumUpdate; a failed look-up is its sentence. Blocking: run it on a blocking worker.
std::expected<tlx_core::Json, std::string> flash_check_pellum(Cache const& cache,
                                                              tlx_pellum::client::Addresses const& addresses,
                                                              pellum_account::AccountStore const& account,
                                                              settings::SettingsStore const* settings,
                                                              FlashCheckInput const& input);

} // namespace tarnell_lib::pellum
