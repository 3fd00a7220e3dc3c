// The flash page's commands through the dispatcher: preparing a file, starting a flash on either
// road, hold, cancel and reset; and a wireless update handed to a scripted engine, its progress
// folded into the record and its end stored.
#include <tarnell_lib/flash.hpp>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <tarnell_lib/device.hpp>
#include <tarnell_lib/radio.hpp>
#include <vorn_core/flash/progress.hpp>

#include "pellum_support.hpp"
#include "shell_fixture.hpp"

namespace tarnell_lib {
namespace {

using namespace std::chrono_literals;
using flash::FlashRun;
using tlx_pellum_testing::Reply;
using tlx_core::Half;
using tlx_core::Json;
using tlx_core::device::BootloaderKind;
using tlx_core::device::DeviceEvent;
using tlx_core::device::DeviceInfo;
using tlx_core::device::KeyboardModel;
using tlx_core::device::Transport;
using tlx_core::update::UpdatePhase;
using tlx_core::update::UpdatePlan;
using tlx_core::update::UpdateWait;
namespace fs = flash::flash_state;
namespace progress = vorn_update::progress;
namespace native = tlx_transport::native::flash;

using Bytes = std::vector<std::uint8_t>;

// Builds a DeviceInfo for the tests: the id, model, port and transport are taken as given, the
// bootloader kind goes into `kind`, and the vendor id is the same for every device made here.
DeviceInfo device(std::string id, std::optional<KeyboardModel> model, Transport transport, std::optional<std::string> port,
    std::optional<BootloaderKind> boot = std::nullopt, std::string name = "")
{
    DeviceInfo info;
    info.id = std::move(id);
    info.model = model;
    info.kind = { boot };
    // The friendly name is chosen in this order: an explicit name, then the model's display name,
    // then "Keyboard". For example, `device("usb:boot", std::nullopt, …)` with no name becomes
    // "Keyboard", while a Corvane with no name gets the model's display name.
    info.friendly_name = name.empty() ? (model ? std::string(tlx_core::device::model_display_name(*model)) : "Keyboard") : name;
    info.vid = 0x3297;
    info.port = std::move(port);
    info.transport = transport;
    return info;
}

// Copies each character of the text into one byte, with no terminator added, so `kHex` becomes
// exactly its own characters as a file.
Bytes bytes_of(std::string_view text)
{
    return { text.begin(), text.end() };
}

/// An image with one DFU suffix naming `pid` (the suffix's checksum is not read).
Bytes dfu_file(std::uint16_t pid)
{
    // The 40 bytes of filler are the image itself. The "dfu.hex" case expects `"bytes":40`, so the
    // 16-byte suffix appended below is not counted in the image size.
    Bytes bytes(40, 0x5A);
    // The product id is stored low byte first: 0x0791 becomes 0x91 followed by 0x07. That is the
    // only part of the suffix that varies between calls.
    Bytes suffix { 0xFF, 0xFF, static_cast<std::uint8_t>(pid), static_cast<std::uint8_t>(pid >> 8), 0x97, 0x32, 0x1A, 0x01, 'U', 'F', 'D', 16,
        0, 0, 0, 0 };
    // The suffix goes after the image, so it always forms the file's last 16 bytes.
    bytes.insert(bytes.end(), suffix.begin(), suffix.end());
    return bytes;
}

// The smallest HEX text the tests use. Preparing it is expected to report the IntelHex format with
// a size of 4 bytes, and no targets or version.
constexpr std::string_view kHex = ":0400000001020304F2\n:00000001FF\n";

Bytes bundle_file()
{
    // Reads the whole bundle fixture as raw bytes from the directory that the build passes in as
    // `TARNELL_BUNDLE_FIXTURES`.
    std::ifstream file(std::string(TARNELL_BUNDLE_FIXTURES) + "/plain.brvb", std::ios::binary);
    return { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
}

// Turns file bytes straight into a PreparedFirmware, without going through the command, so a test
// can put firmware in the record directly.
flash::PreparedFirmware prepared(Bytes const& file)
{
    // The first four bytes choose the parser: "BRVB" means a bundle, and anything else is parsed
    // as a firmware image. The `.value()` calls throw if parsing fails, so only files that parse
    // may be passed in. The source names "b.brvb" and "a.bin" are fixed and do not depend on the
    // input.
    if (file.size() >= 4 && std::equal(file.begin(), file.begin() + 4, "BRVB")) {
        auto bundle = vorn_smp::parse_bundle(file).value();
        return { native::firmware_descriptor_for_bundle(bundle, native::firmware_source::File { "b.brvb" }), std::move(bundle) };
    }
    auto firmware = vorn_core::firmware::Firmware::parse(file).value();
    return { native::firmware_descriptor_for_image(firmware, native::firmware_source::File { "a.bin" }), std::move(firmware) };
}

/// The bus's bootloaders, with a hook into the probe's look and an open the system can refuse.
class ProbedFlash final : public vorn_core::flash::FlashBackend {
public:
    // Passes every call through to the wrapped backend, except where one of the two public members
    // below steps in.
    explicit ProbedFlash(std::shared_ptr<vorn_core::flash::FlashBackend> inner)
        : m_inner(std::move(inner))
    {
    }
    std::expected<std::vector<vorn_core::device::UsbDeviceDescription>, std::string> list() override
    {
        // `std::exchange` empties `on_list` before the hook runs. So the hook fires only for the
        // first listing after it is set, and a hook that itself causes another listing does not
        // fire a second time.
        if (auto hook = std::exchange(on_list, nullptr))
            hook();
        return m_inner->list();
    }
    std::expected<std::unique_ptr<vorn_core::flash::UsbControl>, vorn_core::CoreError> open_usb(
        vorn_core::device::UsbDeviceDescription const& device) override
    {
        // While `refuse` holds an error, every USB open fails with a copy of it and never reaches
        // the bus. HalfKay opens are not affected.
        if (refuse)
            return std::unexpected(*refuse);
        return m_inner->open_usb(device);
    }
    std::expected<std::unique_ptr<vorn_core::hid::HidDevice>, vorn_core::CoreError> open_halfkay(
        vorn_core::device::UsbDeviceDescription const& device) override
    {
        return m_inner->open_halfkay(device);
    }

    // Set by a test to act in the middle of a probe, for example to reset or re-prepare while a
    // flash is starting.
    std::function<void()> on_list; // once, at the next listing
    // Stays set until cleared, so it applies to every USB open after it is set, not just the next
    // one.
    std::optional<vorn_core::CoreError> refuse;

private:
    // The bus's own flash backend, which does the real listing and opening.
    std::shared_ptr<vorn_core::flash::FlashBackend> m_inner;
};

/// Holds a scripted run until the test lets it end (at the latest when the test ends).
class Gate {
public:
    // Blocks for at most 10 seconds. After that a run whose gate was never opened ends anyway,
    // instead of hanging the test.
    void wait()
    {
        std::unique_lock lock(m_mutex);
        // The predicate covers spurious wakeups, and it lets a wait that starts after `open()`
        // return at once.
        m_changed.wait_for(lock, 10s, [&] { return m_open; });
    }
    void open()
    {
        {
            // The flag is set under the mutex. A waiter between its predicate check and its block
            // therefore cannot miss the change.
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        // Releases every run waiting on this gate, not just one. Cable, Bluetooth and MCU runs all
        // share the same gate.
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Once set, it is never reset. A gate opens only once per fixture.
    bool m_open { false };
};

// Base fixture for the flash page. It routes flash I/O through `probed` and makes every
// update-engine run wait on `gate`, so a start's answer can be checked while its run is still
// going.
class FlashCommandsTest : public testing::ShellTest {
protected:
    FlashCommandsTest()
    {
        // Installed before `begin()` starts the app, so the app's flash layer lists and opens
        // through the wrapper, and tests can hook into both.
        backends.flash = probed;
        // Runs that end only when the test lets them, so an answer shows the update it started.
        backends.update_engine = {
            .run_cable_update = [waiting = gate](auto const&, auto const&, auto) -> vorn_update::RunResult {
                // The run blocks here, so the answer to `flash_start` still shows the Updating
                // state this run created.
                waiting->wait();
                return vorn_update::RunOutcome {};
            },
            .run_bluetooth_update = [waiting = gate](auto&, auto const&, auto&) -> vorn_update::RunResult {
                waiting->wait();
                return vorn_update::RunOutcome {};
            },
            .close_update_session = [](auto&, auto const&) {},
            .update_keyboard_mcu = [waiting = gate](auto const&, auto const&, auto&) -> std::expected<void, vorn_update::text::ErrorChain> {
                // The keyboard-MCU update waits on the same gate, so a Bluetooth keyboard update
                // also stays running until the test opens it.
                waiting->wait();
                return {};
            },
        };
    }
    // Opening the gate here lets any run still waiting finish promptly when the test ends, instead
    // of running out its 10-second bound.
    ~FlashCommandsTest() override { gate->open(); }

    void begin()
    {
        // `run` and `map` stay null until this call. Every test must call `begin()` before using
        // them, and after setting any backends it wants the app to start with.
        start();
        run = app->try_state<FlashRun>();
        map = app->try_state<device::DeviceMap>();
    }

    // Puts a device into the map as a connect event, without anything appearing on the simulated
    // bus. A probe of the bus does not see it.
    void add(DeviceInfo const& info) { map->apply(DeviceEvent::connected(info)); }
    // Puts a device on the simulated bus, then waits until the device map has grown by exactly
    // one. The device is therefore known to the app before the caller goes on.
    void plug(std::uint16_t vid, std::uint16_t pid, std::uint8_t port = 1)
    {
        auto const before = map->size();
        sim::PlugOptions options;
        options.vid = vid;
        options.pid = pid;
        options.serial = "abc/r1";
        options.ports = { port };
        bus->plug(options);
        // `ASSERT_TRUE` in a void helper only returns from the helper. The calling test keeps
        // running after a timeout, with the failure recorded.
        ASSERT_TRUE(testing::eventually([&] { return map->size() == before + 1; }));
    }

    // Writes the bytes into the test's temporary folder and returns the full path, which is what
    // the commands are given.
    std::filesystem::path write(std::string const& name, Bytes const& bytes)
    {
        auto path = dir.path() / name;
        // The stream is a temporary and is closed at the end of this statement. The file is
        // therefore complete before its path is handed to a command.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    // The update log's entries, each as "message" or "message (detail)", so whole sequences can be
    // compared as strings.
    std::vector<std::string> update_log() const
    {
        std::vector<std::string> found;
        for (auto const& entry : log.with_target("tarnell::update"))
            found.push_back(entry.message + (entry.detail ? " (" + *entry.detail + ")" : ""));
        return found;
    }

    /// Every revision the page saw, answered or emitted, in order.
    std::vector<std::uint64_t> revisions;
    // Calls a command and keeps `revisions` in order: first the revisions of flash-state events
    // not seen yet, then the answer's revision, which must be newer than all of them.
    Json flash_call(std::string const& command, Json args, bool* ok = nullptr)
    {
        auto answer = call(command, std::move(args));
        if (ok)
            *ok = answer.ok;
        // Rescans every flash-state event on each call, but appends only those above the last
        // recorded one. For example, with `revisions` ending at 3, events carrying 2, 3 and 4 add
        // only 4.
        for (auto const& state : payloads("flash-state")) {
            if (revisions.empty() || state["revision"].get<std::uint64_t>() > revisions.back())
                revisions.push_back(state["revision"].get<std::uint64_t>());
        }
        // Only an object answer that carries a revision is checked. Error strings and answers
        // without revisions, such as a prepared descriptor, leave `revisions` unchanged.
        if (answer.ok && answer.value.is_object() && answer.value.contains("revision")) {
            // Strictly greater: an answer must never show a revision equal to or older than an
            // event the page has already had.
            EXPECT_TRUE(revisions.empty() || answer.value["revision"].get<std::uint64_t>() > revisions.back()) << answer.value;
            revisions.push_back(answer.value["revision"].get<std::uint64_t>());
        }
        return answer.value;
    }

    // Wraps the bus's flash backend. `bus` comes from the ShellTest base, which is built before
    // this member is initialised.
    std::shared_ptr<ProbedFlash> probed { std::make_shared<ProbedFlash>(bus->flash_backend()) };
    // Shared, so each engine lambda holds its own reference. The gate lives as long as any run
    // that is still waiting on it.
    std::shared_ptr<Gate> gate { std::make_shared<Gate>() };
    std::shared_ptr<FlashRun> run;
    std::shared_ptr<device::DeviceMap> map;
};

// ---- preparation

TEST_F(FlashCommandsTest, PreparingAFileGivesItsDescriptorOrTheExactText)
{
    begin();
    // A real bundle cut down to its first 64 bytes, so it still begins with "BRVB" but its images
    // are incomplete.
    auto broken = bundle_file();
    broken.resize(64);
    struct Case {
        char const* name;
        std::optional<Bytes> file; // none: the path does not exist
        std::string want;          // the descriptor's JSON, or the error text with {} for the path
    };
    Case const cases[] {
        { "hex.txt", bytes_of(kHex), R"({"format":"IntelHex","source":{"File":{"name":"hex.txt"}},"targets":[],"bytes":4,"version":null})" },
        { "dfu.hex", dfu_file(0x0791),
            R"j({"format":"DfuBinary","source":{"File":{"name":"dfu.hex"}},"targets":[{"name":"Corvane (STM32)","bytes":40}],"bytes":40,"version":null})j" },
        { "radio.bin", bundle_file(), "" },
        { "broken.brvb", broken, "Cannot read the bundle {}: the bundle's left image is truncated" },
        { "empty.brvb", Bytes {}, "Invalid firmware: file is empty" },
        { "missing.hex", std::nullopt, "IO error reading {}: No such file or directory" },
    };
    // Carried across the successful cases: each success must emit a flash-state event whose
    // revision is newer than the previous success's.
    std::uint64_t last_revision = 0;
    for (auto const& [name, file, want] : cases) {
        SCOPED_TRACE(name);
        // The missing case gets a path in the temporary folder that is never written.
        auto path = file ? write(name, *file) : dir.path() / name;
        // Counts taken before the call, so each case checks only what its own call logged or
        // emitted.
        auto const warnings = log.with_target("tarnell::update").size();
        auto const states = payloads("flash-state").size();
        bool ok = false;
        auto answer = flash_call("flash_prepare_file", { { "path", path.string() } }, &ok);
        // An empty `want` marks the bundle case. It must succeed, but only its format is compared,
        // not the whole descriptor.
        if (want.empty() || want.starts_with("{\"")) {
            ASSERT_TRUE(ok) << answer;
            if (!want.empty()) {
                EXPECT_EQ(answer.dump(), want);
            } else {
                EXPECT_EQ(answer["format"], "Bundle");
            }
            // Each successful preparation emits exactly one state event. It carries the same
            // descriptor as the answer and puts the record in SelectingFirmware.
            ASSERT_EQ(payloads("flash-state").size(), states + 1);
            auto const revision = payloads("flash-state").back()["revision"].get<std::uint64_t>();
            EXPECT_GT(revision, last_revision);
            last_revision = revision;
            EXPECT_EQ(payloads("flash-state").back()["firmware"], answer);
            EXPECT_EQ(payloads("flash-state").back()["state"], "SelectingFirmware");
            // A success logs nothing to the update log. Only a failure adds its one warning.
            EXPECT_EQ(log.with_target("tarnell::update").size(), warnings);
        } else {
            EXPECT_FALSE(ok);
            // `fmt::runtime` is needed because the expected text is chosen at run time. The `{}`
            // in it is filled with the path exactly as it was passed.
            auto const text = fmt::format(fmt::runtime(want), path.string());
            EXPECT_EQ(answer, text);
            // A refused file leaves the record alone, so the page is told nothing new.
            EXPECT_EQ(payloads("flash-state").size(), states);
            auto entries = log.with_target("tarnell::update");
            ASSERT_EQ(entries.size(), warnings + 1);
            EXPECT_EQ(entries.back().level, logs::LogLevel::Warn);
            EXPECT_EQ(entries.back().message, "Couldn't read that firmware file");
            // The warning's detail is the same text the command answered with.
            EXPECT_EQ(entries.back().detail, text);
        }
    }
    // `source_name` keeps "/" and ".." segments as they are. An invalid UTF-8 byte comes out as
    // U+FFFD, whose UTF-8 form is the three bytes EF BF BD.
    EXPECT_EQ(flash::source_name("/"), "/");
    EXPECT_EQ(flash::source_name("/tmp/a/.."), "/tmp/a/..");
    EXPECT_EQ(flash::source_name("/tmp/\xff.hex"), "\xEF\xBF\xBD.hex");

    // A flash that runs keeps its firmware; a finished one gives way.
    auto path = write("next.hex", bytes_of(kHex));
    // The target only fills the states below; it never needs to be on the bus.
    auto target = device("usb:kb", KeyboardModel::Corvane, Transport::Usb, "3-1");
    // Two of these states count as running (Flashing and Updating) and two do not
    // (WaitingForBootloader and Failed).
    for (flash::FlashState state : { flash::FlashState { fs::Flashing { target, {} } },
             flash::FlashState { fs::Updating { target, tlx_core::update::UpdateRun::start(UpdatePlan::CableBundle, false) } },
             flash::FlashState { fs::WaitingForBootloader { target } }, flash::FlashState { fs::Failed { "x", flash::FlashErrorKind::Other } } }) {
        // Forces the state directly under the record's lock, going around every command.
        run->with_locked([&](flash::FlashRecord& record) { record.state = state; });
        auto const before = run->firmware();
        bool ok = false;
        auto answer = flash_call("flash_prepare_file", { { "path", path.string() } }, &ok);
        // Only Flashing and Updating block a new preparation. A record waiting for the bootloader
        // accepts the file and goes back to SelectingFirmware.
        bool const running = std::holds_alternative<fs::Flashing>(state) || std::holds_alternative<fs::Updating>(state);
        EXPECT_EQ(ok, !running) << answer;
        if (running) {
            EXPECT_EQ(answer, "A flash is already running.");
            // A refused preparation changes neither the firmware nor the state.
            EXPECT_EQ(run->firmware(), before);
            EXPECT_EQ(run->state(), state);
        } else {
            EXPECT_EQ(run->state(), flash::FlashState { fs::SelectingFirmware {} });
        }
    }
}

// ---- the page's small commands

// The flash page's configurator build, with a stand-in configurator.
// A chosen or dropped path that is not a firmware-sized regular file is refused without being read:
// a named pipe would hold the worker until a writer came, a device or a huge file would fill memory.
TEST(FirmwareFileRead, OnlyARegularFileOfAFirmwaresSizeIsRead)
{
    // A plain test, with no app: it calls the blocking file read directly.
    tlx_core::testing::TempDir dir;
    auto const fifo = dir.path() / "pipe.hex";
    // The read must reject the pipe from its file type. An open for reading with no writer would
    // wait forever.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto const folder = dir.path() / "folder.hex";
    std::filesystem::create_directory(folder);
    auto const huge = dir.path() / "huge.hex";
    std::ofstream(huge).put(':');
    // 64 MiB plus one byte: the smallest size the read refuses.
    std::filesystem::resize_file(huge, 64 * 1024 * 1024 + 1); // sparse: nothing is written
    auto const normal = dir.path() / "normal.hex";
    std::ofstream(normal) << kHex;
    struct Case {
        std::filesystem::path path;
        std::string want; // the error text with {} for the path; empty: read
    };
    Case const cases[] {
        { fifo, "IO error reading {}: not a regular file" },
        { "/dev/zero", "IO error reading {}: not a regular file" },
        { folder, "IO error reading {}: not a regular file" },
        { huge, "IO error reading {}: larger than 64 MiB, which no firmware is" },
        { normal, "" },
    };
    for (auto const& [path, want] : cases) {
        SCOPED_TRACE(path.string());
        // The read runs on its own thread so that a read blocked on the pipe cannot hang the test
        // thread itself.
        auto reading = std::async(std::launch::async, [path] { return flash::read_firmware_file_blocking(path); });
        // Five seconds is well beyond what refusing or reading a small file takes. Waiting longer
        // counts as a block.
        if (reading.wait_for(5s) != std::future_status::ready) {
            ADD_FAILURE() << "the read still waits";
            // A writer that comes and goes lets each blocked open of the pipe return.
            for (int tries = 0; tries < 50 && reading.wait_for(100ms) != std::future_status::ready; ++tries)
                ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
        }
        // Only reached once the read has returned, whether on its own or after a writer came
        // along.
        auto read = reading.get();
        if (want.empty()) {
            ASSERT_TRUE(read) << read.error();
            // The one accepted file parses as IntelHex, as `kHex` does everywhere else.
            EXPECT_EQ(read->descriptor.format, native::FirmwareFormat::IntelHex);
            continue;
        }
        ASSERT_FALSE(read);
        // A refusal answers with the error text, with the path filled in exactly as it was given.
        EXPECT_EQ(read.error(), fmt::format(fmt::runtime(want), path.string()));
    }
}

// The same fixture, with the configurator's addresses set before `begin()`, so the app starts out
// talking to the test configurator.
class PellumPrepareTest : public FlashCommandsTest {
protected:
    PellumPrepareTest() { backends.configurator = configurator.addresses; }

    // Configurator log entries as "Level message: detail". It also checks that none of them name a
    // device.
    std::vector<std::string> pellum_log() const
    {
        std::vector<std::string> found;
        for (auto const& entry : log.with_target("tarnell::pellum")) {
            EXPECT_FALSE(entry.device.has_value());
            found.push_back(std::string(logs::json_text(entry.level)) + " " + entry.message + (entry.detail ? ": " + *entry.detail : ""));
        }
        return found;
    }

    // Serves the routes a test registers and counts the hits on each one.
    pellum_test::Configurator configurator;
};

// A flash link for layout L1 at revision r1. The tests serve `/firmware/r1` for it.
constexpr char const* kCorvaneLink = "tarnell://flash?geometry=corvane&layout=L1&revision=r1";

TEST_F(PellumPrepareTest, RefusesASourceThatDoesNotReadBeforeAnyRequest)
{
    begin();
    // Each source is malformed in a different way: an unknown word, an unknown key,
    // `latestForConnected` with a non-null value, a non-string url, a link object missing either
    // its link or its pid, a pid outside 0..65535, a link of another form, two keys at once, an
    // empty object, and a bare number.
    Json const refused[] = {
        "other",
        Json { { "other", nullptr } },
        Json { { "latestForConnected", 1 } },
        Json { { "url", 5 } },
        Json { { "link", { { "pid", 0x1978 } } } },
        Json { { "link", { { "link", kCorvaneLink } } } },
        Json { { "link", { { "link", kCorvaneLink }, { "pid", 70000 } } } },
        Json { { "link", { { "link", kCorvaneLink }, { "pid", -1 } } } },
        Json { { "link", { { "link", "https://example.com/flash?layout=L1" }, { "pid", 0x1978 } } } },
        Json { { "url", "u" }, { "link", nullptr } },
        Json::object(),
        5,
    };
    for (auto const& source : refused) {
        SCOPED_TRACE(source.dump());
        bool ok = true;
        // Each source must be refused by argument checking itself, shown by the "invalid args"
        // prefix.
        auto answer = flash_call("flash_prepare_pellum", { { "source", source } }, &ok);
        EXPECT_FALSE(ok);
        EXPECT_TRUE(answer.get<std::string>().starts_with("invalid args `source` for command `flash_prepare_pellum`: ")) << answer;
    }
    // Since argument checking refuses them, no request reaches the configurator, nothing is logged
    // and no state is emitted.
    EXPECT_EQ(configurator.total_hits(), 0u);
    EXPECT_TRUE(pellum_log().empty());
    EXPECT_TRUE(payloads("flash-state").empty());
}

TEST_F(PellumPrepareTest, AFlashLinkBecomesThePreparedFirmware)
{
    begin();
    // The firmware route returns the HEX text as an octet stream, and the graphql route returns
    // the revision's title.
    configurator.production.on("/firmware/r1", Reply::typed("application/octet-stream", std::string(kHex)));
    configurator.production.on("/graphql", Reply::json(R"({"data":{"layout":{"revision":{"title":"Thumb keys"}}}})"));
    bool ok = false;
    // The unknown `extra` field inside the link object does not cause a refusal.
    auto answer = flash_call("flash_prepare_pellum", { { "source", { { "link", { { "link", kCorvaneLink }, { "pid", 0x1978 }, { "extra", 1 } } } } } }, &ok);
    ASSERT_TRUE(ok) << answer;
    // The layout and revision ids come from the link, and the note comes from the graphql title.
    // The current fields stay null and `up_to_date` is false because no keyboard is held.
    EXPECT_EQ(answer.dump(),
        R"({"firmware":{"format":"IntelHex","source":{"Pellum":{"layout_id":"L1","revision_id":"r1"}},"targets":[],"bytes":4,"version":null},)"
        R"("layout_id":"L1","revision_id":"r1","note":"Thumb keys","current_revision_id":null,"current_note":null,"up_to_date":false})");
    ASSERT_EQ(payloads("flash-state").size(), 1u);
    EXPECT_EQ(payloads("flash-state").back()["firmware"], answer["firmware"]);
    EXPECT_EQ(payloads("flash-state").back()["state"], "SelectingFirmware");
    EXPECT_TRUE(pellum_log().empty());
}

TEST_F(PellumPrepareTest, TheHeldKeyboardsLayoutIsTheOneAtHand)
{
    begin();
    // Both spellings of "latest for the connected keyboard": the bare string and an object whose
    // value is null.
    Json const latest[] = { "latestForConnected", Json { { "latestForConnected", nullptr } } };
    {
        SCOPED_TRACE("nothing held, nothing live");
        bool ok = true;
        // With no held keyboard and no live session, the command fails before any request, logs
        // one warning and emits no state.
        auto answer = flash_call("flash_prepare_pellum", { { "source", latest[0] } }, &ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(answer, std::string(native::NO_KEYBOARD));
        EXPECT_EQ(pellum_log(), std::vector<std::string> { fmt::format("Warn Couldn't get the firmware from Pellum: {}", native::NO_KEYBOARD) });
        EXPECT_EQ(configurator.total_hits(), 0u);
        EXPECT_TRUE(payloads("flash-state").empty());
    }
    // Holds a keyboard that has no live device but does have a layout. The routes below are keyed
    // by the first of its ids, and they answer with the second id as the latest.
    run->hold("usb:kb", std::nullopt, flash::HeldLayout { "xK9Pq", "7Yb2L", 0x1969, vorn_core::device::KeyboardModel::Skelmor });
    configurator.production.on("/firmware/latest/xK9Pq", Reply::json(R"({"latest":"7Yb2L"})"));
    configurator.production.on("/firmware/7Yb2L", Reply::typed("application/octet-stream", std::string(kHex)));
    configurator.production.on("/graphql", Reply::json(R"({"data":{"layout":{"revision":{"title":"Thumb keys"}}}})"));
    // The latest revision and the held one are the same (7Yb2L), so both spellings report the held
    // keyboard as up to date.
    for (auto const& source : latest) {
        SCOPED_TRACE(source.dump());
        bool ok = false;
        auto answer = flash_call("flash_prepare_pellum", { { "source", source } }, &ok);
        ASSERT_TRUE(ok) << answer;
        EXPECT_EQ(answer["revision_id"], "7Yb2L");
        EXPECT_EQ(answer["current_revision_id"], "7Yb2L");
        EXPECT_EQ(answer["current_note"], "Thumb keys");
        EXPECT_EQ(answer["up_to_date"], true);
    }
    // The newer-revision check asks about the held keyboard too, with nothing live.
    configurator.production.on("/firmware/latest/xK9Pq", Reply::json(R"({"latest":"8Zc3M"})"));
    bool ok = false;
    // The check must succeed with only the hold to go on; only the shape of its answer is
    // compared.
    auto newer = flash_call("flash_check_pellum", Json::object(), &ok);
    ASSERT_TRUE(ok) << newer;
    EXPECT_TRUE(newer.is_object()) << newer;
}

TEST_F(PellumPrepareTest, ARunningFlashRefusesTheDownloadedFirmware)
{
    begin();
    configurator.production.on("/firmware/r1", Reply::typed("application/octet-stream", std::string(kHex)));
    auto target = device("usb:kb", KeyboardModel::Corvane, Transport::Usb, "3-1");
    // The record is busy before the command starts.
    run->with_locked([&](flash::FlashRecord& record) { record.state = fs::Flashing { target, {} }; });
    auto const before = run->firmware();
    bool ok = true;
    auto answer = flash_call("flash_prepare_pellum", { { "source", { { "link", { { "link", kCorvaneLink }, { "pid", 0x1978 } } } } } }, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(answer, "A flash is already running.");
    // The firmware is still downloaded once, and the refusal comes only when the result would be
    // stored. The download itself is not blocked by a busy record.
    EXPECT_EQ(configurator.production.hits("/firmware/r1"), 1u);
    EXPECT_EQ(run->firmware(), before);
    EXPECT_TRUE(pellum_log().empty());
    EXPECT_TRUE(payloads("flash-state").empty());
}

TEST_F(FlashCommandsTest, CancelAndResetLeaveEverythingButARunningFlash)
{
    begin();
    auto target = device("usb:kb", KeyboardModel::Corvane, Transport::Usb, "3-1");
    // One update run is shared by the three update states in the list.
    auto const update = tlx_core::update::UpdateRun::start(UpdatePlan::CableBundle, false);
    // Covers every state the record can hold, running or not.
    std::vector<flash::FlashState> const states {
        fs::SelectingFirmware {},
        fs::WaitingForBootloader { target },
        fs::Flashing { target, {} },
        fs::Complete {},
        fs::Failed { "x", flash::FlashErrorKind::Other },
        fs::Updating { target, update },
        fs::Updated { update },
        fs::UpdateFailed { update, {} },
    };
    // The same prepared firmware is selected afresh on every iteration.
    auto const firmware = prepared(bytes_of(kHex));
    for (auto const* command : { "flash_cancel", "flash_reset" }) {
        for (auto const& state : states) {
            SCOPED_TRACE(fmt::format("{} in {}", command, flash::to_json(state).dump()));
            // Each iteration first goes back to SelectingFirmware, so the firmware and hold below
            // are set up from the same state every time, whatever the previous iteration left.
            run->with_locked([](flash::FlashRecord& record) { record.state = fs::SelectingFirmware {}; });
            run->select_firmware(firmware);
            run->hold("usb:kb", target, std::nullopt);
            // Only now is the state under test forced into the record.
            run->with_locked([&](flash::FlashRecord& record) { record.state = state; });
            auto const states_before = payloads("flash-state").size();
            auto answer = flash_call(command, Json::object());
            bool const running = std::holds_alternative<fs::Flashing>(state) || std::holds_alternative<fs::Updating>(state);
            // A running state is left as it was. Every other state answers with SelectingFirmware.
            EXPECT_EQ(answer["state"], running ? flash::to_json(state) : Json("SelectingFirmware"));
            // An answer that changed nothing emits no event. A real change emits exactly one.
            EXPECT_EQ(payloads("flash-state").size(), states_before + (running ? 0 : 1));
            bool const reset = std::string_view(command) == "flash_reset";
            // Reset also drops the firmware when nothing is running. Cancel always keeps it.
            EXPECT_EQ(answer["firmware"].is_null(), reset && !running);
            EXPECT_EQ(run->firmware() == nullptr, reset && !running);
            // Only a cancel that changed the state lets go of the keyboard.
            EXPECT_EQ(run->hold()->holding, reset || running);
        }
    }
    // Each get_flash answer carries a revision one higher than the last, even when nothing changed
    // in between.
    auto first = flash_call("get_flash", Json::object());
    auto second = flash_call("get_flash", Json::object());
    EXPECT_EQ(second["revision"].get<std::uint64_t>(), first["revision"].get<std::uint64_t>() + 1);
}

TEST_F(FlashCommandsTest, HoldingRemembersTheKeyboardAcrossItsRestart)
{
    // Plugged in before `begin()`, so the device is already on the bus when the app starts and is
    // given the id usb:0.
    sim::PlugOptions options;
    options.pid = 0x1977;
    options.serial = "abc/r1";
    bus->plug(options);
    begin();
    ASSERT_TRUE(testing::eventually([&] { return map->get("usb:0").has_value(); }));
    // A live session to the keyboard, which the hold must then close.
    call("connect_device", Json { { "id", "usb:0" } });
    ASSERT_TRUE(testing::eventually([&] { return call("get_connection").value["status"] == "Ready"; }));

    // Holding answers with null and ends the live session.
    EXPECT_EQ(flash_call("flash_hold", { { "deviceId", "usb:0" } }), Json(nullptr));
    EXPECT_TRUE(run->holds_keyboard());
    EXPECT_EQ(call("get_connection").value["status"], "Disconnected");
    // The close answers once its Closed is sent, or after a bound: the page may hear it later.
    auto closes = [&] { return std::ranges::count(payloads("connection-event"), Json { { "Closed", { { "reason", "Requested" } } } }); };
    ASSERT_TRUE(testing::eventually([&] { return closes() >= 1; })) << Json(payloads("connection-event"));
    // Exactly one close by request, even though the close may be reported late.
    EXPECT_EQ(closes(), 1) << Json(payloads("connection-event"));
    auto held = run->hold();
    // The first hold took the device and layout from the live session before closing it. The log
    // line below names layout sim01 and revision rev01.
    ASSERT_TRUE(held && held->device && held->layout);
    EXPECT_EQ(held->layout->layout_id, "sim01");

    // The keyboard restarts into its bootloader: its id is gone, and what the first hold knew stays.
    map->apply(DeviceEvent::disconnected("usb:0"));
    flash_call("flash_hold", { { "deviceId", "usb:0" } });
    EXPECT_EQ(run->hold()->device, held->device);
    EXPECT_EQ(run->hold()->layout, held->layout);
    // An id the hold never knew clears both the device and the layout, but a hold remains, as `->`
    // on the next line shows.
    flash_call("flash_hold", { { "deviceId", "usb:7" } });
    EXPECT_FALSE(run->hold()->device || run->hold()->layout);
    // Each hold logs a line. The first names the live session's layout, and the two that came
    // after the session was gone say there was none.
    EXPECT_EQ(update_log(), (std::vector<std::string> { "Flash page holds the keyboard (layout sim01, revision rev01)",
                                "Flash page holds the keyboard (no live session)", "Flash page holds the keyboard (no live session)" }));

    auto const entries = update_log().size();
    // A null deviceId ends the hold entirely.
    flash_call("flash_hold", { { "deviceId", nullptr } });
    EXPECT_FALSE(run->hold());
    EXPECT_FALSE(run->holds_keyboard());
    // An args object without deviceId adds no log line either.
    flash_call("flash_hold", Json::object());
    EXPECT_EQ(update_log().size(), entries);
}

// ---- flash start

class FlashStartTest;

// One row of the start table: its name, how it sets up the app, the id to start, and the expected
// answer and new update-log lines.
struct StartCase {
    char const* name;
    std::function<void(FlashStartTest&)> arrange;
    std::string id;
    std::string want; // the error text, or "= " and the state the answer shows
    std::vector<std::string> log {};
};

// The `using` declarations make the protected members public. The table's arrange lambdas are not
// members and reach them through a fixture reference.
class FlashStartTest : public FlashCommandsTest, public ::testing::WithParamInterface<StartCase> {
public:
    using FlashCommandsTest::add;
    using FlashCommandsTest::app;
    using FlashCommandsTest::plug;
    using FlashCommandsTest::probed;
    using FlashCommandsTest::run;

    // Puts firmware into the record directly, so the start can be tested without the prepare
    // command.
    void prepare(Bytes const& file) { run->select_firmware(prepared(file)); }

    /// "WaitingForBootloader usb:0", "Updating BluetoothKeyboard ble:kb", …
    static std::string summary(Json const& state)
    {
        if (state.is_string())
            return state.get<std::string>();
        // The entry's key and value are read from the object itself: an items() proxy would be
        // a temporary gone before they are used.
        auto const first = state.begin();
        std::string const name = first.key();
        auto const& fields = first.value();
        if (name == "WaitingForBootloader")
            return name + " " + fields["target"]["id"].get<std::string>();
        if (name == "Flashing")
            return name + " " + fields["device"]["id"].get<std::string>();
        if (name == "Updating")
            return name + " " + fields["run"]["plan"].get<std::string>() + " " + fields["device"]["id"].get<std::string>();
        return name;
    }
};

// The wireless keyboard seen only over Bluetooth, with no port.
DeviceInfo const kBleWireless = device("ble:kb", KeyboardModel::WirelessCorvane, Transport::Ble, std::nullopt);
// A Corvane on USB at port 3-1, with no bootloader kind.
DeviceInfo const kUsbCorvane = device("usb:kb", KeyboardModel::Corvane, Transport::Usb, "3-1");

TEST_P(FlashStartTest, ChoosesTheRoadByImageModelTransportAndProbe)
{
    // The probe's USB listing comes from the bus the watch also reports.
    begin();
    // The arrange step runs after `begin()`, because it uses `run`, `map` and the bus the app
    // watches.
    auto const& param = GetParam();
    param.arrange(*this);
    // Snapshots taken after arrange, so only what the start itself does is compared.
    auto const entries = update_log().size();
    auto const before = run->state();
    auto const told = payloads("flash-state").size();
    bool ok = false;
    auto answer = flash_call("flash_start", { { "deviceId", param.id } }, &ok);
    if (param.want.starts_with("= ")) {
        ASSERT_TRUE(ok) << answer;
        // A success is checked only through the summary of the state in its answer.
        EXPECT_EQ("= " + summary(answer["state"]), param.want);
    } else {
        EXPECT_FALSE(ok);
        EXPECT_EQ(answer, param.want);
        // A failure the record keeps is on the page too.
        auto const state = run->state();
        // When the refusal left a Failed state in the record, the page's last event must carry the
        // same error text.
        if (auto const* failed = std::get_if<fs::Failed>(&state)) {
            EXPECT_EQ(payloads("flash-state").back()["state"]["Failed"]["error"], failed->error);
        }
        // A busy record is left exactly as it was, and the page hears nothing of it.
        if (param.want == "A flash is already running.") {
            EXPECT_EQ(state, before);
            EXPECT_EQ(payloads("flash-state").size(), told);
        }
    }
    auto logged = update_log();
    // Drops the log lines from before the start, leaving only the ones it added.
    logged.erase(logged.begin(), logged.begin() + static_cast<std::ptrdiff_t>(entries));
    EXPECT_EQ(logged, param.log);
}

// Selects the bundle fixture as the prepared firmware.
void with_bundle(FlashStartTest& test) { test.prepare(bundle_file()); }

INSTANTIATE_TEST_SUITE_P(Table, FlashStartTest,
    ::testing::Values(
        StartCase { "unknown", [](auto&) {}, "usb:gone", "That keyboard is no longer attached." },
        StartCase { "held_keyboard_restarted",
            [](FlashStartTest& fixture) {
                fixture.prepare(bytes_of(kHex));
                // The held keyboard's remembered port is 1-1. The bootloader plugged in at port 1
                // is then taken for the held keyboard after its restart, so the flash goes to
                // usb:0.
                fixture.run->hold("usb:gone", device("usb:gone", KeyboardModel::Corvane, Transport::Usb, "1-1"), std::nullopt);
                fixture.plug(0x0483, 0xDF11);
            },
            "usb:gone", "= Flashing usb:0", { "Keyboard already in reset mode", "Flashing Keyboard" } },
        StartCase { "held_without_port",
            [](FlashStartTest& fixture) {
                fixture.prepare(bytes_of(kHex));
                // With no port remembered for the held keyboard, the one bootloader on the bus, at
                // port 5, is still used.
                fixture.run->hold("usb:gone", device("usb:gone", KeyboardModel::Corvane, Transport::Usb, std::nullopt), std::nullopt);
                fixture.plug(0x0483, 0xDF11, 5);
            },
            "usb:gone", "= Flashing usb:0", { "Keyboard already in reset mode", "Flashing Keyboard" } },
        StartCase { "two_bootloaders_qualify",
            [](FlashStartTest& fixture) {
                fixture.prepare(bytes_of(kHex));
                fixture.run->hold("usb:gone", device("usb:gone", KeyboardModel::Corvane, Transport::Usb, "1-1"), std::nullopt);
                fixture.plug(0x0483, 0xDF11);
                // With two bootloaders on the bus the start takes neither one and answers as if
                // the keyboard were gone.
                fixture.plug(0x3297, 0x0791);
            },
            "usb:gone", "That keyboard is no longer attached." },
        StartCase { "bundle_for_skelmor",
            [](FlashStartTest& fixture) {
                with_bundle(fixture);
                // A bundle for a Skelmor is refused from the model, before any probe.
                fixture.add(device("usb:sk", KeyboardModel::Skelmor, Transport::Usb, "3-1"));
            },
            "usb:sk", "A .brvb bundle only updates a Wireless Corvane." },
        StartCase { "bundle_bluetooth_only",
            [](FlashStartTest& fixture) {
                with_bundle(fixture);
                // With only the Bluetooth side and nothing on the bus, a bundle cannot start.
                fixture.add(kBleWireless);
            },
            "ble:kb", "Connect the keyboard with the USB cable and connect both halves with their cable." },
        StartCase { "bundle_bridge_plugged",
            [](FlashStartTest& fixture) {
                with_bundle(fixture);
                fixture.add(kBleWireless);
                // With the bridge on the bus, the bundle goes by the cable plan even though the
                // Bluetooth id was chosen.
                fixture.plug(0x3297, 0x0792);
            },
            "ble:kb", "= Updating CableBundle ble:kb", { "Updating Wireless Corvane over USB" } },
        StartCase { "bundle_bridge_refuses_access",
            [](FlashStartTest& fixture) {
                with_bundle(fixture);
                fixture.add(kBleWireless);
                fixture.plug(0x3297, 0x0792);
                // A bridge that refuses access still counts as reachable: the update starts, as
                // the probe test below also expects.
                fixture.probed->refuse = vorn_core::CoreError::usb_error(vorn_core::UsbErrorKind::PermissionDenied, "Access denied");
            },
            "ble:kb", "= Updating CableBundle ble:kb", { "Updating Wireless Corvane over USB" } },
        StartCase { "keyboard_image_bluetooth_only",
            [](FlashStartTest& fixture) {
                fixture.prepare(dfu_file(0x1978));
                // A keyboard image for the wireless keyboard with only Bluetooth available goes
                // over Bluetooth.
                fixture.add(kBleWireless);
            },
            "ble:kb", "= Updating BluetoothKeyboard ble:kb", { "Updating Wireless Corvane over Bluetooth" } },
        StartCase { "keyboard_image_also_cabled",
            [](FlashStartTest& fixture) {
                fixture.prepare(dfu_file(0x0792));
                fixture.add(kBleWireless);
                // With the keyboard also on the bus, the same kind of image waits for its
                // bootloader on the cabled id instead of using Bluetooth.
                fixture.plug(0x3297, 0x1978);
            },
            "ble:kb", "= WaitingForBootloader usb:0", { "Waiting for Wireless Corvane to restart in reset mode" } },
        StartCase { "keyboard_image_for_another_model", [](FlashStartTest& fixture) {
                       fixture.prepare(dfu_file(0x1978));
                       // A DFU image naming another product is not refused for a USB Corvane; the
                       // start waits for its bootloader.
                       fixture.add(kUsbCorvane);
                   },
            "usb:kb", "= WaitingForBootloader usb:kb", { "Waiting for Corvane to restart in reset mode" } },
        StartCase { "nothing_prepared_usb", [](FlashStartTest& fixture) { fixture.add(kUsbCorvane); }, "usb:kb", "Choose a firmware file before flashing." },
        StartCase { "nothing_prepared_bluetooth", [](FlashStartTest& fixture) { fixture.add(kBleWireless); }, "ble:kb",
            "Connect Wireless Corvane with a USB cable to flash it." },
        StartCase { "hex_to_a_bootloader",
            [](FlashStartTest& fixture) {
                fixture.prepare(bytes_of(kHex));
                // A device that is already a bootloader goes straight to Flashing, without
                // waiting.
                fixture.add(device("usb:boot", std::nullopt, Transport::Usb, "3-9", BootloaderKind::Stm32Dfu));
            },
            "usb:boot", "= Flashing usb:boot", { "Flashing Keyboard" } },
        StartCase { "started_again_while_waiting",
            [](FlashStartTest& fixture) {
                fixture.prepare(bytes_of(kHex));
                fixture.add(kUsbCorvane);
                // Waiting for the bootloader counts as running for a start, unlike for a
                // preparation.
                fixture.run->set_state_unless_running(fs::WaitingForBootloader { kUsbCorvane });
            },
            "usb:kb", "A flash is already running." },
        StartCase { "started_again_while_flashing",
            [](FlashStartTest& fixture) {
                fixture.prepare(bytes_of(kHex));
                fixture.add(device("usb:boot", std::nullopt, Transport::Usb, "3-9", BootloaderKind::Stm32Dfu));
                fixture.run->set_state_unless_running(fs::Flashing { kUsbCorvane, {} });
            },
            "usb:boot", "A flash is already running." },
        StartCase { "bundle_while_updating",
            [](FlashStartTest& fixture) {
                with_bundle(fixture);
                fixture.add(kBleWireless);
                fixture.plug(0x3297, 0x0792);
                fixture.run->set_state_unless_running(fs::Updating { kBleWireless, tlx_core::update::UpdateRun::start(UpdatePlan::CableBundle, false) });
            },
            "ble:kb", "A flash is already running." },
        // Reset while the probe looks: the page is told of the failure it is answered with.
        StartCase { "reset_during_the_probe",
            [](FlashStartTest& fixture) {
                with_bundle(fixture);
                fixture.add(kBleWireless);
                fixture.plug(0x3297, 0x0792);
                // The reset happens inside the probe's listing. The start has to notice that the
                // record changed under it and answer with the failure the page was told.
                fixture.probed->on_list = [&fixture] { flash::flash_reset(*fixture.app); };
            },
            "ble:kb", "Choose a firmware file before flashing." },
        // Another firmware prepared while the probe looks never goes down the plan chosen for the first.
        StartCase { "prepared_again_during_the_probe",
            [](FlashStartTest& fixture) {
                with_bundle(fixture);
                fixture.add(kBleWireless);
                fixture.plug(0x3297, 0x0792);
                // A new firmware chosen during the probe makes the start give up, rather than
                // write the new file by the plan chosen for the bundle.
                fixture.probed->on_list = [&fixture] { fixture.prepare(bytes_of(kHex)); };
            },
            "ble:kb", "Another firmware was chosen while the flash was starting. Start the flash again." }),
    [](auto const& row) { return std::string(row.param.name); });

TEST_F(FlashCommandsTest, StartingLetsGoOfTheLiveKeyboardOnlyWhenItIsInTheWay)
{
    begin();
    plug(0x3297, 0x1978); // the wireless Corvane on its cable: usb:0
    // Asks the app for the live connection's status each time it is called.
    auto status = [&] { return call("get_connection").value["status"]; };
    // Connects usb:0 and waits until the connection is Ready, returning whether it got there.
    auto go_live = [&] {
        call("connect_device", Json { { "id", "usb:0" } });
        return testing::eventually([&] { return status() == "Ready"; });
    };
    ASSERT_TRUE(go_live());

    // Nothing prepared: the keyboard was already let go when the start finds no firmware.
    EXPECT_EQ(flash_call("flash_start", { { "deviceId", "usb:0" } }), "Choose a firmware file before flashing.");
    EXPECT_EQ(status(), "Disconnected");
    // A status answer read just before the close may still reach the page after it (the page
    // ignores it there): the close need not be the last event, only one of them. The close
    // answers once its Closed is sent, or after a bound: the page may hear it later.
    auto closes = [&] { return std::ranges::count(payloads("connection-event"), Json { { "Closed", { { "reason", "Requested" } } } }); };
    ASSERT_TRUE(testing::eventually([&] { return closes() >= 1; })) << Json(payloads("connection-event"));
    EXPECT_EQ(closes(), 1) << Json(payloads("connection-event"));

    // Another keyboard's flash leaves the live one alone.
    ASSERT_TRUE(go_live());
    // The Corvane is added only to the map, so its start waits for a bootloader. The live usb:0
    // has nothing to do with it.
    add(kUsbCorvane);
    run->select_firmware(prepared(bytes_of(kHex)));
    auto waiting = flash_call("flash_start", { { "deviceId", "usb:kb" } });
    EXPECT_EQ(waiting["state"]["WaitingForBootloader"]["target"]["id"], "usb:kb") << waiting;
    EXPECT_EQ(status(), "Ready");
    // The cancel clears the wait. Otherwise the next start would be refused as already running.
    flash_call("flash_cancel", Json::object());

    // A cable update needs the keyboard's USB side, whichever of its ids the page chose.
    run->select_firmware(prepared(bundle_file()));
    add(kBleWireless);
    plug(0x3297, 0x0792, 2);
    // `force` is passed through to the update run, which shows it as `force: true`.
    auto updating = flash_call("flash_start", { { "deviceId", "ble:kb" }, { "force", true } });
    EXPECT_EQ(updating["state"]["Updating"]["run"]["plan"], "CableBundle") << updating;
    EXPECT_EQ(updating["state"]["Updating"]["run"]["force"], true);
    // The cable update needs usb:0, the wireless keyboard's USB side, so the live session closes
    // even though the start named ble:kb.
    EXPECT_EQ(status(), "Disconnected");
}

TEST(FlashProbe, TheBridgeOrACabledKeyboardMakesTheWirelessCorvaneReachable)
{
    // Each row is a fresh bus with only the listed product ids plugged in, and an optional error
    // for every USB open.
    struct Case {
        char const* name;
        std::vector<std::uint16_t> plugged; // product ids of Brivane devices
        std::optional<vorn_core::CoreError> refuse;
        bool unreachable;
    };
    using vorn_core::CoreError;
    using vorn_core::UsbErrorKind;
    Case const cases[] {
        { "nothing", {}, std::nullopt, true },
        { "the bridge opens", { 0x0792 }, std::nullopt, false },
        { "the bridge refuses access", { 0x0792 }, CoreError::usb_error(UsbErrorKind::PermissionDenied, "denied"), false },
        { "the bridge is busy, nothing else", { 0x0792 }, CoreError::usb_error(UsbErrorKind::Busy, "busy"), true },
        { "the keyboard runs its firmware on USB", { 0x1978 }, std::nullopt, false },
        { "another keyboard only", { 0x1977 }, std::nullopt, true },
    };
    for (auto const& [name, plugged, refuse, unreachable] : cases) {
        SCOPED_TRACE(name);
        auto bus = std::make_shared<sim::Bus>();
        for (auto pid : plugged) {
            sim::PlugOptions options;
            options.pid = pid;
            bus->plug(options);
        }
        ProbedFlash flash(bus->flash_backend());
        flash.refuse = refuse;
        // The probe returns true when the wireless keyboard cannot be reached by any of these
        // roads.
        EXPECT_EQ(flash::probe_bootloader_blocking(&flash, bus->usb_backend().get()), unreachable);
    }
    // With no backends at all, the probe reports the keyboard as unreachable.
    EXPECT_TRUE(flash::probe_bootloader_blocking(nullptr, nullptr));
}

// ---- the wireless update

std::string describe(std::optional<tlx_core::update::UpdateEvent> const& change)
{
    namespace e = tlx_core::update::update_event;
    using tlx_core::update::to_json;
    // No event at all prints as "none", which is how progress that produces no event shows up in
    // the table below.
    if (!change)
        return "none";
    // Each event type has its own form. Any type not named in the branches, Reverting here, prints
    // its half and its step kind as an integer.
    return std::visit(
        [](auto const& value) -> std::string {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, e::Phase>)
                return "Phase " + to_json(value.phase).dump();
            else if constexpr (std::is_same_v<T, e::Wait>)
                return "Wait " + value.note.message;
            else if constexpr (std::is_same_v<T, e::WaitOver>)
                return "WaitOver";
            else if constexpr (std::is_same_v<T, e::TransferStarted>)
                return "TransferStarted " + to_json(value.chip).dump();
            else if constexpr (std::is_same_v<T, e::Transfer>)
                return tlx_core::update::transfer_json(value.chip, value.progress).dump();
            else if constexpr (std::is_same_v<T, e::TransferFailed>)
                return "TransferFailed " + to_json(value.chip).dump();
            else
                return fmt::format("Reverting {} {}", tlx_core::half_variant(value.half), static_cast<int>(value.step.kind));
        },
        change->value);
}

// Chip indexes map as 0 to the left Nrf, 1 and 7 to the right Nrf, and 2 to Stm32. The checking
// stage shows as Resetting and the finished stage as Complete. Verifying drops its half while
// Restarting keeps it. A left-half Connecting wait does not name the half, but a right-half one
// does. Both Halted events produce no event.
TEST(UpdateEventFromProgress, ChipsStagesAndWaitNotes)
{
    using vorn_update::TransferStage;
    using K = UpdateWait::Kind;
    struct Case {
        vorn_update::UpdateProgress progress;
        std::string want;
    };
    Case const cases[] {
        { progress::TransferStarted { 0 }, R"(TransferStarted {"Nrf":"Left"})" },
        { progress::TransferStarted { 1 }, R"(TransferStarted {"Nrf":"Right"})" },
        { progress::TransferFailed { 2 }, R"(TransferFailed "Stm32")" },
        { progress::Transfer { 7, TransferStage::checking() }, R"({"Transfer":[{"Nrf":"Right"},{"phase":"Resetting","bytes":0,"total":0}]})" },
        { progress::Transfer { 2, TransferStage::erasing(3, 9) }, R"({"Transfer":["Stm32",{"phase":"Erasing","bytes":3,"total":9}]})" },
        { progress::Transfer { 0, TransferStage::writing(4, 8) }, R"({"Transfer":[{"Nrf":"Left"},{"phase":"Writing","bytes":4,"total":8}]})" },
        { progress::Transfer { 0, TransferStage::finished() }, R"({"Transfer":[{"Nrf":"Left"},{"phase":"Complete","bytes":0,"total":0}]})" },
        { progress::Phase { { UpdatePhase::Kind::Verifying, Half::Right } }, R"(Phase "Verifying")" },
        { progress::Phase { { UpdatePhase::Kind::Restarting, Half::Right } }, R"(Phase {"Restarting":"Right"})" },
        { progress::Wait { { K::Connecting, Half::Left } }, "Wait Connecting over Bluetooth..." },
        { progress::Wait { { K::Connecting, Half::Right } }, "Wait Connecting to the right half over Bluetooth..." },
        { progress::Wait { { K::RightRestart } }, "Wait Waiting for the right half to restart..." },
        { progress::Wait { { K::HalvesRestart } }, "Wait Waiting for the halves to restart..." },
        { progress::Wait { { K::Confirming } }, "Wait Confirming both halves..." },
        { progress::Wait { { K::Bootloader } }, "Wait Waiting for keyboard in bootloader mode..." },
        { progress::Wait { { K::RightHalf } }, "Wait Waiting for the right half..." },
        { progress::Wait { { K::RightHalfCable } }, "Wait Waiting for the right half. Check the cable between the halves..." },
        { progress::Wait { { K::KeyboardRestart } }, "Wait Waiting for the keyboard to restart..." },
        { progress::WaitOver {}, "WaitOver" },
        { progress::Reverting { Half::Left, { tlx_core::update::RevertStep::Kind::Restarting } }, "Reverting Left 1" },
        { progress::HaltedAfterFailure {}, "none" },
        { progress::HaltedBeforeReset {}, "none" },
    };
    // Each progress value is converted by itself, with no run record involved.
    for (auto const& [event, want] : cases)
        EXPECT_EQ(describe(flash::from_progress(event)), want);
}

/// One scripted run: the progress it reports, then its result.
struct Script {
    // Reported in order before the run returns.
    std::vector<vorn_update::UpdateProgress> events;
    // A success carrying the up-to-date flag, or an error chain.
    vorn_update::RunResult result;
};

// A fixture that runs one scripted cable update all the way to its end.
class UpdateRunTest : public FlashCommandsTest {
protected:
    /// Starts a cable update of a bundle on the Bluetooth-side id, the bridge plugged in, held by the page.
    void start_cable_update(Script script)
    {
        // Replaced before `begin()`, so the app starts with this engine. The script is copied into
        // the lambda, and the run waits on the gate before reporting anything.
        backends.update_engine.run_cable_update = [script, this](vorn_smp::Bundle const&, vorn_update::UpdateOptions const&,
                                                      std::function<void(vorn_update::UpdateProgress const&)> report) {
            gate->wait();
            for (auto const& event : script.events)
                report(event);
            return script.result;
        };
        begin();
        run->select_firmware(prepared(bundle_file()));
        add(kBleWireless);
        plug(0x3297, 0x0792);
        // The page holds the keyboard first, which is why each update log starts with the hold's
        // line.
        flash_call("flash_hold", { { "deviceId", "ble:kb" } });
        auto answer = call("flash_start", Json { { "deviceId", "ble:kb" } });
        ASSERT_TRUE(answer.ok) << answer.value;
        // The gate is still closed, so the cable guard must show the run as going.
        EXPECT_TRUE(app->try_state<flash::CableUpdate>()->running());
        gate->open();
        // Waits for the record to be free and the guard released, and then for the last event to
        // show a finished state rather than Updating.
        ASSERT_TRUE(testing::eventually([&] { return !run->is_busy() && !app->try_state<flash::CableUpdate>()->running(); }));
        ASSERT_TRUE(testing::eventually([&] { return !payloads("flash-state").empty() && !payloads("flash-state").back()["state"].contains("Updating"); }));
    }
};

TEST_F(UpdateRunTest, ASuccessfulCableUpdateIsFoldedIntoStepsChipsWaitAndReverts)
{
    using K = UpdatePhase::Kind;
    using tlx_core::update::RevertStep;
    // The script reports Writing only for the left half, connects twice, and reverts the left half
    // twice, the second revert ending in failure.
    start_cable_update({ {
                             progress::Phase { { K::Connecting } },
                             progress::Wait { { UpdateWait::Kind::Bootloader } },
                             progress::WaitOver {},
                             progress::Phase { { K::OpeningSession } },
                             progress::Phase { { K::Writing, Half::Left } },
                             progress::TransferStarted { 0 },
                             progress::Transfer { 0, vorn_update::TransferStage::writing(10, 20) },
                             progress::Transfer { 0, vorn_update::TransferStage::finished() },
                             progress::Transfer { 7, vorn_update::TransferStage::checking() },
                             progress::Phase { { K::Connecting } },
                             progress::Reverting { Half::Left, { RevertStep::Kind::Restarting } },
                             progress::Reverting { Half::Left, { RevertStep::Kind::Failed, "no answer" } },
                             progress::HaltedBeforeReset {},
                             progress::Wait { { UpdateWait::Kind::Connecting, Half::Right } },
                         },
        vorn_update::RunOutcome { false } });

    // The right half's write is Skipped because it was never reported, as are the steps after the
    // second Connecting. Chip 7 stays Running at Resetting. Only the left half's last revert
    // remains. The wait is cleared, and the run's result of false gives the Flashed outcome.
    EXPECT_EQ(payloads("flash-state").back()["state"].dump(),
        R"({"Updated":{"run":{"plan":"CableBundle","steps":[)"
        R"({"phase":"Connecting","status":"Done"},{"phase":"OpeningSession","status":"Done"},)"
        R"({"phase":{"Writing":"Right"},"status":"Skipped"},{"phase":{"Writing":"Left"},"status":"Done"},)"
        R"({"phase":"Connecting","status":"Done"},{"phase":"Verifying","status":"Skipped"},{"phase":"Confirming","status":"Skipped"},)"
        R"({"phase":"Confirmed","status":"Skipped"},{"phase":"WaitingForKeyboard","status":"Skipped"}],)"
        R"("chips":[{"chip":{"Nrf":"Right"},"status":"Running","progress":{"phase":"Resetting","bytes":0,"total":0}},)"
        R"({"chip":{"Nrf":"Left"},"status":"Done","progress":{"phase":"Complete","bytes":0,"total":0}}],)"
        R"("wait":null,"reverts":[["Left",{"Failed":"no answer"}]],"force":false,"outcome":"Flashed"}}})");
    std::vector<Json> const transfers {
        Json::parse(R"({"Transfer":[{"Nrf":"Left"},{"phase":"Writing","bytes":10,"total":20}]})"),
        Json::parse(R"({"Transfer":[{"Nrf":"Left"},{"phase":"Complete","bytes":0,"total":0}]})"),
        Json::parse(R"({"Transfer":[{"Nrf":"Right"},{"phase":"Resetting","bytes":0,"total":0}]})"),
    };
    // Transfer progress goes only to flash-update-progress, never to flash-state.
    EXPECT_EQ(payloads("flash-update-progress"), transfers);
    // The commit, ten events that are not transfers, and the end.
    EXPECT_EQ(payloads("flash-state").size(), 1U + 10U + 1U);
    // While it ran, the record showed the wait note.
    EXPECT_EQ(payloads("flash-state")[2]["state"]["Updating"]["run"]["wait"].dump(),
        R"({"wait":"Bootloader","message":"Waiting for keyboard in bootloader mode..."})");
    EXPECT_EQ(payloads("flash-state")[10]["state"]["Updating"]["run"]["wait"]["wait"].dump(), R"({"Connecting":"Right"})");
    // WaitOver, TransferStarted, Transfer and HaltedBeforeReset add no log line. Phases, waits and
    // reverts each add one.
    EXPECT_EQ(update_log(), (std::vector<std::string> { "Flash page holds the keyboard (no live session)", "Updating Wireless Corvane over USB",
                                "Find the keyboard in reset mode", "Waiting for keyboard in bootloader mode...",
                                "Open the update on both halves", "Write the left half", "Find the keyboard in reset mode",
                                "Left half restarting on its previous firmware", "Left half could not be restarted (no answer)",
                                "Connecting to the right half over Bluetooth...", "Update finished" }));
    ASSERT_TRUE(testing::eventually([&] { return !payloads("radio-offer").empty(); }));
    // After a successful cable update the radio offer is withdrawn exactly once, as a null offer.
    EXPECT_EQ(payloads("radio-offer"), std::vector<Json> { Json(nullptr) });
    // The end of the run also releases the page's hold.
    EXPECT_FALSE(run->holds_keyboard());
}

TEST_F(UpdateRunTest, AFailedCableUpdateMarksWhereItStoppedAndKeepsTheOffer)
{
    using K = UpdatePhase::Kind;
    using namespace vorn_update::text;
    // Chip 1 starts and gets to 5 of 10. Chip 2 fails without ever being started. The last wait
    // asks for the cable between the halves.
    start_cable_update({ {
                             progress::Phase { { K::Connecting } },
                             progress::Phase { { K::OpeningSession } },
                             progress::TransferStarted { 1 },
                             progress::Transfer { 1, vorn_update::TransferStage::writing(5, 10) },
                             progress::TransferFailed { 2 },
                             progress::Wait { { UpdateWait::Kind::RightHalfCable } },
                         },
        std::unexpected(error_from_tagged(Tagged { EngineErrorKind(EngineErrorVariant::Rejected), Half::Right,
            error_from_message("the right half rejected the image") })) });

    // The last phase reached, OpeningSession, is marked Failed and everything after it stays
    // Pending. Each chip keeps its last progress, and Stm32 fails still at Starting. The outcome
    // is null, and the failure keeps its kind, half and message.
    EXPECT_EQ(payloads("flash-state").back()["state"].dump(),
        R"({"UpdateFailed":{"run":{"plan":"CableBundle","steps":[)"
        R"({"phase":"Connecting","status":"Done"},{"phase":"OpeningSession","status":"Failed"},)"
        R"({"phase":{"Writing":"Right"},"status":"Pending"},{"phase":{"Writing":"Left"},"status":"Pending"},)"
        R"({"phase":"Verifying","status":"Pending"},{"phase":"Confirming","status":"Pending"},)"
        R"({"phase":"Confirmed","status":"Pending"},{"phase":"WaitingForKeyboard","status":"Pending"}],)"
        R"("chips":[{"chip":{"Nrf":"Right"},"status":"Failed","progress":{"phase":"Writing","bytes":5,"total":10}},)"
        R"({"chip":{"Nrf":"Left"},"status":"Waiting","progress":{"phase":"Starting","bytes":0,"total":0}},)"
        R"({"chip":"Stm32","status":"Failed","progress":{"phase":"Starting","bytes":0,"total":0}}],)"
        R"("wait":null,"reverts":[],"force":false,"outcome":null},)"
        R"("failure":{"kind":"Rejected","half":"Right","message":"the right half rejected the image"}}})");
    auto logged = update_log();
    // The chip failure and the wait each log a line before the failure's own line, which ends the
    // log.
    EXPECT_EQ(logged[logged.size() - 3], "Keyboard firmware: the write failed");
    EXPECT_EQ(logged[logged.size() - 2], "Waiting for the right half. Check the cable between the halves...");
    EXPECT_EQ(logged.back(), "The update failed (the right half rejected the image)");
    // A failed update leaves the radio offer as it was and emits no offer event.
    EXPECT_TRUE(payloads("radio-offer").empty());
    EXPECT_FALSE(run->holds_keyboard());
}

TEST_F(UpdateRunTest, HalvesAlreadyUpToDateSkipWhatWasLeftAndWithdrawTheOffer)
{
    // A success that reports both halves up to date: the one phase reached is Done and every later
    // step is Skipped.
    start_cable_update({ { progress::Phase { { UpdatePhase::Kind::Connecting } } }, vorn_update::RunOutcome { true } });
    auto const updated = payloads("flash-state").back()["state"]["Updated"]["run"];
    EXPECT_EQ(updated["outcome"], "UpToDate");
    EXPECT_EQ(updated["steps"][0]["status"], "Done");
    for (std::size_t i = 1; i < updated["steps"].size(); ++i)
        EXPECT_EQ(updated["steps"][i]["status"], "Skipped") << updated["steps"][i];
    EXPECT_EQ(update_log().back(), "Both halves already carry this firmware");
    ASSERT_TRUE(testing::eventually([&] { return !payloads("radio-offer").empty(); }));
    EXPECT_EQ(payloads("radio-offer"), std::vector<Json> { Json(nullptr) });
}

TEST_F(FlashCommandsTest, AKeyboardUpdateOverBluetoothLeavesTheRadioOfferAlone)
{
    begin();
    auto radio = app->try_state<radio::RadioState>();
    // An offer is set for the same keyboard, so the check below shows that the update left it in
    // place.
    radio->set_offer(radio::RadioOffer { "ble:kb", "2.4.0", std::nullopt, true });
    run->select_firmware(prepared(dfu_file(0x1978)));
    add(kBleWireless);
    auto answer = flash_call("flash_start", { { "deviceId", "ble:kb" } });
    // The DFU image on the Bluetooth-only keyboard takes the Bluetooth keyboard plan, which the
    // gated MCU update runs.
    ASSERT_EQ(answer["state"]["Updating"]["run"]["plan"], "BluetoothKeyboard") << answer;
    gate->open();
    ASSERT_TRUE(testing::eventually([&] { return !run->is_busy(); }));
    ASSERT_TRUE(testing::eventually([&] { return payloads("flash-state").back()["state"].contains("Updated"); }));
    EXPECT_EQ(payloads("flash-state").back()["state"]["Updated"]["run"]["outcome"], "Flashed");
    EXPECT_EQ(update_log().back(), "Update finished");
    EXPECT_TRUE(payloads("radio-offer").empty());
    // The offer is neither withdrawn nor sent again.
    EXPECT_TRUE(radio->offer());
}

TEST_F(FlashCommandsTest, TheJobRunsThePlansThroughTheEngineAndGivesTheirFailures)
{
    using namespace vorn_update::text;
    using vorn_update::RunOutcome;
    // What the engine calls were given, collected across every case.
    struct Seen {
        std::optional<vorn_update::DeclaredSession> closed;
        std::optional<std::string> board;
        bool force { false };
        bool own_cancel { false };
    };
    auto seen = std::make_shared<Seen>();
    struct Case {
        char const* name;
        UpdatePlan plan;
        Bytes firmware;
        bool with_engine;
        std::optional<std::string> want; // failure "Kind: message"; none: success
    };
    auto not_confirmed = error_from_tagged(Tagged { EngineErrorKind::not_confirmed({ Half::Left, Half::Right }), std::nullopt,
        error_from_message("Could not confirm the halves") });
    backends.update_engine = {
        .run_cable_update = [seen](vorn_smp::Bundle const&, vorn_update::UpdateOptions const& options, auto) -> vorn_update::RunResult {
            seen->force = options.force;
            // True only when the run was given a cancel that someone else also holds, a 15-second
            // request timeout and no board.
            seen->own_cancel = options.cancel.use_count() > 1 && options.request_timeout == 15s && !options.board;
            return std::unexpected(error_from_tagged(Tagged { EngineErrorKind(EngineErrorVariant::Cancelled), std::nullopt,
                error_from_message("the update was cancelled") }));
        },
        .run_bluetooth_update = [not_confirmed](vorn_update::BleUpdateContext& context, vorn_smp::Bundle const&,
                                    vorn_update::DeclaredSession& session) -> vorn_update::RunResult {
            // The session declared here must be the one passed to close_update_session, even
            // though the run fails.
            session = { 1, 7, true, false };
            EXPECT_EQ(context.options.board, context.board);
            return std::unexpected(not_confirmed);
        },
        .close_update_session = [seen](vorn_update::BleUpdateContext&, vorn_update::DeclaredSession const& session) { seen->closed = session; },
        .update_keyboard_mcu = [seen](vorn_core::firmware::Firmware const&, std::optional<std::string> const& board,
                                   vorn_update::ProgressSink&) -> std::expected<void, ErrorChain> {
            seen->board = board;
            return {};
        },
    };
    begin();
    // The answer for firmware that does not fit the chosen plan. The first four cases expect it
    // before anything reaches the engine.
    auto const wrong = "Other: This firmware cannot be written that way.";
    Case const cases[] {
        { "a bundle for the keyboard MCU", UpdatePlan::BluetoothKeyboard, bundle_file(), true, wrong },
        { "a HEX image for the keyboard MCU", UpdatePlan::BluetoothKeyboard, bytes_of(kHex), true, wrong },
        { "a DFU image for the cable", UpdatePlan::CableBundle, dfu_file(0x1978), true, wrong },
        { "a DFU image for the halves over Bluetooth", UpdatePlan::BluetoothBundle, dfu_file(0x1978), true, wrong },
        { "the keyboard MCU", UpdatePlan::BluetoothKeyboard, dfu_file(0x1978), true, std::nullopt },
        { "a cancelled cable run", UpdatePlan::CableBundle, bundle_file(), true, "Other: the update was cancelled" },
        { "a Bluetooth run left unconfirmed", UpdatePlan::BluetoothBundle, bundle_file(), true,
            "NotConfirmed [Left,Right]: Could not confirm the halves" },
        { "no cable run in this program", UpdatePlan::CableBundle, bundle_file(), false,
            "Other: This update cannot run here: the program has no way to reach the keyboard for it." },
    };
    // A copy of the full engine, so the last case can swap in an empty one and the other cases put
    // it back.
    auto const engine = backends.update_engine;
    auto const states = payloads("flash-state").size();
    for (auto const& [name, plan, firmware, with_engine, want] : cases) {
        SCOPED_TRACE(name);
        // An empty UpdateEngine makes the last case's cable plan find no way to run.
        app->try_state<Backends>()->update_engine = with_engine ? engine : vorn_update::UpdateEngine {};
        auto guard = app->try_state<flash::CableUpdate>();
        // Each job names ble:kb and board-1. Only a cable plan is given the guard and the cancel
        // it arms.
        flash::UpdateJob job { "ble:kb", "board-1", std::make_shared<flash::PreparedFirmware const>(prepared(firmware)), nullptr, nullptr,
            true, plan };
        if (plan == UpdatePlan::CableBundle) {
            job.cable_guard = guard;
            job.cancel = guard->arm();
        }
        auto result = flash::run_update_blocking(*app, job);
        // The guard ends up released after every case, whether it succeeded, failed or was
        // refused.
        EXPECT_FALSE(guard->running());
        if (!want) {
            ASSERT_TRUE(result.has_value());
            EXPECT_FALSE(result->up_to_date);
            continue;
        }
        ASSERT_FALSE(result.has_value());
        auto kind = tlx_core::update::to_json(result.error())["kind"];
        // A string kind is used as it is. An object kind becomes its key followed by its compact
        // halves. For example, NotConfirmed with both halves becomes `NotConfirmed
        // ["Left","Right"]`, and after the quotes are erased it reads `NotConfirmed [Left,Right]`.
        auto text = kind.is_string() ? kind.get<std::string>() : fmt::format("{} {}", kind.begin().key(), tlx_core::compact(kind.begin().value()["halves"]));
        std::erase(text, '"');
        EXPECT_EQ(text + ": " + result.error().message, *want);
    }
    EXPECT_EQ(payloads("flash-state").size(), states); // no progress from a refused image
    // The MCU update got the job's board, the cable run got `force`, and the declared Bluetooth
    // session was closed with exactly the values the run declared.
    EXPECT_EQ(seen->board, "board-1");
    EXPECT_TRUE(seen->force);
    EXPECT_TRUE(seen->own_cancel);
    EXPECT_EQ(seen->closed, (vorn_update::DeclaredSession { 1, 7, true, false }));
}

} // namespace
} // namespace tarnell_lib
