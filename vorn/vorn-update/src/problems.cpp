/*
 * Turns the per-half results of a flash into problem texts, and builds the error reported when
 * flashing failed, telling apart halves that reverted from halves that did not.
 */
#include <vorn_update/problems.hpp>

#include <variant>

namespace vorn_update {

// Halves whose outcome is Written add nothing, every other outcome adds its description, and extra
// goes last; an empty list becomes nullopt.
std::optional<std::vector<std::string>> collect_problems(HalfOutcomes const& outcomes, std::optional<std::string> const& extra)
{
    std::vector<std::string> problems;
    for (auto const& [half, outcome] : outcomes) {
        if (std::holds_alternative<vorn_smp::half_return::Written>(outcome))
            continue;
        problems.push_back(vorn_smp::describe_image(half, outcome));
    }
    if (extra)
        problems.push_back(*extra);
    if (problems.empty())
        return std::nullopt;
    return problems;
}

text::ErrorChain revert_message(RevertPairs const& pairs, std::string const& problems)
{
    std::vector<Half> stayed;
    // A half with went_back false stayed on the new firmware.
    for (auto const& [half, went_back] : pairs) {
        if (!went_back)
            stayed.push_back(half);
    }
    // When every half reverted, or there were no pairs at all, the Reverted error is returned with
    // the problems appended.
    if (stayed.empty()) {
        return text::error_from_tagged({ text::EngineErrorVariant::Reverted, std::nullopt,
            text::format_error("Flashing failed and reverted to the previous firmware; {}", problems) });
    }
    auto const names = text::half_name(stayed);
    auto const message = fmt::format("Flashing failed, the {} side did not revert; {}", text::join_strings(names, " and "), problems);
    std::optional<Half> half;
    // The error names a single half only when exactly one stayed; with two it carries none.
    if (stayed.size() == 1)
        half = stayed.front();
    return text::error_from_tagged({ text::EngineErrorKind::not_reverted(stayed), half, text::error_from_message(message) });
}

} // namespace vorn_update
