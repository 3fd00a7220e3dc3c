// The one error of the configurator requests, and the sentence each variant shows the user.
#pragma once

#include <string>
#include <vector>

namespace tlx_pellum {

struct ClientError {
    enum class Kind {
        Unreachable,     // no answer, a transport failure, the time-out or a status outside 200 to 299
        Unexpected,      // an answer that does not read as the expected JSON
        Rejected,        // GraphQL errors, none of them about a private layout
        Private,         // a private layout for someone not signed in
        CodeRejected,    // the sign-in pass phrase was refused
        UnknownRevision, // an answer without errors and without a layout
    };

    Kind kind;
    /// The HTTP client's or the reader's text for Unreachable and Unexpected.
    std::string detail;
    /// The GraphQL error messages for Rejected, in their order.
    std::vector<std::string> messages;

    static ClientError unreachable(std::string detail) { return { Kind::Unreachable, std::move(detail), {} }; }
    static ClientError unexpected(std::string detail) { return { Kind::Unexpected, std::move(detail), {} }; }
    static ClientError rejected(std::vector<std::string> messages) { return { Kind::Rejected, {}, std::move(messages) }; }
    static ClientError private_layout() { return { Kind::Private, {}, {} }; }
    static ClientError code_rejected() { return { Kind::CodeRejected, {}, {} }; }
    static ClientError unknown_revision() { return { Kind::UnknownRevision, {}, {} }; }

    bool operator==(ClientError const&) const = default;
};

/// The user's sentence for the error.
std::string client_error_text(ClientError const& error);

/// "Unreachable", "Private" … for log lines.
char const* name(ClientError::Kind kind);

inline std::string format_as(ClientError const& error) { return client_error_text(error); }

} // namespace tlx_pellum
