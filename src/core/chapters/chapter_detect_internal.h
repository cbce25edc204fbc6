// Internals of chapter_detect.cpp, shared with its tests: markers found within one segment's words.
#pragma once

#include <optional>
#include <vector>

#include "core/chapters/chapter_detect.h"

namespace hakowake::detail {

struct WordMatch {
    double time = 0.0;
    std::optional<ChapterNumber> number;
    bool operator==(const WordMatch&) const = default;
};

// The markers spoken within one segment's words, each timed by the word holding its first character.
std::vector<WordMatch> match_time_from_words(const std::vector<TranscriptWord>& words, const ChapterPattern& pattern);

}  // namespace hakowake::detail
