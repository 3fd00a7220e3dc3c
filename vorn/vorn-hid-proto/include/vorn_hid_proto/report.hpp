// The keyboard HID report protocol: host commands, input-report records and keyboard events.
// Standard library only: the same code is compiled for the interface's browser mode.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace vorn_hid_proto {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t kUsagePage = 0xFF60;

/// One host-to-keyboard command; only the first kMaxCommandData bytes of `data` reach the wire.
struct HidCommand {
    std::uint8_t id { 0 };
    Bytes data;

    friend bool operator==(HidCommand const&, HidCommand const&) = default;
};

// ---- Records carried by the input reports -------------------------------------------------

/// Two booleans read from bit 0 and bit 1 of one byte.
struct FlagByte {
    bool bit0 { false };
    bool bit1 { false };

    friend bool operator==(FlagByte const&, FlagByte const&) = default;
};

/// A state byte whose known values are named and whose other values keep the raw byte.
template <typename E>
struct Coded {
    E value {};
    std::uint8_t raw { 0 };

    friend bool operator==(Coded const&, Coded const&) = default;
};

enum class ChargeState : std::uint8_t { Battery = 0, Floor = 1, Charging = 2, Full = 3, Unknown = 4 };
enum class ChargePower : std::uint8_t { Normal = 0, Lowered = 1, Lowest = 2, Unknown = 3 };
enum class RadioLink : std::uint8_t { NotLinked = 0, Linked = 1, KeyMismatch = 2 };

/// The peer of the status record: present as one unit or not at all.
struct StatusPeer {
    bool kind_is_1 { false };   // whether the peer kind byte equals 1
    std::string address;        // most significant byte first, see format_ble_address
    std::uint8_t byte_1 { 0 };
    std::uint8_t byte_2 { 0 };

    friend bool operator==(StatusPeer const&, StatusPeer const&) = default;
};

/// The keyboard's status record (input code 0x0D). Every field may be absent.
struct StatusRecord {
    std::optional<std::uint8_t> left_battery;   // percent, 0 to 100
    std::optional<bool> left_charging;
    std::optional<bool> left_vbus;
    std::optional<std::uint8_t> left_state;     // raw; 0 to 3 are known, the rest unknown
    std::optional<std::uint8_t> right_battery;
    std::optional<bool> right_charging;
    std::optional<bool> right_vbus;
    std::optional<std::uint8_t> right_state;
    std::optional<FlagByte> pointing_1;
    std::optional<FlagByte> pointing_2;
    std::optional<FlagByte> pointing_3;
    std::optional<std::uint16_t> charge_setting_ma;
    std::optional<std::uint16_t> charge_limit_ma;
    std::optional<std::uint16_t> charge_current_ma;
    std::optional<Coded<ChargeState>> charge_state;
    std::optional<StatusPeer> peer;
    std::optional<FlagByte> pointing_4;
    std::optional<bool> trrs;                   // true: the cable between the halves is plugged in
    std::optional<RadioLink> radio_link;
    std::optional<Coded<ChargePower>> charge_power;

    friend bool operator==(StatusRecord const&, StatusRecord const&) = default;
};

/// Where a half's reading came from; values above 3 read as Other.
enum class HalfSource : std::uint8_t { Unknown = 0, Nrf = 1, Esb = 2, Wired = 3, Other = 4 };

// Bits of HalfStatusRecord::chg_status.
inline constexpr std::uint8_t kChgBatteryDetected = 1U << 0;
inline constexpr std::uint8_t kChgComplete = 1U << 1;
inline constexpr std::uint8_t kChgTrickle = 1U << 2;
inline constexpr std::uint8_t kChgConstantCurrent = 1U << 3;
inline constexpr std::uint8_t kChgConstantVoltage = 1U << 4;
inline constexpr std::uint8_t kChgRecharging = 1U << 5;
inline constexpr std::uint8_t kChgPausedForTemperature = 1U << 6;
// Bits of HalfStatusRecord::chg_error.
inline constexpr std::uint8_t kChgErrorNtcSensor = 1U << 0;
inline constexpr std::uint8_t kChgErrorVbatSensor = 1U << 1;
inline constexpr std::uint8_t kChgErrorVbatLow = 1U << 2;
inline constexpr std::uint8_t kChgErrorTrickleVoltage = 1U << 3;
inline constexpr std::uint8_t kChgErrorMeasurementTimeout = 1U << 4;
inline constexpr std::uint8_t kChgErrorChargeTimeout = 1U << 5;
inline constexpr std::uint8_t kChgErrorTrickleTimeout = 1U << 6;
// Bits of HalfStatusRecord::chg_sensor.
inline constexpr std::uint8_t kSensorNtcCold = 1U << 0;
inline constexpr std::uint8_t kSensorNtcCool = 1U << 1;
inline constexpr std::uint8_t kSensorNtcWarm = 1U << 2;
inline constexpr std::uint8_t kSensorNtcHot = 1U << 3;
inline constexpr std::uint8_t kSensorVterm = 1U << 4;
inline constexpr std::uint8_t kSensorRecharge = 1U << 5;
inline constexpr std::uint8_t kSensorVtrickle = 1U << 6;
inline constexpr std::uint8_t kSensorVbatLow = 1U << 7;

/// One half's battery and charger telemetry (input code 0x0E).
struct HalfStatusRecord {
    std::optional<HalfSource> source;
    std::optional<std::uint16_t> voltage_mv;
    std::optional<std::int16_t> current_ma;
    std::optional<std::int16_t> temp_cdeg;      // hundredths of a degree Celsius
    std::optional<std::uint16_t> tte_min;
    std::optional<std::uint16_t> ttf_min;
    std::optional<std::uint8_t> chg_status;
    std::optional<std::uint8_t> chg_error;
    std::uint8_t chg_sensor { 0 };              // only meaningful with chg_error

    friend bool operator==(HalfStatusRecord const&, HalfStatusRecord const&) = default;
};

/// One half's power block (input code 0x0F).
struct PowerBlock {
    std::optional<bool> choice;
    bool marker { false };
    std::uint16_t vbus_mv { 0 };                // meaningful when bits[0] (USB supply present)
    std::uint16_t vsys_mv { 0 };
    std::array<bool, 6> bits {};
    std::optional<bool> extra;

    friend bool operator==(PowerBlock const&, PowerBlock const&) = default;
};

enum class PageStatus : std::uint8_t { Delivered = 0, NoSuchRecord = 1, OutOfRange = 2, Other = 3 };

struct RadioLeft {
    std::uint8_t major { 0 };
    std::uint8_t minor { 0 };
    std::uint16_t patch { 0 };
    std::uint32_t build { 0 };
    std::array<std::uint8_t, 8> hash {};
    bool confirmed { false };

    friend bool operator==(RadioLeft const&, RadioLeft const&) = default;
};

struct RadioRight {
    std::array<std::uint8_t, 8> tag {};
    bool confirmed { false };

    friend bool operator==(RadioRight const&, RadioRight const&) = default;
};

// ---- Keyboard events ------------------------------------------------------------------------

struct Handshake {
    std::string layout_id;
    std::string revision_id;
    friend bool operator==(Handshake const&, Handshake const&) = default;
};
struct ProtocolVersion {
    std::uint8_t version { 0 };
    friend bool operator==(ProtocolVersion const&, ProtocolVersion const&) = default;
};
struct Layer {
    std::uint8_t layer { 0 };
    friend bool operator==(Layer const&, Layer const&) = default;
};
struct Key {
    std::uint8_t col { 0 };
    std::uint8_t row { 0 };
    bool pressed { false };
    friend bool operator==(Key const&, Key const&) = default;
};
struct PairingInput {
    friend bool operator==(PairingInput const&, PairingInput const&) = default;
};
struct Code2 {
    friend bool operator==(Code2 const&, Code2 const&) = default;
};
struct Code4 {
    friend bool operator==(Code4 const&, Code4 const&) = default;
};
struct PairingFailed {
    friend bool operator==(PairingFailed const&, PairingFailed const&) = default;
};
struct SmartLayerToggle {
    friend bool operator==(SmartLayerToggle const&, SmartLayerToggle const&) = default;
};
struct SmartLayerTrigger {
    friend bool operator==(SmartLayerTrigger const&, SmartLayerTrigger const&) = default;
};
struct Status {
    StatusRecord record;
    friend bool operator==(Status const&, Status const&) = default;
};
struct HalfStatus {
    HalfStatusRecord left;
    HalfStatusRecord right;
    friend bool operator==(HalfStatus const&, HalfStatus const&) = default;
};
struct PowerStatus {
    std::optional<PowerBlock> left;
    std::optional<PowerBlock> right;
    friend bool operator==(PowerStatus const&, PowerStatus const&) = default;
};
/// One page of a keyboard record (input code 0x11).
struct RecordPage {
    std::uint8_t format { 0 };
    std::uint8_t record { 0 };
    std::uint8_t page { 0 };
    Coded<PageStatus> status;
    std::uint8_t length { 0 };                  // of the whole record, in bytes
    std::uint16_t aux { 0 };
    std::array<std::uint8_t, 24> data {};
    friend bool operator==(RecordPage const&, RecordPage const&) = default;
};
struct RadioInfo {
    std::optional<RadioLeft> left;
    std::optional<RadioRight> right;
    friend bool operator==(RadioInfo const&, RadioInfo const&) = default;
};
struct HostSlot {
    std::uint8_t slot { 0 };
    std::uint8_t slot_count { 0 };
    bool paired { false };
    bool connected { false };
    std::optional<bool> address_kind_is_1;      // absent together with the address
    std::optional<std::string> address;
    friend bool operator==(HostSlot const&, HostSlot const&) = default;
};
/// One chunk of a keyboard blob (input code 0x14).
struct BlobChunk {
    std::uint8_t blob { 0 };
    std::uint8_t status { 0 };                  // see kBlob* below
    std::uint16_t total { 0 };
    std::uint16_t offset { 0 };
    Bytes data;
    friend bool operator==(BlobChunk const&, BlobChunk const&) = default;
};
struct FreezeAnswer {
    std::uint8_t status { 0 };                  // see kFreeze* below
    friend bool operator==(FreezeAnswer const&, FreezeAnswer const&) = default;
};
struct KeyboardError {
    std::uint8_t code { 0 };
    friend bool operator==(KeyboardError const&, KeyboardError const&) = default;
};
/// Made by a link worker when its link fails; never by the parser.
struct Closed {
    friend bool operator==(Closed const&, Closed const&) = default;
};

using HidEvent = std::variant<Handshake, ProtocolVersion, Layer, Key, PairingInput, Code2, Code4, PairingFailed,
    SmartLayerToggle, SmartLayerTrigger, Status, HalfStatus, PowerStatus, RecordPage, RadioInfo, HostSlot, BlobChunk,
    FreezeAnswer, KeyboardError, Closed>;

inline constexpr std::uint8_t kBlobDelivered = 0x00;
inline constexpr std::uint8_t kBlobNoSuchBlob = 0x01;
inline constexpr std::uint8_t kBlobBusy = 0x82;

inline constexpr std::uint8_t kFreezeDone = 0x00;
inline constexpr std::uint8_t kFreezeLeftSilent = 0x80;
inline constexpr std::uint8_t kFreezeNoLeftLink = 0x81;
inline constexpr std::uint8_t kFreezeBusy = 0x82;

/// The variant's name, as logs and the interface's mirrors spell it.
std::string_view event_name(HidEvent const& event);

struct ParsedReport {
    std::optional<HidEvent> event;
    std::vector<HidCommand> replies;            // to be written back at once, in order

    friend bool operator==(ParsedReport const&, ParsedReport const&) = default;
};

/**
 * Decodes one input report. Never fails: a report that matches no rule yields no event.
 *
 *   auto parsed = parse_report(bytes);
 *   for (auto const& reply : parsed.replies) write(reply);
 *   if (parsed.event) deliver(*parsed.event);
 */
ParsedReport parse_report(std::span<std::uint8_t const> report);

/// Decodes one half of a 0x0E answer. `payload` is the report without its code; the offsets
/// count in the payload (2 and 3 for the left half, 16 and 17 for the right).
HalfStatusRecord parse_half_status(std::span<std::uint8_t const> payload, std::size_t payload_length,
    std::size_t source_offset, std::size_t value_offset);

/// "AA:BB:CC:DD:EE:FF" from six bytes sent least significant first.
std::string format_ble_address(std::span<std::uint8_t const, 6> bytes);

/// The data of command 0x01 in the handshake reply.
Bytes zero_pairing_bytes();

/// Pages of a record of `length` bytes: length / 24 rounded up, at least 1.
constexpr unsigned record_page_count(std::uint8_t length)
{
    unsigned pages = (length + 23U) / 24U;
    return pages == 0 ? 1 : pages;
}

} // namespace vorn_hid_proto
