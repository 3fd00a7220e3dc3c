// A 256 KiB image upload to a simulated half over the Bluetooth LE link model, at two connection
// intervals and two largest writes: the rate the client achieves against the model's ceiling for
// its request pattern (one request of the request limit at a time, each answered before the next).
// Time is virtual: the figures are the model's, the same on every machine.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include <tlx_core/clock.hpp>
#include <tlx_sim/mcuboot_half.hpp>
#include <vorn_smp/img.hpp>

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kImageBytes = 256 * 1024;
constexpr std::size_t kBufSize = 2475; // the half's reassembly buffer
constexpr std::size_t kWritesPerRequest = 5;
// NOTE: one 251-byte link-layer packet on the 2M PHY with its acknowledgement and the two
// inter-frame spaces takes about 1.4 ms, which sets how many fit one connection event.
constexpr auto kPacketExchange = 1400us;

double per_second(double bytes, tlx_core::Duration time)
{
    return bytes / std::chrono::duration<double>(time).count();
}

} // namespace

int main()
{
    std::vector<std::uint8_t> image(kImageBytes);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>((i * 31 + (i >> 9)) % 251);
    auto const sha = vorn_smp::sha256(image);

    std::printf("%-9s %-6s %-8s %-7s %-8s %-9s %-10s %-10s %s\n", "interval", "write", "request", "packets", "requests",
        "time ms", "KiB/s", "ceiling", "ratio");
    for (auto interval : { tlx_core::Duration(7500us), tlx_core::Duration(15ms) }) {
        for (std::size_t largest_write : { 244, 495 }) {
            sim::LinkModel const model {
                .interval = interval,
                .largest_write = largest_write,
                .packets_per_event = std::max<std::size_t>(1, static_cast<std::size_t>(interval / kPacketExchange)),
            };
            // As the Bluetooth connection sizes requests: the board's buffer, at most five writes.
            auto const limit = std::min(kBufSize, kWritesPerRequest * largest_write);

            tlx_core::FakeClock clock;
            auto half = std::make_shared<sim::McubootHalf>(clock, sim::McubootHalfOptions { .buf_size = kBufSize });
            vorn_smp::SmpClient client(std::make_unique<sim::SimSmpLink>(half, clock, model), 15s, clock);
            client.set_request_limit(limit);
            auto const start = clock.now();
            auto const done = vorn_smp::upload_image(client, 0, image, [](vorn_smp::TransferStage const&) { });
            auto const elapsed = clock.now() - start;
            if (!done || half->spare_bytes() != image) {
                std::fprintf(stderr, "the upload failed: %s\n", done ? "the slot differs" : vorn_smp::message(done.error()).c_str());
                return 1;
            }

            // The ceiling: full requests, each carrying what a request of the limit holds in the
            // middle of the image, back to back at the model's fastest exchange.
            auto const data = vorn_smp::fit_chunk(limit, 0, kImageBytes / 2, kImageBytes, sha, kImageBytes);
            auto const ceiling = per_second(static_cast<double>(data), model.request_cycle(limit));
            auto const achieved = per_second(kImageBytes, elapsed);
            std::printf("%-9.1f %-6zu %-8zu %-7zu %-8zu %-9.1f %-10.1f %-10.1f %.3f\n",
                std::chrono::duration<double, std::milli>(interval).count(), largest_write, limit, model.packets_per_event,
                half->uploads().size(), std::chrono::duration<double, std::milli>(elapsed).count(), achieved / 1024,
                ceiling / 1024, achieved / ceiling);
        }
    }
    return 0;
}
