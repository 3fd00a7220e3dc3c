// Writes the battery records' JSON text straight into a string, compact or indented as
// `json.dumps(indent=2, ensure_ascii=False)` indents, without building a JSON tree.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnell_lib::battery::json_text {

/// The JSON string escapes: quote, backslash, the short forms and \u00xx for other control
/// characters; everything else, non-ASCII included, as it is.
inline void append_string(std::string& out, std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(text.substr(plain, i - plain));
        plain = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    out.append(text.substr(plain));
    out += '"';
}

template <typename Integer>
void append_integer(std::string& out, Integer value)
{
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

/// Objects and arrays with their separators; `indent` 0 writes the compact form.
class Writer {
public:
    explicit Writer(std::string& out, int indent = 0, int level = 0)
        : m_out(out)
        , m_indent(indent)
        , m_level(level)
    {
    }

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }

    /// Starts an object member.
    void key(std::string_view name)
    {
        next();
        append_string(m_out, name);
        m_out += m_indent ? ": " : ":";
    }
    /// Starts an array item.
    void item() { next(); }

    void string(std::string_view text) { append_string(m_out, text); }
    template <typename Integer>
    void integer(Integer value) { append_integer(m_out, value); }
    void boolean(bool value) { m_out += value ? "true" : "false"; }

private:
    void open(char bracket)
    {
        m_out += bracket;
        m_first.push_back(true);
        ++m_level;
    }
    void close(char bracket)
    {
        --m_level;
        bool const empty = m_first.back();
        m_first.pop_back();
        if (!empty)
            newline();
        m_out += bracket;
    }
    void next()
    {
        if (!m_first.empty()) {
            if (!m_first.back())
                m_out += ',';
            m_first.back() = false;
        }
        newline();
    }
    void newline()
    {
        if (!m_indent)
            return;
        m_out += '\n';
        m_out.append(static_cast<std::size_t>(m_indent * m_level), ' ');
    }

    std::string& m_out;
    int m_indent;
    int m_level;
    std::vector<bool> m_first;
};

} // namespace tarnell_lib::battery::json_text
