// Finished chapter files (lead silence, optional spoken chapter announcement, written under a
// temporary name and moved into place) and the spoken pointer to the next CD.
#pragma once

#include <QString>
#include <functional>

#include "core/cancel_event.h"

namespace hakowake {

// One line of Japanese text for the run's log; may be called from any thread.
using ReportCallback = std::function<void(const QString&)>;

constexpr double LEAD_SILENCE_SECONDS = 2.0;
constexpr double TTS_ANNOUNCEMENT_GAP_SECONDS = 1.0;

// 第3章です, 第3章の続きです, 第3章の続き2です; "3番目" instead of the template without a number.
// Only the first "N" of the template is replaced.
QString chapter_announcement_text(const QString& chapter_template, bool has_number, int chapter_number,
                                  int continuation_index = 0);

// Writes [start, end) of `full_wav` to `final_path` behind LEAD_SILENCE_SECONDS of silence and, with
// `announce`, the spoken `announcement_text` and a TTS_ANNOUNCEMENT_GAP_SECONDS gap. The file is
// written through an AtomicFile (fs_util.h) and carries its final name only when complete; on any
// failure or cancellation the temporary file is removed and the error passed on. An announcement
// that cannot be made is reported and left out. Intermediates go to `tmp`, named after `tmp_stem`.
void cut_with_lead_silence(const QString& full_wav, bool full_is_wav, const QString& out_ext, const QString& tmp,
                           const QString& tmp_stem, double start, double end, bool announce,
                           const QString& announcement_text, const QString& final_path, const CancelEvent* cancel_event,
                           const ReportCallback& report);

// "次はCD{next}をご用意ください。全部でCD{total}枚です。"
QString next_cd_announcement_text(int next_cd_index, int total_cds);

// Appends the spoken pointer to CD cd_index + 1 to `target_path` in place (through an AtomicFile of
// kind "guidance_"). A synthesis or ffmpeg failure is reported and leaves the target as
// it was; cancellation and other errors are passed on, also leaving the target as it was.
void add_next_cd_announcement(const QString& target_path, int cd_index, int total_cds, const QString& tmp,
                              const CancelEvent* cancel_event, const ReportCallback& report);

}  // namespace hakowake
