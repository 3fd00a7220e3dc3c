#include <tlx_pellum/error.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tlx_pellum {

std::string client_error_text(ClientError const& error)
{
    switch (error.kind) {
    case ClientError::Kind::Unreachable:
        return fmt::format("Could not reach Pellum: {}", error.detail);
    case ClientError::Kind::Unexpected:
        return fmt::format("Pellum returned something unexpected: {}", error.detail);
    case ClientError::Kind::Rejected:
        return fmt::format("Pellum rejected the request: {}", fmt::join(error.messages, ", "));
    case ClientError::Kind::Private:
        return "This layout is private. Sign in to Pellum to see its legends.";
    case ClientError::Kind::CodeRejected:
        return "Pellum didn't accept that code. Get a new one and try again.";
    case ClientError::Kind::UnknownRevision:
        return "Pellum does not know this layout revision.";
    }
    return "Pellum failed.";
}

char const* name(ClientError::Kind kind)
{
    switch (kind) {
    case ClientError::Kind::Unreachable:
        return "Unreachable";
    case ClientError::Kind::Unexpected:
        return "Unexpected";
    case ClientError::Kind::Rejected:
        return "Rejected";
    case ClientError::Kind::Private:
        return "Private";
    case ClientError::Kind::CodeRejected:
        return "CodeRejected";
    case ClientError::Kind::UnknownRevision:
        return "UnknownRevision";
    }
    return "Unknown";
}

} // namespace tlx_pellum
