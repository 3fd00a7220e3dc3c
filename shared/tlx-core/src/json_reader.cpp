#include <tlx_core/json_reader.hpp>
#include <tlx_core/text.hpp>

#include <charconv>
#include <limits>

namespace tlx_core::json_read {

namespace {
constexpr std::size_t kMaxDepth = 128;
}

std::string ReadError::text() const
{
    if (!position)
        return message;
    return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

std::string Value::describe() const
{
    switch (m_kind) {
    case Kind::Null:
        return "null";
    case Kind::Bool:
        return fmt::format("boolean `{}`", m_bool);
    case Kind::Integer:
        return fmt::format("integer `{}`", m_integer);
    case Kind::Unsigned:
        return fmt::format("integer `{}`", m_unsigned);
    case Kind::Float:
        return fmt::format("floating point `{}`", m_float);
    case Kind::String:
        // Messages quote what arrived; a value of megabytes must not make a message of megabytes.
        return fmt::format("string \"{}\"", shorten(m_string, kQuoteLimit));
    case Kind::Array:
        return "sequence";
    case Kind::Object:
        return "map";
    }
    return "value";
}

class Parser {
public:
    explicit Parser(std::string_view text)
        : m_text(text)
    {
    }

    std::expected<Value, ReadError> document()
    {
        skip_whitespace();
        auto value = parse_value(0);
        if (!value)
            return value;
        skip_whitespace();
        if (m_offset < m_text.size()) {
            advance();
            return std::unexpected(fail("trailing characters"));
        }
        return value;
    }

private:
    bool at_end() const { return m_offset >= m_text.size(); }
    char peek() const { return m_text[m_offset]; }

    char advance()
    {
        char c = m_text[m_offset++];
        if (c == '\n') {
            ++m_position.line;
            m_position.column = 0;
        } else {
            ++m_position.column;
        }
        return c;
    }

    ReadError fail(std::string message) const { return ReadError { std::move(message), m_position }; }
    ReadError eof(std::string_view what) const { return fail(fmt::format("EOF while parsing {}", what)); }

    void skip_whitespace()
    {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            advance();
    }

    std::expected<Value, ReadError> parse_value(std::size_t depth)
    {
        if (at_end())
            return std::unexpected(eof("a value"));
        Value value;
        char c = peek();
        if (c == '{' || c == '[') {
            if (depth >= kMaxDepth) {
                advance();
                return std::unexpected(fail("recursion limit exceeded"));
            }
            auto done = c == '{' ? parse_object(value, depth) : parse_array(value, depth);
            if (!done)
                return std::unexpected(done.error());
        } else if (c == '"') {
            value.m_kind = Value::Kind::String;
            auto text = parse_string();
            if (!text)
                return std::unexpected(text.error());
            value.m_string = std::move(*text);
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            auto done = parse_number(value);
            if (!done)
                return std::unexpected(done.error());
        } else if (auto done = parse_literal(value); !done) {
            return std::unexpected(done.error());
        }
        value.m_end = m_position;
        return value;
    }

    std::expected<void, ReadError> parse_literal(Value& value)
    {
        static constexpr std::pair<std::string_view, int> literals[] = { { "null", 0 }, { "true", 1 }, { "false", 2 } };
        for (auto const& [word, which] : literals) {
            if (peek() != word[0])
                continue;
            for (char expected : word) {
                if (at_end())
                    return std::unexpected(eof("a value"));
                if (advance() != expected)
                    return std::unexpected(fail("expected ident"));
            }
            value.m_kind = which == 0 ? Value::Kind::Null : Value::Kind::Bool;
            value.m_bool = which == 1;
            return {};
        }
        advance();
        return std::unexpected(fail("expected value"));
    }

    std::expected<void, ReadError> parse_number(Value& value)
    {
        auto start = m_offset;
        auto digits = [&] {
            std::size_t count = 0;
            while (!at_end() && peek() >= '0' && peek() <= '9') {
                advance();
                ++count;
            }
            return count;
        };
        bool negative = peek() == '-';
        if (negative)
            advance();
        if (at_end())
            return std::unexpected(eof("a value"));
        if (peek() == '0') {
            advance();
            if (!at_end() && peek() >= '0' && peek() <= '9') {
                advance();
                return std::unexpected(fail("invalid number"));
            }
        } else if (digits() == 0) {
            if (!at_end())
                advance();
            return std::unexpected(fail("invalid number"));
        }
        bool is_float = false;
        if (!at_end() && peek() == '.') {
            is_float = true;
            advance();
            if (digits() == 0) {
                if (at_end())
                    return std::unexpected(eof("a value"));
                advance();
                return std::unexpected(fail("invalid number"));
            }
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            advance();
            if (!at_end() && (peek() == '+' || peek() == '-'))
                advance();
            if (digits() == 0) {
                if (at_end())
                    return std::unexpected(eof("a value"));
                advance();
                return std::unexpected(fail("invalid number"));
            }
        }
        auto text = m_text.substr(start, m_offset - start);
        auto const* first = text.data();
        auto const* last = text.data() + text.size();
        if (!is_float) {
            if (negative) {
                std::int64_t number = 0;
                if (std::from_chars(first, last, number).ec == std::errc {}) {
                    value.m_kind = Value::Kind::Integer;
                    value.m_integer = number;
                    return {};
                }
            } else {
                std::uint64_t number = 0;
                if (std::from_chars(first, last, number).ec == std::errc {}) {
                    value.m_kind = Value::Kind::Unsigned;
                    value.m_unsigned = number;
                    return {};
                }
            }
        }
        double number = 0;
        auto result = std::from_chars(first, last, number);
        if (result.ec != std::errc {} || number == std::numeric_limits<double>::infinity()
            || number == -std::numeric_limits<double>::infinity())
            return std::unexpected(fail("number out of range"));
        value.m_kind = Value::Kind::Float;
        value.m_float = number;
        return {};
    }

    std::expected<unsigned, ReadError> parse_hex4()
    {
        unsigned code = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end())
                return std::unexpected(eof("a string"));
            char c = advance();
            code <<= 4;
            if (c >= '0' && c <= '9')
                code |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                code |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                code |= static_cast<unsigned>(c - 'A' + 10);
            else
                return std::unexpected(fail("invalid escape"));
        }
        return code;
    }

    static void append_utf8(std::string& out, unsigned code)
    {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    std::expected<std::string, ReadError> parse_string()
    {
        advance(); // opening quote
        std::string out;
        while (true) {
            if (at_end())
                return std::unexpected(eof("a string"));
            char c = advance();
            if (c == '"')
                return out;
            if (static_cast<unsigned char>(c) < 0x20)
                return std::unexpected(fail("control character (\\u0000-\\u001F) found while parsing a string"));
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_end())
                return std::unexpected(eof("a string"));
            char escape = advance();
            switch (escape) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto code = parse_hex4();
                if (!code)
                    return std::unexpected(code.error());
                unsigned point = *code;
                if (point >= 0xDC00 && point <= 0xDFFF)
                    return std::unexpected(fail("lone leading surrogate in hex escape"));
                if (point >= 0xD800 && point <= 0xDBFF) {
                    if (m_text.substr(m_offset, 2) != "\\u")
                        return std::unexpected(fail("unexpected end of hex escape"));
                    advance();
                    advance();
                    auto low = parse_hex4();
                    if (!low)
                        return std::unexpected(low.error());
                    if (*low < 0xDC00 || *low > 0xDFFF)
                        return std::unexpected(fail("lone leading surrogate in hex escape"));
                    point = 0x10000 + ((point - 0xD800) << 10) + (*low - 0xDC00);
                }
                append_utf8(out, point);
                break;
            }
            default:
                return std::unexpected(fail("invalid escape"));
            }
        }
    }

    std::expected<void, ReadError> parse_array(Value& value, std::size_t depth)
    {
        value.m_kind = Value::Kind::Array;
        advance();
        skip_whitespace();
        if (!at_end() && peek() == ']') {
            advance();
            return {};
        }
        while (true) {
            skip_whitespace();
            if (!at_end() && peek() == ']') {
                advance();
                return std::unexpected(fail("trailing comma"));
            }
            auto item = parse_value(depth + 1);
            if (!item)
                return std::unexpected(item.error());
            value.m_items.push_back(std::move(*item));
            skip_whitespace();
            if (at_end())
                return std::unexpected(eof("a list"));
            char c = advance();
            if (c == ']')
                return {};
            if (c != ',')
                return std::unexpected(fail("expected `,` or `]`"));
        }
    }

    std::expected<void, ReadError> parse_object(Value& value, std::size_t depth)
    {
        value.m_kind = Value::Kind::Object;
        advance();
        skip_whitespace();
        if (!at_end() && peek() == '}') {
            advance();
            return {};
        }
        while (true) {
            skip_whitespace();
            if (at_end())
                return std::unexpected(eof("an object"));
            if (peek() == '}') {
                advance();
                return std::unexpected(fail("trailing comma"));
            }
            if (peek() != '"') {
                advance();
                return std::unexpected(fail("key must be a string"));
            }
            auto key = parse_string();
            if (!key)
                return std::unexpected(key.error());
            skip_whitespace();
            if (at_end())
                return std::unexpected(eof("an object"));
            if (advance() != ':')
                return std::unexpected(fail("expected `:`"));
            skip_whitespace();
            auto member = parse_value(depth + 1);
            if (!member)
                return std::unexpected(member.error());
            value.m_members.emplace_back(std::move(*key), std::move(*member));
            skip_whitespace();
            if (at_end())
                return std::unexpected(eof("an object"));
            char c = advance();
            if (c == '}')
                return {};
            if (c != ',')
                return std::unexpected(fail("expected `,` or `}`"));
        }
    }

    std::string_view m_text;
    std::size_t m_offset { 0 };
    Position m_position;
};

std::expected<Value, ReadError> parse(std::string_view text)
{
    return Parser(text).document();
}

ReadError invalid_type(Value const& value, std::string_view expected)
{
    return { fmt::format("invalid type: {}, expected {}", value.describe(), expected), value.end() };
}

ReadError invalid_value(Value const& value, std::string_view expected)
{
    return { fmt::format("invalid value: {}, expected {}", value.describe(), expected), value.end() };
}

std::expected<std::string, ReadError> read_string(Value const& value)
{
    if (value.kind() != Value::Kind::String)
        return std::unexpected(invalid_type(value, "a string"));
    return value.as_string();
}

std::expected<bool, ReadError> read_bool(Value const& value)
{
    if (value.kind() != Value::Kind::Bool)
        return std::unexpected(invalid_type(value, "a boolean"));
    return value.as_bool();
}

std::expected<std::uint64_t, ReadError> read_unsigned(Value const& value, std::uint64_t max, std::string_view type_name)
{
    switch (value.kind()) {
    case Value::Kind::Unsigned:
        if (value.as_unsigned() > max)
            return std::unexpected(invalid_value(value, type_name));
        return value.as_unsigned();
    case Value::Kind::Integer:
        return std::unexpected(invalid_value(value, type_name));
    default:
        return std::unexpected(invalid_type(value, type_name));
    }
}

std::expected<std::int64_t, ReadError> read_signed(Value const& value, std::int64_t min, std::int64_t max, std::string_view type_name)
{
    switch (value.kind()) {
    case Value::Kind::Unsigned:
        if (value.as_unsigned() > static_cast<std::uint64_t>(max))
            return std::unexpected(invalid_value(value, type_name));
        return static_cast<std::int64_t>(value.as_unsigned());
    case Value::Kind::Integer:
        if (value.as_integer() < min || value.as_integer() > max)
            return std::unexpected(invalid_value(value, type_name));
        return value.as_integer();
    default:
        return std::unexpected(invalid_type(value, type_name));
    }
}

std::expected<double, ReadError> read_number(Value const& value)
{
    switch (value.kind()) {
    case Value::Kind::Unsigned:
        return static_cast<double>(value.as_unsigned());
    case Value::Kind::Integer:
        return static_cast<double>(value.as_integer());
    case Value::Kind::Float:
        return value.as_float();
    default:
        return std::unexpected(invalid_type(value, "f64"));
    }
}

std::expected<Record, ReadError> Record::open(Value const& value, std::string_view name,
                                              std::initializer_list<std::string_view> fields)
{
    Record record;
    record.m_names.assign(fields.begin(), fields.end());
    record.m_values.assign(fields.size(), nullptr);
    record.m_end = value.end();
    record.m_name = std::string(name);
    if (value.kind() == Value::Kind::Array) {
        record.m_from_array = true;
        if (value.items().size() > fields.size())
            return std::unexpected(ReadError { "trailing characters", value.items()[fields.size()].end() });
        for (std::size_t i = 0; i < value.items().size(); ++i)
            record.m_values[i] = &value.items()[i];
        return record;
    }
    if (value.kind() != Value::Kind::Object)
        return std::unexpected(invalid_type(value, fmt::format("struct {}", name)));
    for (auto const& [key, member] : value.members()) {
        for (std::size_t i = 0; i < record.m_names.size(); ++i) {
            if (record.m_names[i] != key)
                continue;
            if (record.m_values[i] != nullptr)
                return std::unexpected(ReadError { fmt::format("duplicate field `{}`", key), member.end() });
            record.m_values[i] = &member;
        }
    }
    return record;
}

Value const* Record::field(std::string_view name) const
{
    for (std::size_t i = 0; i < m_names.size(); ++i) {
        if (m_names[i] == name)
            return m_values[i];
    }
    return nullptr;
}

ReadError Record::missing(std::string_view name) const
{
    if (m_from_array) {
        std::size_t present = 0;
        while (present < m_values.size() && m_values[present] != nullptr)
            ++present;
        return { fmt::format("invalid length {}, expected struct {} with {} element{}", present, m_name, m_names.size(),
                     m_names.size() == 1 ? "" : "s"),
            m_end };
    }
    return { fmt::format("missing field `{}`", name), m_end };
}

} // namespace tlx_core::json_read
