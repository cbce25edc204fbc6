// The chapter review: the chapters of a reading run's result beside the places where a chapter could
// start, the edits of the list (add at a place or a typed time, remove, renumber) and the request to
// make the files again from the corrected list.
#pragma once

#include <QDialog>
#include <vector>

#include "core/runs/chapter_review.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTreeWidget;

namespace hakowake::gui {

class ChapterReview : public QDialog {
    Q_OBJECT

public:
    ChapterReview(ResultFolder folder, ChapterPattern pattern, QWidget* parent = nullptr);

    const ResultFolder& folder() const { return folder_; }
    // The list as edited so far.
    const std::vector<ListedChapter>& chapters() const { return chapters_; }
    const std::vector<OfferedOpening>& openings() const { return openings_; }

    // ---- Commands (the buttons') ----
    void add_at_selected_opening();
    void add_at_typed_time();
    void remove_selected_chapter();
    void renumber_selected_chapter();
    // Selects the chapter at `index` and, for one after a gap in the numbering, the first of the
    // openings inside the gap.
    void select_chapter(int index);
    // Shows the reason an edit or the remake was refused, or what was done.
    void show_message(const QString& text, bool refusal);

signals:
    // 作り直す: the window makes the files again from the list.
    void remake_requested();

public:
    QLabel* summary_label = nullptr;
    QTreeWidget* chapter_table = nullptr;
    QTreeWidget* opening_table = nullptr;
    QPushButton* add_opening_button = nullptr;
    QLineEdit* time_entry = nullptr;
    QPushButton* add_time_button = nullptr;
    QSpinBox* number_box = nullptr;
    QPushButton* renumber_button = nullptr;
    QPushButton* remove_button = nullptr;
    QLabel* message_label = nullptr;
    QPushButton* remake_button = nullptr;
    QPushButton* close_button = nullptr;

private:
    void build();
    void refresh(double select_time);
    void apply(std::vector<ListedChapter> edited, double select_time, const QString& done);
    int selected_chapter() const;
    void on_opening_selected();

    ResultFolder folder_;
    ChapterPattern pattern_;
    std::vector<ListedChapter> chapters_;
    std::vector<OfferedOpening> openings_;
};

}  // namespace hakowake::gui
