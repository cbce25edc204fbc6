#include "core/platform/screen.h"

namespace hakowake::platform {

std::optional<VerticalBounds> detail::vertical_bounds_from(bool succeeded, int top, int bottom) {
    if (!succeeded || bottom <= top) return std::nullopt;
    return VerticalBounds{top, bottom};
}

}  // namespace hakowake::platform
