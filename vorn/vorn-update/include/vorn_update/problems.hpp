// What went wrong with the halves after their restarts, and the failure that ends a run which put
// them back on their previous images. Both wireless runs of both halves share these.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tlx_core/half.hpp>
#include <vorn_smp/mcuboot.hpp>
#include <vorn_update/text.hpp>

namespace vorn_update {

using tlx_core::Half;

/// What each restarted half was found running, in the order the halves were restarted.
using HalfOutcomes = std::vector<std::pair<Half, vorn_smp::HalfReturn>>;

/// One sentence per half that did not come back on the written image, then `extra`; none when
/// there is nothing to say.
///   collect_problems({ { Half::Right, half_return::Other { hash, "1.0.0" } } }, std::nullopt);
///   // { "The right half came back running 0a1b2c3d…4e5f6a7b (1.0.0), not the image that was written." }
std::optional<std::vector<std::string>> collect_problems(HalfOutcomes const& outcomes, std::optional<std::string> const& extra);

/// Whether each half went back to its previous image, left first.
using RevertPairs = std::vector<std::pair<Half, bool>>;

/// The failure of a run that restarted its halves back: `Reverted` when every half went back,
/// else `NotReverted` naming the halves that did not, with `problems` behind either sentence.
text::ErrorChain revert_message(RevertPairs const& pairs, std::string const& problems);

} // namespace vorn_update
