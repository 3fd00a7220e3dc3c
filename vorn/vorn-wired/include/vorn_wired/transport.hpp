// The bridge's bulk pipe: its messages (type, target, little-endian length, payload), the writes
// and sliced reads on it, and the SMP link to one half that carries NLIP lines through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include <vorn_smp/client.hpp>
#include <vorn_wired/error.hpp>
#include <vorn_wired/nlip.hpp>
#include <vorn_wired/tindral.hpp>

namespace vorn_wired {

inline constexpr std::uint8_t kPipeData = 1;
inline constexpr std::uint8_t kPipeControl = 2; // host to bridge; EVENT from bridge to host
inline constexpr std::uint8_t kPipeEvent = 2;
inline constexpr std::size_t kPipeHeaderSize = 4;
inline constexpr tlx_core::Duration kWriteTimeout = 30s;
inline constexpr tlx_core::Duration kReadSlice = 250ms;

/// 02, target, 00, 00.
Bytes make_pipe_control(PipeTarget target);
/// One DATA message; a payload past 1024 bytes is refused before anything is written.
std::expected<void, TindralError> write_pipe_data(Bridge& bridge, RunContext const& context, PipeTarget target,
    std::span<std::uint8_t const> payload);
/// One pipe message as one bulk OUT transfer under the bridge's lock.
std::expected<void, TindralError> write_pipe(Bridge& bridge, RunContext const& context, std::span<std::uint8_t const> message);
/// The bytes of one bulk IN transfer, none when the time ran out; read in slices of 250 ms so a
/// cancel is seen within one.
std::expected<Bytes, TindralError> bulk_read(Bridge& bridge, RunContext const& context, tlx_core::Duration limit);

/// The link to one half through the pipe. Its buffers keep partial messages, lines and frames
/// from one read to the next.
class PipeTransport {
public:
    PipeTransport(std::shared_ptr<Bridge> bridge, std::shared_ptr<RunContext> context, PipeTarget target,
        std::size_t bytes_per_message);

    PipeTarget target() const { return m_target; }
    std::size_t max_frame() const { return m_max_frame; }
    NlipDecoder const& decoder() const { return m_decoder; }
    Bytes const& raw() const { return m_raw; }

    /// The whole frame in one DATA message (left) or line by line (right), then CONTROL.
    std::expected<void, TindralError> send(std::span<std::uint8_t const> packet);
    /// The next packet, none when the time ran out.
    std::expected<std::optional<Bytes>, TindralError> read_frame(tlx_core::Duration limit);

private:
    std::expected<void, TindralError> send_whole(std::span<std::uint8_t const> packet);
    std::expected<void, TindralError> nlip_write(std::span<std::uint8_t const> packet);
    std::expected<std::optional<Bytes>, TindralError> cut_messages();

    std::shared_ptr<Bridge> m_bridge;
    std::shared_ptr<RunContext> m_context;
    PipeTarget m_target;
    std::size_t m_max_frame;
    Bytes m_raw;
    NlipDecoder m_decoder;
};

std::shared_ptr<PipeTransport> open_pipe(std::shared_ptr<Bridge> bridge, std::shared_ptr<RunContext> context,
    PipeTarget target, std::size_t bytes_per_message);

/// The SMP client's link over a pipe transport; several clients may share one transport in turn.
class PipeLink final : public vorn_smp::SmpLink {
public:
    explicit PipeLink(std::shared_ptr<PipeTransport> transport)
        : m_transport(std::move(transport))
    {
    }
    std::size_t largest_write() override { return m_transport->max_frame(); }
    std::expected<void, vorn_smp::LinkError> write(std::span<std::uint8_t const> bytes) override;
    std::expected<std::optional<Bytes>, vorn_smp::LinkError> read(tlx_core::Duration timeout) override;

private:
    std::shared_ptr<PipeTransport> m_transport;
};

/// Closed for an event that ends the half's link or a write the bridge stopped taking; Io otherwise.
vorn_smp::LinkError to_link_error(TindralError const& error);

/// The byte dump of the trace records: 48 bytes at most, printable ones as themselves.
std::string dump(std::span<std::uint8_t const> bytes);

} // namespace vorn_wired
