/*
 * Reads JSON through one Cursor that either builds a Value tree (parse, value) or walks the text
 * in place for callers that read records, lists, strings, numbers and enums straight into their
 * own types. Both paths share the same tokenizing steps and fault texts, and the same depth limit
 * through open_container and close_container. Faults are mostly placed just past the byte that
 * caused them. Positions are kept as offsets and turned into a line and column only when a fault
 * is made, by position_at. The tree readers check a Value's kind and range and quote it in their
 * faults, and Record and read_record map named fields by object key or by place in an array.
 */
#include <tlx_core/json_reader.hpp>

#include <tlx_core/expected.hpp>
#include <tlx_core/text.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>

namespace tlx_core::json_read {

// With no position the message stands alone; otherwise the line and column are added after it.
std::string ReadError::text() const
{
    if (!position)
        return message;
    return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

// This is the text that invalid_type and invalid_value quote. Signed and unsigned integers read
// alike, and containers are named only by kind, never by their contents.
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

// ---- the cursor: one tokenizer for the tree and for the records read in place

Cursor::Cursor(std::string_view text, std::size_t max_depth, Duplicates duplicates)
    : m_text(text)
    , m_max_depth(max_depth)
    , m_duplicates(duplicates)
{
}

Position Cursor::position_at(std::size_t offset) const
{
    // Line feeds are looked for once, front to back; a look backwards (a record read again in its
    // fields' order) finds its line among those already seen.
    while (m_counted < offset) {
        auto const* from = m_text.data() + m_counted;
        // The search never looks past the offset, so m_counted never goes beyond it.
        auto const* newline = static_cast<char const*>(std::memchr(from, '\n', offset - m_counted));
        if (!newline) {
            m_counted = offset;
            break;
        }
        m_counted = static_cast<std::size_t>(newline - m_text.data()) + 1;
        m_line_starts.push_back(m_counted);
    }
    auto line = m_line_starts.size();
    // Only an offset before the last start found needs the binary search; upper_bound then counts
    // the starts at or before it.
    if (offset < m_line_starts.back())
        line = static_cast<std::size_t>(std::upper_bound(m_line_starts.begin(), m_line_starts.end(), offset) - m_line_starts.begin());
    return { line, offset - m_line_starts[line - 1] };
}

ReadError Cursor::end_of_input(std::string_view what) const
{
    return fault(fmt::format("EOF while parsing {}", what));
}

// Only the four JSON whitespace bytes are skipped; anything else, even a form feed, is left for
// the caller to reject.
void Cursor::skip_whitespace()
{
    while (!at_end()) {
        char c = current();
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            return;
        ++m_offset;
    }
}

// Whitespace is consumed but the value's first byte is not. The kind is judged from that one byte,
// so 't' counts as Bool even if "tru" follows, and the reading step finds the fault.
Cursor::Next Cursor::peek()
{
    skip_whitespace();
    if (at_end())
        return Next::End;
    switch (current()) {
    case 'n': return Next::Null;
    case 't':
    case 'f': return Next::Bool;
    case '"': return Next::String;
    case '[': return Next::Array;
    case '{': return Next::Object;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return Next::Number;
    default: return Next::Other;
    }
}

// Takes null only when all four bytes are there; when it does not, the cursor is left past any
// whitespace but otherwise unmoved.
bool Cursor::take_null()
{
    if (peek() != Next::Null || m_text.substr(m_offset, 4) != "null")
        return false;
    m_offset += 4;
    return true;
}

// Each success must be matched by close_container once the closing bracket is taken. Over the
// limit the bracket is stepped over first, so the fault points just past it.
std::expected<void, ReadError> Cursor::open_container()
{
    if (m_depth >= m_max_depth) {
        advance();
        return std::unexpected(fault("recursion limit exceeded"));
    }
    ++m_depth;
    return {};
}

// After the one top-level value only whitespace may remain, so "1 2" fails on the 2.
std::expected<void, ReadError> Cursor::finish()
{
    skip_whitespace();
    if (!at_end()) {
        advance();
        return std::unexpected(fault("trailing characters"));
    }
    return {};
}

// The word is picked by its first byte and then matched byte by byte, so "tru" at the end is an
// end-of-input fault and "trux" fails on the x. into may be null when the value is only being
// skipped.
std::expected<void, ReadError> Cursor::literal(Value* into)
{
    static constexpr std::pair<std::string_view, int> literals[] = { { "null", 0 }, { "true", 1 }, { "false", 2 } };
    for (auto const& [word, which] : literals) {
        if (current() != word[0])
            continue;
        for (char expected : word) {
            if (at_end())
                return std::unexpected(end_of_input("a value"));
            if (advance() != expected)
                return std::unexpected(fault("expected ident"));
        }
        if (into) {
            // which is 0 for null, 1 for true and 2 for false, so m_bool is set only for true.
            into->m_kind = which == 0 ? Value::Kind::Null : Value::Kind::Bool;
            into->m_bool = which == 1;
        }
        return {};
    }
    advance();
    return std::unexpected(fault("expected value"));
}

// Follows the JSON number grammar: an optional minus, then a lone 0 or a run of digits, then an
// optional fraction and an optional exponent, each needing at least one digit, so "01", "1." and
// "1e" are faults. The text is then converted to the narrowest kind that holds it.
std::expected<Cursor::Number, ReadError> Cursor::number()
{
    auto start = m_offset;
    auto digits = [&] {
        auto first = m_offset;
        while (!at_end() && current() >= '0' && current() <= '9')
            ++m_offset;
        return m_offset - first;
    };
    bool negative = current() == '-';
    if (negative)
        advance();
    if (at_end())
        return std::unexpected(end_of_input("a value"));
    // A leading 0 may not be followed by another digit: "0" and "0.5" are fine, while "01" fails
    // on the 1.
    if (current() == '0') {
        advance();
        if (!at_end() && current() >= '0' && current() <= '9') {
            advance();
            return std::unexpected(fault("invalid number"));
        }
    } else if (digits() == 0) {
        if (!at_end())
            advance();
        return std::unexpected(fault("invalid number"));
    }
    bool is_float = false;
    if (!at_end() && current() == '.') {
        is_float = true;
        advance();
        if (digits() == 0) {
            if (at_end())
                return std::unexpected(end_of_input("a value"));
            advance();
            return std::unexpected(fault("invalid number"));
        }
    }
    if (!at_end() && (current() == 'e' || current() == 'E')) {
        is_float = true;
        advance();
        if (!at_end() && (current() == '+' || current() == '-'))
            advance();
        if (digits() == 0) {
            if (at_end())
                return std::unexpected(end_of_input("a value"));
            advance();
            return std::unexpected(fault("invalid number"));
        }
    }
    auto text = m_text.substr(start, m_offset - start);
    auto const* first = text.data();
    auto const* last = text.data() + text.size();
    Number number;
    // Plain integers become Integer when negative and Unsigned otherwise; one that overflows its
    // type, such as 18446744073709551616, falls through and becomes Float.
    if (!is_float) {
        if (negative) {
            std::int64_t value = 0;
            // NOTE: "-0" is no integer: a minus sign before 0 counts as a fraction would.
            if (std::from_chars(first, last, value).ec == std::errc {} && value != 0) {
                number.kind = Value::Kind::Integer;
                number.integer_value = value;
                return number;
            }
        } else {
            std::uint64_t value = 0;
            if (std::from_chars(first, last, value).ec == std::errc {}) {
                number.kind = Value::Kind::Unsigned;
                number.unsigned_value = value;
                return number;
            }
        }
    }
    // Reached by fractions, exponents, "-0" and overflowing integers. 1e400 does not fit a double,
    // so it gives a range fault rather than infinity.
    double value = 0;
    auto result = std::from_chars(first, last, value);
    if (result.ec != std::errc {} || value == std::numeric_limits<double>::infinity()
        || value == -std::numeric_limits<double>::infinity())
        return std::unexpected(fault("number out of range"));
    number.kind = Value::Kind::Float;
    number.float_value = value;
    return number;
}

// Reads exactly four hex digits of either case, four bits each with the high digit first, so
// "00e9" gives 0xE9.
std::expected<unsigned, ReadError> Cursor::hex4()
{
    unsigned code = 0;
    for (int i = 0; i < 4; ++i) {
        if (at_end())
            return std::unexpected(end_of_input("a string"));
        char c = advance();
        code <<= 4;
        if (c >= '0' && c <= '9')
            code |= static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            code |= static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            code |= static_cast<unsigned>(c - 'A' + 10);
        else
            return std::unexpected(fault("invalid escape"));
    }
    return code;
}

// Starts on the opening quote and ends past the closing one. With into null it only checks the
// string; otherwise it appends the decoded text.
std::expected<void, ReadError> Cursor::skip_string(std::string* into)
{
    advance(); // opening quote
    while (true) {
        // The plain run up to the next quote, escape or control character goes over at once.
        auto run = m_offset;
        while (run < m_text.size()) {
            auto c = static_cast<unsigned char>(m_text[run]);
            if (c == '"' || c == '\\' || c < 0x20)
                break;
            // ASCII bytes pass one by one; a byte of 0x80 or more must begin a well-formed UTF-8
            // sequence, which next_utf8 checks and steps over whole.
            if (c < 0x80) {
                ++run;
                continue;
            }
            auto const read = next_utf8(m_text.substr(run));
            if (!read.valid) {
                // Placed just past the first byte that cannot be there, as every other fault.
                m_offset = run + read.length;
                if (at_end())
                    return std::unexpected(end_of_input("a string"));
                advance();
                return std::unexpected(fault("invalid unicode code point"));
            }
            run += read.length;
        }
        // The whole plain run is appended in one go, before the byte that stopped it is looked at.
        if (into)
            into->append(m_text.substr(m_offset, run - m_offset));
        m_offset = run;
        if (at_end())
            return std::unexpected(end_of_input("a string"));
        char c = advance();
        if (c == '"')
            return {};
        // Here the byte must be below 0x20, since the run stops only at a quote, a backslash, a
        // control byte or the end.
        if (c != '\\')
            return std::unexpected(fault("control character (\\u0000-\\u001F) found while parsing a string"));
        if (at_end())
            return std::unexpected(end_of_input("a string"));
        char escape = advance();
        char plain = 0;
        switch (escape) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
            auto code = hex4();
            if (!code)
                return std::unexpected(code.error());
            unsigned point = *code;
            // A low surrogate may only follow a high one, so one standing alone is refused.
            if (point >= 0xDC00 && point <= 0xDFFF)
                return std::unexpected(fault("lone leading surrogate in hex escape"));
            if (point >= 0xD800 && point <= 0xDBFF) {
                if (m_text.substr(m_offset, 2) != "\\u")
                    return std::unexpected(fault("unexpected end of hex escape"));
                advance();
                advance();
                auto low = hex4();
                if (!low)
                    return std::unexpected(low.error());
                if (*low < 0xDC00 || *low > 0xDFFF)
                    return std::unexpected(fault("lone leading surrogate in hex escape"));
                point = 0x10000 + ((point - 0xD800) << 10) + (*low - 0xDC00);
            }
            if (into)
                append_utf8(*into, point);
            // The code point is already appended, so the loop goes on without the one-byte append
            // below.
            continue;
        }
        default:
            return std::unexpected(fault("invalid escape"));
        }
        if (into)
            *into += plain;
    }
}

// Returns the owned, decoded form of the string at the cursor.
std::expected<std::string, ReadError> Cursor::string()
{
    std::string out;
    auto done = skip_string(&out);
    if (!done)
        return std::unexpected(done.error());
    return out;
}

// A key with no escape, control byte or non-ASCII byte is returned as a view into the input
// itself. Any other key is decoded into m_key, so the view then lasts only until the next call to
// key.
std::expected<std::string_view, ReadError> Cursor::key()
{
    // Keys are rarely more than ASCII without an escape: those are compared where they stand.
    auto start = m_offset + 1;
    auto end = start;
    while (end < m_text.size()) {
        auto c = static_cast<unsigned char>(m_text[end]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80)
            break;
        ++end;
    }
    if (end < m_text.size() && m_text[end] == '"') {
        m_offset = end + 1;
        return m_text.substr(start, end - start);
    }
    m_key.clear();
    auto done = skip_string(&m_key);
    if (!done)
        return std::unexpected(done.error());
    return std::string_view(m_key);
}

// Walks a container with the same checks as parse_into but keeps nothing, and it counts toward the
// same depth limit.
std::expected<void, ReadError> Cursor::skip_container()
{
    bool const object = current() == '{';
    auto opened = open_container();
    if (!opened)
        return opened;
    advance();
    skip_whitespace();
    if (!at_end() && current() == (object ? '}' : ']')) {
        advance();
        close_container();
        return {};
    }
    // After a comma, a closing bracket is a trailing comma fault; an object member needs a string
    // key and a colon before its value.
    while (true) {
        skip_whitespace();
        if (object) {
            if (at_end())
                return std::unexpected(end_of_input("an object"));
            if (current() == '}') {
                advance();
                return std::unexpected(fault("trailing comma"));
            }
            if (current() != '"') {
                advance();
                return std::unexpected(fault("key must be a string"));
            }
            auto key_read = skip_string(nullptr);
            if (!key_read)
                return key_read;
            skip_whitespace();
            if (at_end())
                return std::unexpected(end_of_input("an object"));
            if (advance() != ':')
                return std::unexpected(fault("expected `:`"));
        } else if (!at_end() && current() == ']') {
            advance();
            return std::unexpected(fault("trailing comma"));
        }
        auto member = skip();
        if (!member)
            return member;
        skip_whitespace();
        if (at_end())
            return std::unexpected(end_of_input(object ? "an object" : "a list"));
        char c = advance();
        if (c == (object ? '}' : ']')) {
            close_container();
            return {};
        }
        if (c != ',')
            return std::unexpected(fault(object ? "expected `,` or `}`" : "expected `,` or `]`"));
    }
}

// Checks one value of any kind and moves past it without building anything.
std::expected<void, ReadError> Cursor::skip()
{
    skip_whitespace();
    if (at_end())
        return std::unexpected(end_of_input("a value"));
    char c = current();
    if (c == '{' || c == '[')
        return skip_container();
    if (c == '"')
        return skip_string(nullptr);
    if (c == '-' || (c >= '0' && c <= '9')) {
        auto read = number();
        if (!read)
            return std::unexpected(read.error());
        return {};
    }
    return literal(nullptr);
}

// The caller must skip whitespace before the value. Containers keep their items and members in
// document order, and object members are all kept, even when a key repeats.
std::expected<void, ReadError> Cursor::parse_into(Value& value)
{
    if (at_end())
        return std::unexpected(end_of_input("a value"));
    char c = current();
    if (c == '{' || c == '[') {
        bool const object = c == '{';
        auto opened = open_container();
        if (!opened)
            return opened;
        value.m_kind = object ? Value::Kind::Object : Value::Kind::Array;
        advance();
        skip_whitespace();
        if (!at_end() && current() == (object ? '}' : ']')) {
            advance();
            close_container();
            // m_end is where the value ends, the place the tree readers give for faults about it.
            value.m_end = position();
            return {};
        }
        while (true) {
            skip_whitespace();
            std::string member_key;
            if (object) {
                if (at_end())
                    return std::unexpected(end_of_input("an object"));
                if (current() == '}') {
                    advance();
                    return std::unexpected(fault("trailing comma"));
                }
                if (current() != '"') {
                    advance();
                    return std::unexpected(fault("key must be a string"));
                }
                auto read = string();
                if (!read)
                    return std::unexpected(read.error());
                member_key = std::move(*read);
                skip_whitespace();
                if (at_end())
                    return std::unexpected(end_of_input("an object"));
                if (advance() != ':')
                    return std::unexpected(fault("expected `:`"));
                skip_whitespace();
            } else if (!at_end() && current() == ']') {
                advance();
                return std::unexpected(fault("trailing comma"));
            }
            Value item;
            auto done = parse_into(item);
            if (!done)
                return done;
            if (object)
                value.m_members.emplace_back(std::move(member_key), std::move(item));
            else
                value.m_items.push_back(std::move(item));
            skip_whitespace();
            if (at_end())
                return std::unexpected(end_of_input(object ? "an object" : "a list"));
            char next = advance();
            if (next == (object ? '}' : ']'))
                break;
            if (next != ',')
                return std::unexpected(fault(object ? "expected `,` or `}`" : "expected `,` or `]`"));
        }
        close_container();
    } else if (c == '"') {
        value.m_kind = Value::Kind::String;
        auto done = skip_string(&value.m_string);
        if (!done)
            return done;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
        auto read = number();
        if (!read)
            return std::unexpected(read.error());
        // Only the field matching the kind carries the number; the others are copied as they
        // stand.
        value.m_kind = read->kind;
        value.m_unsigned = read->unsigned_value;
        value.m_integer = read->integer_value;
        value.m_float = read->float_value;
    } else {
        auto done = literal(&value);
        if (!done)
            return done;
    }
    value.m_end = position();
    return {};
}

// Reads one value after any whitespace; unlike parse, it leaves any text after the value for the
// caller.
std::expected<Value, ReadError> Cursor::value()
{
    skip_whitespace();
    Value value;
    auto done = parse_into(value);
    if (!done)
        return std::unexpected(done.error());
    return value;
}

// The whole text must be one value, no deeper than max_depth, with only whitespace after it.
std::expected<Value, ReadError> parse(std::string_view text, std::size_t max_depth)
{
    Cursor cursor(text, max_depth);
    auto value = cursor.value();
    if (!value)
        return value;
    auto finished = cursor.finish();
    if (!finished)
        return std::unexpected(finished.error());
    return value;
}

// ---- readers of a tree's values

ReadError invalid_type(Value const& value, std::string_view expected)
{
    // Made for a value of the wrong kind, and placed at the end of that value.
    return { fmt::format("invalid type: {}, expected {}", value.describe(), expected), value.end() };
}

ReadError invalid_value(Value const& value, std::string_view expected)
{
    // Made for a value of the right kind but outside what the target allows, such as -1 for an
    // unsigned field.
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

// Unsigned must be at most max and Integer between min and max; floats are wrong types even when
// whole.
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

// Any numeric kind widens to a double, and large integers may lose precision on the way.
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

// The record holds pointers into value, which must outlive it. An array is read by place and an
// object by key, and keys outside fields are ignored.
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
        // An array longer than fields fails at the end of its first extra item; a shorter one
        // leaves the last slots empty for missing to report.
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
            // A repeated known key fails at the later member's end.
            if (record.m_values[i] != nullptr)
                return std::unexpected(ReadError { fmt::format("duplicate field `{}`", key), member.end() });
            record.m_values[i] = &member;
        }
    }
    return record;
}

// Returns null both for a field that was not given and for a name not among the fields.
Value const* Record::field(std::string_view name) const
{
    for (std::size_t i = 0; i < m_names.size(); ++i) {
        if (m_names[i] == name)
            return m_values[i];
    }
    return nullptr;
}

namespace {

// For an array the message names its length, so 2 items for 3 fields reads "invalid length 2,
// expected struct P with 3 elements"; for an object it names the missing field.
ReadError missing_message(bool from_array, std::size_t present, std::string_view record, std::size_t count,
                          std::string_view field, Position end)
{
    if (from_array)
        return { fmt::format("invalid length {}, expected struct {} with {} element{}", present, record, count, count == 1 ? "" : "s"), end };
    return { fmt::format("missing field `{}`", field), end };
}

} // namespace

ReadError Record::missing(std::string_view name) const
{
    std::size_t present = 0;
    // Slots from an array fill from the front, so the run of filled slots is the number of items
    // given.
    while (present < m_values.size() && m_values[present] != nullptr)
        ++present;
    return missing_message(m_from_array, present, m_name, m_names.size(), name, m_end);
}

// ---- readers at a cursor

namespace {

/// The value at the cursor as a tree, for a fault that quotes it; or the fault that stopped it.
ReadError quoted_fault(Cursor& cursor, ReadError (*make)(Value const&, std::string_view), std::string_view expected)
{
    // Reads the offending value as a tree, consuming it, so the fault can describe it; if the
    // value itself is malformed, that syntax fault is returned instead.
    auto value = cursor.value();
    if (!value)
        return value.error();
    return make(*value, expected);
}

/// The items of a list whose `[` was taken, each to `on_item` with its place, through the `]`.
std::expected<void, ReadError> read_items(Cursor& cursor, FieldReader on_item)
{
    // Closes the container the caller opened. An empty list closes at once; otherwise each item
    // must be followed by a comma or the closing bracket, and a bracket right after a comma is a
    // trailing comma fault.
    cursor.skip_whitespace();
    if (!cursor.at_end() && cursor.current() == ']') {
        cursor.advance();
        cursor.close_container();
        return {};
    }
    for (std::size_t index = 0;; ++index) {
        cursor.skip_whitespace();
        if (!cursor.at_end() && cursor.current() == ']') {
            cursor.advance();
            return std::unexpected(cursor.fault("trailing comma"));
        }
        // on_item must consume exactly its item, leaving the cursor before the comma or bracket.
        TLX_TRY_VOID(on_item(index, cursor));
        cursor.skip_whitespace();
        if (cursor.at_end())
            return std::unexpected(cursor.end_of_input("a list"));
        char c = cursor.advance();
        if (c == ']')
            break;
        if (c != ',')
            return std::unexpected(cursor.fault("expected `,` or `]`"));
    }
    cursor.close_container();
    return {};
}

} // namespace

// A non-string is consumed whole and quoted in a type fault.
std::expected<std::string, ReadError> scan_string(Cursor& cursor)
{
    if (cursor.peek() != Cursor::Next::String)
        return std::unexpected(quoted_fault(cursor, invalid_type, "a string"));
    return cursor.string();
}

std::expected<bool, ReadError> scan_bool(Cursor& cursor)
{
    // The whole word is matched before the cursor moves; anything else, "tru" included, is read as
    // a tree, so either its own fault or a type fault comes back.
    if (cursor.peek() == Cursor::Next::Bool) {
        auto rest = cursor.text().substr(cursor.offset());
        if (rest.starts_with("true")) {
            cursor.seek(cursor.offset() + 4);
            return true;
        }
        if (rest.starts_with("false")) {
            cursor.seek(cursor.offset() + 5);
            return false;
        }
    }
    return std::unexpected(quoted_fault(cursor, invalid_type, "a boolean"));
}

std::expected<std::uint64_t, ReadError> scan_unsigned(Cursor& cursor, std::uint64_t max, std::string_view type_name)
{
    auto start = cursor.offset();
    // start is taken again after peek, so a rejected number can be reread from its first byte and
    // quoted. A float gives a type fault, and a negative or too large integer gives a value fault.
    if (cursor.peek() == Cursor::Next::Number) {
        start = cursor.offset();
        auto number = cursor.number();
        if (!number)
            return std::unexpected(number.error());
        if (number->kind == Value::Kind::Unsigned && number->unsigned_value <= max)
            return number->unsigned_value;
        cursor.seek(start);
        return std::unexpected(quoted_fault(cursor, number->kind == Value::Kind::Float ? invalid_type : invalid_value, type_name));
    }
    cursor.seek(start);
    return std::unexpected(quoted_fault(cursor, invalid_type, type_name));
}

// Works as scan_unsigned does, but also accepts a negative Integer that lies within min and max.
std::expected<std::int64_t, ReadError> scan_signed(Cursor& cursor, std::int64_t min, std::int64_t max, std::string_view type_name)
{
    auto start = cursor.offset();
    if (cursor.peek() == Cursor::Next::Number) {
        start = cursor.offset();
        auto number = cursor.number();
        if (!number)
            return std::unexpected(number.error());
        if (number->kind == Value::Kind::Unsigned && number->unsigned_value <= static_cast<std::uint64_t>(max))
            return static_cast<std::int64_t>(number->unsigned_value);
        if (number->kind == Value::Kind::Integer && number->integer_value >= min && number->integer_value <= max)
            return number->integer_value;
        cursor.seek(start);
        return std::unexpected(quoted_fault(cursor, number->kind == Value::Kind::Float ? invalid_type : invalid_value, type_name));
    }
    cursor.seek(start);
    return std::unexpected(quoted_fault(cursor, invalid_type, type_name));
}

// Accepts a unit variant either as a bare string or as an object whose single key is the name and
// whose value is null; the result is the name's index in names.
std::expected<std::size_t, ReadError> scan_enum(Cursor& cursor, std::span<std::string_view const> names, std::string_view type_name)
{
    auto expected_names = [&] {
        std::string list;
        for (std::size_t i = 0; i < names.size(); ++i)
            list += fmt::format("{}`{}`", i == 0 ? "" : i + 1 == names.size() ? " or " : ", ", names[i]);
        return fmt::format("one of {}", list);
    };
    auto index_of = [&](std::string_view name) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name)
                return i;
        }
        return std::nullopt;
    };
    auto const start = cursor.offset();
    auto const next = cursor.peek();
    if (next == Cursor::Next::String) {
        auto name = TLX_TRY(cursor.string());
        if (auto found = index_of(name))
            return *found;
        // The fault lands just past the closing quote of the unknown name.
        return std::unexpected(cursor.fault(fmt::format("unknown variant `{}`, expected {}", shorten(name, kQuoteLimit), expected_names())));
    }
    if (next == Cursor::Next::Object) {
        // The unit variant as an object: its one key is the name, its value null. A document read
        // as a whole keeps a repeated key once, with its later value.
        auto value = TLX_TRY(cursor.value());
        std::optional<std::size_t> found;
        bool unit = false;
        for (auto const& [key, member] : value.members()) {
            // Under KeepLast, the same name again only replaces whether the value is null, so
            // {"A":1,"A":null} is accepted. Any other second key, or the same key under another
            // policy, makes the object a map and a type fault.
            if (found && names[*found] == key && cursor.duplicates() == Duplicates::KeepLast) {
                unit = member.is_null();
                continue;
            }
            if (found)
                return std::unexpected(ReadError { fmt::format("invalid type: map, expected {}", type_name), value.end() });
            found = index_of(key);
            if (!found)
                return std::unexpected(ReadError { fmt::format("unknown variant `{}`, expected {}", shorten(key, kQuoteLimit), expected_names()), value.end() });
            unit = member.is_null();
        }
        // An empty object names no variant.
        if (!found)
            return std::unexpected(ReadError { fmt::format("invalid type: map, expected {}", type_name), value.end() });
        if (!unit)
            return std::unexpected(ReadError { "invalid type: a value, expected unit variant", value.end() });
        return *found;
    }
    cursor.seek(start);
    return std::unexpected(quoted_fault(cursor, invalid_type, type_name));
}

// Works as Record::missing does, counting the leading fields present, with the end offset turned
// into a place only now.
ReadError RecordFields::missing(Cursor const& cursor, std::string_view field_name) const
{
    std::size_t given = 0;
    while (given < count && has(given))
        ++given;
    return missing_message(from_array, given, name, count, field_name, cursor.position_at(end));
}

// Reads a record in place, calling on_field with each known field's index to consume its value.
// present has one bit per field, so there can be at most 64 fields, which is also the size of
// last_seen. end is the offset past the closing bracket.
std::expected<RecordFields, ReadError> read_record(Cursor& cursor, std::string_view name,
                                                   std::span<std::string_view const> fields, FieldReader on_field)
{
    RecordFields read;
    read.count = fields.size();
    read.name = name;
    auto const next = cursor.peek();
    if (next != Cursor::Next::Object && next != Cursor::Next::Array)
        return std::unexpected(quoted_fault(cursor, invalid_type, fmt::format("struct {}", name)));
    TLX_TRY_VOID(cursor.open_container());
    cursor.advance();
    cursor.skip_whitespace();

    if (next == Cursor::Next::Array) {
        read.from_array = true;
        // An item beyond the fields is stepped over first, so the fault lands past it.
        auto on_item = [&](std::size_t index, Cursor& at) -> std::expected<void, ReadError> {
            if (index >= fields.size()) {
                TLX_TRY_VOID(at.skip());
                return std::unexpected(at.fault("trailing characters"));
            }
            TLX_TRY_VOID(on_field(index, at));
            read.present |= std::uint64_t { 1 } << index;
            return {};
        };
        TLX_TRY_VOID(read_items(cursor, on_item));
        read.end = cursor.offset();
        return read;
    }

    // Under KeepLast, the first pass only notes where each field's last value begins and checks
    // its syntax; the second pass below reads each field once.
    auto const keep_last = cursor.duplicates() == Duplicates::KeepLast;
    // Kept for a second pass where a later member replaces an earlier one.
    std::array<std::size_t, 64> last_seen {};
    if (!cursor.at_end() && cursor.current() == '}') {
        cursor.advance();
    } else {
        while (true) {
            cursor.skip_whitespace();
            if (cursor.at_end())
                return std::unexpected(cursor.end_of_input("an object"));
            if (cursor.current() == '}') {
                cursor.advance();
                return std::unexpected(cursor.fault("trailing comma"));
            }
            if (cursor.current() != '"') {
                cursor.advance();
                return std::unexpected(cursor.fault("key must be a string"));
            }
            auto key = TLX_TRY(cursor.key());
            std::optional<std::size_t> field;
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (fields[i] == key) {
                    field = i;
                    break;
                }
            }
            cursor.skip_whitespace();
            if (cursor.at_end())
                return std::unexpected(cursor.end_of_input("an object"));
            if (cursor.advance() != ':')
                return std::unexpected(cursor.fault("expected `:`"));
            cursor.skip_whitespace();
            // Unknown keys are checked and skipped.
            if (!field) {
                TLX_TRY_VOID(cursor.skip());
            } else if (keep_last) {
                last_seen[*field] = cursor.offset();
                read.present |= std::uint64_t { 1 } << *field;
                TLX_TRY_VOID(cursor.skip());
            } else if (read.has(*field)) {
                TLX_TRY_VOID(cursor.skip());
                return std::unexpected(cursor.fault(fmt::format("duplicate field `{}`", fields[*field])));
            } else {
                TLX_TRY_VOID(on_field(*field, cursor));
                read.present |= std::uint64_t { 1 } << *field;
            }
            cursor.skip_whitespace();
            if (cursor.at_end())
                return std::unexpected(cursor.end_of_input("an object"));
            char c = cursor.advance();
            if (c == '}')
                break;
            if (c != ',')
                return std::unexpected(cursor.fault("expected `,` or `}`"));
        }
    }
    // Fields are read in declared order, not document order, each from its last occurrence: for
    // {"b":1,"a":2,"a":3} with fields a then b, on_field gets a with 3 and then b with 1. The
    // cursor then returns to just past the closing brace.
    if (keep_last) {
        auto const end = cursor.offset();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!read.has(i))
                continue;
            cursor.seek(last_seen[i]);
            TLX_TRY_VOID(on_field(i, cursor));
        }
        cursor.seek(end);
    }
    cursor.close_container();
    read.end = cursor.offset();
    return read;
}

// A non-list is consumed and quoted in a type fault; a list is opened against the depth limit, and
// its items go to on_item with their index.
std::expected<void, ReadError> scan_list(Cursor& cursor, FieldReader on_item)
{
    if (cursor.peek() != Cursor::Next::Array)
        return std::unexpected(quoted_fault(cursor, invalid_type, "a sequence"));
    TLX_TRY_VOID(cursor.open_container());
    cursor.advance();
    return read_items(cursor, on_item);
}

} // namespace tlx_core::json_read
