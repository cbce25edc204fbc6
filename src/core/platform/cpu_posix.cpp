#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <dlfcn.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/platform/cpu.h"

namespace hakowake::platform {
namespace {

// Every thread of the process; Linux keeps nice levels and affinity per thread.
std::vector<pid_t> process_threads() {
    std::vector<pid_t> tids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        const std::string name = entry.path().filename().string();
        char* end = nullptr;
        const long tid = std::strtol(name.c_str(), &end, 10);
        if (end && *end == '\0' && tid > 0) tids.push_back(static_cast<pid_t>(tid));
    }
    if (tids.empty()) tids.push_back(::getpid());
    return tids;
}

std::optional<std::uint64_t> thread_affinity(pid_t tid) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(tid, sizeof set, &set) != 0) return std::nullopt;
    std::uint64_t mask = 0;
    for (int cpu = 0; cpu < detail::MAX_PROCESSOR_BITS; ++cpu)
        if (CPU_ISSET(cpu, &set)) mask |= std::uint64_t{1} << cpu;
    return mask;
}

std::optional<int> read_int(const std::filesystem::path& path) {
    std::ifstream in(path);
    int value = 0;
    if (in >> value) return value;
    return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> get_priority_class() {
    errno = 0;
    // PRIO_PROCESS with the process id addresses the main thread only.
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
    if (nice == -1 && errno != 0) return std::nullopt;
    return linux_priority_class(nice);
}

bool set_priority_class(std::uint32_t priority_class) {
    const auto nice = linux_nice_for_class(priority_class);
    if (!nice) return false;
    bool ok = true;
    for (pid_t tid : process_threads()) {
        // A thread that ended meanwhile is no failure.
        if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), *nice) != 0 && errno != ESRCH) ok = false;
    }
    return ok;
}

std::optional<AffinityMasks> get_process_affinity() {
    const auto mask = thread_affinity(::getpid());
    if (!mask) return std::nullopt;
    return AffinityMasks{*mask, *mask};
}

bool set_process_affinity(std::uint64_t mask) {
    if (mask == 0) return false;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0; cpu < detail::MAX_PROCESSOR_BITS; ++cpu)
        if (mask & (std::uint64_t{1} << cpu)) CPU_SET(cpu, &set);
    bool ok = true;
    for (pid_t tid : process_threads()) {
        if (::sched_setaffinity(tid, sizeof set, &set) != 0 && errno != ESRCH) ok = false;
    }
    return ok;
}

std::vector<unsigned char> processor_core_information() { return {}; }

std::vector<std::uint64_t> detail::physical_core_masks() {
    const std::filesystem::path root("/sys/devices/system/cpu");
    std::vector<TopologyEntry> entries;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() < 4 || name.compare(0, 3, "cpu") != 0) continue;
        char* end = nullptr;
        const long cpu = std::strtol(name.c_str() + 3, &end, 10);
        if (!end || *end != '\0' || end == name.c_str() + 3) continue;
        // Offline processors have no topology folder and are skipped that way.
        const auto package = read_int(entry.path() / "topology" / "physical_package_id");
        const auto core = read_int(entry.path() / "topology" / "core_id");
        if (!package || !core) continue;
        entries.push_back({static_cast<int>(cpu), *package, *core});
    }
    const std::uint64_t allowed = thread_affinity(::getpid()).value_or(~std::uint64_t{0});
    return detail::core_masks_from_topology(entries, allowed);
}

std::optional<double> detail::seconds_since_last_input() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return std::nullopt;

    // Loaded at run time: the program must start on systems without these libraries.
    struct Xss {
        decltype(&::XOpenDisplay) open_display = nullptr;
        decltype(&::XCloseDisplay) close_display = nullptr;
        decltype(&::XDefaultRootWindow) default_root = nullptr;
        decltype(&::XFree) free = nullptr;
        decltype(&::XScreenSaverQueryExtension) query_extension = nullptr;
        decltype(&::XScreenSaverAllocInfo) alloc_info = nullptr;
        decltype(&::XScreenSaverQueryInfo) query_info = nullptr;
        bool complete() const {
            return open_display && close_display && default_root && free && query_extension && alloc_info && query_info;
        }
    };
    static const Xss xss = [] {
        Xss x;
        void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        void* lib = ::dlopen("libXss.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!x11 || !lib) return x;
        x.open_display = reinterpret_cast<decltype(x.open_display)>(::dlsym(x11, "XOpenDisplay"));
        x.close_display = reinterpret_cast<decltype(x.close_display)>(::dlsym(x11, "XCloseDisplay"));
        x.default_root = reinterpret_cast<decltype(x.default_root)>(::dlsym(x11, "XDefaultRootWindow"));
        x.free = reinterpret_cast<decltype(x.free)>(::dlsym(x11, "XFree"));
        x.query_extension = reinterpret_cast<decltype(x.query_extension)>(::dlsym(lib, "XScreenSaverQueryExtension"));
        x.alloc_info = reinterpret_cast<decltype(x.alloc_info)>(::dlsym(lib, "XScreenSaverAllocInfo"));
        x.query_info = reinterpret_cast<decltype(x.query_info)>(::dlsym(lib, "XScreenSaverQueryInfo"));
        return x;
    }();
    if (!xss.complete()) return std::nullopt;

    // A connection of our own per reading: the watcher asks once every few seconds, and Xlib
    // connections must not be shared between threads.
    Display* dpy = xss.open_display(nullptr);
    if (!dpy) return std::nullopt;
    std::optional<double> idle;
    int event_base = 0;
    int error_base = 0;
    if (xss.query_extension(dpy, &event_base, &error_base)) {
        XScreenSaverInfo* info = xss.alloc_info();
        if (info) {
            if (xss.query_info(dpy, xss.default_root(dpy), info)) idle = static_cast<double>(info->idle) / 1000.0;
            xss.free(info);
        }
    }
    xss.close_display(dpy);
    return idle;
}

}  // namespace hakowake::platform
