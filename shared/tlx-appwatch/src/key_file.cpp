/*
 * Parses an INI-style key file into groups of key/value strings and reads values back with
 * escapes, locale variants, booleans and lists. parse fills m_groups once. Every getter goes
 * through raw, so a missing group or key comes back as none or an empty list. locale_candidates
 * turns a POSIX locale name into the suffixes that localized tries, most specific first.
 */
#include <tlx_appwatch/key_file.hpp>

#include <utility>

namespace tlx_appwatch {

namespace {

// Only spaces and tabs are trimmed at the front. A trailing carriage return is also dropped, so
// CRLF lines parse like LF lines.
std::string_view trim_blanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

} // namespace

KeyFile KeyFile::parse(std::string_view text)
{
    KeyFile file;
    // Points into m_groups, whose map nodes keep their addresses as more groups are added. It
    // stays null before the first header and after a header with no ']', so keys in those places
    // are dropped.
    std::map<std::string, std::string, std::less<>>* group = nullptr;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = trim_blanks(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view {} : text.substr(end + 1);
        if (line.empty() || line.front() == '#')
            continue;
        if (line.front() == '[') {
            auto close = line.find(']');
            // A repeated header finds the same map, so its keys merge with the earlier block.
            group = close == std::string_view::npos ? nullptr : &file.m_groups[std::string(line.substr(1, close - 1))];
            continue;
        }
        auto equals = line.find('=');
        // Lines with no '=' and lines before any valid group are skipped.
        if (!group || equals == std::string_view::npos)
            continue;
        auto key = trim_blanks(line.substr(0, equals));
        if (key.empty())
            continue;
        // A key given twice keeps its first value.
        group->try_emplace(std::string(key), std::string(trim_blanks(line.substr(equals + 1))));
    }
    return file;
}

std::optional<std::string> KeyFile::raw(std::string_view group, std::string_view key) const
{
    auto found_group = m_groups.find(group);
    if (found_group == m_groups.end())
        return std::nullopt;
    auto found = found_group->second.find(key);
    if (found == found_group->second.end())
        return std::nullopt;
    return found->second;
}

std::optional<std::string> KeyFile::string(std::string_view group, std::string_view key) const
{
    auto value = raw(group, key);
    if (!value)
        return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < value->size(); ++i) {
        char c = (*value)[i];
        // A backslash at the very end of the value is kept literally.
        if (c != '\\' || i + 1 == value->size()) {
            out += c;
            continue;
        }
        char next = (*value)[++i];
        switch (next) {
        case 's':
            out += ' ';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case '\\':
            out += '\\';
            break;
        // Unknown escapes keep both characters: "a\qb" stays "a\qb".
        default:
            out += '\\';
            out += next;
            break;
        }
    }
    return out;
}

std::optional<std::string> KeyFile::localized(std::string_view group, std::string_view key, std::vector<std::string> const& locales) const
{
    for (auto const& locale : locales) {
        // For locales {"de_DE", "de"} this tries Name[de_DE], then Name[de], then plain Name.
        if (auto value = string(group, std::string(key) + "[" + locale + "]"))
            return value;
    }
    return string(group, key);
}

std::optional<bool> KeyFile::boolean(std::string_view group, std::string_view key) const
{
    auto value = raw(group, key);
    // Only the exact lowercase words count. "True", "1" and a missing key all give none. No
    // escapes are applied.
    if (value == "true")
        return true;
    if (value == "false")
        return false;
    return std::nullopt;
}

std::vector<std::string> KeyFile::list(std::string_view group, std::string_view key, char separator) const
{
    std::vector<std::string> items;
    auto value = raw(group, key);
    if (!value)
        return items;
    std::string item;
    for (std::size_t i = 0; i < value->size(); ++i) {
        char c = (*value)[i];
        // An escaped separator joins the item: with ';', "a\;b;c" gives "a;b" and "c". Other
        // escapes stay as written.
        if (c == '\\' && i + 1 < value->size() && (*value)[i + 1] == separator) {
            item += separator;
            ++i;
        } else if (c == separator) {
            // Each separator closes the current item, even an empty one, so "a;;b" gives "a", ""
            // and "b".
            items.push_back(std::exchange(item, {}));
        } else {
            item += c;
        }
    }
    // A final item with no separator after it is kept unless empty, so "a;b;" gives two items.
    if (!item.empty())
        items.push_back(item);
    return items;
}

bool KeyFile::has_group(std::string_view group) const
{
    return m_groups.contains(group);
}

std::vector<std::string> locale_candidates(std::string_view locale)
{
    // lang_COUNTRY.ENCODING@MODIFIER; the encoding never counts.
    std::string modifier;
    if (auto at = locale.find('@'); at != std::string_view::npos) {
        modifier = std::string(locale.substr(at + 1));
        locale = locale.substr(0, at);
    }
    if (auto dot = locale.find('.'); dot != std::string_view::npos)
        locale = locale.substr(0, dot);
    std::string lang(locale);
    std::string country;
    if (auto underscore = locale.find('_'); underscore != std::string_view::npos) {
        lang = std::string(locale.substr(0, underscore));
        country = std::string(locale.substr(underscore + 1));
    }
    std::vector<std::string> out;
    // An empty language, "C" or "POSIX" gives no candidates, so localized falls straight back to
    // the plain key.
    if (lang.empty() || lang == "C" || lang == "POSIX")
        return out;
    // "de_DE.UTF-8@euro" gives "de_DE@euro", "de_DE", "de@euro" and then "de".
    if (!country.empty() && !modifier.empty())
        out.push_back(lang + "_" + country + "@" + modifier);
    if (!country.empty())
        out.push_back(lang + "_" + country);
    if (!modifier.empty())
        out.push_back(lang + "@" + modifier);
    out.push_back(lang);
    return out;
}

} // namespace tlx_appwatch
