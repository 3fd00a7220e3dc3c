// Error-as-value helpers shared by every module (g++ 12's std::expected lacks and_then).
#pragma once

#include <expected>
#include <utility>

/// Evaluates an expression yielding std::expected; on error returns the error from the
/// enclosing function, otherwise yields the value.
///   auto header = TLX_TRY(decode_header(bytes));
// NOTE: a GNU statement expression; __extension__ keeps -Wpedantic quiet about it.
#define TLX_TRY(expression)                                                   \
    __extension__({                                                                        \
        auto _tlx_result = (expression);                                      \
        if (!_tlx_result.has_value())                                         \
            return std::unexpected(std::move(_tlx_result).error());           \
        std::move(_tlx_result).value();                                       \
    })

/// As TLX_TRY for std::expected<void, E>.
#define TLX_TRY_VOID(expression)                                              \
    do {                                                                      \
        auto _tlx_result = (expression);                                      \
        if (!_tlx_result.has_value())                                         \
            return std::unexpected(std::move(_tlx_result).error());           \
    } while (false)
