/*
 * Shows a result folder's chapters beside the openings where another chapter might begin, and lets
 * the user add, renumber or remove chapters by hand. An edit builds a new list from chapters_
 * through a core function, then goes to apply, which stores it, has refresh rebuild both tables
 * and the summary, and reports what was done. A refused edit arrives as a HakowakeError, so apply
 * is not reached and the list stays as it was. Table rows double as indices into chapters_ and
 * openings_, which is why lists and tables must change together. The edits stay in memory here;
 * the remake button just emits a signal for the owner of the dialog.
 */
#include "gui/chapter_review.h"

#include <QAccessible>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QSpinBox>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "core/errors.h"
#include "gui/app.h"

namespace hakowake::gui {

namespace {

// Upper end of the number box, and the cap for a number proposed from an opening.
constexpr int kLargestNumber = 9999;

// The table is a flat list: no branch decoration, one selected row at a time, and a last column
// that takes the width left over. The table belongs to its Qt parent, so no caller deletes it.
QTreeWidget* make_table(const QString& name, const QString& accessible, const QStringList& headers, QWidget* parent) {
    auto* table = new QTreeWidget(parent);
    table->setObjectName(name);
    table->setAccessibleName(accessible);
    table->setHeaderLabels(headers);
    table->setRootIsDecorated(false);
    table->setUniformRowHeights(true);
    table->setAllColumnsShowFocus(true);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->header()->setStretchLastSection(true);
    return table;
}

// Push buttons inside a QDialog are auto-default unless told otherwise. Turning that off keeps
// Enter in the time field or a table from also pressing a button.
QPushButton* make_button(const QString& name, const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setAccessibleName(text);
    button->setAutoDefault(false);
    return button;
}

QLabel* make_caption(const QString& text, QWidget* buddy, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setBuddy(buddy);
    label->setStyleSheet(QStringLiteral("font-weight: bold;"));
    return label;
}

}  // namespace

// Members are initialised in the order of their declaration, so copying folder_.chapters relies on
// folder_ being declared before chapters_. The widgets must exist before refresh fills them, and
// the rows before the first one can be selected. The -1.0 asks refresh to select nothing; a list
// with no chapters therefore opens without a selection.
ChapterReview::ChapterReview(ResultFolder folder, ChapterPattern pattern, QWidget* parent)
    : QDialog(parent), folder_(std::move(folder)), pattern_(std::move(pattern)), chapters_(folder_.chapters) {
    setWindowTitle(QStringLiteral("章の確認 - %1").arg(QFileInfo(folder_.output_dir).fileName()));
    setAccessibleName(windowTitle());
    setObjectName(QStringLiteral("chapter_review"));
    build();
    refresh(-1.0);
    if (!chapters_.empty()) select_chapter(0);
    chapter_table->setFocus();
}

// Called once, from the constructor. The connections come after all the widgets they name have
// been created, and nothing is filled in here.
void ChapterReview::build() {
    setStyleSheet(QStringLiteral("QTreeWidget:focus, QLineEdit:focus, QSpinBox:focus { border: 2px solid %1; }"
                                 "QPushButton:focus { border: 2px solid %1; border-radius: 4px; padding: 4px 12px;"
                                 " background: palette(button); }")
                      .arg(FOCUS_COLOUR));
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(12, 10, 12, 10);

    summary_label = new QLabel(this);
    summary_label->setObjectName(QStringLiteral("review_summary_label"));
    summary_label->setWordWrap(true);
    summary_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    root->addWidget(summary_label);

    auto* tables = new QHBoxLayout;
    auto* left = new QVBoxLayout;
    chapter_table = make_table(QStringLiteral("chapter_table"), QStringLiteral("章の一覧"),
                               {QStringLiteral("章"), QStringLiteral("開始"), QStringLiteral("長さ"),
                                QStringLiteral("聞こえた言葉"), QStringLiteral("確かめたい所")},
                               this);
    left->addWidget(make_caption(QStringLiteral("章の一覧"), chapter_table, this));
    left->addWidget(chapter_table, 1);
    auto* right = new QVBoxLayout;
    opening_table = make_table(QStringLiteral("opening_table"), QStringLiteral("章が始まるかもしれない所"),
                               {QStringLiteral("時刻"), QStringLiteral("間(ま)"), QStringLiteral("抜けた番号"),
                                QStringLiteral("聞こえた言葉")},
                               this);
    opening_table->setAccessibleDescription(
        QStringLiteral("長い間(ま)のあとの出だしです。時刻の順に並んでいます。Enter で、その所に章を加えます。"));
    right->addWidget(make_caption(QStringLiteral("章が始まるかもしれない所(長い間(ま)のあと)"), opening_table, this));
    right->addWidget(opening_table, 1);
    tables->addLayout(left, 3);
    tables->addSpacing(10);
    tables->addLayout(right, 2);
    root->addLayout(tables, 1);

    auto* edits = new QHBoxLayout;
    add_opening_button =
        make_button(QStringLiteral("add_opening_button"), QStringLiteral("選んだ所に章を加える"), this);
    time_entry = new QLineEdit(this);
    time_entry->setObjectName(QStringLiteral("time_entry"));
    time_entry->setAccessibleName(QStringLiteral("章を加える時刻"));
    time_entry->setAccessibleDescription(QStringLiteral("時:分:秒 で書きます。例: 0:12:34.5"));
    time_entry->setPlaceholderText(QStringLiteral("0:12:34.5"));
    time_entry->setMaximumWidth(120);
    add_time_button = make_button(QStringLiteral("add_time_button"), QStringLiteral("時刻に章を加える"), this);
    number_box = new QSpinBox(this);
    number_box->setObjectName(QStringLiteral("number_box"));
    number_box->setAccessibleName(QStringLiteral("章番号"));
    number_box->setAccessibleDescription(QStringLiteral("加える章、または番号を変える章の番号です。"));
    // Zero is accepted as a chapter number; setValue clamps whatever lies outside the range to its
    // nearest end.
    number_box->setRange(0, kLargestNumber);
    renumber_button = make_button(QStringLiteral("renumber_button"), QStringLiteral("章番号を変える"), this);
    remove_button = make_button(QStringLiteral("remove_button"), QStringLiteral("選んだ章を削除"), this);
    edits->addWidget(add_opening_button);
    edits->addSpacing(12);
    edits->addWidget(make_caption(QStringLiteral("時刻:"), time_entry, this));
    edits->addWidget(time_entry);
    edits->addWidget(add_time_button);
    edits->addSpacing(12);
    edits->addWidget(make_caption(QStringLiteral("章番号:"), number_box, this));
    edits->addWidget(number_box);
    edits->addWidget(renumber_button);
    edits->addSpacing(12);
    edits->addWidget(remove_button);
    edits->addStretch(1);
    root->addLayout(edits);

    message_label = new QLabel(this);
    message_label->setObjectName(QStringLiteral("review_message_label"));
    message_label->setWordWrap(true);
    root->addWidget(message_label);

    auto* bottom = new QHBoxLayout;
    remake_button = make_button(QStringLiteral("remake_button"), QStringLiteral("作り直す"), this);
    remake_button->setAccessibleDescription(
        QStringLiteral("保存された文字起こしとこの章の一覧から、章のファイルとCDフォルダを作り直します。"
                       "音声の聞き取りはしません。前回の結果はごみ箱に移します。"));
    // The button's own sheet takes precedence over the dialog's focus rule. Border and padding add
    // up to the same size in both states, 1 + 6 = 3 + 4 vertically and 1 + 22 = 3 + 20
    // horizontally, so the button does not jump when it gains focus.
    remake_button->setStyleSheet(
        QStringLiteral("QPushButton { background: #0a5fa8; color: white; font-weight: bold; border: 1px solid #084c86;"
                       " border-radius: 4px; padding: 6px 22px; }"
                       "QPushButton:focus { border: 3px solid %1; padding: 4px 20px; background: #0a5fa8; }"
                       "QPushButton:disabled { background: #c3ced9; color: #f5f7f9; border-color: #b0bcc8; }")
            .arg(FOCUS_COLOUR));
    close_button = make_button(QStringLiteral("review_close_button"), QStringLiteral("閉じる"), this);
    bottom->addWidget(remake_button);
    bottom->addSpacing(8);
    bottom->addWidget(close_button);
    bottom->addStretch(1);
    root->addLayout(bottom);

    connect(add_opening_button, &QPushButton::clicked, this, &ChapterReview::add_at_selected_opening);
    connect(add_time_button, &QPushButton::clicked, this, &ChapterReview::add_at_typed_time);
    connect(time_entry, &QLineEdit::returnPressed, this, &ChapterReview::add_at_typed_time);
    connect(renumber_button, &QPushButton::clicked, this, &ChapterReview::renumber_selected_chapter);
    connect(remove_button, &QPushButton::clicked, this, &ChapterReview::remove_selected_chapter);
    connect(remake_button, &QPushButton::clicked, this, &ChapterReview::remake_requested);
    connect(close_button, &QPushButton::clicked, this, &QDialog::reject);
    connect(opening_table, &QTreeWidget::itemActivated, this, [this] { add_at_selected_opening(); });
    connect(opening_table, &QTreeWidget::itemSelectionChanged, this, &ChapterReview::on_opening_selected);
    // Picking a chapter puts its number in the box, ready for renumbering. While refresh clears
    // the table there is no selected row, so the index is -1 and the box keeps its value.
    connect(chapter_table, &QTreeWidget::itemSelectionChanged, this, [this] {
        const int index = selected_chapter();
        if (index >= 0) number_box->setValue(static_cast<int>(chapters_[static_cast<std::size_t>(index)].number));
    });
    // Enter or a double click on the row goes further than selecting it: select_chapter also moves
    // the other table to the opening in the gap before that chapter.
    connect(chapter_table, &QTreeWidget::itemActivated, this, [this] { select_chapter(selected_chapter()); });
    // The widget context limits Delete to the moments when the chapter table has the focus; in the
    // time field the key still deletes text.
    auto* remove_key = new QShortcut(QKeySequence::Delete, chapter_table, nullptr, nullptr, Qt::WidgetShortcut);
    connect(remove_key, &QShortcut::activated, this, &ChapterReview::remove_selected_chapter);

    // Tab follows this list, which is the order on screen from the tables down to the bottom
    // buttons. A new control has to be inserted here as well as in its layout.
    const QList<QWidget*> order = {chapter_table, opening_table,   add_opening_button, time_entry,    add_time_button,
                                   number_box,    renumber_button, remove_button,      remake_button, close_button};
    for (qsizetype i = 0; i + 1 < order.size(); ++i) setTabOrder(order[i], order[i + 1]);
}

// Rebuilds everything shown from chapters_, which must already hold the new list. The chapter at
// select_time becomes the current row; callers pass -1.0 when none should be.
void ChapterReview::refresh(double select_time) {
    openings_ = offered_openings(chapters_, folder_.transcript);
    const std::vector<ReviewedChapter> reviewed = reviewed_chapters(chapters_, folder_.transcript, pattern_);
    // Counts chapters with at least one doubt, not the doubts themselves: a chapter with three
    // adds one.
    int doubtful = 0;
    chapter_table->clear();
    for (const ReviewedChapter& r : reviewed) {
        const QString doubts = r.doubts.join(QStringLiteral("。"));
        if (!doubts.isEmpty()) ++doubtful;
        auto* item = new QTreeWidgetItem(
            chapter_table, {QStringLiteral("第%1章").arg(r.chapter.number), chapter_time_text(r.chapter.time),
                            chapter_time_text(r.length), r.chapter.heard,
                            doubts.isEmpty() ? QString() : QStringLiteral("⚠ ") + doubts});
        if (!doubts.isEmpty()) item->setForeground(4, QColor(STATUS_COLOUR_WARNING));
    }
    opening_table->clear();
    for (const OfferedOpening& o : openings_) {
        auto* item = new QTreeWidgetItem(
            opening_table, {chapter_time_text(o.opening.time), QStringLiteral("%1秒").arg(o.opening.pause, 0, 'f', 1),
                            o.in_gap() ? QStringLiteral("第%1章?").arg(o.missing_number) : QString(), o.opening.heard});
        if (o.in_gap()) item->setForeground(2, QColor(STATUS_COLOUR_WARNING));
    }
    // The last column is left out because it stretches to fill the table; of the five chapter
    // columns, 0 to 3 are fitted to their contents.
    for (QTreeWidget* table : {chapter_table, opening_table})
        for (int c = 0; c + 1 < table->columnCount(); ++c) table->resizeColumnToContents(c);

    const QStringList names = [this] {
        QStringList n;
        for (const QString& r : folder_.recordings) n << QFileInfo(r).fileName();
        return n;
    }();
    QString summary = QStringLiteral("「%1」の章: %2章(録音の長さ %3)")
                          .arg(QDir::toNativeSeparators(folder_.output_dir))
                          .arg(chapters_.size())
                          .arg(chapter_time_text(folder_.transcript.duration));
    if (!names.isEmpty()) summary += QStringLiteral("。元の録音: %1").arg(names.join(QStringLiteral("、")));
    summary += doubtful > 0 ? QStringLiteral("。確かめたい所が%1か所あります。").arg(doubtful)
                            : QStringLiteral("。確かめたい所はありません。");
    if (!folder_.recording_problem.isEmpty()) summary += QStringLiteral("\n") + folder_.recording_problem;
    summary_label->setText(summary);
    summary_label->setAccessibleName(summary);
    // A problem with the recordings blocks remaking but not editing; its text has just been added
    // to the summary, so the reason is visible.
    remake_button->setEnabled(folder_.recording_problem.isEmpty());

    // Comparing doubles exactly works because callers pass the very value they stored in the list,
    // not a recomputed one. Setting the current item also selects it, which loads its number into
    // the number box. This bypasses select_chapter, so the opening table does not move after an
    // addition or a renumbering.
    for (std::size_t i = 0; i < chapters_.size(); ++i)
        if (chapters_[i].time == select_time)
            chapter_table->setCurrentItem(chapter_table->topLevelItem(static_cast<int>(i)));
}

// Gives the row of the selected chapter, or -1. Being current is not enough, since an item can
// stay current after its selection is cleared.
int ChapterReview::selected_chapter() const {
    QTreeWidgetItem* item = chapter_table->currentItem();
    return item != nullptr && item->isSelected() ? chapter_table->indexOfTopLevelItem(item) : -1;
}

// An index outside the table is ignored, so callers may pass the -1 of selected_chapter directly.
void ChapterReview::select_chapter(int index) {
    if (index < 0 || index >= chapter_table->topLevelItemCount()) return;
    chapter_table->setCurrentItem(chapter_table->topLevelItem(index));
    // A chapter after a gap points to the openings inside the gap.
    for (std::size_t i = 0; i < openings_.size(); ++i) {
        // after_chapter is the index of the chapter before the gap: with after_chapter 2, the
        // opening belongs to a selection of row 3. The first match wins. Selecting it fires
        // on_opening_selected, so the number box ends up with the missing number instead of the
        // chapter's own.
        const OfferedOpening& o = openings_[i];
        if (o.in_gap() && static_cast<int>(o.after_chapter) + 1 == index) {
            opening_table->setCurrentItem(opening_table->topLevelItem(static_cast<int>(i)));
            opening_table->scrollToItem(opening_table->currentItem());
            break;
        }
    }
}

// Proposes a number for the selected opening, which the user can still change before adding.
// Rebuilding the table can trigger this with no selected row, hence the early returns.
void ChapterReview::on_opening_selected() {
    QTreeWidgetItem* item = opening_table->currentItem();
    if (item == nullptr || !item->isSelected()) return;
    const auto i = static_cast<std::size_t>(opening_table->indexOfTopLevelItem(item));
    if (i >= openings_.size()) return;
    const OfferedOpening& o = openings_[i];
    // The number the chapter there would most likely have.
    ChapterNumber number = o.missing_number;
    // Outside a gap the number follows the last listed chapter that starts earlier. With chapters
    // 1 at 0 s and 2 at 600 s, an opening at 900 s gets 3; one before all chapters gets 1.
    if (!o.in_gap()) {
        number = 1;
        for (const ListedChapter& c : chapters_)
            if (c.time < o.opening.time) number = c.number + 1;
    }
    // The cap is applied before narrowing to int, so a chapter after 9999 is proposed as 9999
    // rather than 10000.
    number_box->setValue(static_cast<int>(std::min<ChapterNumber>(number, kLargestNumber)));
}

// The accessible name is set before the event is sent, so a screen reader that reacts to it reads
// the new text. A refusal differs in colour alone.
void ChapterReview::show_message(const QString& text, bool refusal) {
    message_label->setText(text);
    message_label->setAccessibleName(text);
    // A screen reader hears what was done or refused without looking for it.
    QAccessibleEvent event(message_label, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
    message_label->setStyleSheet(
        QStringLiteral("color: %1;").arg(refusal ? STATUS_COLOUR_ERROR : STATUS_COLOUR_NEUTRAL));
}

// The list is replaced before refresh, because refresh and the selection handlers it triggers read
// chapters_. The message comes last and reminds the user that the files change only with the
// remake button.
void ChapterReview::apply(std::vector<ListedChapter> edited, double select_time, const QString& done) {
    chapters_ = std::move(edited);
    refresh(select_time);
    show_message(done + QStringLiteral("「作り直す」を押すと、章のファイルとCDフォルダに反映されます。"), false);
}

// Serves both the button and Enter in the opening table. The number comes from the box, so a
// number typed after selecting the opening wins over the proposed one.
void ChapterReview::add_at_selected_opening() {
    QTreeWidgetItem* item = opening_table->currentItem();
    const int i = item != nullptr ? opening_table->indexOfTopLevelItem(item) : -1;
    if (i < 0 || static_cast<std::size_t>(i) >= openings_.size()) {
        show_message(QStringLiteral("章が始まるかもしれない所が選ばれていません。右の一覧から1つ選んでください。"),
                     true);
        return;
    }
    // Taken as a copy because apply makes refresh replace openings_.
    const ChapterOpening opening = openings_[static_cast<std::size_t>(i)].opening;
    try {
        const ListedChapter added{opening.time, number_box->value(), opening.heard};
        // The new list is built while the arguments are evaluated, so an exception leaves before
        // apply has touched anything.
        apply(with_chapter_added(chapters_, added, folder_.transcript.duration), opening.time,
              QStringLiteral("第%1章を %2 に加えました。").arg(added.number).arg(chapter_time_text(added.time)));
    } catch (const HakowakeError& e) {
        show_message(e.message(), true);
    }
}

// Serves the button and Enter in the field. A chapter added this way has no heard words, as it
// does not come from an opening.
void ChapterReview::add_at_typed_time() {
    const QString text = time_entry->text().trimmed();
    const std::optional<double> time = parse_chapter_time(text);
    if (!time) {
        show_message(
            text.isEmpty()
                ? QStringLiteral("章を加える時刻を「0:12:34.5」(時:分:秒)のように書いてください。")
                : QStringLiteral("時刻「%1」が読めません。「0:12:34.5」(時:分:秒)のように書いてください。").arg(text),
            true);
        return;
    }
    try {
        const ListedChapter added{*time, number_box->value(), {}};
        apply(with_chapter_added(chapters_, added, folder_.transcript.duration), *time,
              QStringLiteral("第%1章を %2 に加えました。").arg(added.number).arg(chapter_time_text(added.time)));
        // Cleared only after success; a refused time stays in the field to be corrected.
        time_entry->clear();
    } catch (const HakowakeError& e) {
        show_message(e.message(), true);
    }
}

// Without a selection the index is -1, which the cast turns into the largest std::size_t before it
// reaches with_chapter_removed.
void ChapterReview::remove_selected_chapter() {
    const int index = selected_chapter();
    try {
        std::vector<ListedChapter> edited = with_chapter_removed(chapters_, static_cast<std::size_t>(index));
        // Copied from the old list for the message, since apply overwrites chapters_.
        const ListedChapter removed = chapters_[static_cast<std::size_t>(index)];
        apply(std::move(edited), -1.0,
              QStringLiteral("%1 の第%2章を削除しました。").arg(chapter_time_text(removed.time)).arg(removed.number));
        // The row that moved up into the gap is selected, or the new last one: removing row 4 of
        // rows 0 to 4 gives min(4, 3) = 3. Once the table is empty this is min(0, -1) = -1, which
        // select_chapter ignores.
        select_chapter(std::min(index, chapter_table->topLevelItemCount() - 1));
    } catch (const HakowakeError& e) {
        show_message(e.message(), true);
    }
}

// The chapter keeps its time, so that time finds its row again after the tables are rebuilt.
void ChapterReview::renumber_selected_chapter() {
    const int index = selected_chapter();
    try {
        std::vector<ListedChapter> edited =
            with_chapter_renumbered(chapters_, static_cast<std::size_t>(index), number_box->value());
        const ListedChapter& c = edited[static_cast<std::size_t>(index)];
        // The text and the time are taken out first because c refers into edited, which is moved
        // away in the call to apply.
        const QString done =
            QStringLiteral("%1 の章の番号を第%2章にしました。").arg(chapter_time_text(c.time)).arg(c.number);
        const double time = c.time;
        apply(std::move(edited), time, done);
    } catch (const HakowakeError& e) {
        show_message(e.message(), true);
    }
}

}  // namespace hakowake::gui
