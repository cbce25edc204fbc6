// Chapter templates, numerals, markers in timed transcripts, de-duplication and chapter ranges.
#include <gtest/gtest.h>

#include <limits>

#include "core/chapters/chapter_detect.h"
#include "core/errors.h"

using namespace hakowake;

namespace {

// Checks the way from a transcript to chapter ranges, one stage at a time. A template becomes a
// pattern, the pattern finds markers in normalised text, and kanji_to_int reads their numbers.
// detect_chapter_boundaries gives each marker a time, from the words where a segment has them,
// then sorts the markers and drops close repeats. build_segments turns what is left into ranges
// with warnings, and the last test runs these two stages together. Most tests are tables compared
// with exact results, including the full text of the messages.
QString u(const char* s) { return QString::fromUtf8(s); }

using Numbers = std::vector<std::optional<ChapterNumber>>;

// Expected for templates that are blank once white space is trimmed, the ideographic space
// included.
const QString EMPTY_MESSAGE = u("章の合言葉が空です。「第N章」のように入力してください。");
const QString LONE_N_MESSAGE =
    u("章の合言葉が「N」だけだと、文章中のあらゆる数字を章の境目として誤検出してしまいます。"
      "「第N章」のように前後に言葉を付けてください。");
// The whole text is compared, so a change of wording in the program has to be repeated here.
const QString NO_MARKER_WARNING =
    u("合言葉が検出されませんでした。全体を1ファイルとして保存しました。"
      "「章の合言葉」欄(コマンドラインでは "
      "--template)の設定が実際の発言と違う可能性があります。設定をご確認のうえ、もう一度お試しください。");

// Takes the finished list with its brackets, such as "[2, 5]".
QString dupes_warning(const char* list) {
    return u("章番号が重複しています: %1。聞き間違いの可能性があります。"
             "出力されたファイル名(「_重複2」等)を確認し、必要なら手動でファイル名を直してください。")
        .arg(u(list));
}

// Names the two numbers on either side of the gap, not the missing ones: 2 and 5 for missing 3 and
// 4. The parameters are int, so the row with a 64-bit number spells its text out.
QString gap_warning(int a, int b) {
    return u("章番号に欠番があります: %1と%2の間。聞き取れなかった可能性があります。該当区間の音声を確認してください。")
        .arg(a)
        .arg(b);
}

TEST(KanjiToInt, NumeralTable) {
    // A digit multiplies the unit after it, and 万 and 億 multiply what has gathered before them:
    // 三万四千 is 3 x 10000 + 4 x 1000. A unit with no digit, or with 〇, counts once, and repeated
    // units add up, so 十十 is 20. Digits in a row are not read by place: the later one replaces the
    // earlier, so 一二 is 2 and 二〇 is 0.
    const std::vector<std::pair<const char*, ChapterNumber>> cases = {
        {"十", 10},
        {"十二", 12},
        {"二十", 20},
        {"百五", 105},
        {"三百二十一", 321},
        {"千九百八十四", 1984},
        {"二千二", 2002},
        {"万", 10000},
        {"三万四千", 34000},
        {"十万", 100000},
        {"二十万三千", 203000},
        {"一億二千万", 120000000},
        {"億万", 100010000},
        {"〇", 0},
        {"一二", 2},
        {"二〇", 0},
        {"十十", 20},
        {"〇十", 10},
        {"百百", 200},
        {"万万", 20000},
        {"千万", 10000000},
        {"12", 12},
        {"007", 7},
        {"0", 0},
        {"九千九百九十九億九千九百九十九万九千九百九十九", 999999999999LL}};
    for (const auto& [numeral, value] : cases) {
        const auto got = kanji_to_int(u(numeral));
        // Leaves the test before an empty optional is dereferenced.
        ASSERT_TRUE(got.has_value()) << numeral;
        EXPECT_EQ(*got, value) << numeral;
    }
}

// A numeral is either all ASCII digits or all kanji from the known set; a mixture, a sign, a space
// or a formal numeral such as 壱 has no value. Full-width digits fail here because this function
// does not normalise; find_chapter_matches does that first, which is why 第１２章 is still read as 12.
TEST(KanjiToInt, UnreadableHasNoValue) {
    for (const char* s : {"", "1二", "二1", "零", "壱", "拾", "萬", "○", "１２", "十a", " 十", "-3", "٣"})
        EXPECT_FALSE(kanji_to_int(u(s)).has_value()) << s;
}

// Numbers wider than 64 bits have no value rather than wrapping round to a small or negative one.
TEST(KanjiToInt, RangeEndsAtInt64Max) {
    constexpr ChapterNumber max = std::numeric_limits<ChapterNumber>::max();
    EXPECT_EQ(kanji_to_int(u("9223372036854775807")), max);
    // Leading zeros do not count towards the range, so the length of the string alone cannot
    // decide whether a number is too large.
    EXPECT_EQ(kanji_to_int(u("0000000000000000000000009223372036854775807")), max);
    EXPECT_FALSE(kanji_to_int(u("9223372036854775808")).has_value());
    EXPECT_FALSE(kanji_to_int(u("18446744073709551626")).has_value());  // 2^64 + 10 would wrap to 10
    EXPECT_FALSE(kanji_to_int(QString(400, QLatin1Char('9'))).has_value());
    // A chain of 億 grows by 10^8 each; a thousand of them is read exactly.
    EXPECT_EQ(kanji_to_int(QString(1000, QChar(u'億'))), 100000000000LL);
}

// Normalising can change the length: the five characters of ｶﾞｲﾄﾞ become three. Positions in the
// raw text and in the normalised text therefore cannot be mixed, which matters when a match is
// traced back to its word. Upper and lower case stay as they are.
TEST(NormalizeText, Nfkc) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"１２", "12"}, {"第　三章", "第 三章"}, {"ｶﾞｲﾄﾞ", "ガイド"}, {"①", "1"}, {"十二", "十二"}, {"ＡＢｃ", "ABc"}};
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_text(u(in)), u(out)) << in;
}

TEST(FindChapterMatches, DefaultPatternTable) {
    constexpr ChapterNumber max = std::numeric_limits<ChapterNumber>::max();
    // White space around the number is optional. In 第第五章 the match starts at the second 第. 第1二章
    // mixes the two kinds of numeral and is no marker, while 第二〇章 is one and gets 0 by the digit
    // rule of kanji_to_int.
    const std::vector<std::pair<const char*, Numbers>> cases = {
        {"第十二章", {12}},
        {"第 12 章", {12}},
        {"第１２章", {12}},
        {"第　十二　章", {12}},
        {"第三章第四章", {3, 4}},
        {"第第五章", {5}},
        {"第1二章", {}},
        {"第章", {}},
        {"第三", {}},
        {"第〇章", {0}},
        {"第二〇章", {0}},
        {"第三万四千章", {34000}},
        {"それでは第①章を", {1}},
        {"第\t\n3\u2003章", {3}},    // tab, line feed, em space
        {"第\u00853\u2028章", {3}},  // NEL and line separator are white space too
        {"第\u200B3章", {}},         // zero-width space is not
        {"第\u0663章", {}},          // Arabic-Indic digit: not an ASCII digit
        {"前置き第七章本文第八章", {7, 8}},
        {"第007章", {7}},
        {"第9223372036854775807章", {max}},
        // Too large for a chapter number: not a marker; the scan goes on behind it.
        {"第99999999999999999999章第2章", {2}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(find_chapter_matches(u(text)), expected) << text;
}

// The built-in pattern and the one built from the default template must be the same text, or
// results would differ between leaving the template out and typing the default.
TEST(BuildChapterPattern, DefaultTemplateIsDefaultPattern) {
    const ChapterPattern built = build_chapter_pattern(DEFAULT_CHAPTER_TEMPLATE);
    EXPECT_EQ(DEFAULT_CHAPTER_TEMPLATE, u("第N章"));
    EXPECT_EQ(built.regex.pattern(), CHAPTER_RE);
    EXPECT_EQ(DEFAULT_PATTERN.regex.pattern(), CHAPTER_RE);
    EXPECT_TRUE(built.has_number);
    EXPECT_TRUE(DEFAULT_PATTERN.has_number);
    EXPECT_TRUE(built.regex.isValid());
}

TEST(BuildChapterPattern, TemplateTable) {
    struct Case {
        const char* chapter_template;
        const char* text;
        // False for a fixed phrase. Its matches carry no number, so each one appears as nullopt in
        // the expected list.
        bool has_number;
        Numbers expected;
    };
    // The first N stands for the number and everything else, a second N included, is taken
    // literally. Spaces typed in the template must be in the text, while the number may have extra
    // ones around it. For 第N1 and 第21 the number first takes 21, finds no 1 after it and falls
    // back to 2.
    const std::vector<Case> cases = {
        {"第N回", "第3回と第 十 回", true, {3, 10}},
        {"N章", "3章と十章", true, {3, 10}},
        {"第N", "第3と第四", true, {3, 4}},
        {"(N)", "(3)", true, {3}},
        {"(N)", "3", true, {}},
        {"第N章 ", "第三章 は", true, {3}},
        {"第N章 ", "第三章は", true, {}},
        {"第NN章", "第3N章", true, {3}},
        {"第NN章", "第3章", true, {}},
        {"第 N 章", "第 3 章", true, {3}},
        {"第 N 章", "第3章", true, {}},
        {"Chapter N", "Chapter 3", true, {3}},
        {"Chapter N", "chapter 3", true, {}},  // case matters
        {"Chapter N", "Chapter3", true, {}},   // the typed space must be there
        {".*N[a]", ".*5[a]", true, {5}},       // pattern syntax stands literally
        {".*N[a]", "xx5a", true, {}},
        {"\\QN\\E", "\\Q3\\E", true, {3}},
        {"$N^|", "$7^|", true, {7}},
        {"\\N\\", "\\8\\", true, {8}},
        {"[第]N", "[第]3", true, {3}},
        {"[第]N", "第3", true, {}},
        {"#N{2}", "#4{2}", true, {4}},
        {"𠮷N", "𠮷3", true, {3}},
        {"第N1", "第21", true, {2}},  // the number gives back a digit to the literal suffix
        {"次の章", "次の章、そして次の章", false, {std::nullopt, std::nullopt}},
        {"次の章", "次の", false, {}},
        {"第Ｎ章", "第Ｎ章", false, {}},  // the text is normalised, the template is not
        {"第n章", "第n章", false, {std::nullopt}},
        {"a.c", "abc", false, {}},
        {"a.c", "a.c", false, {std::nullopt}},
    };
    for (const Case& c : cases) {
        const ChapterPattern p = build_chapter_pattern(u(c.chapter_template));
        // An invalid expression matches nothing, which would let the rows that expect no match
        // pass for the wrong reason.
        EXPECT_TRUE(p.regex.isValid()) << c.chapter_template;
        EXPECT_EQ(p.has_number, c.has_number) << c.chapter_template;
        EXPECT_EQ(find_chapter_matches(u(c.text), p), c.expected) << c.chapter_template << " / " << c.text;
    }
}

// The words around the first N, read once with the pattern; a second N is part of the suffix.
TEST(ChapterTemplateParts, TemplateTable) {
    // Prefix and suffix keep the spaces typed around N, so "第 N 章 " splits into "第 " and " 章 ".
    // Without an N both are empty and the whole phrase is found just in text.
    struct Case {
        const char* text;
        const char* prefix;
        const char* suffix;
        bool has_number;
    };
    const std::vector<Case> cases = {
        {"第N章", "第", "章", true},   {"N章", "", "章", true},           {"第N", "第", "", true},
        {"第NN章", "第", "N章", true}, {"第 N 章 ", "第 ", " 章 ", true}, {"次の章", "", "", false},
        {"第n章", "", "", false},
    };
    for (const Case& c : cases) {
        const ChapterTemplate t = ChapterTemplate::from_text(u(c.text));
        EXPECT_EQ(t.text, u(c.text));
        EXPECT_EQ(t.prefix, u(c.prefix)) << c.text;
        EXPECT_EQ(t.suffix, u(c.suffix)) << c.text;
        EXPECT_EQ(t.has_number(), c.has_number) << c.text;
        // The template object must carry the same pattern that build_chapter_pattern gives, so
        // that both ways in find the same markers.
        EXPECT_EQ(t.pattern.regex.pattern(), build_chapter_pattern(u(c.text)).regex.pattern()) << c.text;
    }
    EXPECT_EQ(default_chapter_template().text, DEFAULT_CHAPTER_TEMPLATE);
    EXPECT_EQ(default_chapter_template().pattern.regex.pattern(), DEFAULT_PATTERN.regex.pattern());
}

// White space at either end is ignored for the refusal, so "  N  " is as bad as a bare N. In other
// templates it is kept and has to be matched.
TEST(BuildChapterPattern, RefusedTemplates) {
    const std::vector<std::pair<QString, QString>> cases = {
        {QString(), EMPTY_MESSAGE},       {u("　"), EMPTY_MESSAGE},     {u(" \t "), EMPTY_MESSAGE},
        {u("N"), LONE_N_MESSAGE},         {u("  N  "), LONE_N_MESSAGE}, {u("　N"), LONE_N_MESSAGE},
        {u("N\u3000\t"), LONE_N_MESSAGE},
    };
    for (const auto& [tmpl, message] : cases) {
        // Written as try and catch because the message is compared as well as the exception type.
        // The failure line is reached only if the template was accepted.
        try {
            build_chapter_pattern(tmpl);
            ADD_FAILURE() << "accepted: " << tmpl.toStdString();
        } catch (const OperationFailure& e) {
            EXPECT_EQ(e.message(), message) << tmpl.toStdString();
        }
    }
    // Only the capital Latin N is a placeholder; these are accepted as fixed phrases.
    EXPECT_FALSE(build_chapter_pattern(u("n")).has_number);
    EXPECT_FALSE(build_chapter_pattern(u("Ｎ")).has_number);
}

// Each word lasts 0.2 s, which fixes the silences between words: one starting at 10.3 ends at
// 10.5, so a next word at 11.0 follows after 0.5 s.
std::vector<TranscriptWord> words_of(const std::vector<std::pair<const char*, double>>& list) {
    std::vector<TranscriptWord> words;
    words.reserve(list.size());
    for (const auto& [text, start] : list) words.push_back({start, start + 0.2, u(text)});
    return words;
}

TEST(MatchTimeFromWords, WordHoldingTheFirstCharacterGivesTheTime) {
    // The rows hold pointers to this pattern, so it has to be declared before the table and
    // outlive it.
    const ChapterPattern fixed = build_chapter_pattern(u("次の章"));
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, double>> words;
        const ChapterPattern* pattern;
        std::vector<WordMatch> expected;
    };
    // The words are joined without separators, and a match gets the start of the word that holds
    // its first character. ㍻㍻ becomes four characters, so 第 is at offset 4 and belongs to the word
    // at 2.0; counted in raw lengths, offset 4 would fall in 三章 and give 3.0. An empty word covers
    // no character, so it cannot be chosen even where its offset equals the match's.
    const std::vector<Case> cases = {
        {"split over three words", {{"第", 601.2}, {"三", 601.5}, {"章", 601.8}}, &DEFAULT_PATTERN, {{601.2, 3}}},
        {"first word holds more", {{"は第", 10.0}, {"五章", 10.4}}, &DEFAULT_PATTERN, {{10.0, 5}}},
        {"empty word never chosen", {{"今日は", 1.0}, {"", 2.0}, {"第三章", 3.0}}, &DEFAULT_PATTERN, {{3.0, 3}}},
        // ㍻ becomes 平成: offsets count the normalised text, so 第 is the third word.
        {"normalisation lengthens", {{"㍻㍻", 0.5}, {"第", 2.0}, {"三章", 3.0}}, &DEFAULT_PATTERN, {{2.0, 3}}},
        // 𠮷 takes two UTF-16 code units; offsets and match positions agree on that unit.
        {"surrogate pairs", {{"𠮷𠮷", 0.5}, {"第", 1.0}, {"3章", 1.5}}, &DEFAULT_PATTERN, {{1.0, 3}}},
        {"full-width digits in words",
         {{"第", 4.0}, {"１", 4.2}, {"２", 4.3}, {"章", 4.5}},
         &DEFAULT_PATTERN,
         {{4.0, 12}}},
        {"two markers",
         {{"第一章", 1.0}, {"のあと", 2.0}, {"第", 9.0}, {"二章", 9.5}},
         &DEFAULT_PATTERN,
         {{1.0, 1}, {9.0, 2}}},
        {"space only where a word holds it",
         {{"第", 1.0}, {" ", 1.1}, {"三", 1.2}, {"章", 1.3}},
         &DEFAULT_PATTERN,
         {{1.0, 3}}},
        {"out of range number skipped",
         {{"第99999999999999999999章", 1.0}, {"第四章", 2.0}},
         &DEFAULT_PATTERN,
         {{2.0, 4}}},
        {"fixed phrase", {{"では", 1.0}, {"次の", 2.0}, {"章", 2.5}}, &fixed, {{2.0, std::nullopt}}},
        {"no words", {}, &DEFAULT_PATTERN, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(match_time_from_words(words_of(c.words), *c.pattern), c.expected) << c.name;
}

// Without words, each marker found in the text gets the segment's start as its time.
TranscriptSegment text_segment(double start, const char* text) { return {start, start + 5.0, u(text), {}}; }

// Text and words are given separately, so a test can make them disagree and show which of them is
// searched.
TranscriptSegment word_segment(double start, const char* text, const std::vector<std::pair<const char*, double>>& w) {
    return {start, start + 5.0, u(text), words_of(w)};
}

TEST(DetectChapterBoundaries, WordsPreferredToSegmentText) {
    const std::vector<TranscriptSegment> transcript = {
        // The segment starts long before the marker, and its own text is not searched when words exist.
        word_segment(590.0, "前置き第三章第九章", {{"前置き", 590.0}, {"第", 601.2}, {"三", 601.5}, {"章", 601.8}}),
        text_segment(700.0, "第四章と第五章"),
    };
    // 第九章 stands just in the first segment's text and must not appear. The second segment has no
    // words, so both of its markers share the time 700.0 and keep the order in which they stand in
    // the text.
    const std::vector<ChapterMarker> expected = {{601.2, 3}, {700.0, 4}, {700.0, 5}};
    EXPECT_EQ(detect_chapter_boundaries(transcript), expected);
}

// Each segment is searched by itself. 第 at the end of one and 三章 at the start of the next are not
// joined, with or without word times.
TEST(DetectChapterBoundaries, MarkerSplitAcrossSegmentsIsNotFound) {
    EXPECT_TRUE(detect_chapter_boundaries({word_segment(0.0, "それでは第", {{"それでは", 0.0}, {"第", 1.0}}),
                                           word_segment(2.0, "三章", {{"三章", 2.0}})})
                    .empty());
    EXPECT_TRUE(detect_chapter_boundaries({text_segment(0.0, "それでは第"), text_segment(2.0, "三章")}).empty());
    EXPECT_TRUE(detect_chapter_boundaries({}).empty());
}

TEST(DetectChapterBoundaries, DeduplicationTable) {
    const ChapterPattern fixed = build_chapter_pattern(u("次の章"));
    struct Case {
        const char* name;
        std::vector<std::pair<double, int>> detections;  // one segment each; number 0 = the fixed phrase
        const ChapterPattern* pattern;
        std::vector<ChapterMarker> expected;
    };
    // The 30 seconds count from the last marker kept, not from the last one heard. At 0, 20, 40
    // and 60 the second is dropped, 40 is kept because it is 40 s after 0, and 60 is dropped
    // because it is 20 s after 40. A different number in between ends the run, so 1, 2, 1 within
    // 20 s all stay. Fixed phrases are numbered after the dropping, so the one at 50 becomes 2 and
    // not 3.
    const std::vector<Case> cases = {
        {"repeats keep one every 30 s", {{0, 1}, {20, 1}, {40, 1}, {60, 1}}, &DEFAULT_PATTERN, {{0, 1}, {40, 1}}},
        {"29.9 s apart is close", {{100, 3}, {129.9, 3}}, &DEFAULT_PATTERN, {{100, 3}}},
        {"30 s apart is not", {{100, 3}, {130, 3}}, &DEFAULT_PATTERN, {{100, 3}, {130, 3}}},
        {"other numbers retained", {{0, 1}, {10, 2}, {20, 1}}, &DEFAULT_PATTERN, {{0, 1}, {10, 2}, {20, 1}}},
        {"sorted by time", {{500, 2}, {10, 1}}, &DEFAULT_PATTERN, {{10, 1}, {500, 2}}},
        {"fixed phrase numbered in time order", {{0, 0}, {20, 0}, {50, 0}, {70, 0}}, &fixed, {{0, 1}, {50, 2}}},
    };
    for (const Case& c : cases) {
        std::vector<TranscriptSegment> transcript;
        for (const auto& [time, number] : c.detections) {
            // These segments carry no words, so the rule that prefers a heading said on its own
            // has nothing to go by and the first of a run stays.
            const QString text = number == 0 ? u("次の章です") : u("第%1章です").arg(number);
            transcript.push_back({time, time + 3.0, text, {}});
        }
        EXPECT_EQ(detect_chapter_boundaries(transcript, *c.pattern), c.expected) << c.name;
    }
}

// A chapter named in mid-sentence, or a similar word heard as a marker, shortly before the heading
// with the same number: the heading said on its own after a pause is kept, and the repeat window goes
// on from it. Without word times, or without a heading said on its own, the first is kept.
TEST(DetectChapterBoundaries, AMentionGivesWayToTheSameHeadingSaidOnItsOwn) {
    // Each segment's words are 0.2 s long; a segment's first word follows the one before after the
    // silence between them.
    struct Case {
        const char* name;
        std::vector<TranscriptSegment> segments;
        std::vector<ChapterMarker> expected;
    };
    // A later repeat takes over when it stands alone after a long enough pause and the earlier one
    // ran on into other speech; half a second of silence is too short. When the heading at 20
    // replaces the mention at 10.3, the window moves with it: 45 is 25 s later and dropped, though
    // it is 34.7 s after the mention, and 51 is 31 s later and kept. A marker with another number
    // between the two prevents the exchange.
    const std::vector<Case> cases = {
        {"mention without a pause, then the heading",
         {word_segment(10.0, "この物語の第三章である", {{"この物語の", 10.0}, {"第三章", 10.6}, {"である", 11.0}}),
          word_segment(17.0, "第三章。", {{"第三章。", 17.0}})},
         {{17.0, 3}}},
        {"mention run on by a particle after a pause, then the heading",
         {word_segment(10.0, "第三章で述べたように", {{"第三章", 10.0}, {"で述べたように", 10.3}}),
          word_segment(25.0, "第三章。", {{"第三章。", 25.0}})},
         {{25.0, 3}}},
        {"other speech before the marker in its word",
         {word_segment(10.0, "は第三章", {{"は第三章", 10.0}}), word_segment(20.0, "第三章", {{"第三章", 20.0}})},
         {{20.0, 3}}},
        {"the heading first, the mention after it",
         {word_segment(10.0, "第三章。", {{"第三章。", 10.0}}),
          word_segment(14.0, "第三章で述べたように", {{"第三章", 14.0}, {"で述べたように", 14.3}})},
         {{10.0, 3}}},
        {"both said on their own",
         {word_segment(10.0, "第三章。", {{"第三章。", 10.0}}), word_segment(20.0, "第三章。", {{"第三章。", 20.0}})},
         {{10.0, 3}}},
        {"the second marker only 0.5 s after speech",
         {word_segment(10.0, "その第三章", {{"その", 10.0}, {"第三章", 10.3}}),
          word_segment(11.0, "第三章", {{"第三章", 11.0}})},
         {{10.3, 3}}},
        {"no word times", {text_segment(10.0, "その第三章の話"), text_segment(20.0, "第三章")}, {{10.0, 3}}},
        {"the window goes on from the heading",
         {word_segment(10.0, "その第三章の話", {{"その", 10.0}, {"第三章", 10.3}, {"の話", 10.7}}),
          word_segment(20.0, "第三章", {{"第三章", 20.0}}), word_segment(45.0, "第三章", {{"第三章", 45.0}}),
          word_segment(51.0, "第三章", {{"第三章", 51.0}})},
         {{20.0, 3}, {51.0, 3}}},
        {"another number between them",
         {word_segment(10.0, "その第三章の話", {{"その", 10.0}, {"第三章", 10.3}, {"の話", 10.7}}),
          word_segment(15.0, "第二章", {{"第二章", 15.0}}), word_segment(20.0, "第三章", {{"第三章", 20.0}})},
         {{10.3, 3}, {15.0, 2}, {20.0, 3}}},
    };
    for (const Case& c : cases) EXPECT_EQ(detect_chapter_boundaries(c.segments), c.expected) << c.name;
    // A fixed phrase keeps the first: said again within the window, it may open a short chapter.
    const ChapterPattern fixed = build_chapter_pattern(u("次の章"));
    EXPECT_EQ(detect_chapter_boundaries({word_segment(10.0, "その次の章で", {{"その", 10.0}, {"次の章で", 10.3}}),
                                         word_segment(20.0, "次の章", {{"次の章", 20.0}})},
                                        fixed),
              (std::vector<ChapterMarker>{{10.3, 1}}));
}

TEST(DetectChapterBoundaries, SameTimeKeepsOrderOfFinding) {
    // Two different numbers at one time, in the order spoken; a third at the same time repeats the first.
    const std::vector<ChapterMarker> expected = {{100.0, 2}, {100.0, 1}};
    // The markers are found as 2, 1, 1, all at 100 s. Sorting by time must keep that order, or 1
    // could come before 2; the last one then repeats its neighbour at a distance of 0 s and is
    // dropped.
    EXPECT_EQ(detect_chapter_boundaries({text_segment(100.0, "第二章第一章"), text_segment(100.0, "第一章")}),
              expected);
}

TEST(BuildSegments, RangesAndWarningsTable) {
    struct Case {
        const char* name;
        std::vector<ChapterMarker> markers;
        double duration;
        std::vector<ChapterSegment> ranges;
        QStringList warnings;
    };
    // Each range runs to the next marker. The first starts at 0 even if its marker comes later, so
    // an introduction is not lost, and the last ends at the duration, even when that lies before
    // its start. Gaps are judged on the distinct numbers in ascending order, not on neighbouring
    // markers: 5, 2, 5, 3, 2, 4 jumps from 2 to 5, yet 2 to 5 are all there and just the
    // duplicates are reported. Numbers missing before the smallest one are no gap.
    const std::vector<Case> cases = {
        {"gap between 2 and 4",
         {{300, 1}, {900, 2}, {1500, 4}},
         2000,
         {{0, 900, 1}, {900, 1500, 2}, {1500, 2000, 4}},
         {gap_warning(2, 4)}},
        {"decreasing numbers kept as detected", {{50, 3}, {400, 2}}, 1000, {{0, 400, 3}, {400, 1000, 2}}, {}},
        {"two gaps",
         {{0, 1}, {10, 2}, {20, 5}, {30, 9}},
         40,
         {{0, 10, 1}, {10, 20, 2}, {20, 30, 5}, {30, 40, 9}},
         {gap_warning(2, 5), gap_warning(5, 9)}},
        {"not starting at 1 is no gap", {{0, 3}, {10, 4}}, 20, {{0, 10, 3}, {10, 20, 4}}, {}},
        {"duplicate", {{0, 1}, {10, 2}, {20, 1}}, 30, {{0, 10, 1}, {10, 20, 2}, {20, 30, 1}}, {dupes_warning("[1]")}},
        {"several duplicates ascending",
         {{0, 5}, {1, 2}, {2, 5}, {3, 3}, {4, 2}, {5, 4}},
         6,
         {{0, 1, 5}, {1, 2, 2}, {2, 3, 5}, {3, 4, 3}, {4, 5, 2}, {5, 6, 4}},
         {dupes_warning("[2, 5]")}},
        {"duplicates before gaps",
         {{0, 1}, {10, 1}, {20, 3}},
         30,
         {{0, 10, 1}, {10, 20, 1}, {20, 30, 3}},
         {dupes_warning("[1]"), gap_warning(1, 3)}},
        {"zero-length middle range",
         {{100, 1}, {100, 2}, {100, 3}},
         500,
         {{0, 100, 1}, {100, 100, 2}, {100, 500, 3}},
         {}},
        {"no times clamped", {{10, 1}, {900, 2}}, 600, {{0, 900, 1}, {900, 600, 2}}, {}},
        {"huge numbers",
         {{0, 1}, {10, 9223372036854775807LL}},
         20,
         {{0, 10, 1}, {10, 20, 9223372036854775807LL}},
         {u("章番号に欠番があります: 1と9223372036854775807の間。聞き取れなかった可能性があります。"
            "該当区間の音声を確認してください。")}},
    };
    for (const Case& c : cases) {
        const ChapterSegments got = build_segments(c.markers, c.duration);
        EXPECT_EQ(got.segments, c.ranges) << c.name;
        EXPECT_EQ(got.warnings, c.warnings) << c.name;
        // Duplicates and gaps give warnings but do not ask for a review; that is kept for a
        // recording without markers.
        EXPECT_FALSE(got.needs_review) << c.name;
    }
}

// With no marker the result is still usable: one range from 0 to the duration, numbered 1, with
// the warning and the review flag set.
TEST(BuildSegments, NoMarkerGivesWholeRecordingForReview) {
    const ChapterSegments got = build_segments({}, 3725.5);
    const std::vector<ChapterSegment> whole = {{0.0, 3725.5, 1}};
    EXPECT_EQ(got.segments, whole);
    EXPECT_EQ(got.warnings, QStringList{NO_MARKER_WARNING});
    EXPECT_TRUE(got.needs_review);
}

TEST(BuildSegments, FromTranscriptEndToEnd) {
    const std::vector<TranscriptSegment> transcript = {
        text_segment(0.0, "はじめに。"),
        word_segment(12.0, "第一章 春", {{"第", 12.5}, {"一", 12.8}, {"章", 13.0}, {" 春", 13.3}}),
        word_segment(15.0, "第一章", {{"第一章", 15.0}}),  // repeated at once: dropped
        word_segment(400.0, "それでは第三章", {{"それでは", 400.0}, {"第三", 401.0}, {"章", 401.4}}),
    };
    // The second 第一章 comes 2.5 s after the first, and if both stayed there would be an extra range
    // and a duplicate warning. Chapter 1 starts at 0 and so includes the words before it. Chapter
    // 3 starts at 401.0, the time of the word 第三, and not at the segment's start of 400.0.
    const ChapterSegments got = build_segments(detect_chapter_boundaries(transcript), 900.0);
    const std::vector<ChapterSegment> expected = {{0.0, 401.0, 1}, {401.0, 900.0, 3}};
    EXPECT_EQ(got.segments, expected);
    EXPECT_EQ(got.warnings, QStringList{gap_warning(1, 3)});
}

}  // namespace
