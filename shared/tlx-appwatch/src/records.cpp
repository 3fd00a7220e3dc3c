#include <tlx_appwatch/records.hpp>

#include <tlx_appwatch/text.hpp>

namespace tlx_appwatch {

bool compare_apps(std::string const& a_name, std::string const& a_id, std::string const& b_name, std::string const& b_id)
{
    // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp), shorter first.
    auto const a_lower = text::lower(a_name);
    auto const b_lower = text::lower(b_name);
    if (auto by_name = a_lower.compare(b_lower); by_name != 0)
        return by_name < 0;
    return a_id.compare(b_id) < 0;
}

} // namespace tlx_appwatch
