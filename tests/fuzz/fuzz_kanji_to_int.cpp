// Fuzz target: the reader of spoken numerals (ASCII digits or kanji).
#include <QString>
#include <charconv>
#include <cstdint>
#include <string>

#include "core/chapters/chapter_detect.h"
#include "fuzz_support.h"

using namespace hakowake;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const auto value = kanji_to_int(QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())));
    if (value) FUZZ_CHECK(*value >= 0);
    // A run of ASCII digits means what the standard library reads in it, or nothing when too large.
    if (!bytes.empty() && bytes.find_first_not_of("0123456789") == std::string::npos) {
        ChapterNumber expected = 0;
        const auto [end, error] = std::from_chars(bytes.data(), bytes.data() + bytes.size(), expected);
        if (error == std::errc()) {
            FUZZ_CHECK(value && *value == expected);
        } else {
            FUZZ_CHECK(!value);
        }
    }
    return 0;
}
