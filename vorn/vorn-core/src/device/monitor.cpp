/*
 * Turns USB device changes into keyboard and bootloader arrival and departure messages for an
 * owner channel. RescanSource produces the changes on systems without hot-plug by listing again
 * each period and comparing with the previous listing. run_usb_monitor reports the boards present
 * at start, then loops on wait_changes and keeps a list of the boards it has announced, with their
 * kind, so each removal goes out as the matching Left message. It returns as soon as the owner's
 * channel refuses a message, or once a stop is requested.
 */
#include <vorn_core/device/monitor.hpp>

#include <algorithm>

namespace vorn_core::device {

namespace {

enum class BoardKind { Keyboard, Bootloader };

// A board that has been announced, recorded by device number and kind until it leaves.
struct KnownBoard {
    std::uint32_t device;
    BoardKind kind;
};

BoardKind kind_of(UsbMessage const& arrival)
{
    return std::holds_alternative<KeyboardArrived>(arrival) ? BoardKind::Keyboard : BoardKind::Bootloader;
}

} // namespace

RescanSource::RescanSource(UsbLister lister, tlx_core::Clock& clock, tlx_core::Duration period)
    : m_lister(std::move(lister))
    , m_clock(clock)
    , m_period(period)
{
}

std::expected<std::vector<UsbDeviceDescription>, std::string> RescanSource::list()
{
    // A successful listing becomes the baseline for the next comparison; a failed one leaves the
    // old baseline in place.
    auto listing = m_lister();
    if (listing)
        m_last = *listing;
    return listing;
}

std::vector<UsbChange> RescanSource::wait_changes(std::stop_token const& stop)
{
    // Each period it lists and compares device numbers with the baseline; a failed listing is
    // skipped. It returns only when something changed, and returns empty once a stop ends the
    // sleep.
    while (m_clock.sleep_for_or_stop(m_period, stop)) {
        auto listing = m_lister();
        if (!listing)
            continue;
        auto present = [](std::vector<UsbDeviceDescription> const& list, std::uint32_t device) {
            return std::ranges::any_of(list, [&](auto const& entry) { return entry.device == device; });
        };
        std::vector<UsbChange> changes;
        // Example: a baseline of {5, 7} and a new listing of {7, 9} give Left 5, then Arrived 9,
        // and {7, 9} becomes the baseline.
        for (auto const& old : m_last) {
            if (!present(*listing, old.device))
                changes.push_back({ UsbChange::Kind::Left, old.device, std::nullopt });
        }
        for (auto const& now : *listing) {
            if (!present(m_last, now.device))
                changes.push_back({ UsbChange::Kind::Arrived, now.device, now });
        }
        m_last = std::move(*listing);
        if (!changes.empty())
            return changes;
    }
    return {};
}

void run_usb_monitor(std::unique_ptr<UsbNotificationSource> source, tlx_core::Sender<UsbMessage> owner, std::stop_token const& stop)
{
    std::vector<KnownBoard> known;

    auto arrive = [&](UsbDeviceDescription const& description) {
        auto arrival = identify_usb_board(description);
        // A device that names no board is ignored and does not end the monitor.
        if (!arrival)
            return true;
        // NOTE: notifications are registered before the first listing, so a board plugged in
        // between the two is both listed and announced; it arrives once.
        if (std::ranges::any_of(known, [&](KnownBoard const& board) { return board.device == description.device; }))
            return true;
        known.push_back({ description.device, kind_of(*arrival) });
        // A false result from send means the owner has gone, and the callers return at once.
        return owner.send(std::move(*arrival));
    };

    // Boards present at start are reported as arrivals, so the owner needs no listing of its own.
    if (auto listing = source->list()) {
        for (auto const& description : *listing) {
            if (!arrive(description))
                return;
        }
    }

    while (!stop.stop_requested()) {
        // Changes are handled in order; a Left for a device not in the known list, whether not a
        // board or never announced, is dropped.
        for (auto const& change : source->wait_changes(stop)) {
            if (change.kind == UsbChange::Kind::Arrived) {
                // A device whose description could not be read is skipped, and so is its removal.
                if (change.description && !arrive(*change.description))
                    return;
                continue;
            }
            auto entry = std::ranges::find_if(known, [&](KnownBoard const& board) { return board.device == change.device; });
            if (entry == known.end())
                continue;
            auto kind = entry->kind;
            known.erase(entry);
            // The Left message matches the kind recorded at arrival, since the departed device can
            // no longer be identified.
            bool delivered = kind == BoardKind::Keyboard ? owner.send(KeyboardLeft { change.device })
                                                         : owner.send(BootloaderLeft { change.device });
            if (!delivered)
                return;
        }
    }
}

} // namespace vorn_core::device
