/*
 * Adapts a vorn_ble::GattLink to the vorn_core::ble::GattLink interface. core_link wraps the given
 * link in CoreLink, which forwards each call and passes successful values straight through,
 * converting only failures with to_core_error. The wrapper owns the inner link, so that link lives
 * exactly as long as the adapter does.
 */
#include <vorn_ble/core_link.hpp>

namespace vorn_ble {

namespace {

class CoreLink final : public vorn_core::ble::GattLink {
public:
    explicit CoreLink(std::unique_ptr<vorn_ble::GattLink> link)
        : m_link(std::move(link))
    {
    }

    std::size_t max_write() const override { return m_link->max_write(); }

    std::expected<std::vector<std::uint8_t>, vorn_core::ble::BleError> read() override
    {
        auto value = m_link->read();
        if (!value)
            return std::unexpected(to_core_error(value.error()));
        return std::move(*value);
    }

    std::expected<void, vorn_core::ble::BleError> write(std::span<std::uint8_t const> bytes) override
    {
        auto written = m_link->write(bytes);
        if (!written)
            return std::unexpected(to_core_error(written.error()));
        return {};
    }

    std::expected<std::optional<std::vector<std::uint8_t>>, vorn_core::ble::BleError> recv_timeout(
        std::chrono::nanoseconds timeout) override
    {
        auto got = m_link->recv_timeout(timeout);
        if (!got)
            return std::unexpected(to_core_error(got.error()));
        return std::move(*got);
    }

private:
    std::unique_ptr<vorn_ble::GattLink> m_link;
};

} // namespace

// Kind and detail are copied as they are; the characteristic UUID is rebuilt from its high and low
// halves in the core Uuid type.
vorn_core::ble::BleError to_core_error(BleError const& error)
{
    return vorn_core::ble::BleError { error.kind(), error.detail(),
        vorn_core::ble::Uuid { error.characteristic().high, error.characteristic().low } };
}

std::unique_ptr<vorn_core::ble::GattLink> core_link(std::unique_ptr<GattLink> link)
{
    return std::make_unique<CoreLink>(std::move(link));
}

} // namespace vorn_ble
