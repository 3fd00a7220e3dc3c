// A byte link whose reads a test scripts (or a responder answers), and the log records of a test.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <tlx_core/clock.hpp>
#include <tlx_core/testing/log_capture.hpp>
#include <vorn_smp/cbor.hpp>
#include <vorn_smp/client.hpp>

namespace vorn_smp::testing {

/// One scripted read: bytes at once; bytes after a wait (nothing when the read's time-out is
/// shorter); nothing after a wait no longer than the time-out; or a link failure.
struct Later {
    tlx_core::Duration wait;
    Bytes bytes;
};
struct Silence {
    tlx_core::Duration waited;
};
using Read = std::variant<Bytes, Later, Silence, LinkError>;

/// A reply frame as a board sends it.
inline Bytes reply_frame(SmpOp op, std::uint16_t group, std::uint8_t id, std::uint8_t sequence, Bytes const& body)
{
    SmpHeader const header { .op = static_cast<std::uint8_t>(op), .length = static_cast<std::uint16_t>(body.size()),
        .group = group, .sequence = sequence, .id = id };
    auto const head = header.encode();
    Bytes frame(head.begin(), head.end());
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

/// Records every write; reads come from `reads`, then from what `responder` answered to each whole
/// request frame written; with neither, a read waits out its time-out on the clock.
class ScriptedLink final : public SmpLink {
public:
    struct State {
        std::size_t largest_write = 512;
        std::vector<Bytes> writes;
        std::deque<Read> reads;
        std::vector<tlx_core::Duration> read_timeouts;
        std::function<std::optional<Bytes>(SmpHeader const&, Bytes const&)> responder;
        Bytes pending; // bytes written that make no whole frame yet
    };

    ScriptedLink(std::shared_ptr<State> state, tlx_core::Clock& clock)
        : m_state(std::move(state))
        , m_clock(clock)
    {
    }

    std::size_t largest_write() override { return m_state->largest_write; }

    std::expected<void, LinkError> write(std::span<std::uint8_t const> bytes) override
    {
        m_state->writes.emplace_back(bytes.begin(), bytes.end());
        auto& pending = m_state->pending;
        pending.insert(pending.end(), bytes.begin(), bytes.end());
        while (pending.size() >= SmpHeader::kSize) {
            auto const header = SmpHeader::decode(std::span(pending).first<SmpHeader::kSize>());
            if (pending.size() < SmpHeader::kSize + header.length)
                break;
            Bytes body(pending.begin() + SmpHeader::kSize, pending.begin() + SmpHeader::kSize + header.length);
            pending.erase(pending.begin(), pending.begin() + SmpHeader::kSize + header.length);
            if (m_state->responder) {
                if (auto reply = m_state->responder(header, body))
                    m_state->reads.emplace_back(std::move(*reply));
            }
        }
        return {};
    }

    std::expected<std::optional<Bytes>, LinkError> read(tlx_core::Duration timeout) override
    {
        m_state->read_timeouts.push_back(timeout);
        if (m_state->reads.empty()) {
            m_clock.sleep_for(timeout);
            return std::nullopt;
        }
        auto next = std::move(m_state->reads.front());
        m_state->reads.pop_front();
        if (auto* bytes = std::get_if<Bytes>(&next))
            return std::move(*bytes);
        if (auto* later = std::get_if<Later>(&next)) {
            if (later->wait > timeout) {
                m_clock.sleep_for(timeout);
                return std::nullopt;
            }
            m_clock.sleep_for(later->wait);
            return std::move(later->bytes);
        }
        if (auto* silence = std::get_if<Silence>(&next)) {
            m_clock.sleep_for(std::min(silence->waited, timeout));
            return std::nullopt;
        }
        return std::unexpected(std::get<LinkError>(next));
    }

private:
    std::shared_ptr<State> m_state;
    tlx_core::Clock& m_clock;
};

/// The writes of one request put back together.
inline Bytes joined(std::vector<Bytes> const& writes)
{
    Bytes all;
    for (auto const& piece : writes)
        all.insert(all.end(), piece.begin(), piece.end());
    return all;
}

inline Bytes from_hex(std::string_view hex)
{
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return bytes;
}

} // namespace vorn_smp::testing
