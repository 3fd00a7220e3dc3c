/*
 * Simulates a keyboard that answers HID protocol commands with reports and lets tests press keys,
 * change layers and status, script replies, and unplug or replug it. Every report goes through
 * queue_locked, which requires the mutex to be held. It delivers the report to open USB host pipes
 * (padded to 32 bytes) and to channel subscribers. If neither hears it, the report is kept for
 * next_report. Free functions build the status, radio-info, freeze-block and boot-record byte
 * layouts that these answers and tests share.
 */
#include <tlx_sim/keyboard.hpp>

#include <algorithm>

#include <vorn_hid_proto/commands.hpp>

namespace sim {

namespace {

namespace command = vorn_hid_proto::command;

// Record pages and blob chunks carry at most 24 bytes, placed from offset 8 of a 32-byte report (8
// + 24 = 32).
constexpr std::size_t kPageSize = 24;
/// Input reports over USB have a fixed size; the firmware pads them with zeros.
constexpr std::size_t kUsbReportSize = 32;

// Writes little-endian. For example, 3900 (0x0F3C) becomes 0x3C then 0x0F.
void put_u16(Bytes& bytes, std::size_t offset, std::uint16_t value)
{
    bytes[offset] = static_cast<std::uint8_t>(value & 0xFF);
    bytes[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

// Charging gives 0x83 and not charging gives 0x80.
std::uint8_t half_flags(bool charging)
{
    // Bit 7 says the flags are known; bit 1 (USB power at the half) follows charging here.
    return static_cast<std::uint8_t>(0x80 | (charging ? 0x03 : 0x00));
}

// After the 3-byte header come two 14-byte blocks, at offsets 3 and 17, which fill the report to
// 31 bytes.
Bytes half_status_answer()
{
    // Version 1, length 28; both halves read over the radio with plausible values.
    Bytes report(31, 0);
    report[0] = 0x0E;
    report[1] = 1;
    report[2] = 28;
    for (std::size_t base : { std::size_t { 3 }, std::size_t { 17 } }) {
        report[base] = 1;
        put_u16(report, base + 1, 3900);
        // The signed value is stored in two's complement, so -35 becomes 0xFFDD.
        put_u16(report, base + 3, static_cast<std::uint16_t>(-35));
        put_u16(report, base + 5, 2450);
        put_u16(report, base + 7, 900);
        put_u16(report, base + 9, 0xFFFF); // not charging: no time to full
        report[base + 11] = 0x01;          // charger status: battery detected
        report[base + 12] = 0x00;          // no charger error
        report[base + 13] = 0x00;          // sensor
    }
    return report;
}

// A 3-byte header (0x0F, version 1, length 14) is followed by two 7-byte blocks, at offsets 3 and
// 10, for 17 bytes in total.
Bytes power_status_answer()
{
    Bytes report(17, 0);
    report[0] = 0x0F;
    report[1] = 1;
    report[2] = 14;
    for (std::size_t base : { std::size_t { 3 }, std::size_t { 10 } }) {
        report[base] = 0x01;
        put_u16(report, base + 1, 0);
        put_u16(report, base + 3, 3300);
        report[base + 5] = 0x00;
        report[base + 6] = 0xFF;
    }
    return report;
}

} // namespace

// The 11-byte head is followed by 16 filler bytes (0xA1 to 0xA8, then 0xB1 to 0xB8), for 27 bytes.
// The patch number is written little-endian over the two zero placeholders at offsets 5 and 6.
Bytes encode_radio_info(RadioVersion const& version)
{
    Bytes report { 0x12, 1, 0x0F, version.major, version.minor, 0, 0, 0x78, 0x56, 0x34, 0x12 };
    put_u16(report, 5, version.patch);
    for (std::uint8_t i = 0; i < 8; ++i)
        report.push_back(static_cast<std::uint8_t>(0xA1 + i));
    for (std::uint8_t i = 0; i < 8; ++i)
        report.push_back(static_cast<std::uint8_t>(0xB1 + i));
    return report;
}

// The header is 0x0D, version 1 and length 29, so 3 + 29 = 32 bytes. Bytes 20 to 27 stay zero.
Bytes encode_status(StatusFields const& fields)
{
    Bytes report(32, 0);
    report[0] = 0x0D;
    report[1] = 1;
    report[2] = 29;
    report[3] = fields.left_battery;
    report[4] = half_flags(fields.left_charging);
    report[5] = 1;
    report[6] = fields.right_battery;
    report[7] = half_flags(fields.right_charging);
    report[8] = 1;
    report[9] = 0xFF;
    report[10] = 0xFF;
    report[11] = 0xFF;
    put_u16(report, 12, fields.charge_setting_ma);
    put_u16(report, 14, 0);
    put_u16(report, 16, 0);
    // Byte 18 is 2 when either half is charging, and 0 otherwise.
    report[18] = fields.left_charging || fields.right_charging ? 2 : 0;
    report[19] = 0xFF; // no peer
    report[28] = 0xFF;
    report[29] = fields.trrs;
    report[30] = fields.radio_link;
    report[31] = fields.charge_power;
    return report;
}

Keyboard::Keyboard(KeyboardConfig config)
    : m_config(std::move(config))
{
}

// Silent or disconnected keyboards drop the report outright. A USB host whose pipe refuses the
// offer counts as a dropped report but still counts as having heard it. Expired pipes and
// subscribers whose send fails are removed. Only a report nobody heard is queued for polling.
void Keyboard::queue_locked(Bytes report)
{
    if (m_silent || !m_connected)
        return;
    bool heard = false;
    if (!m_usb_hosts.empty()) {
        Bytes padded = report;
        // Padding only lengthens. A 4-byte press report becomes 32 bytes, while a longer report is
        // left as is. Subscribers get the unpadded bytes.
        padded.resize(std::max(padded.size(), kUsbReportSize), 0);
        std::erase_if(m_usb_hosts, [&](auto const& weak) {
            auto host = weak.lock();
            if (!host)
                return true;
            if (!host->offer(padded))
                ++m_dropped;
            heard = true;
            return false;
        });
    }
    std::erase_if(m_subscribers, [&](auto const& subscriber) {
        bool sent = subscriber.send(report);
        heard = heard || sent;
        return !sent;
    });
    if (!heard)
        m_reports.push_back(std::move(report));
}

// The first byte is the command id. The rest is copied into a zero-filled buffer of
// kMaxCommandData bytes and truncated to fit, so a one-byte frame is answered as if every argument
// were zero.
void Keyboard::receive(std::span<std::uint8_t const> frame)
{
    if (frame.empty())
        return;
    Bytes data(vorn_hid_proto::kMaxCommandData, 0);
    std::copy_n(frame.begin() + 1, std::min(frame.size() - 1, data.size()), data.begin());
    answer(frame[0], data);
}

// A scripted reply takes precedence over the built-in answer. A script holding nullopt swallows
// the command without any report.
void Keyboard::answer(std::uint8_t id, std::span<std::uint8_t const> data)
{
    std::lock_guard lock(m_mutex);
    if (auto scripted = m_replies.find(id); scripted != m_replies.end()) {
        if (scripted->second)
            queue_locked(*scripted->second);
        return;
    }
    switch (id) {
    case command::kHello: {
        // The report is 0x00, then the text "layout/revision", then the terminator 0xFE.
        Bytes report { 0x00 };
        auto text = m_config.layout_id + "/" + m_config.revision_id;
        report.insert(report.end(), text.begin(), text.end());
        report.push_back(0xFE);
        queue_locked(std::move(report));
        break;
    }
    case command::kProtocolVersion:
        queue_locked({ 0xFE, m_config.protocol_version });
        break;
    case command::kSmartLayer:
        // A nonzero flag selects the layer in data[1]. A zero flag returns to the base layer last
        // given to set_layer.
        m_layer = data[0] != 0 ? data[1] : m_base_layer;
        queue_locked({ 0x05, m_layer });
        break;
    case command::kStatus:
        queue_locked(encode_status(m_config.status));
        break;
    case command::kHalfStatus:
        queue_locked(half_status_answer());
        break;
    case command::kPowerStatus:
        queue_locked(power_status_answer());
        break;
    // Byte 4 gives the outcome: 0 for a page, 1 for an unknown record, and 2 for a page past the
    // end. Byte 5 carries the record's size whenever the record exists.
    case command::kRecordPage: {
        auto record_id = data[0];
        auto page = data[1];
        Bytes report(32, 0);
        report[0] = 0x11;
        report[1] = 1;
        report[2] = record_id;
        report[3] = page;
        auto record = m_config.records.find(record_id);
        if (record == m_config.records.end()) {
            report[4] = 1;
        } else if (page >= vorn_hid_proto::record_page_count(static_cast<std::uint8_t>(record->second.size()))) {
            report[4] = 2;
            report[5] = static_cast<std::uint8_t>(record->second.size());
        } else {
            report[5] = static_cast<std::uint8_t>(record->second.size());
            // For example, a 50-byte record at page 2 gives begin 48 and count 2. The min keeps
            // begin inside the record.
            auto begin = std::min(record->second.size(), std::size_t { page } * kPageSize);
            auto count = std::min(kPageSize, record->second.size() - begin);
            std::copy_n(record->second.begin() + static_cast<std::ptrdiff_t>(begin), count, report.begin() + 8);
        }
        queue_locked(std::move(report));
        break;
    }
    case command::kRadioInfo:
        queue_locked(encode_radio_info(RadioVersion {}));
        break;
    // Byte 2 is the slot count. Byte 3 holds bit 0 for paired and bit 1 for connected. Byte 4
    // stays 0xFF unless an address follows from byte 5, so a slot out of range answers with flags
    // 0 and 0xFF.
    case command::kHostSlot: {
        auto slot = data[0];
        Bytes report(11, 0);
        report[0] = 0x13;
        report[1] = slot;
        report[2] = static_cast<std::uint8_t>(m_config.host_slots.size());
        report[4] = 0xFF;
        if (slot < m_config.host_slots.size()) {
            auto const& fields = m_config.host_slots[slot];
            report[3] = static_cast<std::uint8_t>((fields.paired ? 1 : 0) | (fields.connected ? 2 : 0));
            if (fields.address) {
                report[4] = 0;
                std::copy(fields.address->begin(), fields.address->end(), report.begin() + 5);
            }
        }
        queue_locked(std::move(report));
        break;
    }
    case command::kBlobChunk: {
        auto blob_id = data[0];
        // The offset is little-endian in data[1] and data[2], and it is echoed at offset 5 of the
        // reply.
        std::uint16_t offset = static_cast<std::uint16_t>(data[1] | (data[2] << 8));
        Bytes report(32, 0);
        report[0] = 0x14;
        report[1] = blob_id;
        put_u16(report, 5, offset);
        auto blob = m_config.blobs.find(blob_id);
        // Busy answers are counted down before the blob is looked up, so even a missing blob is
        // answered as busy while any remain.
        if (m_blob_busy > 0) {
            --m_blob_busy;
            report[2] = vorn_hid_proto::kBlobBusy;
        } else if (blob == m_config.blobs.end()) {
            report[2] = vorn_hid_proto::kBlobNoSuchBlob;
        } else {
            put_u16(report, 3, static_cast<std::uint16_t>(blob->second.size()));
            // For example, a 36-byte freeze block read at offset 24 gives count 12. Any offset at
            // or past the end gives count 0.
            auto begin = std::min<std::size_t>(blob->second.size(), offset);
            auto count = std::min(kPageSize, blob->second.size() - begin);
            report[7] = static_cast<std::uint8_t>(count);
            std::copy_n(blob->second.begin() + static_cast<std::ptrdiff_t>(begin), count, report.begin() + 8);
        }
        queue_locked(std::move(report));
        break;
    }
    case command::kMarkFreezeReported: {
        // Marking the record reported clears its unread flag, as the firmware does.
        auto block = m_config.blobs.find(0);
        // Byte 10 of blob 0 is the flags byte that encode_freeze_block writes. It is only changed
        // when the answer is kFreezeDone.
        if (m_config.freeze_answer == vorn_hid_proto::kFreezeDone && block != m_config.blobs.end() && block->second.size() > 10)
            block->second[10] &= static_cast<std::uint8_t>(~0x01U);
        queue_locked({ 0x15, m_config.freeze_answer });
        break;
    }
    default:
        // 0x01 and 0x02 (pairing) need no answer; unknown commands are ignored like the firmware does.
        break;
    }
}

void Keyboard::refuse_opens(unsigned count)
{
    std::lock_guard lock(m_mutex);
    m_refused_opens = count;
}

// Each true answer uses up one refusal set by refuse_opens.
bool Keyboard::take_refusal()
{
    std::lock_guard lock(m_mutex);
    if (m_refused_opens == 0)
        return false;
    --m_refused_opens;
    return true;
}

std::optional<Bytes> Keyboard::next_report()
{
    std::lock_guard lock(m_mutex);
    if (m_reports.empty())
        return std::nullopt;
    auto report = std::move(m_reports.front());
    m_reports.pop_front();
    return report;
}

// Opening a host discards reports waiting for polling. The list keeps only weak pointers, so the
// pipe lives only as long as the caller holds it. While unplugged, the writer is closed at once,
// so the reader sees the end immediately.
std::expected<std::shared_ptr<ReportPipe>, std::string> Keyboard::open_usb_host()
{
    auto made = ReportPipe::create();
    if (!made)
        return std::unexpected(made.error());
    std::shared_ptr<ReportPipe> pipe = std::move(*made);
    std::lock_guard lock(m_mutex);
    m_reports.clear();
    if (!m_connected)
        pipe->close_writer();
    else
        m_usb_hosts.push_back(pipe);
    return pipe;
}

// While unplugged, the sender is not kept, so this receiver is never given a report.
std::expected<tlx_core::Receiver<Bytes>, std::string> Keyboard::subscribe()
{
    auto readiness = tlx_core::EventFd::create();
    if (!readiness)
        return std::unexpected(readiness.error());
    auto [sender, receiver] = tlx_core::make_channel<Bytes>(std::move(*readiness));
    std::lock_guard lock(m_mutex);
    m_reports.clear();
    if (m_connected)
        m_subscribers.push_back(std::move(sender));
    return std::move(receiver);
}

std::uint64_t Keyboard::dropped_reports() const
{
    std::lock_guard lock(m_mutex);
    return m_dropped;
}

std::vector<Bytes> Keyboard::host_writes() const
{
    std::lock_guard lock(m_mutex);
    return m_host_writes;
}

void Keyboard::record_host_write(std::span<std::uint8_t const> bytes)
{
    std::lock_guard lock(m_mutex);
    m_host_writes.emplace_back(bytes.begin(), bytes.end());
}

// The report is 0x06, column, row, then the terminator 0xFE. release uses 0x07 in the same layout.
void Keyboard::press(std::uint8_t col, std::uint8_t row)
{
    std::lock_guard lock(m_mutex);
    queue_locked({ 0x06, col, row, 0xFE });
}

void Keyboard::release(std::uint8_t col, std::uint8_t row)
{
    std::lock_guard lock(m_mutex);
    queue_locked({ 0x07, col, row, 0xFE });
}

// Setting the base as well means a later smart-layer clear returns to this layer.
void Keyboard::set_layer(std::uint8_t layer)
{
    std::lock_guard lock(m_mutex);
    m_layer = layer;
    m_base_layer = layer;
    queue_locked({ 0x05, layer, 0xFE });
}

void Keyboard::set_silent(bool silent)
{
    std::lock_guard lock(m_mutex);
    m_silent = silent;
}

void Keyboard::set_status(StatusFields fields)
{
    std::lock_guard lock(m_mutex);
    m_config.status = fields;
}

void Keyboard::set_blob_busy(unsigned busy_answers)
{
    std::lock_guard lock(m_mutex);
    m_blob_busy = busy_answers;
}

unsigned Keyboard::blob_busy_left() const
{
    std::lock_guard lock(m_mutex);
    return m_blob_busy;
}

void Keyboard::set_freeze_answer(std::uint8_t status)
{
    std::lock_guard lock(m_mutex);
    m_config.freeze_answer = status;
}

void Keyboard::send_raw(Bytes report)
{
    std::lock_guard lock(m_mutex);
    queue_locked(std::move(report));
}

// insert_or_assign replaces any earlier script for the command. nullopt makes the command go
// unanswered.
void Keyboard::set_reply(std::uint8_t command, std::optional<Bytes> report)
{
    std::lock_guard lock(m_mutex);
    m_replies.insert_or_assign(command, std::move(report));
}

// Open pipes and subscribers were dropped on disconnect, so hosts must open or subscribe again to
// hear reports.
void Keyboard::reconnect()
{
    std::lock_guard lock(m_mutex);
    m_connected = true;
}

void Keyboard::disconnect()
{
    std::lock_guard lock(m_mutex);
    m_connected = false;
    m_reports.clear();
    // Open handles see the end at once, as a reader of an unplugged device does.
    for (auto const& weak : m_usb_hosts) {
        if (auto host = weak.lock())
            host->close_writer();
    }
    m_usb_hosts.clear();
    m_subscribers.clear();
}

bool Keyboard::connected() const
{
    std::lock_guard lock(m_mutex);
    return m_connected;
}

std::uint8_t Keyboard::layer() const
{
    std::lock_guard lock(m_mutex);
    return m_layer;
}

// The freeze block is stored as blob 0, replacing any earlier one, which is where the blob and
// mark-reported commands read it.
void Keyboard::record_freeze(FreezeFields fields)
{
    std::lock_guard lock(m_mutex);
    m_config.blobs[0] = encode_freeze_block(fields);
}

std::optional<Bytes> Keyboard::freeze_block() const
{
    std::lock_guard lock(m_mutex);
    auto block = m_config.blobs.find(0);
    if (block == m_config.blobs.end())
        return std::nullopt;
    return block->second;
}

namespace {

void put_u32(Bytes& bytes, std::size_t at, std::uint32_t value)
{
    for (std::size_t i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void put_u16_at(Bytes& bytes, std::size_t at, std::uint16_t value)
{
    bytes[at] = static_cast<std::uint8_t>(value);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

} // namespace

// The block is 36 bytes. The first 4 bytes hold the tag with no terminator, bytes 4 to 7 stay
// zero, the fields fill bytes 8 to 11, two little-endian 32-bit values sit at 12 and 16, and the
// rest is zero.
Bytes encode_freeze_block(FreezeFields const& fields)
{
    Bytes block(36, 0);
    std::copy_n("BFRZ", 4, block.begin());
    block[8] = fields.kind;
    block[9] = fields.stalled;
    block[10] = fields.flags;
    block[11] = fields.freezes;
    put_u32(block, 12, fields.uptime_ms);
    put_u32(block, 16, fields.error_code);
    return block;
}

Bytes stm32_boot_record(std::uint16_t boot_count)
{
    // Byte 1 holds the length after the 2-byte head, so the 50-byte record gives 48. The 90-byte
    // record below gives 88 the same way.
    Bytes record(50, 0);
    record[0] = 1;
    record[1] = 48;
    put_u16_at(record, 2, boot_count);
    put_u32(record, 4, 3723);  // uptime, seconds
    record[8] = 0x08;          // power-on
    record[9] = 0x01 | 0x04;   // link up, USB host enumerated
    record[10] = 2;            // on USB
    record[12] = 1;            // right half OK
    record[13] = 1;            // power gate ok
    put_u16_at(record, 14, 1);
    put_u32(record, 32, 4000);
    put_u32(record, 36, 3900);
    put_u32(record, 40, 12);
    put_u32(record, 44, 150);
    return record;
}

Bytes nrf_boot_record(std::uint16_t boot_count)
{
    Bytes record(90, 0);
    record[0] = 1;
    record[1] = 88;
    put_u16_at(record, 2, boot_count);
    put_u32(record, 4, 3721);  // uptime, seconds
    record[12] = 0x01 | 0x40;  // link up, VBUS present
    record[13] = 0xFF;         // no Bluetooth slot
    record[14] = 1;            // right half radio OK
    put_u16_at(record, 22, 5000);
    put_u16_at(record, 36, 800);
    put_u16_at(record, 48, 4);
    put_u32(record, 50, 3);
    put_u32(record, 54, 9);
    return record;
}

// Records 0 and 1 use the STM32 layout with boot counts 7 and 6. Records 2 and 3 use the nRF
// layout with boot counts 3 and 2.
std::map<std::uint8_t, Bytes> healthy_records()
{
    return { { 0, stm32_boot_record(7) }, { 1, stm32_boot_record(6) }, { 2, nrf_boot_record(3) }, { 3, nrf_boot_record(2) } };
}

} // namespace sim
