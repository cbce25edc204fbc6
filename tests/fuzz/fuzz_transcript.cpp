// Fuzz target: the transcript file reader, and the chapter search that runs on what it reads.
#include <QByteArray>
#include <cmath>
#include <cstdint>

#include "core/chapters/chapter_detect.h"
#include "core/chapters/transcript.h"
#include "core/errors.h"
#include "fuzz_support.h"

using namespace hakowake;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray json(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    Transcript transcript;
    try {
        transcript = transcript_from_json(json, QStringLiteral("fuzz.json"));
    } catch (const OperationFailure&) {
        return 0;
    }
    FUZZ_CHECK(transcript.duration >= 0.0);
    // What was read is written back the same: the file form loses nothing.
    FUZZ_CHECK(transcript_from_json(transcript_to_json(transcript), QStringLiteral("again.json")) == transcript);
    const ChapterSegments chapters =
        build_segments(detect_chapter_boundaries(transcript.segments), transcript.duration);
    FUZZ_CHECK(!chapters.segments.empty());
    return 0;
}
