/*
 * Tests a headless main loop from several threads. A Holder thread takes the loop with run() and
 * blocks inside it until released, so a hand-over (post), a call or a hold from another thread can
 * be tried on a free, held or ended loop. Each table case asks on a std::async thread, polls
 * pending() or waiting_to_run() until the request shows as waiting, then releases the holder and
 * checks where the work ran and what the asker got back. The second test ends the loop while a
 * piece of work runs and checks that queued work is dropped.
 */
#include <tarnell_platform/headless.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace tarnell_platform {
namespace {

using namespace std::chrono_literals;

/// Whether `done` holds within a bound, looking again as it goes.
template <typename Done>
bool within_bound(Done done)
{
    auto const until = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        // The deadline is checked only after a failed look, so a condition that already holds
        // reports true even past it.
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::yield();
    }
    return true;
}

/// Another thread holding the loop with run(), as a command or a menu click holds the desktop
/// one, until released (or its bound).
class Holder {
public:
    explicit Holder(HeadlessMainLoop& loop)
        : m_thread([this, &loop] {
            loop.run([this] {
                id = std::this_thread::get_id();
                m_held.set_value();
                m_release.get_future().wait_for(30s);
            });
        })
    {
        // Returns only once the thread is inside run() and has written id, or after 30s.
        m_held.get_future().wait_for(30s);
    }
    ~Holder() { release(); }
    void release()
    {
        // exchange makes release() idempotent, since the destructor calls it again after an
        // explicit release and a promise may be set only once.
        if (!m_released.exchange(true))
            m_release.set_value();
        if (m_thread.joinable())
            m_thread.join();
    }

    std::thread::id id;

private:
    std::promise<void> m_held;
    std::promise<void> m_release;
    std::atomic<bool> m_released { false };
    std::thread m_thread;
};

enum class Op { HandOver, Call, Hold };
enum class State { Free, Held, Ended };

struct Case {
    char const* name;
    Op op;
    State state;
    bool runs;
    /// Where it runs: on the thread that asked, or on the thread holding the loop.
    bool on_asker;
    /// What the asking answers: the hand-over whether it was taken, the call its result or its
    /// late value (-1); a hold answers nothing (1 once it returns).
    int answer;
};

TEST(HeadlessMainLoop, HandOverCallAndHoldOnAFreeHeldOrEndedLoop)
{
    Case const cases[] {
        { "hand over, free: runs at once on the thread handing it over", Op::HandOver, State::Free, true, true, 1 },
        { "hand over, held: waits in line for the holder", Op::HandOver, State::Held, true, false, 1 },
        { "hand over, ended: refused", Op::HandOver, State::Ended, false, false, 0 },
        { "call, free: runs at once", Op::Call, State::Free, true, true, 1 },
        { "call, held: answered once the holder has run it", Op::Call, State::Held, true, false, 1 },
        { "call, ended: answered late at once", Op::Call, State::Ended, false, false, -1 },
        { "hold, free: runs at once", Op::Hold, State::Free, true, true, 1 },
        { "hold, held: takes the loop once the holder lets go", Op::Hold, State::Held, true, true, 1 },
        { "hold, ended: does nothing", Op::Hold, State::Ended, false, false, 1 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        HeadlessMainLoop loop;
        std::optional<Holder> holder;
        if (c.state == State::Held)
            holder.emplace(loop);
        if (c.state == State::Ended)
            loop.end();

        std::atomic<bool> ran { false };
        std::thread::id ran_on;
        auto work = [&] {
            ran_on = std::this_thread::get_id();
            ran = true;
        };
        // Asking runs on its own thread because a call or hold on a held loop blocks until the
        // holder lets go; the returned id is compared with ran_on.
        auto asked = std::async(std::launch::async, [&]() -> std::pair<std::thread::id, int> {
            switch (c.op) {
            case Op::HandOver: return { std::this_thread::get_id(), loop.post(work) ? 1 : 0 };
            case Op::Call: return { std::this_thread::get_id(), loop.call<int>([&] { work(); return 1; }, 30s, -1) };
            case Op::Hold: loop.run(work); return { std::this_thread::get_id(), 1 };
            }
            return {};
        });
        if (holder) {
            // A hold waits to take the loop and is counted by waiting_to_run(); a hand-over or
            // call waits in line and is counted by pending().
            if (c.op == Op::Hold) {
                ASSERT_TRUE(within_bound([&] { return loop.waiting_to_run() == 1; })) << "waits for the holder";
            } else {
                ASSERT_TRUE(within_bound([&] { return loop.pending() == 1; })) << "waits in line";
            }
            EXPECT_FALSE(ran) << "nothing runs while the loop is held";
            // Once the holder leaves run(), queued work runs on the holder's thread, while a
            // waiting hold takes the loop on the asker's own thread.
            holder->release();
        }
        ASSERT_EQ(asked.wait_for(30s), std::future_status::ready);
        auto const [asker, answer] = asked.get();
        EXPECT_EQ(ran, c.runs);
        EXPECT_EQ(answer, c.answer);
        if (c.runs) {
            // holder is dereferenced only when on_asker is false, and in the table every running
            // case with on_asker false is a held case.
            EXPECT_EQ(ran_on, c.on_asker ? asker : holder->id);
        }
        EXPECT_EQ(loop.pending(), 0U);
        EXPECT_EQ(loop.waiting_to_run(), 0U);
        EXPECT_EQ(loop.timed_out(), 0U);
        if (c.state != State::Ended) {
            // Let go: the next hand-over runs at once on the thread handing it over.
            std::thread::id next_on;
            EXPECT_TRUE(loop.post([&] { next_on = std::this_thread::get_id(); }));
            EXPECT_EQ(next_on, std::this_thread::get_id());
        }
    }
}

TEST(HeadlessMainLoop, EndingWaitsForThePieceAnotherThreadRunsAndDropsWhatWaitsBehindIt)
{
    HeadlessMainLoop loop;
    std::atomic<bool> piece_over { false };
    std::promise<void> release;
    std::promise<void> held;
    std::thread holder([&] {
        loop.run([&] {
            held.set_value();
            release.get_future().wait_for(30s);
            piece_over = true;
        });
    });
    ASSERT_EQ(held.get_future().wait_for(30s), std::future_status::ready);
    std::atomic<bool> behind_ran { false };
    EXPECT_TRUE(loop.post([&] { behind_ran = true; }));

    // end() gets its own thread because it blocks until the running piece returns; reading
    // piece_over right after shows whether it waited.
    auto ended = std::async(std::launch::async, [&] {
        loop.end();
        return piece_over.load();
    });
    // Ending has begun once the loop refuses work.
    bool const refusing = within_bound([&] { return !loop.post([] {}); });
    release.set_value();
    holder.join();
    // Asserted after the join, so a failure cannot return while the holder thread is still
    // joinable.
    ASSERT_TRUE(refusing);
    ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(ended.get()) << "the loop ended between two pieces of work";
    EXPECT_FALSE(behind_ran);
    EXPECT_EQ(loop.pending(), 0U);
}

} // namespace
} // namespace tarnell_platform
