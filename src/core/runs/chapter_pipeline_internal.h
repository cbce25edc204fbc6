// What the stages of the chapter pipeline hand to each other; shared by the pipeline and the
// gap-filling edition's writer, included by them and their tests only.
#pragma once

#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include "core/chapters/chapter_detect.h"
#include "core/runs/chapter_pipeline.h"
#include "core/runs/reading_options.h"
#include "core/runs/run_context.h"

namespace hakowake::detail {

QString in_folder(const QString& folder, const QString& name);
void make_folder(const QString& folder);
// A name not in `used` (resolve_filename), added to it.
QString take_name(const QString& base, QSet<QString>& used);

// What the stages hand to each other.
struct ChapterRun {
    const PipelineInputs& in;
    const RunFrame& frame;
    const ReadingOptions& opt;
    const ChapterTemplate& chapter_template;  // opt.chapter_template, read where the run began
    double duration = 0.0;  // of the recognition recording; the chapter ranges are computed against it
    bool full_is_wav = false;
    QString out_ext;
    int width = 1;

    QString announcement(ChapterNumber number, int continuation_index) const {
        return chapter_announcement_text(chapter_template.text, chapter_template.has_number(), static_cast<int>(number),
                                         continuation_index);
    }
};

struct ChapterFile {
    QString name;
    QString path;
    double duration = 0.0;
    ChapterSegment range;
};

// A CD folder holds at most the CD's limit as written: its files carry more than their stretches of
// the recording (the lead silence and announcement before each, the next-CD pointer after the last),
// so the packing leaves room for them.
struct FileAdditions {
    double intro = 0.0;    // before a file's stretch, at most
    double pointer = 0.0;  // after the last file of every CD but the last
};

struct WrittenEdition {
    QString folder;                            // relative to the output folder: "" or "すきま埋め版"
    std::vector<QStringList> cds;              // the files of each CD, in the order written
    std::vector<std::vector<double>> starts;   // where each file's material starts in the recording
    std::vector<std::vector<double>> lengths;  // each file's length; negative until measured

    void add_cd() {
        cds.emplace_back();
        starts.emplace_back();
        lengths.emplace_back();
    }
    // `length`: the file's length when known without measuring (a copy of a chapter file), else negative.
    void add_file(const QString& path, double start, double length = -1.0) {
        cds.back() << path;
        starts.back().push_back(start);
        lengths.back().push_back(length);
    }
};

// The spoken pointer to the next CD at the end of the last file of every CD but the last.
void add_next_cd_pointers(const ChapterRun& p, WrittenEdition& edition, const QString& line);

// The gap-filling edition: the chapter ranges laid onto CDs, split at silences, written into
// CD_FILL_DIR_NAME (a whole chapter is a copy of its chapter file), with its next-CD pointers.
WrittenEdition write_gap_filling_edition(const ChapterRun& p, const std::vector<ChapterSegment>& ranges,
                                         const std::vector<ChapterFile>& chapters,
                                         const std::optional<FileAdditions>& additions, QStringList& warnings);

}  // namespace hakowake::detail
