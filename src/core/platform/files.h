// File attributes the platforms handle differently.
#pragma once

#include <string>

namespace hakowake::platform {

// Makes a file hidden (FILE_ATTRIBUTE_HIDDEN on Windows; on other systems the leading dot of its
// name already hides it). Best effort: the result is not reported.
void set_hidden(const std::string& path_utf8) noexcept;

}  // namespace hakowake::platform
