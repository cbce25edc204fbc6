// The operating-system side of considerate CPU use while speech is recognised: priority class,
// affinity, physical cores and the user's idle time, with the pure mask arithmetic the guard uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace hakowake::platform {

namespace detail {
constexpr std::uint32_t below_normal_priority_class = 0x4000;
constexpr double USER_IDLE_THRESHOLD_SECONDS = 300.0;
constexpr double AFFINITY_POLL_SECONDS = 5.0;
constexpr std::uint64_t TICK_WRAP = 4294967296ULL;
constexpr int MAX_PROCESSOR_BITS = 64;
constexpr std::uint32_t RELATION_PROCESSOR_CORE = 0;
constexpr std::size_t PROC_INFO_HEADER_BYTES = 8;
constexpr std::size_t GROUP_COUNT_OFFSET = 30;
constexpr std::size_t GROUP_MASK_OFFSET = 32;
constexpr std::size_t GROUP_AFFINITY_BYTES = 16;
}  // namespace detail

// ---- Priority -------------------------------------------------------------------------------

// The priority class of the own process, or nothing when it cannot be read. Windows: the value of
// GetPriorityClass. Linux: a value that stands for the main thread's nice level (see
// linux_priority_class); it is only good for handing back to set_priority_class.
std::optional<std::uint32_t> get_priority_class();
// Sets the class (true on success). Linux: detail::below_normal_priority_class means nice 10; the nice
// level is applied to every thread, because Linux keeps it per thread.
bool set_priority_class(std::uint32_t priority_class);

// Linux's stand-in for a priority class: a nice level (-20..19) folded into a value that no
// Windows class uses. Pure.
constexpr std::uint32_t kLinuxNiceClassBase = 0x10000;
constexpr std::uint32_t linux_priority_class(int nice) {
    return kLinuxNiceClassBase + static_cast<std::uint32_t>(nice + 20);
}
// The nice level for a class: 10 for below normal, the folded level for linux_priority_class
// values, nothing for anything else. Pure.
std::optional<int> linux_nice_for_class(std::uint32_t priority_class);
constexpr int kLinuxBelowNormalNice = 10;

// ---- Affinity -------------------------------------------------------------------------------

struct AffinityMasks {
    std::uint64_t process = 0;
    // Windows: the system mask. Linux: the processors this process may run on (its cpuset), read
    // from the main thread; a container's limit is respected that way.
    std::uint64_t system = 0;
};

// Bits 0..63 only: a machine with more logical processors is seen through its first 64.
std::optional<AffinityMasks> get_process_affinity();
// Windows: SetProcessAffinityMask. Linux: sched_setaffinity on every thread of the process.
bool set_process_affinity(std::uint64_t mask);
namespace detail {
// The full mask the guard restores to: the system mask, or nothing when it cannot be read.
std::optional<std::uint64_t> current_affinity();
}  // namespace detail

// ---- Processors -----------------------------------------------------------------------------

// The raw answer of GetLogicalProcessorInformationEx(RelationProcessorCore); empty when it is
// unavailable (always on Linux, which reads the sysfs topology instead).
std::vector<unsigned char> processor_core_information();

namespace detail {
// One OR-ed mask per processor-core record of such a buffer, skipping records whose mask is 0.
// The walk stops at a record of size 0 or one that would run past the end. Pure.
std::vector<std::uint64_t> parse_processor_core_masks(const std::vector<unsigned char>& buffer);
}  // namespace detail

// One logical processor of the Linux topology (sysfs): its number, package and core id.
struct TopologyEntry {
    int cpu = 0;
    int package = 0;
    int core = 0;
};
namespace detail {
// One mask per (package, core), in order of the lowest processor, limited to the `allowed`
// processors; cores with no allowed processor are left out. Pure.
std::vector<std::uint64_t> core_masks_from_topology(const std::vector<TopologyEntry>& entries, std::uint64_t allowed);

// One non-zero mask per physical core; empty when the system cannot tell.
std::vector<std::uint64_t> physical_core_masks();
// Recognition threads: one per physical core, else the logical processor count, else 4.
int transcribe_thread_count();
int thread_count_for(std::size_t physical_cores, unsigned logical_processors);
}  // namespace detail

// ---- User activity --------------------------------------------------------------------------

namespace detail {
// Seconds since the last keyboard or mouse input, or nothing when the system cannot tell.
// Windows: GetLastInputInfo against GetTickCount. Linux: the X screen-saver extension when a
// display is there (libXss loaded at run time), else nothing.
std::optional<double> seconds_since_last_input();
// Milliseconds between two readings of the 32-bit tick count, across its wrap, in seconds. Pure.
double idle_seconds_between(std::uint32_t now_ticks, std::uint32_t last_input_ticks);
}  // namespace detail

// ---- Masks (pure) ---------------------------------------------------------------------------

namespace detail {
// Logical processors left free while the user is active: max(1, total / 8).
int reserved_processor_count(int total);
// The lowest max(1, n - reserved(n)) set bits of the full mask; the full mask when it has none.
std::uint64_t restricted_mask(std::uint64_t full_mask);
// The full mask after USER_IDLE_THRESHOLD_SECONDS without input; otherwise, and when the idle
// time is unknown, the restricted mask.
std::uint64_t target_affinity_mask(std::uint64_t full_mask, std::optional<double> idle_seconds);
}  // namespace detail

}  // namespace hakowake::platform
