/*
 * Checks USB board identification against a separately written list of every known vendor and
 * product id pair. Each row of kEveryBoard is passed to identify_usb_board and compared field by
 * field. The rows are then listed together through a fake backend to check list_usb_boards.
 * Further tests cover pairs outside the table, a missing serial, a failing listing, name lookups
 * by product id, model and bootloader numbering, and the port text.
 */
#include <set>

#include <gtest/gtest.h>

#include <vorn_core/device/identity.hpp>
#include <vorn_core/device/usb_source.hpp>

namespace vorn_core::device {
namespace {

// The identity of every board id, written out independently of the table in the code.
struct Expected {
    std::uint16_t vid;
    std::uint16_t pid;
    std::uint8_t model;  // 0xFF: none
    std::uint8_t boot;   // 0xFF: a keyboard running its firmware
};

// kNone marks an absent value in both columns: a bootloader with no model, or a board that runs
// its firmware. The model comparison below also uses it for an empty optional.
constexpr std::uint8_t kNone = 0xFF;
// Models: 0 Dunmere QV, 1 Ketrin QV, 2 Skelmor, 3 Corvane, 4 Wireless Corvane.
// Bootloaders: 0 Stm32Dfu, 1 TindralStm32, 2 TindralGd32, 3 TindralV2, 4 Halfkay.
constexpr Expected kEveryBoard[] = {
    { 0x0483, 0xDF11, kNone, 0 },
    { 0x16C0, 0x0478, 0, 4 },
    { 0x3297, 0x2000, 0, 1 }, { 0x3297, 0x2001, 0, 1 }, { 0x3297, 0x2002, 0, 1 },
    { 0x3297, 0x2003, 2, 1 },
    { 0x3297, 0x0791, 3, 1 },
    { 0x3297, 0x1791, 3, 2 },
    { 0x3297, 0x0792, 4, 3 },
    { 0x3297, 0x1307, 0, kNone }, { 0x3297, 0x2010, 0, kNone }, { 0x3297, 0x2020, 0, kNone },
    { 0x3297, 0x2030, 0, kNone }, { 0x3297, 0x4974, 0, kNone }, { 0x3297, 0x4975, 0, kNone },
    { 0x3297, 0x4976, 0, kNone },
    { 0x3297, 0x6060, 1, kNone }, { 0x3297, 0xC6CE, 1, kNone }, { 0x3297, 0xC6CF, 1, kNone },
    { 0x3297, 0x1969, 2, kNone }, { 0x3297, 0x1972, 2, kNone },
    { 0x3297, 0x1977, 3, kNone },
    { 0x3297, 0x1978, 4, kNone },
};

// Every description shares device 0x0107, bus 3, ports {2, 4} and serial S1 unless a serial is
// given. This lets the checks confirm that these values are carried into what identification
// returns.
UsbDeviceDescription described(std::uint16_t vid, std::uint16_t pid, std::optional<std::string> serial = "S1")
{
    return { .device = 0x0107, .vid = vid, .pid = pid, .serial = std::move(serial), .bus = 3, .ports = { 2, 4 } };
}

// list returns whatever listing holds, an error included, and notifications always fail, so only
// the one-shot listing path can be used.
struct ListingBackend final : UsbBackend {
    std::expected<std::vector<UsbDeviceDescription>, std::string> listing;
    std::expected<std::vector<UsbDeviceDescription>, std::string> list() override { return listing; }
    std::expected<std::unique_ptr<UsbNotificationSource>, std::string> open_notifications() override
    {
        return std::unexpected(std::string("not here"));
    }
};

TEST(Identity, EveryBoardOfTheTable)
{
    // The table must have as many rows as kEveryBoard, and no vid:pid pair may appear twice.
    ASSERT_EQ(kIdentityTable.size(), std::size(kEveryBoard));
    std::set<std::pair<std::uint16_t, std::uint16_t>> ids;
    for (auto const& row : kIdentityTable)
        EXPECT_TRUE(ids.insert({ row.vid, row.pid }).second) << std::hex << row.vid << ":" << row.pid;

    ListingBackend backend;
    backend.listing = std::vector<UsbDeviceDescription> {};
    for (auto const& board : kEveryBoard) {
        SCOPED_TRACE(::testing::Message() << std::hex << board.vid << ":" << board.pid);
        auto arrival = identify_usb_board(described(board.vid, board.pid));
        ASSERT_TRUE(arrival.has_value());
        // Keyboards arrive with the serial, the bus as the text "3", the ports, the device number
        // and the model. Bootloaders carry their kind number and an optional model, which is
        // absent for 0x0483:0xDF11.
        if (board.boot == kNone) {
            auto const& keyboard = std::get<KeyboardArrived>(*arrival);
            EXPECT_EQ(keyboard, (KeyboardArrived { "S1", "3", { 2, 4 }, 0x0107, board.pid, KeyboardModel { board.model } }));
        } else {
            auto const& loader = std::get<BootloaderArrived>(*arrival);
            EXPECT_EQ(loader.vid, board.vid);
            EXPECT_EQ(loader.pid, board.pid);
            EXPECT_EQ(static_cast<std::uint8_t>(loader.kind), board.boot);
            EXPECT_EQ(loader.model ? static_cast<std::uint8_t>(*loader.model) : kNone, board.model);
            EXPECT_EQ(loader.bus, "3");
            EXPECT_EQ(loader.device, 0x0107U);
        }
        // Collects every board in kEveryBoard order for the listing check that follows.
        backend.listing->push_back(described(board.vid, board.pid));
    }

    // The one-shot listing keeps enumeration order and gives bootloaders no serial.
    auto boards = list_usb_boards(backend).value();
    ASSERT_EQ(boards.size(), std::size(kEveryBoard));
    for (std::size_t i = 0; i < boards.size(); ++i) {
        auto const& want = kEveryBoard[i];
        EXPECT_EQ(boards[i], (UsbBoard { want.boot == kNone ? std::optional<std::string>("S1") : std::nullopt, want.vid,
                                 want.pid, want.model, want.boot }));
    }
}

TEST(Identity, PairsNotInTheTableAreNotBoards)
{
    struct Case {
        std::uint16_t vid;
        std::uint16_t pid;
    };
    // These are near misses of known pairs plus the known pid 0x1978 under other vendor ids, so a
    // match needs both ids.
    for (auto [vid, pid] : { Case { 0x3297, 0x2004 }, Case { 0x0483, 0xDF12 }, Case { 0x16C0, 0x0479 },
             Case { 0x1234, 0x1978 }, Case { 0x0483, 0x1978 } }) {
        EXPECT_FALSE(identify_usb_board(described(vid, pid)).has_value()) << std::hex << vid << ":" << pid;
    }
}

TEST(Identity, ListingWithoutSerialAndListingFailure)
{
    ListingBackend backend;
    // 0x1d6b:0x0002 is not a board and is dropped. A keyboard without a serial keeps nullopt in
    // the listing, but identify_usb_board gives it an empty string.
    backend.listing = std::vector<UsbDeviceDescription> { described(0x1d6b, 0x0002), described(0x3297, 0x1978, std::nullopt),
        described(0x0483, 0xDF11) };
    auto boards = list_usb_boards(backend).value();
    ASSERT_EQ(boards.size(), 2U);
    EXPECT_EQ(boards[0].serial, std::nullopt);
    EXPECT_EQ(boards[1], (UsbBoard { std::nullopt, 0x0483, 0xDF11, kNoModel, 0 }));
    auto arrival = identify_usb_board(described(0x3297, 0x1978, std::nullopt));
    EXPECT_EQ(std::get<KeyboardArrived>(*arrival).serial, "");

    // The backend's error text comes back unchanged.
    backend.listing = std::unexpected(std::string("cannot list USB devices: Access denied"));
    EXPECT_EQ(list_usb_boards(backend).error(), "cannot list USB devices: Access denied");
}

TEST(Identity, ProductAndBootloaderNames)
{
    // Product names are looked up by product id alone.
    std::set<std::uint16_t> pids;
    // No product id appears twice in the table, so a lookup by pid alone cannot be ambiguous.
    for (auto const& row : kIdentityTable)
        EXPECT_TRUE(pids.insert(row.pid).second) << std::hex << row.pid;

    EXPECT_EQ(usb_product_name(0x1978), "Wireless Corvane");
    EXPECT_EQ(usb_product_name(0x2003), "Skelmor R1");
    EXPECT_EQ(usb_product_name(0xDF11), "STM32 DFU");
    // 0x0478, the HalfKay pid, has no product name and gives Unknown, like an id outside the
    // table.
    EXPECT_EQ(usb_product_name(0x0478), "Unknown");
    EXPECT_EQ(usb_product_name(0x1234), "Unknown");
    // With a model, the name is the model followed by the loader in parentheses, and 0x1234:0x1
    // still yields Tindral for a Wireless Corvane. Without a model, only the STM32 DFU pair gets a
    // name.
    EXPECT_EQ(bootloader_name(std::nullopt, 0x0483, 0xDF11), "Keyboard in Reset Mode (STM32 DFU)");
    EXPECT_EQ(bootloader_name(KeyboardModel::WirelessCorvane, 0x1234, 0x1), "Wireless Corvane (Tindral)");
    EXPECT_EQ(bootloader_name(KeyboardModel::DunmereQv, 0x16C0, 0x0478), "Dunmere QV (HALFKAY)");
    EXPECT_EQ(bootloader_name(KeyboardModel::Skelmor, 0x3297, 0x2003), "Skelmor (Tindral)");
    EXPECT_EQ(bootloader_name(std::nullopt, 0x3297, 0x1978), "Unknown");
}

TEST(Identity, NamesAndPortText)
{
    std::vector<std::string_view> names;
    // Numbers 0 to 4 map to models in the order given above kEveryBoard, and 5 is rejected;
    // bootloader number 0xFF is rejected too.
    for (std::uint8_t number = 0; number < 5; ++number)
        names.push_back(display_name(keyboard_model_from_number(number).value()));
    EXPECT_EQ(names, (std::vector<std::string_view> { "Dunmere QV", "Ketrin QV", "Skelmor", "Corvane", "Wireless Corvane" }));
    EXPECT_FALSE(keyboard_model_from_number(5).has_value());
    EXPECT_EQ(bootloader_kind_from_number(4), BootloaderKind::Halfkay);
    EXPECT_FALSE(bootloader_kind_from_number(0xFF).has_value());

    // port_text writes the bus, a dash, then the ports joined by dots, and keeps the dash when
    // there are no ports. usb_device_number gives equal results for equal arguments and a
    // different result when they are swapped.
    std::vector<std::uint8_t> ports { 1, 4, 2 };
    EXPECT_EQ(port_text("3", ports), "3-1.4.2");
    EXPECT_EQ(port_text("3", {}), "3-");
    EXPECT_EQ(usb_device_number(3, 7), usb_device_number(3, 7));
    EXPECT_NE(usb_device_number(3, 7), usb_device_number(7, 3));
}

} // namespace
} // namespace vorn_core::device
