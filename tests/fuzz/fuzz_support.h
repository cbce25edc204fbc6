// Shared by the fuzz targets: readers that take a path get each input through one scratch file.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace hakowake::fuzz {

// One file per process in the temporary folder, rewritten for every input and removed at exit.
inline const std::filesystem::path& scratch_file(const char* name) {
    static const std::filesystem::path path = [name] {
        auto p = std::filesystem::temp_directory_path() /
                 ("hakowake-fuzz-" + std::to_string(::getpid()) + "-" + std::string(name));
        static std::string to_remove = p.string();
        std::atexit([] { std::remove(to_remove.c_str()); });
        return p;
    }();
    return path;
}

inline const std::filesystem::path& write_scratch(const char* name, const std::uint8_t* data, std::size_t size) {
    const auto& path = scratch_file(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    if (!out) std::abort();  // the scratch file itself failed: no result would mean anything
    return path;
}

// Reads every byte, so that the sanitizer notices one that lies outside what was handed out.
inline volatile std::uint8_t touched_byte = 0;
inline void touch(const std::uint8_t* data, std::uint64_t size) {
    for (std::uint64_t i = 0; i < size; ++i) touched_byte = data[i];
}

// A broken promise of the code under test: report it as a crash with the input that caused it.
#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

}  // namespace hakowake::fuzz
