// The timed transcript of one recording (segments with their words) and its JSON file form, so that
// chapters can be sought again in a recognised recording without recognising it anew.
#pragma once

#include <QByteArray>
#include <QString>
#include <vector>

namespace hakowake {

struct TranscriptWord {
    double start = 0.0;  // seconds from the start of the recording
    double end = 0.0;
    QString text;  // as the recogniser delivered it
    // A chapter marker the recogniser missed and the marker recovery put in (written only when true).
    bool recovered = false;
    bool operator==(const TranscriptWord&) const = default;
};

struct TranscriptSegment {
    double start = 0.0;
    double end = 0.0;
    QString text;
    std::vector<TranscriptWord> words;  // empty when the recogniser gave no word times
    bool operator==(const TranscriptSegment&) const = default;
};

// A transcript together with the duration of the audio it was made from.
struct Transcript {
    double duration = 0.0;
    std::vector<TranscriptSegment> segments;
    bool operator==(const Transcript&) const = default;
};

// {"duration": s, "segments": [{"start": s, "end": s, "text": "…", "words": [{"start": s, "end": s, "text": "…"}]}]}
// A segment without words is written without the "words" member; a recovered marker word carries
// "recovered": true, other words no such member.
QByteArray transcript_to_json(const Transcript& transcript);

// How far past "duration" a time may lie (the recogniser's last word may end a little late).
constexpr double TRANSCRIPT_TIME_TOLERANCE_SECONDS = 1.0;

// Reads the form above ("words" may be absent). Anything else raises OperationFailure whose message
// says what is wrong; `source_name` names the file in that message. So does a time before 0 or past
// "duration" (by more than the tolerance), and an end before its start.
Transcript transcript_from_json(const QByteArray& json, const QString& source_name);

// Writes the file in one step: a failure leaves no half-written transcript under `path`.
// Raises OsError when the file cannot be written.
void write_transcript(const Transcript& transcript, const QString& path);

// The largest transcript read: hours of speech take a few megabytes.
constexpr qint64 TRANSCRIPT_MAX_BYTES = 256'000'000;

// Raises OsError when the file cannot be read, OperationFailure when it is not a transcript (not
// UTF-8, not the form above) or is larger than TRANSCRIPT_MAX_BYTES, checked before it is read.
Transcript read_transcript(const QString& path);

}  // namespace hakowake
