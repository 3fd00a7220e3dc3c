// The Bluetooth update of both halves: read, gate on the batteries, plan, declare, and write the
// halves right first; then verify what came back, and confirm it or restart the halves back.
#include <vorn_update/ble.hpp>

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <vorn_ble/dfu/board_choice.hpp>
#include <vorn_smp/session.hpp>

#include "ble_internal.hpp"

namespace vorn_update::ble {

namespace {

using PhaseKind = tlx_core::update::UpdatePhase::Kind;
using WaitKind = tlx_core::update::UpdateWait::Kind;
using text::EngineErrorKind;
using text::EngineErrorVariant;
using vorn_smp::NextStep;

/// Below this charge, off the charger, neither half is written over the air.
constexpr std::uint8_t kLowestCharge = 30;
/// How often the wait for the right half says it still waits.
constexpr auto kProgressLineEvery = std::chrono::seconds(15);
/// Replies in a row naming another right image before the wait counts the image as rejected.
constexpr int kRejectedAfter = 3;
// Connect-and-confirm tries per half in verify_and_confirm, separated by retry_pause after the
// first.
constexpr int kConfirmAttempts = 3;

// Wraps an error with an optional engine error kind and optional half, already as unexpected, so
// callers can return it directly.
std::unexpected<ErrorChain> tagged(ErrorChain error, std::optional<EngineErrorKind> kind, std::optional<Half> half)
{
    return std::unexpected(text::error_from_tagged({ std::move(kind), half, std::move(error) }));
}

// SMP failures get the given context text and the half but never an error kind.
std::unexpected<ErrorChain> tagged(vorn_smp::SmpError error, std::string context, Half half)
{
    return tagged(text::smp_error_with_context(std::move(error), std::move(context)), std::nullopt, half);
}

std::string_view capitalised(Half half)
{
    return tlx_core::half_variant(half);
}

// Gives empty bytes when no slot is active; the result becomes the hash a reverting half is
// expected to come back on.
vorn_smp::Bytes active_hash(std::vector<vorn_smp::ImageSlot> const& slots)
{
    auto const active = std::ranges::find_if(slots, [](auto const& slot) { return slot.active; });
    return active == slots.end() ? vorn_smp::Bytes {} : active->hash;
}

std::string version_or_none(std::string const& version)
{
    return version.empty() ? "(no version)" : version;
}

// Slots follow the board's battery order, main at 0, left at 1, right at 2; an empty slot means
// the level is unknown.
struct Levels {
    std::array<std::optional<std::uint8_t>, 3> parts {}; // main, left, right
};

/// The chosen board's battery levels; none of them when the board cannot be listed.
Levels battery_levels(BleAccess const& access, std::optional<std::string> const& board)
{
    auto backend = access.backend();
    auto boards = backend->list_boards();
    if (!boards) {
        kLog.debug("could not read the battery levels: {}", vorn_ble::dfu::client::ble_error_text(boards.error()));
        return {};
    }
    auto chosen = vorn_ble::dfu::client::find_board_for_update(*boards, board);
    if (!chosen) {
        kLog.debug("could not read the battery levels: {}", vorn_smp::message(chosen.error()));
        return {};
    }
    backend->stop_watcher();
    Levels levels;
    // Only levels reported as Percent are copied; every other state stays empty and so never
    // counts as low.
    for (std::size_t part = 0; part < levels.parts.size(); ++part) {
        auto const& level = chosen->battery[part];
        if (level.state == vorn_ble::LevelState::Percent)
            levels.parts[part] = level.value;
    }
    return levels;
}

// True only when a USB listing callback exists, succeeds, and contains a board of the wireless
// model; a missing callback or a failed listing both count as off the charger.
bool on_charger(BleAccess const& access)
{
    if (!access.usb_boards)
        return false;
    auto boards = access.usb_boards();
    if (!boards)
        return false;
    auto const wireless = static_cast<std::uint8_t>(tlx_core::device::KeyboardModel::WirelessCorvane);
    return std::ranges::any_of(*boards, [&](auto const& board) { return board.model == wireless; });
}

std::string level_text(std::optional<std::uint8_t> level)
{
    return level ? fmt::format("{}%", *level) : "unknown";
}

// Shows the active slot's version and what the run will do; for example Unconfirmed with active
// version "1.2" gives "1.2 · running this image, not confirmed — will be kept".
std::string plan_line(InstallState state, std::vector<vorn_smp::ImageSlot> const& slots)
{
    auto const active = std::ranges::find_if(slots, [](auto const& slot) { return slot.active; });
    auto const running = active == slots.end() ? std::string("(nothing active)") : version_or_none(active->version);
    switch (state) {
    case InstallState::Installed:
        return fmt::format("{} · already running this image", running);
    case InstallState::Unconfirmed:
        return fmt::format("{} · running this image, not confirmed — will be kept", running);
    case InstallState::Needed:
        break;
    }
    return fmt::format("{} · will be updated", running);
}

// Each text completes the log sentence "the board says {} next"; Unlisted shows the raw step
// number.
std::string next_step_text(NextStep const& next)
{
    switch (next.kind) {
    case NextStep::Kind::NoneDeclared:
        return "no update is declared";
    case NextStep::Kind::Right:
        return "the right half is";
    case NextStep::Kind::Left:
        return "the left half is";
    case NextStep::Kind::Nothing:
        return "there is nothing";
    case NextStep::Kind::Unlisted:
        break;
    }
    return fmt::format("a step this vorn does not know ({}) is", next.number);
}

// The context text always names the left half, since declarations go through the left half's
// session, while the tag carries the half the caller is working on.
std::expected<vorn_smp::DeclareReply, ErrorChain> declare_on(vorn_smp::SmpClient& client,
    vorn_smp::UpdateDeclaration const& declaration, Half half)
{
    auto reply = vorn_smp::declare_update(client, declaration);
    if (!reply)
        return tagged(std::move(reply.error()), "Could not declare the update to the left half", half);
    return std::move(*reply);
}

/// Polls the left half's session until it says the right half is back on the written image.
std::expected<void, ErrorChain> wait_for_right(BleAccess const& access, BleUpdateContext& context,
    vorn_smp::UpdateDeclaration const& declaration, std::span<std::uint8_t const> right_hash)
{
    auto& clock = *access.clock;
    auto const& options = context.options;
    context.sink.send(phase(PhaseKind::WaitingForRight));
    context.sink.wait(wait_note(WaitKind::RightRestart));

    auto fail = [&](ErrorChain error) {
        context.sink.wait_over();
        return std::unexpected(std::move(error));
    };
    auto right_tagged = [](ErrorChain error) { return text::error_from_tagged({ std::nullopt, Half::Right, std::move(error) }); };

    // The settle pause runs once, before the first connect; later polls are spaced by retry_pause.
    clock.sleep_for(options.restart_settle);
    auto left = connect_smp(access, context.board, options, Half::Left);
    if (!left)
        return fail(right_tagged(std::move(left.error())));
    auto const start = clock.now();
    auto last_line = start;
    bool rseen_ever = false;
    int mismatches = 0;
    while (true) {
        // Re-sending the same declaration works as a poll: each reply's next step, rseen and rtag
        // report the right half's state.
        auto reply = vorn_smp::declare_update(*left, declaration);
        // A failed reply reconnects and keeps polling; only a failed reconnect ends the wait
        // early.
        if (!reply) {
            kLog.debug("the left stopped answering while waiting on the right: {}", reply.error());
            left = connect_smp(access, context.board, options, Half::Left);
            if (!left)
                return fail(right_tagged(std::move(left.error())));
        } else if (reply->next.kind == NextStep::Kind::Left || reply->next.kind == NextStep::Kind::Nothing) {
            kLog.debug("right: back after {} s, confirmed: {}", whole_seconds(clock.now() - start), reply->rdone);
            left = std::unexpected(text::error_from_message("dropped"));
            context.sink.wait_over();
            return {};
        } else {
            // Stays true once any reply saw the right half; it picks the timeout message below.
            rseen_ever = rseen_ever || reply->rseen;
            auto const& tag = reply->rtag;
            // An absent tag is never a mismatch; a present one mismatches when it is longer than
            // 32 bytes or than the expected hash, or differs from the hash's prefix of its own
            // length, so a 32-byte tag equal to the first 32 bytes of right_hash matches.
            auto const mismatch = tag
                && (tag->size() > 32 || tag->size() > right_hash.size()
                    || !std::equal(tag->begin(), tag->end(), right_hash.begin()));
            // Any matching or tagless reply resets the count, so only three mismatches in a row
            // reject the image.
            mismatches = mismatch ? mismatches + 1 : 0;
            if (mismatches >= kRejectedAfter) {
                kLog.debug("right: back after {} s on its old image — the bootloader rejected the written one",
                    whole_seconds(clock.now() - start));
                return fail(text::right_rejected_image());
            }
        }
        auto const waited = clock.now() - start;
        // On timeout the cause is chosen in order: any pending mismatch means rejection, else a
        // right half seen means it never switched images, else it never came back.
        if (waited >= options.half_back_timeout) {
            auto const limit = options.half_back_timeout.count();
            if (mismatches > 0)
                return fail(text::right_rejected_image());
            if (rseen_ever)
                return fail(right_tagged(text::format_error("The right half did not switch to the new image within {} s.", limit)));
            return fail(right_tagged(text::format_error("The right half did not come back within {} s of its restart.", limit)));
        }
        // Logs at most once per 15 s while waiting.
        if (clock.now() - last_line >= kProgressLineEvery) {
            kLog.debug("right: not back yet after {} s of {}", whole_seconds(waited), options.half_back_timeout.count());
            last_line = clock.now();
        }
        clock.sleep_for(options.retry_pause);
    }
}

} // namespace

// Reads both halves, checks the batteries, plans right then left, declares the update through the
// left half, writes and restarts each needed half, then hands over to verify_and_confirm. session
// is filled in as steps succeed, so the caller can close it even after a failure.
RunResult run_bluetooth_update(BleAccess const& access, BleUpdateContext& context, vorn_smp::Bundle const& bundle,
    DeclaredSession& session)
{
    auto& sink = context.sink;
    auto& clock = *access.clock;
    auto const& options = context.options;

    // Reading what is installed.
    kLog.debug("reading what is installed");
    sink.send(phase(PhaseKind::Connecting));
    auto left_slots = read_half_image_state(access, context, Half::Left, false);
    if (!left_slots)
        return tagged(std::move(left_slots.error()), std::nullopt, Half::Left);
    sink.send(phase(PhaseKind::Reading));

    // Read after the left half answered, so a board that cannot be reached fails above rather than
    // at the battery check.
    auto const levels = battery_levels(access, context.board);
    auto const charging = on_charger(access);
    kLog.debug("charge {}", fmt::format("left {} · right {}{}", level_text(levels.parts[1]), level_text(levels.parts[2]),
                                charging ? " · on the charger" : ""));
    // All three parts are checked, main included; unknown levels never block. For example, left at
    // 80% and right at 25% off the charger refuses the run.
    auto const low = std::ranges::any_of(levels.parts, [](auto level) { return level && *level < kLowestCharge; });
    if (!charging && low) {
        return tagged(text::format_error("Batteries too low to update over Bluetooth. Charge both halves to at least {}%.", kLowestCharge),
            EngineErrorVariant::LowBattery, std::nullopt);
    }

    auto right_slots = read_half_image_state(access, context, Half::Right, false);
    if (!right_slots)
        return std::unexpected(text::radio_link_down(std::move(right_slots.error())));

    // The plan: right first; the states as read are kept beside it.
    auto const true_left = install_state(*left_slots, bundle.left);
    auto const true_right = install_state(*right_slots, bundle.right);
    // Right always comes first; with force both entries become Needed, while true_left and
    // true_right keep the states as read for deciding marking and confirming.
    std::array<std::pair<Half, InstallState>, 2> const plan { {
        { Half::Right, options.force ? InstallState::Needed : true_right },
        { Half::Left, options.force ? InstallState::Needed : true_left },
    } };
    auto true_state = [&](Half half) { return half == Half::Left ? true_left : true_right; };
    auto slots_of = [&](Half half) -> std::vector<vorn_smp::ImageSlot> const& { return half == Half::Left ? *left_slots : *right_slots; };
    for (auto const& [half, state] : plan)
        kLog.debug("{:<5}  {}", tlx_core::half_text(half), plan_line(state, slots_of(half)));

    // Only when both planned states are Installed, which force rules out, does the run end up to
    // date with nothing written.
    if (std::ranges::all_of(plan, [](auto const& entry) { return entry.second == InstallState::Installed; }))
        return RunOutcome { .up_to_date = true };
    // Logged only when some half will really change image, not when force merely rewrites a half
    // already running this image.
    if (std::ranges::any_of(plan, [&](auto const& entry) { return entry.second == InstallState::Needed && true_state(entry.first) != InstallState::Installed; })) {
        kLog.debug("the keyboard cannot be typed on while this runs; each half shows its own progress on its status LEDs — green "
                   "blinking fast while its image is written, green solid while it restarts and waits to be confirmed, then back to "
                   "normal; red solid means that half's update was refused or aborted, red blinking slowly means the two halves are "
                   "on different builds until this finishes; nothing is kept until it has proved itself, so a keyboard interrupted "
                   "half-way gets its old firmware back on the next power cycle");
    }

    // Declaring.
    sink.send(phase(PhaseKind::Declaring));
    auto const left_identity = vorn_smp::image_identity(bundle.left);
    if (!left_identity)
        return std::unexpected(text::format_error("The bundle's {} image carries no hash to declare it by", Half::Left));
    auto const right_identity = vorn_smp::image_identity(bundle.right);
    if (!right_identity)
        return std::unexpected(text::format_error("The bundle's {} image carries no hash to declare it by", Half::Right));
    // The same declaration is sent again before each write and on every poll while waiting for the
    // right half.
    vorn_smp::UpdateDeclaration const declaration { left_identity->hash, left_identity->sha, right_identity->hash,
        right_identity->sha, bundle.name, options.force };

    vorn_smp::DeclareReply declared;
    {
        auto left = connect_with_note(access, context, Half::Left);
        if (!left)
            return tagged(std::move(left.error()), std::nullopt, Half::Left);
        auto reply = declare_on(*left, declaration, Half::Left);
        if (!reply)
            return std::unexpected(std::move(reply.error()));
        declared = std::move(*reply);
        // Recorded right after the first declaration, so the session can be closed even when a
        // later step fails.
        session.declared = 1;
        session.id = declared.id;
    }
    kLog.debug("declared {} to the keyboard (session {}); the board says {} next", version_or_none(bundle.name), declared.id,
        next_step_text(declared.next));
    if (options.force)
        kLog.debug("asking for both halves to be written again, in the same order");
    if (!declared.rseen)
        kLog.debug("the board cannot read the right half's image state at all");
    if (!declared.guard)
        kLog.debug("this board is not enforcing declared updates: a development build");
    if (!options.force) {
        // The expected first step is Right if the right needs writing, else Left, else Nothing; a
        // disagreement is only warned about and the run keeps its own plan.
        auto const first = plan[0].second == InstallState::Needed ? NextStep::Kind::Right
            : plan[1].second == InstallState::Needed              ? NextStep::Kind::Left
                                                                  : NextStep::Kind::Nothing;
        if (declared.next.kind != first) {
            auto const name = first == NextStep::Kind::Right ? "the right half" : first == NextStep::Kind::Left ? "the left half" : "nothing";
            kLog.warn("this run planned {} first; the board says otherwise.", name);
        }
    }

    // Writing, right first.
    for (auto const& [half, state] : plan) {
        if (state != InstallState::Needed)
            continue;
        auto const& image = bundle.image(half);
        auto const hash = vorn_smp::parse_mcuboot_header(image);
        if (!hash)
            return tagged(text::format_error("The bundle's {} image carries no hash to mark it by", half), std::nullopt, half);
        // Before the left is written, and only when this run restarted the right, the run waits
        // until the left's session reports the right back.
        if (half == Half::Left && session.right_restarted) {
            auto back = wait_for_right(access, context, declaration, right_identity->hash);
            if (!back)
                return tagged(std::move(back.error()), std::nullopt, Half::Left);
        }
        sink.send(phase(PhaseKind::Writing, half));
        kLog.debug("{} half — upload ({} KiB)", capitalised(half), image.size() / 1024);
        // Only the left write pauses before connecting.
        if (half == Half::Left)
            clock.sleep_for(options.reconnect_pause);

        // Every write declares through the left half first; for the right half that connection is
        // then dropped and a fresh one opened to the right half for the upload.
        auto client = connect_with_note(access, context, Half::Left);
        if (!client)
            return tagged(std::move(client.error()), std::nullopt, half);
        auto reply = declare_on(*client, declaration, half);
        if (!reply)
            return std::unexpected(std::move(reply.error()));
        if (half == Half::Right) {
            client = std::unexpected(text::error_from_message("dropped"));
            client = connect_with_note(access, context, Half::Right);
            if (!client)
                return tagged(std::move(client.error()), std::nullopt, Half::Right);
        }
        // The session id follows the latest declaration reply.
        session.declared = 1;
        session.id = reply->id;

        auto const chip = chip_of(half);
        sink.send(progress::TransferStarted { chip });
        auto uploaded = vorn_smp::upload_image(*client, 0, image, emit_half_progress_upload(sink, half));
        if (!uploaded) {
            sink.send(progress::TransferFailed { chip });
            return tagged(std::move(uploaded.error()), fmt::format("The {} half's upload failed", half), half);
        }
        kLog.debug("{} bytes written into the {} half's spare slot", image.size(), half);
        sink.send(phase(PhaseKind::Restarting, half));

        // A half forced onto the image it already runs is not marked for test, only restarted; the
        // state as read decides this, not the plan.
        auto const marked = true_state(half) != InstallState::Installed;
        if (marked) {
            auto state_set = vorn_smp::set_image_state(*client, *hash, false);
            if (!state_set)
                return tagged(std::move(state_set.error()), fmt::format("Could not mark the {} half's new image for test", half), half);
            kLog.debug("marked {} for test on the {} half", vorn_smp::short_hash(*hash), half);
        } else {
            kLog.debug("{} already runs this exact image — nothing to swap, restarting it as it is", capitalised(half));
        }
        auto restarted = vorn_smp::reset_board(*client);
        if (!restarted)
            return tagged(std::move(restarted.error()), fmt::format("Could not restart the {} half", half), half);
        if (marked)
            kLog.debug("restarting the {} half", half);
        (half == Half::Left ? session.left_restarted : session.right_restarted) = true;
    }

    // The previous hashes are the active images as read at the start, the ones a reverting half
    // must come back on.
    return verify_and_confirm(access, context,
        VerifyInput { bundle, true_left, true_right, active_hash(*left_slots), active_hash(*right_slots), session });
}

// Waits for each restarted half, left first, and gathers a note when the halves are on different
// builds. With no problems it confirms the halves that changed, right first, and closes the
// session. Otherwise it restarts each half that has an outcome, without confirming it, waits for
// its old image, and returns an error describing the revert.
RunResult verify_and_confirm(BleAccess const& access, BleUpdateContext& context, VerifyInput input)
{
    auto& sink = context.sink;
    auto& clock = *access.clock;
    auto const& bundle = input.bundle;
    auto previous = [&](Half half) -> vorn_smp::Bytes const& { return half == Half::Left ? input.previous_left : input.previous_right; };
    auto true_state = [&](Half half) { return half == Half::Left ? input.true_left : input.true_right; };
    auto header_hash = [&](Half half) { return vorn_smp::parse_mcuboot_header(bundle.image(half)); };

    std::vector<Half> restarted;
    if (input.session.left_restarted)
        restarted.push_back(Half::Left);
    if (input.session.right_restarted)
        restarted.push_back(Half::Right);

    // Verifying.
    sink.send(phase(PhaseKind::Verifying));
    // Indexed by the half's numeric value, left at 0 and right at 1 to match this initialiser; a
    // half not restarted keeps the image read at the start.
    std::array<vorn_smp::Bytes, 2> current { input.previous_left, input.previous_right };
    HalfOutcomes outcomes;
    for (auto half : restarted) {
        sink.wait(wait_note(WaitKind::HalvesRestart));
        // A bundle image without a header hash is waited for with empty bytes as the expected
        // hash.
        auto const expected = header_hash(half).value_or(vorn_smp::Bytes {});
        auto outcome = wait_half_back(access, context, half, expected);
        // Written and Other outcomes carry the hash the half came back on; any other outcome
        // leaves the previous hash in place.
        if (auto const* written = std::get_if<vorn_smp::half_return::Written>(&outcome))
            current[static_cast<std::size_t>(half)] = written->hash;
        else if (auto const* other = std::get_if<vorn_smp::half_return::Other>(&outcome))
            current[static_cast<std::size_t>(half)] = other->hash;
        outcomes.emplace_back(half, std::move(outcome));
    }

    std::array<text::ReportedImage, 2> const reported { { { Half::Left, current[0] }, { Half::Right, current[1] } } };
    std::span<text::ReportedImage const> entries(reported);
    std::vector<std::string> notes;
    // Collects notes until describe_active_image returns none.
    while (auto note = text::describe_active_image(entries, bundle))
        notes.push_back(std::move(*note));
    std::optional<std::string> extra;
    if (!notes.empty())
        extra = fmt::format("The halves are on different builds: {}; the bundle is {}.", text::join_strings(notes, ", "),
            version_or_none(bundle.name));

    auto outcome_of = [&](Half half) -> vorn_smp::HalfReturn const* {
        auto const found = std::ranges::find_if(outcomes, [&](auto const& entry) { return entry.first == half; });
        return found == outcomes.end() ? nullptr : &found->second;
    };

    // extra, the mixed-build note, is passed along so collect_problems can count it as a problem.
    auto const problems = collect_problems(outcomes, extra);
    if (!problems) {
        // Confirming, right first.
        std::vector<Half> to_confirm;
        // Halves already Installed as read are skipped, even when forced.
        for (auto half : { Half::Right, Half::Left }) {
            if (true_state(half) != InstallState::Installed)
                to_confirm.push_back(half);
        }
        if (!to_confirm.empty()) {
            sink.send(phase(PhaseKind::Confirming));
            sink.wait(wait_note(WaitKind::Confirming));
        }
        for (auto half : to_confirm) {
            // A half whose wait already reported it Written and confirmed needs no confirm call.
            if (auto const* outcome = outcome_of(half)) {
                if (auto const* written = std::get_if<vorn_smp::half_return::Written>(outcome); written && written->confirmed)
                    continue;
            }
            auto const hash = header_hash(half);
            if (!hash)
                return tagged(text::format_error("The bundle's {} image carries no hash", half), std::nullopt, half);
            std::optional<ErrorChain> last;
            // Each try reconnects; last holds the latest failure and is cleared on success. So if
            // try 1 fails and try 2 succeeds the half counts as confirmed, while three failures
            // report the third error.
            for (int attempt = 1; attempt <= kConfirmAttempts; ++attempt) {
                if (attempt > 1)
                    clock.sleep_for(context.options.retry_pause);
                auto client = connect_smp(access, context.board, context.options, half);
                if (client) {
                    auto confirmed = vorn_smp::set_image_state(*client, *hash, true);
                    if (confirmed) {
                        last.reset();
                        break;
                    }
                    last = text::error_from_smp(std::move(confirmed.error()));
                } else {
                    last = std::move(client.error());
                }
                kLog.debug("could not confirm the {} half (try {}): {}", half, attempt, *last);
            }
            if (last)
                return tagged(text::confirm_failed(std::move(*last), half), std::nullopt, half);
            kLog.debug("{}: confirmed", half);
        }
        sink.wait_over();
        sink.send(phase(PhaseKind::Confirmed));
        // The session is closed only after every confirm succeeded.
        close_update_session(access, context, input.session);
        return RunOutcome { .up_to_date = false };
    }

    // Reverting: restart the restarted halves unconfirmed, so MCUboot brings their old images back.
    sink.wait_over();
    sink.send(phase(PhaseKind::Reverting));
    using RevertKind = tlx_core::update::RevertStep::Kind;
    // Right first, with reconnect_pause after it before the left is handled.
    for (auto half : { Half::Right, Half::Left }) {
        auto const* outcome = outcome_of(half);
        if (outcome == nullptr)
            continue;
        // A Text outcome gets Unreachable with no connect attempt.
        if (std::holds_alternative<vorn_smp::half_return::Text>(*outcome)) {
            sink.send(progress::Reverting { half, { RevertKind::Unreachable, {} } });
            continue;
        }
        std::optional<std::string> failure;
        auto client = connect_with_note(access, context, half);
        if (!client) {
            failure = client.error().text();
        } else if (auto reset = vorn_smp::reset_board(*client); !reset) {
            failure = text::error_from_smp(std::move(reset.error())).text();
        }
        // Drops the connection before the pause and the next half.
        client = std::unexpected(text::error_from_message("dropped"));
        if (failure)
            sink.send(progress::Reverting { half, { RevertKind::Failed, *failure } });
        else
            sink.send(progress::Reverting { half, { RevertKind::Restarting, {} } });
        if (half == Half::Right)
            clock.sleep_for(context.options.reconnect_pause);
    }
    RevertPairs pairs;
    // Each half with an outcome is waited on for its previous hash; a Written result means it came
    // back on the image it had before the run.
    for (auto half : { Half::Left, Half::Right }) {
        if (outcome_of(half) == nullptr)
            continue;
        sink.wait(wait_note(WaitKind::HalvesRestart));
        auto const back = wait_half_back(access, context, half, previous(half));
        sink.wait_over();
        pairs.emplace_back(half, std::holds_alternative<vorn_smp::half_return::Written>(back));
    }
    // This path always ends in an error: the problems joined by spaces together with each half's
    // revert result.
    return std::unexpected(revert_message(pairs, text::join_strings(*problems, " ")));
}

} // namespace vorn_update::ble
