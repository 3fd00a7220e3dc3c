/*
 * Checks how one board is picked from a scanned list, and how boards are labelled and sorted by
 * service. FindBoard feeds a table of board lists and optional name-or-id filters through
 * find_board with the keyboard-service filter. It compares either the chosen id or the error text,
 * then runs key cases through find_board_for_update to check that it returns the update engine's
 * own error kinds. LabelsAndFilters checks the label picked for each kind of board and which
 * service checks accept which boards.
 */
#include <vorn_ble/dfu/board_choice.hpp>

#include <gtest/gtest.h>

using namespace vorn_ble;
using namespace vorn_ble::dfu::client;

namespace {

// Builds a board that advertises only the DFU service, so it passes carries_keyboard_service
// unless a test clears or replaces services; boards are bonded unless told otherwise.
BleBoard board(std::string id, std::optional<std::string> name, bool connected, bool bonded = true)
{
    BleBoard out;
    out.id = std::move(id);
    out.name = std::move(name);
    out.services = { uuids::kDfuService };
    out.connected = connected;
    out.bonded = bonded;
    return out;
}

// Folds success and failure into one string, the chosen id or the error message, so a single table
// column can hold either result.
std::string outcome(std::expected<BleBoard, DfuClientError> const& chosen)
{
    return chosen ? chosen->id : message(chosen.error());
}

} // namespace

TEST(BoardChoice, FindBoard)
{
    auto desk = board("/org/bluez/hci0/dev_AA", "Desk Corvane", false);
    auto travel = board("/org/bluez/hci0/dev_BB", "Travel", true);
    auto stranger = board("/org/bluez/hci0/dev_CC", "Stranger", false, false);
    auto phone = board("/org/bluez/hci0/dev_DD", "Phone", true);
    // With no services the phone is dropped by the filter even though it is connected and named,
    // which the "filter drops the phone" case relies on.
    phone.services = {};
    std::vector<BleBoard> const boards { desk, travel, stranger, phone };
    // Neither board here is connected, so no connected board settles the tie and the choice is
    // ambiguous.
    std::vector<BleBoard> const away { desk, stranger };

    struct Case {
        char const* name;
        std::vector<BleBoard> boards;
        std::optional<std::string> wanted;
        std::string want;
    };
    Case const cases[] = {
        { "the connected one wins", boards, std::nullopt, travel.id },
        { "name contained, any case", boards, "desk", desk.id },
        { "id in another case", boards, "/ORG/BLUEZ/HCI0/DEV_AA", desk.id },
        { "nothing matches", boards, "kitchen", "no bonded Brivane board to talk to matching \"kitchen\"" },
        { "nothing at all", {}, std::nullopt, "no bonded Brivane board to talk to" },
        { "filter drops the phone", boards, "phone", "no bonded Brivane board to talk to matching \"phone\"" },
        { "two unconnected", away, std::nullopt, "more than one board matches: Desk Corvane, Stranger" },
        { "only an unbonded one", boards, "strang", "Stranger is not bonded to this machine" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(find_board(c.boards, c.wanted, carries_keyboard_service)), c.want);
    }

    // The SMP update's choice gives the update engine's own errors.
    using vorn_smp::SmpError;
    // With no filter both unconnected boards match, so the unbonded Stranger is named in the
    // ambiguity error rather than reported as unbonded.
    EXPECT_EQ(find_board_for_update(away, std::nullopt).error(), SmpError::ambiguous({ "Desk Corvane", "Stranger" }));
    // The unbonded case comes back wrapped as a transport I/O error carrying the same text
    // find_board gives.
    EXPECT_EQ(find_board_for_update(boards, "stranger").error(),
        SmpError::transport(vorn_smp::LinkError::io("Stranger is not bonded to this machine")));
    EXPECT_EQ(find_board_for_update(boards, "kitchen").error(), SmpError::no_board("kitchen"));
    EXPECT_EQ(find_board_for_update({}, std::nullopt).error(), SmpError::no_board(std::nullopt));
    EXPECT_EQ(find_board_for_update(boards, "desk")->id, desk.id);
}

TEST(BoardChoice, LabelsAndFilters)
{
    auto advertised = board("id1", "Desk", false);
    advertised.services = {};
    advertised.advertised = { uuids::kAdvertised };
    auto corded = board("id2", std::nullopt, false);
    corded.product = "usb:v3297p1977d0001";
    auto plain = board("id3", std::nullopt, false);
    plain.product = "bluetooth:v3297p1978d0100";
    auto named = board("id4", "Mine", false);

    // A board seen only through the advertised UUID gets the wireless label with its name; a USB
    // product string and no name gives the model label with the id in parentheses; a Bluetooth
    // product string and no name falls back to the bare id.
    EXPECT_EQ(board_label(advertised), "Wireless Corvane Desk");
    EXPECT_EQ(board_label(corded), "Corvane (id2)");
    EXPECT_EQ(board_label(plain), "id3");
    EXPECT_EQ(board_label(named), "Mine");

    auto smp = board("id5", std::nullopt, false);
    smp.services = { uuids::kSmpService };
    auto live = board("id6", std::nullopt, false);
    live.services = { uuids::kLiveService };
    // The SMP service alone counts as an update service only, and the live service as a live
    // service only.
    EXPECT_FALSE(carries_keyboard_service(smp));
    EXPECT_TRUE(carries_update_service(smp));
    EXPECT_FALSE(carries_live_service(smp));
    EXPECT_FALSE(carries_update_service(live));
    EXPECT_TRUE(carries_live_service(live));
    // Boards known through the advertised UUID or a USB product string pass all three checks,
    // though neither lists those services.
    for (auto const* b : { &advertised, &corded })
        EXPECT_TRUE(carries_keyboard_service(*b) && carries_update_service(*b) && carries_live_service(*b));
}
