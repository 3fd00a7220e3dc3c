// The key-file format of desktop entries and icon theme indexes: [Group] headers, key=value lines,
// comments, and the escapes of string values.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tlx_appwatch {

class KeyFile {
public:
    /// Reads the text; lines that are neither a header, a comment nor key=value are passed over.
    static KeyFile parse(std::string_view text);

    /// The value as written, of the first occurrence of the key in the group.
    std::optional<std::string> raw(std::string_view group, std::string_view key) const;
    /// The value with \s, \n, \t, \r and \\ unescaped.
    std::optional<std::string> string(std::string_view group, std::string_view key) const;
    /// The value of the first of `key[locale]` for the given locales, else of `key`.
    std::optional<std::string> localized(std::string_view group, std::string_view key, std::vector<std::string> const& locales) const;
    /// "true" or "false"; anything else is none.
    std::optional<bool> boolean(std::string_view group, std::string_view key) const;
    /// A list split at `separator` (a last one optional; the separator after a backslash is literal).
    std::vector<std::string> list(std::string_view group, std::string_view key, char separator = ';') const;
    bool has_group(std::string_view group) const;

private:
    std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> m_groups;
};

/// The locale names a value may be given for, most specific first: for "de_DE.UTF-8@euro" they
/// are de_DE@euro, de_DE, de@euro, de.
std::vector<std::string> locale_candidates(std::string_view locale);

} // namespace tlx_appwatch
