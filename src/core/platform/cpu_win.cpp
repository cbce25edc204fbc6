#include <algorithm>

#include "core/platform/cpu.h"
#include "core/platform/windows_text.h"

namespace hakowake::platform {

std::optional<std::uint32_t> get_priority_class() {
    const DWORD priority_class = ::GetPriorityClass(::GetCurrentProcess());
    if (priority_class == 0) return std::nullopt;
    return static_cast<std::uint32_t>(priority_class);
}

bool set_priority_class(std::uint32_t priority_class) {
    return ::SetPriorityClass(::GetCurrentProcess(), priority_class) != 0;
}

std::optional<AffinityMasks> get_process_affinity() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system)) return std::nullopt;
    return AffinityMasks{static_cast<std::uint64_t>(process), static_cast<std::uint64_t>(system)};
}

bool set_process_affinity(std::uint64_t mask) {
    return ::SetProcessAffinityMask(::GetCurrentProcess(), static_cast<DWORD_PTR>(mask)) != 0;
}

std::vector<unsigned char> processor_core_information() {
    DWORD length = 0;
    // The first call only learns the length; it fails with ERROR_INSUFFICIENT_BUFFER by design.
    ::GetLogicalProcessorInformationEx(RelationProcessorCore, nullptr, &length);
    if (length == 0) return {};
    std::vector<unsigned char> buffer(length);
    if (!::GetLogicalProcessorInformationEx(
            RelationProcessorCore, reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(buffer.data()), &length))
        return {};
    buffer.resize(std::min<std::size_t>(buffer.size(), length));
    return buffer;
}

std::vector<std::uint64_t> detail::physical_core_masks() {
    return detail::parse_processor_core_masks(processor_core_information());
}

std::optional<double> detail::seconds_since_last_input() {
    LASTINPUTINFO info{};
    info.cbSize = sizeof info;
    if (!::GetLastInputInfo(&info)) return std::nullopt;
    return detail::idle_seconds_between(::GetTickCount(), info.dwTime);
}

}  // namespace hakowake::platform
