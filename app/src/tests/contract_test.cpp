// The program's side of docs/bridge-contract.json: the dispatcher's table holds its commands with
// their kinds, the commands read its argument keys, and what the program answers and emits has its
// shapes. The interface's side is ui/src/bridge/contract.test.ts.
#include <tarnell_lib/dispatcher.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include <tlx_sim/ble_keyboard.hpp>
#include <vorn_core/hid/link.hpp>

#include <tarnell_lib/appwatch.hpp>
#include <tarnell_lib/battery.hpp>
#include <tarnell_lib/flash.hpp>
#include <tarnell_lib/connection.hpp>
#include <tarnell_lib/freeze.hpp>
#include <tarnell_lib/heatmap.hpp>
#include <tarnell_lib/lib.hpp>
#include <tarnell_lib/logs.hpp>
#include <tarnell_lib/pellum.hpp>
#include <tarnell_lib/pellum_check.hpp>
#include <tarnell_lib/pellum_icons.hpp>
#include <tarnell_lib/session.hpp>
#include <tarnell_lib/settings.hpp>
#include <tarnell_lib/update.hpp>
#include <tarnell_platform/shell.hpp>

#include "desktop_support.hpp"
#include "pellum_support.hpp"
#include "radio_support.hpp"
#include "shell_fixture.hpp"

namespace tarnell_lib {
namespace {

using tarnell_lib::testing::eventually;
using tlx_core::Json;
using tlx_pellum_testing::Reply;
using namespace std::chrono_literals;

// Parsed on the first call only and kept for the rest of the run, so every test reads the same
// document without reopening the file named by TARNELL_BRIDGE_CONTRACT.
Json const& contract()
{
    static Json const file = [] {
        std::ifstream in(TARNELL_BRIDGE_CONTRACT);
        return Json::parse(in);
    }();
    return file;
}

// ---- shapes

struct IntegerRange {
    std::int64_t min;
    std::uint64_t max;
};

// Maps an integer type name of the contract to its bounds. Any other name, such as "string" or
// "bool", gives nullopt, so departures goes on to treat it as another kind of name.
std::optional<IntegerRange> integer_range(std::string_view name)
{
    static std::map<std::string_view, IntegerRange> const ranges = {
        { "u8", { 0, 0xFF } },
        { "u16", { 0, 0xFFFF } },
        { "u32", { 0, 0xFFFF'FFFF } },
        { "u64", { 0, std::numeric_limits<std::uint64_t>::max() } },
        { "i16", { -0x8000, 0x7FFF } },
        { "i32", { -0x8000'0000LL, 0x7FFF'FFFF } },
    };
    auto found = ranges.find(name);
    return found == ranges.end() ? std::nullopt : std::optional(found->second);
}

// Unsigned JSON numbers are checked against max alone, since no listed range has a min above zero.
// Signed ones must be at least min and, when not negative, at most max. For example, -1 against u8
// fails on min, 300 against u8 fails on max, and a non-integer such as 1.5 or "1" fails both
// branches.
bool fits(Json const& value, IntegerRange range)
{
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>() <= range.max;
    return value.is_number_integer() && value.get<std::int64_t>() >= range.min
        && (value.get<std::int64_t>() < 0 || static_cast<std::uint64_t>(value.get<std::int64_t>()) <= range.max);
}

/// Where a value departs from a shape of the contract, one line per place; none when it fits.
std::vector<std::string> departures(Json const& value, Json const& shape)
{
    // Every departure found anywhere in the value is collected here, so one call reports all of
    // them rather than stopping at the first.
    std::vector<std::string> found;
    auto const& types = contract()["types"];
    // Joins a member name onto a path: "" and "pid" give "pid", while "pinned" and "pid" give
    // "pinned.pid".
    auto inside = [](std::string const& path, std::string const& key) { return path.empty() ? key : path + "." + key; };
    // The lambda takes itself as self so that it can recurse, because a lambda cannot name itself.
    // path is the place reached so far, and it is empty at the top.
    auto check = [&](auto const& self, Json const& v, Json const& s, std::string const& path) -> void {
        auto at = path.empty() ? std::string("the value") : path;
        // Each fault line names the place, what was found there and the compacted shape it was
        // held against.
        auto fault = [&](std::string_view what) { found.push_back(fmt::format("{}: {} where the contract has {}", at, what, tlx_core::compact(s))); };
        // A shape given as a bare string is a type name: an integer name is checked by range, the
        // four plain names by JSON kind, "any" takes every value, and any other name is a fault.
        if (s.is_string()) {
            auto name = s.get<std::string>();
            if (auto range = integer_range(name)) {
                if (!fits(v, *range))
                    fault(tlx_core::compact(v));
            } else if (name == "string" ? !v.is_string()
                    : name == "bool"    ? !v.is_boolean()
                    : name == "null"    ? !v.is_null()
                    : name == "number"  ? !v.is_number()
                                        : name != "any") {
                fault(tlx_core::compact(v));
            }
            return;
        }
        // Any other shape is an object whose first key is its kind and whose value is the inner
        // shape.
        auto const kind = s.begin().key();
        auto const& inner = s.begin().value();
        if (kind == "string") {
            if (!v.is_string())
                fault(tlx_core::compact(v));
        } else if (kind == "nullable" || kind == "optional") {
            // nullable takes null, or else the inner shape. optional does not take null here by
            // itself: leaving a member out is allowed only in the fields branch, and a member that
            // is present must fit its inner shape.
            if (!(kind == "nullable" && v.is_null()))
                self(self, v, inner, path);
        } else if (kind == "list" || kind == "tuple") {
            // A tuple must have exactly as many items as its inner list of shapes, while a list
            // may have any length, including none. Returning the fault skips the per-item checks.
            if (!v.is_array() || (kind == "tuple" && v.size() != inner.size()))
                return fault(tlx_core::compact(v));
            // A list holds every item to the one inner shape, and a tuple holds item i to shape i.
            // The path grows as "layers[0]".
            for (std::size_t i = 0; i < v.size(); ++i)
                self(self, v[i], kind == "list" ? inner : inner[i], fmt::format("{}[{}]", path, i));
        } else if (kind == "enum") {
            if (!v.is_string() || std::ranges::find(inner, v) == inner.end())
                fault(tlx_core::compact(v));
        } else if (kind == "type") {
            // A named type is looked up in the contract's types. at() throws for a name the
            // contract does not define, so a misspelt type fails loudly rather than passing.
            self(self, v, types.at(inner.get<std::string>()), path);
        } else if (kind == "fields") {
            // An object is held to its listed members both ways. A listed member that is absent is
            // missing unless its shape is wrapped in optional, and a member the contract does not
            // list is reported too.
            if (!v.is_object())
                return fault(tlx_core::compact(v));
            for (auto const& [key, member] : inner.items()) {
                if (v.contains(key))
                    self(self, v[key], member, inside(path, key));
                else if (!member.is_object() || !member.contains("optional"))
                    found.push_back(fmt::format("{}: missing", inside(path, key)));
            }
            for (auto const& [key, _] : v.items()) {
                if (!inner.contains(key))
                    found.push_back(fmt::format("{}: a member the contract does not have", inside(path, key)));
            }
        } else if (kind == "tagged") {
            // A variant without data is its name; one with data an object of that one key.
            if (v.is_string() && inner.contains(v.get<std::string>()) && inner[v.get<std::string>()].is_null())
                return;
            // A data-carrying variant must be an object of exactly one key that names a variant
            // with data. Its value is then checked against that variant's shape, and the path
            // gains the variant's name.
            if (!v.is_object() || v.size() != 1 || !inner.contains(v.begin().key()) || inner[v.begin().key()].is_null())
                return fault(tlx_core::compact(v));
            self(self, v.begin().value(), inner[v.begin().key()], inside(path, v.begin().key()));
        } else {
            // A kind not handled above is reported as a fault rather than passed.
            fault("a value of an unknown shape");
        }
    };
    // The empty path makes faults at the top level read "the value".
    check(check, value, shape, "");
    return found;
}

// Wraps a type name as a shape of kind "type", so that departures resolves it through the
// contract's types.
Json named(std::string const& type)
{
    return Json { { "type", type } };
}

/// The least value of a shape: members that may be left out are, nullable ones are null.
Json least(Json const& shape)
{
    if (shape.is_string()) {
        auto name = shape.get<std::string>();
        // String gives "", bool gives false, and null or any give null. Every other name, integer
        // names included, gives 0, which fits each integer range because every min is at most
        // zero.
        return name == "string" ? Json("") : name == "bool" ? Json(false) : name == "null" || name == "any" ? Json(nullptr) : Json(0);
    }
    auto const kind = shape.begin().key();
    auto const& inner = shape.begin().value();
    // A "string" shape gives its inner value back as it stands.
    if (kind == "string")
        return inner;
    // nullable gives null whatever its inner shape is.
    if (kind == "nullable")
        return nullptr;
    if (kind == "list")
        return Json::array();
    // An enum gives its first listed value.
    if (kind == "enum")
        return inner.front();
    if (kind == "type")
        return least(contract()["types"].at(inner.get<std::string>()));
    if (kind == "tuple") {
        Json out = Json::array();
        for (auto const& part : inner)
            out.push_back(least(part));
        return out;
    }
    // A tagged shape uses its first variant: its bare name when it has no data, or else the
    // variant built by tlx_core::tagged around the least of its data.
    if (kind == "tagged") {
        auto const& data = inner.begin().value();
        return data.is_null() ? Json(inner.begin().key()) : tlx_core::tagged(inner.begin().key(), least(data));
    }
    // Any kind not matched above is taken as fields. Members wrapped in optional are left out, and
    // every other member gets its own least value.
    Json out = Json::object(); // fields
    for (auto const& [key, member] : inner.items()) {
        if (!member.is_object() || !member.contains("optional"))
            out[key] = least(member);
    }
    return out;
}

// True only for an object shape with an "optional" key, which is how departures and least
// recognise a member that may be left out.
bool is_optional(Json const& shape)
{
    return shape.is_object() && shape.contains("optional");
}

/// A value no argument of this shape takes.
Json wrong_for(Json const& shape)
{
    // Strips optional and nullable wrappers first, because absence or null would be accepted for
    // them and could not be a wrong value. For example, {"optional":{"nullable":"bool"}} is
    // stripped down to "bool".
    auto bare = shape;
    while (bare.is_object() && (bare.contains("optional") || bare.contains("nullable")))
        bare = bare.begin().value();
    // A bool argument gets 7 and any other argument gets true. So {"optional":"bool"} gives 7,
    // while {"nullable":"u8"} gives true.
    return bare == "bool" ? Json(7) : Json(true);
}

// ---- the command table

TEST(BridgeContract, TheDispatcherHoldsItsCommandsWithTheirKinds)
{
    // Each command name maps to "task" or "now" from its Runs value. Comparing the two maps checks
    // that both sides have the same names with the same kinds, whatever order each side lists them
    // in.
    std::map<std::string, std::string> table;
    for (auto const& command : command_table())
        table[std::string(command.name)] = command.runs == Runs::Task ? "task" : "now";
    std::map<std::string, std::string> listed;
    for (auto const& [name, command] : contract()["commands"].items())
        listed[name] = command["runs"].get<std::string>();
    EXPECT_EQ(table, listed);
}

// The names are compared as ordered lists, so the shell and the contract's services must give the
// same names in the same iteration order.
TEST(BridgeContract, TheShellServesItsServices)
{
    std::vector<std::string> served;
    for (auto name : tarnell_platform::shell_service_names())
        served.emplace_back(name);
    std::vector<std::string> listed;
    for (auto const& [name, _] : contract()["services"].items())
        listed.push_back(name);
    EXPECT_EQ(served, listed);
}

// Runs a shell whose Bluetooth backends come from one simulated air. Tests add boards to air and
// then call commands through answer.
class ContractTest : public testing::ShellTest {
protected:
    ContractTest()
    {
        // Members are built before this body runs, so air already exists here. The factory holds
        // its own copy of the shared_ptr, so the air lives as long as the factory does.
        backends.ble = [air = air]() -> std::unique_ptr<vorn_ble::BleBackend> { return air->backend(); };
    }

    /// The call's answer; a call that never answers fails the test instead of holding it.
    tarnell_platform::Answer answer(std::string const& command, Json args)
    {
        // invoke gives a future. Waiting at most 30 seconds turns a command that never answers
        // into a recorded failure instead of a hung test.
        auto answered = app->invoke(invoke_handler, command, std::move(args));
        if (answered.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << command << " was not answered";
            return { false, "no answer" };
        }
        return answered.get();
    }

    // Shared by the fixture, which adds simulated boards, and by the backend factory, which hands
    // out its backend.
    std::shared_ptr<sim::BleAir> air { std::make_shared<sim::BleAir>() };
};

TEST_F(ContractTest, CommandsReadTheArgumentKeysOfTheContract)
{
    // The shell must be started before commands can be invoked.
    start();
    for (auto const& [name, command] : contract()["commands"].items()) {
        auto const* found = find_command(name);
        // Commands listed in the contract but with no registered body are skipped here.
        if (!found || !found->body)
            continue;
        auto const& args = command["args"];
        for (auto const& [key, shape] : args.items()) {
            SCOPED_TRACE(name + " " + key);
            auto const refused = fmt::format("invalid args `{}` for command `{}`: ", key, name);
            // Every other argument readable: the answer can only be about this one.
            auto without = least(Json { { "fields", args } });
            without.erase(key);
            // Only a required argument can be refused for being absent. The expected text repeats
            // both names, for example "invalid args `enabled` for command `set_tray`: command
            // set_tray missing required key enabled".
            if (!is_optional(shape)) {
                auto missing = answer(name, without);
                EXPECT_FALSE(missing.ok);
                EXPECT_EQ(missing.value, refused + fmt::format("command {} missing required key {}", name, key));
            }
            // A value of the wrong JSON kind must be refused with the same prefix. Only the prefix
            // is compared, because the rest of that text is not fixed here.
            without[key] = wrong_for(shape);
            auto wrong = answer(name, without);
            EXPECT_FALSE(wrong.ok);
            EXPECT_TRUE(wrong.value.is_string() && wrong.value.get<std::string>().starts_with(refused)) << wrong.value;
        }
    }
}

// ---- answers and events

TEST(BridgeContract, TheRecordWritersHaveTheShapesOfTheContract)
{
    using namespace connection;
    using tlx_core::device::BootloaderKind;
    using tlx_core::device::KeyboardModel;

    // A device with every member filled in, so that the writers output every member at least once.
    DeviceInfo keyboard { "ble:0", KeyboardModel::WirelessCorvane, {}, "Corvane", 0x3297, 0x1978, "abc/r1", "1-1",
                          tlx_core::device::Transport::Ble, tlx_core::device::Presence::Nearby,
                          { 80, 70, 60, true, false, true }, "00112233445566778899aabbccddeeff" };
    // A bootloader device with only its id and bootloader kind set, which covers the writers'
    // empty values.
    DeviceInfo bootloader;
    bootloader.id = "usb:1";
    bootloader.kind.bootloader = BootloaderKind::Halfkay;

    // Adding a connection event fails to build here until it joins the list below and the contract.
    static_assert(std::variant_size_v<ConnectionEvent> == 13);
    // One entry for each alternative, and two for an alternative that has optional or differing
    // members, one filled and one empty.
    std::vector<ConnectionEvent> const variants = {
        events::Opened { keyboard },
        events::Moved { bootloader },
        Handshake { "abc", "r1", 6 },
        Handshake { "abc", "r1", std::nullopt },
        events::ProtocolVersion { 6 },
        events::LayerChanged { 3 },
        events::Key { 44, true },
        events::SmartLayerToggle {},
        events::SmartLayerTrigger {},
        events::PairingFailed {},
        events::Telemetry { keyboard.battery, true },
        events::Telemetry { {}, std::nullopt },
        RadioInfo { LeftRadio { "2.5.4660", { 1, 2, 3, 4, 5, 6, 7, 8 }, true }, RightRadio { { 8, 7, 6, 5, 4, 3, 2, 1 }, false } },
        RadioInfo {},
        events::FreezeRecord { true, 2 },
        events::Closed { CloseReason::requested() },
        events::Closed { CloseReason::device_lost() },
        events::Closed { CloseReason::failed({ ConnectionErrorKind::Transport, "gone" }) },
        events::Closed { CloseReason::failed({ ConnectionErrorKind::KelvraUnavailable, {} }) },
    };
    // Pairs of a contract type name and the JSON its writer produced. All of them are checked
    // together at the end.
    std::vector<std::pair<std::string, Json>> written;
    for (auto const& event : variants)
        written.emplace_back("ConnectionEvent", to_json(event));
    written.emplace_back("DeviceEvent", to_json(tlx_core::device::DeviceEvent::connected(bootloader)));
    written.emplace_back("DeviceEvent", to_json(tlx_core::device::DeviceEvent::disconnected("usb:1")));

    // A snapshot with every member set, followed by a default one, so that the shape is checked
    // both filled and empty.
    ConnectionSnapshot snapshot { ConnectionStatus::Ready, keyboard, Handshake { "abc", "r1", 6 }, 2,
                                  ConnectionError { ConnectionErrorKind::AccessDenied, "no" }, false };
    written.emplace_back("ConnectionSnapshot", to_json(snapshot));
    written.emplace_back("ConnectionSnapshot", to_json(ConnectionSnapshot {}));

    // Every setting is given a value that differs from or adds to the default one, and the default
    // settings are written alongside for comparison.
    settings::Settings full;
    full.pinned = tlx_core::device::PinKey { 0x1978, "abc", "00112233445566778899aabbccddeeff" };
    full.update_check = true;
    full.key_type_colors = false;
    full.theme = settings::Theme::Dark;
    full.smart_layers = { true, { { 2, "firefox", "Firefox" }, { 3, "code", std::nullopt } } };
    full.known_ble = { "00112233445566778899aabbccddeeff" };
    full.dismissed_radio = "2.5.4660";
    full.tray = false;
    written.emplace_back("Settings", settings::to_json(full));
    written.emplace_back("Settings", settings::to_json(settings::Settings {}));
    written.emplace_back("PinKey", settings::to_json(tlx_core::device::PinKey { 0x1977, "abc", std::nullopt }));

    battery::Sample sample;
    // A sample with its optional parts filled, followed by a default one.
    sample.t = 1'700'000'000'000;
    sample.left = { 80, 3900, -35, 2450, 900, 60, 1, 0, 0, battery::HalfSource::Nrf, false, true };
    sample.combined_soc = 78;
    sample.usb = battery::ChargePolicy { 500, 200, "charging" };
    sample.errors = { "charge telemetry: no reply" };
    written.emplace_back("Sample", battery::to_json(sample));
    written.emplace_back("Sample", battery::to_json(battery::Sample {}));

    logs::LogEntry entry = logs::LogEntry::make(logs::LogLevel::Warn, "tarnell::keyboard", "Connection lost");
    entry.detail = "gone";
    entry.device = "usb:0";
    written.emplace_back("LogEntry", logs::to_json(entry));
    written.emplace_back("LogSnapshot", logs::to_json(logs::LogSnapshot { 1, { entry } }));
    written.emplace_back("HeatmapRecord", heatmap::to_json(heatmap::HeatmapRecord { true, { { { 1, 2 }, {} } } }));
    written.emplace_back("FreezeNotice", freeze::to_json(freeze::FreezeNotice { "usb:0", 2 }));
    written.emplace_back("UpdateInfo", update::to_json(update::UpdateInfo { "2.2.0", "2.1.1", "Faster" }));
    written.emplace_back("UpdateInfo", update::to_json(update::UpdateInfo { "2.2.0", "2.1.1", std::nullopt }));
    written.emplace_back("PellumUpdate", pellum::to_json(pellum::PellumUpdate { "abc", "r2", "Mine", "2026-01-02" }));
    written.emplace_back("PellumUpdate", pellum::to_json(pellum::PellumUpdate { "abc", "r2", std::nullopt, std::nullopt }));

    appwatch::AppInfo listed { "steam://rungameid/570", "Game", appwatch::AppIcon { "steam://rungameid/570", "/c/g.png" }, "game" };
    written.emplace_back("AppInfo", appwatch::to_json(listed));
    written.emplace_back("AppInfo", appwatch::to_json(appwatch::AppInfo { "x", "X", appwatch::AppIcon { "x", std::nullopt }, std::nullopt }));
    written.emplace_back("AppInfo", appwatch::to_json(appwatch::AppInfo { "x", "X", std::nullopt, std::nullopt }));
    written.emplace_back("ActiveApp", appwatch::to_json(appwatch::ActiveApp { "x", appwatch::Tracking::active(appwatch::Backend::X11) }));
    written.emplace_back("ActiveApp", appwatch::to_json(appwatch::ActiveApp { std::nullopt, appwatch::Tracking::unavailable("none") }));
    written.emplace_back("AppEvent", appwatch::app_event("x"));
    written.emplace_back("AppEvent", appwatch::app_event(std::nullopt));

    namespace update = tlx_core::update;
    // The run is built by applying events, so its JSON holds a wait, revert steps of both a failed
    // and an unreachable kind, and a started transfer.
    auto run = update::UpdateRun::start(update::UpdatePlan::CableBundle, true);
    run.apply({ update::update_event::Wait { { { update::UpdateWait::Kind::Connecting, tlx_core::Half::Right }, "Waiting..." } } });
    run.apply({ update::update_event::Reverting { tlx_core::Half::Left, { update::RevertStep::Kind::Failed, "gone" } } });
    run.apply({ update::update_event::Reverting { tlx_core::Half::Right, { update::RevertStep::Kind::Unreachable } } });
    run.apply({ update::update_event::TransferStarted { update::Chip {} } });
    run.outcome = update::UpdateOutcome::UpToDate;
    tlx_transport::native::flash::FirmwareDescriptor descriptor { tlx_transport::native::flash::FirmwareFormat::Bundle,
        tlx_transport::native::flash::firmware_source::Radio { "2.5.4660" }, { { "Right half v2.1.0+7", 476 } }, 952, "2.5.4660" };
    update::UpdateFailure failure { update::UpdateErrorKind::NotConfirmed, { tlx_core::Half::Left }, tlx_core::Half::Right, "no" };
    // Three flash states with and without a descriptor, together covering failure, an ongoing
    // update and a finished one.
    written.emplace_back("FlashSnapshot", flash::to_json(flash::FlashSnapshot { flash::flash_state::UpdateFailed { run, failure }, descriptor, 3 }));
    written.emplace_back("FlashSnapshot", flash::to_json(flash::FlashSnapshot { flash::flash_state::Updating { keyboard, run }, std::nullopt, 4 }));
    written.emplace_back("FlashSnapshot", flash::to_json(flash::FlashSnapshot { flash::flash_state::Updated { run }, std::nullopt, 5 }));

    // Each written value must fit its named type. On failure the message names the type and prints
    // the JSON.
    for (auto const& [type, json] : written)
        EXPECT_EQ(departures(json, named(type)), std::vector<std::string> {}) << type << " " << tlx_core::compact(json);
    // The progress payload is held directly to the event's payload shape, once with a default chip
    // and once with a left-half chip.
    for (auto const& chip : { update::Chip {}, update::Chip { tlx_core::Half::Left } }) {
        auto progress = update::transfer_json(chip, { update::FlashPhase::Writing, 1, 2 });
        EXPECT_EQ(departures(progress, contract()["events"]["flash-update-progress"]["payload"]), std::vector<std::string> {})
            << tlx_core::compact(progress);
    }
}

// The object path under which the simulated wireless board is added to the air.
constexpr char kBoard[] = "/org/bluez/hci0/dev_C0_FF_EE_00_00_02";
// Given to the program as an argument, so the first take_flash_link call has a link to return.
constexpr char kLink[] = "tarnell://flash?geometry=corvane&layout=Ab_1&revision=r-2";

// A layout and a keycode document with every member the program writes filled in once.
constexpr char kLayout[] = R"({"data":{"layout":{"hashId":"yrb","title":"Mine","geometry":"corvane","privacy":false,
"tags":[{"id":"1","hashId":"t1","name":"home"}],"lastRevisionCompiled":true,"isLatestRevision":true,
"revision":{"hashId":"r1","title":"First","createdAt":"2026-01-02T03:04:05Z","model":"v1","qmkVersion":"24.0",
"qmkUptodate":true,"hasDeletedLayers":false,"md5":"m","hexUrl":"h","zipUrl":"z","layers":[{"hashId":"l0",
"builtIn":"base","position":0,"title":"Base","color":"#fff","keys":[{"tap":{"code":"KC_A","color":"#000","layer":1,
"macro":{"name":"m","keys":[{"code":"KC_B","delay":10,"modifiers":{"leftCtrl":true}}],"applyAlt":false,"endEnter":true},
"modifiers":{"leftShift":true},"description":"d"},"hold":null,"customLabel":"A","glowColor":"#f00","icon":"arrow",
"emoji":"x","tappingTerm":200},{}]}]}}}})";
// The second key has only a code and a label, so the answer covers keys whose optional members are
// absent as well as a fully filled one.
constexpr char kMetadata[] = R"({"keys":[{"code":"KC_A","label":"A","glyph":"a","tag":"t","description":"d",
"key_category_id":1,"os":{"linux":{"label":"A","glyph":null}},"params":{"layer":"1","max_layers":4},"deleted":false,
"modifiable":true,"tap":true,"hold":false,"doubleTap":false,"tapHold":false},{"code":"KC_B","label":"B"}],
"categories":[{"id":1,"code":"basic","name":"Basic"}]})";

TEST_F(ContractTest, AnswersAndEventsHaveTheShapesOfTheContract)
{
    // What the calls below need: a flash link waiting from the start, a stand-in configurator, a
    // cached key picture the configurator has since changed, and a wireless Corvane within
    // Bluetooth reach that is then plugged in with a freeze record to report.
    pellum_test::Configurator configurator;
    configurator.production.on("/graphql", Reply::json(kLayout));
    configurator.production.on("/firmware/latest/sim01", Reply::json(R"({"latest":"rev02"})"));
    configurator.production.on("/authenticate/auth_phrase_challenge", Reply::json(R"({"token":"t","user":{"name":"Ada"}})"));
    configurator.site.on("/tarnell-startup-data.json?release=2.1.1-linux", Reply::json(kMetadata));
    configurator.site.on("/arrow-light.svg", Reply::typed("image/svg+xml", R"(<svg class="new"/>)"));
    // The backends must be set before start so that the shell picks them up.
    backends.configurator = configurator.addresses;
    // A published signed 2.1.0 release, which is the version that dismiss_radio_offer names later.
    radio_test::ReleaseServer radio_releases;
    radio_releases.publish_signed("2.1.0");
    backends.radio = radio_releases.releases();
    air->add_wireless_corvane(kBoard);
    // The fake desktop shows a single window, which is why list_running_apps must answer with
    // exactly one entry.
    auto desktop = std::make_shared<testing::FakeDesktop>();
    desktop->set_initial(testing::program_window("/usr/bin/xlogo"));
    desktop->set_windows({ { { 7, tlx_appwatch::WindowInfo { std::nullopt, "/usr/bin/xlogo", std::nullopt }, "XLogo" }, std::nullopt } });
    backends.desktop = desktop;
    app->set_arguments({ "/usr/bin/tarnell", kLink });
    // Each plugin that has an init is run before start. ASSERT ends the test at the first one that
    // fails.
    for (auto const& plugin : plugins()) {
        if (plugin.init) {
            ASSERT_TRUE(plugin.init(*app).has_value()) << plugin.name;
        }
    }
    start();
    // The cache directory is known only once the shell has started. The cached picture differs
    // from the one the site serves, and the test later waits for key-icon-updated.
    auto picture = pellum::icon_cache_path(app->try_state<pellum::Cache>()->dir, "arrow", "light");
    std::filesystem::create_directories(picture.parent_path());
    std::ofstream(picture) << R"(<svg class="old"/>)";
    // A freeze record blob for the plugged board: 36 bytes, starting with a four-character tag,
    // with two bytes set.
    sim::KeyboardConfig freezes;
    freezes.blobs[0] = std::vector<std::uint8_t>(36, 0);
    std::copy_n("BFRZ", 4, freezes.blobs[0].begin());
    freezes.blobs[0][10] = 0x03;
    freezes.blobs[0][11] = 2;

    // Collects every command called, for the coverage check at the end.
    std::set<std::string> called;
    // Each call must answer ok, and its answer must fit the command's answer shape. The answer is
    // returned so that callers can check more.
    auto check = [&](std::string const& command, Json args) {
        SCOPED_TRACE(command + " " + tlx_core::compact(args));
        called.insert(command);
        auto answered = answer(command, std::move(args));
        EXPECT_TRUE(answered.ok) << answered.value;
        EXPECT_EQ(departures(answered.value, contract()["commands"][command]["answer"]), std::vector<std::string> {})
            << tlx_core::compact(answered.value);
        return answered.value;
    };
    Json const revision = { { "layoutId", "L" }, { "revisionId", "R" } };
    Json const exported = { { "exportedAt", "2026-01-02 03:04" }, { "startedAt", "2026-01-02 03:00" } };

    check("app_version", Json::object());
    check("get_settings", Json::object());
    check("set_pinned", { { "pinned", { { "pid", 0x1978 }, { "layout_id", "abc" } } } });
    check("set_update_check", { { "enabled", true } });
    check("set_start_minimized", { { "enabled", false } });
    check("set_pellum_staging", { { "enabled", false } });
    check("set_theme", { { "theme", "dark" } });
    check("set_key_type_colors", { { "enabled", true } });
    check("set_tray", { { "enabled", true } });
    check("link_smart_layer", { { "layer", 2 }, { "app", "firefox" }, { "name", "Firefox" } });
    // The name is left out here, which exercises the optional argument. This same link is then
    // removed by unlink_smart_layer.
    check("link_smart_layer", { { "layer", 3 }, { "app", "code" } });
    check("unlink_smart_layer", { { "app", "code" } });
    check("set_smart_layers_enabled", { { "enabled", true } });
    check("get_startup", Json::object());
    check("set_start_at_login", { { "enabled", true } });
    // The first take returns the link passed at start. The second call checks the answer's shape
    // after the link has been taken.
    EXPECT_TRUE(check("take_flash_link", Json::object()).is_string());
    check("take_flash_link", Json::object());
    check("get_pending_update", Json::object());
    // get_heatmap is called both before and after put_heatmap, so both of its answers are held to
    // the contract.
    check("get_heatmap", revision);
    check("put_heatmap", { { "layoutId", "L" }, { "revisionId", "R" }, { "record", Json::parse(R"({"enabled":true,"heatmap":{"layers":[[1,2]]}})") } });
    check("get_heatmap", revision);
    // The account is checked both before sign-in and after it. After sign-in the answer must be an
    // object.
    check("pellum_account", Json::object());
    check("pellum_sign_in", { { "phrase", "open sesame" } });
    EXPECT_TRUE(check("pellum_account", Json::object()).is_object());
    check("pellum_sign_out", Json::object());
    check("get_metadata", Json::object());
    check("get_layout", { { "layoutId", "yrb" }, { "revisionId", "r1" }, { "geometry", "corvane" } });
    check("get_key_icon", { { "icon", "arrow" }, { "theme", "light" } });
    check("flash_check_pellum", Json::object());
    check("get_logs", Json::object());
    check("copy_logs", exported);
    check("save_logs", { { "fileName", "tarnell.log" }, { "exportedAt", exported["exportedAt"] }, { "startedAt", exported["startedAt"] } });
    check("list_devices", Json::object());
    check("get_connection", Json::object());
    check("list_apps", Json::object());
    check("get_active_app", Json::object());
    EXPECT_EQ(check("list_running_apps", Json::object()).size(), 1u);

    // Plugged with the same pid and layout as the pin set earlier, and with the freeze blob. The
    // wait below is for the "pinned" event that this causes.
    auto cable = bus->plug({ .vid = 0x3297, .pid = 0x1978, .serial = "abc/r1", .bus = 1, .ports = { 1 }, .keyboard = freezes });
    ASSERT_TRUE(eventually([&] { return !payloads("pinned").empty(); }));
    // Two devices are now listed: the Bluetooth board and the cable.
    EXPECT_EQ(check("list_devices", Json::object()).size(), 2u);
    check("connect_device", { { "id", "usb:0" } });
    ASSERT_TRUE(eventually([&] { return !payloads("freeze-notice").empty() && !payloads("key-icon-updated").empty(); }));
    // The connection is polled until it is Ready, so the checked snapshot is the Ready one.
    ASSERT_TRUE(eventually([&] { return answer("get_connection", Json::object()).value["status"] == "Ready"; }));
    check("get_connection", Json::object());
    check("get_freeze_notice", Json::object());
    // The Downloads folder under the test directory is created before the freeze report is saved.
    std::filesystem::create_directories(dir.path() / "home/Downloads");
    check("save_freeze_report", { { "written", "w" }, { "stamp", "contract" } });
    check("send_freeze_report", { { "written", "w" }, { "stamp", "contract" } });
    EXPECT_TRUE(check("flash_check_pellum", Json::object()).is_object());

    // A recording of the live wireless Corvane, listed, opened, exported, imported back and deleted.
    check("battery_sessions", Json::object());
    check("battery_live", Json::object());
    // The answer carries the new session, whose id is used for the session calls below.
    auto const recording = check("battery_start", Json::object());
    ASSERT_TRUE(eventually([&] { return !payloads("battery-sample").empty(); }));
    check("battery_live", Json::object());
    check("battery_sessions", Json::object());
    Json const session = { { "id", recording["session"]["id"] } };
    check("battery_session", session);
    // An unknown session id must still answer ok and fit the answer shape.
    check("battery_session", { { "id", "no-such-session" } });
    check("battery_stop", Json::object());
    auto const exported_session = dir.path() / "exported-session.json";
    // The headless dialog is given the export path before each call that opens a dialog.
    app->headless_dialogs().answer(std::optional<std::filesystem::path> { exported_session });
    EXPECT_EQ(check("battery_export", { { "id", session["id"] }, { "csv", false } }), Json(true));
    check("battery_export", { { "id", session["id"] }, { "csv", true } });
    app->headless_dialogs().answer(std::optional<std::filesystem::path> { exported_session });
    EXPECT_TRUE(check("battery_import", Json::object()).is_object());
    check("battery_import", Json::object());
    check("battery_delete", session);

    app->click("tray:board:usb:0");
    check("disconnect_device", Json::object());
    bus->unplug(cable);
    // At least three device-event payloads must arrive before the flash page is checked.
    ASSERT_TRUE(eventually([&] { return payloads("device-event").size() >= 3; }));

    // The flash page on a bootloader: its firmware prepared, held, flashed (this program has no
    // USB flashing, so the run fails), cancelled and reset.
    auto const hex = dir.path() / "a.hex";
    std::ofstream(hex) << ":0400000001020304F2\n:00000001FF\n";
    check("get_flash", Json::object());
    // This route is added just before flash_prepare_pellum, whose link names revision rev02. The
    // layout sim01 matches the latest-firmware route above.
    configurator.production.on("/firmware/rev02", Reply::typed("application/octet-stream", ":0400000001020304F2\n:00000001FF\n"));
    check("flash_prepare_pellum",
        { { "source", { { "link", { { "link", "tarnell://flash?geometry=corvane&layout=sim01&revision=rev02" }, { "pid", 0x1978 } } } } } });
    check("flash_prepare_radio", Json::object());
    check("get_radio_offer", Json::object());
    check("last_radio_offer", Json::object());
    check("dismiss_radio_offer", { { "version", "2.1.0" } });
    check("flash_prepare_file", { { "path", hex.string() } });
    sim::PlugOptions dfu;
    dfu.vid = 0x0483;
    dfu.pid = 0xDF11;
    bus->plug(dfu);
    std::string bootloader;
    // The bootloader's id is known only from its Connected event, so the test scans the payloads
    // for vid 0x0483.
    ASSERT_TRUE(eventually([&] {
        for (auto const& event : payloads("device-event")) {
            if (event.contains("Connected") && event["Connected"]["vid"] == 0x0483)
                bootloader = event["Connected"]["id"].get<std::string>();
        }
        return !bootloader.empty();
    }));
    check("flash_hold", { { "deviceId", bootloader } });
    check("flash_start", { { "deviceId", bootloader }, { "force", nullptr } });
    ASSERT_TRUE(eventually([&] { return answer("get_flash", Json::object()).value["state"].contains("Failed"); }));
    check("flash_cancel", Json::object());
    check("flash_reset", Json::object());
    check("flash_hold", Json::object());

    // Commands whose bodies have landed are all called above, but these.
    std::map<std::string, std::string> const not_called = {
        { "check_for_update", "needs a release server with a signing key; its writer is checked above" },
        { "clear_app_data", "restarts the program and never answers" },
        { "install_update", "restarts the program and never answers" },
    };
    // Every command that has a body must have been called above or be named in not_called with its
    // reason.
    for (auto const& command : command_table()) {
        if (command.body) {
            EXPECT_TRUE(called.contains(std::string(command.name)) || not_called.contains(std::string(command.name)))
                << command.name << " has landed: call it here";
        }
    }

    std::set<std::string> emitted;
    // Every event emitted during the run must be listed in the contract as coming from the
    // program, and its payload must fit. ASSERT stops at the first event that is not listed.
    for (auto const& event : app->events()) {
        SCOPED_TRACE(event.name + " " + tlx_core::compact(event.payload));
        emitted.insert(event.name);
        auto const& listed = contract()["events"];
        ASSERT_TRUE(listed.contains(event.name) && listed[event.name]["from"] == "program");
        EXPECT_EQ(departures(event.payload, listed[event.name]["payload"]), std::vector<std::string> {});
    }
    // These events must each have been emitted at least once, so that their payload shapes were
    // checked above.
    for (auto const* name : { "log-entry", "device-event", "connection-event", "pinned", "freeze-notice", "flash-link", "flash-state",
                              "key-icon-updated", "open-live-view", "active-app", "battery-sample",
                              "battery-recorder", "radio-offer" })
        EXPECT_TRUE(emitted.contains(name)) << name;
}

} // namespace
} // namespace tarnell_lib
