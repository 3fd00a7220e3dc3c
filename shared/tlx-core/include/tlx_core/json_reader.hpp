// A strict JSON reader that keeps positions, so record readers can say where a file went wrong.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tlx_core::json_read {

/// How many arrays and objects may be open inside one another unless a reader says otherwise.
inline constexpr std::size_t kDefaultMaxDepth = 128;

/// Line 1 is the first line; the column counts bytes of the line up to the place of the fault.
struct Position {
    std::size_t line { 1 };
    std::size_t column { 0 };
};

struct ReadError {
    std::string message;
    std::optional<Position> position;

    /// "{message} at line {line} column {column}", or the message alone without a position.
    std::string text() const;
};

class Value {
public:
    enum class Kind { Null, Bool, Integer, Unsigned, Float, String, Array, Object };
    using Member = std::pair<std::string, Value>;

    Kind kind() const { return m_kind; }
    bool is_null() const { return m_kind == Kind::Null; }
    bool as_bool() const { return m_bool; }
    std::int64_t as_integer() const { return m_integer; }
    std::uint64_t as_unsigned() const { return m_unsigned; }
    double as_float() const { return m_float; }
    std::string const& as_string() const { return m_string; }
    std::vector<Value> const& items() const { return m_items; }
    std::vector<Member> const& members() const { return m_members; }
    /// Where the value's last byte is.
    Position end() const { return m_end; }

    /// How a fault message names this value: null, a string "x", integer `5`, a map …
    std::string describe() const;

private:
    friend class Cursor;
    Kind m_kind { Kind::Null };
    bool m_bool { false };
    std::int64_t m_integer { 0 };
    std::uint64_t m_unsigned { 0 };
    double m_float { 0 };
    std::string m_string;
    std::vector<Value> m_items;
    std::vector<Member> m_members;
    Position m_end;
};

/// Parses one JSON value; only whitespace may follow it. No byte-order mark, comments or
/// trailing commas; more than `max_depth` arrays and objects open inside one another are refused.
/// A minus sign before 0 makes a floating-point number: no integer field takes it.
std::expected<Value, ReadError> parse(std::string_view text, std::size_t max_depth = kDefaultMaxDepth);

ReadError invalid_type(Value const& value, std::string_view expected);
ReadError invalid_value(Value const& value, std::string_view expected);

std::expected<std::string, ReadError> read_string(Value const& value);
std::expected<bool, ReadError> read_bool(Value const& value);
std::expected<std::uint64_t, ReadError> read_unsigned(Value const& value, std::uint64_t max, std::string_view type_name);
std::expected<std::int64_t, ReadError> read_signed(Value const& value, std::int64_t min, std::int64_t max, std::string_view type_name);
std::expected<double, ReadError> read_number(Value const& value);

/// A record given as an object of named fields, or as an array of its fields in order.
/// Unknown keys are skipped; a known key given twice is refused.
class Record {
public:
    static std::expected<Record, ReadError> open(Value const& value, std::string_view name,
                                                 std::initializer_list<std::string_view> fields);

    /// The field's value, or nothing when it is absent.
    Value const* field(std::string_view name) const;
    ReadError missing(std::string_view name) const;
    /// Whether the record came as an array of its fields; there every field up to the last
    /// one given must be present, even one that may be absent from an object.
    bool from_array() const { return m_from_array; }

    /// Reads a field that must be present (null only where the reader accepts it).
    template <typename Reader>
    auto required(std::string_view name, Reader&& reader) const -> decltype(reader(std::declval<Value const&>()))
    {
        auto const* value = field(name);
        if (!value)
            return std::unexpected(missing(name));
        return reader(*value);
    }

    /// Reads a field that takes a default when absent.
    template <typename T, typename Reader>
    std::expected<T, ReadError> with_default(std::string_view name, T fallback, Reader&& reader) const
    {
        auto const* value = field(name);
        if (!value)
            return fallback;
        return reader(*value);
    }

    /// Reads a field whose absence and null both mean nothing.
    template <typename Reader>
    auto optional(std::string_view name, Reader&& reader) const
        -> std::expected<std::optional<typename decltype(reader(std::declval<Value const&>()))::value_type>, ReadError>
    {
        using T = typename decltype(reader(std::declval<Value const&>()))::value_type;
        auto const* value = field(name);
        if (!value || value->is_null())
            return std::optional<T> {};
        auto result = reader(*value);
        if (!result)
            return std::unexpected(std::move(result).error());
        return std::optional<T> { std::move(*result) };
    }

private:
    std::vector<std::string_view> m_names;
    std::vector<Value const*> m_values;
    Position m_end;
    std::string m_name;
    bool m_from_array { false };
};


// ---- reading records straight from the text

/// What a record does with a known key given twice: refuse it (files), or keep its later value
/// (a document read as a whole, where the later member replaces the earlier one).
enum class Duplicates {
    Refuse,
    KeepLast,
};

/**
 * Walks JSON text in place, value by value, so records are read field by field without a tree.
 * It reports the same faults, at the same places, as parse() and the tree readers.
 *
 *   Cursor cursor(line);
 *   auto soc = scan_unsigned(cursor, 255, "u8");
 *   TLX_TRY_VOID(cursor.finish());
 */
class Cursor {
public:
    enum class Next { Null, Bool, Number, String, Array, Object, End, Other };

    explicit Cursor(std::string_view text, std::size_t max_depth = kDefaultMaxDepth,
                    Duplicates duplicates = Duplicates::Refuse);

    /// The kind of the next value by its first byte; whitespace before it is passed over.
    Next peek();
    /// Takes a null literal when one comes next.
    bool take_null();
    /// Passes over one well-formed value.
    std::expected<void, ReadError> skip();
    /// Reads one value as a tree.
    std::expected<Value, ReadError> value();
    /// Only whitespace may follow what was read.
    std::expected<void, ReadError> finish();

    std::string_view text() const { return m_text; }
    std::size_t offset() const { return m_offset; }
    void seek(std::size_t offset) { m_offset = offset; }
    /// Line and column of the bytes read so far, or of the first `offset` bytes.
    Position position() const { return position_at(m_offset); }
    Position position_at(std::size_t offset) const;
    Duplicates duplicates() const { return m_duplicates; }
    ReadError fault(std::string message) const { return ReadError { std::move(message), position() }; }

    /// The next value is a container: counts it open, or refuses one too many.
    std::expected<void, ReadError> open_container();
    void close_container() { --m_depth; }

    // The tokens, for the readers below.
    struct Number {
        Value::Kind kind { Value::Kind::Unsigned }; // Unsigned, Integer (negative) or Float
        std::uint64_t unsigned_value { 0 };
        std::int64_t integer_value { 0 };
        double float_value { 0 };
    };
    std::expected<Number, ReadError> number();
    std::expected<std::string, ReadError> string();
    /// A key: a view of the text when it has no escape, else of its decoded copy (valid until the
    /// next key).
    std::expected<std::string_view, ReadError> key();
    void skip_whitespace();
    bool at_end() const { return m_offset >= m_text.size(); }
    char current() const { return m_text[m_offset]; }
    char advance() { return m_text[m_offset++]; }
    ReadError end_of_input(std::string_view what) const;

private:
    std::expected<void, ReadError> literal(Value* into);
    std::expected<void, ReadError> skip_string(std::string* into);
    std::expected<unsigned, ReadError> hex4();
    std::expected<void, ReadError> parse_into(Value& value);
    std::expected<void, ReadError> skip_container();

    std::string_view m_text;
    std::size_t m_offset { 0 };
    std::size_t m_max_depth;
    std::size_t m_depth { 0 };
    Duplicates m_duplicates;
    std::string m_key;
    // Where each line seen so far begins, in order, and how far line feeds were looked for: every
    // byte is looked at once, however often and in whatever order positions are asked for.
    mutable std::size_t m_counted { 0 };
    mutable std::vector<std::size_t> m_line_starts { 0 };
};

// The value at the cursor as the tree readers above would read it, with the same faults.
std::expected<std::string, ReadError> scan_string(Cursor& cursor);
std::expected<bool, ReadError> scan_bool(Cursor& cursor);
std::expected<std::uint64_t, ReadError> scan_unsigned(Cursor& cursor, std::uint64_t max, std::string_view type_name);
std::expected<std::int64_t, ReadError> scan_signed(Cursor& cursor, std::int64_t min, std::int64_t max, std::string_view type_name);
/// One of `names`, as that string or as an object whose one key is the name and whose value is
/// null; answers its index.
std::expected<std::size_t, ReadError> scan_enum(Cursor& cursor, std::span<std::string_view const> names, std::string_view type_name);

/// Which fields a record read by read_record() gave.
struct RecordFields {
    std::uint64_t present { 0 }; // bit i: field i was given (null included)
    bool from_array { false };
    std::size_t count { 0 };     // the fields of the record
    std::string_view name;
    std::size_t end { 0 };       // offset after the record

    bool has(std::size_t field) const { return (present >> field) & 1U; }
    /// The fault for a field that must be given and was not, placed at the record's end.
    ReadError missing(Cursor const& cursor, std::string_view field_name) const;
};

/// Reads the value at the cursor: a record's field by its index in the field list, or a list's
/// item by its place in the list.
class FieldReader {
public:
    template <typename Fn>
    FieldReader(Fn& fn) // NOLINT: made from the lambda at the call
        : m_object(&fn)
        , m_call([](void* object, std::size_t field, Cursor& cursor) { return (*static_cast<Fn*>(object))(field, cursor); })
    {
    }
    std::expected<void, ReadError> operator()(std::size_t field, Cursor& cursor) const { return m_call(m_object, field, cursor); }

private:
    void* m_object;
    std::expected<void, ReadError> (*m_call)(void*, std::size_t, Cursor&);
};

/**
 * Reads a record given as an object of named fields or as an array of its fields in order (at
 * most 64): each known field's value goes to `on_field`, unknown keys are passed over with their
 * values, a known key given twice follows the cursor's Duplicates, and an array longer than the
 * field list is refused.
 *
 *   auto fields = TLX_TRY(read_record(cursor, "Session", kSessionFields, on_field));
 *   if (!fields.has(0)) return std::unexpected(fields.missing(cursor, "id"));
 */
std::expected<RecordFields, ReadError> read_record(Cursor& cursor, std::string_view name,
                                                   std::span<std::string_view const> fields, FieldReader on_field);

/**
 * Reads a list at the cursor, each item to `on_item` with its place; anything but an array is
 * refused as not a sequence.
 *
 *   TLX_TRY_VOID(scan_list(cursor, on_item));
 */
std::expected<void, ReadError> scan_list(Cursor& cursor, FieldReader on_item);

} // namespace tlx_core::json_read
