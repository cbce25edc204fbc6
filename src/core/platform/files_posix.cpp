#include "core/platform/files.h"

namespace hakowake::platform {

// A leading dot hides a file here; nothing to do.
void set_hidden(const std::string&) noexcept {}

}  // namespace hakowake::platform
