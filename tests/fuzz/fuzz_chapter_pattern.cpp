// Fuzz target: a chapter template becomes a search pattern. Input: the template, optionally
// followed by a line feed and a text to search.
#include <QString>
#include <cstdint>

#include "core/chapters/chapter_detect.h"
#include "core/errors.h"
#include "fuzz_support.h"

using namespace hakowake;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString input = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const qsizetype line_end = input.indexOf(QLatin1Char('\n'));
    const QString chapter_template = line_end < 0 ? input : input.left(line_end);
    const QString text = line_end < 0 ? QString() : input.mid(line_end + 1);
    ChapterPattern pattern;
    try {
        pattern = build_chapter_pattern(chapter_template);
    } catch (const OperationFailure&) {
        return 0;
    }
    FUZZ_CHECK(pattern.regex.isValid());
    find_chapter_matches(text, pattern);

    // Every character of the template stands for itself: the template spoken with a number in the
    // place of N is found, with that number. (The recognised text is compared in NFKC; a template
    // that NFKC would change is outside this promise.)
    const qsizetype n = chapter_template.indexOf(QLatin1Char('N'));
    QString spoken = chapter_template;
    if (n >= 0) spoken.replace(n, 1, QStringLiteral("7"));
    if (normalize_text(chapter_template) != chapter_template || normalize_text(spoken) != spoken) return 0;
    const auto found = find_chapter_matches(spoken, pattern);
    FUZZ_CHECK(!found.empty());
    if (pattern.has_number) FUZZ_CHECK(found.front() == 7);
    return 0;
}
