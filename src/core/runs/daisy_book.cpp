/*
 * Builds a DAISY 2.02 talking book from one recording: an MP3 and a SMIL file per heading, and an
 * ncc.html that links to them. Headings too short to play are merged first, then the MP3s are
 * encoded as parallel tasks and measured. The text files come after that, because their clip times
 * and totals rest on the measured lengths. Everything is built in a temporary folder that takes
 * the final name at the end, so a failure while building leaves an earlier book untouched.
 */
#include "core/runs/daisy_book.h"

#include <QDate>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QUuid>
#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>

#include "core/audio/audio_io.h"
#include "core/errors.h"
#include "core/failure_text.h"
#include "core/fs_util.h"
#include "core/task_pool.h"

namespace hakowake {

const QString DAISY_DIR_NAME = QStringLiteral("DAISY版");

// The identifier holds a fresh UUID, so two books made from the same recording do not share one.
DaisyBookInfo new_daisy_book_info(const QString& title) {
    return {title, QStringLiteral("hakowake-") + QUuid::createUuid().toString(QUuid::WithoutBraces),
            QDate::currentDate().toString(Qt::ISODate), QString()};
}

// Stretches below the minimum join the heading after them. If A is 0 to 100, B is 100 to 100.5 and
// too short, and C is 100.5 to 200, the result is A and a C from 100 to 200; B's text is dropped
// but its sound is kept.
std::vector<DaisyHeading> playable_headings(const std::vector<DaisyHeading>& headings) {
    std::vector<DaisyHeading> kept;
    // Negative means that nothing waits; zero would not do, since a stretch may start at 0.
    double carried_start = -1.0;  // the start of short stretches waiting for the next heading
    for (const DaisyHeading& h : headings) {
        DaisyHeading heading = h;
        if (carried_start >= 0.0) {
            // The heading's own start becomes a phrase, so a listener can still step to where it
            // really begins. This has to happen before the start is moved back.
            heading.phrases.insert(heading.phrases.begin(), heading.start);
            heading.start = carried_start;
        }
        if (heading.end - heading.start < DAISY_MIN_CLIP_SECONDS) {
            // Taken after the merge above, so a run of several short stretches keeps the start of
            // the first and is tested by its joined length.
            carried_start = heading.start;
            continue;
        }
        carried_start = -1.0;
        kept.push_back(heading);
    }
    // Short stretches at the very end have no heading after them, so the last kept heading is
    // extended over them.
    if (carried_start >= 0.0) {
        if (kept.empty()) {
            // Nothing long enough at all: one heading over everything there is.
            if (!headings.empty())
                kept.push_back({headings.front().text, headings.front().start, headings.back().end, {}});
        } else {
            kept.back().end = headings.back().end;
        }
    }
    return kept;
}

// A megabyte is 1024 × 1024 bytes here: 1572864 bytes give 約1.5MB.
QString book_size_text(qint64 bytes) {
    return QStringLiteral("約%1MB").arg(static_cast<double>(bytes) / (1024.0 * 1024.0), 0, 'f', 1);
}

namespace detail {

QString xml_escaped(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        const char16_t u = c.unicode();
        // A complete surrogate pair is copied whole before the test below, which looks at single
        // units and would turn both halves into replacement characters.
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            out += c;
            out += text[++i];
            continue;
        }
        switch (u) {
            case u'&':
                out += QStringLiteral("&amp;");
                continue;
            case u'<':
                out += QStringLiteral("&lt;");
                continue;
            case u'>':
                out += QStringLiteral("&gt;");
                continue;
            case u'"':
                out += QStringLiteral("&quot;");
                continue;
            case u'\'':
                out += QStringLiteral("&#39;");
                continue;
            default:
                break;
        }
        // XML 1.0 has no way to hold most control characters, not even escaped, and one of them
        // would make a parser reject the whole file. Half a surrogate pair is replaced as well.
        const bool allowed =
            u == u'\t' || u == u'\n' || u == u'\r' || (u >= 0x20 && !c.isSurrogate() && u != 0xFFFE && u != 0xFFFF);
        out += allowed ? c : QChar(QChar::ReplacementCharacter);
    }
    return out;
}

// Turns phrase times in the recording into offsets in the heading's own MP3, whose measured length
// is `seconds`. The first clip starts at 0 even when there are no phrases.
std::vector<double> clip_starts(const DaisyHeading& heading, double seconds) {
    std::vector<double> starts{0.0};
    std::vector<double> phrases = heading.phrases;
    // Each phrase is compared with the last one kept, so the order matters; the caller's heading
    // stays as it was.
    std::sort(phrases.begin(), phrases.end());
    for (const double phrase : phrases) {
        const double at = phrase - heading.start;
        // Keeps clips from getting too short at either side. If the minimum were 1 second, a
        // heading at 100 with 10 seconds of sound and phrases at 100.5, 104, 104.6 and 109.5 would
        // give the starts 0 and 4.
        if (at >= starts.back() + DAISY_MIN_PHRASE_SECONDS && at <= seconds - DAISY_MIN_PHRASE_SECONDS)
            starts.push_back(at);
    }
    return starts;
}

QString daisy_clock(double seconds) {
    // Rounded before it is split, so 3599.6 becomes 01:00:00 and not 00:59:60.
    const auto whole = static_cast<long long>(std::llround(std::max(0.0, seconds)));
    return QStringLiteral("%1:%2:%3")
        .arg(whole / 3600, 2, 10, QLatin1Char('0'))
        .arg(whole / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(whole % 60, 2, 10, QLatin1Char('0'));
}

namespace {

// Escapes the content itself, so callers pass plain text; escaping it beforehand would double it.
// The name goes in as it is.
QString meta(const QString& name, const QString& content) {
    return QStringLiteral("<meta name=\"%1\" content=\"%2\" />").arg(name, xml_escaped(content));
}

// Seconds as SMIL writes them: "12.345s".
QString smil_seconds(double seconds) { return QString::number(std::max(0.0, seconds), 'f', 3) + QLatin1Char('s'); }

// These two ids tie the files together: ncc.html links to the text id in a SMIL file, whose text
// element points back to the heading id in ncc.html. Both must come from the same section index.
QString heading_id(std::size_t index) { return QStringLiteral("h%1").arg(index + 1); }
QString text_id(std::size_t index) { return QStringLiteral("t%1").arg(index + 1); }

double total_seconds(const std::vector<DaisySection>& sections) {
    double total = 0.0;
    for (const DaisySection& s : sections) total += s.seconds;
    return total;
}

}  // namespace

QString ncc_html(const DaisyBookInfo& info, const std::vector<DaisySection>& sections) {
    const QString count = QString::number(sections.size());
    const QString zero = QStringLiteral("0");
    // Who wrote and who reads the book is not known from the recording.
    const QString unknown = QStringLiteral("不明");
    QStringList lines{
        QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>"),
        QStringLiteral("<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
                       "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">"),
        QStringLiteral("<html xmlns=\"http://www.w3.org/1999/xhtml\" xml:lang=\"ja\" lang=\"ja\">"),
        QStringLiteral("<head>"),
        QStringLiteral("<meta http-equiv=\"Content-type\" content=\"text/html; charset=utf-8\" />"),
        QStringLiteral("<title>%1</title>").arg(xml_escaped(info.title)),
        meta(QStringLiteral("dc:title"), info.title),
        meta(QStringLiteral("dc:creator"), unknown),
        meta(QStringLiteral("dc:publisher"), unknown),
        meta(QStringLiteral("dc:date"), info.date),
        meta(QStringLiteral("dc:format"), QStringLiteral("Daisy 2.02")),
        meta(QStringLiteral("dc:identifier"), info.identifier),
        meta(QStringLiteral("dc:language"), QStringLiteral("ja")),
        meta(QStringLiteral("ncc:narrator"), unknown),
        meta(QStringLiteral("ncc:charset"), QStringLiteral("utf-8")),
        meta(QStringLiteral("ncc:generator"), info.generator),
        meta(QStringLiteral("ncc:multimediaType"), QStringLiteral("audioNcc")),
        meta(QStringLiteral("ncc:totalTime"), daisy_clock(total_seconds(sections))),
        meta(QStringLiteral("ncc:setInfo"), QStringLiteral("1 of 1")),
        meta(QStringLiteral("ncc:depth"), QStringLiteral("1")),
        meta(QStringLiteral("ncc:tocItems"), count),
        // ncc.html, and a SMIL file and an MP3 per heading.
        meta(QStringLiteral("ncc:files"), QString::number(1 + 2 * sections.size())),
        meta(QStringLiteral("ncc:pageFront"), zero),
        meta(QStringLiteral("ncc:pageNormal"), zero),
        meta(QStringLiteral("ncc:pageSpecial"), zero),
        meta(QStringLiteral("ncc:maxPageNormal"), zero),
        meta(QStringLiteral("ncc:footnotes"), zero),
        meta(QStringLiteral("ncc:sidebars"), zero),
        meta(QStringLiteral("ncc:prodNotes"), zero),
        QStringLiteral("</head>"),
        QStringLiteral("<body>"),
    };
    for (std::size_t i = 0; i < sections.size(); ++i) {
        // The first heading of an NCC is the one that carries the class "title".
        const QString title_class = i == 0 ? QStringLiteral(" class=\"title\"") : QString();
        // All values are filled in by one call, so a "%1" inside a heading's text is not taken for
        // a placeholder.
        lines << QStringLiteral("<h1%1 id=\"%2\"><a href=\"%3#%4\">%5</a></h1>")
                     .arg(title_class, heading_id(i), sections[i].smil_name, text_id(i), xml_escaped(sections[i].text));
    }
    lines << QStringLiteral("</body>") << QStringLiteral("</html>");
    return lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n");
}

// `elapsed` is the playing time of the sections before this one, without its own.
QString smil_text(const DaisyBookInfo& info, const std::vector<DaisySection>& sections, std::size_t index,
                  double elapsed) {
    const DaisySection& s = sections[index];
    QStringList lines{
        QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>"),
        QStringLiteral("<!DOCTYPE smil PUBLIC \"-//W3C//DTD SMIL 1.0//EN\" "
                       "\"http://www.w3.org/TR/REC-smil/SMIL10.dtd\">"),
        QStringLiteral("<smil>"),
        QStringLiteral("<head>"),
        meta(QStringLiteral("dc:format"), QStringLiteral("Daisy 2.02")),
        meta(QStringLiteral("dc:title"), info.title),
        meta(QStringLiteral("dc:identifier"), info.identifier),
        meta(QStringLiteral("ncc:generator"), info.generator),
        meta(QStringLiteral("ncc:totalElapsedTime"), daisy_clock(elapsed)),
        meta(QStringLiteral("ncc:timeInThisSmil"), daisy_clock(s.seconds)),
        QStringLiteral("<layout><region id=\"txtView\" /></layout>"),
        QStringLiteral("</head>"),
        QStringLiteral("<body>"),
        QStringLiteral("<seq dur=\"%1\">").arg(smil_seconds(s.seconds)),
        QStringLiteral("<par endsync=\"last\" id=\"p%1\">").arg(index + 1),
        QStringLiteral("<text src=\"ncc.html#%1\" id=\"%2\" />").arg(heading_id(index), text_id(index)),
        QStringLiteral("<seq id=\"q%1\">").arg(index + 1),
    };
    for (std::size_t k = 0; k < s.clip_starts.size(); ++k) {
        // Each clip ends where the next begins and the last at the end of the file, so no sound is
        // skipped: starts 0, 4 and 7.5 in a file of 10 seconds give 0 to 4, 4 to 7.5 and 7.5 to
        // 10.
        const double end = k + 1 < s.clip_starts.size() ? s.clip_starts[k + 1] : s.seconds;
        lines << QStringLiteral("<audio src=\"%1\" clip-begin=\"npt=%2\" clip-end=\"npt=%3\" id=\"a%4_%5\" />")
                     .arg(s.audio_name, smil_seconds(s.clip_starts[k]), smil_seconds(end))
                     .arg(index + 1)
                     .arg(k + 1);
    }
    lines << QStringList{
        QStringLiteral("</seq>"),  QStringLiteral("</par>"),  QStringLiteral("</seq>"),
        QStringLiteral("</body>"), QStringLiteral("</smil>"),
    };
    return lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n");
}

}  // namespace detail

namespace {

const QString WRITE_FAILURE = QStringLiteral("DAISY版のファイルを書き込めません");

// A failure becomes an OsError, which write_daisy_book catches to put the name of the failed part
// in front.
void write_book_file(const QString& path, const QString& text) {
    if (const std::optional<QString> reason = write_new_file(path, text.toUtf8()))
        throw OsError(system_failure_message(WRITE_FAILURE, QDir::toNativeSeparators(path), *reason));
}

// With -ss before -i, ffmpeg seeks in the input and -t counts from there, so it takes a length and
// not an end: a heading from 30 to 75 passes 30 and 45. The recording's own tags are left out of
// the MP3.
void encode_mp3(const QString& recording, const DaisyHeading& heading, const QString& out_path,
                const CancelEvent* cancel_event) {
    detail::run_ffmpeg(
        {QStringLiteral("-ss"), format_number(heading.start), QStringLiteral("-i"), recording, QStringLiteral("-t"),
         format_number(heading.end - heading.start), QStringLiteral("-vn"), QStringLiteral("-map_metadata"),
         QStringLiteral("-1"), QStringLiteral("-ac"), QStringLiteral("1"), QStringLiteral("-ar"),
         QString::number(DAISY_MP3_SAMPLE_RATE), QStringLiteral("-c:a"), QStringLiteral("libmp3lame"),
         QStringLiteral("-b:a"), QStringLiteral("%1k").arg(DAISY_MP3_BITRATE_KBPS), out_path},
        cancel_event);
}

qint64 folder_bytes(const QString& folder) {
    qint64 bytes = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) bytes += it.nextFileInfo().size();
    return bytes;
}

// Uses the overload that reports through an error code, so a failure arrives as the OsError that
// the swap in write_daisy_book catches to put the earlier book back.
void rename_folder(const QString& from, const QString& to) {
    std::error_code ec;
    std::filesystem::rename(fs_path(from), fs_path(to), ec);
    if (ec)
        throw OsError(system_failure_message(
                          QStringLiteral("DAISY版のフォルダの名前を変えられません"),
                          QDir::toNativeSeparators(from) + QStringLiteral(" → ") + QDir::toNativeSeparators(to), ec),
                      ec.value());
}

// Removes its folder on every way out but release().
class FolderGuard {
public:
    explicit FolderGuard(QString folder) : folder_(std::move(folder)) {}
    // Also runs while an exception passes through. The result of the removal is ignored, so a
    // leftover does not hide the original error.
    ~FolderGuard() {
        if (!folder_.isEmpty()) QDir(folder_).removeRecursively();
    }
    // Not copyable: the first copy to go would remove the folder under the other.
    FolderGuard(const FolderGuard&) = delete;
    FolderGuard& operator=(const FolderGuard&) = delete;
    void release() { folder_.clear(); }

private:
    QString folder_;
};

}  // namespace

DaisyBook write_daisy_book(const QString& recording, const QString& output_dir, const DaisyBookInfo& info,
                           const std::vector<DaisyHeading>& headings, const CancelEvent* cancel_event,
                           const std::function<void(const QString&)>& report) {
    const QString final_dir = QDir(output_dir).filePath(DAISY_DIR_NAME);
    const QString work_dir = temporary_path_for(final_dir, QStringLiteral("daisy_"));
    QDir(work_dir).removeRecursively();  // left by a run that was killed
    // Set up before the folder is made, so even a partly made path is cleaned up.
    FolderGuard guard(work_dir);
    if (!QDir().mkpath(work_dir))
        throw OsError(QStringLiteral("フォルダを作れません: %1").arg(QDir::toNativeSeparators(work_dir)));

    std::vector<detail::DaisySection> sections;
    double elapsed = 0.0;
    // The user learns which part failed: the causes below name the temporary files.
    const QString failed = QStringLiteral("DAISY版を作れませんでした: ");
    try {
        const std::vector<DaisyHeading> playable = playable_headings(headings);
        // At least four digits, so the file names sort in playing order: 12 becomes 0012, and a
        // book of 12345 headings uses five.
        const int width = std::max(4, static_cast<int>(QString::number(playable.size()).size()));
        // Sized before any task runs: each task writes to its own element, so the elements need no
        // lock and must not move.
        sections.resize(playable.size());
        std::vector<std::function<void()>> tasks;
        int encoded = 0;
        std::mutex report_order;  // guards `encoded`; the percentages come out rising
        for (std::size_t i = 0; i < playable.size(); ++i) {
            const QString stem = QString::number(i + 1).rightJustified(width, QLatin1Char('0'));
            // The length and clip starts are placeholders until the task has measured the MP3.
            sections[i] = {playable[i].text, stem + QStringLiteral(".smil"), stem + QStringLiteral(".mp3"), 0.0, {0.0}};
            // The index is captured by value because the loop changes it. The rest is by
            // reference, so the tasks must have ended before this block is left.
            tasks.emplace_back([&, i] {
                const QString mp3 = QDir(work_dir).filePath(sections[i].audio_name);
                encode_mp3(recording, playable[i], mp3, cancel_event);
                sections[i].seconds = get_audio_duration(mp3, cancel_event);
                sections[i].clip_starts = detail::clip_starts(playable[i], sections[i].seconds);
                if (report) {
                    // Held over the callback as well as the count; otherwise a later percentage
                    // could be reported first. With 8 headings, the third to finish reports 37%.
                    const std::lock_guard lock(report_order);
                    report(QStringLiteral("DAISY版を作成中... %1%")
                               .arg(100 * ++encoded / static_cast<int>(playable.size())));
                }
            });
        }
        run_tasks(tasks);
        // Covers a cancellation that did not surface as an exception from a task, before any text
        // file is written.
        if (cancel_event && cancel_event->is_set()) throw ProcessCancelled();

        // In order and on one thread, because each file states the time before it: lengths 60, 90
        // and 30 give 0, 60 and 150, and the final 180 goes into the result.
        for (std::size_t i = 0; i < sections.size(); ++i) {
            write_book_file(QDir(work_dir).filePath(sections[i].smil_name),
                            detail::smil_text(info, sections, i, elapsed));
            elapsed += sections[i].seconds;
        }
        write_book_file(QDir(work_dir).filePath(QStringLiteral("ncc.html")), detail::ncc_html(info, sections));
        if (cancel_event && cancel_event->is_set()) throw ProcessCancelled();
    } catch (const OsError& e) {
        // The message gets the prefix while the system's error code is carried over for the
        // caller.
        throw OsError(failed + e.message(), e.code());
    } catch (const OperationFailure& e) {
        throw OperationFailure(failed + e.message());
    }

    // The size is taken before the swap, while the files are still in the temporary folder; the
    // path is already the final one.
    DaisyBook book{final_dir, folder_bytes(work_dir), static_cast<int>(sections.size()), elapsed};
    // An earlier book steps aside first and goes only once the new one stands in its place.
    const QString old_dir = temporary_path_for(final_dir, QStringLiteral("daisy_old_"));
    // A leftover from an earlier swap would stand in the way of the rename below.
    QDir(old_dir).removeRecursively();
    const bool replacing = QFileInfo::exists(final_dir);
    if (replacing) rename_folder(final_dir, old_dir);
    try {
        rename_folder(work_dir, final_dir);
    } catch (const OsError&) {
        // The earlier book gets its name back and the error goes on to the caller; the guard then
        // removes the new folder.
        if (replacing) rename_folder(old_dir, final_dir);
        throw;
    }
    // The folder now carries its final name, so there is nothing left for the guard to remove.
    guard.release();
    // Comes last, and its result is ignored: the new book is complete, and what remains of the old
    // one is cleared at the next swap.
    if (replacing) QDir(old_dir).removeRecursively();
    return book;
}

}  // namespace hakowake
