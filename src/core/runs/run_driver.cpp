/*
 * Turns a run request into calls of the music, single or joined processing functions, and their
 * results and exceptions into messages for a sink. run_request picks the path: recordings handled
 * one by one go through run_individually, while music and joined runs go through run_once. Both
 * catch everything the processing throws, so a failure ends as log lines, a summary and an
 * Outcome. The Lines object is shared by all paths and builds the callbacks that the processing
 * reports through.
 */
#include "core/runs/run_driver.h"

#include <QDir>
#include <QFileInfo>

#include "core/errors.h"
#include "core/failure_text.h"
#include "core/recording_rules.h"
#include "core/run_messages.h"
#include "core/runs/daisy_book.h"
#include "core/runs/music_run.h"
#include "core/runs/recording_runs.h"

namespace hakowake {

QString outcome_value(Outcome outcome) {
    // Has no default label, so that compilers can warn when a new enumerator is left out. The
    // return after the switch covers values outside the enumeration.
    switch (outcome) {
        case Outcome::success:
            return QStringLiteral("success");
        case Outcome::partial:
            return QStringLiteral("partial");
        case Outcome::cancelled:
            return QStringLiteral("cancelled");
        case Outcome::error:
            return QStringLiteral("error");
    }
    return QStringLiteral("error");
}

namespace {

// Formats messages and passes them to the sink, which it holds by reference. The callbacks it
// hands out capture this, so the object has to live until the run using them has ended;
// run_request keeps it as a local for that whole time.
class Lines {
public:
    explicit Lines(LineSink& sink) : sink_(sink) {}

    void line(const QString& text) const { sink_.put({LogMessage::Kind::line, text, -1, false, {}}); }

    // A report: its log line after the input's name, then its text alone on the status line.
    RunReportCallback reporter(const QString& prefix) const {
        // One report makes two messages. For a.mp3 the log line starts with "[a.mp3] " and the
        // elapsed time, while the status message holds the bare text and carries "[a.mp3] " in its
        // source field.
        return [this, prefix](const RunReport& r) {
            line(prefix + report_line(r));
            sink_.put({LogMessage::Kind::progress, r.text, -1, false, prefix});
        };
    }
    // Progress goes to the status line and the bar only, not into the log.
    ProgressCallback progress(const QString& prefix) const {
        return [this, prefix](const Progress& step) {
            sink_.put({LogMessage::Kind::progress, step.text, step.percent, false, prefix});
        };
    }
    RunContext context(const QString& prefix, const CancelEvent& cancel) const {
        // The clock and temp_root stay empty, which selects the steady clock and the system's
        // temporary folder. The context keeps only the address of the cancel event, so the event
        // must outlive the run.
        RunContext context;
        context.report = reporter(prefix);
        context.progress = progress(prefix);
        context.cancel_event = &cancel;
        return context;
    }

    void error(const QString& message, const QString& prefix = {}, ErrorKind kind = ErrorKind::unknown) const {
        // The short error lines come first and are flagged as errors. The technical text follows
        // as detail messages, indented by two spaces and not flagged, so a sink can treat the two
        // differently.
        for (const QString& l : error_lines(message, prefix, kind))
            sink_.put({LogMessage::Kind::line, l, -1, true, {}});
        for (const QString& l : error_detail_lines(message))
            sink_.put({LogMessage::Kind::detail, prefix + QStringLiteral("  ") + l, -1, false, {}});
    }

    void summary(const InputSummary& summary) const { sink_.input_done(summary); }

    void reading_result(const ProcessResult& r, const QString& prefix = {}) const {
        // The sink gets the path as stored, for use by the program; only the log line below
        // converts the separators.
        sink_.output_dir(r.output_dir);
        // Shown in the system's own form (C:\... on Windows), as a person types and reads a path.
        line(prefix + QStringLiteral("出力先: ") + QDir::toNativeSeparators(r.output_dir));
        if (!r.cd_fill_output_dir.isEmpty())
            line(prefix + QStringLiteral("すきま埋め版の出力先: ") + QDir::toNativeSeparators(r.cd_fill_output_dir));
        if (!r.daisy_output_dir.isEmpty())
            line(prefix + QStringLiteral("DAISY版の出力先: %1(%2)")
                              .arg(QDir::toNativeSeparators(r.daisy_output_dir), book_size_text(r.daisy_bytes)));
        line(cd_burn_guidance(r.cd_fill_output_dir, prefix));
        if (r.no_speech)
            line(prefix + QStringLiteral("要確認: 話し声が聞き取れませんでした。"));
        else if (r.needs_review)
            line(prefix + QStringLiteral("要確認: 合言葉を検出できませんでした。"));
        for (const QString& w : r.warnings) line(prefix + QStringLiteral("警告: ") + w);
    }

private:
    LineSink& sink_;
};

// The message of the error being handled, for the "エラー: " line; running out of memory and
// errors of no known type included.
QString current_message() {
    // Rethrows the exception being handled to find its type. It must therefore be called from
    // inside a catch block: with no active exception, a bare throw ends the program.
    try {
        throw;
    } catch (const std::exception& e) {
        const QString message = exception_message(e);
        // A failure raised on top of another keeps the technical reason on a line of its own.
        const QString detail = error_detail(e);
        // The reason goes after a line break, so callers can still take the first line alone as
        // the short message.
        return detail.isEmpty() ? message : message + QStringLiteral("\n詳細: ") + detail;
    } catch (...) {
        return current_exception_message();
    }
}

QString next_burn() { return QStringLiteral("出力フォルダの中身を確かめ、CD1 から順に焼いてください。"); }

InputSummary reading_summary(const QString& name, const QStringList& paths, const ProcessResult& r,
                             const QString& chapter_template) {
    // Begins as a finished input with burning advice. A single note, whether added here or taken
    // from the result's warnings, is enough to change the state.
    InputSummary s{name, paths, InputSummary::State::done, {}, r.output_dir, next_burn()};
    if (r.no_speech) {
        s.notes << QStringLiteral("話し声が聞き取れませんでした。録音全体を1つのファイルにしました。");
        s.next_step = QStringLiteral("音声の入ったファイルか確かめてください。");
    } else if (r.needs_review) {
        // The warnings say that no marker was found.
        s.next_step =
            QStringLiteral("合言葉「%1」が録音での章の言い方と合っているか確かめ、直してからもう一度実行してください。")
                .arg(chapter_template);
    }
    s.notes << r.warnings;
    if (!s.notes.isEmpty()) {
        s.state = InputSummary::State::warnings;
        if (!r.needs_review) s.next_step = QStringLiteral("要確認の点を確かめてから、CDに焼いてください。");
    }
    return s;
}

InputSummary failed_summary(const QString& name, const QStringList& paths, const QString& message, ErrorKind kind) {
    // The advice is the last of the error lines, so the list must not be empty. The arrow is one
    // UTF-16 unit and the space another, which is why two are removed.
    QString advice = error_lines(message, {}, kind, {}).last();
    if (advice.startsWith(QStringLiteral("→ "))) advice.remove(0, 2);
    // Keeps the part before the first line break: a message followed by "\n詳細: ..." is noted
    // without its technical reason. The output folder stays empty.
    return {name, paths, InputSummary::State::failed, {message.section(QLatin1Char('\n'), 0, 0)}, {}, advice};
}

InputSummary cancelled_summary(const QString& name, const QStringList& paths) {
    return {name, paths, InputSummary::State::cancelled,
            {},   {},    QStringLiteral("途中で中断しました。もう一度実行すると、最初から作り直します。")};
}

// Each recording is a run of its own with its own summary. A failure is counted and the next file
// is tried, whereas a cancellation ends the loop at once, and the files after it get neither a
// header nor a summary.
Outcome run_individually(const RunRequest& request, const Lines& lines, const CancelEvent& cancel) {
    int succeeded = 0;
    int failed = 0;
    for (const QString& path : request.files) {
        const QString name = QFileInfo(path).fileName();
        const QString prefix = QStringLiteral("[%1] ").arg(name);
        lines.line(QStringLiteral("--- %1 ---").arg(name));
        try {
            const ProcessResult r = process_video(path, request.reading, lines.context(prefix, cancel));
            ++succeeded;
            lines.reading_result(r, prefix);
            lines.summary(reading_summary(name, {path}, r, request.reading.chapter_template));
        } catch (const ProcessCancelled&) {
            // This handler has to stand before the general one, which would otherwise count a
            // cancellation as a failure and carry on with the next file.
            lines.line(prefix + QStringLiteral("中断しました。"));
            lines.summary(cancelled_summary(name, {path}));
            return Outcome::cancelled;
        } catch (...) {
            // Both calls look at the exception in flight, so they belong inside this handler.
            const QString message = current_message();
            const ErrorKind kind = current_error_kind();
            lines.error(message, prefix, kind);
            lines.summary(failed_summary(name, {path}, message, kind));
            ++failed;
        }
    }
    // Three files with one failure give partial, three failures give error. An empty list also
    // gives error, as nothing succeeded.
    if (succeeded == 0) return Outcome::error;
    return failed > 0 ? Outcome::partial : Outcome::success;
}

// One run over all inputs (joined, or music), summarised as one input named `name`.
template <typename Run>
Outcome run_once(const Lines& lines, const QString& name, const QStringList& paths, Run run) {
    // The callable writes its own lines and summary on success; only cancellation and failure are
    // written here. There is no partial outcome, because all inputs stand or fall together.
    try {
        run();
        return Outcome::success;
    } catch (const ProcessCancelled&) {
        lines.line(QStringLiteral("中断しました。"));
        lines.summary(cancelled_summary(name, paths));
        return Outcome::cancelled;
    } catch (...) {
        const QString message = current_message();
        const ErrorKind kind = current_error_kind();
        lines.error(message, {}, kind);
        lines.summary(failed_summary(name, paths, message, kind));
        return Outcome::error;
    }
}

}  // namespace

Outcome run_request(const RunRequest& request, LineSink& sink, const CancelEvent& cancel_event,
                    platform::SpeedQuery prioritize_speed) {
    const Lines lines(sink);
    if (request.mode == RunMode::music) {
        // Music runs are finished within this branch, so the reading defaults below do not touch
        // them.
        lines.line(QStringLiteral("--- 音楽モード: %1件 ---").arg(request.files.size()));
        const QString name = QStringLiteral("音楽モード(%1曲)").arg(request.files.size());
        // Capturing by reference works because run_once calls the function before it returns,
        // while these locals still exist.
        return run_once(lines, name, request.files, [&] {
            const MusicProcessResult r =
                process_music_files(request.files, {request.reorder}, lines.context({}, cancel_event));
            sink.output_dir(r.output_dir);
            lines.line(QStringLiteral("出力先: ") + QDir::toNativeSeparators(r.output_dir));
            lines.line(cd_burn_guidance());
            for (const QString& w : r.warnings) lines.line(QStringLiteral("警告: ") + w);
            // The warnings become the summary's notes, and the burning advice stays unless there
            // is at least one.
            InputSummary s{name, request.files, InputSummary::State::done, r.warnings, r.output_dir, next_burn()};
            if (!r.warnings.isEmpty()) {
                s.state = InputSummary::State::warnings;
                s.next_step = QStringLiteral("要確認の点を確かめてから、CDに焼いてください。");
            }
            lines.summary(s);
        });
    }

    // A copy, since the request is const and its gaps are filled in below.
    RunRequest reading = request;
    // Filled in here and not left to the processing, so that the summary can quote the template
    // the run really used.
    if (reading.reading.chapter_template.isEmpty()) reading.reading.chapter_template = DEFAULT_CHAPTER_TEMPLATE;
    if (prioritize_speed) reading.reading.prioritize_speed = prioritize_speed;
    // The choice rests on both the wish to combine and the number of files, and whatever is not a
    // joined run is handled file by file.
    if (run_kind(RunMode::reading, reading.combine, reading.files.size()) != RunKind::joined)
        return run_individually(reading, lines, cancel_event);

    QStringList names;
    for (const QString& f : reading.files) names << QFileInfo(f).fileName();
    lines.line(
        QStringLiteral("--- %1件を結合: %2 ---").arg(reading.files.size()).arg(names.join(QStringLiteral(" → "))));
    // The header shows the order with arrows, as in "a.mp3 → b.mp3", while the summary's name
    // reads "a.mp3 + b.mp3". A failed or cancelled run is summarised under the same name.
    const QString joined = names.join(QStringLiteral(" + "));
    return run_once(lines, joined, reading.files, [&] {
        // The empty prefix leaves log lines and progress without a file name, as they concern all
        // recordings together.
        const ProcessResult r =
            process_videos_combined(reading.files, reading.reading, lines.context({}, cancel_event));
        lines.reading_result(r);
        lines.summary(reading_summary(joined, reading.files, r, reading.reading.chapter_template));
    });
}

}  // namespace hakowake
