// Where the running program lives, as UTF-8; the resource folder sits next to it.
#pragma once

#include <string>

namespace hakowake::platform {

// The folder that holds the running executable (UTF-8, native separators).
std::string executable_dir();

}  // namespace hakowake::platform
