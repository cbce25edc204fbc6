#include <algorithm>
#include <bit>
#include <thread>
#include <utility>

#include "core/platform/cpu.h"

namespace hakowake::platform {
namespace {

std::uint64_t read_le(const std::vector<unsigned char>& buffer, std::size_t offset, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value |= static_cast<std::uint64_t>(buffer[offset + i]) << (8 * i);
    return value;
}

}  // namespace

std::optional<int> linux_nice_for_class(std::uint32_t priority_class) {
    if (priority_class == detail::below_normal_priority_class) return kLinuxBelowNormalNice;
    if (priority_class >= kLinuxNiceClassBase && priority_class <= kLinuxNiceClassBase + 39)
        return static_cast<int>(priority_class - kLinuxNiceClassBase) - 20;
    return std::nullopt;
}

std::optional<std::uint64_t> detail::current_affinity() {
    const auto masks = get_process_affinity();
    if (!masks) return std::nullopt;
    return masks->system;
}

std::vector<std::uint64_t> detail::parse_processor_core_masks(const std::vector<unsigned char>& buffer) {
    std::vector<std::uint64_t> masks;
    std::size_t offset = 0;
    while (offset + detail::PROC_INFO_HEADER_BYTES <= buffer.size()) {
        const auto relationship = static_cast<std::uint32_t>(read_le(buffer, offset, 4));
        const auto size = static_cast<std::size_t>(read_le(buffer, offset + 4, 4));
        if (size == 0 || size > buffer.size() - offset) break;
        if (relationship == detail::RELATION_PROCESSOR_CORE) {
            std::size_t groups = 0;
            if (detail::GROUP_COUNT_OFFSET + 2 <= size)
                groups = read_le(buffer, offset + detail::GROUP_COUNT_OFFSET, 2);
            groups = std::max<std::size_t>(1, groups);
            std::uint64_t mask = 0;
            for (std::size_t k = 0; k < groups; ++k) {
                const std::size_t at = detail::GROUP_MASK_OFFSET + detail::GROUP_AFFINITY_BYTES * k;
                if (at + 8 > size) break;
                mask |= read_le(buffer, offset + at, 8);
            }
            if (mask != 0) masks.push_back(mask);
        }
        offset += size;
    }
    return masks;
}

std::vector<std::uint64_t> detail::core_masks_from_topology(const std::vector<TopologyEntry>& entries,
                                                            std::uint64_t allowed) {
    std::vector<TopologyEntry> sorted = entries;
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.cpu < b.cpu; });
    std::vector<std::pair<std::pair<int, int>, std::uint64_t>> cores;
    for (const TopologyEntry& e : sorted) {
        if (e.cpu < 0 || e.cpu >= detail::MAX_PROCESSOR_BITS) continue;
        const std::uint64_t bit = std::uint64_t{1} << e.cpu;
        if (!(allowed & bit)) continue;
        const std::pair<int, int> key{e.package, e.core};
        auto it = std::find_if(cores.begin(), cores.end(), [&](const auto& c) { return c.first == key; });
        if (it == cores.end())
            cores.push_back({key, bit});
        else
            it->second |= bit;
    }
    std::vector<std::uint64_t> masks;
    masks.reserve(cores.size());
    for (const auto& c : cores) masks.push_back(c.second);
    return masks;
}

int detail::thread_count_for(std::size_t physical_cores, unsigned logical_processors) {
    if (physical_cores > 0) return static_cast<int>(physical_cores);
    if (logical_processors > 0) return static_cast<int>(logical_processors);
    return 4;
}

int detail::transcribe_thread_count() {
    return detail::thread_count_for(detail::physical_core_masks().size(), std::thread::hardware_concurrency());
}

double detail::idle_seconds_between(std::uint32_t now_ticks, std::uint32_t last_input_ticks) {
    // Unsigned 32-bit subtraction is the difference modulo 2^32.
    return static_cast<std::uint32_t>(now_ticks - last_input_ticks) / 1000.0;
}

int detail::reserved_processor_count(int total) { return std::max(1, total / 8); }

std::uint64_t detail::restricted_mask(std::uint64_t full_mask) {
    const int n = std::popcount(full_mask);
    if (n == 0) return full_mask;
    const int keep = std::max(1, n - detail::reserved_processor_count(n));
    std::uint64_t mask = 0;
    int kept = 0;
    for (int bit = 0; bit < detail::MAX_PROCESSOR_BITS && kept < keep; ++bit) {
        const std::uint64_t b = std::uint64_t{1} << bit;
        if (full_mask & b) {
            mask |= b;
            ++kept;
        }
    }
    return mask;
}

std::uint64_t detail::target_affinity_mask(std::uint64_t full_mask, std::optional<double> idle_seconds) {
    if (idle_seconds && *idle_seconds >= detail::USER_IDLE_THRESHOLD_SECONDS) return full_mask;
    return detail::restricted_mask(full_mask);
}

}  // namespace hakowake::platform
