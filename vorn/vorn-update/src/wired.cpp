/*
 * Runs a cable update of both keyboard halves through a USB bridge. run_cable_update waits for the
 * bridge and sets up a shared RunContext and a RestartGuard; update_halves_over_cable opens a
 * bootloader session; one_half uploads and marks each half over SMP through a pipe, right half
 * first; finish_halves then reads back what each half runs and either commits both or restarts
 * them to revert. RunContext.in_bootloader holds one mark bit per half, set before the session and
 * cleared only once that half has been restarted. The guard's cleanup reads those bits to restart
 * whatever a failed or cancelled run left in a bootloader. Every wait and sleep goes through the
 * pair's clock.
 */
#include <vorn_update/wired.hpp>

#include <algorithm>
#include <chrono>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <tlx_core/expected.hpp>
#include <tlx_core/log.hpp>
#include <vorn_core/device/identity.hpp>
#include <vorn_smp/img.hpp>
#include <vorn_update/probe.hpp>
#include <vorn_update/problems.hpp>
#include <vorn_wired/nlip.hpp>

namespace vorn_update::wired {

namespace {

using namespace std::chrono_literals;
using tlx_core::Half;
using tlx_core::update::UpdateOutcome;
using tlx_core::update::UpdatePhase;
using tlx_core::update::UpdateWait;
using vorn_wired::TindralErrorKind;
using Bytes = std::vector<std::uint8_t>;

constexpr tlx_core::log::Target kLog { "vorn_update::wired" };
constexpr tlx_core::log::Target kProbeLog { "vorn_update::probe" };

// Pause between attempts to open the bridge in wait_for_bridge.
constexpr tlx_core::Duration kBridgePause = 250ms;
// How long an unbroken run of access-denied opens may last before wait_for_bridge reports no
// permission.
constexpr tlx_core::Duration kRefusalLimit = 3s;
constexpr tlx_core::Duration kKeyboardPause = 500ms;
constexpr tlx_core::Duration kPollPause = 10ms;
// Limit for re-reading STATUS after bus faults, and for a session stuck Pending, both counted from
// the latest BEGIN.
constexpr tlx_core::Duration kPollLimit = 15s;
constexpr tlx_core::Duration kRetryableFaultPause = 250ms;
// Time after the first right-half wait notice before open_session escalates it to the cable
// notice.
constexpr tlx_core::Duration kEscalateAfter = 3s;
constexpr tlx_core::Duration kFirstReadPause = 250ms;
constexpr tlx_core::Duration kMarkTimeout = 3s;
// How long wait_half_answer keeps asking while the bridge refuses both the request and STATUS.
constexpr tlx_core::Duration kStatusRefusalLimit = 15s;
constexpr tlx_core::Duration kAnswerPause = 5s;
// How long cleanup waits for a Pending session before deciding what to do with the right half.
constexpr tlx_core::Duration kPendingLimit = 7s;
constexpr tlx_core::Duration kRightResetTimeout = 1s;
// Total listening window in listen_half; each bulk read waits at most kListenRead.
constexpr tlx_core::Duration kListenFor = 2s;
constexpr tlx_core::Duration kListenRead = 300ms;
// Denominator in the step log; a run that reaches finish_halves calls log_step five times
// (session, right, left, and two in finish_halves).
constexpr int kStepTotal = 5;
// Number of select-and-read attempts one_half makes when the link closes on the first image-state
// read.
constexpr int kMostSelects = 3;
// Product id that keyboard_listed matches together with the vendor id.
constexpr std::uint16_t kKeyboardProductId = 0x1978;

// Both helpers truncate: 1999 ms gives whole_s 1 and whole_ms 1999.
long long whole_ms(tlx_core::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }
long long whole_s(tlx_core::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

ErrorChain bridge_failure(TindralError const& error) { return text::error_from_message(vorn_wired::message(error)); }
ErrorChain bridge_failure(TindralError const& error, std::string context)
{
    return bridge_failure(error).context(std::move(context));
}

// Wraps a chain in a Tagged link; either kind or half may be absent.
ErrorChain tagged(std::optional<text::EngineErrorKind> kind, std::optional<Half> half, ErrorChain inner)
{
    return text::error_from_tagged({ std::move(kind), half, std::move(inner) });
}

void phase(ProgressSink& sink, UpdatePhase::Kind kind, std::optional<Half> half = std::nullopt)
{
    sink.send(progress::Phase { UpdatePhase { kind, half } });
}

ChipCode chip_of(Half half) { return half == Half::Left ? kLeftRadio : kRightRadio; }

bool same_bytes(std::span<std::uint8_t const> a, std::span<std::uint8_t const> b) { return std::ranges::equal(a, b); }
// True when whole begins with prefix; an empty prefix always matches.
bool starts_with(std::span<std::uint8_t const> whole, std::span<std::uint8_t const> prefix)
{
    return prefix.size() <= whole.size() && std::ranges::equal(whole.first(prefix.size()), prefix);
}

std::span<std::uint8_t const> image_of(vorn_smp::Bundle const& bundle, Half half)
{
    return half == Half::Left ? std::span<std::uint8_t const>(bundle.left) : std::span<std::uint8_t const>(bundle.right);
}

// The bundle image's hash read from its MCUboot header; nullopt when no header can be parsed.
std::optional<Bytes> image_hash(vorn_smp::Bundle const& bundle, Half half)
{
    return vorn_smp::parse_mcuboot_header(image_of(bundle, half));
}

std::string flags_text(vorn_smp::ImageSlot const& slot) { return fmt::format("{}", fmt::join(vorn_smp::describe_slot_flags(slot), " ")); }
std::string version_or_none(std::string const& version) { return version.empty() ? "(no version)" : version; }

// Increments the caller's counter before logging, so the first step logs as 1/5.
void log_step(int& counter, std::string_view what)
{
    ++counter;
    kLog.debug("step {}/{}: {}", counter, kStepTotal, what);
}

/// A run's own debug lines read a wait as cancelled when the flag is up and cleanup has not begun.
bool cancelled(BridgePair const& pair) { return pair.context->refuses(); }

} // namespace

// --- Session and restarts ----------------------------------------------------------------------

std::expected<Status, ErrorChain> open_session(BridgePair const& pair, tlx_core::Duration allowance, ProgressSink& sink)
{
    // Sends BEGIN, then polls STATUS until the session is Active or fails. A fault with a
    // retryable code goes back to the outer loop and sends BEGIN again, while start (the whole
    // call) bounds how long such retries continue.
    auto& clock = pair.clock();
    auto const start = clock.now();
    bool emitted = false;
    bool escalated = false;
    tlx_core::Instant first_notice {};

    // The first call sends the RightHalf wait; once kEscalateAfter has passed since then, one
    // later call sends RightHalfCable once. Example: a first notice at 1 s and a call at 4.2 s
    // escalate; further calls do nothing.
    auto notice = [&] {
        if (!emitted) {
            emitted = true;
            first_notice = clock.now();
            sink.wait(UpdateWait { UpdateWait::Kind::RightHalf, std::nullopt });
        } else if (!escalated && clock.now() - first_notice >= kEscalateAfter) {
            escalated = true;
            sink.wait(UpdateWait { UpdateWait::Kind::RightHalfCable, std::nullopt });
        }
    };
    // Closes the wait only when this function opened one and the sink is still waiting, so a
    // caller's own wait is left alone.
    auto finish = [&](std::expected<Status, ErrorChain> result) {
        if (emitted && sink.waiting)
            sink.wait_over();
        return result;
    };

    while (true) {
        if (auto begun = vorn_wired::begin_session(*pair.bridge, *pair.context); !begun)
            return finish(std::unexpected(bridge_failure(begun.error(), "Could not open a session on the bootloader")));
        // Restarted on every BEGIN, so the 15 s poll limit and the 1 s notice threshold apply per
        // attempt.
        auto const poll_start = clock.now();
        std::optional<Status> previous;
        bool again = false;
        while (!again) {
            auto reply = vorn_wired::vendor_in(*pair.bridge, *pair.context, vorn_wired::kStatus, vorn_wired::kStatusSize);
            std::expected<Status, TindralError> status = reply ? vorn_wired::decode_status(*reply)
                                                               : std::expected<Status, TindralError>(std::unexpected(reply.error()));
            if (!status) {
                // Only Faulted reads are retried, every kPollPause, until kPollLimit after this
                // BEGIN; any other read error ends the session attempt.
                if (status.error().kind == TindralErrorKind::Faulted && clock.now() - poll_start < kPollLimit) {
                    kLog.debug("STATUS poll lost on the bus, asking again: {}", status.error().reason);
                    clock.sleep_for(kPollPause);
                    continue;
                }
                return finish(std::unexpected(bridge_failure(status.error(), "Could not read tindral's status")));
            }
            kLog.trace("STATUS {}", vorn_wired::debug_text(*status));
            // Logs the status at debug level only when it differs from the previous poll; every
            // poll still goes to trace.
            if (!previous || *previous != *status)
                kLog.debug("STATUS after {} ms: {}", whole_ms(clock.now() - poll_start), vorn_wired::debug_text(*status));
            previous = *status;

            switch (status->state.kind) {
            case vorn_wired::SessionStateKind::Active:
                return finish(*status);
            case vorn_wired::SessionStateKind::Idle:
                return finish(std::unexpected(text::error_from_message("The bootloader reports no session open after BEGIN.")));
            case vorn_wired::SessionStateKind::Pending:
                // A session Pending for a second or more tells the user to wait on the right half.
                if (clock.now() - poll_start >= 1s)
                    notice();
                if (clock.now() - poll_start >= kPollLimit)
                    return finish(std::unexpected(
                        text::format_error("The bootloader was still opening the session {} s after BEGIN.", whole_s(kPollLimit))));
                clock.sleep_for(kPollPause);
                break;
            case vorn_wired::SessionStateKind::Fault: {
                auto const code = status->error;
                // Codes 2 through 5 are retried as long as the time since the call began is within
                // allowance; any other code fails at once. The break leaves the switch with again
                // set, which ends the poll loop and sends BEGIN again.
                if (code >= 2 && code <= 5 && clock.now() - start < allowance) {
                    notice();
                    clock.sleep_for(kRetryableFaultPause);
                    again = true;
                    break;
                }
                // The code is shown as 0x-prefixed hex padded to six characters, e.g. 7 prints as
                // 0x0007.
                return finish(std::unexpected(text::format_error("The bootloader could not open a session (error {:#06x})", code)));
            }
            case vorn_wired::SessionStateKind::Unrecognised:
                return finish(std::unexpected(
                    text::format_error("The bootloader returned an unknown session state ({}).", status->state.raw)));
            }
        }
    }
}

// Restarts one half out of its bootloader. The right half is reset over SMP through the given
// client, which must not be null, and the bridge is then pointed back at the left half. The left
// half has its MD pin released and is reset by the bridge. A half's mark bit is cleared only once
// its reset has been accepted, so a failure leaves the bit set for the guard's cleanup.
std::expected<void, ErrorChain> restart_halves(BridgePair const& pair, vorn_smp::SmpClient* client, Half half)
{
    auto& bridge = *pair.bridge;
    auto& context = *pair.context;
    if (half == Half::Right) {
        if (client == nullptr)
            return std::unexpected(text::error_from_message("Could not restart the right half out of MCUboot"));
        if (auto reset = vorn_smp::reset_board(*client); !reset)
            return std::unexpected(
                text::smp_error_with_context(std::move(reset).error(), "Could not restart the right half out of MCUboot"));
        context.in_bootloader.fetch_and(static_cast<std::uint16_t>(~vorn_wired::kRightMark));
        if (auto selected = vorn_wired::select_half(bridge, context, Half::Left); !selected)
            return std::unexpected(bridge_failure(selected.error(), "Could not point the bridge away from the right half"));
    } else {
        if (auto released = vorn_wired::release_md(bridge, context); !released)
            return std::unexpected(bridge_failure(released.error(), "Could not release the left half's MD pin"));
        kLog.debug("released the MD pin so the left boots its application");
        if (auto reset = vorn_wired::reset_target(bridge, context, Half::Left); !reset)
            return std::unexpected(bridge_failure(reset.error(), "Could not restart the left half"));
        context.in_bootloader.fetch_and(static_cast<std::uint16_t>(~vorn_wired::kLeftMark));
    }
    kLog.debug("{}: restarting", half);
    return {};
}

// --- Half steps --------------------------------------------------------------------------------

HalfLink select_and_open(BridgePair const& pair, Half half, std::size_t bytes_per_message, tlx_core::Duration request_timeout)
{
    // Opens a pipe to the half's target and wraps it in an SMP client whose largest write and
    // request limit follow the pipe's maximum frame. It does not select the half on the bridge;
    // callers do that first.
    auto transport = vorn_wired::open_pipe(pair.bridge, pair.context, vorn_wired::target_of(half), bytes_per_message);
    auto client = std::make_unique<vorn_smp::SmpClient>(std::make_unique<vorn_wired::PipeLink>(transport), request_timeout,
        pair.clock());
    client->set_largest_write(transport->max_frame());
    client->set_request_limit(transport->max_frame());
    return { std::move(transport), std::move(client) };
}

// Diagnostic only: gathers whatever the half sends for up to kListenFor, stopping early on a read
// error or an empty read. It logs the byte count and the last 96 bytes at most, with anything
// outside printable ASCII shown as '.'.
void listen_half(BridgePair const& pair, Half half, std::string_view context)
{
    auto& clock = pair.clock();
    auto const start = clock.now();
    Bytes heard;
    while (clock.now() - start < kListenFor) {
        auto bytes = vorn_wired::bulk_read(*pair.bridge, *pair.context, kListenRead);
        if (!bytes) {
            kLog.debug("{}: listening {} failed: {}", half, context, vorn_wired::message(bytes.error()));
            break;
        }
        if (bytes->empty())
            break;
        heard.insert(heard.end(), bytes->begin(), bytes->end());
    }
    if (heard.empty()) {
        kLog.debug("{}: nothing arrived {}", half, context);
        return;
    }
    // Keeps at most the last 96 bytes, e.g. 200 bytes heard gives bytes 104 to 199.
    auto const tail = std::span(heard).last(std::min<std::size_t>(heard.size(), 96));
    std::string shown;
    for (auto byte : tail)
        shown.push_back(byte >= 0x20 && byte <= 0x7E ? static_cast<char>(byte) : '.');
    kLog.debug("{}: {} bytes arrived {}, after {} ms, ending {}", half, heard.size(), context,
        whole_ms(clock.now() - start), shown);
}

// Sleeps first_pause, then polls the confirm result every interval until it is Done or the
// deadline passes. A confirm still Idle resend_after after it was sent is taken as never received
// and is sent again, up to max_resends times.
std::expected<ConfirmResult, TindralError> poll_confirm_result(BridgePair const& pair, Half half, ConfirmMode mode,
    std::span<std::uint8_t const> hash, ConfirmPoll const& timing)
{
    auto& clock = pair.clock();
    clock.sleep_for(timing.first_pause);
    auto deadline = clock.now() + timing.limit;
    auto sent_at = clock.now();
    std::uint32_t resends = 0;
    auto last = vorn_wired::ConfirmStateKind::Busy;
    while (true) {
        auto const poll_start = clock.now();
        auto result = vorn_wired::read_confirm_result(*pair.bridge, *pair.context);
        if (!result) {
            if (result.error().kind != TindralErrorKind::Faulted)
                return std::unexpected(std::move(result).error());
            kLog.debug("CONFIRM_RESULT poll lost on the bus, asking again: {}", vorn_wired::message(result.error()));
            // Adds back the time a faulted poll took, so bus faults do not eat into the limit.
            deadline += clock.now() - poll_start;
        } else {
            last = result->state.kind;
            if (last == vorn_wired::ConfirmStateKind::Done)
                return *result;
            if (last == vorn_wired::ConfirmStateKind::Idle && clock.now() - sent_at >= timing.resend_after
                && resends < timing.max_resends) {
                ++resends;
                kLog.debug("CONFIRM {} {}, never took: the result block is still idle {} after it was sent; sending it "
                           "again ({} of {})",
                    half, vorn_wired::name(mode), vorn_smp::duration_text(clock.now() - sent_at), resends, timing.max_resends);
                auto again = vorn_wired::confirm_image(*pair.bridge, *pair.context, half, mode, hash);
                if (again) {
                    clock.sleep_for(timing.first_pause);
                } else if (again.error().kind == TindralErrorKind::Stalled) {
                    kLog.debug("CONFIRM {} {}: the repeat was refused, so the first one holds", half, vorn_wired::name(mode));
                } else {
                    return std::unexpected(std::move(again).error());
                }
                // A resend, whether taken or refused, restarts both the Idle timer and the full
                // limit.
                sent_at = clock.now();
                deadline = clock.now() + timing.limit;
            }
        }
        if (clock.now() >= deadline) {
            // The error text tells apart a confirm that never left Idle from one that started and
            // did not finish.
            if (last == vorn_wired::ConfirmStateKind::Idle)
                return std::unexpected(TindralError::request_failed(vorn_wired::kConfirmResult,
                    fmt::format("the bootloader never took the confirm (sent {} times)", resends + 1)));
            return std::unexpected(TindralError::request_failed(vorn_wired::kConfirmResult,
                fmt::format("the bootloader did not finish the confirm within {} s", whole_s(timing.limit))));
        }
        clock.sleep_for(timing.interval);
    }
}

// Diagnostic fallback after a stall: logs the bridge's STATUS and any known devices on USB, and
// returns whether STATUS answered. Nothing listed on USB affects the result.
bool bridge_status_fallback(BridgePair const& pair, vorn_wired::UsbStack* usb)
{
    auto status = vorn_wired::read_status(*pair.bridge, *pair.context);
    if (status)
        kLog.debug("the bridge answered STATUS: {}", vorn_wired::debug_text(*status));
    else
        kLog.debug("the bridge refused STATUS as well: {}", vorn_wired::message(status.error()));
    if (usb != nullptr) {
        auto listed = usb->list();
        if (!listed) {
            kProbeLog.debug("could not look at what is plugged in: {}", vorn_wired::transfer_failure_text(listed.error()));
        } else {
            bool any = false;
            for (auto const& entry : *listed) {
                auto const row = vorn_core::device::identify(entry.vid, entry.pid);
                if (!row)
                    continue;
                any = true;
                kLog.debug("on USB: {:04x}:{:04x} {}", entry.vid, entry.pid,
                    row->boot ? fmt::format("bootloader {}", tlx_core::device::bootloader_variant(*row->boot)) : std::string("keyboard firmware"));
            }
            if (!any)
                kLog.debug("nothing from Brivane is on USB");
        }
    }
    return status.has_value();
}

// Text for a failing confirm return code; Ok gives nullopt, as does any value outside the listed
// cases.
std::optional<std::string> confirm_rc_text(vorn_wired::ConfirmRc rc, Half half)
{
    switch (rc.kind) {
    case vorn_wired::ConfirmRcKind::Ok:
        return std::nullopt;
    case vorn_wired::ConfirmRcKind::Timeout:
        return fmt::format("The {} half did not answer the bootloader within 2 s.", half);
    case vorn_wired::ConfirmRcKind::Transport:
        return fmt::format("The {} half could not be reached.", half);
    case vorn_wired::ConfirmRcKind::BadReply:
        return fmt::format("The {} half sent an unreadable answer.", half);
    case vorn_wired::ConfirmRcKind::Unrecognised:
        return fmt::format("The bootloader returned an unknown code for the {} half ({}).", half, rc.raw);
    }
    return std::nullopt;
}

// Asks the half in Read mode what it runs until the answer is anything other than Text, which
// marks a state worth retrying. It gives up when start plus budget passes, when the run is being
// cancelled, or when the bridge has refused both the request and STATUS for kStatusRefusalLimit.
// Because the deadline comes from the caller's start, callers sharing one start share one budget.
// A zero budget still makes one attempt. Between attempts it sleeps min(time left, kAnswerPause).
HalfReturn wait_half_answer(BridgePair const& pair, vorn_wired::UsbStack* usb, Half half,
    std::span<std::uint8_t const> expected, tlx_core::Instant start, tlx_core::Duration budget)
{
    using namespace vorn_smp::half_return;
    auto& clock = pair.clock();
    auto const deadline = start + budget;
    // When the bridge began refusing both the request and STATUS; none while it answers.
    bool refusing = false;
    tlx_core::Instant refusing_since {};
    // Default confirm polling timing for each read attempt.
    ConfirmPoll const timing;
    while (true) {
        HalfReturn answer;
        bool bridge_refusing = false;
        auto asked = vorn_wired::confirm_image(*pair.bridge, *pair.context, half, ConfirmMode::Read, expected);
        if (!asked) {
            answer = Text { fmt::format("Could not query the {} half: {}.", half, vorn_wired::message(asked.error())) };
            // A Stalled request counts as refusal only if STATUS also fails; a bridge that still
            // answers STATUS does not start the refusal timer.
            if (asked.error().kind == TindralErrorKind::Stalled)
                bridge_refusing = !bridge_status_fallback(pair, usb);
        } else if (auto result = poll_confirm_result(pair, half, ConfirmMode::Read, expected, timing); !result) {
            answer = Text { fmt::format("Could not read the {} half's answer: {}.", half, vorn_wired::message(result.error())) };
            if (result.error().kind == TindralErrorKind::Stalled)
                bridge_refusing = !bridge_status_fallback(pair, usb);
        } else if (result->target != half) {
            answer = Text { fmt::format("The {} half's answer named the other half.", half) };
        } else if (auto rc = confirm_rc_text(result->rc, half)) {
            answer = Text { *rc };
        } else {
            Bytes const hash(result->hash.begin(), result->hash.end());
            switch (result->status.kind) {
            case vorn_wired::ConfirmStatusKind::Ok:
            case vorn_wired::ConfirmStatusKind::Already:
                // Ok and Already count as written and kept; Running counts as written but not yet
                // kept.
                answer = Written { hash, true };
                break;
            case vorn_wired::ConfirmStatusKind::Running:
                answer = Written { hash, false };
                break;
            case vorn_wired::ConfirmStatusKind::Mismatch:
                // Mismatch keeps the hash the half reported; Unreadable has none.
                answer = Other { hash, {} };
                break;
            case vorn_wired::ConfirmStatusKind::Unreadable:
                answer = Other { {}, {} };
                break;
            case vorn_wired::ConfirmStatusKind::WriteFail:
                answer = Text { fmt::format("The {} half reported a write failure.", half) };
                break;
            case vorn_wired::ConfirmStatusKind::Unrecognised:
                answer = Text { fmt::format("The {} half returned an unknown status ({:#04x}).", half, result->status.raw) };
                break;
            }
        }
        auto const rendered = vorn_smp::describe_image(half, answer);
        if (!std::holds_alternative<Text>(answer)) {
            kLog.debug("{}: read after {} s: {}", half, whole_s(clock.now() - start), rendered);
            return answer;
        }
        if (bridge_refusing) {
            if (!refusing) {
                refusing = true;
                refusing_since = clock.now();
            }
            if (clock.now() - refusing_since >= kStatusRefusalLimit) {
                kLog.debug("{}: gave up reading, the bridge has refused STATUS for {} s: {}", half,
                    whole_s(kStatusRefusalLimit), rendered);
                return answer;
            }
        } else {
            // Any attempt where the bridge answered resets the refusal run, so only an unbroken 15
            // s of refusals stops the wait.
            refusing = false;
        }
        auto const left = deadline - clock.now();
        // A cancelled run's requests all fail at once; waiting out the budget would hold the exit.
        if (left <= tlx_core::Duration::zero() || cancelled(pair)) {
            kLog.debug("{}: gave up reading: {}", half, rendered);
            return answer;
        }
        kLog.debug("{}: not up yet with {} s left: {}", half, whole_s(left), rendered);
        clock.sleep_for(std::min(left, kAnswerPause));
    }
}

std::optional<Version> parse_version(std::string_view text)
{
    // A suffix starts at a sign that follows a digit; a sign at the start of a part is the part's own.
    for (std::size_t at = 1; at < text.size(); ++at) {
        // A '-' or '+' after a non-digit is not a suffix, so "1.+2" keeps its '+', which is
        // stripped from the part below and gives 1.2.0.
        if ((text[at] == '-' || text[at] == '+') && text[at - 1] >= '0' && text[at - 1] <= '9') {
            text = text.substr(0, at);
            break;
        }
    }
    std::vector<std::uint32_t> parts;
    std::size_t at = 0;
    while (parts.size() < 3) {
        auto const end = text.find('.', at);
        auto part = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (!part.empty() && part.front() == '+')
            part.remove_prefix(1);
        if (part.empty() || !std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        std::uint64_t value = 0;
        for (char c : part) {
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
            if (value > 0xFFFFFFFFu)
                return std::nullopt;
        }
        parts.push_back(static_cast<std::uint32_t>(value));
        if (end == std::string_view::npos)
            break;
        at = end + 1;
    }
    if (parts.size() < 2)
        return std::nullopt;
    return Version { parts[0], parts[1], parts.size() > 2 ? parts[2] : 0 };
}

namespace {
// Prefers the bundle's name when it parses as a version, otherwise the version from the left
// image's header; nullopt when neither is available.
std::optional<std::string> bundle_version_text(vorn_smp::Bundle const& bundle)
{
    if (parse_version(bundle.name))
        return bundle.name;
    if (auto version = vorn_smp::image_version(bundle.left))
        return vorn_smp::version_text(*version);
    return std::nullopt;
}
} // namespace

// Collects a difference for each half that does not match the bundle and fails with all of them
// plus the bundle's version. When both the running hash and the bundle hash are known, the running
// hash must be a non-empty prefix of the bundle's; a mismatch reports the hash and skips the
// version check. Otherwise, including when the hash matches, the half's version must parse equal
// to the bundle's numbers. If the bundle's version cannot be parsed, every half reaching that
// check is listed as a difference.
std::expected<void, std::string> compare_half_builds(vorn_smp::Bundle const& bundle, std::span<HalfReading const> readings)
{
    auto const text = bundle_version_text(bundle);
    auto const numbers = text ? parse_version(*text) : std::nullopt;
    std::vector<std::string> differences;
    for (auto const& reading : readings) {
        auto const hash = image_hash(bundle, reading.half);
        if (reading.running_hash && hash) {
            bool const matches = !reading.running_hash->empty() && starts_with(*hash, *reading.running_hash);
            if (!matches) {
                differences.push_back(
                    fmt::format("the {} half is carrying {}", reading.half, vorn_smp::short_hash(*reading.running_hash)));
                continue;
            }
        }
        if (numbers && parse_version(reading.version) == numbers)
            continue;
        differences.push_back(fmt::format("the {} half is on {}", reading.half, version_or_none(reading.version)));
    }
    if (!differences.empty()) {
        differences.push_back(fmt::format("the bundle is {}", text.value_or("(no version)")));
        return std::unexpected(fmt::format("The halves are on different builds: {}.", fmt::join(differences, ", ")));
    }
    kLog.debug("both halves are on {}", text.value_or("(no version)"));
    return {};
}

// Names each half whose answer is not Written in a NotConfirmed error; with exactly one such half,
// that half is also tagged. With none, the detail text stands in for the names.
ErrorChain flash_failed_text(std::span<std::pair<Half, HalfReturn> const> outcomes, std::string const& detail)
{
    std::vector<Half> failed;
    for (auto const& [half, answer] : outcomes) {
        if (!std::holds_alternative<vorn_smp::half_return::Written>(answer))
            failed.push_back(half);
    }
    if (failed.empty())
        return tagged(text::EngineErrorKind::not_confirmed({}), std::nullopt, text::format_error("Flashing failed; {}", detail));
    auto const names = text::half_name(failed);
    auto const one = failed.size() == 1 ? std::optional<Half>(failed.front()) : std::nullopt;
    return tagged(text::EngineErrorKind::not_confirmed(failed), one,
        text::format_error("Flashing failed, the {} side did not confirm.", fmt::join(names, " and ")));
}

// --- Both halves -------------------------------------------------------------------------------

namespace {

// Looks only at the chain's top-level links, not inside Tagged ones. A closed SMP transport link
// anywhere among them replaces the whole chain with a HalfGone error for that half.
ErrorChain half_gone_if_closed(Half half, ErrorChain failure)
{
    for (auto const& link : failure.links()) {
        auto const* smp = std::get_if<vorn_smp::SmpError>(&link.value);
        if (smp == nullptr)
            continue;
        auto const* transport = smp->get<vorn_smp::smp_error::Transport>();
        if (transport != nullptr && transport->link.kind == vorn_smp::LinkErrorKind::Closed) {
            kLog.debug("{} half link closed: {}", half, failure.text());
            return tagged(text::EngineErrorVariant::HalfGone, half,
                text::format_error("The {} half stopped responding", half));
        }
    }
    return failure;
}

// The outer tag sets only the half, so walk still picks up a kind from an inner tag such as
// HalfGone or Downgrade.
ErrorChain tag_half(Half half, ErrorChain failure) { return tagged(std::nullopt, half, half_gone_if_closed(half, std::move(failure))); }

bool closed_link(vorn_smp::SmpError const& error)
{
    auto const* transport = error.get<vorn_smp::smp_error::Transport>();
    return transport != nullptr && transport->link.kind == vorn_smp::LinkErrorKind::Closed;
}

// prefixed puts the half's name on each line and also logs slots with empty hashes in full; the
// unprefixed form notes those as empty or unverifiable.
void log_listing(Half half, std::vector<vorn_smp::ImageSlot> const& slots, bool prefixed)
{
    if (slots.empty()) {
        kLog.debug("it reports no slots at all");
        return;
    }
    for (auto const& slot : slots) {
        if (!prefixed && slot.hash.empty()) {
            kLog.debug("slot {} is empty or unverifiable", slot.slot);
            continue;
        }
        auto const line = fmt::format("slot {} carries {} ({}) [{}]", slot.slot, vorn_smp::short_hash(slot.hash),
            version_or_none(slot.version), flags_text(slot));
        if (prefixed)
            kLog.debug("{}: {}", half, line);
        else
            kLog.debug("{}", line);
    }
}

// Returns a pointer into slots, which stays valid only as long as that vector is not changed or
// destroyed.
vorn_smp::ImageSlot const* slot_entry(std::vector<vorn_smp::ImageSlot> const& slots, std::uint32_t number)
{
    auto const found = std::ranges::find_if(slots, [number](auto const& slot) { return slot.slot == number; });
    return found == slots.end() ? nullptr : &*found;
}

/// Whether a mark whose reply never came landed all the same.
bool silent_mark_probe(BridgePair const& pair, Half half, std::size_t budget, tlx_core::Duration request_timeout,
    std::span<std::uint8_t const> hash)
{
    // Called after the mark's request timed out: logs STATUS and listens to the half's output
    // before and after a resync newline and pipe control, then reads the image state afresh to see
    // whether the mark took.
    kLog.debug("{}: no reply to the mark, probing", half);
    auto status_line = [&](std::string_view when) {
        auto status = vorn_wired::read_status(*pair.bridge, *pair.context);
        if (status)
            kLog.debug("{}: tindral status {}: {}", half, when, vorn_wired::debug_text(*status));
        else
            kLog.debug("{}: could not read tindral status: {}", half, vorn_wired::message(status.error()));
    };
    status_line("after the silent mark");
    listen_half(pair, half, "with the link left alone");
    auto const target = vorn_wired::target_of(half);
    std::uint8_t const newline[] { 0x0A };
    auto sent = vorn_wired::write_pipe_data(*pair.bridge, *pair.context, target, newline);
    if (sent)
        sent = vorn_wired::write_pipe(*pair.bridge, *pair.context, vorn_wired::make_pipe_control(target));
    if (!sent)
        kLog.debug("{}: could not send a resync newline: {}", half, vorn_wired::message(sent.error()));
    else
        listen_half(pair, half, "after the resync newline");

    // The mark is taken to have landed when some slot carries the written hash and is pending but
    // not permanent.
    bool landed = false;
    auto link = select_and_open(pair, half, budget, request_timeout);
    auto listing = vorn_smp::read_image_state(*link.client);
    if (!listing) {
        kLog.debug("{}: image state read failed too: {}", half, vorn_smp::message(listing.error()));
    } else if (listing->empty()) {
        kLog.debug("{}: image state lists no slots", half);
    } else {
        log_listing(half, *listing, true);
        auto const* spare = slot_entry(*listing, 1);
        kLog.debug("{}: slot 1 pending: {}", half, spare != nullptr && spare->pending);
        landed = std::ranges::any_of(*listing, [&](auto const& slot) {
            return same_bytes(slot.hash, hash) && slot.pending && !slot.permanent;
        });
    }
    status_line("after the probe");
    return landed;
}

// State passed across one cable run: the step counter for log_step, whether any half needs the
// finish stage, the STATUS from open_session, and one reading per half that one_half completed.
struct RunState {
    int step = 0;
    bool to_finish = false;
    Status status;
    std::vector<HalfReading> readings;
};

// Brings one half to the bundle's image: selects and reads its slots, skips the upload when slot 0
// already carries the image (unless forced), refuses a downgrade, uploads into the spare slot,
// checks the read-back and marks the image for test. Either way the half is then restarted, and a
// reading with its previous slot-0 hash and version is added to run.readings.
std::expected<void, ErrorChain> one_half(BridgePair const& pair, vorn_smp::Bundle const& bundle,
    UpdateOptions const& options, ProgressSink& sink, RunState& run, Half half)
{
    log_step(run.step, fmt::format("{} half", tlx_core::half_variant(half)));
    phase(sink, UpdatePhase::Kind::Writing, half);

    auto const hash = image_hash(bundle, half);
    if (!hash)
        return std::unexpected(text::format_error("The bundle's {} image carries no hash to check it by", half));

    // Per-message payload size from the session's max_payload, used for every pipe opened to this
    // half.
    auto const budget = vorn_wired::effective_payload_limit(run.status.max_payload);
    HalfLink link;
    std::vector<vorn_smp::ImageSlot> listing;
    for (int attempt = 1;; ++attempt) {
        if (auto selected = vorn_wired::select_half(*pair.bridge, *pair.context, half); !selected)
            return std::unexpected(bridge_failure(selected.error(), fmt::format("Could not point the bridge at the {} half", half)));
        // NOTE: a newline ends whatever half-line the half's serial reader held from before the session.
        std::expected<void, TindralError> resync = std::unexpected(TindralError::usb(vorn_wired::kCancelledText));
        // When the context refuses requests the newline is not sent; the preset error only feeds
        // the debug line below.
        if (!pair.context->refuses()) {
            std::uint8_t const newline[] { 0x0A };
            resync = vorn_wired::write_pipe_data(*pair.bridge, *pair.context, vorn_wired::target_of(half), newline);
        }
        if (!resync)
            kLog.debug("could not send the {} half a resync newline: {}", half, vorn_wired::message(resync.error()));

        link = select_and_open(pair, half, budget, options.request_timeout);
        auto read = vorn_smp::read_image_state(*link.client);
        if (read) {
            listing = std::move(*read);
            break;
        }
        // Only a closed link is retried, re-selecting up to kMostSelects attempts in all: attempts
        // 1 and 2 retry, and a third closed link fails.
        if (closed_link(read.error()) && attempt < kMostSelects) {
            kLog.debug("{}: link closed on the first read, selecting again ({})", half, attempt);
            pair.clock().sleep_for(kFirstReadPause);
            // Drops the old pipe and client before the next select opens new ones.
            link = {};
            continue;
        }
        return std::unexpected(
            text::smp_error_with_context(std::move(read).error(), fmt::format("Could not read the {} half's image state", half)));
    }
    log_listing(half, listing, false);

    auto const* primary = slot_entry(listing, 0);
    Bytes const previous_hash = primary != nullptr ? primary->hash : Bytes {};
    // The upload is skipped only when slot 0 already carries the bundle's exact hash and force is
    // off.
    bool const skip = primary != nullptr && same_bytes(primary->hash, *hash) && !options.force;
    auto const* latest = &listing;
    std::vector<vorn_smp::ImageSlot> read_back;

    if (skip) {
        kLog.debug("{}: already carrying this image, not written again", half);
        // Even when skipped, an image that slot 0 has not confirmed still sends the run through
        // finish_halves.
        if (!primary->confirmed) {
            run.to_finish = true;
            kLog.debug("{}: it is carrying that image on a boot nothing has kept", half);
        }
    } else {
        // Refuses a downgrade only when both the half's slot-0 version and the bundle image's
        // header version parse. The tuple comparison is numeric per part, so 1.2.0 against 1.10.0
        // compares (1,2,0) < (1,10,0) and is refused.
        if (!options.force && primary != nullptr) {
            auto const theirs = parse_version(primary->version);
            auto const ours_header = vorn_smp::image_version(image_of(bundle, half));
            if (theirs && ours_header) {
                auto const ours_text = vorn_smp::version_text(*ours_header);
                auto const ours = parse_version(ours_text);
                if (ours
                    && std::tie(ours->major, ours->minor, ours->patch) < std::tie(theirs->major, theirs->minor, theirs->patch))
                    return std::unexpected(tagged(text::EngineErrorVariant::Downgrade, half,
                        text::format_error("The bundle's {} image is v{}, older than the v{}.{}.{} that half carries.", half,
                            ours_text, theirs->major, theirs->minor, theirs->patch)));
            }
        }

        sink.send(progress::TransferStarted { chip_of(half) });
        auto uploaded = vorn_smp::upload_image(*link.client, 2, image_of(bundle, half), [&](vorn_smp::TransferStage const& stage) {
            sink.send(progress::Transfer { chip_of(half),
                TransferStage { static_cast<TransferStage::Kind>(stage.kind), stage.done, stage.total } });
        });
        if (!uploaded) {
            sink.send(progress::TransferFailed { chip_of(half) });
            return std::unexpected(
                text::smp_error_with_context(std::move(uploaded).error(), fmt::format("The {} half's upload failed", half)));
        }

        auto again = vorn_smp::read_image_state(*link.client);
        if (!again)
            return std::unexpected(text::smp_error_with_context(
                std::move(again).error(), fmt::format("Could not read the {} half's image state back", half)));
        read_back = std::move(*again);
        latest = &read_back;
        auto const* spare = slot_entry(read_back, 1);
        // A spare slot that is missing or has no hash after the upload is reported as rejected by
        // the half.
        if (spare == nullptr || spare->hash.empty())
            return std::unexpected(tagged(text::EngineErrorVariant::Rejected, half,
                text::format_error("the {} half rejected the image: bad signature or corrupt file", half)));
        // A spare slot holding some other hash gets a plain error naming both short hashes, with
        // no tag.
        if (!same_bytes(spare->hash, *hash))
            return std::unexpected(text::format_error("The {} half received {} instead of {}.", half,
                vorn_smp::short_hash(spare->hash), vorn_smp::short_hash(*hash)));

        // The mark's own request gets a short time-out: a half that took it often restarts its
        // reply half-way, and the probe below finds out what happened faster than 15 s would.
        // It goes out on the half's client, so its sequence number follows the read-back's and a
        // late reply to an earlier request is told apart from the mark's.
        auto& mark_client = *link.client;
        // The usual timeout is saved here and restored right after the mark, whatever the mark's
        // outcome.
        auto const usual_timeout = mark_client.reply_timeout();
        mark_client.set_reply_timeout(std::min<tlx_core::Duration>(options.request_timeout, kMarkTimeout));
        {
            // This block only builds and logs the frame the mark will produce, with its sequence
            // number and its NLIP size on the wire; the request itself is sent by set_image_state
            // below.
            auto const body = vorn_smp::write_image_state(*hash, false);
            if (body.size() > vorn_smp::kLargestBody) {
                kLog.debug("{}: marking with seq {}, frame not encodable here: {}", half, mark_client.sequence(),
                    vorn_smp::message(vorn_smp::SmpError::payload_too_long(body.size())));
            } else {
                vorn_smp::SmpHeader const header { .op = static_cast<std::uint8_t>(vorn_smp::SmpOp::Write),
                    .length = static_cast<std::uint16_t>(body.size()), .group = vorn_smp::kImageGroup,
                    .sequence = mark_client.sequence(), .id = vorn_smp::kImageStateCommand };
                auto const head = header.encode();
                Bytes packet(head.begin(), head.end());
                packet.insert(packet.end(), body.begin(), body.end());
                auto const lines = vorn_wired::nlip_encode(packet);
                std::size_t wire = 0;
                if (lines)
                    for (auto const& line : *lines)
                        wire += line.size();
                kLog.debug("{}: marking with seq {}: {} bytes of SMP in {} line(s), {} bytes on the wire: {}", half,
                    mark_client.sequence(), packet.size(), lines ? lines->size() : 0, wire, vorn_smp::to_hex(packet));
            }
        }
        auto marked = vorn_smp::set_image_state(mark_client, *hash, false);
        mark_client.set_reply_timeout(usual_timeout);
        if (!marked) {
            auto const& error = marked.error();
            // A CBOR error is taken to mean the mark went through and only its reply could not be
            // parsed, so the run carries on.
            if (error.kind() == vorn_smp::SmpErrorKind::Cbor) {
                kLog.debug("{}: the mark went through and its listing did not fit the board's buffer ({})", half,
                    vorn_smp::message(error));
            } else {
                bool const timed_out = error.kind() == vorn_smp::SmpErrorKind::Timeout;
                auto wrapped = text::smp_error_with_context(std::move(marked).error(),
                    fmt::format("Could not mark the {} half's new image for test", half));
                // Only a timeout leads to the probe; any other error, or a probe that finds no
                // pending copy of the hash, fails the half.
                if (!timed_out || !silent_mark_probe(pair, half, budget, options.request_timeout, *hash))
                    return std::unexpected(std::move(wrapped));
                kLog.debug("{}: the mark landed without its reply; carrying on", half);
            }
        }
        kLog.debug("{}: {} bytes written, spare slot now carries {}", half, image_of(bundle, half).size(),
            vorn_smp::short_hash(*hash));
        run.to_finish = true;
    }

    // The half is restarted whether or not it was written; the link is dropped after the restart.
    TLX_TRY_VOID(restart_halves(pair, link.client.get(), half));
    link = {};

    HalfReading reading;
    reading.previous_hash = previous_hash;
    reading.half = half;
    // The version comes from whichever slot carries the bundle's hash in the latest listing: the
    // read-back after an upload, the first listing otherwise.
    auto const carrying = std::ranges::find_if(*latest, [&](auto const& slot) { return same_bytes(slot.hash, *hash); });
    if (carrying != latest->end())
        reading.version = carrying->version;
    run.readings.push_back(std::move(reading));
    return {};
}

// what is a runtime format string taking the half and then the bridge error's message.
ErrorChain could_not(std::string_view what, Half half, TindralError const& error)
{
    return text::error_from_message(fmt::format(fmt::runtime(what), half, vorn_wired::message(error)));
}

// Ends the write session, waits for each half's answer, compares builds, and then either commits
// each half that is not yet kept or restarts both to let MCUboot revert. Success is Flashed;
// failure after a revert comes from revert_message with the per-half outcomes.
std::expected<UpdateOutcome, ErrorChain> finish_halves(BridgePair const& pair, vorn_wired::UsbStack* usb,
    vorn_smp::Bundle const& bundle, UpdateOptions const& options, ProgressSink& sink, RunState& run)
{
    using vorn_smp::half_return::Written;
    auto& clock = pair.clock();
    if (auto ended = vorn_wired::end_session(*pair.bridge, *pair.context); !ended)
        kLog.debug("could not end the write session before confirming: {}", vorn_wired::message(ended.error()));

    log_step(run.step, "Waiting for both halves to come back on the new firmware");
    log_step(run.step, "Checking both halves came out on the bundle's version");
    phase(sink, UpdatePhase::Kind::Verifying);
    auto const budget = std::chrono::duration_cast<tlx_core::Duration>(options.half_answer_timeout);
    // A zero half_answer_timeout shows no restart wait; wait_half_answer then makes a single
    // attempt per half.
    if (budget != tlx_core::Duration::zero())
        sink.wait(UpdateWait { UpdateWait::Kind::HalvesRestart, std::nullopt });

    auto const start = clock.now();
    std::vector<std::pair<Half, HalfReturn>> answers;
    // Both halves share start, so the budget covers the two waits together: if the right half
    // takes all of it, the left half gets one attempt.
    for (auto half : { Half::Right, Half::Left }) {
        auto const expected = image_hash(bundle, half).value_or(Bytes {});
        answers.emplace_back(half, wait_half_answer(pair, usb, half, expected, start, budget));
    }
    for (auto const& [half, answer] : answers) {
        if (auto const* written = std::get_if<Written>(&answer))
            kLog.debug("{}: running {} and keeping it", half, vorn_smp::short_hash(written->hash));
    }

    for (auto& reading : run.readings) {
        // Every reading's half is among the two answers gathered above, so the dereference always
        // finds an entry.
        auto const& answer = std::ranges::find_if(answers, [&](auto const& entry) { return entry.first == reading.half; })->second;
        std::optional<Bytes> running;
        // Written and Other both supply the running hash when it is non-empty; any other answer
        // leaves it unknown, so compare_half_builds falls back to comparing versions.
        if (auto const* written = std::get_if<Written>(&answer); written && !written->hash.empty())
            running = written->hash;
        if (auto const* other = std::get_if<vorn_smp::half_return::Other>(&answer); other && !other->hash.empty())
            running = other->hash;
        reading.running_hash = running;
    }
    std::vector<std::string> failures;
    for (auto const& [half, answer] : answers) {
        if (!std::holds_alternative<Written>(answer))
            failures.push_back(vorn_smp::describe_image(half, answer));
    }
    if (auto built = compare_half_builds(bundle, run.readings); !built)
        failures.push_back(built.error());

    // Closes any open wait and emits Confirmed only for a successful result; every return below
    // goes through it.
    auto end = [&](std::expected<UpdateOutcome, ErrorChain> result) -> std::expected<UpdateOutcome, ErrorChain> {
        if (sink.waiting)
            sink.wait_over();
        if (result)
            phase(sink, UpdatePhase::Kind::Confirmed);
        return result;
    };

    if (failures.empty()) {
        phase(sink, UpdatePhase::Kind::Confirming);
        if (sink.waiting)
            sink.wait(UpdateWait { UpdateWait::Kind::Confirming, std::nullopt });
        for (auto const& [half, answer] : answers) {
            // Halves whose read answer already reported the image as kept are not sent a commit.
            if (auto const* written = std::get_if<Written>(&answer); written && written->confirmed)
                continue;
            auto const hash = image_hash(bundle, half);
            if (!hash)
                return end(std::unexpected(text::format_error("The bundle's {} image carries no hash", half)));
            if (auto sent = vorn_wired::confirm_image(*pair.bridge, *pair.context, half, ConfirmMode::Commit, *hash); !sent)
                return end(std::unexpected(could_not("Could not tell the {} half to keep the new image: {}", half, sent.error())));
            auto result = poll_confirm_result(pair, half, ConfirmMode::Commit, *hash, ConfirmPoll {});
            if (!result)
                return end(std::unexpected(could_not("Could not read the {} half's answer: {}", half, result.error())));
            std::optional<std::string> bad;
            if (result->target != half)
                bad = fmt::format("The {} half's answer named the other half.", half);
            else if (auto rc = confirm_rc_text(result->rc, half))
                bad = rc;
            else {
                switch (result->status.kind) {
                case vorn_wired::ConfirmStatusKind::Ok:
                case vorn_wired::ConfirmStatusKind::Already:
                    break;
                case vorn_wired::ConfirmStatusKind::Mismatch:
                    bad = fmt::format("The {} half is no longer running the image that was written.", half);
                    break;
                case vorn_wired::ConfirmStatusKind::Unreadable:
                    bad = fmt::format("The {} half could not read the hash of what it is running.", half);
                    break;
                case vorn_wired::ConfirmStatusKind::WriteFail:
                    bad = fmt::format("The {} half could not keep the new image.", half);
                    break;
                case vorn_wired::ConfirmStatusKind::Running:
                    bad = fmt::format("The {} half did not keep the new image.", half);
                    break;
                case vorn_wired::ConfirmStatusKind::Unrecognised:
                    bad = fmt::format("The {} half returned an unknown status ({:#04x}).", half, result->status.raw);
                    break;
                }
            }
            if (bad)
                return end(std::unexpected(text::error_from_message(*bad)));
        }
        // Reached only when every half not already kept answered its commit with Ok or Already.
        return end(UpdateOutcome::Flashed);
    }

    // Revert: restart both halves without confirming, so MCUboot falls back to the previous images.
    if (sink.waiting)
        sink.wait_over();
    phase(sink, UpdatePhase::Kind::Reverting);
    for (auto const& [half, answer] : answers)
        kLog.debug("{}: {}", half, vorn_smp::describe_image(half, answer));
    auto const detail = fmt::format("{}", fmt::join(failures, " "));
    // Both marks are set again before reopening a session, so if the revert stops partway the
    // guard's cleanup restarts both halves.
    pair.context->in_bootloader.fetch_or(vorn_wired::kLeftMark | vorn_wired::kRightMark);

    // Reopens a session and restarts each half, right first, without confirming anything.
    auto restart_both = [&]() -> std::expected<void, ErrorChain> {
        auto session = open_session(pair, options.session_timeout, sink);
        if (!session)
            return std::unexpected(std::move(session).error().context("Could not re-open a session to restart the halves"));
        auto const per_message = vorn_wired::effective_payload_limit(run.status.max_payload);
        for (auto half : { Half::Right, Half::Left }) {
            if (auto selected = vorn_wired::select_half(*pair.bridge, *pair.context, half); !selected)
                return std::unexpected(
                    bridge_failure(selected.error(), fmt::format("Could not point the bridge at the {} half", half)));
            auto link = select_and_open(pair, half, per_message, options.request_timeout);
            TLX_TRY_VOID(restart_halves(pair, link.client.get(), half));
        }
        return {};
    };
    // When the halves cannot be restarted, the error reports which halves failed to confirm,
    // without revert outcomes.
    if (auto restarted = restart_both(); !restarted) {
        kLog.debug("could not reopen a session to revert: {}", restarted.error().text());
        return end(std::unexpected(flash_failed_text(answers, detail)));
    }
    if (auto ended = vorn_wired::end_session(*pair.bridge, *pair.context); !ended)
        kLog.debug("could not end the session after restarting the halves: {}", vorn_wired::message(ended.error()));

    auto const revert_start = clock.now();
    RevertPairs outcomes;
    for (auto half : { Half::Right, Half::Left }) {
        auto const& reading = *std::ranges::find_if(run.readings, [&](auto const& r) { return r.half == half; });
        bool reverted = false;
        // A half with no previous slot-0 hash counts as not reverted without being asked.
        if (!reading.previous_hash.empty()) {
            auto const answer = wait_half_answer(pair, usb, half, reading.previous_hash, revert_start, budget);
            // The bridge reports 32 bytes of hash; a SHA-384 or SHA-512 image's hash is longer.
            auto const* written = std::get_if<Written>(&answer);
            // The bridge's hash is checked as a prefix of the stored hash, so a shorter reported
            // hash can still match.
            reverted = written != nullptr && !written->hash.empty() && starts_with(reading.previous_hash, written->hash);
        }
        outcomes.emplace_back(half, reverted);
    }
    return end(std::unexpected(revert_message(outcomes, detail)));
}

} // namespace

// Opens the session, runs one_half for the right and then the left half, and goes on to
// finish_halves only when something was written or left unconfirmed. UpToDate means neither half
// needed either, though both were still restarted in one_half.
std::expected<UpdateOutcome, ErrorChain> update_halves_over_cable(BridgePair const& pair, vorn_wired::UsbStack* usb,
    vorn_smp::Bundle const& bundle, UpdateOptions const& options, ProgressSink& sink)
{
    RunState run;
    log_step(run.step, "Opening a session on both halves");
    phase(sink, UpdatePhase::Kind::OpeningSession);
    // Set before the session opens, so a failure from here on makes the guard's cleanup restart
    // both halves.
    pair.context->in_bootloader.fetch_or(vorn_wired::kLeftMark | vorn_wired::kRightMark);
    run.status = TLX_TRY(open_session(pair, options.session_timeout, sink));
    kLog.debug("session active: TRRS {} kHz, {} bytes per message, pipe v{}, left {}, right {}", run.status.i2c_khz,
        run.status.max_payload, run.status.proto_version, vorn_wired::describe(run.status.left_state),
        vorn_wired::describe(run.status.right_state));

    for (auto half : { Half::Right, Half::Left }) {
        // The first failing half stops the run; its error is tagged with that half and turned into
        // HalfGone when its SMP link had closed.
        if (auto done = one_half(pair, bundle, options, sink, run, half); !done)
            return std::unexpected(tag_half(half, std::move(done).error()));
    }
    if (!run.to_finish) {
        kLog.debug("neither half needed writing or confirming");
        return UpdateOutcome::UpToDate;
    }
    return finish_halves(pair, usb, bundle, options, sink, run);
}

// --- Leftovers ---------------------------------------------------------------------------------

RestartGuard::~RestartGuard()
{
    // A guard that is still armed runs the cleanup when it goes out of scope.
    if (!m_armed)
        return;
    kLog.debug("the cable run ended early");
    restart_left_in_bootloader(*this);
}

// Restarts whatever the run left in a bootloader, at most once per guard because it disarms first.
// It sets cleanup on the context before sending anything. The right half is reset over SMP only
// when a session is Active with the right half in MCUboot, after waiting up to kPendingLimit for a
// Pending session. The left half has MD released and is reset. Finally the session is ended and
// the bridge target reset; failures along the way are only logged.
void restart_left_in_bootloader(RestartGuard& guard)
{
    if (!guard.armed())
        return;
    guard.disarm();
    auto const& pair = guard.pair();
    auto& bridge = *pair.bridge;
    auto& context = *pair.context;
    auto& clock = pair.clock();
    context.cleanup = true;
    kLog.debug("restarting what the run left in a bootloader");

    if ((context.in_bootloader.load() & vorn_wired::kRightMark) != 0) {
        // The immediately called lambda lets each early return skip just the right-half step, so
        // the left-half step still runs.
        [&] {
            auto const began = clock.now();
            auto status = vorn_wired::read_status(bridge, context);
            while (status && status->state.kind == vorn_wired::SessionStateKind::Pending && clock.now() - began < kPendingLimit) {
                clock.sleep_for(kPollPause);
                status = vorn_wired::read_status(bridge, context);
            }
            if (!status) {
                kLog.debug("restart: no STATUS, the right half is left as it is: {}", vorn_wired::message(status.error()));
                return;
            }
            if (status->state.kind != vorn_wired::SessionStateKind::Active
                || status->right_state.kind != vorn_wired::HalfStateKind::McuBoot) {
                kLog.debug("restart: no session holds the right half in MCUboot ({}, right {})",
                    vorn_wired::debug_text(status->state), vorn_wired::describe(status->right_state));
                return;
            }
            if (auto selected = vorn_wired::select_half(bridge, context, Half::Right); !selected) {
                kLog.debug("restart: could not point the bridge at the right half: {}", vorn_wired::message(selected.error()));
                return;
            }
            std::uint8_t const newline[] { 0x0A };
            if (auto sent = vorn_wired::write_pipe_data(bridge, context, vorn_wired::PipeTarget::Right, newline); !sent)
                kLog.debug("restart: could not send the right half a resync newline: {}", vorn_wired::message(sent.error()));
            auto const per_message = vorn_wired::effective_payload_limit(status->max_payload);
            {
                // A 1 s request timeout keeps cleanup from hanging on a right half that no longer
                // answers.
                auto link = select_and_open(pair, Half::Right, per_message, kRightResetTimeout);
                if (auto reset = vorn_smp::reset_board(*link.client); !reset)
                    kLog.debug("restart: the right half did not take its reset: {}", vorn_smp::message(reset.error()));
                else
                    context.in_bootloader.fetch_and(static_cast<std::uint16_t>(~vorn_wired::kRightMark));
                if (auto selected = vorn_wired::select_half(bridge, context, Half::Left); !selected)
                    kLog.debug("restart: could not point the bridge back at the left half: {}",
                        vorn_wired::message(selected.error()));
            }
        }();
    }

    if ((context.in_bootloader.load() & vorn_wired::kLeftMark) != 0) {
        if (auto released = vorn_wired::release_md(bridge, context); !released)
            kLog.debug("restart: could not release MD: {}", vorn_wired::message(released.error()));
        if (auto reset = vorn_wired::reset_target(bridge, context, Half::Left); !reset)
            kLog.debug("restart: could not reset the left half: {}", vorn_wired::message(reset.error()));
        else
            context.in_bootloader.fetch_and(static_cast<std::uint16_t>(~vorn_wired::kLeftMark));
    }
    if (auto ended = vorn_wired::end_session(bridge, context); !ended)
        kLog.debug("restart: could not end the session: {}", vorn_wired::message(ended.error()));
    if (auto reset = vorn_wired::reset_target(bridge, context, std::nullopt); !reset)
        kLog.debug("restart: the bootloader went down with the reset: {}", vorn_wired::message(reset.error()));
}

// --- The run -----------------------------------------------------------------------------------

std::string kept_but_not_restarted() { return "The update was kept, but the keyboard did not restart."; }

// Logs the failure the run stopped on and replaces it with a Cancelled error carrying no half.
ErrorChain cancelled_after_end(ErrorChain const& failure)
{
    kLog.debug("cancelled; the run stopped on: {}", failure.text());
    return tagged(text::EngineErrorVariant::Cancelled, std::nullopt, text::error_from_message("The update was cancelled."));
}

// Asks the bridge for its version. Failing that, it reads bcdDevice from the bridge's USB
// descriptor: the top two nibbles give the major as two decimal digits, then one nibble each for
// minor and patch. Example: 0x1234 gives major 10*1+2 = 12, minor 3, patch 4, so "12.3.4".
std::string describe_bridge(BridgePair const& pair, vorn_wired::UsbStack& usb)
{
    auto reply = vorn_wired::vendor_in(*pair.bridge, *pair.context, vorn_wired::kVersion, vorn_wired::kVersionSize);
    auto version = reply ? vorn_wired::decode_version(*reply)
                         : std::expected<vorn_wired::BridgeVersion, TindralError>(std::unexpected(reply.error()));
    if (version)
        return vorn_wired::version_line(*version);
    kLog.debug("tindral did not say which it is: {}", vorn_wired::message(version.error()));
    auto listed = usb.list();
    if (!listed)
        return "unknown";
    for (auto const& entry : *listed) {
        if (entry.vid != vorn_wired::kBridgeVendorId || entry.pid != vorn_wired::kBridgeProductId)
            continue;
        auto const bcd = entry.bcd_device;
        auto const major = 10 * ((bcd >> 12) & 0xF) + ((bcd >> 8) & 0xF);
        return fmt::format("{}.{}.{} (from its descriptor; no commit reported)", major, (bcd >> 4) & 0xF, bcd & 0xF);
    }
    return "unknown";
}

namespace {

// A failed listing counts as no keyboard.
bool keyboard_listed(vorn_wired::UsbStack& usb)
{
    auto listed = usb.list();
    if (!listed) {
        kProbeLog.debug("could not look at what is plugged in: {}", vorn_wired::transfer_failure_text(listed.error()));
        return false;
    }
    return std::ranges::any_of(*listed, [](auto const& entry) {
        return entry.vid == vorn_core::device::kBrivaneVendorId && entry.pid == kKeyboardProductId;
    });
}

// Tries to open the bridge once before showing any wait, then every kBridgePause until
// bootloader_timeout. Access-denied opens are retried until an unbroken run of them lasts
// kRefusalLimit or the deadline passes; a missing bridge between two refusals ends the run. Any
// other open error fails at once, and cancel is checked before each retry.
std::expected<std::shared_ptr<Bridge>, ErrorChain> wait_for_bridge(CableBackends const& backends,
    UpdateOptions const& options, ProgressSink& sink)
{
    auto& clock = *backends.clock;
    auto const wait = std::chrono::duration_cast<tlx_core::Duration>(options.bootloader_timeout);
    auto const deadline = clock.now() + wait;
    auto no_bootloader = [&] {
        return tagged(text::EngineErrorVariant::NoBootloader, std::nullopt,
            text::format_error("No bootloader appeared in {} seconds.", whole_s(wait)));
    };
    auto no_permission = [&](TindralError const& error) {
        return tagged(text::EngineErrorVariant::AccessDenied, std::nullopt,
            text::format_error("No permission to open the Brivane bootloader ({}).", error.text));
    };
    auto found = [](std::shared_ptr<Bridge> bridge) {
        kLog.debug("found the Brivane bootloader over USB");
        return bridge;
    };

    // The start of the current run of refusals; a missing bridge between two refusals ends it.
    bool refusing = false;
    tlx_core::Instant refusals {};
    auto opened = open_bridge(*backends.usb, clock);
    if (opened)
        return found(std::move(*opened));
    if (opened.error().kind == TindralErrorKind::AccessDenied) {
        kLog.debug("the bootloader refused to open ({}), trying again", opened.error().text);
        refusing = true;
        refusals = clock.now();
    } else if (opened.error().kind != TindralErrorKind::NoBootloader) {
        return std::unexpected(bridge_failure(opened.error(), "Could not open the Brivane bootloader"));
    }
    sink.wait(UpdateWait { UpdateWait::Kind::Bootloader, std::nullopt });
    while (true) {
        if (options.cancel && options.cancel->load()) {
            sink.wait_over();
            return std::unexpected(tagged(text::EngineErrorVariant::Cancelled, std::nullopt,
                text::error_from_message("The update was cancelled.")));
        }
        opened = open_bridge(*backends.usb, clock);
        if (opened) {
            sink.wait_over();
            return found(std::move(*opened));
        }
        auto const& error = opened.error();
        if (error.kind == TindralErrorKind::NoBootloader) {
            if (clock.now() >= deadline) {
                sink.wait_over();
                return std::unexpected(no_bootloader());
            }
            clock.sleep_for(kBridgePause);
            refusing = false;
        } else if (error.kind == TindralErrorKind::AccessDenied) {
            if (!refusing) {
                refusing = true;
                refusals = clock.now();
            }
            if (clock.now() - refusals >= kRefusalLimit || clock.now() >= deadline) {
                sink.wait_over();
                return std::unexpected(no_permission(error));
            }
            kLog.debug("the bootloader refused to open ({}), trying again", error.text);
            clock.sleep_for(kBridgePause);
        } else {
            sink.wait_over();
            return std::unexpected(bridge_failure(error, "Could not open the Brivane bootloader"));
        }
    }
}

// Polls every kKeyboardPause until the keyboard is back, using backends.keyboard_back when set and
// the USB listing otherwise. A timeout or cancel both return NotBackOnUsb with the
// kept-but-not-restarted text.
std::expected<void, ErrorChain> wait_for_keyboard(CableBackends const& backends, UpdateOptions const& options,
    ProgressSink& sink)
{
    auto& clock = *backends.clock;
    phase(sink, UpdatePhase::Kind::WaitingForKeyboard);
    sink.wait(UpdateWait { UpdateWait::Kind::KeyboardRestart, std::nullopt });
    auto const deadline = clock.now() + std::chrono::duration_cast<tlx_core::Duration>(options.keyboard_back_timeout);
    while (true) {
        bool const back = backends.keyboard_back ? backends.keyboard_back() : keyboard_listed(*backends.usb);
        if (back) {
            sink.wait_over();
            return {};
        }
        if (!backends.keyboard_back)
            kLog.debug("no keyboard on USB yet");
        // The exit waits 15 s for a cancelled run; a keyboard that stays away must not hold it.
        // Both halves were kept by now, so a cancel here still says so rather than "cancelled".
        bool const stop = options.cancel && options.cancel->load();
        if (clock.now() >= deadline || stop) {
            sink.wait_over();
            return std::unexpected(tagged(text::EngineErrorVariant::NotBackOnUsb, std::nullopt,
                text::error_from_message(kept_but_not_restarted())));
        }
        clock.sleep_for(kKeyboardPause);
    }
}

} // namespace

// The keyboard is back only when a board of the wireless model with no bootloader is listed, its
// HID link opens, a probe succeeds, and both halves' battery readings are not silent. A failed
// listing is treated as empty.
bool keyboard_back_on_usb(vorn_core::device::UsbBackend& usb, vorn_core::hid::HidBackend& hid, tlx_core::Clock& clock)
{
    namespace device = vorn_core::device;
    auto boards = device::list_usb_boards(usb);
    if (!boards) {
        kProbeLog.debug("could not look at what is plugged in: {}", boards.error());
        boards.emplace();
    }
    auto const board = std::ranges::find_if(*boards, [](device::UsbBoard const& entry) {
        return entry.model == static_cast<std::uint8_t>(device::KeyboardModel::WirelessCorvane) && entry.boot == device::kNoBootloader;
    });
    if (board == boards->end()) {
        kLog.debug("no keyboard on USB yet");
        return false;
    }
    auto link = vorn_core::hid::open_usb_hid_link(hid, board->vid, board->pid);
    if (!link) {
        kLog.debug("the keyboard is back but has not answered yet");
        return false;
    }
    auto snapshot = probe::probe_keyboard(*link, clock, std::nullopt, {});
    link->stop();
    if (!snapshot) {
        kLog.debug("the keyboard is back but has not answered yet");
        return false;
    }
    auto const left = probe::battery_reading(snapshot->status, Half::Left);
    auto const right = probe::battery_reading(snapshot->status, Half::Right);
    if (left.silent() || right.silent()) {
        std::vector<std::string_view> silent;
        if (left.silent())
            silent.push_back(tlx_core::half_text(Half::Left));
        if (right.silent())
            silent.push_back(tlx_core::half_text(Half::Right));
        kLog.debug("nothing from the {} half yet", fmt::join(silent, " or the "));
        return false;
    }
    kLog.debug("both halves answered: left {}, right {}", probe::debug_text(left), probe::debug_text(right));
    return true;
}

// Order: find the bridge, create the shared context and guard, update both halves, then end the
// session and reset the bridge. With stop_after_failure set, a failure disarms the guard and
// leaves the halves as they are. Otherwise cleanup runs before the cancel check, so a cancelled
// run is still restarted. stay_in_bootloader returns before any reset. An UpToDate result skips
// waiting for the keyboard, and the RunOutcome flag is true only for UpToDate.
RunResult run_cable_update(CableBackends const& backends, vorn_smp::Bundle const& bundle, UpdateOptions const& options,
    std::function<void(UpdateProgress const&)> progress)
{
    ProgressSink sink { std::move(progress) };
    phase(sink, UpdatePhase::Kind::Connecting);
    auto bridge = wait_for_bridge(backends, options, sink);
    if (!bridge)
        return std::unexpected(std::move(bridge).error());

    auto context = std::make_shared<RunContext>();
    context->cancel = options.cancel;
    BridgePair const pair { std::move(*bridge), context };
    RestartGuard guard(pair);

    // Asks the bridge for its version only when debug logging is enabled.
    if (tlx_core::log::max_level() >= static_cast<std::uint8_t>(tlx_core::log::Level::Debug))
        kLog.debug("tindral {}", describe_bridge(pair, *backends.usb));

    auto halves = update_halves_over_cable(pair, backends.usb.get(), bundle, options, sink);
    if (!halves) {
        if (options.stop_after_failure) {
            guard.disarm();
            sink.send(progress::HaltedAfterFailure {});
            return std::unexpected(std::move(halves).error());
        }
        restart_left_in_bootloader(guard);
        if (options.cancel && options.cancel->load())
            return std::unexpected(cancelled_after_end(halves.error()));
        return std::unexpected(std::move(halves).error());
    }

    guard.disarm();
    if (auto ended = vorn_wired::end_session(*pair.bridge, *pair.context); !ended)
        kLog.debug("could not end the session: {}", vorn_wired::message(ended.error()));
    if (options.stay_in_bootloader) {
        sink.send(progress::HaltedBeforeReset {});
        return RunOutcome { *halves == UpdateOutcome::UpToDate };
    }
    if (auto reset = vorn_wired::reset_target(*pair.bridge, *pair.context, std::nullopt); !reset)
        kLog.debug("the bootloader went down with the reset: {}", vorn_wired::message(reset.error()));
    if (*halves == UpdateOutcome::UpToDate)
        return RunOutcome { true };
    TLX_TRY_VOID(wait_for_keyboard(backends, options, sink));
    return RunOutcome { false };
}

// Captures the backends by value, so each call of the returned function runs a complete cable
// update with them.
std::function<RunResult(vorn_smp::Bundle const&, UpdateOptions const&, std::function<void(UpdateProgress const&)>)>
cable_run(CableBackends backends)
{
    return [backends = std::move(backends)](vorn_smp::Bundle const& bundle, UpdateOptions const& options,
               std::function<void(UpdateProgress const&)> progress) {
        return run_cable_update(backends, bundle, options, std::move(progress));
    };
}

} // namespace vorn_update::wired
