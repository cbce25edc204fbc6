/*
 * Takes one prepared recording to chapter files, CD folders, optional cue sheets, an optional
 * DAISY book and a table of contents, all in one output folder. run_core_pipeline drives the
 * stages in order: the transcript gives the chapter ranges, the ranges give one audio file per
 * chapter, and those files are packed onto CDs. The stages share a ChapterRun, whose duration,
 * format and number width have to be filled in before the stages that read them. They hand on a
 * WrittenEdition, where a negative length marks a file still to be measured, so next-CD pointers
 * come before measure_edition, and warnings and contents after it. Failures leave as exceptions,
 * which keeps the unfinished notice in the folder once it has been written.
 */
#include "core/runs/chapter_pipeline.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cmath>
#include <optional>

#include "core/audio/audio_io.h"
#include "core/audio/finishing.h"
#include "core/audio/heading_cut.h"
#include "core/build_config.h"
#include "core/cd_pack.h"
#include "core/chapters/chapter_list.h"
#include "core/chapters/marker_recovery.h"
#include "core/errors.h"
#include "core/fs_util.h"
#include "core/runs/chapter_pipeline_internal.h"
#include "core/runs/cue_sheet.h"
#include "core/runs/daisy_book.h"
#include "core/runs/table_of_contents.h"
#include "core/task_pool.h"

namespace hakowake {

// Both the name under which a run saves its transcript and the name the length-mismatch error
// tells the user to pick.
const QString TRANSCRIPT_FILE_NAME = QStringLiteral("文字起こし.json");
const QString TABLE_OF_CONTENTS_FILE_NAME = QStringLiteral("目次.txt");
const QString UNFINISHED_FILE_NAME = QStringLiteral("未完成.txt");

namespace detail {

// The digit count of the largest number: chapters 1, 2 and 12 give 2, so chapter 3 is later named
// "03" and sorts before "12". An empty list returns early because max_element would give end(),
// which must not be dereferenced.
int zero_pad_width(const std::vector<ChapterNumber>& chapter_numbers) {
    if (chapter_numbers.empty()) return 1;
    return static_cast<int>(QString::number(*std::max_element(chapter_numbers.begin(), chapter_numbers.end())).size());
}

namespace {
// Seconds in a message: one decimal, or three significant digits for a length no recording has
// (a hand-edited transcript may say 1e300), so that the line stays readable.
QString seconds_text(double seconds) {
    return std::abs(seconds) < 1e7 ? QString::number(seconds, 'f', 1) : QString::number(seconds, 'g', 3);
}
}  // namespace

void check_transcript_duration(const Transcript& transcript, double recording_seconds, const QString& source_name) {
    // The tolerance includes exactly one second: 3600.0 against 3601.0 passes, against 3601.2
    // throws. A NaN duration throws too, because its comparison is false.
    if (std::abs(transcript.duration - recording_seconds) <= 1.0) return;
    throw OperationFailure(
        QStringLiteral("文字起こしファイル「%1」の長さ(%2秒)が、録音の長さ(%3秒)と1秒より大きく違います。"
                       "別の録音の文字起こしではありませんか。この録音の出力フォルダにある「%4」を指定してください。")
            .arg(source_name, seconds_text(transcript.duration), seconds_text(recording_seconds),
                 TRANSCRIPT_FILE_NAME));
}

QString in_folder(const QString& folder, const QString& name) { return QDir(folder).filePath(name); }

void make_folder(const QString& folder) {
    // mkpath also creates missing parents and succeeds when the folder already exists, so a rerun
    // into the same output folder is no error.
    if (!QDir().mkpath(folder))
        throw OsError(QStringLiteral("フォルダを作れません: %1").arg(QDir::toNativeSeparators(folder)));
}

// Resolves the name against those already taken and records it at once, so the next call with the
// same set sees it. The set defines where names have to differ: one for the chapter files, a fresh
// one for each CD folder.
QString take_name(const QString& base, QSet<QString>& used) {
    QString name = resolve_filename(base, used);
    used.insert(name);
    return name;
}

// ---- Stage 7: spoken pointers to the next CD ----------------------------------------------------

void add_next_cd_pointers(const ChapterRun& p, WrittenEdition& edition, const QString& line) {
    // A single CD has no next one, so neither the message nor any speech is produced.
    if (edition.cds.size() < 2) return;
    p.frame.check_cancelled();
    p.frame.report(line);
    const int total = static_cast<int>(edition.cds.size());
    for (int k = 1; k < total; ++k) {
        const auto cd = static_cast<std::size_t>(k - 1);
        // The pointer goes onto the last file of every CD but the last: with three CDs, k is 1 and
        // 2. Each of those CDs must hold at least one file, since back() is taken without a check.
        add_next_cd_announcement(edition.cds[cd].back(), k, total, p.in.tmp, p.frame.cancel_event(),
                                 p.frame.reporter());
        // The negative length makes measure_edition measure this file again; a length kept from
        // the cutting stage would leave the pointer out of the contents and the short-track check.
        edition.lengths[cd].back() = -1.0;  // longer now, unless the pointer could not be made
    }
}

namespace {

// ---- Stage 2: recognition (or the saved transcript) -------------------------------------------

Transcript recognise(const ChapterRun& p) {
    const RunFrame& frame = p.frame;
    Transcript transcript;
    if (p.opt.transcript) {
        frame.report(QStringLiteral("保存された文字起こしを使うため、音声の聞き取りを省きます。"));
        transcript = *p.opt.transcript;
        // The saved transcript may come from a run that had marker recovery on, so its recovered
        // markers are taken out when this run has it off.
        if (!p.opt.marker_recovery) drop_recovered_markers(transcript);
        // Checked before anything is written, so a transcript of another recording stops the run
        // without replacing the one saved in the output folder.
        check_transcript_duration(transcript, p.duration, QFileInfo(p.opt.transcript_path).fileName());
    } else {
        frame.report(QStringLiteral("音声を聞き取り中(内容によっては数分〜数十分かかります)..."));
        RecognitionProgress progress(frame.progress_reporter(), frame.context().clock);
        TranscribeOptions markers;
        markers.chapter_template = p.chapter_template;
        markers.marker_recovery = p.opt.marker_recovery;
        // The template and the recovery setting reach only the default recognizer; one supplied in
        // the options is called without them.
        const Recognizer recognize = p.opt.recognizer ? p.opt.recognizer : default_recognizer(markers);
        // std::ref keeps the progress state in this one object instead of a copy inside the
        // callback. It is a local, so the callback must not be used after the call returns.
        transcript = recognize(p.in.whisper_wav, p.opt.model_size, std::ref(progress), frame.cancel_event(),
                               frame.reporter(), p.opt.prioritize_speed);
        // The measured length replaces whatever the recognizer reported, so the saved file passes
        // the duration check when it is used again for this recording.
        transcript.duration = p.duration;
    }
    // Has to come before the write, so that a cancelled recognition is not saved as if it were a
    // full transcript.
    frame.check_cancelled();
    // Kept beside the results, so that another template costs seconds, not a second recognition.
    write_transcript(transcript, in_folder(p.in.output_dir, TRANSCRIPT_FILE_NAME));
    return transcript;
}

// ---- Stage 3: chapter detection -----------------------------------------------------------------

bool heard_speech(const Transcript& transcript) {
    // A segment of nothing but white space does not count as speech, and a transcript without
    // segments gives false.
    return std::any_of(transcript.segments.begin(), transcript.segments.end(),
                       [](const TranscriptSegment& s) { return !s.text.trimmed().isEmpty(); });
}

// Two routes to the ranges. A chapter list is used as it stands and returns early, without the
// marker-order, missing-heading, repeat and no-speech messages; otherwise the template's pattern
// is searched for in the transcript and those messages are added to the ones from build_segments.
ChapterSegments find_chapters(const ChapterRun& p, const Transcript& transcript) {
    if (p.opt.chapter_list) {
        // The person's list decides; only the numbering is still checked.
        p.frame.report(QStringLiteral("章の一覧を使うため、章の区切りを探すのを省きます。"));
        // Windows line ends, as the other texts of the folder: an old editor shows them too.
        write_text_file_atomically(
            in_folder(p.in.output_dir, CHAPTER_LIST_FILE_NAME),
            chapter_list_text(*p.opt.chapter_list, transcript).replace(QLatin1Char('\n'), QStringLiteral("\r\n")));
        // The list's times go through the same build_segments as detected markers, so later stages
        // need not know which route was taken.
        ChapterSegments ranges = build_segments(markers_of(*p.opt.chapter_list), p.duration);
        p.frame.report(QStringLiteral("章の一覧の章: %1章").arg(ranges.segments.size()));
        return ranges;
    }
    p.frame.report(QStringLiteral("章の区切りを探し中..."));
    const std::vector<ChapterMarker> markers =
        detect_chapter_boundaries(transcript.segments, p.chapter_template.pattern);
    ChapterSegments ranges = build_segments(markers, p.duration);
    if (p.opt.marker_recovery)
        ranges.warnings += marker_order_warnings(transcript.segments, p.chapter_template.pattern);
    // Where a heading the numbering misses most likely starts, for a person to listen to: after the
    // warning on that gap.
    if (p.chapter_template.has_number())
        for (const MissingHeadingHint& hint :
             missing_heading_hints(detected_chapters(transcript, p.chapter_template.pattern), transcript)) {
            // The warning is found by building its text again and comparing whole strings, so both
            // places must use numbering_gap_warning.
            const auto at = std::find(ranges.warnings.begin(), ranges.warnings.end(),
                                      numbering_gap_warning(hint.before, hint.after));
            // With warnings A, gap, B the list becomes A, gap, hint, B. When the gap warning is
            // not found the hint goes last; end() itself must not be advanced, hence the two
            // cases.
            ranges.warnings.insert(at == ranges.warnings.end() ? at : at + 1, hint.text);
        }
    // Repeats are reported but make no chapter, so the times are listed for the user to check by
    // ear.
    if (const std::vector<double> repeats = dropped_repeat_times(transcript.segments, p.chapter_template.pattern);
        !repeats.empty()) {
        QStringList times;
        for (const double t : repeats) times << format_duration(t);
        ranges.warnings << QStringLiteral(
                               "「%1」が、前の区切りから%2秒以内に再び聞こえた箇所があります(%3)。"
                               "同じ区切りの言い直しとみなして、新しい章にはしていません。"
                               "短い章が続く録音なら、該当箇所の音声を確認してください。")
                               .arg(p.chapter_template.text, QString::number(DEDUPE_WINDOW_SECONDS),
                                    times.join(QStringLiteral("、")));
    }
    // The first warning is replaced, not added to, which relies on build_segments giving at least
    // one whenever it sets needs_review. The steps above append or insert behind a found warning,
    // so its first warning is still in front here.
    if (ranges.needs_review && !heard_speech(transcript)) {
        // Nothing was said: no template would have helped.
        ranges.warnings.front() = QStringLiteral(
            "話し声が聞き取れませんでした。全体を1ファイルとして保存しました。"
            "録音に話し声が入っているか(無音や音楽だけではないか)をご確認ください。");
    }
    p.frame.report(ranges.needs_review
                       ? QStringLiteral("章の区切りが見つかりませんでした(全体を1章にします)")
                       : QStringLiteral("章の区切りが見つかりました(%1章)").arg(ranges.segments.size()));
    return ranges;
}

// ---- What the finished files add to the recording ------------------------------------------------

// The length of `text` as the announcements speak it; 0 when there is no voice (the files then carry
// no speech either).
double spoken_seconds(const ChapterRun& p, const QString& text, const QString& clip_name) {
    const QString clip = in_folder(p.in.tmp, clip_name);
    try {
        // The length is found by really speaking the text into a temporary file and measuring
        // that, since it depends on the voice in use.
        synthesize_speech(text, clip, p.frame.cancel_event());
        return get_wav_duration(clip);
    } catch (const OperationFailure&) {
        // Only OperationFailure is taken to mean that there is no speech; an exception of another
        // type ends the run.
        return 0.0;
    }
}

// Finds the largest time that any file may gain, so that one allowance fits all of them. The intro
// starts at the plain lead silence and rises to the biggest excess of a finished file over its
// range: a range of 600 s whose file lasts 603.5 s raises it to 3.5 s.
FileAdditions measure_additions(const ChapterRun& p, const std::vector<ChapterFile>& chapters) {
    FileAdditions additions{LEAD_SILENCE_SECONDS, 0.0};
    for (const ChapterFile& c : chapters)
        additions.intro = std::max(additions.intro, c.duration - (c.range.end - c.range.start));
    if (p.opt.announce_chapters && !chapters.empty()) {
        // A continuation's announcement also names its part: measured for the largest number.
        ChapterNumber largest = 0;
        // The largest number stands in for the longest announcement, so one synthesis serves for
        // all chapters.
        for (const ChapterFile& c : chapters) largest = std::max(largest, c.range.chapter_number);
        const double spoken = spoken_seconds(p, p.announcement(largest, 9), QStringLiteral("measure_intro.wav"));
        // Zero means that nothing could be spoken, and then the gap after the announcement is not
        // added either.
        if (spoken > 0.0)
            additions.intro = std::max(additions.intro, LEAD_SILENCE_SECONDS + spoken + TTS_ANNOUNCEMENT_GAP_SECONDS);
    }
    // The number of CDs is not known before packing, and packing needs this length, so two-digit
    // numbers are used for both values.
    additions.pointer = spoken_seconds(p, next_cd_announcement_text(99, 99), QStringLiteral("measure_pointer.wav"));
    return additions;
}

// ---- Stage 4: one file per chapter ----------------------------------------------------------------

std::vector<ChapterFile> cut_chapter_files(const ChapterRun& p, const std::vector<ChapterSegment>& ranges) {
    p.frame.report(QStringLiteral("章ごとに音声を切り分け中..."));
    // Sized once and not grown afterwards, because the tasks below hold references to its
    // elements.
    std::vector<ChapterFile> files(ranges.size());
    QSet<QString> used;
    // Names are settled here in chapter order, before any task starts, so they do not depend on
    // which task finishes first and the set of used names is not shared between tasks.
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const QString base = QString::number(ranges[i].chapter_number).rightJustified(p.width, QLatin1Char('0'));
        files[i].name = take_name(base, used);
        files[i].path = in_folder(p.in.output_dir, files[i].name + p.out_ext);
        files[i].range = ranges[i];
    }
    const ReportCallback report = p.frame.reporter();
    std::vector<std::function<void()>> tasks;
    tasks.reserve(files.size());
    for (ChapterFile& file : files) {
        // Each task writes only to its own element of files, so the results need no lock. The
        // report callback is copied into each task.
        tasks.emplace_back([&p, &file, report] {
            cut_with_lead_silence(p.in.full_wav, p.full_is_wav, p.out_ext, p.in.tmp, file.name, file.range.start,
                                  file.range.end, p.opt.announce_chapters, p.announcement(file.range.chapter_number, 0),
                                  file.path, p.frame.cancel_event(), report);
            // Measured from the written file, since it holds the lead silence and perhaps an
            // announcement besides the range. Packing and the later intro calculations build on
            // this difference.
            file.duration = get_audio_duration(file.path, p.frame.cancel_event());
        });
    }
    // The tasks refer to p and to the local files, so run_tasks must not return while one of them
    // is still running.
    run_tasks(tasks);
    p.frame.check_cancelled();
    return files;
}

// ---- Stages 5 and 6: the standard edition -------------------------------------------------------

// Every file's length as it ends up on the disc, next-CD pointer included: the files not known
// already are measured (for compressed files, one ffmpeg run each).
void measure_edition(const ChapterRun& p, WrittenEdition& edition) {
    for (std::size_t i = 0; i < edition.cds.size(); ++i)
        for (qsizetype j = 0; j < edition.cds[i].size(); ++j) {
            // cds and lengths run in parallel, the same CD and position naming the same file. The
            // reference stores the result in the edition, so a file is measured once.
            double& length = edition.lengths[i][static_cast<std::size_t>(j)];
            if (length < 0.0) length = get_audio_duration(edition.cds[i][j], p.frame.cancel_event());
        }
}

// The file as the warnings name it: its path inside the output folder ("CD2/03_続き.wav").
QString shown_name(const WrittenEdition& edition, std::size_t cd, const QString& file) {
    // cd counts from zero here while the folders count from one. The edition's folder is empty
    // when its CD folders stand directly in the output folder.
    const QString inside = QStringLiteral("CD%1/").arg(cd + 1) + QFileInfo(file).fileName();
    return edition.folder.isEmpty() ? inside : edition.folder + QLatin1Char('/') + inside;
}

// The music run's warning for every finished file shorter than an audio CD allows. The lengths are
// those of the files (lead silence, announcement and pointer included), not of the packed ranges.
QStringList short_track_warnings(const WrittenEdition& edition) {
    QStringList warnings;
    for (std::size_t i = 0; i < edition.cds.size(); ++i)
        for (qsizetype j = 0; j < edition.cds[i].size(); ++j) {
            // Wraps the finished file as a whole piece running from 0 to its length, so the
            // packing's own check can be used on it. The lengths must have been measured by now,
            // or -1 would be taken for a very short track.
            const FilePiece file{shown_name(edition, i, edition.cds[i][j]),
                                 edition.cds[i][j],
                                 0.0,
                                 edition.lengths[i][static_cast<std::size_t>(j)],
                                 0,
                                 true};
            if (const auto warning = short_track_warning(file)) warnings << *warning;
        }
    return warnings;
}

// The music run's line for CD folders not in the audio CD's own form, over both editions.
std::optional<QString> cd_format_warning(const std::vector<const WrittenEdition*>& editions) {
    std::vector<std::pair<QString, QStringList>> folders;
    for (const WrittenEdition* edition : editions)
        for (std::size_t i = 0; i < edition->cds.size(); ++i) {
            const QString cd = QStringLiteral("CD%1").arg(i + 1);
            folders.emplace_back(edition->folder.isEmpty() ? cd : edition->folder + QLatin1Char('/') + cd,
                                 edition->cds[i]);
        }
    // All folders go into one call, so both editions together give at most one warning.
    return cd_audio_format_warning(folders);
}

// Packs the chapter files, then writes each group into its CD folder and records every file's
// start in the recording and, where known, its length. Packing warnings are appended to the
// caller's list.
WrittenEdition write_standard_edition(const ChapterRun& p, const std::vector<ChapterFile>& chapters,
                                      const std::optional<FileAdditions>& additions, QStringList& warnings) {
    p.frame.report(QStringLiteral("CDへの割り振りを計算中..."));
    std::vector<PackItem> items;
    items.reserve(chapters.size());
    for (const ChapterFile& c : chapters) items.push_back({c.name, c.path, c.duration});
    // The chapter files hold their lead silence already; a continuation gets its own, and every CD
    // but the last the pointer.
    const double limit =
        additions ? p.opt.cd_limit_seconds - additions->pointer - additions->intro : p.opt.cd_limit_seconds;
    // With a CD limit of 4700 s, a pointer of 6 s and an intro of 4 s, a CD is packed to 4690 s.
    // Without additions the chapter files together fit on one CD, so the full limit is used.
    Packing<FilePiece> packing = pack_files_for_cd(items, limit, silence_cut_finder(p.frame.cancel_event()));
    // The packing warns of short ranges; a continuation gets its own lead silence on top, so the
    // finished files are measured for that warning instead (short_track_warnings).
    for (const auto& group : packing.groups)
        for (const FilePiece& piece : group)
            if (const auto warning = short_track_warning(piece)) packing.warnings.removeOne(*warning);
    warnings += packing.warnings;
    const bool any_split = std::any_of(packing.groups.begin(), packing.groups.end(), [](const auto& group) {
        return std::any_of(group.begin(), group.end(), [](const FilePiece& piece) { return !piece.is_whole; });
    });
    if (any_split)
        p.frame.report(QStringLiteral("CD1枚に収まらない章があるため、無音の切れ目で分割して次のCDへ続けます..."));

    // A piece's source is the path its pack item was given, so it leads back to exactly one
    // chapter. The result is dereferenced without a check, so every piece must come from these
    // chapters.
    const auto chapter_of = [&](const FilePiece& piece) -> const ChapterFile& {
        return *std::find_if(chapters.begin(), chapters.end(),
                             [&](const ChapterFile& c) { return c.path == piece.source; });
    };
    WrittenEdition written;
    for (std::size_t i = 0; i < packing.groups.size(); ++i) {
        const int cd = static_cast<int>(i + 1);
        const QString cd_dir = in_folder(p.in.output_dir, QStringLiteral("CD%1").arg(cd));
        make_folder(cd_dir);
        // Begins empty for each CD: two CDs may hold files of the same name, one CD may not.
        QSet<QString> used;
        QStringList names;
        for (const FilePiece& piece : packing.groups[i]) names << take_name(piece.output_name(), used);
        // Works on the whole list, so every name of the CD is settled before the first file is
        // written. The list must keep its length and order, because names and pieces are paired by
        // position below.
        names = disc_ordered_names(names);
        written.add_cd();
        for (std::size_t k = 0; k < packing.groups[i].size(); ++k) {
            const FilePiece& piece = packing.groups[i][k];
            const ChapterFile& chapter = chapter_of(piece);
            const QString& name = names[static_cast<qsizetype>(k)];
            const QString ext = QLatin1Char('.') + QFileInfo(piece.source).suffix();
            const QString dest = in_folder(cd_dir, name + ext);
            // A first part begins where the chapter file begins and so already carries the lead
            // silence and announcement. A continuation begins in the middle of that file and gets
            // its own, naming its part.
            if (piece.continuation_index == 0) {
                write_piece(piece, dest, p.frame.cancel_event());
            } else {
                cut_with_lead_silence(piece.source, is_pcm_wav(piece.source), ext, p.in.tmp,
                                      QStringLiteral("cd%1_%2").arg(cd).arg(name), piece.start, piece.end,
                                      p.opt.announce_chapters,
                                      p.announcement(chapter.range.chapter_number, piece.continuation_index), dest,
                                      p.frame.cancel_event(), p.frame.reporter());
            }
            // The chapter file opens with its lead silence (and announcement) before the range.
            const double intro = std::max(0.0, chapter.duration - (chapter.range.end - chapter.range.start));
            // Turns a position in the chapter file into one in the recording. For a range from 600
            // s whose file has a 5 s intro, a piece starting at 305 s gives 600 + 300 = 900 s; the
            // first part, at 0, is held at 600 s by max. A split part has no known length yet, so
            // it is stored as -1.
            written.add_file(dest, chapter.range.start + std::max(0.0, piece.start - intro),
                             piece.is_whole ? chapter.duration : -1.0);
        }
    }
    return written;
}

// ---- Disc sheets and the talking book ------------------------------------------------------------

CdFolders cd_folders(const WrittenEdition& edition) {
    CdFolders folders;
    // A CD without files is left out. The folder is read from the first file, so all files of one
    // CD must lie in the same folder.
    for (const QStringList& files : edition.cds)
        if (!files.isEmpty()) folders.emplace_back(QFileInfo(files.front()).absolutePath(), files);
    return folders;
}

std::vector<DaisyHeading> unphrased_headings(const ChapterRun& p, const Transcript& transcript,
                                             const ChapterSegments& ranges, const QString& title) {
    // No chapter was found, so the whole recording stands under its own title and the marker
    // handling below is skipped.
    if (ranges.needs_review) return {{title, 0.0, p.duration, {}}};
    // These have to be the markers the ranges were built from, since they are matched to the
    // ranges by position.
    const std::vector<ListedChapter> markers =
        p.opt.chapter_list ? *p.opt.chapter_list : detected_chapters(transcript, p.chapter_template.pattern);
    std::vector<DaisyHeading> headings;
    for (std::size_t i = 0; i < ranges.segments.size(); ++i) {
        const ChapterSegment& s = ranges.segments[i];
        // The words as heard are used only when there are as many markers as ranges; otherwise
        // position i could name the wrong chapter. The fallback puts the number in place of N in
        // the template: "第N章" with chapter 3 gives "第3章".
        QString text = i < markers.size() ? markers[i].heard : QString();
        if (text.isEmpty() || markers.size() != ranges.segments.size())
            text = QString(p.chapter_template.text).replace(QLatin1Char('N'), QString::number(s.chapter_number));
        headings.push_back({text, s.start, s.end, {}});
    }
    if (!markers.empty() && markers.size() == ranges.segments.size() &&
        markers.front().time >= DAISY_TITLE_LEAD_SECONDS) {
        // Two trial ranges meeting at the first marker let place_cuts_before_headings choose the
        // boundary as it does for chapters. If the cut moves from 12.0 to 11.6 s, the title
        // heading covers 0 to 11.6 and the first chapter starts at 11.6, without gap or overlap.
        // The chapter number 0 is only a filler.
        std::vector<ChapterSegment> split{{0.0, markers.front().time, 0},
                                          {markers.front().time, ranges.segments.front().end, 0}};
        place_cuts_before_headings(split, p.in.whisper_wav);
        headings.front().start = split[1].start;
        headings.insert(headings.begin(), {title, 0.0, split[1].start, {}});
    }
    return headings;
}

// The book's headings: the chapters as the recogniser wrote their markers ("第三章"); a lead-in
// before the first marker long enough to hold the spoken title becomes a heading of its own, named
// after the recording; without markers, one heading over the whole recording. The recogniser's
// segments divide each heading into phrases.
std::vector<DaisyHeading> book_headings(const ChapterRun& p, const Transcript& transcript,
                                        const ChapterSegments& ranges, const QString& title) {
    // Phrases are the segment starts strictly inside a heading: for one from 10 to 20 s, segments
    // at 10, 13 and 20 give only 13. The heading itself already begins at 10, and 20 lies outside
    // its range.
    std::vector<DaisyHeading> headings = unphrased_headings(p, transcript, ranges, title);
    for (DaisyHeading& h : headings)
        for (const TranscriptSegment& s : transcript.segments)
            if (s.start > h.start && s.start < h.end) h.phrases.push_back(s.start);
    return playable_headings(headings);
}

ContentsBook write_book(const ChapterRun& p, const std::vector<DaisyHeading>& headings, const QString& title,
                        ProcessResult& result) {
    p.frame.check_cancelled();
    p.frame.report(QStringLiteral("DAISY版を作成中(見出し%1個)...").arg(headings.size()));
    DaisyBookInfo info = new_daisy_book_info(title);
    info.generator = QStringLiteral("Hakowake " HAKOWAKE_VERSION);
    const DaisyBook book =
        write_daisy_book(p.in.full_wav, p.in.output_dir, info, headings, p.frame.cancel_event(), p.frame.reporter());
    QString line = QStringLiteral("DAISY版を作成しました: %1").arg(book_size_text(book.bytes));
    // A book too large for a CD-R is still kept; only the reported line gains advice on other
    // media.
    if (book.bytes > CD_R_DATA_BYTES)
        line += QStringLiteral("(CD-R 1枚には収まらないため、DVD-RやSDカードなどに入れてください)");
    p.frame.report(line);
    result.daisy_output_dir = book.folder;
    result.daisy_bytes = book.bytes;
    // Built from the same headings the book was written with, so the table of contents and the
    // book agree.
    ContentsBook contents{DAISY_DIR_NAME, book.bytes, {}};
    for (const DaisyHeading& h : headings) contents.headings.emplace_back(h.text, h.start);
    return contents;
}

// ---- The table of contents ----------------------------------------------------------------------

ContentsEdition contents_of(const QString& title, const WrittenEdition& edition) {
    ContentsEdition contents{title, edition.folder, {}};
    for (std::size_t i = 0; i < edition.cds.size(); ++i)
        for (qsizetype j = 0; j < edition.cds[i].size(); ++j) {
            // lengths and starts are read at the file's own position, so the edition has to be
            // measured first, or a -1 would reach the table of contents.
            const auto at = static_cast<std::size_t>(j);
            contents.entries.push_back({static_cast<int>(i + 1), QFileInfo(edition.cds[i][j]).fileName(),
                                        edition.lengths[i][at], edition.starts[i][at]});
        }
    return contents;
}

}  // namespace

// Runs all stages for one recording and gathers paths, flags and warnings in the result. The order
// matters throughout, because each stage reads what earlier ones left in p, ranges or the
// editions.
ProcessResult run_core_pipeline(const PipelineInputs& inputs, const RunFrame& frame, const ReadingOptions& options,
                                const ChapterTemplate& chapter_template) {
    // The duration, format and extension here are placeholders set just below; the width stays 1
    // until the chapter numbers are known.
    ChapterRun p{inputs, frame, options, chapter_template, 0.0, false, {}, 1};
    // Stage 1: preparation.
    p.duration = get_wav_duration(inputs.whisper_wav);
    p.full_is_wav = is_pcm_wav(inputs.full_wav);
    // Lower case, so a recording ending in ".WAV" gives chapter files ending in ".wav".
    p.out_ext = QLatin1Char('.') + QFileInfo(inputs.full_wav).suffix().toLower();

    ProcessResult result;
    result.output_dir = inputs.output_dir;

    // Comes before the unfinished notice, so a failed recognition or a transcript of the wrong
    // length does not leave that notice behind.
    const Transcript transcript = recognise(p);
    // Stands in the folder until the last document is written: a run stopped in between (a cancel, a
    // full disk, a power cut) leaves CD folders that look finished but are not.
    const QString unfinished = in_folder(inputs.output_dir, UNFINISHED_FILE_NAME);
    write_text_file_atomically(
        unfinished, QStringLiteral("この出力フォルダは、処理が途中で止まったため未完成です。\r\n"
                                   "CDフォルダの一部や、次のCDの案内、目次.txt が欠けていることがあります。\r\n"
                                   "このまま書き込まず、同じ録音でもう一度実行してください"
                                   "(文字起こし.json があれば、聞き取りからやり直さずに済みます)。\r\n"));
    ChapterSegments ranges = find_chapters(p, transcript);
    // Moves the boundaries in place before anything is cut, so the chapter files, both editions
    // and the book all use the same ones.
    place_cuts_before_headings(ranges.segments, inputs.whisper_wav);
    result.warnings = ranges.warnings;
    result.needs_review = ranges.needs_review;
    result.no_speech = !heard_speech(transcript);

    std::vector<ChapterNumber> numbers;
    for (const ChapterSegment& s : ranges.segments) numbers.push_back(s.chapter_number);
    // Must be set before cut_chapter_files, which pads every name to this width.
    p.width = zero_pad_width(numbers);

    const std::vector<ChapterFile> chapters = cut_chapter_files(p, ranges.segments);
    for (const ChapterFile& c : chapters) result.chapter_files << c.path;

    // Only a recording that needs more than one CD is packed with room for what its files add.
    double finished = 0.0;
    // Adds up the finished files, not the ranges: the lead silences alone can push a recording
    // just under the limit onto a second CD. A total exactly at the limit still counts as one CD.
    for (const ChapterFile& c : chapters) finished += c.duration;
    const std::optional<FileAdditions> additions =
        finished > options.cd_limit_seconds ? std::optional(measure_additions(p, chapters)) : std::nullopt;

    WrittenEdition standard = write_standard_edition(p, chapters, additions, result.warnings);
    // Pointers first, then measuring, then the short-track check, since each step needs the
    // lengths left by the one before.
    add_next_cd_pointers(p, standard, QStringLiteral("CDの入れ替え案内音声を追加中..."));
    measure_edition(p, standard);
    result.warnings += short_track_warnings(standard);

    std::vector<ContentsEdition> contents{contents_of(QStringLiteral("通常版"), standard)};
    std::vector<const WrittenEdition*> editions{&standard};
    // Declared outside the block because editions keeps a pointer to it, which is still used for
    // the format warning and the cue sheets.
    WrittenEdition fill;
    if (options.cd_fill_mode) {
        fill = write_gap_filling_edition(p, ranges.segments, chapters, additions, result.warnings);
        measure_edition(p, fill);
        result.warnings += short_track_warnings(fill);
        result.cd_fill_output_dir = in_folder(inputs.output_dir, CD_FILL_DIR_NAME);
        contents.push_back(contents_of(QStringLiteral("すきま埋め版"), fill));
        editions.push_back(&fill);
    }
    if (const auto warning = cd_format_warning(editions)) result.warnings << *warning;
    // Without a title of its own, the recording is called after its output folder.
    const QString title = inputs.title.isEmpty() ? QFileInfo(inputs.output_dir).fileName() : inputs.title;
    if (options.cue_sheets) {
        for (const WrittenEdition* edition : editions)
            result.warnings +=
                write_cue_sheets(title, cd_folders(*edition),
                                 edition->folder.isEmpty() ? QString() : edition->folder + QLatin1Char('/'));
    }
    // Stays empty when no book is asked for, and the table of contents receives it in that state.
    std::optional<ContentsBook> book;
    if (options.daisy_book) book = write_book(p, book_headings(p, transcript, ranges, title), title, result);
    write_text_file_atomically(
        in_folder(inputs.output_dir, TABLE_OF_CONTENTS_FILE_NAME),
        table_of_contents_text(QFileInfo(inputs.output_dir).fileName(), p.duration, contents, book));
    // Removed only after the last document is written. A failed removal is an error, because the
    // notice left behind would tell the user not to burn a complete folder.
    if (!QFile::remove(unfinished))
        throw OsError(QStringLiteral("ファイルを削除できません: %1").arg(QDir::toNativeSeparators(unfinished)));
    return result;
}

}  // namespace detail

}  // namespace hakowake
