// What both programs do first, before any other Qt work.
#pragma once

#include <QtGlobal>

namespace hakowake {

// Windows: QRegularExpression's JIT keeps a stack per thread in a thread_local whose destructor, in a
// MinGW build of Qt, frees a garbage pointer when a worker thread ends (seen under Wine: every run
// that matched a pattern in a pool thread crashed as that thread ended). The interpreter has no such
// stack, and our patterns are small. Set before the first pattern is compiled; a value the user set
// stays.
inline void prepare_process() {
#ifdef _WIN32
    if (!qEnvironmentVariableIsSet("QT_ENABLE_REGEXP_JIT")) qputenv("QT_ENABLE_REGEXP_JIT", "0");
#endif
}

}  // namespace hakowake
