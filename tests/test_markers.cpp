// Chapter markers past a weak recogniser: the template as a prompt, missed markers recovered by forced
// scoring with the real base model on a noisy Open JTalk reading, recovered words in the transcript
// file, and the warning on markers out of order.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <algorithm>
#include <cmath>
#include <span>

#include "asr/whisper.h"
#include "core/audio/audio_io.h"
#include "core/build_config.h"
#include "core/chapters/marker_recovery.h"
#include "core/chapters/transcript.h"
#include "core/errors.h"
#include "core/recognition/model_cache.h"
#include "core/recognition/transcribe.h"
#include "core/recognition/transcribe_internal.h"
#include "support/test_support.h"

using namespace hakowake;
using hakowake::test::TempDirTest;

namespace {

QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "test_markers";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

TranscriptWord word(double start, const QString& text, bool recovered = false) {
    TranscriptWord w{start, start + 0.2, text};
    w.recovered = recovered;
    return w;
}

// A sentence of two words, 2 s long, its first word 0.8 s: a heading, or the first words of a
// sentence, then the rest.
void add_sentence(Transcript& t, double start, const QString& first, const QString& rest) {
    t.segments.push_back(
        {start, start + 2.0, first + rest, {{start, start + 0.8, first}, {start + 0.8, start + 2.0, rest}}});
}

// The number of the chapter marker detected at `time`, 0 for none.
int number_at(const Transcript& t, double time) {
    const std::vector<ChapterMarker> found = detect_chapter_boundaries(t.segments);
    const auto m = std::find_if(found.begin(), found.end(), [time](const ChapterMarker& x) { return x.time == time; });
    return m == found.end() ? 0 : static_cast<int>(m->number);
}

// 第2章 said on its own, then 「第3章」 heard in mid-sentence where 「第三者」 may have been said.
Transcript mid_sentence_third_after_second(double duration) {
    Transcript t;
    t.duration = duration;
    t.segments.push_back({1.0, 2.0, "第2章。", {{1.0, 2.0, "第2章。"}}});
    t.segments.push_back({4.0,
                          9.0,
                          "この物語の第3章である老人が",
                          {{4.0, 5.0, "この物語の"}, {5.0, 6.0, "第3章"}, {6.0, 9.0, "である老人が"}}});
    return t;
}

TEST(MarkerPrompt, SpellsTheTemplate) {
    const std::vector<std::pair<QString, QString>> cases = {
        {"第N章", "第一章、第二章、第三章。"},
        {"第N回", "第一回、第二回、第三回。"},
        {"N章", "一章、二章、三章。"},
        {"次の章", "次の章。"},
        {"第NのN", "第一のN、第二のN、第三のN。"},  // a second N is the template's own text
    };
    for (const auto& [tmpl, prompt] : cases)
        EXPECT_EQ(marker_prompt(ChapterTemplate::from_text(tmpl)), prompt) << tmpl.toStdString();
}

TEST(MarkerTranscript, RecoveredWordsSurviveTheFileAndOldFilesStayValid) {
    Transcript t;
    t.duration = 20;
    t.segments.push_back(
        {3.0, 8.0, "第2章大衣装の朝", {word(3.0, "第2章", true), word(3.0, "大衣装"), word(4.0, "の朝")}});
    const QByteArray json = transcript_to_json(t);
    EXPECT_EQ(json.count("\"recovered\""), 1) << json.toStdString();
    EXPECT_EQ(transcript_from_json(json, "a.json"), t);

    QByteArray old = json;
    old.replace("\"recovered\": true,", "").replace("\"recovered\":true,", "");
    ASSERT_EQ(old.count("recovered"), 0) << old.toStdString();
    const Transcript plain = transcript_from_json(old, "a.json");
    EXPECT_FALSE(plain.segments[0].words[0].recovered);

    QByteArray bad = json;
    bad.replace("true", "\"yes\"");
    EXPECT_THROW(transcript_from_json(bad, "a.json"), OperationFailure);

    // The plain behaviour takes recovered words out again, text included.
    Transcript dropped = t;
    drop_recovered_markers(dropped);
    EXPECT_EQ(dropped.segments[0].text, "大衣装の朝");
    ASSERT_EQ(dropped.segments[0].words.size(), 2u);
    EXPECT_EQ(dropped.segments[0].words[0].text, "大衣装");
}

TEST(MarkerOrder, AReferenceInMidSentenceIsDetectedAndNamed) {
    Transcript t;
    t.segments.push_back({0.5, 2.0, "第四章。", {word(0.5, "第四章。")}});
    t.segments.push_back({40.0, 41.0, "第五章。", {word(40.0, "第五章。")}});
    // 「第三章で述べたように」 inside chapter 5, without a pause before it.
    t.segments.push_back({75.0,
                          79.0,
                          "彼は第三章で述べたように",
                          {word(75.0, "彼は"), word(75.3, "第"), word(75.5, "三章"), word(75.9, "で述べたように")}});
    // After a pause, but run on into its sentence by a particle: a reference too.
    t.segments.push_back(
        {100.0, 103.0, "第二章で述べたように", {word(100.0, "第二章"), word(100.5, "で述べたように")}});
    // A heading that restarts the numbering after a pause is no reference.
    t.segments.push_back({130.0, 131.0, "第一章。", {word(130.0, "第一章。")}});
    const std::vector<ChapterMarker> markers = detect_chapter_boundaries(t.segments);
    EXPECT_EQ(markers, (std::vector<ChapterMarker>{{0.5, 4}, {40.0, 5}, {75.3, 3}, {100.0, 2}, {130.0, 1}}));
    EXPECT_EQ(out_of_order_markers(t.segments, DEFAULT_PATTERN), (std::vector<ChapterMarker>{{75.3, 3}, {100.0, 2}}));
    const QStringList warnings = marker_order_warnings(t.segments, DEFAULT_PATTERN);
    ASSERT_EQ(warnings.size(), 2) << warnings.join("\n").toStdString();
    EXPECT_TRUE(warnings[0].contains("1分15秒")) << warnings[0].toStdString();
    // Named as heard, though split into words: 「第」「三章」.
    EXPECT_TRUE(warnings[0].contains("「第三章」")) << warnings[0].toStdString();
    EXPECT_TRUE(warnings[0].contains("(3章)")) << warnings[0].toStdString();
    EXPECT_TRUE(warnings[1].contains("「第二章」")) << warnings[1].toStdString();
}

// 「第三者」 heard as 「第三章」 in mid-sentence a few seconds before the heading 第三章: the chapter
// starts at the heading, and no warning names the words before it. A number said on its own later
// than the repeat window is a chapter of its own, its mention in mid-sentence too.
TEST(MarkerOrder, AMarkerInMidSentenceBeforeTheSameHeadingGivesWayToIt) {
    Transcript t;
    t.segments.push_back({0.5, 2.0, "第二章。", {word(0.5, "第二章。")}});
    t.segments.push_back(
        {20.0, 24.0, "この物語の第三章である", {word(20.0, "この物語の"), word(20.6, "第三章"), word(21.0, "である")}});
    t.segments.push_back({27.0, 28.0, "第三章。", {word(27.0, "第三章。")}});
    t.segments.push_back({60.0, 61.0, "第四章。", {word(60.0, "第四章。")}});
    t.segments.push_back(
        {70.0, 73.0, "その第五章の話", {word(70.0, "その"), word(70.4, "第五章"), word(70.8, "の話")}});
    t.segments.push_back({110.0, 111.0, "第五章。", {word(110.0, "第五章。")}});
    EXPECT_EQ(detect_chapter_boundaries(t.segments),
              (std::vector<ChapterMarker>{{0.5, 2}, {27.0, 3}, {60.0, 4}, {70.4, 5}, {110.0, 5}}));
    EXPECT_TRUE(markers_named_in_warnings(t.segments, DEFAULT_PATTERN).empty());
    EXPECT_TRUE(marker_order_warnings(t.segments, DEFAULT_PATTERN).isEmpty());
}

// Another number heard between a mention in mid-sentence and the same number said on its own keeps
// both as chapters: the warning names the mention, and where the number was said on its own.
TEST(MarkerOrder, AMentionKeptBeforeTheSameHeadingIsNamed) {
    Transcript t;
    t.segments.push_back({0.5, 2.0, "第二章。", {word(0.5, "第二章。")}});
    t.segments.push_back(
        {20.0, 24.0, "この物語の第三章である", {word(20.0, "この物語の"), word(20.6, "第三章"), word(21.0, "である")}});
    t.segments.push_back({24.0, 25.0, "第二章。", {word(24.0, "第二章。")}});
    t.segments.push_back({27.0, 28.0, "第三章。", {word(27.0, "第三章。")}});
    EXPECT_EQ(detect_chapter_boundaries(t.segments),
              (std::vector<ChapterMarker>{{0.5, 2}, {20.6, 3}, {24.0, 2}, {27.0, 3}}));
    EXPECT_EQ(markers_named_in_warnings(t.segments, DEFAULT_PATTERN), (std::vector<ChapterMarker>{{20.6, 3}}));
    const QStringList warnings = marker_order_warnings(t.segments, DEFAULT_PATTERN);
    ASSERT_EQ(warnings.size(), 1) << warnings.join("\n").toStdString();
    EXPECT_TRUE(warnings[0].contains("20秒の「第三章」(3章)")) << warnings[0].toStdString();
    EXPECT_TRUE(warnings[0].contains("27秒にも同じ章番号が単独で聞こえました")) << warnings[0].toStdString();
    EXPECT_TRUE(warnings[0].contains("両方で区切っています")) << warnings[0].toStdString();
}

// A marker whose first part the word alignment stretched into the pause before it is moved to where
// its speech resumes; markers said in one go, and first words holding other speech, keep their times.
TEST(MarkerRetiming, AMarkerSplitOverAPauseMovesToWhereItsSpeechResumes) {
    auto timed = [](double start, double end, const QString& text) { return TranscriptWord{start, end, text}; };
    struct Case {
        const char* name;
        std::vector<TranscriptWord> words;
        std::vector<ChapterMarker> expected;
    };
    const std::vector<Case> cases = {
        {"第 before the pause",
         {timed(10.9, 11.2, "った"), timed(11.2, 12.2, "第"), timed(14.5, 14.7, "六"), timed(14.7, 15.0, "章、")},
         {{14.2, 6}}},
        {"第六 before the pause",
         {timed(10.9, 11.2, "った"), timed(11.2, 14.4, "第六"), timed(14.5, 14.8, "章、")},
         {{14.2, 6}}},
        {"said in one go", {timed(1.0, 1.1, "第"), timed(1.1, 1.4, "五"), timed(1.4, 1.6, "章、")}, {{1.0, 5}}},
        {"other speech in its first word", {timed(11.2, 12.2, "った第"), timed(14.5, 15.0, "六章")}, {{11.2, 6}}},
    };
    for (const Case& c : cases) {
        Transcript t;
        QString text;
        for (const TranscriptWord& w : c.words) text += w.text;
        t.segments.push_back({c.words.front().start, c.words.back().end, text, c.words});
        retime_split_markers(t, default_chapter_template());
        const std::vector<ChapterMarker> found = detect_chapter_boundaries(t.segments);
        ASSERT_EQ(found.size(), c.expected.size()) << c.name;
        EXPECT_NEAR(found[0].time, c.expected[0].time, 1e-9) << c.name;
        EXPECT_EQ(found[0].number, c.expected[0].number) << c.name;
        EXPECT_EQ(t.segments[0].text, text) << c.name;
        for (const TranscriptWord& w : t.segments[0].words) EXPECT_LE(w.start, w.end) << c.name;
    }
}

// A window whose text is far too short for its length, beside windows at the reading's pace, is
// heard again; a slow reading and short windows are not.
TEST(MarkerSparseText, AWindowFarShorterThanTheReadingsPaceIsFound) {
    auto segment = [](double start, double end, int characters) {
        return TranscriptSegment{start, end, QString(characters, QChar(0x3042)) + QStringLiteral("、。 "), {}};
    };
    struct Case {
        const char* name;
        std::vector<TranscriptSegment> segments;
        std::vector<std::size_t> expected;
    };
    const std::vector<Case> cases = {
        {"a 28-s window with 17 characters", {segment(0, 30, 90), segment(36, 64, 17), segment(70, 99, 85)}, {1}},
        {"two windows, one ended early", {segment(8.3, 23.9, 17), segment(36.9, 44.9, 24)}, {0}},
        {"a slow reading, evenly", {segment(0, 30, 40), segment(32, 62, 36), segment(64, 94, 38)}, {}},
        {"short windows are not judged", {segment(0, 30, 90), segment(31, 34, 1), segment(35, 65, 88)}, {}},
        {"one window", {segment(0, 30, 10)}, {}},
        {"at the limit of the pace", {segment(0, 30, 90), segment(31, 41, 15), segment(42, 72, 95)}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(sparse_segments(c.segments), c.expected) << c.name;
}

// Speech of a window that its words leave out: a text that ends early or starts late, or a window
// without words, beside windows whose words reach over their speech and silence between spans.
TEST(MarkerUnheardSpeech, AWindowWhoseWordsLeaveASentenceOutIsFound) {
    auto words_between = [](double from, double to) {
        TranscriptSegment s{from, to, QString(), {}};
        for (double t = from; t < to; t += 0.5) {
            s.words.push_back(word(t, QStringLiteral("あ")));
            s.text += QStringLiteral("あ");
        }
        return s;
    };
    struct Case {
        const char* name;
        std::vector<TranscriptSegment> segments;
        std::vector<std::vector<SpeechStretch>> chunks;
        std::vector<std::size_t> expected;
    };
    const std::vector<Case> cases = {
        {"words over all the speech", {words_between(0.5, 29.5)}, {{{0.2, 14.0}, {15.0, 30.0}}}, {}},
        {"the text ends 8 s early", {words_between(36.9, 44.9)}, {{{36.5, 47.0}, {47.2, 53.8}}}, {0}},
        {"the text starts 7 s late", {words_between(8.3, 31.0)}, {{{0.5, 31.5}}}, {0}},
        {"a window without words", {words_between(0.5, 20.0)}, {{{0.2, 20.3}}, {{25.0, 36.0}}}, {1}},
        {"12 s of silence between spans is no speech",
         {words_between(0.5, 9.0), words_between(22.0, 29.5)},
         {{{0.2, 9.5}, {21.5, 30.0}}},
         {}},
        {"3.5 s of speech left out", {words_between(0.5, 10.0), words_between(15.0, 20.0)}, {{{0.2, 20.3}}}, {}},
        {"4.5 s left out in two spans",
         {words_between(0.5, 10.0), words_between(20.0, 25.0)},
         {{{0.2, 13.5}, {15.0, 16.5}, {17.0, 25.3}}},
         {0}},
    };
    for (const Case& c : cases) EXPECT_EQ(windows_with_unheard_speech(c.segments, c.chunks), c.expected) << c.name;
}

// After a pause a doubtful number gives way only to one the numbering supports. 第9章 heard between
// 第4章 and a later heading: a neighbour (10) that scores far better replaces it only when it leads on
// to that heading (11), and a restart at 1 only when the heading is 2; the expected 5 replaces it when
// it scores better, or even when it scores a little worse if it also leads on to the heading (6). The
// number after the expected one (6, a heading missed before) is tried too; the one after that is not.
TEST(MarkerVerification, AHeardNumberGivesWayOnlyToOneTheNumberingSupports) {
    struct Case {
        const char* name;
        QString later;
        ChapterNumber leading;  // the number the audio at 20 s favours
        float lead;             // by how much, summed log-probability
        QString expected;
    };
    const std::vector<Case> cases = {
        {"a neighbour that fits nothing", "第3章。", 10, 3.0f, "第9章。"},
        {"a neighbour leading on to the next heading", "第11章。", 10, 3.0f, "第10章。"},
        {"the expected number", "第3章。", 5, 0.5f, "第5章。"},
        {"a restart the numbering goes on from", "第2章。", 1, 1.5f, "第1章。"},
        {"a restart nothing goes on from", "第3章。", 1, 1.5f, "第9章。"},
        {"what was heard", "第3章。", 9, 1.0f, "第9章。"},
        // Between 第4章 and 第6章 the numbering says 5 from both sides: what was heard must lead by
        // more than the bridging bonus and the margin.
        {"the expected number alone, 2.5 nats behind", "第3章。", 9, 1.5f, "第9章。"},
        {"the expected number bridging to the next heading, 2.5 nats behind", "第6章。", 9, 1.5f, "第5章。"},
        {"the bridging number 5.5 nats behind", "第6章。", 9, 4.5f, "第9章。"},
        {"the number after the expected one", "第3章。", 6, 3.0f, "第6章。"},
        {"two past the expected number", "第3章。", 7, 3.0f, "第9章。"},
    };
    for (const Case& c : cases) {
        Transcript t;
        t.duration = 40;
        for (const auto& [start, text] :
             std::vector<std::pair<double, QString>>{{1, "第3章。"}, {10, "第4章。"}, {20, "第9章。"}, {30, c.later}})
            t.segments.push_back({start, start + 1, text, {{start, start + 1, text}}});
        static const QRegularExpression number(QStringLiteral("第(\\d+)章"));
        const MarkerScorer scores = [&c](double start, double, const std::vector<QString>& texts) {
            std::vector<std::vector<float>> out;
            for (const QString& text : texts) {
                const int n = number.match(text).captured(1).toInt();
                if (start < 15 || start > 25)  // the other headings: what was heard wins
                    out.push_back({text == QStringLiteral("第4章。") || text.startsWith(c.later.left(3)) ||
                                           text == QStringLiteral("第3章。")
                                       ? -5.0f
                                       : -9.0f});
                else
                    out.push_back({n == c.leading ? -5.0f + c.lead : -5.0f - (n == 9 ? 0.0f : 1.0f)});
            }
            return out;
        };
        const MarkerRecoveryStats stats = verify_markers(t, default_chapter_template(), scores);
        EXPECT_EQ(t.segments[2].text, c.expected) << c.name << "\n" << stats.trace.join("\n").toStdString();
    }
    // Before any marker only 1 is expected: a first heading heard as 9 does not give way to 2.
    Transcript t;
    t.duration = 20;
    for (const auto& [start, text] : std::vector<std::pair<double, QString>>{{1, "第9章。"}, {10, "第5章。"}})
        t.segments.push_back({start, start + 1, text, {{start, start + 1, text}}});
    const MarkerScorer two_leads = [](double, double, const std::vector<QString>& texts) {
        std::vector<std::vector<float>> out;
        out.reserve(texts.size());
        for (const QString& text : texts)
            out.push_back({text.startsWith(QStringLiteral("第2章"))   ? -2.0f
                           : text.startsWith(QStringLiteral("第9章")) ? -4.5f
                                                                      : -5.0f});
        return out;
    };
    verify_markers(t, default_chapter_template(), two_leads);
    EXPECT_EQ(t.segments[0].text, QStringLiteral("第9章。"));
}

// A heading heard again after a pause soon after the same number was said on its own would be dropped
// as its repeat: the next number replaces it whenever that scores better with the bonus of the expected
// number. Past the repeat window a repeat is kept as a chapter of its own, and the usual margin holds.
TEST(MarkerVerification, AHeadingHeardAgainGivesWayToTheNextWhenItScoresBetter) {
    struct Case {
        const char* name;
        double at;       // when 第4章 is heard again
        float behind;    // how far 第5章 scores below it, summed log-probability
        QString result;  // what the second 第4章 becomes
    };
    const std::vector<Case> cases = {
        {"soon after, the next a little behind", 20, 0.5f, "第5章。"},
        {"soon after, the next far behind", 20, 1.5f, "第4章。"},
        {"past the repeat window, the next a little behind", 45, 0.5f, "第4章。"},
        {"past the repeat window, the next ahead", 45, -0.5f, "第5章。"},
    };
    for (const Case& c : cases) {
        Transcript t;
        t.duration = 60;
        for (const auto& [start, text] :
             std::vector<std::pair<double, QString>>{{1, "第3章。"}, {10, "第4章。"}, {c.at, "第4章。"}})
            t.segments.push_back({start, start + 1, text, {{start, start + 1, text}}});
        const MarkerScorer scores = [&c](double start, double, const std::vector<QString>& texts) {
            std::vector<std::vector<float>> out;
            for (const QString& text : texts) {
                if (start < c.at - 5)  // the first two headings: what was heard wins
                    out.push_back(
                        {text == QStringLiteral("第3章。") || text == QStringLiteral("第4章。") ? -5.0f : -9.0f});
                else
                    out.push_back({text == QStringLiteral("第4章。")   ? -5.0f
                                   : text == QStringLiteral("第5章。") ? -5.0f - c.behind
                                                                       : -9.0f});
            }
            return out;
        };
        const MarkerRecoveryStats stats = verify_markers(t, default_chapter_template(), scores);
        EXPECT_EQ(t.segments[2].text, c.result) << c.name << "\n" << stats.trace.join("\n").toStdString();
        EXPECT_EQ(t.segments[1].text, QStringLiteral("第4章。")) << c.name;
    }
}

// A heading heard as the number before it (10 as a second 9) is corrected once the marker after it,
// heard as 5, has been corrected to 11: then 10 leads on to the next heading, and the numbering
// supports it from both sides. Far behind what was heard, the repeat stays.
TEST(MarkerVerification, ACorrectionLaterOnIsSeenByTheMarkersBeforeIt) {
    struct Case {
        const char* name;
        float behind;    // how far 第10章 scores below 第9章 at the second heading
        QString second;  // what the second heading becomes
    };
    const std::vector<Case> cases = {
        {"a little behind: the missing 10", 1.5f, "第10章。"},
        {"far behind: the repeat stays", 5.0f, "第9章。"},
    };
    for (const Case& c : cases) {
        Transcript t;
        t.duration = 40;
        for (const auto& [start, text] :
             std::vector<std::pair<double, QString>>{{1, "第9章。"}, {12, "第9章。"}, {25, "第5章。"}})
            t.segments.push_back({start, start + 1, text, {{start, start + 1, text}}});
        const MarkerScorer scores = [&c](double start, double, const std::vector<QString>& texts) {
            std::vector<std::vector<float>> out;
            for (const QString& text : texts) {
                auto says = [&text](const char* marker) { return text.startsWith(QString::fromUtf8(marker)); };
                if (start < 5)
                    out.push_back({says("第9章") ? -5.0f : -9.0f});
                else if (start < 20)
                    out.push_back({says("第9章") ? -5.0f : says("第10章") ? -5.0f - c.behind : -12.0f});
                else
                    out.push_back({says("第11章") ? -5.0f : -12.0f});
            }
            return out;
        };
        const MarkerRecoveryStats stats = verify_markers(t, default_chapter_template(), scores);
        const std::string trace = stats.trace.join("\n").toStdString();
        EXPECT_EQ(t.segments[0].text, QStringLiteral("第9章。")) << c.name << "\n" << trace;
        EXPECT_EQ(t.segments[1].text, c.second) << c.name << "\n" << trace;
        EXPECT_EQ(t.segments[2].text, QStringLiteral("第11章。")) << c.name << "\n" << trace;
    }
}

// The choice between a marker heard in mid-sentence and the similar word, given their scores (the
// scoring itself is the real model's in the tests below). Left alone, 「第3章」 in mid-sentence is kept
// unless 「第3者」 leads clearly, 3 being the number expected next; with 「第3章」 said on its own 20 s
// later, which the first would keep out as a repeat, the similar word wins when it scores better.
TEST(MarkerVerification, AMarkerInMidSentenceGivesWayToTheSameHeadingSaidOnItsOwn) {
    struct Case {
        const char* name;
        QString later;        // the heading said on its own 20 s later
        float similar_ahead;  // summed log-probability of 「第3者」 over 「第3章」
        bool corrected;
    };
    const std::vector<Case> cases = {
        {"heading follows, similar word ahead", "第3章。", 0.4f, true},
        {"heading follows, a little ahead", "第3章。", 0.05f, true},
        {"heading follows, similar word behind", "第3章。", -0.4f, false},
        {"another number follows, similar word ahead", "第4章。", 0.4f, false},
        {"another number follows, similar word far ahead", "第4章。", 2.5f, true},
    };
    for (const Case& c : cases) {
        Transcript t = mid_sentence_third_after_second(40);
        t.segments.push_back({25.0, 26.0, c.later, {{25.0, 26.0, c.later}}});
        // What was said scores -5; the other numbers tried for a heading, -9.
        const MarkerScorer scores = [&c](double start, double, const std::vector<QString>& texts) {
            std::vector<std::vector<float>> out;
            for (const QString& text : texts) {
                if (start > 20)
                    out.push_back({text.startsWith(c.later.left(3)) ? -5.0f : -9.0f});
                else
                    out.push_back({text.contains(QStringLiteral("第3者")) ? -5.0f + c.similar_ahead : -5.0f});
            }
            return out;
        };
        const MarkerRecoveryStats stats = verify_markers(t, default_chapter_template(), scores);
        EXPECT_EQ(t.segments[1].text.contains(QStringLiteral("第3者")), c.corrected)
            << c.name << "\n"
            << stats.trace.join("\n").toStdString();
        EXPECT_EQ(t.segments[2].text, c.later) << c.name;
    }
}

// The recogniser may join a heading to the next sentence when that names a chapter: 「第十章。第九章で
// も触れたが」 came out as 「第九章」 at the heading and 「でも触れたが」 after the pause. A marker run on
// by its particle only after a pause is checked as a heading, over its own speech; one run on
// without a pause stays a reference. Here the heading's speech scores 第3章 best, and the scored
// window scores 第2章 best once it reaches the sentence after the pause.
TEST(MarkerVerification, AMarkerRunOnOnlyAfterAPauseIsCheckedAsAHeading) {
    struct Case {
        const char* name;
        double particle_at;
        QString text;  // of the sentence, afterwards
    };
    const std::vector<Case> cases = {
        {"run on after a pause", 12.5, "第3章でも触れたが"},
        {"run on at once", 10.9, "第2章でも触れたが"},
    };
    for (const Case& c : cases) {
        Transcript t;
        t.duration = 40;
        t.segments.push_back({1.0, 2.0, "第2章。", {{1.0, 2.0, "第2章。"}}});
        t.segments.push_back(
            {10.0,
             14.0,
             "第2章でも触れたが",
             {{10.0, 10.8, "第2章"}, {c.particle_at, c.particle_at + 0.4, "でも"}, {13.0, 14.0, "触れたが"}}});
        t.segments.push_back({30.0, 31.0, "第4章。", {{30.0, 31.0, "第4章。"}}});
        const MarkerScorer scores = [&c](double start, double end, const std::vector<QString>& texts) {
            std::vector<std::vector<float>> out;
            for (const QString& text : texts) {
                if (start < 5 || start > 20)  // the headings said on their own: what was heard wins
                    out.push_back({text.startsWith(QStringLiteral("第2章")) || text.startsWith(QStringLiteral("第4章"))
                                       ? -3.0f
                                       : -9.0f});
                else if (end <= c.particle_at)
                    out.push_back({text.startsWith(QStringLiteral("第3章")) ? -3.0f : -6.0f});
                else
                    out.push_back({text.startsWith(QStringLiteral("第2章")) ? -3.0f : -15.0f});
            }
            return out;
        };
        const MarkerRecoveryStats stats = verify_markers(t, default_chapter_template(), scores);
        EXPECT_EQ(t.segments[1].text, c.text) << c.name << "\n" << stats.trace.join("\n").toStdString();
    }
}

// 「第三者」 is a word written with a kanji numeral, 「第3章」 as often in digits: a marker in
// mid-sentence and the similar word are each scored in both spellings and count with the better.
// 3 follows 第2章, so the marker has the expected number's bonus.
TEST(MarkerVerification, AMarkerAndTheSimilarWordEachCountInTheirBetterSpelling) {
    struct Case {
        const char* name;
        float marker_digits, marker_kanji, similar_digits, similar_kanji;  // summed log-probabilities
        bool corrected;
    };
    const std::vector<Case> cases = {
        {"the similar word clearly ahead in kanji only", -5, -6, -7, -2.5f, true},
        {"the similar word clearly ahead in digits only", -5, -6, -2.5f, -7, true},
        {"the marker's kanji keeps it ahead", -5, -3, -7, -2.5f, false},
        {"the similar word ahead by less than the margin", -5, -6, -7, -3.5f, false},
    };
    for (const Case& c : cases) {
        Transcript t = mid_sentence_third_after_second(30);
        const MarkerScorer scores = [&c](double, double, const std::vector<QString>& texts) {
            std::vector<std::vector<float>> out;
            out.reserve(texts.size());
            for (const QString& text : texts)
                out.push_back({text == QStringLiteral("第2章。")         ? -5.0f
                               : text.contains(QStringLiteral("第3章"))  ? c.marker_digits
                               : text.contains(QStringLiteral("第三章")) ? c.marker_kanji
                               : text.contains(QStringLiteral("第3者"))  ? c.similar_digits
                               : text.contains(QStringLiteral("第三者")) ? c.similar_kanji
                                                                         : -20.0f});
            return out;
        };
        const MarkerRecoveryStats stats = verify_markers(t, default_chapter_template(), scores);
        EXPECT_EQ(t.segments[1].text.contains(QStringLiteral("第3者")), c.corrected)
            << c.name << "\n"
            << stats.trace.join("\n").toStdString();
    }
}

// An opening whose first sounds were misheard but whose number and ending were not (「来六章」 after
// 第5章) is the heading the numbering expects, whatever the scores of other numbers say; the same
// ending after another number, or run on into its sentence, is scored as before. Here every
// scoring says nothing was heard.
TEST(MarkerOpenings, TheExpectedNumberHeardWithItsEndingIsTakenWithoutScoring) {
    struct Case {
        QString opening;
        int recovered;  // the number put in at the opening, 0 for none
        bool scored;
    };
    const std::vector<Case> cases = {
        {"来六章、", 6, false}, {"ライン6章、", 6, false}, {"来九章、", 0, true}, {"来六章で述べたように、", 0, false},
        {"来章、", 0, true},
    };
    for (const Case& c : cases) {
        Transcript t;
        t.duration = 20;
        t.segments.push_back({1.0, 2.0, "第5章。", {{1.0, 2.0, "第5章。"}}});
        t.segments.push_back({3.0, 8.0, "嵐が来た。", {{3.0, 8.0, "嵐が来た。"}}});
        t.segments.push_back(
            {10.0, 12.0, c.opening + "夜だった。", {{10.0, 10.8, c.opening}, {10.8, 12.0, "夜だった。"}}});
        t.segments.push_back({13.0, 16.0, "船は着いた。", {{13.0, 16.0, "船は着いた。"}}});
        std::vector<double> scored_at;
        const MarkerScorer scores = [&scored_at](double start, double, const std::vector<QString>& texts) {
            scored_at.push_back(start);
            return std::vector<std::vector<float>>(texts.size(), std::vector<float>{-9.0f});
        };
        const MarkerRecoveryStats stats = recover_markers(t, default_chapter_template(), scores);
        const std::vector<ChapterMarker> found = detect_chapter_boundaries(t.segments);
        const auto at_opening =
            std::find_if(found.begin(), found.end(), [](const ChapterMarker& m) { return m.time == 10.0; });
        EXPECT_EQ(at_opening == found.end() ? 0 : at_opening->number, c.recovered)
            << c.opening.toStdString() << "\n"
            << stats.trace.join("\n").toStdString();
        EXPECT_EQ(std::any_of(scored_at.begin(), scored_at.end(), [](double s) { return s > 9 && s < 10; }), c.scored)
            << c.opening.toStdString();
    }
}

// After 第4章 the heading 第5章 was misheard beyond recognition, and 第6章 heard with its ending.
// Looked at first, the opening at 10 s might have been 5 or 6, and 8 scored too close to 5 there.
// Once 6 is put in, 5 is the one number a heading there can have: the opening is looked at again
// and 5 need only lead the other numbers. With two numbers missing, or another number leading, it
// is left alone.
TEST(MarkerOpenings, TheOneNumberMissingBetweenTwoMarkersNeedOnlyLeadTheOthers) {
    struct Case {
        QString later;     // heard at 20 s
        float eighth;      // what 第8章 scores at 10 s, against -1.0 for 第5章
        int at_ten;        // the number put in at 10 s, 0 for none
        int looks_at_ten;  // each look begins with a glance at its first seconds
    };
    const std::vector<Case> cases = {
        {"ライン6章、", -1.3f, 5, 2}, {"ライン6章、", -0.8f, 0, 2}, {"ライン7章、", -1.3f, 0, 1}};
    for (const Case& c : cases) {
        Transcript t;
        t.duration = 30;
        add_sentence(t, 1.0, "第4章、", "朝だった。");
        add_sentence(t, 10.0, "ライブ性、", "雨だった。");
        add_sentence(t, 13.0, "道は", "濡れていた。");
        add_sentence(t, 20.0, c.later, "夜だった。");
        add_sentence(t, 23.0, "船は", "着いた。");
        const QString said_at_twenty = QStringLiteral("第") + c.later.mid(3, 1) + QStringLiteral("章");
        int looks_at_ten = 0;
        const MarkerScorer scores = [&](double start, double end, const std::vector<QString>& texts) {
            const bool ten = start > 9 && start < 10;
            looks_at_ten += ten && end < 12 ? 1 : 0;
            std::vector<std::vector<float>> out;
            out.reserve(texts.size());
            for (const QString& text : texts) {
                float value = text.startsWith(QStringLiteral("第")) ? -4.0f : -3.0f;
                if (ten && text == QStringLiteral("第5章")) value = -1.0f;
                if (ten && text == QStringLiteral("第8章")) value = c.eighth;
                if (!ten && text == said_at_twenty) value = -0.5f;
                out.push_back({value});
            }
            return out;
        };
        const MarkerRecoveryStats stats = recover_markers(t, default_chapter_template(), scores);
        const std::string trace = c.later.toStdString() + "\n" + stats.trace.join("\n").toStdString();
        EXPECT_EQ(number_at(t, 20.0), c.later.mid(3, 1).toInt()) << trace;
        EXPECT_EQ(number_at(t, 10.0), c.at_ten) << trace;
        EXPECT_EQ(looks_at_ten, c.looks_at_ten) << trace;
    }
}

// Two books joined: after 第4章 the numbering restarts. The second book's 第2章 was misheard beyond
// recognition, its 第3章 heard with its ending. Once 第3章 is put in, the opening between 第4章 and
// it is tried again with the numbers that lead up to 3; had the later heading gone on from 4 to 6,
// it is tried again for 5 alone, and a glance shows no marker there.
TEST(MarkerOpenings, ABookRestartingShownByALaterMarkerIsLookedForBeforeIt) {
    struct Case {
        QString later;  // heard at 30 s
        int at_twenty;  // the number put in at 20 s, 0 for none
        int scorings_at_twenty;
    };
    const std::vector<Case> cases = {{"ライン3章、", 2, 2}, {"ライン6章、", 0, 2}, {"ライン7章、", 0, 1}};
    for (const Case& c : cases) {
        Transcript t;
        t.duration = 40;
        add_sentence(t, 1.0, "第3章、", "朝だった。");
        add_sentence(t, 10.0, "第4章、", "雨だった。");
        add_sentence(t, 20.0, "ラインション、", "夜だった。");
        add_sentence(t, 23.0, "船は", "着いた。");
        add_sentence(t, 30.0, c.later, "冬だった。");
        add_sentence(t, 33.0, "村は", "静かだった。");
        int scorings_at_twenty = 0;  // each look at it begins with a glance at its first seconds
        const QString said_at_twenty = QStringLiteral("第2章");
        const QString said_at_thirty = QStringLiteral("第") + c.later.mid(3, 1) + QStringLiteral("章");
        const MarkerScorer scores = [&](double start, double end, const std::vector<QString>& texts) {
            const bool twenty = start > 19 && start < 20;
            scorings_at_twenty += twenty && end < 22 ? 1 : 0;
            std::vector<std::vector<float>> out;
            out.reserve(texts.size());
            for (const QString& text : texts) {
                const bool said = text == (twenty ? said_at_twenty : said_at_thirty);
                out.push_back({said ? -0.5f : text.startsWith(QStringLiteral("第")) ? -4.0f : -3.0f});
            }
            return out;
        };
        const MarkerRecoveryStats stats = recover_markers(t, default_chapter_template(), scores);
        const std::string trace = c.later.toStdString() + "\n" + stats.trace.join("\n").toStdString();
        EXPECT_EQ(number_at(t, 30.0), c.later.mid(3, 1).toInt()) << trace;
        EXPECT_EQ(number_at(t, 20.0), c.at_twenty) << trace;
        EXPECT_EQ(scorings_at_twenty, c.scorings_at_twenty) << trace;
    }
}

// A noisy reading of four short chapters with a 「第三者」 sentence and a chapter named in passing.
class MarkerRecoveryTest : public TempDirTest {
protected:
    static void SetUpTestSuite() { application(); }
    void SetUp() override {
        saved_cache_home_ = qgetenv("XDG_CACHE_HOME");
        qputenv("XDG_CACHE_HOME", path("cache").toUtf8());
        detail::forget_recogniser();
        const QString models = QString::fromUtf8(HAKOWAKE_SOURCE_DIR "/.models/whisper-base");
        ASSERT_TRUE(QFileInfo::exists(models + "/model.bin")) << "scripts/setup.sh assembles the base model";
        QDir().mkpath(QFileInfo(model_cache_dir("base")).path());
        ASSERT_TRUE(QFile::link(models, model_cache_dir("base")));
    }
    void TearDown() override {
        qputenv("XDG_CACHE_HOME", saved_cache_home_);
        detail::forget_recogniser();
    }
    QByteArray saved_cache_home_;
};

struct Part {
    QString text;
    double pause_after;
    ChapterNumber heading;  // -1: no heading
};

// The parts spoken with the Open JTalk voice (files in `dir`), half a second of silence before them, and pink noise
// of `noise` amplitude mixed in by ffmpeg: the 16 kHz WAV and (onset, number) of every heading;
// `onsets` receives (onset, end) of every part.
std::vector<std::pair<double, ChapterNumber>> make_reading(const QDir& dir, const std::vector<Part>& parts,
                                                           double noise, const QString& wav_path,
                                                           std::vector<std::pair<double, double>>* onsets = nullptr) {
    std::vector<float> samples(8000, 0.0f);
    std::vector<std::pair<double, ChapterNumber>> headings;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const QString voice = dir.filePath(QString("v%1.wav").arg(i));
        const QString wav = dir.filePath(QString("s%1.wav").arg(i));
        hakowake::test::speak_japanese(parts[i].text, voice);
        extract_whisper_audio(voice, wav);
        const std::vector<float> clip = read_whisper_wav(wav);
        std::size_t onset = 0;
        while (onset < clip.size() && std::fabs(clip[onset]) < 0.02f) ++onset;
        std::size_t end = clip.size();
        while (end > onset && std::fabs(clip[end - 1]) < 0.02f) --end;
        const double start = static_cast<double>(samples.size() + onset) / 16000.0;
        if (parts[i].heading >= 0) headings.emplace_back(start, parts[i].heading);
        if (onsets) onsets->emplace_back(start, static_cast<double>(samples.size() + end) / 16000.0);
        samples.insert(samples.end(), clip.begin(), clip.end());
        samples.insert(samples.end(), static_cast<std::size_t>(parts[i].pause_after * 16000), 0.0f);
    }
    const QString raw = dir.filePath("clean.raw");
    {
        QFile f(raw);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        for (float s : samples) {
            const auto v = static_cast<qint16>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f));
            f.write(reinterpret_cast<const char*>(&v), 2);
        }
    }
    hakowake::test::run_ffmpeg({"-f",
                                "s16le",
                                "-ar",
                                "16000",
                                "-ac",
                                "1",
                                "-i",
                                raw,
                                "-f",
                                "lavfi",
                                "-i",
                                QString("anoisesrc=color=pink:seed=7:amplitude=%1:r=16000").arg(noise),
                                "-filter_complex",
                                "[0][1]amix=inputs=2:duration=first:normalize=0",
                                "-ar",
                                "16000",
                                "-ac",
                                "1",
                                "-c:a",
                                "pcm_s16le",
                                wav_path});
    return headings;
}

// The loaded base model scoring stretches of `audio`, as recognition does.
MarkerScorer scorer_of(const std::vector<float>& audio) {
    const auto model = detail::get_pipeline("base");
    return [model, &audio](double start, double end, const std::vector<QString>& texts) {
        const auto from = std::min(audio.size(), static_cast<std::size_t>(std::max(0.0, start) * 16000));
        const auto to = std::clamp(static_cast<std::size_t>(end * 16000), from, audio.size());
        std::vector<std::string> utf8;
        utf8.reserve(texts.size());
        for (const QString& t : texts) utf8.push_back(t.toStdString());
        return model->score_texts(std::span<const float>(audio).subspan(from, to - from), utf8, {}, "ja", true);
    };
}

TEST_F(MarkerRecoveryTest, AMissedHeadingIsRecoveredAndNoneIsMadeUp) {
    const std::vector<Part> parts = {
        {"第一章。", 1.0, 1}, {"春の朝、少年は駅へ向かった。", 1.2, -1},
        {"第二章。", 1.0, 2}, {"この物語の第三者である老人が、それを見ていた。", 1.5, -1},
        {"第三章。", 0.9, 3}, {"夜になって、町は静かになった。", 1.2, -1},
        {"第四章。", 1.0, 4}, {"第二章で述べたように、少年は家へ帰った。", 0.5, -1},
    };
    const QString noisy = path("noisy.wav");
    const auto headings = make_reading(QDir(path("")), parts, 0.12, noisy);

    TranscribeOptions plain_options;
    plain_options.chapter_template = default_chapter_template();
    plain_options.marker_recovery = false;
    const Transcript plain = transcribe(noisy, "base", {}, nullptr, {}, false, plain_options);

    // Recovery on the plain transcript, with the loaded model scoring the recording's samples.
    const std::vector<float> audio = read_whisper_wav(noisy);
    Transcript recovered = plain;
    const MarkerRecoveryStats stats = recover_markers(recovered, default_chapter_template(), scorer_of(audio));

    auto at_heading = [&](const std::vector<ChapterMarker>& markers, double time, ChapterNumber n) {
        return std::any_of(markers.begin(), markers.end(),
                           [&](const ChapterMarker& m) { return m.number == n && std::fabs(m.time - time) <= 0.5; });
    };
    const std::vector<ChapterMarker> found_plain = detect_chapter_boundaries(plain.segments);
    const std::vector<ChapterMarker> found = detect_chapter_boundaries(recovered.segments);
    int missed_by_plain = 0, found_again = 0;
    for (const auto& [time, n] : headings) {
        if (at_heading(found_plain, time, n)) continue;
        ++missed_by_plain;
        if (at_heading(found, time, n)) ++found_again;
    }
    ASSERT_GE(missed_by_plain, 1) << "the reading should be hard enough that plain recognition misses a heading";
    EXPECT_GE(found_again, 1) << "of " << missed_by_plain << " missed headings";
    EXPECT_EQ(stats.markers_recovered, found_again);
    // Sentence openings are left after a glance at their first seconds, not scored whole.
    EXPECT_LT(stats.openings_scored, stats.openings_glanced) << stats.trace.join("\n").toStdString();
    // Every word put in is a heading that was spoken there, marked as recovered in the file.
    int recovered_words = 0;
    for (const TranscriptSegment& s : recovered.segments) {
        for (const TranscriptWord& w : s.words) {
            if (!w.recovered) continue;
            ++recovered_words;
            const auto number = find_chapter_matches(w.text);
            ASSERT_EQ(number.size(), 1u) << w.text.toStdString();
            EXPECT_TRUE(std::any_of(
                headings.begin(), headings.end(),
                [&](const auto& h) { return h.second == *number[0] && std::fabs(h.first - w.start) <= 0.5; }))
                << w.text.toStdString() << " at " << w.start << " was not spoken there";
        }
    }
    EXPECT_EQ(recovered_words, stats.markers_recovered);
    EXPECT_EQ(transcript_from_json(transcript_to_json(recovered), "t.json"), recovered);
}

// A transcript as a recogniser gives it for the parts: one word per part, at the part's speech, with
// the text given (what was heard), a part's text split at `split` characters into two words of which
// the second starts `split_seconds` later.
struct Heard {
    QString text;
    int split = 0;
    double split_seconds = 0;
};
Transcript heard_as(const std::vector<std::pair<double, double>>& onsets, const std::vector<Heard>& heard) {
    Transcript t;
    for (std::size_t i = 0; i < heard.size(); ++i) {
        const auto [start, end] = onsets[i];
        TranscriptSegment segment{start, end, heard[i].text, {}};
        if (heard[i].split > 0) {
            segment.words.push_back({start, start + heard[i].split_seconds, heard[i].text.left(heard[i].split)});
            segment.words.push_back({start + heard[i].split_seconds, end, heard[i].text.mid(heard[i].split)});
        } else {
            segment.words.push_back({start, end, heard[i].text});
        }
        t.segments.push_back(segment);
        t.duration = end + 1;
    }
    return t;
}

// Markers heard wrongly are scored against what else may have been said: a heading's number that
// does not fit the numbering, 「第三者」 heard as 「第三章」 in mid-sentence. Markers heard rightly stay,
// the chapter named in passing included, which the warning names.
TEST_F(MarkerRecoveryTest, DoubtfulMarkersAreCheckedAgainstWhatElseWasSaid) {
    const std::vector<Part> parts = {
        {"第一章。", 1.0, 1}, {"春の朝、少年は駅へ向かった。", 1.2, -1},
        {"第二章。", 1.0, 2}, {"この物語の第三者である老人が、それを見ていた。", 1.5, -1},
        {"第三章。", 1.0, 3}, {"第一章で述べたように、少年は家へ帰った。", 0.5, -1},
    };
    std::vector<std::pair<double, double>> onsets;
    const QString noisy = path("noisy.wav");
    const auto headings = make_reading(QDir(path("")), parts, 0.05, noisy, &onsets);
    Transcript t = heard_as(onsets, {{"第1章。"},
                                     {"春の朝、少年は駅へ向かった。"},
                                     {"第4章。"},
                                     {"この物語の第3章である老人が、それを見ていた。", 5, 0.9},
                                     {"第三章。"},
                                     {"第1章で述べたように、少年は家へ帰った。"}});
    const std::vector<float> audio = read_whisper_wav(noisy);
    const MarkerRecoveryStats stats = verify_markers(t, default_chapter_template(), scorer_of(audio));
    const std::vector<ChapterMarker> found = detect_chapter_boundaries(t.segments);
    const std::vector<ChapterMarker> expected = {
        {onsets[0].first, 1}, {onsets[2].first, 2}, {onsets[4].first, 3}, {onsets[5].first, 1}};
    EXPECT_EQ(found, expected) << stats.trace.join("\n").toStdString();
    EXPECT_EQ(stats.markers_corrected, 2);
    EXPECT_EQ(t.segments[2].text, "第2章。");
    EXPECT_EQ(t.segments[3].text, "この物語の第3者である老人が、それを見ていた。");
    EXPECT_EQ(out_of_order_markers(t.segments, DEFAULT_PATTERN), (std::vector<ChapterMarker>{{onsets[5].first, 1}}));
}

// A heading missed where the recogniser wrote the marker elsewhere (its word timed seconds late): the
// numbering then cuts the next number from the candidates, and the number below, which sounds alike,
// must not win by default. Here 「第八章」 is spoken, 第8章 is recognised later, and no 第7章 may be put in.
TEST_F(MarkerRecoveryTest, RecoveryPutsInNoNeighbourOfAMarkerRecognisedElsewhere) {
    const std::vector<Part> parts = {
        {"第六章。", 1.0, 6},
        {"春の朝、少年は駅へ向かった。", 1.2, -1},
        {"第八章。", 1.2, 8},
        {"夜になって、町はすっかり静かになった。", 1.5, -1},
        {"冬が来ると、村は雪に埋もれた。", 1.0, -1},
    };
    std::vector<std::pair<double, double>> onsets;
    const QString noisy = path("noisy.wav");
    make_reading(QDir(path("")), parts, 0.03, noisy, &onsets);
    Transcript t = heard_as(onsets, {{"第6章。"},
                                     {"春の朝、少年は駅へ向かった。"},
                                     {"大作用。"},
                                     {"夜になって、町はすっかり静かになった。"},
                                     {"第8章。"}});
    const std::vector<float> audio = read_whisper_wav(noisy);
    // The real scorer, with the texts of the opening of the missed heading kept.
    std::vector<QString> scored;
    const MarkerScorer real = scorer_of(audio);
    const MarkerScorer score = [&](double start, double end, const std::vector<QString>& texts) {
        if (start <= onsets[2].first && end > onsets[2].first) scored = texts;
        return real(start, end, texts);
    };
    const MarkerRecoveryStats stats = recover_markers(t, default_chapter_template(), score);
    EXPECT_EQ(scored.front(), "第7章");
    EXPECT_NE(std::find(scored.begin(), scored.end(), "第8章"), scored.end()) << "the number recognised later";
    for (const ChapterMarker& m : detect_chapter_boundaries(t.segments))
        EXPECT_NE(m.number, 7) << "at " << m.time << "\n" << stats.trace.join("\n").toStdString();
}

// The recogniser wrote the template's ending with a garbled number at an opening. A heading said
// there is put in with its number; a word that merely ends like the template (「楽章」) makes none, nor
// does a chapter named in passing, run on by a particle.
TEST_F(MarkerRecoveryTest, AnOpeningHeardWithTheTemplatesEndingIsCheckedNotTakenOnTrust) {
    const std::vector<Part> parts = {
        {"第一章。", 1.0, 1},
        {"春の朝、少年は駅へ向かった。", 1.2, -1},
        {"第二章。", 1.0, 2},
        {"雨が降り出した。", 1.2, -1},
        {"楽章。", 1.0, -1},
        {"夜になって、町は静かになった。", 1.2, -1},
        {"第一章で述べたように、少年は家へ帰った。", 0.5, -1},
    };
    std::vector<std::pair<double, double>> onsets;
    const QString noisy = path("noisy.wav");
    make_reading(QDir(path("")), parts, 0.03, noisy, &onsets);
    Transcript t = heard_as(onsets, {{"第1章。"},
                                     {"春の朝、少年は駅へ向かった。"},
                                     {"ライン章。"},
                                     {"雨が降り出した。"},
                                     {"楽章。"},
                                     {"夜になって、町は静かになった。"},
                                     {"来一章で述べたように、少年は家へ帰った。"}});
    const std::vector<float> audio = read_whisper_wav(noisy);
    const MarkerRecoveryStats stats = recover_markers(t, default_chapter_template(), scorer_of(audio));
    const std::vector<ChapterMarker> found = detect_chapter_boundaries(t.segments);
    ASSERT_EQ(found.size(), 2u) << stats.trace.join("\n").toStdString();
    EXPECT_EQ(found[1].number, 2);
    EXPECT_NEAR(found[1].time, onsets[2].first, 1e-9);
    EXPECT_TRUE(stats.trace.join("\n").contains("(ending heard)")) << stats.trace.join("\n").toStdString();
}

// Priming tells the recogniser what a marker sounds like; a spoken 「第三者」 stays what it is.
TEST_F(MarkerRecoveryTest, PrimingMakesNoMarkerOfASimilarWord) {
    const QString voice = path("voice.wav");
    const QString wav = path("speech.wav");
    hakowake::test::speak_japanese("この物語の第三者である老人が、それを黙って見ていた。", voice);
    extract_whisper_audio(voice, wav);
    TranscribeOptions options;
    options.chapter_template = default_chapter_template();
    const Transcript t = transcribe(wav, "base", {}, nullptr, {}, false, options);
    QString text;
    for (const TranscriptSegment& s : t.segments) text += s.text;
    EXPECT_TRUE(detect_chapter_boundaries(t.segments).empty()) << text.toStdString();
}

}  // namespace
