/*
 * Tests for the Tindral bootloader requests against a simulated bridge on a fake clock. They cover
 * retry counts and pauses for stalled and faulting vendor requests, cancellation, session
 * reopening, status/confirm/version decoding, payload limits, bridge discovery over a scripted USB
 * stack, and event and error texts. Most tests build a fresh Fixture so the simulator's send
 * counters and the clock start from zero.
 */
#include <vorn_wired/tindral.hpp>
#include <vorn_wired/transport.hpp>

#include <gtest/gtest.h>

#include <tlx_sim/tindral_bridge.hpp>

namespace vorn_wired {
namespace {

using namespace std::chrono_literals;

// Members are initialised in declaration order: the simulator needs the clock, and the bridge is
// opened on the simulator's USB stack, so reordering them would use unconstructed members.
struct Fixture {
    tlx_core::FakeClock clock;
    std::shared_ptr<sim::TindralBridge> sim = std::make_shared<sim::TindralBridge>(clock, sim::TindralOptions {});
    // Calls value() directly, so every test here assumes opening the simulated bridge succeeds.
    std::shared_ptr<Bridge> bridge = open_bridge(*sim->usb(), clock).value();
    RunContext context;
};

// Checks how many times each failing request is sent, how long the fake clock slept between sends,
// and the final error text.
TEST(Tindral, RetryTotals)
{
    struct Case {
        char const* name;
        std::uint8_t request;
        bool stall;
        std::size_t sends;
        tlx_core::Duration paused;
        char const* text;
    };
    // The pauses fit gaps doubling from 2ms: a stall sends 7 times with 2+4+8+16+32+64 = 126ms
    // over six gaps, and a fault sends 10 times with 2+…+512 = 1022ms over nine gaps. An OUT
    // request that faults is sent once with no pause, while one that stalls retries like an IN
    // request.
    Case const cases[] = {
        { "STATUS stalls", kStatus, true, 7, 126ms, "the bootloader refused vendor request 0x83: it stalled" },
        { "CONFIRM_RESULT faults", kConfirmResult, false, 10, 1022ms,
            "vendor request 0x87 failed: hardware fault or protocol violation" },
        { "an OUT request that faults is sent once", kSelect, false, 1, 0ms,
            "vendor request 0x81 failed: hardware fault or protocol violation" },
        { "an OUT request that stalls", kSelect, true, 7, 126ms, "the bootloader refused vendor request 0x81: it stalled" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // A count of 100 is more than any retry total, so every send of the request fails.
        if (c.stall)
            f.sim->stall(c.request, 100);
        else
            f.sim->fault(c.request, 100);
        // Only the sleep added by this request is compared, not sleep spent while opening the
        // bridge.
        auto const before = f.clock.slept();
        std::string text;
        // kSelect is an OUT request and is reached through select_half; the others are read as
        // 16-byte IN requests.
        if (c.request == kSelect)
            text = message(select_half(*f.bridge, f.context, Half::Left).error());
        else
            text = message(vendor_in(*f.bridge, f.context, c.request, 16).error());
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(f.sim->count(c.request), c.sends);
        EXPECT_EQ(f.clock.slept() - before, c.paused);
    }
}

TEST(Tindral, StallsEndTheRequestEvenAfterFaults)
{
    Fixture f;
    // Six faults use up six sends and the seventh meets a stall, which ends the retries at once
    // with a Stalled error rather than counting toward the fault budget.
    f.sim->fault(kStatus, 6);
    f.sim->stall(kStatus, 100);
    EXPECT_EQ(read_status(*f.bridge, f.context).error().kind, TindralErrorKind::Stalled);
    EXPECT_EQ(f.sim->count(kStatus), 7U);
}

TEST(Tindral, CancelAndCleanup)
{
    Fixture f;
    // With cancel set, end_session fails before sending END.
    f.context.cancel->store(true);
    EXPECT_EQ(message(end_session(*f.bridge, f.context).error()), "the update was cancelled");
    EXPECT_EQ(f.sim->count(kEnd), 0U);
    // cleanup lets END go out even though cancel is still set.
    f.context.cleanup = true;
    EXPECT_TRUE(end_session(*f.bridge, f.context));
    EXPECT_EQ(f.sim->count(kEnd), 1U);
}

TEST(Tindral, BeginClosesASessionLeftOpen)
{
    Fixture f;
    ASSERT_TRUE(begin_session(*f.bridge, f.context));
    ASSERT_TRUE(begin_session(*f.bridge, f.context)); // stalled seven times, END, BEGIN again
    EXPECT_EQ(f.sim->count(kBegin), 1U + 7U + 1U);
    EXPECT_EQ(f.sim->count(kEnd), 1U);
    // Fourteen stalls cover both rounds: seven stalls, then END (the second one), then seven more
    // on the retried BEGIN, after which the request is refused.
    f.sim->stall(kBegin, 7 + 7);
    auto const refused = begin_session(*f.bridge, f.context);
    ASSERT_FALSE(refused);
    EXPECT_EQ(message(refused.error()), "the bootloader refused vendor request 0x80: it stalled");
    EXPECT_EQ(f.sim->count(kEnd), 2U);
}

// Builds a 16-byte status reply with layout byte 0 set to 2, then applies (offset, value)
// overrides; the size check keeps an empty buffer from being written.
Bytes status_bytes(std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes, std::size_t size = 16)
{
    Bytes out(size, 0);
    if (size > 0)
        out[0] = 2;
    for (auto [at, value] : bytes)
        out[at] = value;
    return out;
}

TEST(Tindral, StatusDecoding)
{
    struct Case {
        char const* name;
        Bytes reply;
        std::string error;
        std::function<void(Status const&)> check {};
    };
    // Offsets as the cases use them: 1 state, 2 target, 3 and 4 the half states, 5 error, 7
    // one-byte speed, 8 recover_count, 9 rx_drops, 10–11 max_payload little-endian, 12
    // proto_version, 13–14 two-byte speed. Bytes 13–14 of 0x90, 0x01 give 0x0190 = 400, which
    // replaces the 100 in byte 7. In "fields", 0x00, 0x04 give max_payload 1024, and i2c_khz is 0
    // because both speed fields are zero.
    Case const cases[] = {
        { "layout 1", status_bytes({ { 0, 1 } }), "unsupported bootloader status version 1 (expected 2)" },
        { "15 bytes", status_bytes({}, 15), "a status response needs 16 bytes, got 15" },
        { "target 4", status_bytes({ { 2, 4 } }), "0x04 is not a target" },
        { "one-byte speed", status_bytes({ { 7, 100 } }), "", [](Status const& s) { EXPECT_EQ(s.i2c_khz, 100); } },
        { "two-byte speed wins", status_bytes({ { 7, 100 }, { 13, 0x90 }, { 14, 0x01 } }), "",
            [](Status const& s) { EXPECT_EQ(s.i2c_khz, 400); } },
        { "unknown states", status_bytes({ { 1, 9 }, { 3, 4 } }), "",
            [](Status const& s) {
                EXPECT_EQ(debug_text(s.state), "Unrecognised(9)");
                EXPECT_EQ(debug_text(s.left_state), "Unrecognised(4)");
                EXPECT_EQ(describe(s.left_state), "a state this vorn does not know");
            } },
        { "fields", status_bytes({ { 1, 2 }, { 2, 2 }, { 4, 2 }, { 5, 3 }, { 8, 7 }, { 9, 8 }, { 10, 0x00 }, { 11, 0x04 }, { 12, 1 } }), "",
            [](Status const& s) {
                EXPECT_EQ(debug_text(s), "Status { state: Fault, target: Right, left_state: Unknown, right_state: McuBoot, "
                                         "error: 3, i2c_khz: 0, recover_count: 7, rx_drops: 8, max_payload: 1024, "
                                         "proto_version: 1 }");
            } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto status = decode_status(c.reply);
        if (!c.error.empty()) {
            ASSERT_FALSE(status);
            EXPECT_EQ(message(status.error()), c.error);
        } else {
            ASSERT_TRUE(status);
            c.check(*status);
        }
    }
}

TEST(Tindral, ConfirmResultDecoding)
{
    // 36 bytes is a 4-byte header followed by a 32-byte hash starting at offset 4.
    Bytes reply(36, 0);
    reply[0] = 2;
    reply[1] = 9;
    reply[2] = 5;
    reply[3] = 2;
    reply[4] = 0xAB;
    auto const result = decode_confirm_result(reply).value();
    EXPECT_EQ(result.state.kind, ConfirmStateKind::Done);
    EXPECT_EQ(result.rc.kind, ConfirmRcKind::Unrecognised);
    EXPECT_EQ(result.rc.raw, 9);
    EXPECT_EQ(result.status.kind, ConfirmStatusKind::Running);
    EXPECT_EQ(result.target, Half::Right);
    EXPECT_EQ(result.hash[0], 0xAB);
    // Target bytes 0 and 3 decode to no half instead of failing.
    for (std::uint8_t target : { 0, 3 }) {
        reply[3] = target;
        EXPECT_EQ(decode_confirm_result(reply).value().target, std::nullopt);
    }
    // One byte short of 36 is rejected with the length in the text.
    reply.pop_back();
    EXPECT_EQ(message(decode_confirm_result(reply).error()), "a confirm result needs 36 bytes, got 35");
}

TEST(Tindral, ConfirmImageHashAndValue)
{
    Fixture f;
    // A hash shorter than 32 bytes is refused before anything is sent.
    EXPECT_EQ(message(confirm_image(*f.bridge, f.context, Half::Left, ConfirmMode::Read, Bytes(31)).error()),
        "a confirm names an image by 32 bytes of hash and this one has 31");
    EXPECT_EQ(f.sim->count(kConfirm), 0U);
    // A 40-byte hash is accepted, so only a shortfall is checked.
    ASSERT_TRUE(confirm_image(*f.bridge, f.context, Half::Right, ConfirmMode::Commit, Bytes(40)));
    ASSERT_TRUE(confirm_image(*f.bridge, f.context, Half::Left, ConfirmMode::Read, Bytes(32)));
    auto const seen = f.sim->controls();
    // The control values put the mode in the high byte and the half in the low byte: Commit with
    // Right gives 0x0102, Read with Left 0x0001.
    EXPECT_EQ(seen[0], (sim::ControlSeen { kConfirm, 0x0102 }));
    EXPECT_EQ(seen[1], (sim::ControlSeen { kConfirm, 0x0001 }));
}

TEST(Tindral, PayloadLimit)
{
    struct Case {
        std::uint16_t reported;
        std::uint16_t used;
    };
    // A reported limit of 0 or above 1024 becomes 1024; values from 1 to 1024 are used as
    // reported.
    for (auto c : { Case { 0, 1024 }, { 1025, 1024 }, { 1, 1 }, { 1024, 1024 } })
        EXPECT_EQ(effective_payload_limit(c.reported), c.used) << c.reported;
}

// USB stack stub that returns preset entries, records each index passed to open, and either fails
// with open_failure or yields a device with a null handle and the preset endpoints.
class FakeStack final : public UsbStack {
public:
    std::vector<UsbEntry> entries;
    std::optional<UsbFailure> open_failure;
    // By default one bulk endpoint pair: 0x02 out and 0x82 in, type 2 being bulk in USB
    // descriptors.
    std::optional<std::vector<EndpointInfo>> endpoints = std::vector<EndpointInfo> { { 0x02, 2, 64 }, { 0x82, 2, 64 } };
    std::vector<std::size_t> opened;

    std::expected<std::vector<UsbEntry>, UsbFailure> list() override { return entries; }
    std::expected<OpenedDevice, UsbFailure> open(std::size_t index, std::uint8_t) override
    {
        opened.push_back(index);
        if (open_failure)
            return std::unexpected(*open_failure);
        return OpenedDevice { nullptr, endpoints };
    }
};

TEST(Tindral, OpenBridge)
{
    // A readable entry with the bridge's vendor and product ids at index 3.
    UsbEntry const bridge { 3, kBridgeVendorId, kBridgeProductId, 0x0140, true };
    struct Case {
        char const* name;
        std::vector<UsbEntry> entries;
        std::optional<UsbFailure> open_failure;
        std::optional<std::vector<EndpointInfo>> endpoints;
        std::string error; // empty: opened
    };
    // The 0x81 endpoint is an interrupt endpoint (type 3), so the only bulk pair is 0x02 out and
    // 0x83 in, which the success case expects.
    std::vector<EndpointInfo> const pair { { 0x81, 3, 64 }, { 0x02, 2, 64 }, { 0x83, 2, 64 } };
    // Entries that are unreadable or carry other ids are skipped as if absent. In the "only a bulk
    // IN" text, [129] is the endpoint 0x81 printed in decimal.
    Case const cases[] = {
        { "nothing plugged in", { { 0, 0x1d6b, 2, 0, true } }, {}, pair, "no Brivane bootloader is plugged in" },
        { "an unreadable entry is passed over", { { 0, kBridgeVendorId, kBridgeProductId, 0, false } }, {}, pair,
            "no Brivane bootloader is plugged in" },
        { "permission denied", { bridge }, UsbFailure { UsbFailureKind::AccessDenied, "Access denied", 13 }, pair,
            "no permission to open the Brivane bootloader: Access denied (error 13)" },
        { "busy", { bridge }, UsbFailure { UsbFailureKind::Other, "Resource busy", 16 }, pair, "Resource busy (error 16)" },
        { "no descriptor", { bridge }, {}, std::nullopt, "interface 1 has no descriptor" },
        { "only a bulk IN", { bridge }, {}, std::vector<EndpointInfo> { { 0x81, 2, 64 } }, "interface 1 has no bulk pair: [129]" },
        { "an interrupt endpoint is not a bulk one", { bridge }, {}, pair, "" },
    };
    tlx_core::FakeClock clock;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeStack stack;
        stack.entries = c.entries;
        stack.open_failure = c.open_failure;
        stack.endpoints = c.endpoints;
        auto opened = open_bridge(stack, clock);
        if (c.error.empty()) {
            ASSERT_TRUE(opened);
            EXPECT_EQ((*opened)->out_endpoint, 0x02);
            EXPECT_EQ((*opened)->in_endpoint, 0x83);
        } else {
            ASSERT_FALSE(opened);
            EXPECT_EQ(message(opened.error()), c.error);
        }
    }
    // The first readable matching entry (index 5) is opened, and the later bridge entry is never
    // tried.
    FakeStack two;
    two.entries = { { 0, 0x1d6b, 2, 0, true }, { 5, kBridgeVendorId, kBridgeProductId, 0, true }, bridge };
    ASSERT_TRUE(open_bridge(two, clock));
    EXPECT_EQ(two.opened, std::vector<std::size_t> { 5 });
}

TEST(Tindral, VersionLine)
{
    // Layout byte 1, version 1.4.0 in bytes 1–3, flags in byte 4 and a NUL-terminated commit from
    // byte 5. Flags 3 print "-dirty, diag" and flags 2 only "diag", so bit 0 marks dirty and bit 1
    // diag.
    Bytes reply { 1, 1, 4, 0, 3, 'a', '1', 'b', '2', 'c', '3', 'd', 0, 0, 0, 0 };
    EXPECT_EQ(version_line(decode_version(reply).value()), "1.4.0 (a1b2c3d-dirty, diag)");
    reply[4] = 2;
    EXPECT_EQ(version_line(decode_version(reply).value()), "1.4.0 (a1b2c3d, diag)");
    // A NUL at the first commit byte leaves an empty commit.
    reply[5] = 0;
    EXPECT_EQ(version_line(decode_version(reply).value()), "1.4.0 (, diag)");
    // Eleven commit bytes with no terminator are all kept.
    Bytes whole { 1, 1, 4, 0, 0, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k' };
    EXPECT_EQ(decode_version(whole).value().commit, "abcdefghijk");
    // Only what is not UTF-8 is replaced, a cut-off sequence once.
    struct Case {
        Bytes commit;
        std::string want;
    };
    // Valid two-byte sequences pass through; a stray 0xFF becomes one replacement; E2 82 cut by a
    // NUL becomes a single replacement; the three bytes ED A0 80 each become one.
    Case const commits[] = {
        { { 'a', 0xC3, 0xA9, 'b' }, "a\u00e9b" },
        { { 'a', 0xFF, 'b' }, "a\uFFFDb" },
        { { 'a', 0xE2, 0x82, 0 }, "a\uFFFD" },
        { { 0xED, 0xA0, 0x80 }, "\uFFFD\uFFFD\uFFFD" },
    };
    for (auto const& c : commits) {
        Bytes answer(16, 0);
        answer[0] = 1;
        std::ranges::copy(c.commit, answer.begin() + 5);
        EXPECT_EQ(decode_version(answer).value().commit, c.want);
    }
    EXPECT_EQ(message(decode_version(Bytes(15)).error()), "a version response needs 16 bytes, got 15");
    // Only layout 1 is accepted for version replies.
    whole[0] = 2;
    EXPECT_EQ(message(decode_version(whole).error()), "unsupported bootloader version layout 2 (expected 1)");
}

TEST(Tindral, EventTexts)
{
    // Event 9 is unknown to this firmware, and the text shows its code in hex and the second wire
    // value in parentheses.
    EXPECT_EQ(message(TindralError::from_event(BridgeEvent::from_wire(9, 5))),
        "the bridge reported event 0x09 from a newer firmware (5)");
    EXPECT_EQ(BridgeEvent::from_wire(0, 0).kind, EventCode::Unknown);
    EXPECT_EQ(BridgeEvent::from_wire(7, 0).kind, EventCode::MailboxGone);
    // 131 is 0x83, the STATUS request named in the stall text above.
    EXPECT_EQ(debug_text(TindralError::stalled(131)), "Stalled { request: 131 }");
}

} // namespace
} // namespace vorn_wired
