/*
 * Builds and decodes update declarations for the session group. encode_declaration turns an
 * UpdateDeclaration into a CBOR map; declare_update and close_update_session each send a Write and
 * pass the reply to decode_declare_reply. That decoder checks rc against kSessionStatusGroup and
 * fills a DeclareReply, with defaults for anything absent.
 */
#include <vorn_smp/session.hpp>

#include <tlx_core/expected.hpp>
#include <vorn_smp/cbor.hpp>

namespace vorn_smp {

namespace {

// Maps 0 to 3 onto named kinds, keeps any other number as Unlisted with its value, and gives a
// default NextStep when "next" is missing or not a u32.
NextStep next_step(cbor::Value const* value)
{
    auto const number = cbor::as_u32(value);
    if (!number)
        return {};
    switch (*number) {
    case 0:
        return { NextStep::Kind::NoneDeclared, 0 };
    case 1:
        return { NextStep::Kind::Right, 1 };
    case 2:
        return { NextStep::Kind::Left, 2 };
    case 3:
        return { NextStep::Kind::Nothing, 3 };
    default:
        return { NextStep::Kind::Unlisted, *number };
    }
}

} // namespace

Bytes encode_declaration(UpdateDeclaration const& declaration)
{
    std::vector<cbor::Entry> entries {
        { "lslot", declaration.lslot },
        { "lup", declaration.lup },
        { "rslot", declaration.rslot },
        { "rup", declaration.rup },
        { "ver", declaration.ver },
    };
    // "redo" is written only when set, so otherwise the map holds exactly five entries.
    if (declaration.redo)
        entries.push_back({ "redo", true });
    return cbor::encode_cbor(entries);
}

std::expected<DeclareReply, SmpError> declare_update(SmpClient& client, UpdateDeclaration const& declaration)
{
    auto const body = encode_declaration(declaration);
    auto reply = TLX_TRY(smp_request(client, SmpOp::Write, kSessionGroup, kDeclareCommand, body));
    return decode_declare_reply(reply);
}

std::expected<DeclareReply, SmpError> close_update_session(SmpClient& client, std::uint32_t id)
{
    auto const body = cbor::encode_cbor({ { "id", cbor::Integer { false, id } } });
    auto reply = TLX_TRY(smp_request(client, SmpOp::Write, kSessionGroup, kCloseCommand, body));
    return decode_declare_reply(reply);
}

std::expected<DeclareReply, SmpError> decode_declare_reply(std::span<std::uint8_t const> body)
{
    auto const value = TLX_TRY(cbor::decode_cbor(body));
    if (auto refused = rc_meaning(value, kSessionStatusGroup))
        return std::unexpected(std::move(*refused));
    // Absent or mistyped fields read as false, 0 or empty, except guard, which defaults to true.
    DeclareReply reply;
    reply.open = cbor::as_bool(value.find("open")).value_or(false);
    reply.id = cbor::as_u32(value.find("id")).value_or(0);
    if (auto const* ver = cbor::as_text(value.find("ver")))
        reply.ver = *ver;
    reply.next = next_step(value.find("next"));
    reply.ldone = cbor::as_bool(value.find("ldone")).value_or(false);
    reply.rdone = cbor::as_bool(value.find("rdone")).value_or(false);
    reply.rseen = cbor::as_bool(value.find("rseen")).value_or(false);
    if (auto const* lhash = cbor::as_bytes(value.find("lhash")))
        reply.lhash = *lhash;
    if (auto const* rtag = cbor::as_bytes(value.find("rtag")))
        reply.rtag = *rtag;
    reply.ttl = cbor::as_u32(value.find("ttl")).value_or(0);
    reply.guard = cbor::as_bool(value.find("guard")).value_or(true);
    return reply;
}

} // namespace vorn_smp
