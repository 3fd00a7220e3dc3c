// What the configurator modules' tests share: the user-facing entries a step added, and a
// stand-in configurator with the addresses that reach it.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tarnell_lib/logs.hpp>
#include <tlx_pellum/client.hpp>
#include <tlx_pellum_testing/loopback_server.hpp>

namespace pellum_test {

/// The configurator's user-facing entries added since it was made, as "Level message[: detail]".
class PellumEntries {
public:
    PellumEntries()
    {
        auto entries = tarnell_lib::logs::LogBuffer::global().snapshot().entries;
        m_after = entries.empty() ? 0 : entries.back().seq;
    }

    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        for (auto const& entry : tarnell_lib::logs::LogBuffer::global().snapshot().entries) {
            if (entry.seq <= m_after || entry.target != "tarnell::pellum")
                continue;
            EXPECT_FALSE(entry.device.has_value());
            auto line = std::string(tarnell_lib::logs::json_text(entry.level)) + " " + entry.message;
            if (entry.detail)
                line += ": " + *entry.detail;
            out.push_back(line);
        }
        return out;
    }

private:
    std::uint64_t m_after { 0 };
};

struct Configurator {
    tlx_pellum_testing::LoopbackServer production;
    tlx_pellum_testing::LoopbackServer staging;
    /// The web site and the asset host.
    tlx_pellum_testing::LoopbackServer site;
    /// What the program is handed to reach it.
    tlx_pellum::client::Addresses addresses { .production = production.url(), .staging = staging.url(), .web = site.url(), .assets = site.url() };

    std::size_t total_hits() const { return production.total_hits() + staging.total_hits() + site.total_hits(); }
};

} // namespace pellum_test
