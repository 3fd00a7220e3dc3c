// A simulated half of the wireless Corvane: MCUboot with its management server behind an SMP byte
// link (two slots, test, confirm and revert on restart, resumable uploads, the update-session
// group), and a Bluetooth LE link model with connection events, for tests and upload figures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tlx_core/clock.hpp>
#include <vorn_smp/cbor.hpp>
#include <vorn_smp/client.hpp>

namespace sim {

using Bytes = std::vector<std::uint8_t>;

/// Where a listing is cut short: after the key `key` of entry `entry`, whose value no longer fits.
struct ListingCut {
    std::size_t entry = 0;
    std::string key {};
};

/// The update-session group, which only the left half offers.
struct SessionBoardOptions {
    bool offered = true;
    /// Uploads need an open session whose declared "lup" is the upload's "sha".
    bool guard = false;
    /// The hash of the image the right half runs, as the left half learns it over the radio.
    Bytes right_running {};
    /// The right half's running image is confirmed; an unconfirmed one still leaves work to declare.
    bool right_confirmed = true;
    bool right_seen = true;
    std::uint32_t ttl_seconds = 300;
    /// Refuse every declare with this result code of group 66 (a low battery is 1).
    std::optional<std::int64_t> refuse {};
};

struct McubootHalfOptions {
    /// The image in slot 0 at the start, confirmed; none when empty.
    Bytes primary {};
    std::string primary_version = "1.0.0";
    /// The bytes the spare slot takes; a longer image is refused.
    std::size_t slot_size = 0x74000;
    /// The management server's reassembly buffer: a longer request is dropped unanswered.
    std::size_t buf_size = 2475;
    std::size_t buf_count = 4;
    /// The most data bytes the half takes of one upload request; its reply asks for the rest, as a
    /// half whose flash writes lag behind the link.
    std::size_t takes_at_most = SIZE_MAX;
    /// The buffer the parameters reply names when it is not the real one, as a board that misreports it.
    std::optional<std::size_t> reported_buf_size {};
    /// The parameters reply leaves "buf_count" out, as some servers do.
    bool omit_buf_count = false;
    /// The hash the listing reports for an image; its SHA-256 when not given. (MCUboot reports the
    /// hash from the image's own trailer; tests that care hand the reader in.)
    std::function<Bytes(std::span<std::uint8_t const>)> image_hash {};
    /// The version the listing reports for an uploaded image; "0.0.0" when not given.
    std::function<std::string(std::span<std::uint8_t const>)> image_version {};
    /// Every listing cut short there and closed with break bytes, as a half whose reply buffer is too small.
    std::optional<ListingCut> cut_listing {};
    /// The half restarts before it answers a reset.
    bool reset_before_reply = false;
    /// After a restart, requests are dropped this long while the half boots.
    tlx_core::Duration boot_time {};
    /// MCUboot refuses every new image (a bad signature): a restart erases the spare slot and
    /// boots the running image again.
    bool reject_images = false;
    /// The firmware confirms itself once it has booted on test, so no revert can swap it out.
    bool confirms_itself = false;
    SessionBoardOptions session {};
};

/// One upload request as the half received it.
struct UploadSeen {
    std::uint32_t off = 0;
    std::size_t data = 0;
    std::size_t frame = 0; // the whole request, header included
    std::optional<std::uint32_t> image;
    std::optional<std::uint32_t> len;
    std::optional<Bytes> sha;
    bool answered = true;
};

/// One whole request as the half took it in, answered or not.
struct RequestSeen {
    vorn_smp::SmpHeader header;
    tlx_core::Instant at;
};

/// What the half holds in a slot.
struct SlotState {
    Bytes bytes;
    std::string version;
    Bytes hash;
};

/// The half behind the link: it reassembles requests from the pieces that arrive, answers them,
/// and keeps its slots across restarts. Used from one thread.
class McubootHalf {
public:
    McubootHalf(tlx_core::Clock& clock, McubootHalfOptions options = {});

    /// Bytes as they arrive over the link; every whole request is answered into the outbox.
    void receive(std::span<std::uint8_t const> piece);
    /// Reply frames ready to go back, oldest first; the outbox is emptied.
    std::vector<Bytes> take_replies();

    /// The next `count` requests vanish: nothing is done and nothing answered.
    void silence(std::size_t count) { m_silenced += count; }
    /// Every request vanishes until this is turned off again.
    void set_silent(bool silent) { m_silent = silent; }
    /// "off" of every upload reply becomes what the rewrite gives for (offset sent, offset held);
    /// none leaves the key out.
    using OffsetRewrite = std::function<std::optional<vorn_smp::cbor::Value>(std::uint32_t sent, std::uint32_t held)>;
    void rewrite_offsets(OffsetRewrite rewrite) { m_rewrite = std::move(rewrite); }
    /// The image the right half runs changes (it was written and restarted).
    void set_right_running(Bytes hash) { m_options.session.right_running = std::move(hash); }
    /// Whether the left half hears the right one over their radio link.
    void set_right_seen(bool seen) { m_options.session.right_seen = seen; }
    void set_right_confirmed(bool confirmed) { m_options.session.right_confirmed = confirmed; }
    /// The next `count` confirmations are refused.
    void refuse_confirms(std::size_t count) { m_refused_confirms += count; }
    /// Requests are dropped now because the half is still booting after a restart.
    bool booting() const;

    std::optional<SlotState> const& primary() const { return m_primary; }
    /// The spare slot's bytes, also while an upload is filling it.
    Bytes const& spare_bytes() const { return m_spare.bytes; }
    bool spare_complete() const { return m_spare_complete; }
    bool primary_confirmed() const { return m_primary_confirmed; }
    std::vector<UploadSeen> const& uploads() const { return m_uploads; }
    std::size_t requests() const { return m_requests; }
    /// Every whole request that fitted the buffer, oldest first.
    std::vector<RequestSeen> const& requests_seen() const { return m_seen; }
    std::size_t restarts() const { return m_restarts; }
    std::optional<std::uint32_t> session_id() const;

private:
    struct Upload {
        std::uint32_t length = 0;
        std::uint32_t off = 0;
        Bytes sha;
    };
    struct Session {
        std::uint32_t id = 0;
        Bytes lslot, lup, rslot, rup;
        std::string ver;
        tlx_core::Instant touched;
    };

    void handle(vorn_smp::SmpHeader const& header, Bytes const& body);
    void answer(vorn_smp::SmpHeader const& request, Bytes const& body);
    Bytes upload(vorn_smp::cbor::Value const& request, UploadSeen& seen);
    Bytes image_state_write(vorn_smp::cbor::Value const& request);
    Bytes listing() const;
    Bytes declare(vorn_smp::cbor::Value const& request);
    Bytes close(vorn_smp::cbor::Value const& request);
    Bytes session_state() const;
    void expire_session();
    void restart();
    Bytes hash_of(std::span<std::uint8_t const> image) const;

    tlx_core::Clock& m_clock;
    McubootHalfOptions m_options;
    Bytes m_incoming;
    std::size_t m_discard = 0; // bytes still to drop of a request longer than the buffer
    std::vector<Bytes> m_outbox;

    std::optional<SlotState> m_primary;
    bool m_primary_confirmed = true;
    SlotState m_spare;
    bool m_spare_complete = false;
    bool m_pending = false;
    bool m_permanent = false;
    std::optional<Upload> m_upload;
    std::optional<Session> m_session;
    std::uint32_t m_next_session = 0x2A01;
    std::optional<tlx_core::Instant> m_booting_until;

    std::size_t m_silenced = 0;
    bool m_silent = false;
    std::size_t m_refused_confirms = 0;
    OffsetRewrite m_rewrite;
    std::vector<UploadSeen> m_uploads;
    std::size_t m_requests = 0;
    std::vector<RequestSeen> m_seen;
    std::size_t m_restarts = 0;
};

/// How the link between host and half carries bytes.
struct LinkModel {
    /// Time between connection events; zero hands every write to the half and every reply back at once.
    tlx_core::Duration interval {};
    /// The most bytes one write, and one notification, carries (the ATT payload).
    std::size_t largest_write = 244;
    /// Link-layer packets per connection event in each direction, and the bytes one carries; a
    /// write or notification spends 7 of them on its L2CAP and ATT headers.
    std::size_t packets_per_event = 5;
    std::size_t packet_payload = 251;
    /// With no interval: the most bytes one read hands over (0: all that arrived).
    std::size_t read_piece = 0;

    /// Link-layer packets one write or notification of this many bytes takes.
    std::size_t packets(std::size_t bytes) const;
    /// The fastest exchange of one request of this many bytes, written in pieces of the largest
    /// write, answered by one notification: the events that carry it and the event of the reply.
    tlx_core::Duration request_cycle(std::size_t request_bytes) const;
};

/// The host's end of the link to a simulated half. Time passes only on the clock it is given.
class SimSmpLink final : public vorn_smp::SmpLink {
public:
    SimSmpLink(std::shared_ptr<McubootHalf> half, tlx_core::Clock& clock, LinkModel model = {});

    std::size_t largest_write() override { return m_model.largest_write; }
    std::expected<void, vorn_smp::LinkError> write(std::span<std::uint8_t const> bytes) override;
    std::expected<std::optional<Bytes>, vorn_smp::LinkError> read(tlx_core::Duration timeout) override;

    /// Writes made so far.
    std::size_t writes() const { return m_writes; }

private:
    struct Packet {
        Bytes bytes;
        std::size_t packets_left = 0;
        std::size_t ready_event = 0;
    };

    tlx_core::Instant event_time(std::size_t event) const;
    void run_events_until(tlx_core::Instant time);
    void run_event(std::size_t event);
    void queue_replies(std::size_t ready_event);

    std::shared_ptr<McubootHalf> m_half;
    tlx_core::Clock& m_clock;
    LinkModel m_model;
    tlx_core::Instant m_origin;
    std::size_t m_next_event = 0;
    std::deque<Packet> m_up;
    std::deque<Packet> m_down;
    Bytes m_arrived;
    std::size_t m_writes = 0;
};

} // namespace sim
