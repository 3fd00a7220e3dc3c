// The Bluetooth SMP connection to either half, and what a restarted half is found running.
#include <vorn_update/ble.hpp>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <tlx_core/log.hpp>
#include <vorn_ble/dfu/board_choice.hpp>
#include <vorn_smp/cbor.hpp>
#include <vorn_smp/session.hpp>

#include "ble_internal.hpp"

namespace vorn_update::ble {

namespace {

namespace cbor = vorn_smp::cbor;
using vorn_smp::LinkError;
using vorn_smp::SmpError;

// Messages about the board's buffer sizes go to the SMP client's log target rather than this
// module's `kLog`.
constexpr tlx_core::log::Target kClientLog { "vorn_smp::client" };

/// The longest request: the header and the largest body its 16-bit length allows.
constexpr std::size_t kLargestRequest = vorn_smp::SmpHeader::kSize + vorn_smp::kLargestBody;
// Used when `options.writes` is unset: the request limit is capped at this many whole writes. With
// a 244-byte write, that is 5 × 244 = 1220 bytes.
constexpr std::size_t kDefaultWrites = 5;

/// One opened characteristic as the SMP client's byte link.
class GattSmpLink final : public vorn_smp::SmpLink {
public:
    // Wraps the opened characteristic in a `GattLinkTransport` so the SMP client can see it as a
    // plain byte link.
    explicit GattSmpLink(std::unique_ptr<vorn_ble::GattLink> link)
        : m_link(std::move(link))
    {
    }

    // `connect_smp` uses this as the default write size and as the first request limit.
    std::size_t largest_write() override { return m_link.max_write(); }

    std::expected<void, LinkError> write(std::span<std::uint8_t const> bytes) override
    {
        // Every transport failure becomes an I/O `LinkError` that carries the transport's own
        // error.
        auto written = m_link.write(bytes);
        if (!written)
            return std::unexpected(LinkError::io(std::move(written.error())));
        return {};
    }

    std::expected<std::optional<vorn_smp::Bytes>, LinkError> read(tlx_core::Duration timeout) override
    {
        // A successful read passes its optional through unchanged; only a transport failure is
        // turned into an I/O `LinkError`.
        auto got = m_link.recv_timeout(timeout);
        if (!got)
            return std::unexpected(LinkError::io(std::move(got.error())));
        return std::move(*got);
    }

private:
    vorn_ble::dfu::client::GattLinkTransport m_link;
};

// Lets Bluetooth backend failures travel the same SMP error path as protocol failures, so
// `connect_smp` can wrap them all in one reach context.
SmpError transport_error(std::string text)
{
    return SmpError::transport(LinkError::io(std::move(text)));
}

std::string reach_context(Half half)
{
    return half == Half::Left ? "Could not reach the board over Bluetooth" : "Could not reach the right half over Bluetooth";
}

/// Asks the board how large a request it reassembles; every outcome keeps the connection.
void ask_buffer_sizes(vorn_smp::SmpClient& client)
{
    // Sends an OS parameters read with an empty CBOR map as its body. The placeholder `malformed`
    // error is always replaced by one of the two branches below.
    auto const body = cbor::encode_cbor({});
    auto reply = vorn_smp::smp_request(client, vorn_smp::SmpOp::Read, vorn_smp::kOsGroup, vorn_smp::kParametersCommand, body);
    std::expected<cbor::Value, SmpError> value = std::unexpected(SmpError::malformed({}));
    if (reply)
        value = cbor::decode_cbor(*reply);
    else
        value = std::unexpected(std::move(reply.error()));
    if (!value) {
        kClientLog.warn("could not ask the board about its buffers ({}); keeping {} per request", value.error(),
            client.request_limit());
        return;
    }
    // If the board refuses with a remote rc, it has no such command; the current limit stays.
    if (auto refused = vorn_smp::rc_meaning(*value, vorn_smp::kOsGroup)) {
        auto const& remote = *refused->get<vorn_smp::smp_error::Remote>();
        kClientLog.debug("no mcumgr parameters on this board: {} (rc {})", remote.meaning, remote.rc);
        return;
    }
    // Both fields must be present. If either one is missing, the limit set by `connect_smp` is
    // kept.
    auto const buf_size = cbor::as_u32(value->find("buf_size"));
    auto const buf_count = cbor::as_u32(value->find("buf_count"));
    if (!buf_size || !buf_count) {
        kClientLog.debug("an mcumgr-parameters reply with no sizes in it");
        kClientLog.info("the board does not report its buffers; one request per write ({})", client.request_limit());
        return;
    }
    // A buffer no larger than the SMP header leaves no room for a body, so the claim is ignored.
    if (*buf_size <= vorn_smp::SmpHeader::kSize) {
        kClientLog.warn("the board claims a {}-byte buffer; keeping {}", *buf_size, client.request_limit());
        return;
    }
    // Clamped to what a 16-bit body length allows. For example, `buf_size` 2475 gives a limit of
    // 2475 when that is below `kLargestRequest`.
    client.set_request_limit(std::min<std::size_t>(*buf_size, kLargestRequest));
    kClientLog.info("the board reassembles {} bytes ({} buffers); {} per request, {} per write", *buf_size, *buf_count,
        client.request_limit(), client.largest_write());
}

} // namespace

// Truncates toward zero and floors negatives at 0. For example, 1.9 s gives 1 and -0.5 s gives 0.
std::uint64_t whole_seconds(tlx_core::Duration duration)
{
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(duration).count()));
}

std::string error_text(ErrorChain const& error)
{
    return error.text();
}

// Classifies an image against a half's slots by the hash in its MCUboot header. Only an active
// slot with an equal hash counts: confirmed gives `Installed`, unconfirmed gives `Unconfirmed`. An
// unparsable header or no match gives `Needed`.
InstallState install_state(std::span<vorn_smp::ImageSlot const> slots, std::span<std::uint8_t const> image)
{
    auto const hash = vorn_smp::parse_mcuboot_header(image);
    if (!hash)
        return InstallState::Needed;
    for (auto const& slot : slots) {
        if (slot.active && std::ranges::equal(slot.hash, *hash))
            return slot.confirmed ? InstallState::Installed : InstallState::Unconfirmed;
    }
    return InstallState::Needed;
}

void log_stm32_step(Stm32Step step)
{
    switch (step.kind) {
    case Stm32Step::Kind::AlreadyInBootloader:
        kLog.debug("the STM32 is already in its bootloader");
        break;
    case Stm32Step::Kind::Rebooting:
        kLog.debug("rebooting the STM32 into its bootloader");
        break;
    case Stm32Step::Kind::NotThereYet:
        kLog.debug("not there yet after {} s", step.seconds);
        break;
    case Stm32Step::Kind::InBootloader:
        kLog.debug("in the bootloader after {} s", step.seconds);
        break;
    }
}

void emit_half_progress(ProgressSink& sink, ChipCode chip, TransferStage stage)
{
    sink.send(progress::Transfer { chip, stage });
}

// The returned callback holds `sink` by reference, so the sink must outlive the upload. The stage
// kind is converted by `static_cast`, so the SMP and update `TransferStage::Kind` enumerators must
// keep matching values.
vorn_smp::UploadSink emit_half_progress_upload(ProgressSink& sink, Half half)
{
    auto const chip = half == Half::Left ? kLeftRadio : kRightRadio;
    return [&sink, chip](vorn_smp::TransferStage const& stage) {
        emit_half_progress(sink, chip,
            TransferStage { static_cast<TransferStage::Kind>(stage.kind), stage.done, stage.total });
    };
}

std::expected<vorn_smp::SmpClient, ErrorChain> connect_smp(BleAccess const& access, std::optional<std::string> const& board,
    UpdateOptions const& options, Half half)
{
    // Every failure in this function is wrapped in the half's reach context.
    auto fail = [&](SmpError error) { return std::unexpected(text::smp_error_with_context(std::move(error), reach_context(half))); };

    std::unique_ptr<vorn_ble::GattLink> link;
    {
        // The backend handle lives only inside this block, for the steps that choose the board and
        // open its link.
        auto backend = access.backend();
        auto boards = backend->list_boards();
        if (!boards)
            return fail(transport_error(vorn_ble::dfu::client::ble_error_text(boards.error())));
        // `board` may be none; `find_board_for_update` decides which listed board is used, and its
        // error is returned as is.
        auto chosen = vorn_ble::dfu::client::find_board_for_update(*boards, board);
        if (!chosen)
            return fail(std::move(chosen.error()));
        auto const device = chosen->id;
        // The watcher is stopped before the link to the chosen device is opened.
        backend->stop_watcher();
        auto const& endpoint = endpoint_of(half);
        auto opened = backend->open_link_with(device, endpoint.service, endpoint.characteristic,
            vorn_ble::LinkOptions { .follow = true, .write = true, .acked = false });
        if (!opened)
            return fail(transport_error(vorn_ble::dfu::client::ble_error_text(opened.error())));
        link = std::move(*opened);
    }

    auto smp_link = std::make_unique<GattSmpLink>(std::move(link));
    // An explicit write size wins over the link's maximum. The request limit starts at one write
    // until it is widened below.
    auto const largest_write = options.write_size.value_or(smp_link->largest_write());
    vorn_smp::SmpClient client(std::move(smp_link), options.request_timeout, *access.clock);
    client.set_largest_write(largest_write);
    client.set_request_limit(largest_write);

    // An explicit chunk skips the board query entirely and is clamped to `kLargestRequest`.
    if (options.chunk) {
        client.set_request_limit(std::min(*options.chunk, kLargestRequest));
    } else {
        ask_buffer_sizes(client);
        // `writes` is raised to at least 1. The cap only ever lowers the limit: a board reporting
        // 2048 with a 244-byte write and 5 writes gets a limit of 1220.
        auto const writes = std::max<std::size_t>(options.writes.value_or(kDefaultWrites), 1);
        auto const cap = writes * client.largest_write();
        if (cap < client.request_limit()) {
            kLog.info("board reports {} per request; using {} ({} writes) — pass --chunk or --writes to override",
                client.request_limit(), cap, writes);
            client.set_request_limit(std::min(cap, kLargestRequest));
        }
    }
    kLog.debug("connected, {} bytes per write, {} per request", client.largest_write(), client.request_limit());
    return client;
}

std::expected<std::vector<vorn_smp::ImageSlot>, ErrorChain> read_half_image_state(BleAccess const& access,
    BleUpdateContext& context, Half half, bool quiet)
{
    // `quiet` suppresses the connecting note. `wait_over` runs before the error check, so an
    // opened note is closed on both outcomes.
    if (!quiet)
        context.sink.wait(connecting_note(half));
    auto client = connect_smp(access, context.board, context.options, half);
    if (!quiet)
        context.sink.wait_over();
    if (!client)
        return std::unexpected(std::move(client.error()));
    auto slots = vorn_smp::read_image_state(*client);
    if (!slots)
        return std::unexpected(
            text::smp_error_with_context(std::move(slots.error()), fmt::format("Could not read the {} half's image state", half)));
    return std::move(*slots);
}

vorn_smp::HalfReturn wait_half_back(BleAccess const& access, BleUpdateContext& context, Half half,
    std::span<std::uint8_t const> expected)
{
    auto& clock = *access.clock;
    // The settle pause comes first, and the timeout is measured from after it.
    clock.sleep_for(context.options.restart_settle);
    auto const start = clock.now();
    while (true) {
        // Only a failed connection or a failed image-state read is retried; any successful read
        // ends the loop with a verdict.
        auto slots = read_half_image_state(access, context, half, true);
        if (!slots) {
            auto const waited = clock.now() - start;
            // Once `half_back_timeout` has elapsed since the settle pause ended, the half is
            // reported as not back, and the last error is only logged.
            if (waited >= context.options.half_back_timeout) {
                kLog.debug("{} half never came back: {}", half, slots.error());
                return vorn_smp::half_return::Text { fmt::format("The {} half did not come back within {} s of its restart.", half,
                    context.options.half_back_timeout.count()) };
            }
            kLog.debug("{} half not back yet after {} s: {}", half, whole_seconds(waited), slots.error());
            clock.sleep_for(context.options.retry_pause);
            continue;
        }
        auto const active = std::ranges::find_if(*slots, [](auto const& slot) { return slot.active; });
        // If no slot is active, the result is `Other` with no hash. An active slot with a
        // different hash gives `Other` carrying that slot's hash and version.
        if (active == slots->end())
            return vorn_smp::half_return::Other {};
        if (!std::ranges::equal(active->hash, expected))
            return vorn_smp::half_return::Other { active->hash, active->version };
        kLog.debug("{}: back after {} s, running {} ({})", half, whole_seconds(clock.now() - start), vorn_smp::short_hash(active->hash),
            active->version.empty() ? "(no version)" : active->version);
        // The expected image is running; the result also records whether it is already confirmed.
        return vorn_smp::half_return::Written { active->hash, active->confirmed };
    }
}

void close_update_session(BleAccess const& access, BleUpdateContext& context, DeclaredSession const& session)
{
    // Acts only when exactly one session was declared. Every failure here is only logged, so
    // closing never changes the run's result.
    if (session.declared != 1)
        return;
    // Restarting the left half ends the session, so no close request is sent.
    if (session.left_restarted) {
        kLog.debug("the left restarted, so update session {} is already gone", session.id);
        return;
    }
    auto client = connect_with_note(access, context, Half::Left);
    if (!client) {
        kLog.debug("could not close update session {}: {}", session.id, client.error());
        return;
    }
    auto reply = vorn_smp::close_update_session(*client, session.id);
    if (!reply) {
        kLog.debug("could not close update session {}: {}", session.id, reply.error());
        return;
    }
    if (reply->open)
        kLog.debug("the board still reports a session open after the close");
    else
        kLog.debug("update session {} closed", session.id);
}

std::expected<vorn_smp::SmpClient, ErrorChain> connect_with_note(BleAccess const& access, BleUpdateContext& context, Half half)
{
    // The note is closed whether or not the connection succeeded.
    context.sink.wait(connecting_note(half));
    auto client = connect_smp(access, context.board, context.options, half);
    context.sink.wait_over();
    return client;
}

} // namespace vorn_update::ble
