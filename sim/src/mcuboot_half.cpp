/*
 * Simulates a half that runs an SMP management server under MCUboot, together with a timed link
 * that carries bytes to and from it. receive reassembles requests from arbitrary pieces, and
 * handle routes each one to reset, parameters, image state, upload or session handling. Answers
 * wait in an outbox until take_replies collects them. The half keeps a primary slot, a spare slot
 * that uploads fill, pending and permanent flags, and at most one update session, and restart
 * applies MCUboot's swap rules to them. SimSmpLink cuts writes and replies into packets and moves
 * a fixed number per connection event, advancing the shared clock as reads wait.
 */
#include <tlx_sim/mcuboot_half.hpp>

#include <algorithm>

#include <vorn_smp/img.hpp>
#include <vorn_smp/session.hpp>

namespace sim {

namespace {

namespace cbor = vorn_smp::cbor;
using cbor::Integer;
using cbor::Value;
using vorn_smp::SmpHeader;
using vorn_smp::SmpOp;

// Result codes the half answers with: the protocol's generic ones at the top level, the image
// group's and the session group's in an "err" map.
constexpr std::int64_t kInvalidArgument = 3;
constexpr std::int64_t kNoEntry = 5;
constexpr std::int64_t kBadState = 6;
constexpr std::int64_t kNotSupported = 8;
constexpr std::int64_t kImageTooLarge = 9;         // group 1
constexpr std::int64_t kNoSession = 11;            // group 66, as are the ones below
constexpr std::int64_t kNotDeclared = 12;
constexpr std::int64_t kSessionTimedOut = 14;
constexpr std::int64_t kAlreadyInstalled = 15;
constexpr std::int64_t kOtherSession = 16;
constexpr std::int64_t kUnusableDeclaration = 17;

constexpr std::uint16_t kSessionStatusGroup = 66;

Value text(std::string value) { return Value(std::move(value)); }
Value number(std::uint64_t value) { return Value(Integer { false, value }); }

// Builds a definite-length map with text keys, in the order given.
Bytes encode_map(std::initializer_list<std::pair<char const*, Value>> entries)
{
    cbor::Map map;
    for (auto const& [key, value] : entries)
        map.emplace_back(text(key), value);
    return cbor::encode(Value(std::move(map)));
}

// Encodes {"rc": rc}, the protocol's top-level error.
Bytes generic_error(std::int64_t rc)
{
    return encode_map({ { "rc", Value(Integer::of(rc)) } });
}

// Encodes {"err": {"group": group, "rc": rc}}, the group-scoped error form.
Bytes group_error(std::uint16_t group, std::int64_t rc)
{
    cbor::Map err;
    err.emplace_back(text("group"), number(group));
    err.emplace_back(text("rc"), Value(Integer::of(rc)));
    return encode_map({ { "err", Value(std::move(err)) } });
}

void append(Bytes& out, std::span<std::uint8_t const> bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

Bytes const* bytes_of(Value const& request, std::string_view key)
{
    return cbor::as_bytes(request.find(key));
}

} // namespace

// Only a nonempty primary image gives the half a running slot. Otherwise no primary slot exists
// until a restart installs one.
McubootHalf::McubootHalf(tlx_core::Clock& clock, McubootHalfOptions options)
    : m_clock(clock)
    , m_options(std::move(options))
{
    if (!m_options.primary.empty())
        m_primary = SlotState { m_options.primary, m_options.primary_version, hash_of(m_options.primary) };
}

// The image_hash option replaces the SHA-256 digest the half otherwise reports for an image.
Bytes McubootHalf::hash_of(std::span<std::uint8_t const> image) const
{
    if (m_options.image_hash)
        return m_options.image_hash(image);
    auto const digest = vorn_smp::sha256(image);
    return Bytes(digest.begin(), digest.end());
}

// The half is booting only while the clock is before the end of the last restart's boot time. It
// never is if no boot time was set.
bool McubootHalf::booting() const
{
    return m_booting_until && m_clock.now() < *m_booting_until;
}

std::optional<std::uint32_t> McubootHalf::session_id() const
{
    if (!m_session)
        return std::nullopt;
    return m_session->id;
}

// Bytes are taken one at a time until the header is complete, after which the header's length
// decides how many more bytes form the request.
void McubootHalf::receive(std::span<std::uint8_t const> piece)
{
    // NOTE: the management server reassembles one request at a time in a buffer of buf_size
    // bytes; a request that cannot fit is dropped whole, and its sender hears nothing.
    while (!piece.empty()) {
        if (m_discard > 0) {
            auto const dropped = std::min(m_discard, piece.size());
            m_discard -= dropped;
            piece = piece.subspan(dropped);
            continue;
        }
        m_incoming.push_back(piece.front());
        piece = piece.subspan(1);
        if (m_incoming.size() < SmpHeader::kSize)
            continue;
        auto const header = SmpHeader::decode(std::span(m_incoming).first<SmpHeader::kSize>());
        auto const total = SmpHeader::kSize + header.length;
        // For example, with buf_size 512 and a header length of 600, the remaining 600 body bytes
        // are skipped. The request counts toward m_requests but never reaches m_seen or handle.
        if (total > m_options.buf_size) {
            m_discard = total - m_incoming.size();
            m_incoming.clear();
            ++m_requests;
            continue;
        }
        if (m_incoming.size() < total)
            continue;
        Bytes body(m_incoming.begin() + SmpHeader::kSize, m_incoming.end());
        m_incoming.clear();
        ++m_requests;
        m_seen.push_back({ header, m_clock.now() });
        handle(header, body);
    }
}

std::vector<Bytes> McubootHalf::take_replies()
{
    return std::exchange(m_outbox, {});
}

// Adding 1 turns a read into a read response and a write into a write response. The sequence,
// group and id are copied, and the flags are cleared.
void McubootHalf::answer(SmpHeader const& request, Bytes const& body)
{
    SmpHeader reply = request;
    reply.op = static_cast<std::uint8_t>(request.op + 1);
    reply.flags = 0;
    reply.length = static_cast<std::uint16_t>(body.size());
    auto const head = reply.encode();
    Bytes frame(head.begin(), head.end());
    append(frame, body);
    m_outbox.push_back(std::move(frame));
}

void McubootHalf::handle(SmpHeader const& header, Bytes const& body)
{
    auto const is_upload = header.group == vorn_smp::kImageGroup && header.id == vorn_smp::kUploadCommand;
    auto const booting = this->booting();
    // A request is dropped without a reply while booting, while silent, or while m_silenced is
    // above zero. The counter only goes down when it is the sole reason for the drop.
    auto const dropped = booting || m_silent || m_silenced > 0;
    if (!booting && !m_silent && m_silenced > 0)
        --m_silenced;

    auto request = cbor::decode_cbor(body);
    UploadSeen seen;
    // Upload requests are recorded even when dropped, with answered false, so their offsets and
    // sizes can be checked afterwards.
    if (is_upload && request) {
        seen.off = cbor::as_u32(request->find("off")).value_or(0);
        if (auto const* data = bytes_of(*request, "data"))
            seen.data = data->size();
        seen.frame = SmpHeader::kSize + body.size();
        seen.image = cbor::as_u32(request->find("image"));
        seen.len = cbor::as_u32(request->find("len"));
        if (auto const* sha = bytes_of(*request, "sha"))
            seen.sha = *sha;
        seen.answered = !dropped;
    }
    if (dropped) {
        if (is_upload)
            m_uploads.push_back(std::move(seen));
        return;
    }
    // An undecodable body, or an op other than read or write, is answered with rc 3.
    if (!request || (header.op != static_cast<std::uint8_t>(SmpOp::Read) && header.op != static_cast<std::uint8_t>(SmpOp::Write))) {
        answer(header, generic_error(kInvalidArgument));
        return;
    }

    auto const op = static_cast<SmpOp>(header.op);
    if (header.group == vorn_smp::kOsGroup && header.id == vorn_smp::kResetCommand && op == SmpOp::Write) {
        // With reset_before_reply set, the half restarts without answering at all.
        if (!m_options.reset_before_reply)
            answer(header, encode_map({}));
        restart();
        return;
    }
    if (header.group == vorn_smp::kOsGroup && header.id == vorn_smp::kParametersCommand && op == SmpOp::Read) {
        // reported_buf_size lets the half advertise a size other than the buf_size that receive
        // enforces.
        auto const buf_size = number(m_options.reported_buf_size.value_or(m_options.buf_size));
        if (m_options.omit_buf_count)
            answer(header, encode_map({ { "buf_size", buf_size } }));
        else
            answer(header, encode_map({ { "buf_size", buf_size }, { "buf_count", number(m_options.buf_count) } }));
        return;
    }
    if (header.group == vorn_smp::kImageGroup && header.id == vorn_smp::kImageStateCommand) {
        answer(header, op == SmpOp::Read ? listing() : image_state_write(*request));
        return;
    }
    if (is_upload && op == SmpOp::Write) {
        auto reply = upload(*request, seen);
        m_uploads.push_back(std::move(seen));
        answer(header, reply);
        return;
    }
    // Without an offered session, session commands fall through to rc 8, like any unknown command.
    if (header.group == vorn_smp::kSessionGroup && m_options.session.offered && op == SmpOp::Write) {
        if (header.id == vorn_smp::kDeclareCommand) {
            answer(header, declare(*request));
            return;
        }
        if (header.id == vorn_smp::kCloseCommand) {
            answer(header, close(*request));
            return;
        }
    }
    answer(header, generic_error(kNotSupported));
}

// Offset 0 starts or resumes an upload, after checking the length, the slot size and, when
// guarded, that the sha equals the open session's lup. Any other offset needs an upload already
// under way.
Bytes McubootHalf::upload(Value const& request, UploadSeen& seen)
{
    auto const off = cbor::as_u32(request.find("off"));
    auto const* data = bytes_of(request, "data");
    if (!off || data == nullptr)
        return generic_error(kInvalidArgument);

    if (*off == 0) {
        auto const length = cbor::as_u32(request.find("len"));
        if (!length || *length == 0)
            return generic_error(kInvalidArgument);
        if (*length > m_options.slot_size)
            return group_error(vorn_smp::kImageGroup, kImageTooLarge);
        auto const* sha = bytes_of(request, "sha");
        if (m_options.session.guard) {
            expire_session();
            if (!m_session)
                return group_error(kSessionStatusGroup, kNoSession);
            if (sha == nullptr || *sha != m_session->lup)
                return group_error(kSessionStatusGroup, kNotDeclared);
        }
        // The same image again (same length and digest) goes on from where the last one stopped.
        auto const resumes = m_upload && sha != nullptr && !sha->empty() && m_upload->sha == *sha
            && m_upload->length == *length && m_upload->off > 0;
        // A fresh start discards the spare image and clears the pending and permanent marks.
        if (!resumes) {
            m_upload = Upload { *length, 0, sha != nullptr ? *sha : Bytes {} };
            m_spare = {};
            m_spare_complete = false;
            m_pending = m_permanent = false;
        }
    } else if (!m_upload) {
        return generic_error(kInvalidArgument);
    }

    auto& state = *m_upload;
    // Data for another offset than the one expected is dropped; the reply names the expected one.
    if (*off == state.off) {
        if (std::uint64_t { state.off } + data->size() > state.length)
            return generic_error(kInvalidArgument);
        // takes_at_most stores only a prefix. For example, 256 bytes sent with a limit of 200
        // advances the offset by 200, leaving the client to resend the rest.
        auto const taken = std::span<std::uint8_t const>(*data).first(std::min(data->size(), m_options.takes_at_most));
        append(m_spare.bytes, taken);
        state.off += static_cast<std::uint32_t>(taken.size());
        // The image is finished exactly once. If a sha was given at offset 0 and the SHA-256 of
        // the received bytes differs, the upload is wiped and rc 6 is answered.
        if (state.off == state.length && !m_spare_complete) {
            auto const digest = vorn_smp::sha256(m_spare.bytes);
            if (!state.sha.empty() && !std::equal(digest.begin(), digest.end(), state.sha.begin(), state.sha.end())) {
                m_upload.reset();
                m_spare = {};
                return generic_error(kBadState);
            }
            m_spare.hash = hash_of(m_spare.bytes);
            m_spare.version = m_options.image_version ? m_options.image_version(m_spare.bytes) : "0.0.0";
            m_spare_complete = true;
        }
    }

    // m_rewrite gets the request's offset and the real one and may replace the reported off, or
    // return nullopt to leave it out.
    std::optional<Value> reported = number(state.off);
    if (m_rewrite)
        reported = m_rewrite(seen.off, state.off);
    cbor::Map reply;
    reply.emplace_back(text("rc"), number(0));
    if (reported)
        reply.emplace_back(text("off"), *reported);
    return cbor::encode(Value(std::move(reply)));
}

Bytes McubootHalf::image_state_write(Value const& request)
{
    auto const* hash = bytes_of(request, "hash");
    auto const confirm = cbor::as_bool(request.find("confirm")).value_or(false);
    auto const empty_hash = hash == nullptr || hash->empty();
    // Injected refusals are used up before any hash is looked at.
    if (confirm && m_refused_confirms > 0) {
        --m_refused_confirms;
        return generic_error(kBadState);
    }
    // An empty hash with confirm means the running image. An empty hash without confirm matches
    // nothing and ends in rc 5.
    if (m_primary && (empty_hash ? confirm : *hash == m_primary->hash)) {
        // The running image: it can be confirmed, not marked for test.
        if (!confirm)
            return generic_error(kBadState);
        m_primary_confirmed = true;
        return listing();
    }
    // Marking the spare makes it pending, and confirm makes the swap permanent at the next
    // restart.
    if (!empty_hash && m_spare_complete && *hash == m_spare.hash) {
        m_pending = true;
        m_permanent = confirm;
        return listing();
    }
    return generic_error(kNoEntry);
}

// The primary image is listed as slot 0 and active. The spare is listed as slot 1 only once its
// upload is complete.
Bytes McubootHalf::listing() const
{
    struct Entry {
        std::uint32_t slot;
        SlotState const* state;
        bool pending, confirmed, active, permanent;
    };
    std::vector<Entry> entries;
    if (m_primary)
        entries.push_back({ 0, &*m_primary, false, m_primary_confirmed, true, false });
    if (m_spare_complete)
        entries.push_back({ 1, &m_spare, m_pending, false, false, m_permanent });

    // The server writes indefinite-length containers and closes each with a break byte.
    constexpr std::uint8_t kMap = 0xBF;
    constexpr std::uint8_t kArray = 0x9F;
    constexpr std::uint8_t kBreak = 0xFF;
    Bytes out { kMap };
    append(out, cbor::encode(text("images")));
    out.push_back(kArray);
    for (std::size_t index = 0; index < entries.size(); ++index) {
        auto const& entry = entries[index];
        std::pair<char const*, Value> const fields[] = {
            { "image", number(0) },
            { "slot", number(entry.slot) },
            { "version", text(entry.state->version) },
            { "hash", entry.state->hash },
            { "bootable", true },
            { "pending", entry.pending },
            { "confirmed", entry.confirmed },
            { "active", entry.active },
            { "permanent", entry.permanent },
        };
        out.push_back(kMap);
        for (auto const& [key, value] : fields) {
            append(out, cbor::encode(text(key)));
            auto const& cut = m_options.cut_listing;
            // cut_listing ends the reply right after the named key of the chosen entry, followed
            // by three break bytes and no value.
            if (cut && cut->entry == index && cut->key == key) {
                out.insert(out.end(), { kBreak, kBreak, kBreak });
                return out;
            }
            append(out, cbor::encode(value));
        }
        out.push_back(kBreak);
    }
    out.push_back(kBreak);
    append(out, cbor::encode(text("splitStatus")));
    append(out, cbor::encode(number(0)));
    out.push_back(kBreak);
    return out;
}

void McubootHalf::restart()
{
    // MCUboot at boot: a pending spare image is swapped in (for test, or for good when it was
    // confirmed); an image that ran on test and was never confirmed is swapped back out.
    if (m_spare_complete && m_pending && m_options.reject_images) {
        m_spare = {};
        m_spare_complete = false;
    } else if (m_spare_complete && m_pending && m_primary) {
        // The old primary moves into the spare slot and the spare stays complete, so it can be
        // swapped back if the new image is not confirmed before the next restart.
        std::swap(*m_primary, m_spare);
        m_primary_confirmed = m_permanent;
    } else if (m_spare_complete && m_pending) {
        m_primary = std::move(m_spare);
        m_spare = {};
        m_spare_complete = false;
        m_primary_confirmed = m_permanent;
    } else if (!m_primary_confirmed && m_spare_complete && m_primary) {
        std::swap(*m_primary, m_spare);
        m_primary_confirmed = true;
    }
    if (m_options.confirms_itself)
        m_primary_confirmed = true;
    m_pending = m_permanent = false;
    // The upload's progress and the update session live in the server's memory.
    m_upload.reset();
    m_session.reset();
    m_incoming.clear();
    m_discard = 0;
    ++m_restarts;
    // After a restart with a boot time, requests are dropped until that time has passed on the
    // clock.
    if (m_options.boot_time > tlx_core::Duration::zero())
        m_booting_until = m_clock.now() + m_options.boot_time;
}

// A session expires only once more than ttl_seconds have passed since it was last touched. A
// repeated matching declare touches it again.
void McubootHalf::expire_session()
{
    if (m_session && m_clock.now() - m_session->touched > std::chrono::seconds(m_options.session.ttl_seconds))
        m_session.reset();
}

Bytes McubootHalf::session_state() const
{
    auto const& options = m_options.session;
    cbor::Map reply;
    auto put = [&](char const* key, Value value) { reply.emplace_back(text(key), std::move(value)); };
    auto const lhash = m_primary ? m_primary->hash : Bytes {};
    put("open", m_session.has_value());
    put("id", number(m_session ? m_session->id : 0));
    put("ver", text(m_session ? m_session->ver : ""));
    std::uint64_t next = 0;
    bool ldone = false;
    bool rdone = false;
    if (m_session) {
        ldone = lhash == m_session->lslot && m_primary_confirmed;
        rdone = options.right_running == m_session->rslot;
        // next is 1 until the right half runs rslot, then 2 until the left half's confirmed
        // primary equals lslot, then 3. It is 0 when there is no session.
        next = !rdone ? 1 : !ldone ? 2 : 3;
    }
    put("next", number(next));
    put("ldone", ldone);
    put("rdone", rdone);
    put("rseen", options.right_seen);
    put("lhash", lhash);
    if (options.right_seen) {
        // rtag holds at most the first 4 bytes of the right half's running hash.
        auto const tag_length = std::min<std::size_t>(options.right_running.size(), 4);
        put("rtag", Bytes(options.right_running.begin(), options.right_running.begin() + static_cast<std::ptrdiff_t>(tag_length)));
    }
    std::uint64_t ttl = 0;
    if (m_session) {
        auto const left = std::chrono::seconds(options.ttl_seconds) - (m_clock.now() - m_session->touched);
        // The remaining lifetime is rounded down to seconds and clamped at zero.
        ttl = static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(left).count()));
    }
    put("ttl", number(ttl));
    put("guard", options.guard);
    return cbor::encode(Value(std::move(reply)));
}

// A configured refusal wins over every check. Missing fields give rc 17. An open session must
// match all five declared fields, or rc 16 is answered. A match refreshes the session instead of
// opening a new one.
Bytes McubootHalf::declare(Value const& request)
{
    auto const& options = m_options.session;
    if (options.refuse)
        return group_error(kSessionStatusGroup, *options.refuse);
    auto const* lslot = bytes_of(request, "lslot");
    auto const* lup = bytes_of(request, "lup");
    auto const* rslot = bytes_of(request, "rslot");
    auto const* rup = bytes_of(request, "rup");
    auto const* ver = cbor::as_text(request.find("ver"));
    if (lslot == nullptr || lup == nullptr || rslot == nullptr || rup == nullptr || ver == nullptr)
        return group_error(kSessionStatusGroup, kUnusableDeclaration);
    auto const redo = cbor::as_bool(request.find("redo")).value_or(false);

    expire_session();
    if (m_session) {
        auto const same = m_session->lslot == *lslot && m_session->lup == *lup && m_session->rslot == *rslot
            && m_session->rup == *rup && m_session->ver == *ver;
        if (!same)
            return group_error(kSessionStatusGroup, kOtherSession);
        m_session->touched = m_clock.now();
        return session_state();
    }
    auto const left_installed = m_primary && m_primary->hash == *lslot && m_primary_confirmed;
    // redo opens a session even when both halves already run and have confirmed the declared
    // images.
    if (!redo && left_installed && options.right_running == *rslot && options.right_confirmed)
        return group_error(kSessionStatusGroup, kAlreadyInstalled);
    // Session ids count up from m_next_session, one for each new session.
    m_session = Session { m_next_session++, *lslot, *lup, *rslot, *rup, *ver, m_clock.now() };
    return session_state();
}

Bytes McubootHalf::close(Value const& request)
{
    auto const id = cbor::as_u32(request.find("id"));
    // An expired session is dropped and reported as timed out, even when the id matches.
    if (m_session && m_clock.now() - m_session->touched > std::chrono::seconds(m_options.session.ttl_seconds)) {
        m_session.reset();
        return group_error(kSessionStatusGroup, kSessionTimedOut);
    }
    if (!m_session || !id || *id != m_session->id)
        return group_error(kSessionStatusGroup, kNoSession);
    auto const closed_id = m_session->id;
    m_session.reset();
    // With the session gone, the state reads as closed with id 0, so the id entry is overwritten
    // with the closed session's id.
    auto state = cbor::decode_cbor(session_state());
    // The reply names the session it closed.
    for (auto& [key, value] : std::get<cbor::Map>(state->data)) {
        if (*key.get<std::string>() == "id")
            value = number(closed_id);
    }
    return cbor::encode(*state);
}

// --- The link ----------------------------------------------------------------------------------

namespace {

/// L2CAP (4 bytes) and ATT (opcode and handle, 3 bytes) headers in front of a write's bytes.
constexpr std::size_t kPacketHeaders = 7;

} // namespace

// Rounds up. For example, with a 27-byte payload, 100 bytes plus the 7 header bytes needs 4
// packets.
std::size_t LinkModel::packets(std::size_t bytes) const
{
    return (bytes + kPacketHeaders + packet_payload - 1) / packet_payload;
}

// For example, 500 bytes with largest_write 244 and a 27-byte payload splits into writes of 244,
// 244 and 12, which need 10, 10 and 1 packets. At 6 packets per event that is 4 events, plus 1 for
// the reply, so 5 intervals. largest_write and packets_per_event must be nonzero.
tlx_core::Duration LinkModel::request_cycle(std::size_t request_bytes) const
{
    std::size_t packets_up = 0;
    for (std::size_t at = 0; at < request_bytes; at += largest_write)
        packets_up += packets(std::min(largest_write, request_bytes - at));
    auto const events_up = (packets_up + packets_per_event - 1) / packets_per_event;
    return interval * static_cast<std::int64_t>(events_up + 1);
}

// Event 0 falls at the clock's time when the link is built, and each later event is one interval
// after the last.
SimSmpLink::SimSmpLink(std::shared_ptr<McubootHalf> half, tlx_core::Clock& clock, LinkModel model)
    : m_half(std::move(half))
    , m_clock(clock)
    , m_model(model)
    , m_origin(clock.now())
{
}

tlx_core::Instant SimSmpLink::event_time(std::size_t event) const
{
    return m_origin + m_model.interval * static_cast<std::int64_t>(event);
}

// With a zero interval, reply bytes arrive at once. Otherwise they wait as notifications, each
// with its packet count, until ready_event.
void SimSmpLink::queue_replies(std::size_t ready_event)
{
    for (auto& frame : m_half->take_replies()) {
        if (m_model.interval == tlx_core::Duration::zero()) {
            m_arrived.insert(m_arrived.end(), frame.begin(), frame.end());
            continue;
        }
        // A reply goes back in notifications of at most the largest write.
        for (std::size_t at = 0; at < frame.size(); at += m_model.largest_write) {
            Bytes piece(frame.begin() + static_cast<std::ptrdiff_t>(at),
                frame.begin() + static_cast<std::ptrdiff_t>(std::min(frame.size(), at + m_model.largest_write)));
            auto const count = m_model.packets(piece.size());
            m_down.push_back({ std::move(piece), count, ready_event });
        }
    }
}

// Uplink and downlink each get their own budget of packets_per_event. A write or notification that
// does not fit keeps its remaining packets for the next event, and only a fully sent write reaches
// the half.
void SimSmpLink::run_event(std::size_t event)
{
    auto budget = m_model.packets_per_event;
    while (budget > 0 && !m_up.empty()) {
        auto& write = m_up.front();
        auto const sent = std::min(budget, write.packets_left);
        budget -= sent;
        write.packets_left -= sent;
        if (write.packets_left > 0)
            break;
        m_half->receive(write.bytes);
        m_up.pop_front();
    }
    // What the half answers goes back from the next event on.
    queue_replies(event + 1);
    budget = m_model.packets_per_event;
    while (budget > 0 && !m_down.empty() && m_down.front().ready_event <= event) {
        auto& notification = m_down.front();
        auto const sent = std::min(budget, notification.packets_left);
        budget -= sent;
        notification.packets_left -= sent;
        if (notification.packets_left > 0)
            break;
        m_arrived.insert(m_arrived.end(), notification.bytes.begin(), notification.bytes.end());
        m_down.pop_front();
    }
}

void SimSmpLink::run_events_until(tlx_core::Instant time)
{
    while (event_time(m_next_event) <= time) {
        if (m_up.empty() && m_down.empty()) {
            // Nothing to carry: the events up to `time` pass without effect.
            auto const idle = (time - m_origin) / m_model.interval;
            m_next_event = std::max(m_next_event, static_cast<std::size_t>(idle) + 1);
            return;
        }
        run_event(m_next_event++);
    }
}

std::expected<void, vorn_smp::LinkError> SimSmpLink::write(std::span<std::uint8_t const> bytes)
{
    ++m_writes;
    // With a zero interval, the write reaches the half synchronously and its replies are ready at
    // once.
    if (m_model.interval == tlx_core::Duration::zero()) {
        m_half->receive(bytes);
        queue_replies(0);
        return {};
    }
    // A write made now goes in the first event after now.
    run_events_until(m_clock.now());
    m_up.push_back({ Bytes(bytes.begin(), bytes.end()), m_model.packets(bytes.size()), 0 });
    return {};
}

std::expected<std::optional<Bytes>, vorn_smp::LinkError> SimSmpLink::read(tlx_core::Duration timeout)
{
    auto hand_over = [&]() -> std::optional<Bytes> {
        // read_piece 0 hands over everything that has arrived. Otherwise at most read_piece bytes
        // are handed over, and the rest waits for later reads.
        auto const count = m_model.read_piece == 0 ? m_arrived.size() : std::min(m_model.read_piece, m_arrived.size());
        Bytes bytes(m_arrived.begin(), m_arrived.begin() + static_cast<std::ptrdiff_t>(count));
        m_arrived.erase(m_arrived.begin(), m_arrived.begin() + static_cast<std::ptrdiff_t>(count));
        return bytes;
    };
    if (m_model.interval == tlx_core::Duration::zero()) {
        if (m_arrived.empty()) {
            m_clock.sleep_for(timeout);
            return std::nullopt;
        }
        return hand_over();
    }

    auto const start = m_clock.now();
    auto const deadline = start + timeout;
    run_events_until(start);
    // The clock is slept to each event in turn. If the next event is past the deadline, or nothing
    // is in flight, the read sleeps to the deadline and returns nullopt if nothing has arrived.
    while (m_arrived.empty()) {
        auto const next = event_time(m_next_event);
        if (next > deadline || (m_up.empty() && m_down.empty())) {
            m_clock.sleep_for(deadline - m_clock.now());
            run_events_until(deadline);
            if (m_arrived.empty())
                return std::nullopt;
            break;
        }
        m_clock.sleep_for(next - m_clock.now());
        run_event(m_next_event++);
    }
    return hand_over();
}

} // namespace sim
