/*
 * Checks the keyboard connection layer from its pure parts outward: key-table lookups, the JSON
 * form of every connection event and snapshot, and the mapping of open errors. It then opens
 * sessions on a thread whose seccomp filter refuses new threads or eventfds, and runs full
 * connects against simulated keyboards on a fake clock. ConnectionTest stamps every HID link open
 * on that clock and can hold opens at an OpenGate, while SenderHold holds the thread sending
 * events inside a subscriber. Together they stop a connection at a chosen point, so a disconnect,
 * another connect or a queued tray step can be raced against it. Time moves only through
 * clock->advance, and short real sleeps give session threads a chance to act before a count is
 * read.
 */
#include <tarnell_lib/battery.hpp>
#include <tarnell_lib/connection.hpp>
#include <tarnell_lib/key_tables.hpp>
#include <tarnell_lib/session.hpp>
#include <tarnell_lib/tray.hpp>


#include <atomic>
#include <cerrno>
#include <cstddef>
#include <future>
#include <mutex>
#include <stdexcept>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <vorn_ble/uuid.hpp>
#include <vorn_core/hid/link.hpp>
#include <vorn_hid_proto/report.hpp>

#include "shell_fixture.hpp"

namespace tarnell_lib::connection {
namespace {

using tarnell_lib::testing::eventually;
using tlx_core::Json;
using tlx_core::device::KeyboardModel;
using namespace std::chrono_literals;

// ---- records and tables

TEST(KeyTables, LookupsFromTheGeometryFile)
{
    using keys::key_index;
    using keys::key_table;
    // The expected sizes are the entry counts of each model's table, so a change to the geometry
    // data shows up here first.
    EXPECT_EQ(key_table(KeyboardModel::DunmereQv).size(), 76U);
    EXPECT_EQ(key_table(KeyboardModel::KetrinQv).size(), 47U);
    EXPECT_EQ(key_table(KeyboardModel::Skelmor).size(), 72U);
    EXPECT_EQ(key_table(KeyboardModel::Corvane).size(), 52U);
    // key_index takes the column before the row: (5, 4) is column 5, row 4, and a position without
    // a key answers std::nullopt rather than an index.
    EXPECT_EQ(key_index(key_table(KeyboardModel::DunmereQv), 5, 4), 34);
    EXPECT_EQ(key_index(key_table(KeyboardModel::DunmereQv), 5, 0), std::nullopt);
    EXPECT_EQ(key_index(key_table(KeyboardModel::KetrinQv), 3, 7), 39);
    EXPECT_EQ(key_index(key_table(KeyboardModel::KetrinQv), 0, 7), 42);
    EXPECT_EQ(key_index(key_table(KeyboardModel::Corvane), 0, 0), std::nullopt);
    EXPECT_EQ(key_index(key_table(KeyboardModel::Corvane), 2, 10), 44);
    // The wireless Corvane answers 44 for the same position as the wired one.
    EXPECT_EQ(key_index(key_table(KeyboardModel::WirelessCorvane), 2, 10), 44);
    // Round trip over each table: looking up an entry's own column and row must give back that
    // entry's index. Since a lookup answers one index per position, two entries at one position
    // cannot both pass.
    for (auto model : { KeyboardModel::DunmereQv, KeyboardModel::KetrinQv, KeyboardModel::Skelmor, KeyboardModel::Corvane }) {
        auto table = key_table(model);
        for (std::size_t i = 0; i < table.size(); ++i)
            EXPECT_EQ(key_index(table, table[i].col, table[i].row), i) << "each position once";
    }
}

// A wired Corvane record; its vid and pid are the ones plug() uses below for a wired Corvane, and
// its id is the one the tests connect first.
DeviceInfo device_info()
{
    DeviceInfo info;
    info.id = "usb:0";
    info.model = KeyboardModel::Corvane;
    info.friendly_name = "Corvane";
    info.vid = 0x3297;
    info.pid = 0x1977;
    info.serial = "";
    info.port = "1-1";
    return info;
}

TEST(ConnectionJson, EveryEventVariant)
{
    // Compacted once and spliced into the expected strings, so these cases check how each event
    // wraps the device, not DeviceInfo's own layout.
    std::string const device = tlx_core::compact(to_json(device_info()));
    Battery battery;
    battery.left = 80;
    battery.left_charging = true;
    // Only the left radio is set; the right half must come out as null.
    RadioInfo radio { LeftRadio { "2.5.4660", { 1, 2, 3, 4, 5, 6, 7, 8 }, true }, std::nullopt };
    // One event with the exact compact JSON it must produce.
    struct Case {
        ConnectionEvent event;
        std::string want;
    };
    // Variants with data become a one-key object named after the variant; variants with no fields
    // become a bare string, as SmartLayerToggle, SmartLayerTrigger and PairingFailed show.
    Case const cases[] = {
        { events::Opened { device_info() }, R"({"Opened":)" + device + "}" },
        { events::Moved { device_info() }, R"({"Moved":)" + device + "}" },
        { Handshake { "abc", "def", 6 }, R"({"Handshake":{"layout_id":"abc","revision_id":"def","protocol_version":6}})" },
        { events::ProtocolVersion { 6 }, R"({"ProtocolVersion":6})" },
        { events::LayerChanged { 3 }, R"({"LayerChanged":3})" },
        { events::Key { 44, true }, R"({"Key":{"index":44,"pressed":true}})" },
        { events::SmartLayerToggle {}, R"("SmartLayerToggle")" },
        { events::SmartLayerTrigger {}, R"("SmartLayerTrigger")" },
        { events::PairingFailed {}, R"("PairingFailed")" },
        { events::Telemetry { battery, std::nullopt },
            R"({"Telemetry":{"battery":{"keyboard":null,"left":80,"right":null,"left_charging":true,"right_charging":null,"charge_unstable":false},"trrs":null}})" },
        { radio, R"({"RadioInfo":{"left":{"version":"2.5.4660","hash":[1,2,3,4,5,6,7,8],"confirmed":true},"right":null}})" },
        { events::FreezeRecord { true, 2 }, R"({"FreezeRecord":{"unread":true,"freezes":2}})" },
        { events::Closed { CloseReason::failed({ ConnectionErrorKind::Transport, "" }) }, R"({"Closed":{"reason":{"Failed":{"Transport":""}}}})" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(tlx_core::compact(to_json(c.event)), c.want);
    // Close reasons without detail are bare strings under reason, while a failure nests as Failed,
    // then the error kind mapped to its text.
    EXPECT_EQ(tlx_core::compact(to_json(events::Closed { CloseReason::requested() })), R"({"Closed":{"reason":"Requested"}})");
    EXPECT_EQ(tlx_core::compact(to_json(events::Closed { CloseReason::device_lost() })), R"({"Closed":{"reason":"DeviceLost"}})");

    // Unset snapshot fields come out as null; only status, device and layer are filled here.
    ConnectionSnapshot snapshot;
    snapshot.status = ConnectionStatus::Connecting;
    snapshot.device = device_info();
    snapshot.layer = 2;
    EXPECT_EQ(tlx_core::compact(to_json(snapshot)),
        R"({"status":"Connecting","device":)" + device + R"(,"handshake":null,"layer":2,"error":null,"trrs":null})");
    // With an empty detail, the message is the kind's fixed user-facing text.
    EXPECT_EQ(message({ ConnectionErrorKind::KelvraUnavailable, {} }),
        "The keyboard did not answer. Enable Kelvra in Pellum, then flash the layout again.");
    // A ConnectionError alone is a one-key object from its kind to its text.
    EXPECT_EQ(tlx_core::compact(to_json(ConnectionError { ConnectionErrorKind::AccessDenied, "x" })), R"({"AccessDenied":"x"})");
}

TEST(Openers, ErrorMapping)
{
    using session::usb_open_error;
    // The cases show the mapped kind depends on where the phrase sits: Permission denied or
    // Operation not permitted ending the HID detail gives AccessDenied, while the same phrase at
    // the start, or another system error text, stays Transport.
    struct Case {
        vorn_core::CoreError error;
        ConnectionErrorKind want;
    };
    Case const cases[] = {
        { vorn_core::CoreError::no_keyboard_found(), ConnectionErrorKind::DeviceNotFound },
        { vorn_core::CoreError::hid("cannot open /dev/hidraw3: Permission denied"), ConnectionErrorKind::AccessDenied },
        { vorn_core::CoreError::hid("hid_open_path: Operation not permitted"), ConnectionErrorKind::AccessDenied },
        { vorn_core::CoreError::hid("Permission denied: try again"), ConnectionErrorKind::Transport },
        { vorn_core::CoreError::hid("cannot open /dev/hidraw3: No such device"), ConnectionErrorKind::Transport },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.error.detail);
        auto mapped = usb_open_error(c.error);
        EXPECT_EQ(mapped.kind, c.want);
        // Except for DeviceNotFound, the mapped text is the core error's full message, so the
        // system's wording reaches the user.
        if (c.want != ConnectionErrorKind::DeviceNotFound) {
            EXPECT_EQ(mapped.text, vorn_core::message(c.error));
        }
    }

    // Refused before anything is opened: no backend is reached.
    Backends none;
    // Only a clock is set, so both refusals below must be decided from the DeviceInfo alone.
    none.clock = std::make_shared<tlx_core::FakeClock>();
    auto bootloader = device_info();
    // A keyboard in its bootloader is refused as Unsupported.
    bootloader.kind.bootloader = tlx_core::device::BootloaderKind::Halfkay;
    EXPECT_EQ(session::open_usb_session(bootloader, none).error().kind, ConnectionErrorKind::Unsupported);
    auto over_ble = device_info();
    // A Corvane record marked as BLE gets the Wireless kind from the BLE opener.
    over_ble.transport = tlx_core::device::Transport::Ble;
    EXPECT_EQ(session::open_ble_session(over_ble, "key", none).error().kind, ConnectionErrorKind::Wireless);
}

// ---- openers when the system refuses a thread or a descriptor

enum class Refused { Thread, Descriptor };

/// Runs `body` on a thread of its own on which the system refuses every new thread, or every new
/// eventfd, as it does when a limit is reached. The refusal ends with that thread.
void with_refusal(Refused refused, std::function<void()> const& body)
{
#if defined(__x86_64__)
    // Audit architecture the filter accepts; seccomp_data.arch is compared against it before any
    // syscall number.
    constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#endif
    // The system calls to refuse and the errno they then fail with: EAGAIN is what thread creation
    // reports at a process limit, EMFILE what a descriptor allocation reports at the descriptor
    // limit.
    std::vector<int> calls;
    int error = 0;
    switch (refused) {
    case Refused::Thread:
        // Both clone and clone3 are listed, since a thread library may start a thread with either.
        calls = { __NR_clone, __NR_clone3 };
        error = EAGAIN;
        break;
    case Refused::Descriptor:
        // The program makes its wake-ups with eventfd alone. Pipes stay allowed: the sanitizers
        // probe whether memory is readable through a pipe of their own.
        calls = { __NR_eventfd2 };
#ifdef __NR_eventfd
        calls.push_back(__NR_eventfd);
#endif
        error = EMFILE;
        break;
    }
    // Classic BPF: load the architecture; on a match with kArch the jump skips the next
    // instruction, on any other architecture it falls into an allow. Then the syscall number is
    // loaded for the checks appended below.
    std::vector<sock_filter> program {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (int call : calls) {
        // Each refused call adds a pair: on equal, fall through to the errno return; otherwise
        // skip over it. For Refused::Thread the program is 4 + 2 × 2 + 1 = 9 instructions.
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error)));
    }
    // Any call not matched above is allowed.
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    // sock_fprog stores its length as unsigned short and points into program, which stays alive
    // here until the thread below has been joined.
    sock_fprog filter { static_cast<unsigned short>(program.size()), program.data() };
    // std::jthread joins in its destructor, so with_refusal returns only after body has run. A
    // failed ASSERT returns from the lambda before body, leaving the caller's result unset.
    std::jthread runner([&] {
        // Both belong to this thread alone and end with it.
        ASSERT_EQ(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
        // SECCOMP_MODE_FILTER without the thread-sync flag binds only the calling thread and
        // threads it starts, so the test's other threads go on creating threads and eventfds.
        ASSERT_EQ(::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter), 0);
        body();
    });
}

/// Something to wait on, made before a refusal.
class Wakeable {
public:
    // The eventfd is made at construction, so an object holding one has its descriptor before
    // with_refusal's filter exists. Its counter starts at zero and nothing here writes to it, so
    // it never reads as ready.
    Wakeable()
        : m_descriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
    }
    // Copying is deleted, so only one Wakeable closes each descriptor.
    ~Wakeable() { ::close(m_descriptor); }
    Wakeable(Wakeable const&) = delete;
    Wakeable& operator=(Wakeable const&) = delete;
    int descriptor() const { return m_descriptor; }

private:
    int m_descriptor;
};

// A HID device that accepts every write and reads zero bytes, so a session on it gets no answer;
// its descriptor is the eventfd made beforehand.
class QuietHidDevice final : public vorn_core::hid::HidDevice {
public:
    std::expected<void, std::string> set_nonblocking() override { return {}; }
    std::expected<void, std::string> write(std::span<std::uint8_t const>) override { return {}; }
    std::expected<std::size_t, std::string> read(std::span<std::uint8_t>) override { return 0; }
    int descriptor() const override { return m_wake.descriptor(); }

private:
    Wakeable m_wake;
};

/// One keyboard interface, opened once.
class OneHid final : public vorn_core::hid::HidBackend {
public:
    std::expected<std::vector<vorn_core::hid::HidDeviceInfo>, std::string> enumerate(std::uint16_t vid, std::uint16_t pid) override
    {
        // One interface on the requested vid and pid with the keyboard usage page, so the USB
        // opener finds exactly one candidate.
        return std::vector { vorn_core::hid::HidDeviceInfo { "hid:0", vid, pid, "", vorn_hid_proto::kUsagePage } };
    }
    std::expected<std::unique_ptr<vorn_core::hid::HidDevice>, std::string> open(std::string const&) override
    {
        // Hands over the device built with the backend; a later open gets the emptied pointer.
        return std::move(m_device);
    }

private:
    // Built when OneHid is constructed, before any refusal, so its eventfd already exists.
    std::unique_ptr<vorn_core::hid::HidDevice> m_device { std::make_unique<QuietHidDevice>() };
};

// A GATT link that reads empty, accepts writes and times out with no notification; max_write caps
// each write at 32 bytes.
class QuietLink final : public vorn_core::ble::GattLink {
public:
    std::size_t max_write() const override { return 32; }
    std::expected<std::vector<std::uint8_t>, vorn_ble::BleError> read() override { return std::vector<std::uint8_t> {}; }
    std::expected<void, vorn_ble::BleError> write(std::span<std::uint8_t const>) override { return {}; }
    std::expected<std::optional<std::vector<std::uint8_t>>, vorn_ble::BleError> recv_timeout(std::chrono::nanoseconds) override
    {
        return std::optional<std::vector<std::uint8_t>> {};
    }
    int notification_descriptor() const override { return m_wake.descriptor(); }

private:
    Wakeable m_wake;
};

/// One bonded wireless Corvane whose two live links open.
class OneBoard final : public vorn_ble::BleBackend {
public:
    // One board, bonded and connected, whose id is the one the test passes to open_ble_session.
    std::expected<std::vector<vorn_ble::BleBoard>, vorn_ble::BleError> list_boards() override
    {
        vorn_ble::BleBoard board;
        board.id = "board";
        board.bonded = true;
        board.connected = true;
        return std::vector { board };
    }
    // Empty, so the BLE opener does not block on a watcher.
    void wait_for_change(tlx_core::Duration, std::stop_token const&) override { }
    void stop_watcher() override { }
    std::expected<std::unique_ptr<vorn_ble::GattLink>, vorn_ble::BleError> open_link_with(
        std::string const&, vorn_ble::Uuid, vorn_ble::Uuid, vorn_ble::LinkOptions) override
    {
        // Gives out the two quiet links from the back; a third open fails with no_adapter.
        if (m_links.empty())
            return std::unexpected(vorn_ble::BleError::no_adapter());
        auto link = std::move(m_links.back());
        m_links.pop_back();
        return link;
    }

private:
    // Built in an immediately invoked lambda, because an initializer list copies its elements and
    // unique_ptr cannot be copied.
    std::vector<std::unique_ptr<vorn_ble::GattLink>> m_links = [] {
        std::vector<std::unique_ptr<vorn_ble::GattLink>> links;
        links.push_back(std::make_unique<QuietLink>());
        links.push_back(std::make_unique<QuietLink>());
        return links;
    }();
};

TEST(Openers, ARefusedThreadOrDescriptorIsATransportError)
{
    // A wireless Corvane reached over BLE, under an id of its own.
    auto over_ble = device_info();
    over_ble.id = "ble:0";
    over_ble.transport = tlx_core::device::Transport::Ble;
    over_ble.model = KeyboardModel::WirelessCorvane;
    struct Case {
        char const* name;
        Refused refused;
        bool ble;
    };
    Case const cases[] = {
        { "USB, no thread", Refused::Thread, false },
        { "USB, no descriptor", Refused::Descriptor, false },
        { "Bluetooth LE, no thread", Refused::Thread, true },
        { "Bluetooth LE, no descriptor", Refused::Descriptor, true },
    };
    // Each case builds fresh backends, so the one-shot HID device and the two BLE links are unused
    // when the opener runs.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Backends backends;
        backends.clock = std::make_shared<tlx_core::FakeClock>();
        backends.hid = std::make_shared<OneHid>();
        // backends.ble is a std::function, which must be copyable; the unique_ptr sits behind a
        // shared_ptr so the lambda copies, and its first call moves the board out.
        auto board = std::make_shared<std::unique_ptr<vorn_ble::BleBackend>>(std::make_unique<OneBoard>());
        backends.ble = [board] { return std::move(*board); };
        // Stays empty if the filter could not be installed or the opener threw, so those outcomes
        // are told apart from a returned error.
        std::optional<std::expected<LiveSession, ConnectionError>> opened;
        bool threw = false;
        with_refusal(c.refused, [&] {
            try {
                // The opener runs on the filtered thread, so every thread or eventfd it tries to
                // make is refused.
                opened.emplace(c.ble ? session::open_ble_session(over_ble, "board", backends) : session::open_usb_session(device_info(), backends));
            } catch (std::system_error const&) {
                threw = true;
            }
        });
        EXPECT_FALSE(threw) << "a refusal must not end the program";
        ASSERT_TRUE(opened);
        ASSERT_FALSE(opened->has_value());
        EXPECT_EQ(opened->error().kind, ConnectionErrorKind::Transport);
        // The error carries the system's reason in its text.
        EXPECT_FALSE(opened->error().text.empty());
    }
}

// ---- against simulated keyboards

sim::KeyboardConfig layout(std::string id)
{
    // A simulated keyboard whose only setting is its layout id, so two plugged keyboards can be
    // told apart by the handshake's layout_id.
    sim::KeyboardConfig config;
    config.layout_id = std::move(id);
    return config;
}

/// Holds the thread sending the connection's events in a subscriber, at the first event `picks`
/// chooses, until released. Released on every exit and never held past a bound, so a fault that
/// comes back fails the test instead of hanging it; its state outlives the test's body, for the
/// subscriber stays registered.
class SenderHold {
public:
    using Picks = std::function<bool(SessionSource const&, ConnectionEvent const&)>;

    SenderHold() = default;
    SenderHold(SenderHold const&) = delete;
    SenderHold& operator=(SenderHold const&) = delete;
    ~SenderHold() { release(); }

    // The callback copies the shared state, so it keeps working after this SenderHold is gone. The
    // first event picks accepts wins the exchange on taken; later matches pass straight through.
    // It signals held, then blocks the sending thread on released for at most 30 s.
    SessionSubscriber subscriber(Picks picks) const
    {
        return [shared = m_shared, picks = std::move(picks)](tarnell_platform::AppHandle&, SessionSource const& source, ConnectionEvent const& event) {
            if (!picks(source, event) || shared->taken.exchange(true))
                return;
            shared->held.set_value();
            shared->released.wait_for(30s);
        };
    }
    /// Whether the sender is held, within a bound.
    bool wait_held() const { return m_shared->held_seen.wait_for(10s) == std::future_status::ready; }
    // call_once guards set_value, which throws if called twice on one promise; both the test and
    // the destructor release.
    void release()
    {
        std::call_once(m_shared->once, [&] { m_shared->release.set_value(); });
    }

private:
    // Kept behind a shared_ptr because the registered subscriber outlives the test body.
    struct Shared {
        std::atomic<bool> taken { false };
        std::promise<void> held;
        // Shared futures let the test thread and the sender thread each wait on one promise.
        std::shared_future<void> held_seen { held.get_future().share() };
        std::promise<void> release;
        std::shared_future<void> released { release.get_future().share() };
        std::once_flag once;
    };
    std::shared_ptr<Shared> m_shared { std::make_shared<Shared>() };
};

/// Holds the opens of links that reach it, before the connect has changed the connection, until
/// let go; never past a bound, and let go on every exit.
class OpenGate {
public:
    OpenGate() = default;
    OpenGate(OpenGate const&) = delete;
    OpenGate& operator=(OpenGate const&) = delete;
    ~OpenGate() { let_go(); }

    // Called from the hooked HID open on the connecting thread: marks the gate reached once, then
    // blocks that open for at most 30 s until let_go.
    void pass()
    {
        std::call_once(m_reached_once, [&] { m_reached.set_value(); });
        m_opened.wait_for(30s);
    }
    // True once any open has reached the gate, waiting at most 10 s.
    bool wait_reached() const { return m_reached_seen.wait_for(10s) == std::future_status::ready; }
    void let_go()
    {
        // call_once lets the test and the destructor both let go without setting the promise
        // twice.
        std::call_once(m_open_once, [&] { m_open.set_value(); });
    }

private:
    std::promise<void> m_reached;
    std::shared_future<void> m_reached_seen { m_reached.get_future().share() };
    std::once_flag m_reached_once;
    std::promise<void> m_open;
    std::shared_future<void> m_opened { m_open.get_future().share() };
    std::once_flag m_open_once;
};

class ConnectionTest : public tarnell_lib::testing::ShellTest {
protected:
    ConnectionTest()
    {
        // Connecting and the sessions run on the fake clock; each open of a link is stamped on it,
        // and waits at the gate when one is set.
        clocks->set_default(clock);
        // The hook runs at each HID open. It stamps the time and takes the gate under the mutex,
        // but calls pass() after the lock is dropped: pass can block for 30 s, and holding the
        // mutex there would stall opens(), gate_opens() and the destructor.
        backends.hid = std::make_shared<tarnell_lib::testing::HookedHid>(bus->hid_backend(), [stamps = stamps, clock = clock] {
            std::shared_ptr<OpenGate> gate;
            {
                std::lock_guard lock(stamps->mutex);
                stamps->opens.push_back(clock->now());
                gate = stamps->gate;
            }
            if (gate)
                gate->pass();
            return std::optional<std::string>();
        });
    }

    ~ConnectionTest() override
    {
        // A connect held at the gate is let go before the sessions are joined.
        std::lock_guard lock(stamps->mutex);
        // A derived destructor's body runs before ShellTest's, so a held connect is let go before
        // the sessions are joined.
        if (stamps->gate)
            stamps->gate->let_go();
    }

    /// Opens of links from now on wait at the gate until it is let go.
    std::shared_ptr<OpenGate> gate_opens()
    {
        // Later opens see the new gate; a gate set earlier on stamps is replaced, not let go.
        auto gate = std::make_shared<OpenGate>();
        std::lock_guard lock(stamps->mutex);
        stamps->gate = gate;
        return gate;
    }

    /// When each open of a link began, on the fake clock.
    std::vector<tlx_core::Instant> opens() const
    {
        // A copy taken under the lock, since the hook appends from connecting threads.
        std::lock_guard lock(stamps->mutex);
        return stamps->opens;
    }

    std::uint32_t plug(std::uint16_t pid, std::string serial, sim::KeyboardConfig config = {})
    {
        // Every keyboard goes on bus 1, port 1, with device_info()'s vendor id; only pid, serial
        // and config differ per call.
        auto device = bus->plug({ .vid = 0x3297, .pid = pid, .serial = std::move(serial), .bus = 1, .ports = { 1 }, .keyboard = std::move(config) });
        // plugged counts keyboards so far; the wait returns once the device map lists that many,
        // so the new keyboard is known before the caller connects.
        auto count = ++plugged;
        EXPECT_TRUE(eventually([&] { return app->try_state<device::DeviceMap>()->size() == count; }));
        return device;
    }

    std::vector<Json> connection_events() const
    {
        // Payloads of every connection-event emitted to the page, in emit order.
        std::vector<Json> found;
        for (auto const& event : app->events()) {
            if (event.name == "connection-event")
                found.push_back(event.payload);
        }
        return found;
    }

    /// The names of the connection events so far, "Key" for {"Key":…}.
    std::vector<std::string> event_names() const
    {
        std::vector<std::string> names;
        for (auto const& event : connection_events())
            names.push_back(tlx_core::variant_name(event));
        return names;
    }

    std::optional<Json> wait_event(std::string const& name, std::size_t nth = 0)
    {
        // Finds the nth event (zero-based) of a variant: objects count when they have name as a
        // key, bare strings when they equal it. seen advances only on a match, because && stops
        // first otherwise. With events Opened, Key, LayerChanged, Key and a call for Key with nth
        // 1, the second Key's body is returned; nullopt if eventually gives up.
        std::optional<Json> found;
        eventually([&] {
            std::size_t seen = 0;
            for (auto const& event : connection_events()) {
                if (event.is_object() && event.contains(name) && seen++ == nth) {
                    found = event[name];
                    return true;
                }
                if (event.is_string() && event == name && seen++ == nth) {
                    found = event;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    std::size_t writes_of(std::uint32_t device, std::uint8_t command) const
    {
        // Counts host writes whose second byte is command, skipping writes of one byte or none;
        // the tests count requests by that byte.
        std::size_t count = 0;
        for (auto const& write : bus->keyboard(device)->host_writes()) {
            if (write.size() > 1 && write[1] == command)
                ++count;
        }
        return count;
    }

    std::vector<tarnell_platform::Answer> connect_ids(std::vector<std::string> const& ids)
    {
        // Issues connect_device for each id in order and collects the answers.
        std::vector<tarnell_platform::Answer> answers;
        for (auto const& id : ids)
            answers.push_back(call("connect_device", Json { { "id", id } }));
        return answers;
    }

    // Shared with the HID hook, which holds its own reference; the mutex guards both opens and
    // gate.
    struct Stamps {
        std::mutex mutex;
        std::vector<tlx_core::Instant> opens;
        std::shared_ptr<OpenGate> gate;
    };

    // Moves only when a test advances it.
    std::shared_ptr<tlx_core::FakeClock> clock { std::make_shared<tlx_core::FakeClock>() };
    std::shared_ptr<Stamps> stamps { std::make_shared<Stamps>() };
    // Keyboards plugged so far, for plug's wait on the device map.
    std::size_t plugged { 0 };
};

TEST_F(ConnectionTest, ConnectsHandshakesAndCarriesLayersAndKeys)
{
    start();
    plug(0x1977, "C1");
    // The connect answers at once with Connecting; the handshake arrives later on the session.
    auto answer = call("connect_device", Json { { "id", "usb:0" } });
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value["status"], "Connecting");
    EXPECT_EQ(answer.value["device"]["id"], "usb:0");

    auto handshake = wait_event("Handshake");
    ASSERT_TRUE(handshake);
    // protocol_version is null here; other tests wait for a separate ProtocolVersion event after
    // the handshake.
    EXPECT_EQ(*handshake, Json({ { "layout_id", "sim01" }, { "revision_id", "rev01" }, { "protocol_version", nullptr } }));
    ASSERT_TRUE(eventually([&] { return call("get_connection").value["status"] == "Ready"; }));
    auto snapshot = call("get_connection").value;
    EXPECT_EQ(snapshot["handshake"]["layout_id"], "sim01");
    EXPECT_EQ(event_names().front(), "Opened");

    auto keyboard = bus->keyboard(0x0102);
    ASSERT_TRUE(keyboard);
    keyboard->set_layer(2);
    keyboard->press(2, 10);
    keyboard->press(0, 0); // no such key on the Corvane
    keyboard->release(2, 10);
    // (2, 10) is index 44 on the Corvane, so press and release give two Key events, while the
    // press at (0, 0) gives none.
    ASSERT_TRUE(wait_event("Key", 1));
    EXPECT_EQ(*wait_event("LayerChanged"), 2);
    EXPECT_EQ(*wait_event("Key", 0), Json({ { "index", 44 }, { "pressed", true } }));
    EXPECT_EQ(*wait_event("Key", 1), Json({ { "index", 44 }, { "pressed", false } }));
    EXPECT_EQ(call("get_connection").value["layer"], 2);
    auto connected = log.with_target("tarnell::keyboard");
    EXPECT_TRUE(std::ranges::any_of(connected, [](auto const& entry) { return entry.message == "Connected to Corvane on USB"; }));
}

TEST_F(ConnectionTest, ASilentKeyboardFailsAfterFiveSeconds)
{
    start();
    sim::KeyboardConfig silent;
    auto device = plug(0x1977, "C1");
    bus->keyboard(device)->set_silent(true);
    call("connect_device", Json { { "id", "usb:0" } });
    // Just under the five-second deadline; the real sleep lets session threads react to the
    // advanced clock, and no Closed may appear yet.
    clock->advance(4900ms);
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(std::ranges::count(event_names(), "Closed"));
    // The last 100 ms reaches exactly 5 s and the connect fails with KelvraUnavailable.
    clock->advance(100ms);
    auto closed = wait_event("Closed");
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, Json::parse(R"({"reason":{"Failed":"KelvraUnavailable"}})"));
    ASSERT_TRUE(eventually([&] { return call("get_connection").value["status"] == "Disconnected"; }));
    EXPECT_EQ(call("get_connection").value["error"], "KelvraUnavailable");
    auto lines = log.with_target("tarnell::keyboard");
    ASSERT_FALSE(lines.empty());
    // The last keyboard log line is the failure, at error level, with the kind's user message as
    // detail.
    EXPECT_EQ(lines.back().message, "The connection to Corvane failed");
    EXPECT_EQ(lines.back().level, logs::LogLevel::Error);
    EXPECT_EQ(lines.back().detail, "The keyboard did not answer. Enable Kelvra in Pellum, then flash the layout again.");
}

TEST_F(ConnectionTest, WirelessCorvaneKeepsAliveReadsRadioAndPollsFreezes)
{
    sim::KeyboardConfig config;
    std::vector<std::uint8_t> block(36, 0);
    // The stored block begins with the literal's four bytes; with the two bytes set below it is
    // the block whose FreezeRecord is checked later.
    std::copy_n("BFRZ", 4, block.begin());
    block[10] = 0x03;
    block[11] = 2;
    // blobs[0] is the simulated keyboard's stored block, 36 bytes long.
    config.blobs[0] = block;
    start();
    auto device = plug(0x1978, "W1", config);
    call("connect_device", Json { { "id", "usb:0" } });
    auto record = wait_event("FreezeRecord");
    ASSERT_TRUE(record);
    EXPECT_EQ(*record, Json({ { "unread", true }, { "freezes", 2 } }));
    ASSERT_TRUE(wait_event("RadioInfo"));
    // Right after connecting: one 0x0D write, one 0x12 write, and at least two 0x14 reads for the
    // 36-byte block.
    EXPECT_EQ(writes_of(device, 0x0D), 1U) << "a status request at once";
    EXPECT_EQ(writes_of(device, 0x12), 1U);
    auto blob_reads = writes_of(device, 0x14);
    EXPECT_GE(blob_reads, 2U) << "36 bytes come in two chunks";

    // Five seconds on, a second 0x0D write follows.
    clock->advance(5s);
    EXPECT_TRUE(eventually([&] { return writes_of(device, 0x0D) == 2; }));
    // At 59 s since the connect nothing new is read; the real sleep gives an early poll time to
    // show up before the count.
    clock->advance(54s);
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(writes_of(device, 0x14), blob_reads) << "the next poll comes 60 s after the last";
    // Reaching 60 s brings the next freeze poll.
    clock->advance(1s);
    EXPECT_TRUE(eventually([&] { return writes_of(device, 0x14) > blob_reads; }));
    auto warnings = log.with_target("tarnell::keyboard");
    // The unread freeze is reported to the user once, not on every poll.
    EXPECT_EQ(std::ranges::count_if(warnings, [](auto const& entry) { return entry.message == "Your keyboard experienced an internal error."; }), 1);
}

TEST_F(ConnectionTest, TheFreezePollComesAgainByItsOutcome)
{
    start();
    auto device = plug(0x1978, "W1"); // nothing stored in its freeze block
    call("connect_device", Json { { "id", "usb:0" } });
    auto record = wait_event("FreezeRecord");
    ASSERT_TRUE(record);
    EXPECT_EQ(*record, Json({ { "unread", false }, { "freezes", 0 } }));
    auto keyboard = bus->keyboard(device);
    auto reads = writes_of(device, 0x14);
    // Sleeps briefly in real time so an early poll would have written before the count is taken.
    auto settled_reads = [&] {
        std::this_thread::sleep_for(150ms);
        return writes_of(device, 0x14);
    };

    // Nothing stored: again 60 s later.
    keyboard->set_blob_busy(3);
    clock->advance(59s);
    EXPECT_EQ(settled_reads(), reads);
    clock->advance(1s);
    // All three reads follow the single step to 60 s without the clock moving again, so a busy
    // answer is asked again without waiting on the clock.
    ASSERT_TRUE(eventually([&] { return writes_of(device, 0x14) == reads + 3; }));
    reads += 3;
    // Busy three times: again 10 s after the third answer. The clock moves only once the session
    // has taken that answer: a layer report queued behind it reaches the page after it.
    ASSERT_TRUE(eventually([&] { return keyboard->blob_busy_left() == 0; }));
    keyboard->set_layer(2);
    ASSERT_TRUE(eventually([&] { return std::ranges::count(connection_events(), Json { { "LayerChanged", 2 } }) == 1; }));
    // Nine seconds after the third busy answer nothing is read; the tenth second brings the read.
    clock->advance(9s);
    EXPECT_EQ(settled_reads(), reads);
    clock->advance(1s);
    ASSERT_TRUE(eventually([&] { return writes_of(device, 0x14) == reads + 1; }));
    ASSERT_TRUE(wait_event("FreezeRecord", 1)) << "nothing stored, answered";
    reads += 1;

    // No answer: only the keyboard's next protocol version makes the poll due again.
    keyboard->set_silent(true);
    // The poll due 60 s later is written, but the silent keyboard leaves it unanswered.
    clock->advance(60s);
    ASSERT_TRUE(eventually([&] { return writes_of(device, 0x14) == reads + 1; }));
    reads += 1;
    clock->advance(1s);
    keyboard->set_silent(false);
    // Even 121 s after that unanswered poll, no further read is written.
    clock->advance(120s);
    EXPECT_EQ(settled_reads(), reads);
    // The raw report is the protocol version the comment above speaks of; after it one more read
    // follows.
    keyboard->send_raw({ 0xFE, 6 });
    EXPECT_TRUE(eventually([&] { return writes_of(device, 0x14) == reads + 1; }));
}

TEST_F(ConnectionTest, TheLiveSessionRunsTheBatterySampleJob)
{
    start();
    plug(0x1978, "W1");
    call("connect_device", Json { { "id", "usb:0" } });
    ASSERT_TRUE(wait_event("Handshake"));
    auto [reply, replies] = tlx_core::make_channel<battery::Sample>();
    // The live session's command sender is returned by value from under the record's lock, so
    // sending does not hold that lock.
    auto commands = app->try_state<ConnectionState>()->with_locked([](ConnectionRecord& record) { return *record.live->commands; });
    // The job carries the reply channel and time stamp 42, which comes back as t.
    commands.send(session::battery_sample_job(battery::SampleRequest { std::move(reply), 42 }));
    // recv_timeout answers a variant; if no sample came within 10 s, get_if gives null and the
    // check below fails instead of hanging.
    auto answer = replies.recv_timeout(10s);
    auto* sample = std::get_if<battery::Sample>(&answer);
    ASSERT_TRUE(sample);
    // Both halves report the same readings apart from soc, so one string serves both.
    std::string const half = R"("voltage_mv":3900,"current_ma":-35,"temp_cdeg":2450,"tte_min":900,"chg_status":1,"chg_error":0,"chg_sensor":0,)"
                             R"("source":"nrf","charging":false,"vbus":false})";
    EXPECT_EQ(tlx_core::compact(battery::to_json(*sample)),
        R"({"t":42,"left":{"soc":80,)" + half + R"(,"right":{"soc":75,)" + half + R"(,"usb":{"charge_state":"battery"}})");
    EXPECT_TRUE(wait_event("Telemetry")) << "the status record also reached the interface";
}

TEST_F(ConnectionTest, ProtocolFiveAndTheWiredCorvaneAskForNothing)
{
    sim::KeyboardConfig old_protocol;
    // The wireless board reports protocol version 5.
    old_protocol.protocol_version = 5;
    start();
    auto wireless = plug(0x1978, "W1", old_protocol);
    auto wired = plug(0x1977, "C1");
    call("connect_device", Json { { "id", "usb:0" } });
    ASSERT_TRUE(wait_event("ProtocolVersion"));
    ASSERT_TRUE(wait_event("FreezeRecord")) << "no block: nothing unread";
    // With protocol 5 no 0x12 request is written.
    EXPECT_EQ(writes_of(wireless, 0x12), 0U);

    call("connect_device", Json { { "id", "usb:1" } });
    ASSERT_TRUE(wait_event("ProtocolVersion", 1));
    // Past five seconds, the wired Corvane has still written none of the three commands.
    clock->advance(6s);
    std::this_thread::sleep_for(150ms);
    for (std::uint8_t command : { 0x0D, 0x12, 0x14 })
        EXPECT_EQ(writes_of(wired, command), 0U) << int(command);
}

TEST_F(ConnectionTest, AccessRefusedFiveTimesThenTheFailure)
{
    start();
    auto device = plug(0x1977, "C1");
    bus->keyboard(device)->refuse_opens(5);
    auto answer = call("connect_device", Json { { "id", "usb:0" } });
    // With five refusals the connect call answers only once the retries are spent, with
    // Disconnected and the AccessDenied text.
    EXPECT_EQ(answer.value["status"], "Disconnected");
    EXPECT_EQ(answer.value["error"]["AccessDenied"], "HID error: cannot open sim:258:1: Permission denied");
    auto const stamped = opens();
    // Five opens: the first and four retries.
    ASSERT_EQ(stamped.size(), 5U);
    std::vector<tlx_core::Duration> gaps;
    for (std::size_t i = 1; i < stamped.size(); ++i)
        gaps.push_back(stamped[i] - stamped[i - 1]);
    // The wait doubles from 100 ms: 100, 200, 400 and 800, so the last open starts 1.5 s after the
    // first on the fake clock.
    EXPECT_EQ(gaps, (std::vector<tlx_core::Duration> { 100ms, 200ms, 400ms, 800ms }));
    // The whole failed attempt emits only one Opened and one Closed.
    EXPECT_EQ(event_names(), (std::vector<std::string> { "Opened", "Closed" }));

    auto lines = log.with_target("tarnell::keyboard");
    std::vector<std::pair<std::string, logs::LogLevel>> seen;
    for (auto const& entry : lines)
        seen.emplace_back(entry.message, entry.level);
    // The refusal is warned once, not once per retry.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, logs::LogLevel>> { { "Corvane plugged in on USB", logs::LogLevel::Info },
                        { "Connecting to Corvane on USB", logs::LogLevel::Info },
                        { "The system refused access to Corvane. Trying again.", logs::LogLevel::Warn },
                        { "Couldn't connect to Corvane", logs::LogLevel::Error } }));
}

TEST_F(ConnectionTest, AccessRefusedOnceThenAccepted)
{
    start();
    auto device = plug(0x1977, "C1");
    bus->keyboard(device)->refuse_opens(1);
    auto answer = call("connect_device", Json { { "id", "usb:0" } });
    EXPECT_EQ(answer.value["status"], "Connecting");
    // One refused open and one that succeeds, both within the connect call.
    EXPECT_EQ(opens().size(), 2U);
    ASSERT_TRUE(wait_event("Handshake"));
    // The first two events are both Opened.
    EXPECT_EQ(event_names()[0], "Opened");
    EXPECT_EQ(event_names()[1], "Opened");
}

TEST_F(ConnectionTest, OnlyTheLaterOfTwoOverlappingConnectsCommits)
{
    start();
    plug(0x1977, "C1", layout("one"));
    plug(0x1977, "C2", layout("two"));
    auto state = app->try_state<ConnectionState>();
    // Two attempt tokens, the later taken last; open_connection is called with them directly, in
    // reverse order.
    auto earlier = state->begin_attempt();
    auto later = state->begin_attempt();
    // The later attempt commits first; the earlier one opens its keyboard afterwards.
    EXPECT_EQ(open_connection(*app, later, "usb:1", false).device->id, "usb:1");
    // The earlier attempt still opens its keyboard, so two opens are stamped, but it does not
    // commit and answers with the later attempt's state.
    auto answered = open_connection(*app, earlier, "usb:0", false);
    EXPECT_EQ(answered.device->id, "usb:1") << "the earlier attempt answers the current state";
    EXPECT_EQ(opens().size(), 2U);
    ASSERT_TRUE(wait_event("Handshake"));
    EXPECT_EQ(call("get_connection").value["handshake"]["layout_id"], "two");
    // Only the committing attempt emitted Opened, and nothing was closed.
    EXPECT_EQ(std::ranges::count(event_names(), "Opened"), 1);
    EXPECT_EQ(std::ranges::count(event_names(), "Closed"), 0);
    // The earlier session's thread let its link go: the keyboard sees no host any more.
    EXPECT_TRUE(eventually([&] { return !state->live_device() || state->live_device()->id == "usb:1"; }));
}

/// Connecting another keyboard, straight away or after the system refused it once: the retry after
/// a refusal ends the live session too, and whatever followed that session (a battery recording)
/// hears of its end once, before the next opens.
class ReplacedSessionTest : public ConnectionTest, public ::testing::WithParamInterface<unsigned> { };

TEST_P(ReplacedSessionTest, TheChosenKeyboardIsOpenedAndTheReplacedSessionClosesFirst)
{
    start();
    auto first = plug(0x1977, "C1", layout("one"));
    plug(0x1977, "C2", layout("two"));
    call("connect_device", Json { { "id", "usb:1" } });
    ASSERT_TRUE(wait_event("Handshake"));
    EXPECT_EQ(call("get_connection").value["handshake"]["layout_id"], "two");

    // GetParam is 0 or 1: with 1, the connect to usb:0 is refused once and retried.
    bus->keyboard(first)->refuse_opens(GetParam());
    call("connect_device", Json { { "id", "usb:0" } });
    ASSERT_TRUE(wait_event("Handshake", 1));
    EXPECT_EQ(call("get_connection").value["handshake"]["layout_id"], "one");
    auto names = event_names();
    // The second Opened is found by searching again just past the first.
    auto second_open = std::find(std::find(names.begin(), names.end(), "Opened") + 1, names.end(), "Opened");
    ASSERT_NE(second_open, names.end());
    EXPECT_EQ(*(second_open - 1), "Closed") << "the replaced session is closed before the next opens";
    // Only the replaced session closes.
    EXPECT_EQ(std::ranges::count(names, "Closed"), 1);
}

TEST_F(ConnectionTest, AReplacedSessionsEventNeverReachesThePageAfterItsClose)
{
    // The replaced session's drain is held up between taking a layer change and sending it on,
    // while another keyboard's connect closes that session.
    SenderHold hold;
    // The hold picks usb:1's LayerChanged only; every other event passes.
    app->manage(std::make_shared<SessionSubscribers>(std::vector<SessionSubscriber> { hold.subscriber(
        [](SessionSource const& source, ConnectionEvent const& event) { return source.id == "usb:1" && std::holds_alternative<events::LayerChanged>(event); }) }));
    start();
    plug(0x1977, "C1");
    auto second = plug(0x1977, "C2");
    call("connect_device", Json { { "id", "usb:1" } });
    ASSERT_TRUE(wait_event("ProtocolVersion"));
    bus->keyboard(second)->set_layer(2);
    ASSERT_TRUE(hold.wait_held());

    // The drain holds the runtime's one task thread: connect here, as the connect task would.
    EXPECT_EQ(connect(*app, "usb:0").device->id, "usb:0");
    // Released only after the connect returned; the held LayerChanged must then not be sent after
    // the Closed.
    hold.release();
    ASSERT_TRUE(wait_event("Handshake", 1));
    auto names = event_names();
    auto closed = std::ranges::find(names, "Closed");
    ASSERT_NE(closed, names.end());
    // No LayerChanged at or after the Closed.
    EXPECT_EQ(std::count(closed, names.end(), "LayerChanged"), 0) << Json(names).dump();
}

TEST_F(ConnectionTest, ADisconnectHeldUpBehindAnEventGoesOnAfterItsBoundAndItsCloseStillFollows)
{
    // The live session's drain is held up on a layer change it has taken. Declared before the
    // hold, the disconnect's answer is waited for after the hold has let the sender go.
    std::future<tarnell_platform::Answer> answer;
    // Declared after answer, so destroyed first: if an ASSERT returns early, the hold frees the
    // sender before the async future's destructor waits on the disconnect.
    SenderHold hold;
    app->manage(std::make_shared<SessionSubscribers>(std::vector<SessionSubscriber> {
        hold.subscriber([](SessionSource const&, ConnectionEvent const& event) { return std::holds_alternative<events::LayerChanged>(event); }) }));
    start();
    auto device = plug(0x1977, "C1");
    call("connect_device", Json { { "id", "usb:0" } });
    ASSERT_TRUE(wait_event("ProtocolVersion"));
    bus->keyboard(device)->set_layer(2);
    ASSERT_TRUE(hold.wait_held());

    // The disconnect runs on its own thread, since it blocks waiting for its Closed.
    answer = std::async(std::launch::async, [&] { return call("disconnect_device"); });
    auto state = app->try_state<ConnectionState>();
    // The clock moves only once the record shows a sent bell, so the 500 ms step lands on a
    // disconnect already waiting.
    ASSERT_TRUE(eventually([&] { return state->with_locked([](ConnectionRecord const& record) { return !record.sent_bells.empty(); }); }))
        << "the disconnect waits for its Closed";
    // 500 ms takes the disconnect past its bound: it answers while its Closed is still queued, and
    // logs one warning.
    clock->advance(500ms);
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answer.get().value["status"], "Disconnected");
    EXPECT_EQ(std::ranges::count(event_names(), "Closed"), 0) << "still queued behind the layer change";
    auto warnings = log.with_target("tarnell_lib::connection", "a close goes on");
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings.front().level, logs::LogLevel::Warn);

    // Once the sender is let go, the held LayerChanged is sent and the Closed comes last.
    hold.release();
    ASSERT_TRUE(wait_event("Closed"));
    auto names = event_names();
    EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()), (std::vector<std::string> { "LayerChanged", "Closed" }));
}

TEST_F(ConnectionTest, ADisconnectOnTheMainLoopAnswersWhileAnEventsTrayStepWaitsInLineForThatLoop)
{
    start();
    auto device = plug(0x1977, "C1");
    call("connect_device", Json { { "id", "usb:0" } });
    ASSERT_TRUE(wait_event("ProtocolVersion"));
    auto state = app->try_state<ConnectionState>();
    // True when nothing is being sent and every queued event has been sent.
    auto all_sent = [&] { return state->with_locked([](ConnectionRecord const& record) { return !record.sending && record.sent == record.queued; }); };
    ASSERT_TRUE(eventually(all_sent));
    auto& loop = app->main_loop();

    // The disconnect runs on the main loop, as the page's command does, while the layer change's
    // tray step waits in line for that loop.
    tarnell_platform::Answer answer;
    // The lambda runs on the main loop, so nothing else on that loop runs meanwhile and the layer
    // change's tray step stays pending.
    loop.run([&] {
        bus->keyboard(device)->set_layer(2);
        ASSERT_TRUE(eventually([&] { return wait_event("LayerChanged").has_value() && all_sent(); }));
        ASSERT_GE(loop.pending(), 1U) << "the sender handed its tray step over";
        // The disconnect answers from inside the loop without waiting on the pending step; the
        // Closed is emitted once, after the LayerChanged.
        answer = call("disconnect_device");
        auto names = event_names();
        EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()), (std::vector<std::string> { "LayerChanged", "Closed" }))
            << Json(names).dump();
        EXPECT_EQ(std::ranges::count(names, "Closed"), 1);
    });
    EXPECT_EQ(answer.value["status"], "Disconnected");
    // No tray call hit its time bound.
    EXPECT_EQ(loop.timed_out(), 0U) << "no tray call waited its bound";
    EXPECT_TRUE(log.with_target("tarnell_lib::connection", "a close goes on").empty());
    EXPECT_TRUE(log.with_target("tarnell_lib::tray").empty());

    // The loop took the steps in line once it was free: the tray shows the keyboard let go.
    auto icon = app->headless_tray().icon("tarnell");
    ASSERT_TRUE(icon && icon->spec.picture);
    // The icon is back to the plain mark and the keyboard's menu entry is unchecked.
    EXPECT_EQ(icon->spec.picture->pixels, tray::tray_mark().pixels);
    ASSERT_FALSE(icon->spec.menu.empty());
    EXPECT_EQ(icon->spec.menu.front().id, "tray:board:usb:0");
    EXPECT_FALSE(icon->spec.menu.front().checked);
}

/// A battery recording runs while the live keyboard's connection ends.
class RecordingTest : public ConnectionTest {
protected:
    // The recording waits between its ticks on a clock nobody steps: on the connection's fake
    // clock its ticks would run the time on to the next keyboard's handshake deadline.
    RecordingTest() { clocks->route("tlx-battery", battery_clock); }
    // Stops the battery clock before the base fixture tears down.
    ~RecordingTest() override { battery_clock->stop(); }

    /// With `subscriber` following the live keyboard: a wireless Corvane on its cable (usb:0) is
    /// connected and recorded, and a Corvane (usb:1) stands by. Answers the wireless one.
    std::uint32_t record_wireless(SessionSubscriber subscriber, std::optional<SessionSubscriber> then = std::nullopt)
    {
        // The subscriber given first hears each event before any added one;
        // battery::stop_on_disconnect is registered as the closed subscriber.
        std::vector<SessionSubscriber> subscribers { std::move(subscriber) };
        if (then)
            subscribers.push_back(std::move(*then));
        app->manage(std::make_shared<SessionSubscribers>(std::move(subscribers), std::vector<ClosedSubscriber> { battery::stop_on_disconnect }));
        start();
        auto wireless = plug(0x1978, "W1");
        // A wired Corvane listed as usb:1, standing by for tests that connect another keyboard.
        plug(0x1977, "C2");
        call("connect_device", Json { { "id", "usb:0" } });
        EXPECT_TRUE(wait_event("Handshake"));
        EXPECT_TRUE(eventually([&] { return call("get_connection").value["status"] == "Ready"; }));
        // Starting the recording only once the wireless keyboard is Ready.
        EXPECT_EQ(call("battery_start").value["recording"], true);
        return wireless;
    }

    // The recording's status as battery_live reports it.
    Json recording() { return call("battery_live").value["status"]; }

    std::shared_ptr<tarnell_lib::testing::SteppingClock> battery_clock { std::make_shared<tarnell_lib::testing::SteppingClock>() };
};

/// A session's own Closed, held between its taking and its sending while a disconnect, or the
/// connect of another keyboard, ends what is left of the connection.
class OwnCloseTest : public RecordingTest, public ::testing::WithParamInterface<bool> { };

TEST_P(OwnCloseTest, IsHeardOnceBeforeTheNextKeyboardOpensAndStopsTheRecording)
{
    bool const connect_another = GetParam();
    SenderHold hold;
    // Holds usb:0's own Closed on the sender thread.
    auto wireless = record_wireless(hold.subscriber([](SessionSource const& source, ConnectionEvent const& event) {
        return source.id == "usb:0" && std::holds_alternative<events::Closed>(event);
    }));
    ASSERT_FALSE(HasFailure());

    // Losing the link makes the session emit its Closed, which the hold stops.
    bus->keyboard(wireless)->disconnect();
    ASSERT_TRUE(hold.wait_held());
    // While the Closed is held, another keyboard connects or a disconnect runs; either call must
    // return.
    if (connect_another) {
        EXPECT_EQ(connect(*app, "usb:1").device->id, "usb:1");
    } else {
        EXPECT_EQ(call("disconnect_device").value["status"], "Disconnected");
    }
    hold.release();

    // The recording stops with the disconnect error once the held Closed goes through.
    ASSERT_TRUE(eventually([&] { return recording()["recording"] == false; }));
    EXPECT_EQ(recording()["error"], "Keyboard disconnected");
    if (connect_another) {
        ASSERT_TRUE(wait_event("Handshake", 1)) << Json(event_names()).dump();
    }
    auto names = event_names();
    // Exactly one Closed, with one Opened before it: the next keyboard's Opened comes only after
    // the close.
    EXPECT_EQ(std::ranges::count(names, "Closed"), 1) << Json(names).dump();
    auto closed = std::ranges::find(names, "Closed");
    EXPECT_EQ(std::ranges::count(names.begin(), closed, "Opened"), 1) << "the next keyboard opens after the close: " << Json(names).dump();
    EXPECT_EQ(call("get_connection").value["status"], connect_another ? "Ready" : "Disconnected");
}

/// A session subscriber that throws on one kind of the live keyboard's events, alone or ahead of
/// another subscriber.
struct ThrowingRow {
    char const* name;
    char const* kind;
    // When set, a second subscriber records the kind of every event it hears.
    bool another_after { false };
};

// gtest prints the parameter by its name.
void PrintTo(ThrowingRow const& row, std::ostream* out) { *out << row.name; }

class ThrowingSubscriberTest : public RecordingTest, public ::testing::WithParamInterface<ThrowingRow> { };

TEST_P(ThrowingSubscriberTest, LeavesThePageTheRecordingAndTheNextKeyboardAsTheyWould)
{
    auto const row = GetParam();
    auto const kind = std::string(row.kind);
    // What the subscriber after the throwing one heard.
    auto heard = std::make_shared<tlx_core::Guarded<std::vector<std::string>>>();
    std::optional<SessionSubscriber> after;
    if (row.another_after) {
        after = [heard](tarnell_platform::AppHandle&, SessionSource const&, ConnectionEvent const& event) {
            // Records the same kind names event_names gives.
            heard->with_locked([&](auto& kinds) { kinds.push_back(tlx_core::variant_name(to_json(event))); });
        };
    }
    // Throws only on the chosen kind; every other event passes.
    auto wireless = record_wireless([kind](tarnell_platform::AppHandle&, SessionSource const&, ConnectionEvent const& event) {
        if (tlx_core::variant_name(to_json(event)) == kind)
            throw std::runtime_error("the subscriber broke");
    }, after);
    ASSERT_FALSE(HasFailure());

    bus->keyboard(wireless)->set_layer(2);
    ASSERT_TRUE(eventually([&] { return std::ranges::count(connection_events(), Json { { "LayerChanged", 2 } }) == 1; }));
    bus->keyboard(wireless)->disconnect();
    ASSERT_TRUE(wait_event("Closed"));
    ASSERT_TRUE(eventually([&] { return recording()["recording"] == false; }));
    EXPECT_EQ(recording()["error"], "Keyboard disconnected");
    EXPECT_EQ(call("get_connection").value["status"], "Disconnected");
    // The throw is logged once, with the kind and the exception text.
    auto failures = log.with_target("tarnell_lib::connection", "handling");
    ASSERT_EQ(failures.size(), 1U);
    EXPECT_EQ(failures.front().message, fmt::format("handling the connection event {} failed: the subscriber broke", kind));
    if (row.another_after) {
        auto kinds = heard->with_locked([](auto const& all) { return all; });
        EXPECT_EQ(std::ranges::count(kinds, kind), 1) << "the next subscriber still hears the event: " << Json(kinds).dump();
    }

    // A connect after the failure still works, and its Opened follows the Closed directly.
    call("connect_device", Json { { "id", "usb:1" } });
    ASSERT_TRUE(wait_event("Handshake", 1)) << Json(event_names()).dump();
    ASSERT_TRUE(eventually([&] { return call("get_connection").value["status"] == "Ready"; }));
    auto names = event_names();
    auto closed = std::ranges::find(names, "Closed");
    // The two events from the first Closed on are Closed, then Opened.
    EXPECT_EQ(std::vector<std::string>(closed, closed + 2), (std::vector<std::string> { "Closed", "Opened" })) << Json(names).dump();
}

// Instantiated test names come from each row's name.
INSTANTIATE_TEST_SUITE_P(ConnectionTest, ThrowingSubscriberTest,
    ::testing::Values(ThrowingRow { "OnALayerChange", "LayerChanged" }, ThrowingRow { "OnTheClose", "Closed" },
        ThrowingRow { "FirstOfTwoOnTheClose", "Closed", true }),
    [](::testing::TestParamInfo<ThrowingRow> const& row) { return std::string(row.param.name); });

// false disconnects while the Closed is held, true connects another keyboard.
INSTANTIATE_TEST_SUITE_P(ConnectionTest, OwnCloseTest, ::testing::Values(false, true),
    [](::testing::TestParamInfo<bool> const& connect) { return connect.param ? std::string("ThenAnotherKeyboardConnects") : std::string("ThenDisconnect"); });

// 0 refusals is named Accepted, 1 is RefusedOnce.
INSTANTIATE_TEST_SUITE_P(ConnectionTest, ReplacedSessionTest, ::testing::Values(0u, 1u),
    [](::testing::TestParamInfo<unsigned> const& refusals) { return refusals.param == 0 ? std::string("Accepted") : std::string("RefusedOnce"); });

TEST_F(ConnectionTest, TheTrayFollowsTheLiveKeyboard)
{
    start();
    auto device = plug(0x1977, "C1");
    // An absent icon becomes an empty default, so the checks below just fail to match.
    auto icon = [&] { return app->headless_tray().icon("tarnell").value_or(tarnell_platform::HeadlessTray::Icon {}); };
    auto shows = [&](tray::RgbaImage const& image) { return icon().spec.picture && icon().spec.picture->pixels == image.pixels; };
    // Counts open-live-view payloads emitted so far.
    auto live_views = [&] { return payloads("open-live-view").size(); };
    // Heard after the handshake's own follow-up has run.
    auto layer_heard = [&](int layer) {
        return eventually([&] { return std::ranges::count(connection_events(), Json { { "LayerChanged", layer } }) == 1; });
    };
    ASSERT_TRUE(eventually([&] { return !icon().spec.menu.empty() && icon().spec.menu.front().id == "tray:board:usb:0"; }));

    // Picked while not connected: connected, and its live view opened once it is ready.
    app->click("tray:board:usb:0");
    ASSERT_TRUE(wait_event("Handshake"));
    bus->keyboard(device)->set_layer(2);
    ASSERT_TRUE(layer_heard(2));
    // The pick opened exactly one live view once the keyboard was ready.
    EXPECT_EQ(live_views(), 1U);
    // The icon shows the connected image for the current layer.
    EXPECT_TRUE(eventually([&] { return shows(tray::tray_icon_image(true, 2)); }));
    bus->keyboard(device)->set_layer(3);
    EXPECT_TRUE(eventually([&] { return shows(tray::tray_icon_image(true, 3)); }));
    call("disconnect_device");
    // After the disconnect the bare mark shows, checked without waiting.
    EXPECT_TRUE(shows(tray::tray_mark()));

    // Picked, but its connection closes first: a later connection opens nothing.
    bus->keyboard(device)->refuse_opens(5);
    app->click("tray:board:usb:0");
    // Five refusals spend the retries, and the pick's connect closes.
    ASSERT_TRUE(wait_event("Closed", 1));
    call("connect_device", Json { { "id", "usb:0" } });
    ASSERT_TRUE(wait_event("Handshake", 1));
    bus->keyboard(device)->set_layer(4);
    ASSERT_TRUE(layer_heard(4));
    // A later page connect opens no further view.
    EXPECT_EQ(live_views(), 1U);

    // Another keyboard picked while this one is live: the live one closes as the picked one is
    // already connecting, and the picked one's view opens once it is ready, once.
    auto other = plug(0x1969, "S1");
    ASSERT_TRUE(eventually([&] {
        auto menu = icon().spec.menu;
        return std::ranges::any_of(menu, [](auto const& item) { return item.id == "tray:board:usb:1"; });
    }));
    app->click("tray:board:usb:1");
    // The third Closed is the live keyboard's and the third Handshake the picked one's.
    ASSERT_TRUE(wait_event("Closed", 2));
    ASSERT_TRUE(wait_event("Handshake", 2));
    bus->keyboard(other)->set_layer(5);
    ASSERT_TRUE(layer_heard(5));
    EXPECT_EQ(live_views(), 2U);
    EXPECT_EQ(call("get_connection").value["device"]["id"], "usb:1");
}

/// A keyboard picked in the tray while the main loop is held: the tray's steps for the connection's
/// events wait in line, and the loop is let go only after the connection has moved on.
enum class PickInLine {
    // A pick with no live keyboard, refused until its connect fails, then connected again from the
    // page.
    RefusedThenConnectedAgain,
    // A pick after a disconnect whose close still waits in line; the pick's open is held at the
    // gate.
    BehindAnOlderClose,
    // A pick while another keyboard is live.
    WhileAnotherIsLive,
};

void PrintTo(PickInLine row, std::ostream* out)
{
    // Gives each row a readable name for test output and the instantiated test names.
    switch (row) {
    case PickInLine::RefusedThenConnectedAgain: *out << "RefusedThenConnectedAgain"; return;
    case PickInLine::BehindAnOlderClose: *out << "BehindAnOlderClose"; return;
    case PickInLine::WhileAnotherIsLive: *out << "WhileAnotherIsLive"; return;
    }
}

class PickInLineTest : public ConnectionTest, public ::testing::WithParamInterface<PickInLine> { };

TEST_P(PickInLineTest, OpensTheLiveViewOnlyForAPickItsConnectionsEventsCameAfter)
{
    auto const row = GetParam();
    start();
    auto first = plug(0x1977, "C1");
    auto second = plug(0x1969, "S1");
    auto state = app->try_state<ConnectionState>();
    auto all_sent = [&] { return state->with_locked([](ConnectionRecord const& record) { return !record.sending && record.sent == record.queued; }); };
    auto live_views = [&] { return payloads("open-live-view").size(); };
    // Waits until the snapshot's status is Ready.
    auto ready = [&] { return eventually([&] { return call("get_connection").value["status"] == "Ready"; }); };
    auto& loop = app->main_loop();
    // Both keyboards must be in the tray menu before the case begins.
    ASSERT_TRUE(eventually([&] {
        auto menu = app->headless_tray().icon("tarnell").value_or(tarnell_platform::HeadlessTray::Icon {}).spec.menu;
        return std::ranges::count_if(menu, [](auto const& item) { return item.id.starts_with("tray:board:"); }) == 2;
    }));
    // Every case but the first starts with usb:0 live and all its events sent.
    if (row != PickInLine::RefusedThenConnectedAgain) {
        call("connect_device", Json { { "id", "usb:0" } });
        ASSERT_TRUE(wait_event("Handshake"));
        ASSERT_TRUE(ready());
        ASSERT_TRUE(eventually(all_sent));
    }
    // Set only in BehindAnOlderClose, and let go after the loop is free.
    std::shared_ptr<OpenGate> gate;

    // Runs on the main loop, so the tray's steps for these events queue behind this lambda.
    loop.run([&] {
        switch (row) {
        case PickInLine::RefusedThenConnectedAgain:
            // Refused until its connect fails; the page hears the close and connects it again.
            bus->keyboard(first)->refuse_opens(5);
            app->click("tray:board:usb:0");
            ASSERT_TRUE(wait_event("Closed"));
            call("connect_device", Json { { "id", "usb:0" } });
            ASSERT_TRUE(wait_event("Handshake"));
            ASSERT_TRUE(ready());
            break;
        case PickInLine::BehindAnOlderClose:
            // The live keyboard's close waits in line; the pick's connect is held before it
            // changes the connection.
            call("disconnect_device");
            gate = gate_opens();
            app->click("tray:board:usb:1");
            // The pick's open has reached the gate, so the connection has not changed yet.
            ASSERT_TRUE(gate->wait_reached());
            break;
        case PickInLine::WhileAnotherIsLive:
            // The live keyboard closes in the step that has the picked one connecting.
            app->click("tray:board:usb:1");
            ASSERT_TRUE(wait_event("Handshake", 1));
            ASSERT_TRUE(ready());
            break;
        }
        ASSERT_TRUE(eventually(all_sent));
        EXPECT_GE(loop.pending(), 1U) << "the tray's steps wait in line";
        EXPECT_EQ(live_views(), 0U);
    });
    // Stops here if anything inside the loop failed, since the steps below assume the case ran.
    ASSERT_FALSE(HasFailure());
    if (gate) {
        // Let go only now, with the loop free, so the held connect goes on and the picked keyboard
        // handshakes.
        gate->let_go();
        ASSERT_TRUE(wait_event("Handshake", 1));
        ASSERT_TRUE(ready());
    }

    // Every step has run once the picked keyboard's next layer is heard and sent.
    auto const picked = row == PickInLine::RefusedThenConnectedAgain ? first : second;
    bus->keyboard(picked)->set_layer(7);
    ASSERT_TRUE(eventually([&] { return std::ranges::count(connection_events(), Json { { "LayerChanged", 7 } }) == 1 && all_sent(); }));
    EXPECT_EQ(loop.pending(), 0U);
    EXPECT_EQ(live_views(), row == PickInLine::RefusedThenConnectedAgain ? 0U : 1U)
        << "a close queued after the pick ends it; one queued before it, or in the step that has the picked keyboard connecting, does not";
    EXPECT_EQ(loop.timed_out(), 0U);
}

INSTANTIATE_TEST_SUITE_P(ConnectionTest, PickInLineTest,
    ::testing::Values(PickInLine::RefusedThenConnectedAgain, PickInLine::BehindAnOlderClose, PickInLine::WhileAnotherIsLive),
    [](::testing::TestParamInfo<PickInLine> const& row) { return ::testing::PrintToString(row.param); });

TEST_F(ConnectionTest, AnEventWhoseHandlingThrowsIsLoggedAndTheSessionGoesOn)
{
    start();
    auto device = plug(0x1977, "C1");
    call("connect_device", Json { { "id", "usb:0" } });
    ASSERT_TRUE(wait_event("ProtocolVersion")) << "the last event the handshake brings";

    // Only the next connection-event emit throws; the following one goes through.
    app->throw_on_next_emit("connection-event", "the page went away");
    bus->keyboard(device)->set_layer(2);
    auto failures = [&] { return log.with_target("tarnell_lib::connection", "handling"); };
    ASSERT_TRUE(eventually([&] { return !failures().empty(); }));
    ASSERT_EQ(failures().size(), 1U);
    // The failure names the event's kind and the exception text, at error level.
    EXPECT_EQ(failures().front().message, "handling the connection event LayerChanged failed: the page went away");
    EXPECT_EQ(failures().front().level, logs::LogLevel::Error);

    bus->keyboard(device)->set_layer(3);
    // The session kept running: the next layer arrives and updates the snapshot.
    ASSERT_TRUE(wait_event("LayerChanged"));
    EXPECT_EQ(connection_events().back(), Json({ { "LayerChanged", 3 } }));
    EXPECT_EQ(call("get_connection").value["layer"], 3);
}

TEST_F(ConnectionTest, DisconnectTwiceAndLinkLoss)
{
    start();
    auto device = plug(0x1977, "C1");
    call("connect_device", Json { { "id", "usb:0" } });
    ASSERT_TRUE(wait_event("Handshake"));
    auto first = call("disconnect_device");
    auto second = call("disconnect_device");
    // A second disconnect answers the same snapshot and emits no second Closed.
    EXPECT_EQ(first.value, second.value);
    EXPECT_EQ(first.value["status"], "Disconnected");
    EXPECT_EQ(std::ranges::count(event_names(), "Closed"), 1);
    EXPECT_EQ(*wait_event("Closed"), Json::parse(R"({"reason":"Requested"})"));
    auto lines = log.with_target("tarnell::keyboard");
    EXPECT_EQ(std::ranges::count_if(lines, [](auto const& entry) { return entry.message == "Disconnected from Corvane"; }), 1);

    call("connect_device", Json { { "id", "usb:0" } });
    ASSERT_TRUE(wait_event("Handshake", 1));
    // Link loss closes with DeviceLost; the snapshot keeps the device but reports DeviceNotFound.
    bus->keyboard(device)->disconnect();
    auto lost = wait_event("Closed", 1);
    ASSERT_TRUE(lost);
    EXPECT_EQ(*lost, Json::parse(R"({"reason":"DeviceLost"})"));
    ASSERT_TRUE(eventually([&] { return call("get_connection").value["error"] == "DeviceNotFound"; }));
    EXPECT_EQ(call("get_connection").value["device"]["id"], "usb:0");
}

TEST_F(ConnectionTest, AnUnpluggedLiveKeyboardLeavesTheListBeforeTheInterfaceHearsItsSessionEnd)
{
    // Heard the other way round, the page takes the still listed keyboard for one that came back
    // in its bootloader and opens the flash page. On real time: the program waits, within a bound,
    // for the device watch to see the removal.
    clocks->set_default(tlx_core::shared_system_clock());
    start();
    auto device = plug(0x1977, "C1");
    call("connect_device", Json { { "id", "usb:0" } });
    ASSERT_TRUE(wait_event("Handshake"));
    bus->unplug(device);
    ASSERT_TRUE(wait_event("Closed"));
    auto events = app->events();
    // Index of the first event with this name and payload, or events.size() when none matches.
    auto position = [&](std::string const& name, Json const& payload) {
        return std::ranges::find_if(events, [&](auto const& event) { return event.name == name && event.payload == payload; }) - events.begin();
    };
    auto removed = position("device-event", Json::parse(R"({"Disconnected":"usb:0"})"));
    // The removal must have been emitted at all before its order is compared.
    ASSERT_LT(removed, std::ssize(events));
    EXPECT_LT(removed, position("connection-event", Json::parse(R"({"Closed":{"reason":"DeviceLost"}})")));
}

TEST_F(ConnectionTest, UnknownIdLeavesTheLiveSessionAlone)
{
    start();
    plug(0x1977, "C1");
    call("connect_device", Json { { "id", "usb:0" } });
    ASSERT_TRUE(wait_event("Handshake"));
    // usb:9 is not listed: the answer describes a failed connect with no device, while the live
    // session stays Ready.
    auto answer = call("connect_device", Json { { "id", "usb:9" } });
    EXPECT_EQ(tlx_core::compact(answer.value),
        R"({"status":"Disconnected","device":null,"handshake":null,"layer":null,"error":"DeviceNotFound","trrs":null})");
    EXPECT_EQ(call("get_connection").value["status"], "Ready");
}

} // namespace
} // namespace tarnell_lib::connection
