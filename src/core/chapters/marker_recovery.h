// Chapter markers that survive a weak recogniser: the template spelled out as a prompt, markers the
// recogniser missed found again by forced scoring after pauses, and markers out of order named.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

#include "core/chapters/chapter_detect.h"
#include "core/chapters/transcript.h"

namespace hakowake {

// The template spelled as a few markers, for the recogniser to listen for: 「第一章、第二章、第三章。」
// for 「第N章」, the phrase and 「。」 for a fixed phrase.
QString marker_prompt(const ChapterTemplate& chapter_template);

// The log-probability of each token of each text, forced as what is said in [start, end) seconds of
// the recording: one list per text, in order.
using MarkerScorer =
    std::function<std::vector<std::vector<float>>(double start, double end, const std::vector<QString>& texts)>;

// What verification and recovery did: the recognised markers checked and corrected, the openings
// scored and the markers put in, and one line per decision for a reader of benchmarks.
struct MarkerRecoveryStats {
    int markers_verified = 0;
    int markers_corrected = 0;
    int openings_glanced = 0;  // openings whose first seconds were scored
    int openings_scored = 0;   // those of them scored whole
    int markers_recovered = 0;
    QStringList trace;
};

// A recognised marker whose parts the word alignment put on both sides of a pause (「第」 at the end
// of the sentence before, 「六章」 a few seconds later) is moved to where its speech resumes, a little
// before its next part: a marker is said as one word. Its first word must hold nothing before it.
MarkerRecoveryStats retime_split_markers(Transcript& transcript, const ChapterTemplate& chapter_template);

// Each recognised marker that is doubtful (spoken in mid-sentence, or with a number the numbering
// does not expect there) is scored, with the words around it, against the same words with a similar
// word in place of the marker (「第三者」 for 「第三章」) or, after a pause, with a number the numbering
// supports (the expected one and the one after it, or one leading on to the next heading, 1 included
// where a second book begins); one that clearly loses is rewritten as the winner. Markers that stand after a pause
// with the expected number are left as they are. Nothing happens for a fixed-phrase template.
MarkerRecoveryStats verify_markers(Transcript& transcript, const ChapterTemplate& chapter_template,
                                   const MarkerScorer& score);

// Where speech resumes after a pause and no marker was recognised, while the numbering so far makes a
// next marker likely, the next two numbers (1 and 2 before any marker) and the number before the next
// recognised marker are scored against the opening seconds of the speech (after a glance at the first
// of them, which leaves an opening where none comes near a marker) and compared with the free
// transcription there and with other numbers; a marker that clears the margins is put in as a word
// marked `recovered`, at the time the speech begins. An opening whose free transcription shows the
// template's ending at its start (「ライン章」) is taken for a heading with a misheard number: the
// number heard there and 1 are scored too, and only the other numbers are its competitors; one run on
// into its sentence by a particle names a chapter in passing and is left alone. Where the markers
// around an opening miss one number alone (a 5 between a 4 and a 6), that number need only lead the
// other numbers; openings are looked at again once markers put in leave such a gap. Nothing happens
// for a transcript without word times.
MarkerRecoveryStats recover_markers(Transcript& transcript, const ChapterTemplate& chapter_template,
                                    const MarkerScorer& score);

// The markers spoken in mid-sentence whose number breaks the order of the numbering
// (「第三章で述べたように」 in chapter 5): without a pause before them, or run on into the sentence
// by a particle (「で」, 「に」, 「の」, …). The numbering goes on from the markers not named.
std::vector<ChapterMarker> out_of_order_markers(const std::vector<TranscriptSegment>& segments,
                                                const ChapterPattern& pattern);

// The markers of out_of_order_markers, and those spoken in mid-sentence that the same number said on
// its own follows within DEDUPE_WINDOW_SECONDS (「第三者」 heard as 「第三章」 just before the heading
// 「第三章」), which the detection keeps because another number was heard between the two: the
// markers the warnings name.
std::vector<ChapterMarker> markers_named_in_warnings(const std::vector<TranscriptSegment>& segments,
                                                     const ChapterPattern& pattern);

// One warning per marker of markers_named_in_warnings, naming its text and time, and where the same
// number was said on its own. The markers are still chapter markers; the warning lets the user look
// at them.
QStringList marker_order_warnings(const std::vector<TranscriptSegment>& segments, const ChapterPattern& pattern);

// The segments whose markers all stand in mid-sentence (no pause before them): where a primed
// recogniser may have heard a marker in a similar word (「第三者」 as 「第三章」).
std::vector<std::size_t> segments_with_markers_in_mid_sentence(const std::vector<TranscriptSegment>& segments,
                                                               const ChapterPattern& pattern);

// The characters of `text` that are spoken: neither spaces nor punctuation.
qsizetype spoken_characters(const QString& text);

// The segments of at least SPARSE_SEGMENT_SECONDS whose text is far too short for their length:
// under SPARSE_CHARACTERS_PER_SECOND spoken characters a second and under SPARSE_SHARE_OF_MEDIAN of
// the median pace of such segments (read Japanese runs at 2 to 5 a second, pauses included). There a
// primed recogniser may have ended a window early and left speech out.
constexpr double SPARSE_SEGMENT_SECONDS = 5.0;
constexpr double SPARSE_CHARACTERS_PER_SECOND = 1.5;
constexpr double SPARSE_SHARE_OF_MEDIAN = 0.6;
std::vector<std::size_t> sparse_segments(const std::vector<TranscriptSegment>& segments);

// A stretch of speech the voice filter found, in seconds of the recording.
struct SpeechStretch {
    double start = 0;
    double end = 0;
};

// Speech the words of a recognised window leave out: the longest run of `chunk` (stretches of speech
// recognised as one window, in order) that lies between two words, or before the first or after the
// last, in seconds of speech. A word covers its own time and WORD_REACH_SECONDS either side, for
// word times are approximate. A window the prompt ended early, or made start late, leaves such a run.
constexpr double WORD_REACH_SECONDS = 1.0;
double longest_unheard_speech(const std::vector<TranscriptSegment>& segments, const std::vector<SpeechStretch>& chunk);

// The windows (their indices in `chunks`) whose words leave at least UNHEARD_SPEECH_SECONDS of speech
// out in one run: about a sentence.
constexpr double UNHEARD_SPEECH_SECONDS = 4.0;
std::vector<std::size_t> windows_with_unheard_speech(const std::vector<TranscriptSegment>& segments,
                                                     const std::vector<std::vector<SpeechStretch>>& chunks);

// The transcript as the recogniser gave it: recovered marker words taken out again.
void drop_recovered_markers(Transcript& transcript);

namespace detail {

// Silence between two words from which the next word counts as the start of speech after a pause.
constexpr double RESUME_PAUSE_SECONDS = PAUSE_BEFORE_MARKER_SECONDS;
// The stretch of speech a candidate marker is scored against.
constexpr double OPENING_SECONDS = 4.0;

}  // namespace detail

}  // namespace hakowake
