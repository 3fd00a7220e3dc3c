// A simulated wireless Corvane for the Bluetooth runs: both radio halves behind the SMP service and
// the relay, the keyboard MCU's DFU service, battery levels and the USB list, all on virtual time.
#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <tlx_core/clock.hpp>
#include <tlx_core/log.hpp>
#include <tlx_sim/ble_dfu_peer.hpp>
#include <tlx_sim/ble_halves.hpp>
#include <vorn_smp/img.hpp>
#include <tlx_core/testing/log_capture.hpp>
#include <vorn_smp/mcuboot.hpp>
#include <vorn_update/ble.hpp>

namespace vorn_update::testing {

using Bytes = std::vector<std::uint8_t>;

/// An MCUboot image: header with the version, a body of `fill`, and a SHA-256 hash TLV over both.
inline Bytes mcuboot_image(std::uint8_t fill, std::uint8_t major, std::size_t body = 3000)
{
    auto put16 = [](Bytes& out, std::uint16_t value) { out.insert(out.end(), { static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8) }); };
    auto put32 = [&](Bytes& out, std::uint32_t value) { put16(out, static_cast<std::uint16_t>(value)); put16(out, static_cast<std::uint16_t>(value >> 16)); };
    Bytes out;
    put32(out, vorn_smp::kImageMagic);
    put32(out, 0);
    put16(out, 32);
    put16(out, 0);
    put32(out, static_cast<std::uint32_t>(body));
    put32(out, 0);
    out.insert(out.end(), { major, 0 });
    put16(out, 0);
    put32(out, 0);
    put32(out, 0);
    out.resize(out.size() + body, fill);
    auto const digest = vorn_smp::sha256(out);
    put16(out, vorn_smp::kTlvMagic);
    put16(out, 4 + 4 + 32);
    put16(out, 0x10);
    put16(out, 32);
    out.insert(out.end(), digest.begin(), digest.end());
    return out;
}

/// The halves report an image by its hash TLV and its header's version, as MCUboot does.
inline sim::McubootHalfOptions half_running(Bytes image)
{
    sim::McubootHalfOptions options;
    options.primary = std::move(image);
    options.primary_version = vorn_smp::version_text(*vorn_smp::image_version(options.primary));
    options.image_hash = [](std::span<std::uint8_t const> bytes) { return vorn_smp::parse_mcuboot_header(bytes).value_or(Bytes {}); };
    options.image_version = [](std::span<std::uint8_t const> bytes) { return vorn_smp::version_text(*vorn_smp::image_version(bytes)); };
    return options;
}

struct Seen {
    UpdateProgress event;
    tlx_core::Instant at;
};

/// One board, its halves and its STM32, and everything a run reported.
struct Corvane {
    explicit Corvane(sim::McubootHalfOptions left = half_running(mcuboot_image(0x11, 1)),
        sim::McubootHalfOptions right = half_running(mcuboot_image(0x22, 1)), sim::BleDfuPeerOptions stm32 = {})
        : halves(std::make_shared<sim::BleHalves>(clock, std::move(left), std::move(right)))
        , peer(std::make_shared<sim::BleDfuPeer>(clock, stm32))
    {
        board.halves = halves;
    }

    ble::BleAccess access()
    {
        return { [this] { return std::make_unique<sim::SimBleKeyboard>(clock, peer, board); },
            [this]() -> std::expected<std::vector<vorn_core::device::UsbBoard>, std::string> { return usb; }, &clock };
    }

    BleUpdateContext context(UpdateOptions options = {})
    {
        BleUpdateContext made { options.board, options, {} };
        made.sink.report = [this](UpdateProgress const& event) {
            seen.push_back({ event, clock.now() });
            if (on_event)
                on_event(event);
        };
        return made;
    }

    /// The events without the transfers' progress, which depends on the request sizes.
    std::vector<UpdateProgress> steps() const
    {
        std::vector<UpdateProgress> out;
        for (auto const& entry : seen) {
            if (!std::holds_alternative<progress::Transfer>(entry.event))
                out.push_back(entry.event);
        }
        return out;
    }

    tlx_core::FakeClock clock;
    std::shared_ptr<sim::BleHalves> halves;
    std::shared_ptr<sim::BleDfuPeer> peer;
    sim::SimBoardOptions board;
    std::expected<std::vector<vorn_core::device::UsbBoard>, std::string> usb { std::vector<vorn_core::device::UsbBoard> {} };
    std::vector<Seen> seen;
    /// Called with every event after it is kept, to change the board at that moment of a run.
    std::function<void(UpdateProgress const&)> on_event;
};

} // namespace vorn_update::testing
