// What tests of recognition reach into: the recogniser cache and the guard's system calls.
#pragma once

#include <QString>
#include <functional>

#include "core/platform/cpu_guard.h"

namespace hakowake::detail {

// The model size the cached recogniser was loaded for; empty when none is loaded.
QString loaded_model_size();
// Drops the cached recogniser, as at the start of a process.
void forget_recogniser();

// The priority and affinity calls the guard of transcribe() makes; empty restores the system's.
void set_cpu_control_for_tests(std::function<platform::CpuControl()> make_control);

}  // namespace hakowake::detail
