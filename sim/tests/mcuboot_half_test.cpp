// The SMP client against the simulated half: uploads (sizing, resume, halving, stalls, offsets,
// the environment), test, confirm and revert across restarts, truncated listings, the
// update-session group, and the link model's timing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include <tlx_core/log.hpp>
#include <tlx_core/testing/temp_dir.hpp>
#include <tlx_sim/mcuboot_half.hpp>
#include <vorn_smp/img.hpp>
#include <vorn_smp/session.hpp>

namespace sim {
namespace {

using namespace std::chrono_literals;
using namespace vorn_smp;
using cbor::Value;

// Captures every log record as a "LEVEL message" string so tests can assert on exact lines. One
// static instance serves all tests, so a test must call start() before the code whose output it
// checks.
class Logs final : public tlx_core::log::Logger {
public:
    // Registration happens only once, through the static initialiser, while each call raises the
    // level to Debug again and clears earlier lines under the lock. A test therefore sees only
    // lines logged after its own start().
    static Logs& start()
    {
        static Logs logs;
        static bool const registered = tlx_core::log::set_logger(&logs);
        (void)registered;
        tlx_core::log::set_max_level(static_cast<std::uint8_t>(tlx_core::log::Level::Debug));
        std::lock_guard lock(logs.m_mutex);
        logs.m_lines.clear();
        return logs;
    }
    bool enabled(tlx_core::log::Level, std::string_view) const override { return true; }
    void log(tlx_core::log::Record const& record) override
    {
        // The array is indexed by the numeric level, so its order must match the enumeration's
        // values.
        static constexpr char const* kLevels[] = { "OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE" };
        std::lock_guard lock(m_mutex);
        m_lines.push_back(std::string(kLevels[static_cast<int>(record.level)]) + " " + record.message);
    }
    void flush() override { }
    // Matches a whole line exactly, level word included, so a partial or reworded message does not
    // count.
    bool has(std::string const& line) const
    {
        std::lock_guard lock(m_mutex);
        return std::find(m_lines.begin(), m_lines.end(), line) != m_lines.end();
    }
    /// The lines that start with the prefix, without it.
    std::vector<std::string> after(std::string const& prefix) const
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> rest;
        for (auto const& line : m_lines) {
            if (line.starts_with(prefix))
                rest.push_back(line.substr(prefix.size()));
        }
        return rest;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

/// Sets the upload's environment variables for one test and puts them back after it.
class Environment {
public:
    // A null value unsets the variable instead of setting it, so a test can be sure a variable is
    // absent.
    Environment(char const* pace, char const* limit)
    {
        set(kUploadPaceVariable, pace);
        set(kRequestLimitVariable, limit);
    }
    // Unsets both variables whatever they held before the test. A later test starts with neither
    // set unless it builds its own Environment.
    ~Environment()
    {
        ::unsetenv(kUploadPaceVariable);
        ::unsetenv(kRequestLimitVariable);
    }
    // Copies are deleted so only one object unsets the variables when its scope ends.
    Environment(Environment const&) = delete;
    Environment& operator=(Environment const&) = delete;

private:
    static void set(char const* name, char const* value)
    {
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
};

// Builds a repeatable byte pattern with values in 0..250. The seed shifts every byte, so
// equal-length images with different seeds differ: byte 0 is 7 for seed 1 and 14 for seed 2. The
// (i >> 8) term changes the pattern every 256 bytes, e.g. i=256 with seed 0 gives (7936 + 1) % 251
// = 156.
Bytes image_of(std::size_t length, std::size_t seed = 0)
{
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 31 + seed * 7 + (i >> 8)) % 251);
    return bytes;
}

// Turns the SHA-256 digest into Bytes so it compares directly with the hashes that slot listings
// and declarations carry.
Bytes hash_of(Bytes const& image)
{
    auto const digest = sha256(image);
    return Bytes(digest.begin(), digest.end());
}

// The half and every link share this fake clock, so time passes only when the simulation or the
// client advances it. Timeouts of 15s therefore cost no real time.
struct Board {
    tlx_core::FakeClock clock;
    // Shared because each client() builds a new link to the same half. State the half holds, such
    // as a partial upload, outlives one client, which the resume test relies on.
    std::shared_ptr<McubootHalf> half;
    std::vector<TransferStage> progress;

    explicit Board(McubootHalfOptions options = {})
        : half(std::make_shared<McubootHalf>(clock, std::move(options)))
    {
    }

    // The largest_write argument overrides whatever the model carries. The default limit of 1220
    // is five writes of 244 bytes.
    SmpClient client(std::size_t largest_write = 244, std::size_t limit = 1220, LinkModel model = {})
    {
        model.largest_write = largest_write;
        SmpClient client(std::make_unique<SimSmpLink>(half, clock, model), 15s, clock);
        client.set_request_limit(limit);
        return client;
    }

    // Every stage the upload reports is appended to progress, so tests can check the order and
    // values of the stages afterwards.
    std::expected<void, SmpError> upload(SmpClient& client, Bytes const& image, std::uint32_t number = 0)
    {
        return upload_image(client, number, image, [&](TransferStage const& stage) { progress.push_back(stage); });
    }
};

TEST(Upload, TheSpareSlotHoldsTheImageAndItsShaIsSha256sums)
{
    Environment environment(nullptr, nullptr);
    Board board;
    auto const image = image_of(100'000);
    // Replies come back a few bytes at a time, so every one is put together from pieces.
    auto client = board.client(244, 1220, LinkModel { .read_piece = 7 });
    ASSERT_TRUE(board.upload(client, image, 2).has_value());
    EXPECT_EQ(board.half->spare_bytes(), image);
    EXPECT_TRUE(board.half->spare_complete());

    // The half's recorded digest is checked against the system sha256sum tool run on the same
    // bytes, not only against the library's own sha256.
    tlx_core::testing::TempDir folder;
    auto const path = folder / "image.bin";
    tlx_core::testing::write_text_file(path, std::string(image.begin(), image.end()));
    // The first 64 characters of sha256sum's output are the 32-byte digest in lowercase hex.
    std::string output(64, '\0');
    auto* command = ::popen(("sha256sum " + path.string()).c_str(), "r");
    ASSERT_NE(command, nullptr);
    ASSERT_EQ(std::fread(output.data(), 1, output.size(), command), output.size());
    ::pclose(command);
    auto const& uploads = board.half->uploads();
    ASSERT_TRUE(uploads.front().sha.has_value());
    // Formats each digest byte as two lowercase hex digits, giving the same 64-character form as
    // the tool.
    EXPECT_EQ(fmt::format("{:02x}", fmt::join(*uploads.front().sha, "")), output);
    EXPECT_EQ(uploads.front().image, 2U);
    EXPECT_EQ(uploads.front().len, 100'000U);

    // Every request but the last is filled to the limit exactly; only the first carries the digest.
    for (std::size_t i = 0; i + 1 < uploads.size(); ++i) {
        EXPECT_EQ(uploads[i].frame, 1220U) << i;
        EXPECT_EQ(uploads[i].sha.has_value(), i == 0) << i;
    }
    EXPECT_LE(uploads.back().frame, 1220U);
    EXPECT_EQ(board.progress.front(), TransferStage::writing(0, 100'000));
    // The stage before the last reports all 100000 bytes written, and finished() always comes
    // last.
    EXPECT_EQ(board.progress[board.progress.size() - 2], TransferStage::writing(100'000, 100'000));
    EXPECT_EQ(board.progress.back(), TransferStage::finished());
    // The finished stage is left out of the ordering check; the writing stages must be strictly
    // increasing in done, so no stage repeats an offset.
    EXPECT_TRUE(std::is_sorted(board.progress.begin(), board.progress.end() - 1,
        [](auto const& a, auto const& b) { return a.done < b.done; }));
}

TEST(Upload, ResumesFromTheOffsetTheHalfReports)
{
    Environment environment(nullptr, nullptr);
    auto& logs = Logs::start();
    Board board;
    auto const image = image_of(60'000);
    // The first client uses the default limit of 1220 bytes with writes of 244.
    auto first = board.client();
    // The half goes quiet once it holds 30000 bytes; the client halves down to the largest write
    // and gives up.
    auto const broken = upload_image(first, 0, image, [&](TransferStage const& stage) {
        if (stage.done >= 30'000)
            board.half->set_silent(true);
    });
    // The timeout is reported with the client's 15s wait even after several retries.
    EXPECT_EQ(broken.error(), SmpError::timeout(15s));
    // Each request loses 24 bytes to its envelope: 1220 carries 1196, 610 carries 586 and 305
    // carries 281. The last halving stops at the 244-byte write size instead of 152.
    EXPECT_EQ(logs.after("WARN no reply to a "),
        (std::vector<std::string> { "1196-byte chunk in 15s; trying 610 bytes per request",
            "586-byte chunk in 15s; trying 305 bytes per request", "281-byte chunk in 15s; trying 244 bytes per request" }));
    // Whatever the half kept before it went quiet is the offset the second client should resume
    // from.
    auto const held = board.half->spare_bytes().size();
    ASSERT_GE(held, 30'000U);

    board.half->set_silent(false);
    auto const before = board.half->uploads().size();
    // A fresh client knows nothing of the first upload and starts at offset 0. Only the half's
    // reply tells it where to continue.
    auto second = board.client();
    ASSERT_TRUE(board.upload(second, image).has_value());
    EXPECT_EQ(board.half->spare_bytes(), image);
    auto const& uploads = board.half->uploads();
    // The first request of the retry is at 0 and carries the digest, which lets the half recognise
    // the image it already partly holds.
    EXPECT_EQ(uploads[before].off, 0U);
    EXPECT_TRUE(uploads[before].sha.has_value());
    // The second request starts where the half said it was, skipping the bytes already held.
    EXPECT_EQ(uploads[before + 1].off, held);
    EXPECT_TRUE(logs.has(fmt::format("INFO the board already holds this image up to byte {} of 60000; skipping ahead from 0", held)));
    EXPECT_LT(uploads.size() - before, 30U); // the rest, not the whole image again
}

TEST(Upload, HalvesTheLimitAfterSilentChunksUntilItGivesUp)
{
    // Each case gives a write size and the limits the client should announce, in order, as it
    // halves down from 512.
    struct Case {
        std::size_t largest_write;
        std::vector<std::size_t> limits;
    };
    Case const cases[] = {
        { 20, { 256, 128, 64, 32 } },
        { 100, { 256, 128, 100 } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.largest_write);
        Environment environment(nullptr, nullptr);
        auto& logs = Logs::start();
        Board board;
        auto client = board.client(c.largest_write, 512);
        auto const start = board.clock.now();
        // The half goes silent as soon as one chunk is accepted, so every later request times out.
        auto const result = upload_image(client, 0, image_of(100'000), [&](TransferStage const& stage) {
            if (stage.done > 0)
                board.half->set_silent(true);
        });
        EXPECT_EQ(result.error(), SmpError::timeout(15s));
        std::vector<std::size_t> limits;
        for (auto const& line : logs.after("WARN no reply to a "))
            limits.push_back(std::stoul(line.substr(line.find("trying ") + 7)));
        EXPECT_EQ(limits, c.limits);
        EXPECT_EQ(client.request_limit(), c.limits.back());
        // One request answered, then one silent request per halving and the last one.
        EXPECT_EQ(board.half->uploads().size(), 1 + c.limits.size() + 1);
        // Every unanswered request costs the full 15s. In the 20-byte case five go silent, so the
        // fake clock moves by 75s.
        EXPECT_EQ(board.clock.now() - start, 15s * static_cast<int>(c.limits.size() + 1));
    }
}

TEST(Upload, ALimitTooSmallForTheFirstRequest)
{
    Environment environment(nullptr, nullptr);
    // At offset 0 of an image of 65536 bytes the request without data takes 74 bytes.
    Board board;
    // At limit 74 the request's envelope alone fills it, leaving no room for even one byte of
    // data.
    auto client = board.client(244, 74);
    EXPECT_EQ(board.upload(client, image_of(65'536)).error(), SmpError::chunk_too_small(74));
    // Nothing is sent: the client refuses before the first request, after reporting only the
    // opening writing stage.
    EXPECT_EQ(board.half->requests(), 0U);
    EXPECT_EQ(board.progress, (std::vector { TransferStage::writing(0, 65'536) }));

    // One more byte carries one byte of data.
    Board roomy;
    // Silent, so the upload ends after its first request, which is the only one the test inspects.
    roomy.half->set_silent(true);
    // Writes of 75 bytes keep the whole 75-byte request in one write.
    auto just = roomy.client(75, 75);
    EXPECT_EQ(roomy.upload(just, image_of(65'536)).error(), SmpError::timeout(15s));
    ASSERT_EQ(roomy.half->uploads().size(), 1U);
    EXPECT_EQ(roomy.half->uploads()[0].data, 1U);
    EXPECT_EQ(roomy.half->uploads()[0].frame, 75U);
}

TEST(Upload, StallsOnlyWhenRepliesStopAdvancing)
{
    // The offset a reply names, by its number: the one sent, or the one the half holds.
    using Answer = std::function<std::uint32_t(std::uint32_t sent, std::uint32_t held, std::size_t reply)>;
    // For reply number n, the answer at position n of first, or then past its end, picks the
    // half's real offset (an advance) or echoes the offset sent (no progress).
    auto const advancing = [](std::vector<bool> first, bool then) -> Answer {
        return [first, then](std::uint32_t sent, std::uint32_t held, std::size_t reply) {
            return (reply < first.size() ? first[reply] : then) ? held : sent;
        };
    };
    struct Case {
        char const* name;
        Answer answer;
        // SIZE_MAX lets the half take whole requests.
        std::size_t takes; // the most bytes the half takes of one request
        bool completes;    // else Stalled at the last offset named
        std::optional<std::size_t> requests;
    };
    Case const cases[] = {
        { "never advances", advancing({}, false), SIZE_MAX, false, 4 },
        { "an advance in between resets the count", advancing({ false, false, false, true }, false), SIZE_MAX, false, 8 },
        { "advances twice first", advancing({ true, true }, false), SIZE_MAX, false, 6 },
        { "one advance, three that do not, then advances", advancing({ true, false, false, false }, true), SIZE_MAX, true,
            std::nullopt },
        { "50 bytes taken of every request", advancing({}, true), 50, true, 1000 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Environment environment(nullptr, nullptr);
        Board board(McubootHalfOptions { .takes_at_most = c.takes });
        std::size_t reply = 0;
        std::uint32_t last = 0;
        // Records the last offset the half reported, since a stall is expected to name exactly
        // that offset.
        board.half->rewrite_offsets([&](std::uint32_t sent, std::uint32_t held) -> std::optional<Value> {
            last = c.answer(sent, held, reply++);
            // The offset is sent as a non-negative CBOR integer.
            return Value(cbor::Integer { false, last });
        });
        auto client = board.client();
        auto const image = image_of(50'000);
        auto const result = board.upload(client, image);
        if (c.completes) {
            EXPECT_TRUE(result.has_value());
            EXPECT_EQ(board.half->spare_bytes(), image);
        } else {
            EXPECT_EQ(result.error(), SmpError::stalled(last));
        }
        if (c.requests) {
            EXPECT_EQ(board.half->uploads().size(), *c.requests);
        }
    }
}

// A half that sends the upload back and forth never makes four stalls in a row; the replies that
// take it no further than it has been are bounded instead, and it ends as Stalled.
TEST(Upload, AnOffsetThatSwingsBackAndForthEndsAtTheRequestBound)
{
    Environment environment(nullptr, nullptr);
    auto& logs = Logs::start();
    Board board;
    bool forward = false;
    // Replies alternate between 1000 and 0, starting with 1000.
    board.half->rewrite_offsets([&](std::uint32_t, std::uint32_t) -> std::optional<Value> {
        forward = !forward;
        return Value(cbor::Integer { false, forward ? 1000U : 0U });
    });
    auto const image = image_of(50'000);
    auto client = board.client();
    auto const result = board.upload(client, image);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), SmpErrorKind::Stalled);
    // 16 + 4 × 227 = 924. At 221 data bytes per request, 50000 bytes need 227 requests (226.2
    // rounded up).
    auto const bound = upload_request_bound(1220, 244, 0, 50'000, sha256(image));
    EXPECT_EQ(bound, 16U + 4 * 227); // 50000 bytes at 221 per request of 244
    // The first reply goes forth to 1000; every one after it counts.
    EXPECT_EQ(board.half->uploads().size(), bound + 1);
    // The final warning names the bound and the highest byte reached, 1000.
    EXPECT_EQ(logs.after("WARN ").back(), fmt::format("{} replies did not take the upload past byte 1000; giving up at 0", bound));
}

TEST(Upload, FollowsTheOffsetTheHalfReports)
{
    auto const total = 20'000U;
    struct Case {
        char const* name;
        McubootHalf::OffsetRewrite rewrite;
        std::expected<void, SmpError> want;
        std::vector<std::string> notes;
    };
    // The counter sits behind a shared_ptr because the call operator is const and the
    // std::function in each Case copies the lambda. The copies still share one count of calls.
    auto const once_each = [](auto&& choose) {
        return [choose, calls = std::make_shared<int>(0)](std::uint32_t sent, std::uint32_t held) -> std::optional<Value> {
            return choose(sent, held, (*calls)++);
        };
    };
    Case const cases[] = {
        { "no offset: the whole chunk counts, and the last stops at the end",
            [](std::uint32_t, std::uint32_t) -> std::optional<Value> { return std::nullopt; }, {},
            { "WARN the device did not report an offset; assuming it took all 1146 bytes" } },
        { "an offset of another type counts as none",
            [](std::uint32_t, std::uint32_t held) -> std::optional<Value> { return Value(std::to_string(held)); }, {},
            { "WARN the device did not report an offset; assuming it took all 1146 bytes" } },
        { "an offset past the end", [](std::uint32_t, std::uint32_t) -> std::optional<Value> { return Value(cbor::Integer { false, 20'001 }); },
            std::unexpected(SmpError::bad_offset(20'001, 20'000)), {} },
        { "part of a chunk taken",
            once_each([](std::uint32_t sent, std::uint32_t held, int call) -> std::optional<Value> {
                // The first reply claims only 100 bytes past the offset sent. Later replies report
                // what the half really holds, so the client resends from byte 100.
                return Value(cbor::Integer { false, call == 0 ? sent + 100 : held });
            }),
            {}, { "DEBUG the device took 100 of 1146 bytes at 0" } },
        { "sent back to 0 after a chunk at 4096",
            once_each([](std::uint32_t, std::uint32_t held, int call) -> std::optional<Value> {
                // First reply jumps to 4096, the second falls back to 0, and later replies report
                // the real offset.
                return Value(cbor::Integer { false, call == 0 ? 4096U : call == 1 ? 0U : held });
            }),
            {},
            { "INFO the board already holds this image up to byte 4096 of 20000; skipping ahead from 0",
                "WARN the device sent the upload back from 4096 to 0" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Environment environment(nullptr, nullptr);
        auto& logs = Logs::start();
        Board board;
        board.half->rewrite_offsets(c.rewrite);
        auto client = board.client();
        auto const image = image_of(total);
        // Compares the whole expected result, so error cases must match kind and values.
        EXPECT_EQ(board.upload(client, image), c.want);
        for (auto const& note : c.notes)
            EXPECT_TRUE(logs.has(note)) << note;
        // Only finished uploads are checked against the image. After a failure the spare slot may
        // hold a part.
        if (c.want) {
            EXPECT_EQ(board.half->spare_bytes(), image);
        }
    }
}

TEST(Upload, SentBackToZeroStartsOverWithTheImagesIdentity)
{
    Environment environment(nullptr, nullptr);
    Board board;
    int calls = 0;
    board.half->rewrite_offsets([&](std::uint32_t, std::uint32_t held) -> std::optional<Value> {
        auto const call = calls++;
        // Same replies as the "sent back to 0" case above, looked at here from the requests side.
        return Value(cbor::Integer { false, call == 0 ? 4096U : call == 1 ? 0U : held });
    });
    auto client = board.client();
    auto const image = image_of(20'000);
    ASSERT_TRUE(board.upload(client, image).has_value());
    auto const& uploads = board.half->uploads();
    // The request after the jump starts at 4096, the offset the half reported.
    EXPECT_EQ(uploads[1].off, 4096U);
    EXPECT_EQ(uploads[2].off, 0U);
    // Starting again from 0, the request carries the digest, length and image number again, like
    // the opening request of an upload.
    EXPECT_TRUE(uploads[2].sha.has_value() && uploads[2].len.has_value() && uploads[2].image.has_value());
    EXPECT_EQ(board.progress[1], TransferStage::writing(4096, 20'000));
    // Progress can go backwards: 4096 is followed by 0.
    EXPECT_EQ(board.progress[2], TransferStage::writing(0, 20'000));
}

TEST(Upload, AHalfThatAlreadyHoldsTheImage)
{
    Environment environment(nullptr, nullptr);
    auto& logs = Logs::start();
    Board board;
    auto const image = image_of(20'000);
    auto client = board.client();
    ASSERT_TRUE(board.upload(client, image).has_value());
    auto const before = board.half->uploads().size();
    board.progress.clear();
    ASSERT_TRUE(board.upload(client, image).has_value());
    // The half's reply to the first request already names the end, so the second upload needs one
    // request only.
    EXPECT_EQ(board.half->uploads().size(), before + 1);
    EXPECT_TRUE(logs.has("INFO the board already holds this image up to byte 20000 of 20000; skipping ahead from 0"));
    // Progress jumps from 0 straight to 20000.
    EXPECT_EQ(board.progress, (std::vector { TransferStage::writing(0, 20'000), TransferStage::writing(20'000, 20'000),
                                  TransferStage::finished() }));
}

TEST(Upload, RefusalsAndImagesItCannotAnnounce)
{
    Environment environment(nullptr, nullptr);
    // The spare slot holds 10000 bytes, one less than the image tried below.
    Board board(McubootHalfOptions { .slot_size = 10'000 });
    auto client = board.client();
    // The half refuses the oversized image with its own error codes, group 1 and rc 9.
    EXPECT_EQ(board.upload(client, image_of(10'001)).error(), SmpError::remote(1, 9, "image too large for the slot"));
    // An empty image is refused by the client itself, so requests() stays at the one oversized
    // attempt.
    EXPECT_EQ(board.upload(client, {}).error(), SmpError::empty_image());
    EXPECT_EQ(board.half->requests(), 1U);
}

TEST(Upload, EnvironmentVariables)
{
    struct Case {
        char const* value;
        std::size_t client_limit;
        std::size_t want;
        bool note;
    };
    // The limit variable caps the client's limit when it is a positive number smaller than that
    // limit, but never below 64. Negative, zero and non-numeric values are ignored, a leading plus
    // sign is accepted, and a client limit of 50 still ends at 64.
    Case const cases[] = {
        { "10", 300, 64, true },
        { "1000", 300, 300, false },
        { "-5", 300, 300, false },
        { "abc", 300, 300, false },
        { "0", 300, 300, false },
        { "+200", 300, 200, true },
        { "1000", 50, 64, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(fmt::format("{} on {}", c.value, c.client_limit));
        // Only the request-limit variable is set; pacing stays off.
        Environment environment(nullptr, c.value);
        auto& logs = Logs::start();
        Board board;
        auto client = board.client(1024, c.client_limit);
        (void)board.upload(client, image_of(2000));
        EXPECT_EQ(client.request_limit(), c.want);
        EXPECT_EQ(logs.has(fmt::format("DEBUG request limit capped to {} bytes", c.want)), c.note);
    }

    // A pause after every accepted chunk, the last one too, before Done.
    Environment environment("+20", nullptr);
    auto& logs = Logs::start();
    Board board;
    auto client = board.client(1024, 1024);
    std::vector<tlx_core::Duration> slept;
    // Records the fake clock's total sleep each time a stage is reported.
    ASSERT_TRUE(upload_image(client, 0, image_of(2500), [&](TransferStage const&) { slept.push_back(board.clock.slept()); })
                    .has_value());
    EXPECT_TRUE(logs.has("DEBUG pacing uploads by 20 ms"));
    auto const chunks = board.half->uploads().size();
    // 2500 bytes need three requests under a 1024-byte limit.
    EXPECT_EQ(chunks, 3U);
    // No pause before the first stage, since no chunk has been accepted yet.
    EXPECT_EQ(slept.front(), 0ms);
    // Three accepted chunks at 20 ms each: 60 ms, including the pause after the last chunk.
    EXPECT_EQ(slept.back(), 20ms * static_cast<int>(chunks));
}

// Reduces a slot listing to what the image-state test compares: how many slots, what slot 0 runs,
// and the flag words of both slots.
struct Listing {
    std::size_t slots;
    Bytes running;
    std::vector<std::string_view> running_flags;
    std::vector<std::string_view> spare_flags;
};

// Slot 0 counts as running and any other slot as spare. With more than one other slot, only the
// last one's flags are kept, which is why the test also checks the count is 2.
Listing listing_of(std::vector<ImageSlot> const& slots)
{
    Listing listing { slots.size(), {}, {}, {} };
    for (auto const& slot : slots) {
        if (slot.slot == 0) {
            listing.running = slot.hash;
            listing.running_flags = describe_slot_flags(slot);
        } else {
            listing.spare_flags = describe_slot_flags(slot);
        }
    }
    return listing;
}

TEST(ImageState, TestConfirmAndRevertAcrossRestarts)
{
    Environment environment(nullptr, nullptr);
    auto const old_image = image_of(5000, 1);
    auto const new_image = image_of(6000, 2);
    auto const old_hash = hash_of(old_image);
    auto const new_hash = hash_of(new_image);
    // The half starts with the old image in its primary slot, and the new one is uploaded into the
    // spare.
    Board board(McubootHalfOptions { .primary = old_image });
    auto client = board.client();
    ASSERT_TRUE(board.upload(client, new_image).has_value());

    using Flags = std::vector<std::string_view>;
    Flags const running { "active", "confirmed", "bootable" };
    Flags const on_test { "active", "bootable" };
    Flags const spare { "bootable" };
    Flags const pending { "pending", "bootable" };
    Flags const for_good { "pending", "permanent", "bootable" };
    // Read lists the slots, MarkForTest marks the new image to run once, ConfirmSpare marks the
    // old image for good, ConfirmRunning confirms whatever runs, and Reset restarts the half and
    // lists again.
    enum class Step { Read, MarkForTest, ConfirmSpare, ConfirmRunning, Reset };
    struct Case {
        Step step;
        Bytes runs;
        Flags running_flags;
        Flags spare_flags;
    };
    Case const steps[] = {
        { Step::Read, old_hash, running, spare },
        { Step::MarkForTest, old_hash, running, pending },
        { Step::Reset, new_hash, on_test, spare },
        { Step::Reset, old_hash, running, spare }, // never confirmed: back to the old image
        { Step::MarkForTest, old_hash, running, pending },
        { Step::Reset, new_hash, on_test, spare },
        { Step::ConfirmRunning, new_hash, running, spare },
        { Step::Reset, new_hash, running, spare },
        { Step::ConfirmSpare, new_hash, running, for_good }, // the old image, now in the spare slot
        { Step::Reset, old_hash, running, spare },
    };
    int index = 0;
    for (auto const& c : steps) {
        SCOPED_TRACE(index++);
        std::expected<std::vector<ImageSlot>, SmpError> slots;
        switch (c.step) {
        case Step::Read:
            slots = read_image_state(client);
            break;
        case Step::MarkForTest:
            slots = set_image_state(client, new_hash, false);
            break;
        case Step::ConfirmSpare:
            slots = set_image_state(client, old_hash, true);
            break;
        case Step::ConfirmRunning:
            // An empty hash with confirm set targets the running image.
            slots = set_image_state(client, {}, true);
            break;
        case Step::Reset:
            ASSERT_TRUE(reset_board(client).has_value());
            slots = read_image_state(client);
            break;
        }
        ASSERT_TRUE(slots.has_value()) << message(slots.error());
        auto const listing = listing_of(*slots);
        EXPECT_EQ(listing.slots, 2U);
        EXPECT_EQ(listing.running, c.runs);
        EXPECT_EQ(listing.running_flags, c.running_flags);
        EXPECT_EQ(listing.spare_flags, c.spare_flags);
    }
    // Five Reset steps in the table, five restarts.
    EXPECT_EQ(board.half->restarts(), 5U);
    // A hash no slot holds is refused with rc 5.
    EXPECT_EQ(set_image_state(client, Bytes(32, 0xEE), false).error(), SmpError::remote(1, 5, "no entry"));
    // The old image runs again after the last reset, and marking it for test is refused with rc 6.
    EXPECT_EQ(set_image_state(client, old_hash, false).error(), SmpError::remote(1, 6, "bad state"));
}

TEST(ImageState, AListingCutShortIsReadAsFarAsItGoes)
{
    auto& logs = Logs::start();
    auto const image = image_of(3000);
    // The half's listing ends at the "hash" field of image 0, so the client gets only what came
    // before it.
    Board board(McubootHalfOptions { .primary = image, .primary_version = "2.0.1", .cut_listing = ListingCut { 0, "hash" } });
    auto client = board.client();
    auto const slots = read_image_state(client);
    ASSERT_TRUE(slots.has_value()) << message(slots.error());
    // Only the image number and version survive the cut; hash and flags stay at their defaults.
    ImageSlot want;
    want.image = 0;
    want.version = "2.0.1";
    EXPECT_EQ(*slots, std::vector { want });
    EXPECT_EQ(logs.after("DEBUG the board's listing was cut short at ").size(), 1U);
}

TEST(Reset, AHalfThatRestartsBeforeItAnswers)
{
    auto& logs = Logs::start();
    // The half restarts before replying, so the reset request is never answered.
    Board board(McubootHalfOptions { .reset_before_reply = true });
    auto client = board.client();
    auto const start = board.clock.now();
    EXPECT_TRUE(reset_board(client).has_value());
    // The client waits its full 15s before treating the silence as a restart.
    EXPECT_EQ(board.clock.now() - start, 15s);
    EXPECT_EQ(board.half->restarts(), 1U);
    EXPECT_TRUE(logs.has("INFO no reply to the reset; the board rebooted first"));

    Board answering;
    auto other = answering.client();
    EXPECT_TRUE(reset_board(other).has_value());
    // No time passes when the half answers. The comparison with start assumes both fake clocks
    // begin at the same instant.
    EXPECT_EQ(answering.clock.now(), start);
}

TEST(Session, DeclareAskAgainAndClose)
{
    auto const left_old = image_of(4000, 1);
    auto const left_new = image_of(4000, 2);
    auto const right_old = Bytes { 0xAA, 0xBB, 0xCC, 0xDD, 0xEE };
    auto const right_new = Bytes(32, 0x77);
    // The guard makes the half refuse uploads until an update is declared, and the right half
    // starts out running right_old.
    Board board(McubootHalfOptions { .primary = left_old, .session = { .guard = true, .right_running = right_old } });
    auto client = board.client();
    UpdateDeclaration const declaration { hash_of(left_new), hash_of(left_new), right_new, Bytes(32, 0x78), "corvane-2.5.0" };

    // Guarded: no upload before a declaration.
    EXPECT_EQ(board.upload(client, left_new).error(), SmpError::remote(66, 11, "no update session is open"));

    auto const opened = declare_update(client, declaration);
    ASSERT_TRUE(opened.has_value()) << message(opened.error());
    // The expected reply carries only the first four of the right half's five running bytes, and
    // names the right half as the next step.
    DeclareReply want { true, 0x2A01, "corvane-2.5.0", { NextStep::Kind::Right, 1 }, false, false, true, hash_of(left_old),
        Bytes { 0xAA, 0xBB, 0xCC, 0xDD }, 300, true };
    EXPECT_EQ(*opened, want);

    auto other = declaration;
    other.ver = "corvane-2.6.0";
    // A declaration with a different version while one session is open is refused with rc 16.
    EXPECT_EQ(declare_update(client, other).error(), SmpError::remote(66, 16, "another program has an update session open"));
    // Only images named in the declaration are accepted during the session, and this one was never
    // declared.
    EXPECT_EQ(board.upload(client, image_of(4000, 3)).error(),
        SmpError::remote(66, 12, "that image is not part of the update that was declared"));

    // Once the right half runs its new value, asking again 60s later returns the same session id,
    // moves the next step to the left half, and reports the right side done.
    board.half->set_right_running(right_new);
    board.clock.advance(60s);
    auto const asked = declare_update(client, declaration);
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(asked->id, 0x2A01U);
    EXPECT_EQ(asked->next, (NextStep { NextStep::Kind::Left, 2 }));
    EXPECT_TRUE(asked->rdone);

    ASSERT_TRUE(board.upload(client, left_new).has_value());
    auto const closed = close_update_session(client, asked->id);
    ASSERT_TRUE(closed.has_value());
    EXPECT_FALSE(closed->open);
    EXPECT_EQ(closed->id, 0x2A01U);
    // After closing, a second close finds no session (rc 11).
    EXPECT_EQ(close_update_session(client, asked->id).error(), SmpError::remote(66, 11, "no update session is open"));
}

TEST(Session, Refusals)
{
    auto const left = image_of(4000, 1);
    auto const right = Bytes(32, 0x55);
    UpdateDeclaration const installed { hash_of(left), hash_of(left), right, right, "v" };
    struct Case {
        char const* name;
        McubootHalfOptions options;
        UpdateDeclaration declaration;
        SmpError want;
    };
    Case const cases[] = {
        { "low battery", { .session = { .refuse = 1 } }, installed,
            SmpError::remote(66, 1, "the left half's battery is too low to update") },
        { "already installed", { .primary = left, .session = { .right_running = right } }, installed,
            SmpError::remote(66, 15, "this update is already installed") },
        { "a right half has no such group", { .session = { .offered = false } }, installed,
            SmpError::remote(66, 8, "command not supported") },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Board board(c.options);
        auto client = board.client();
        EXPECT_EQ(declare_update(client, c.declaration).error(), c.want);
    }

    // Forced, the same declaration opens a session; after its time-out the close says so.
    Board board(McubootHalfOptions { .primary = left, .session = { .right_running = right, .ttl_seconds = 30 } });
    auto client = board.client();
    auto forced = installed;
    // redo makes the half open a session for an update it reports as already installed.
    forced.redo = true;
    auto const opened = declare_update(client, forced);
    ASSERT_TRUE(opened.has_value());
    // With everything installed, the next step is Nothing.
    EXPECT_EQ(opened->next, (NextStep { NextStep::Kind::Nothing, 3 }));
    board.clock.advance(31s);
    EXPECT_EQ(close_update_session(client, opened->id).error(), SmpError::remote(66, 14, "the update session timed out"));
}

TEST(LinkModel, RequestsTakeConnectionEvents)
{
    struct Case {
        tlx_core::Duration interval;
        std::size_t largest_write;
        std::size_t packets_per_event;
        std::size_t frame;
        tlx_core::Duration want;
    };
    // Four packets per event leave one of the five 1220-byte writes for a second event, so the
    // reply comes in the third: 45 ms.
    Case const cases[] = {
        { 15ms, 244, 5, 9, 30ms },        // one event out, the reply in the next
        { 15ms, 244, 5, 1220, 30ms },     // five writes of one packet each fit one event
        { 15ms, 244, 4, 1220, 45ms },
        { 7500us, 495, 5, 2475, 22500us }, // writes of 495 bytes take two packets each
        { 7500us, 495, 10, 2475, 15ms },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(fmt::format("{} bytes, {} per write", c.frame, c.largest_write));
        LinkModel const model { .interval = c.interval, .largest_write = c.largest_write, .packets_per_event = c.packets_per_event };
        // The model's formula is checked first, then the same time is measured on the fake clock
        // for a real request.
        EXPECT_EQ(model.request_cycle(c.frame), c.want);
        Board board;
        auto client = board.client(c.largest_write, 2475, model);
        auto const start = board.clock.now();
        // A parameters request of the frame's size: the body is a map with one padding entry.
        Bytes body;
        if (c.frame == 9) {
            // An empty CBOR map is one byte, and with the 8-byte header the frame is 9 bytes.
            body = cbor::encode_cbor({});
        } else {
            // Frame minus 8 header bytes, 1 for the map head, 4 for the "pad" key, and 3 for a
            // byte-string head with a two-byte length. For 1220 that leaves 1204 padding bytes.
            auto const padding = c.frame - 8 - 1 - 4 - 3;
            body = cbor::encode_cbor({ { "pad", Bytes(padding, 0) } });
        }
        ASSERT_EQ(body.size() + 8, c.frame);
        auto const reply = smp_request(client, SmpOp::Read, kOsGroup, kParametersCommand, body);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(board.clock.now() - start, c.want);
        // With default options the half reports a reassembly buffer of 2475 bytes.
        EXPECT_EQ(cbor::as_u32(cbor::decode_cbor(*reply)->find("buf_size")), 2475U);
    }

    // A request longer than the half's reassembly buffer is dropped unanswered.
    Board board(McubootHalfOptions { .buf_size = 1024 });
    auto client = board.client(244, 2475, LinkModel { .interval = 15ms });
    // The 1100 padding bytes alone exceed the half's 1024-byte buffer, so no reply comes and the
    // client times out.
    EXPECT_EQ(smp_request(client, SmpOp::Read, kOsGroup, kParametersCommand, cbor::encode_cbor({ { "pad", Bytes(1100, 0) } })).error(),
        SmpError::timeout(15s));
    // The dropped request leaves nothing behind, and the next small request is answered on the
    // same client.
    EXPECT_TRUE(smp_request(client, SmpOp::Read, kOsGroup, kParametersCommand, cbor::encode_cbor({})).has_value());
}

} // namespace
} // namespace sim
