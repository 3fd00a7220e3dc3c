// Faults of the simulated bootloaders asked for over the control line, as end-to-end tests do.
#include <array>
#include <string>

#include <gtest/gtest.h>

#include <tlx_sim/bus.hpp>
#include <tlx_sim/control.hpp>

namespace {

TEST(ControlLine, InjectsBootloaderFaults)
{
    auto bus = std::make_shared<sim::Bus>();
    // A plug answers "ok <number>"; substr(3) keeps the device number. One device here is a
    // HalfKay bootloader and the other a DfuSe one, so each fault command can be tried on the
    // wrong kind.
    auto halfkay = run_control_line(*bus, "plug 16c0:0478").substr(3);
    auto dfu = run_control_line(*bus, "plug 0483:df11").substr(3);
    struct Case {
        std::string line;
        std::string answer;
    };
    // Each fault command checks the device's kind and needs a numeric count; "melt" is no known
    // DfuSe fault.
    std::vector<Case> cases {
        { "halfkay " + halfkay + " fail-writes 2", "ok" },
        { "halfkay " + dfu + " fail-writes 2", "error no such HalfKay bootloader or bad count" },
        { "halfkay " + halfkay + " refuse-opens 1", "ok" },
        { "halfkay " + halfkay + " refuse-opens many", "error no such HalfKay bootloader or bad count" },
        { "dfu " + dfu + " stall 0", "ok" },
        { "dfu " + dfu + " melt 0", "error bad fault" },
        { "dfu " + halfkay + " error 0", "error no such DfuSe bootloader or bad request number" },
    };
    for (auto const& [line, answer] : cases)
        EXPECT_EQ(run_control_line(*bus, line), answer) << line;

    std::array<std::uint8_t, 131> report {};
    auto device = bus->halfkay(static_cast<std::uint32_t>(std::stoul(halfkay)));
    // "fail-writes 2" fails exactly the next two writes; the third succeeds.
    EXPECT_FALSE(device->write(report));
    EXPECT_FALSE(device->write(report));
    EXPECT_TRUE(device->write(report));
    // "refuse-opens 1" refuses one open only.
    EXPECT_TRUE(device->refuse_open());
    EXPECT_FALSE(device->refuse_open());
    // The stall injected above makes this control-in transfer fail as Stalled rather than with any
    // other transfer error.
    auto status = bus->dfu(static_cast<std::uint32_t>(std::stoul(dfu)))->control_in(3, 0, 0, 6);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().transfer, vorn_core::TransferErrorKind::Stalled);
}

} // namespace
