/*
 * Renders update progress as JSON and keeps an UpdateRun current while events arrive.
 * UpdateRun::start lays out the pending steps and chip transfers for a plan. apply then folds each
 * UpdateEvent into that state, and to_json(UpdateRun) renders the whole run. Enum values become
 * strings by indexing name tables with the enumerator's integer value, so each table must follow
 * its enum's declaration order. Variants that carry a half render as a one-key object such as
 * {"Writing": "Left"}.
 */
#include <tlx_core/update.hpp>

#include <algorithm>

namespace tlx_core::update {

namespace {

// Each table is indexed by the integer value of its enum. name_of does no range check, so every
// enumerator needs a name at its own position.
constexpr std::string_view kPhaseNames[] { "Connecting", "Reading", "OpeningSession", "Declaring", "Writing", "Restarting",
    "WaitingForRight", "Verifying", "Confirming", "Confirmed", "Reverting", "WaitingForKeyboard" };
constexpr std::string_view kStepStatusNames[] { "Pending", "Current", "Done", "Skipped", "Failed" };
constexpr std::string_view kTransferNames[] { "Waiting", "Running", "Done", "Failed" };
constexpr std::string_view kWaitNames[] { "Connecting", "RightRestart", "HalvesRestart", "Confirming", "Bootloader",
    "RightHalf", "RightHalfCable", "KeyboardRestart" };
constexpr std::string_view kPlanNames[] { "CableBundle", "BluetoothBundle", "BluetoothKeyboard" };
constexpr std::string_view kOutcomeNames[] { "Flashed", "UpToDate" };
constexpr std::string_view kErrorNames[] { "Bundle", "NoBootloader", "AccessDenied", "LowBattery", "RadioLinkDown",
    "Downgrade", "Rejected", "HalfGone", "Reverted", "NotReverted", "NotConfirmed", "NotBackOnUsb", "Cancelled", "Other" };

// N comes from the array and E from the value, so one template serves every table.
template <typename E, std::size_t N>
std::string name_of(std::string_view const (&names)[N], E value)
{
    return std::string(names[static_cast<std::size_t>(value)]);
}

Json half_json(Half half)
{
    return std::string(half_variant(half));
}

// Builds the single-key tagged form {key: value} used for variants that carry data.
Json one_key(std::string_view key, Json value)
{
    Json object = Json::object();
    object[std::string(key)] = std::move(value);
    return object;
}

// Only Connecting carries a half; when none is set it renders as Left.
Json to_json(UpdateWait const& wait)
{
    if (wait.kind == UpdateWait::Kind::Connecting)
        return one_key("Connecting", half_json(wait.half.value_or(Half::Left)));
    return name_of(kWaitNames, wait.kind);
}

// Failed carries its reason as {"Failed": reason}. A kind outside the switch falls back to
// "Unreachable".
Json to_json(RevertStep const& step)
{
    switch (step.kind) {
    case RevertStep::Kind::Unreachable:
        return "Unreachable";
    case RevertStep::Kind::Restarting:
        return "Restarting";
    case RevertStep::Kind::Failed:
        return one_key("Failed", step.reason);
    }
    return "Unreachable";
}

// Matches on the chip field by equality. A chip that start did not lay out is appended as Waiting
// with empty progress, so events for any chip always find an entry. The reference is valid only
// until the vector grows again.
ChipTransfer& find_or_append(std::vector<ChipTransfer>& chips, Chip const& chip)
{
    auto found = std::ranges::find(chips, chip, &ChipTransfer::chip);
    if (found != chips.end())
        return *found;
    return chips.emplace_back(ChipTransfer { chip, TransferStatus::Waiting, {} });
}

} // namespace

std::string_view phase_variant(FlashPhase phase)
{
    // Indexed by FlashPhase, in the same order as its declaration.
    constexpr std::string_view names[] { "Starting", "Erasing", "Writing", "Resetting", "Complete" };
    return names[static_cast<std::size_t>(phase)];
}

Json to_json(FlashProgress const& progress)
{
    Json json = Json::object();
    json["phase"] = std::string(phase_variant(progress.phase));
    json["bytes"] = progress.bytes;
    json["total"] = progress.total;
    return json;
}

Json to_json(UpdatePhase const& phase)
{
    // Writing and Restarting are tagged with their half (Left when unset); the other phases render
    // as plain names.
    if (phase.kind == UpdatePhase::Kind::Writing || phase.kind == UpdatePhase::Kind::Restarting)
        return one_key(kPhaseNames[static_cast<std::size_t>(phase.kind)], half_json(phase.half.value_or(Half::Left)));
    return name_of(kPhaseNames, phase.kind);
}

Json to_json(Chip const& chip)
{
    // A chip with nrf set renders as {"Nrf": half}; any other chip renders as "Stm32".
    if (chip.nrf)
        return one_key("Nrf", half_json(*chip.nrf));
    return "Stm32";
}

// The result always holds plan, steps, chips, wait, reverts, force and outcome. wait and outcome
// are null when absent, and reverts is a list of [half, step] pairs in the order their halves
// first appeared.
Json to_json(UpdateRun const& run)
{
    Json json = Json::object();
    json["plan"] = name_of(kPlanNames, run.plan);
    Json steps = Json::array();
    for (auto const& step : run.steps) {
        Json item = Json::object();
        item["phase"] = to_json(step.phase);
        item["status"] = name_of(kStepStatusNames, step.status);
        steps.push_back(std::move(item));
    }
    json["steps"] = std::move(steps);
    Json chips = Json::array();
    for (auto const& chip : run.chips) {
        Json item = Json::object();
        item["chip"] = to_json(chip.chip);
        item["status"] = name_of(kTransferNames, chip.status);
        item["progress"] = to_json(chip.progress);
        chips.push_back(std::move(item));
    }
    json["chips"] = std::move(chips);
    if (run.wait) {
        Json note = Json::object();
        note["wait"] = to_json(run.wait->wait);
        note["message"] = run.wait->message;
        json["wait"] = std::move(note);
    } else {
        json["wait"] = nullptr;
    }
    Json reverts = Json::array();
    for (auto const& [half, step] : run.reverts)
        reverts.push_back(Json::array({ half_json(half), to_json(step) }));
    json["reverts"] = std::move(reverts);
    json["force"] = run.force;
    json["outcome"] = run.outcome ? Json(name_of(kOutcomeNames, *run.outcome)) : Json(nullptr);
    return json;
}

std::string_view error_kind_name(UpdateErrorKind kind)
{
    auto const at = static_cast<std::size_t>(kind);
    // Unlike name_of, this lookup checks the range and gives an empty view for an unknown value.
    return at < std::size(kErrorNames) ? kErrorNames[at] : std::string_view {};
}

Json to_json(UpdateFailure const& failure)
{
    Json json = Json::object();
    // Only these two kinds list halves, as in {"NotReverted": {"halves": ["Left"]}}. For every
    // other kind, halves is not written.
    if (failure.kind == UpdateErrorKind::NotReverted || failure.kind == UpdateErrorKind::NotConfirmed) {
        Json halves = Json::array();
        for (auto half : failure.halves)
            halves.push_back(half_json(half));
        json["kind"] = one_key(std::string(error_kind_name(failure.kind)), one_key("halves", std::move(halves)));
    } else {
        json["kind"] = std::string(error_kind_name(failure.kind));
    }
    json["half"] = failure.half ? half_json(*failure.half) : Json(nullptr);
    json["message"] = failure.message;
    return json;
}

// Renders as {"Transfer": [chip, progress]}.
Json transfer_json(Chip const& chip, FlashProgress const& progress)
{
    return one_key("Transfer", Json::array({ to_json(chip), to_json(progress) }));
}

// CableBundle starts with eight pending steps; every other plan starts with Connecting and
// Writing(Left). BluetoothKeyboard tracks one transfer for a default Chip, and the other plans
// track Right, then Left.
UpdateRun UpdateRun::start(UpdatePlan plan, bool force)
{
    using K = UpdatePhase::Kind;
    UpdateRun run;
    run.plan = plan;
    run.force = force;
    auto step = [](K kind, std::optional<Half> half = std::nullopt) { return UpdateStep { { kind, half }, StepStatus::Pending }; };
    if (plan == UpdatePlan::CableBundle) {
        run.steps = { step(K::Connecting), step(K::OpeningSession), step(K::Writing, Half::Right), step(K::Writing, Half::Left),
            step(K::Verifying), step(K::Confirming), step(K::Confirmed), step(K::WaitingForKeyboard) };
    } else {
        run.steps = { step(K::Connecting), step(K::Writing, Half::Left) };
    }
    if (plan == UpdatePlan::BluetoothKeyboard)
        run.chips = { ChipTransfer { Chip {}, TransferStatus::Waiting, {} } };
    else
        run.chips = { ChipTransfer { Chip { Half::Right }, TransferStatus::Waiting, {} },
            ChipTransfer { Chip { Half::Left }, TransferStatus::Waiting, {} } };
    return run;
}

void UpdateRun::apply(UpdateEvent const& event)
{
    std::visit(
        [this](auto const& change) {
            using T = std::decay_t<decltype(change)>;
            // Marks the current step Done, then finds the step equal to the event's phase, with
            // half included. If that step is missing or already used, a fresh one is inserted just
            // after the last step that is not Pending. Pending steps before the target become
            // Skipped, and the target becomes Current. Example: with Connecting Done and
            // OpeningSession Pending, an event for Writing(Right) skips OpeningSession. A repeated
            // Connecting while Writing(Right) runs adds a new Connecting after Writing(Right).
            if constexpr (std::is_same_v<T, update_event::Phase>) {
                for (auto& step : steps) {
                    if (step.status == StepStatus::Current)
                        step.status = StepStatus::Done;
                }
                auto target = std::ranges::find(steps, change.phase, &UpdateStep::phase);
                if (target == steps.end() || target->status != StepStatus::Pending) {
                    auto last = std::ranges::find_if(steps.rbegin(), steps.rend(),
                        [](UpdateStep const& step) { return step.status != StepStatus::Pending; });
                    // The base of a reverse iterator points one past the element it refers to, so
                    // the insertion lands right after the last non-Pending step, or at the front
                    // if every step is Pending.
                    auto at = last == steps.rend() ? steps.begin() : last.base();
                    target = steps.insert(at, UpdateStep { change.phase, StepStatus::Pending });
                }
                for (auto step = steps.begin(); step != target; ++step) {
                    if (step->status == StepStatus::Pending)
                        step->status = StepStatus::Skipped;
                }
                target->status = StepStatus::Current;
            } else if constexpr (std::is_same_v<T, update_event::Wait>) {
                wait = change.note;
            } else if constexpr (std::is_same_v<T, update_event::WaitOver>) {
                wait.reset();
            } else if constexpr (std::is_same_v<T, update_event::TransferStarted>) {
                auto& entry = find_or_append(chips, change.chip);
                entry.status = TransferStatus::Running;
                // Progress is reset so a restarted transfer does not show bytes from its earlier
                // attempt.
                entry.progress = {};
            } else if constexpr (std::is_same_v<T, update_event::Transfer>) {
                auto& entry = find_or_append(chips, change.chip);
                entry.progress = change.progress;
                // Done only once the phase reaches Complete. Any other progress sets Running, even
                // over an earlier Failed.
                entry.status = change.progress.phase == FlashPhase::Complete ? TransferStatus::Done : TransferStatus::Running;
            } else if constexpr (std::is_same_v<T, update_event::TransferFailed>) {
                find_or_append(chips, change.chip).status = TransferStatus::Failed;
            } else if constexpr (std::is_same_v<T, update_event::Reverting>) {
                // Keeps one entry per half. A later step replaces the earlier one in place, so the
                // order of halves stays the order of their first report.
                auto found = std::ranges::find(reverts, change.half, &std::pair<Half, RevertStep>::first);
                if (found != reverts.end())
                    found->second = change.step;
                else
                    reverts.emplace_back(change.half, change.step);
            }
        },
        event.value);
}

} // namespace tlx_core::update
