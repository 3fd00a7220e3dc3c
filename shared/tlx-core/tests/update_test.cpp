// The wireless update's run record: its first contents, its JSON and how each change folds into it.
#include <gtest/gtest.h>

#include <tlx_core/update.hpp>

namespace {

using namespace tlx_core::update;
using tlx_core::Half;
using K = UpdatePhase::Kind;

// Pairs each step's phase JSON with its status, read from the run's JSON. `found.size()` is the
// index of the step being added, because each step pushes exactly one entry.
std::vector<std::string> statuses(UpdateRun const& run)
{
    std::vector<std::string> found;
    for (auto const& step : run.steps)
        found.push_back(to_json(step.phase).dump() + "=" + to_json(run).at("steps").at(found.size()).at("status").get<std::string>());
    return found;
}

TEST(UpdateRun, NewRunsAreWrittenWithTheirStepsAndChips)
{
    // A cable bundle run without force starts with eight Pending steps. Its two Nrf chips are
    // listed right half first, each Waiting with zero progress. `wait` and `outcome` start null
    // and `reverts` starts empty.
    EXPECT_EQ(to_json(UpdateRun::start(UpdatePlan::CableBundle, false)).dump(),
        R"({"plan":"CableBundle","steps":[{"phase":"Connecting","status":"Pending"},{"phase":"OpeningSession","status":"Pending"},)"
        R"({"phase":{"Writing":"Right"},"status":"Pending"},{"phase":{"Writing":"Left"},"status":"Pending"},)"
        R"({"phase":"Verifying","status":"Pending"},{"phase":"Confirming","status":"Pending"},{"phase":"Confirmed","status":"Pending"},)"
        R"({"phase":"WaitingForKeyboard","status":"Pending"}],)"
        R"("chips":[{"chip":{"Nrf":"Right"},"status":"Waiting","progress":{"phase":"Starting","bytes":0,"total":0}},)"
        R"({"chip":{"Nrf":"Left"},"status":"Waiting","progress":{"phase":"Starting","bytes":0,"total":0}}],)"
        R"("wait":null,"reverts":[],"force":false,"outcome":null})");
    // The Bluetooth plan has only two steps and a single Stm32 chip, and the force flag is carried
    // into the JSON.
    auto bluetooth = to_json(UpdateRun::start(UpdatePlan::BluetoothKeyboard, true));
    EXPECT_EQ(bluetooth["steps"].dump(), R"([{"phase":"Connecting","status":"Pending"},{"phase":{"Writing":"Left"},"status":"Pending"}])");
    EXPECT_EQ(bluetooth["chips"][0]["chip"], "Stm32");
    EXPECT_EQ(bluetooth["force"], true);

    // For NotConfirmed, the halves go inside the kind's object; an absent half is written as null.
    UpdateFailure failure { UpdateErrorKind::NotConfirmed, { Half::Right, Half::Left }, std::nullopt, "not confirmed" };
    EXPECT_EQ(to_json(failure).dump(), R"({"kind":{"NotConfirmed":{"halves":["Right","Left"]}},"half":null,"message":"not confirmed"})");
    // A transfer is written as a two-element array, chip then progress, under "Transfer".
    EXPECT_EQ(transfer_json(Chip { Half::Left }, { FlashPhase::Writing, 5, 10 }).dump(),
        R"({"Transfer":[{"Nrf":"Left"},{"phase":"Writing","bytes":5,"total":10}]})");
}

TEST(UpdateRun, EventsFoldIntoTheRun)
{
    auto run = UpdateRun::start(UpdatePlan::CableBundle, false);
    // Jumping straight to Writing Left marks every earlier step Skipped, makes that step Current
    // and leaves the later steps Pending.
    run.apply({ update_event::Phase { { K::Writing, Half::Left } } });
    EXPECT_EQ(statuses(run), (std::vector<std::string> { R"("Connecting"=Skipped)", R"("OpeningSession"=Skipped)",
                                 R"({"Writing":"Right"}=Skipped)", R"({"Writing":"Left"}=Current)", R"("Verifying"=Pending)",
                                 R"("Confirming"=Pending)", R"("Confirmed"=Pending)", R"("WaitingForKeyboard"=Pending)" }));
    // A phase whose step is done comes again as a new step after the last one reached.
    run.apply({ update_event::Phase { { K::Connecting } } });
    // The eight steps grow to nine.
    EXPECT_EQ(run.steps.size(), 9U);
    EXPECT_EQ(statuses(run)[3], R"({"Writing":"Left"}=Done)");
    // The new step takes index 4, so the Pending steps from Verifying onward each move one place
    // later.
    EXPECT_EQ(statuses(run)[4], R"("Connecting"=Current)");

    // A Writing transfer sets its chip to Running, and Complete sets its chip to Done.
    run.apply({ update_event::Transfer { Chip { Half::Right }, { FlashPhase::Writing, 1, 2 } } });
    run.apply({ update_event::Transfer { Chip { Half::Left }, { FlashPhase::Complete, 0, 0 } } });
    // A chip with no entry yet is appended as Running with default progress rather than being
    // dropped.
    run.apply({ update_event::TransferStarted { Chip {} } });
    EXPECT_EQ(run.chips[0].status, TransferStatus::Running);
    EXPECT_EQ(run.chips[1].status, TransferStatus::Done);
    ASSERT_EQ(run.chips.size(), 3U);
    EXPECT_EQ(run.chips[2], (ChipTransfer { Chip {}, TransferStatus::Running, {} }));
    // A failure overrides the Running status of the right chip.
    run.apply({ update_event::TransferFailed { Chip { Half::Right } } });
    EXPECT_EQ(run.chips[0].status, TransferStatus::Failed);

    // The wait is stored together with its message, and WaitOver clears it.
    run.apply({ update_event::Wait { { { UpdateWait::Kind::HalvesRestart }, "Waiting for the halves to restart..." } } });
    EXPECT_EQ(to_json(run)["wait"].dump(), R"({"wait":"HalvesRestart","message":"Waiting for the halves to restart..."})");
    run.apply({ update_event::WaitOver {} });
    EXPECT_FALSE(run.wait);

    // Each half keeps one revert entry, in the order of first appearance. A later step for the
    // same half replaces that half's state in place, so Right stays first and now holds Failed
    // with its text.
    run.apply({ update_event::Reverting { Half::Right, { RevertStep::Kind::Restarting } } });
    run.apply({ update_event::Reverting { Half::Left, { RevertStep::Kind::Unreachable } } });
    run.apply({ update_event::Reverting { Half::Right, { RevertStep::Kind::Failed, "no answer" } } });
    EXPECT_EQ(to_json(run)["reverts"].dump(), R"([["Right",{"Failed":"no answer"}],["Left","Unreachable"]])");
}

} // namespace
