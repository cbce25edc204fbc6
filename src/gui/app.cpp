/*
 * Builds the main window and turns its state into runs. selected_files_ and the controls hold the
 * person's choices; on_run checks them, make_request packs them and the controller runs the
 * request. What a run reports comes back through handle_message, which feeds the status line, the
 * log and the summary until finish_run unlocks the settings. A result can be opened for review and
 * made again by remake_from_review, along much the same path. Message boxes keep processing events
 * while they wait, so preparing_ and closing_ keep a second action from slipping in between.
 */
#include "gui/app.h"

#include <QAccessible>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItem>
#include <QTreeWidgetItemIterator>
#include <QUrl>
#include <QVBoxLayout>

#include "core/chapters/chapter_detect.h"
#include "core/errors.h"
#include "core/fs_util.h"
#include "core/recording_rules.h"
#include "core/run_messages.h"
#include "core/runs/chapter_review.h"
#include "core/runs/output_folders.h"
#include "core/runs/prerun.h"
#include "core/runs/recording_runs.h"
#include "core/version_check.h"
#include "gui/chapter_review.h"
#include "gui/closing.h"
#include "gui/widgets.h"
#include "gui/window_geometry.h"

namespace hakowake::gui {

namespace {

// Lower case and without the dot, as is_video_file compares them. The same five endings stand in
// the filters of media_filters; a new one has to be added in both places, or the dialog offers
// files that are not recognised as videos.
const QStringList VIDEO_EXTENSIONS = {QStringLiteral("avi"), QStringLiteral("m4v"), QStringLiteral("mkv"),
                                      QStringLiteral("mov"), QStringLiteral("mp4")};

QString media_filters() {
#ifdef _WIN32
    const QString any = QStringLiteral("*.*");
#else
    const QString any = QStringLiteral("*");  // "*.*" would leave out names without a dot here
#endif
    return QStringLiteral(
               "動画・音声ファイル (*.mp4 *.mov *.mkv *.avi *.m4v *.wav *.mp3 *.m4a *.flac *.aac *.ogg);;"
               "動画ファイル (*.mp4 *.mov *.mkv *.avi *.m4v);;"
               "音声ファイル (*.wav *.mp3 *.m4a *.flac *.aac *.ogg);;"
               "すべてのファイル (") +
           any + QLatin1Char(')');
}

QFont make_font(int points, bool bold = false) {
    QFont font(ui_font_family(), points);
    font.setBold(bold);
    return font;
}

// Sets both roles, since a label draws its text with WindowText and an editor with Text. The
// palette is copied, changed and set again, so its other colours stay as they were.
void set_text_colour(QWidget* widget, const QString& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, QColor(colour));
    palette.setColor(QPalette::Text, QColor(colour));
    widget->setPalette(palette);
}

QLabel* make_description(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(make_font(10));
    label->setWordWrap(true);
    set_text_colour(label, DESCRIPTION_COLOUR);
    return label;
}

QLabel* make_heading(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(make_font(12, true));
    return label;
}

// Announces a changed text to screen readers.
void announce_name_change(QWidget* widget) {
    QAccessibleEvent event(widget, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
}

}  // namespace

// Goes by the last ending alone and ignores its case: "talk.part1.MP4" is a video. The file itself
// is not opened.
bool is_video_file(const QString& path) { return VIDEO_EXTENSIONS.contains(QFileInfo(path).suffix().toLower()); }

// The switch names every outcome and has no default; a value outside the four reaches the
// exception below instead of leaving the status line blank.
QString outcome_text(Outcome outcome) {
    switch (outcome) {
        case Outcome::success:
            return QStringLiteral("完了しました。「出力フォルダを開く」を押して中身をご確認ください。");
        case Outcome::partial:
            return QStringLiteral("一部のファイルでエラーが起きました。下の内容を確認してください。");
        case Outcome::cancelled:
            return QStringLiteral("中断しました。途中まで作られたファイルは使わないでください。");
        case Outcome::error:
            return QStringLiteral("エラーで止まりました。下の内容を確認し、もう一度お試しください。");
    }
    throw HakowakeError(QStringLiteral("不明な結果です: %1").arg(static_cast<int>(outcome)));
}

QString outcome_colour(Outcome outcome) {
    switch (outcome) {
        case Outcome::success:
            return STATUS_COLOUR_SUCCESS;
        case Outcome::partial:
        case Outcome::cancelled:
            return STATUS_COLOUR_WARNING;
        case Outcome::error:
            return STATUS_COLOUR_ERROR;
    }
    throw HakowakeError(QStringLiteral("不明な結果です: %1").arg(static_cast<int>(outcome)));
}

QString version_notice_text(const QString& version) {
    return QStringLiteral("新しいバージョン(v%1)があります。クリックして開く →").arg(version);
}

// The family is chosen at the first call and kept. The font database needs the application object,
// so nothing may ask for a font before that exists.
QString ui_font_family() {
    static const QString family = [] {
        const QStringList families = QFontDatabase::families();
        if (families.contains(QStringLiteral("Meiryo"))) return QStringLiteral("Meiryo");
        return QStringLiteral("Noto Sans CJK JP");
    }();
    return family;
}

// The order counts here. The controller must exist before build_widgets, which ends by calling
// on_mode_change and so asks whether a run is active, and theme_bg_ must be set because
// build_widgets paints the settings with it. The handler is set before the channel is drained, so
// that the first message already has somewhere to go.
App::App(const AppOptions& options, QWidget* parent) : QWidget(parent), options_(options) {
    setWindowTitle(WINDOW_TITLE);
    setAccessibleName(WINDOW_TITLE);
    install_accessibility_factories();
    configure_fonts();
    controller_ = new RunController(this);
    const QColor bg = palette().color(QPalette::Window);
    theme_bg_ = bg.isValid() ? bg.name() : QStringLiteral("#fafafa");
    build_widgets();
    place_window();

    controller_->set_handler([this](const ChannelMessage& m) { handle_message(m); },
                             [this](const QString& error) { log(QStringLiteral("(内部表示エラー: %1)").arg(error)); });
    controller_->start_draining();
    // An address in the options replaces the built-in one even when it is empty; value_or falls
    // back only when none was given.
    controller_->start_version_check(options_.version_check_url.value_or(version_check_url()));
}

App::~App() = default;

void App::configure_fonts() {
    QApplication::setFont(make_font(12));
    setFont(make_font(12));
}

// Makes one check button with an explanation below it and returns the button. The object names
// belong together: "combine_check" gets a label called "combine_check_description". The
// description is also given to the button for screen readers.
QCheckBox* App::add_option(QWidget* parent, QVBoxLayout* layout, const QString& name, const QString& text,
                           const QString& description) {
    auto* check = new QCheckBox(text, parent);
    check->setObjectName(name);
    check->setAccessibleName(text);
    check->setAccessibleDescription(description);
    layout->addSpacing(6);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(8, 0, 8, 0);
    row->addWidget(check);
    layout->addLayout(row);
    auto* label = new OptionHint(description, parent);
    label->setObjectName(name + QStringLiteral("_description"));
    label->setFont(make_font(10));
    label->setWordWrap(true);
    label->setMaximumWidth(OPTION_WRAP_LENGTH);  // lines stay readable on a wide window
    label->setCursor(Qt::PointingHandCursor);
    set_text_colour(label, DESCRIPTION_COLOUR);
    // The description belongs to its check button; readers meet it as that button's description only.
    auto* description_row = new QHBoxLayout;
    description_row->setContentsMargins(36, 0, 8, 0);
    description_row->addWidget(label);
    layout->addLayout(description_row);
    // A click on the explanation works like one on the button. The test matters because the label
    // can still be clicked while its button is disabled, as skip_reencode_check is when a video is
    // chosen.
    connect(label, &ClickableLabel::clicked, check, [check] {
        if (check->isEnabled()) check->toggle();
    });
    return check;
}

// Step 1: the files and their order.
QWidget* App::build_step1(QWidget* inner) {
    auto* step1 = new QWidget(inner);
    step1->setObjectName(QStringLiteral("step1"));
    auto* step1_layout = new QVBoxLayout(step1);
    step1_layout->setContentsMargins(0, 0, 0, 0);
    step1_layout->setSpacing(4);
    step1_layout->addWidget(make_heading(QStringLiteral("① ファイルを選ぶ"), step1));
    auto* select_row = new QHBoxLayout;
    select_button = new QPushButton(QStringLiteral("ファイルを追加"), step1);
    select_button->setObjectName(QStringLiteral("select_button"));
    select_button->setAccessibleName(QStringLiteral("ファイルを追加"));
    const QString select_hint = QStringLiteral("(1つずつでも複数まとめてでも可。押すたびに一覧に追加されます)");
    select_button->setAccessibleDescription(select_hint);
    select_row->addWidget(select_button);
    select_row->addSpacing(8);
    select_row->addWidget(make_description(select_hint, step1), 1);
    step1_layout->addLayout(select_row);
    files_count_label = new QLabel(QStringLiteral("選択済み: なし"), step1);
    files_count_label->setObjectName(QStringLiteral("files_count_label"));
    step1_layout->addWidget(files_count_label);

    auto* list_row = new QHBoxLayout;
    files_listbox = new FileList(step1);
    files_listbox->setObjectName(QStringLiteral("files_listbox"));
    files_listbox->setAccessibleName(QStringLiteral("選択済みのファイル"));
    files_listbox->setAccessibleDescription(
        QStringLiteral("上から順に処理します。Deleteキーで外し、ファイルをここへドラッグして追加できます。"));
    files_listbox->setFont(make_font(11));
    const int row_height = QFontMetrics(files_listbox->font()).height() + 4;
    // Minimum and maximum are equal, which fixes the list at three rows; longer lists scroll. With
    // a font 18 pixels high and a frame of 1, a row takes 22 and the list 3 * 22 + 2 = 68.
    files_listbox->setMinimumHeight(3 * row_height + 2 * files_listbox->frameWidth());
    files_listbox->setMaximumHeight(3 * row_height + 2 * files_listbox->frameWidth());
    list_row->addWidget(files_listbox, 1);
    list_row->addSpacing(8);
    auto* move_column = new QVBoxLayout;
    move_column->setSpacing(4);
    auto* move_row = new QHBoxLayout;
    move_row->setSpacing(4);
    move_up_button = new QPushButton(QStringLiteral("↑"), step1);
    move_up_button->setObjectName(QStringLiteral("move_up_button"));
    move_up_button->setAccessibleName(QStringLiteral("選んだファイルを上へ"));
    move_down_button = new QPushButton(QStringLiteral("↓"), step1);
    move_down_button->setObjectName(QStringLiteral("move_down_button"));
    move_down_button->setAccessibleName(QStringLiteral("選んだファイルを下へ"));
    // Both arrows get the same width, taken from the font, so the two buttons line up whatever
    // their glyphs measure.
    const int arrow_width = QFontMetrics(move_up_button->font()).horizontalAdvance(QLatin1Char('0')) * 3 + 16;
    move_up_button->setFixedWidth(arrow_width);
    move_down_button->setFixedWidth(arrow_width);
    move_row->addWidget(move_up_button);
    move_row->addWidget(move_down_button);
    move_column->addLayout(move_row);
    remove_file_button = new QPushButton(QStringLiteral("削除"), step1);
    remove_file_button->setObjectName(QStringLiteral("remove_file_button"));
    remove_file_button->setAccessibleName(QStringLiteral("選んだファイルを一覧から削除"));
    move_column->addWidget(remove_file_button);
    move_column->addStretch(1);
    list_row->addLayout(move_column);
    step1_layout->addLayout(list_row);
    return step1;
}

// Step 2: the kind of run and its options.
QWidget* App::build_step2(QWidget* inner) {
    auto* step2 = new QWidget(inner);
    step2->setObjectName(QStringLiteral("step2"));
    auto* step2_layout = new QVBoxLayout(step2);
    step2_layout->setContentsMargins(0, 8, 0, 0);
    step2_layout->setSpacing(0);
    step2_layout->addWidget(make_heading(QStringLiteral("② 分け方を選ぶ"), step2));
    step2_layout->addSpacing(4);
    reading_mode_radio = new QRadioButton(QStringLiteral("朗読・講演(「第N章」等の合言葉で章ごとに振り分ける)"), step2);
    reading_mode_radio->setObjectName(QStringLiteral("reading_mode_radio"));
    reading_mode_radio->setAccessibleName(reading_mode_radio->text());
    music_mode_radio = new QRadioButton(QStringLiteral("音楽(曲を分割せずCDへ振り分ける)"), step2);
    music_mode_radio->setObjectName(QStringLiteral("music_mode_radio"));
    music_mode_radio->setAccessibleName(music_mode_radio->text());
    // The mode and the track order each have a group of their own, so that choosing in one pair
    // leaves the other pair alone.
    mode_group_ = new QButtonGroup(this);
    mode_group_->addButton(reading_mode_radio);
    mode_group_->addButton(music_mode_radio);
    // Set before build_widgets connects the toggled signal, so nothing reacts yet; build_widgets
    // calls on_mode_change itself once everything exists.
    reading_mode_radio->setChecked(true);
    step2_layout->addWidget(reading_mode_radio);
    step2_layout->addWidget(music_mode_radio);

    // The options of each mode sit in a frame of their own, which lets on_mode_change swap them by
    // showing one and hiding the other. Hidden check buttons keep their state, so run_checks has
    // to leave them out for music.
    reading_options_frame = new QWidget(step2);
    reading_options_frame->setObjectName(QStringLiteral("reading_options_frame"));
    auto* reading_layout = new QVBoxLayout(reading_options_frame);
    reading_layout->setContentsMargins(0, 8, 0, 0);
    reading_layout->setSpacing(0);
    auto* template_row = new QHBoxLayout;
    const QString template_label_text = QStringLiteral("章の合言葉(数字を「N」に置き換え。例: 第N章):");
    auto* template_label = new QLabel(template_label_text, reading_options_frame);
    template_row->addWidget(template_label);
    chapter_template_entry = new QLineEdit(DEFAULT_CHAPTER_TEMPLATE, reading_options_frame);
    chapter_template_entry->setObjectName(QStringLiteral("chapter_template_entry"));
    chapter_template_entry->setAccessibleName(QStringLiteral("章の合言葉"));
    chapter_template_entry->setAccessibleDescription(
        QStringLiteral("数字を「N」に置き換えて書きます。例: 第N章。空のときは第N章を使います。"));
    template_label->setBuddy(chapter_template_entry);
    // Room for about twenty digits: with digits 8 pixels wide this is 20 * 8 + 12 = 172. Longer
    // text scrolls inside the field.
    chapter_template_entry->setFixedWidth(
        QFontMetrics(chapter_template_entry->font()).horizontalAdvance(QLatin1Char('0')) * 20 + 12);
    template_row->addSpacing(4);
    template_row->addWidget(chapter_template_entry);
    template_row->addStretch(1);
    reading_layout->addLayout(template_row);
    combine_check = add_option(reading_options_frame, reading_layout, QStringLiteral("combine_check"),
                               QStringLiteral("複数のファイルを1本につないでから分ける"),
                               QStringLiteral("つなぐ順番は、上の「選択済み」に並んでいる順です。"));
    cd_fill_check =
        add_option(reading_options_frame, reading_layout, QStringLiteral("cd_fill_check"),
                   QStringLiteral("章をCDへうまく振り分けて枚数を減らす(章の途中で区切ることがあります)"),
                   QStringLiteral("空きが大きく余る場合だけ無音部分で章を区切ります(通常版とは別フォルダ)。"));
    skip_reencode_check =
        add_option(reading_options_frame, reading_layout, QStringLiteral("skip_reencode_check"),
                   QStringLiteral("音声ファイルを変換せずそのまま出力する(上級者向け)"),
                   QStringLiteral("WAV変換を省いて高速化。CD作成ソフトがMP3等に対応している場合だけお使いください。"));
    announce_chapters_check =
        add_option(reading_options_frame, reading_layout, QStringLiteral("announce_chapters_check"),
                   QStringLiteral("章の冒頭で章番号を音声案内する(視覚障がいの方向け)"),
                   QStringLiteral("章頭で「第◯章です」と自動読み上げ。朗読者も章番号を言うと二重に聞こえます。"));
    daisy_check = add_option(
        reading_options_frame, reading_layout, QStringLiteral("daisy_check"), QStringLiteral("DAISY版(録音図書)も作る"),
        QStringLiteral("章を見出しにしたDAISY "
                       "2.02の録音図書を「DAISY版」フォルダに作ります。DAISY再生機で章ごとに移動できます。"));
    cue_check = add_option(reading_options_frame, reading_layout, QStringLiteral("cue_check"),
                           QStringLiteral("CDフォルダごとにCUEシートも作る(上級者向け)"),
                           QStringLiteral("CUEシートに対応した書き込みソフトで、曲順どおりに1回で書き込めます。"));
    prioritize_speed_check = add_option(
        reading_options_frame, reading_layout, QStringLiteral("prioritize_speed_check"),
        QStringLiteral("処理速度を優先する(他の作業がしにくくなります)"),
        QStringLiteral("音声を聞き取っている間、PC全体が重くなりやすくなる代わりに処理が速くなることがあります。"));
    step2_layout->addWidget(reading_options_frame);

    music_options_frame = new QWidget(step2);
    music_options_frame->setObjectName(QStringLiteral("music_options_frame"));
    auto* music_layout = new QVBoxLayout(music_options_frame);
    music_layout->setContentsMargins(0, 8, 0, 4);
    music_layout->setSpacing(0);
    const QString music_hint = QStringLiteral("曲は途中で切らずにまるごと、1枚79分以内のCDフォルダへ振り分けます。");
    music_layout->addWidget(make_description(music_hint, music_options_frame));
    music_layout->addSpacing(4);
    keep_order_radio = new QRadioButton(QStringLiteral("曲順を保ったまま振り分ける"), music_options_frame);
    keep_order_radio->setObjectName(QStringLiteral("keep_order_radio"));
    keep_order_radio->setAccessibleName(keep_order_radio->text());
    keep_order_radio->setAccessibleDescription(music_hint);
    reorder_radio = new QRadioButton(QStringLiteral("曲順を無視して79分の限界まで振り分ける"), music_options_frame);
    reorder_radio->setObjectName(QStringLiteral("reorder_radio"));
    reorder_radio->setAccessibleName(reorder_radio->text());
    reorder_radio->setAccessibleDescription(music_hint);
    order_group_ = new QButtonGroup(this);
    order_group_->addButton(keep_order_radio);
    order_group_->addButton(reorder_radio);
    keep_order_radio->setChecked(true);
    for (QRadioButton* radio : {keep_order_radio, reorder_radio}) {
        auto* row = new QHBoxLayout;
        row->setContentsMargins(20, 0, 20, 0);
        row->addWidget(radio);
        music_layout->addLayout(row);
    }
    step2_layout->addWidget(music_options_frame);
    return step2;
}

// Step 3: the run buttons.
void App::build_step3() {
    // A child of the window and not of the settings area, so the buttons stay in view while the
    // settings scroll, and during a run, when the settings are hidden.
    step3 = new QWidget(this);
    step3->setObjectName(QStringLiteral("step3"));
    auto* step3_layout = new QVBoxLayout(step3);
    step3_layout->setContentsMargins(12, 8, 12, 2);
    step3_layout->setSpacing(0);
    auto* step3_heading_row = new QHBoxLayout;
    step3_heading_row->addWidget(make_heading(QStringLiteral("③ 開始"), step3));
    step3_heading_row->addSpacing(8);
    const QString step3_hint =
        QStringLiteral("(音声ファイルを作るところまでです。CD-Rへの書き込みは別途、書き込みソフトで行ってください)");
    step3_heading_row->addWidget(make_description(step3_hint, step3), 1);
    step3_layout->addLayout(step3_heading_row);
    step3_layout->addSpacing(4);
    auto* buttons_row = new QHBoxLayout;
    buttons_row->setSpacing(0);
    run_button = new QPushButton(QStringLiteral("実行"), step3);
    run_button->setObjectName(QStringLiteral("run_button"));
    run_button->setAccessibleName(QStringLiteral("実行"));
    run_button->setAccessibleDescription(step3_hint);
    // Stays off until add_files has put a file in the list.
    run_button->setEnabled(false);
    run_button->setDefault(false);
    // In the style below, focus widens the border from 1 to 3 pixels and takes the same 2 off the
    // padding. 1 + 6 and 3 + 4 are both 7, 1 + 22 and 3 + 20 both 23, so the button keeps its size
    // when focus arrives. A change to one of these values needs the matching change to the other.
    run_button->setAutoDefault(false);
    // The one accent button; a thick amber ring shows keyboard focus on it.
    run_button->setStyleSheet(QStringLiteral(
        "QPushButton#run_button { background: #0a5fa8; color: white; font-weight: bold; border: 1px solid #084c86;"
        " border-radius: 4px; padding: 6px 22px; }"
        "QPushButton#run_button:hover { background: #0c6cc0; }"
        "QPushButton#run_button:pressed { background: #084c86; }"
        "QPushButton#run_button:focus { border: 3px solid #f0a000; padding: 4px 20px; background: #0a5fa8; }"
        "QPushButton#run_button:disabled { background: #c3ced9; color: #f5f7f9; border-color: #b0bcc8; }"));
    cancel_button = new QPushButton(QStringLiteral("中断"), step3);
    cancel_button->setObjectName(QStringLiteral("cancel_button"));
    cancel_button->setAccessibleName(QStringLiteral("中断"));
    cancel_button->setEnabled(false);
    open_output_button = new QPushButton(QStringLiteral("出力フォルダを開く"), step3);
    open_output_button->setObjectName(QStringLiteral("open_output_button"));
    open_output_button->setAccessibleName(QStringLiteral("出力フォルダを開く"));
    open_output_button->setEnabled(false);
    review_button = new QPushButton(QStringLiteral("章を確かめる"), step3);
    review_button->setObjectName(QStringLiteral("review_button"));
    review_button->setAccessibleName(QStringLiteral("章を確かめる"));
    review_button->setAccessibleDescription(
        QStringLiteral("今回の結果の章を一覧で確かめ、直して作り直します。音声の聞き取りはしません。"));
    review_button->setEnabled(false);
    open_result_button = new QPushButton(QStringLiteral("前回の結果を開く"), step3);
    open_result_button->setObjectName(QStringLiteral("open_result_button"));
    open_result_button->setAccessibleName(QStringLiteral("前回の結果を開く"));
    open_result_button->setAccessibleDescription(
        QStringLiteral("読み上げモードの結果のフォルダを選び、その章を確かめます。フォルダをこのウィンドウにドラッグし"
                       "ても開けます。"));
    buttons_row->addWidget(run_button);
    buttons_row->addSpacing(8);
    buttons_row->addWidget(cancel_button);
    buttons_row->addSpacing(8);
    buttons_row->addWidget(open_output_button);
    buttons_row->addSpacing(8);
    buttons_row->addWidget(review_button);
    buttons_row->addSpacing(8);
    buttons_row->addWidget(open_result_button);
    buttons_row->addStretch(1);
    step3_layout->addLayout(buttons_row);
    step3_layout->addSpacing(6);
    // A second copy of the speed option for use during a run, when the settings area with the
    // first one is hidden. build_widgets ties the two together.
    running_speed_check = new QCheckBox(QStringLiteral("処理速度を優先する(他の作業がしにくくなります)"), step3);
    running_speed_check->setObjectName(QStringLiteral("running_speed_check"));
    running_speed_check->setAccessibleName(running_speed_check->text());
    // Copies the description from the button made in build_step2, so that step has to be built
    // before this one.
    running_speed_check->setAccessibleDescription(prioritize_speed_check->accessibleDescription());
    running_speed_check->hide();
    step3_layout->addWidget(running_speed_check);
}

// The footer, and the bottom area: empty until the first run or an update notice.
void App::build_footer_and_bottom() {
    // ---- Footer ----
    footer = new QWidget(this);
    footer->setObjectName(QStringLiteral("footer"));
    auto* footer_layout = new QHBoxLayout(footer);
    footer_layout->setContentsMargins(12, 2, 12, 4);
    footer_label = new QLabel(QStringLiteral("v") + program_version() + QStringLiteral(" ／ Nagiya"), footer);
    footer_label->setObjectName(QStringLiteral("footer_label"));
    footer_label->setFont(make_font(9));
    set_text_colour(footer_label, FOOTER_COLOUR);
    footer_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    footer_layout->addStretch(1);
    footer_layout->addWidget(footer_label);

    // ---- Bottom area: empty until the first run or an update notice ----
    bottom = new QWidget(this);
    bottom->setObjectName(QStringLiteral("bottom"));
    bottom_layout_ = new QVBoxLayout(bottom);
    bottom_layout_->setContentsMargins(12, 0, 12, 0);
    bottom_layout_->setSpacing(0);
    status_label = new QLabel(bottom);
    status_label->setObjectName(QStringLiteral("status_label"));
    status_label->setFont(make_font(12, true));
    status_label->setWordWrap(true);
    status_label->setMaximumWidth(OPTION_WRAP_LENGTH);
    status_label->setAccessibleName(QStringLiteral("状態"));
    status_label->setContentsMargins(0, 6, 0, 0);
    progress_bar = new QProgressBar(bottom);
    progress_bar->setObjectName(QStringLiteral("progress_bar"));
    progress_bar->setAccessibleName(QStringLiteral("進み具合"));
    // A range from 0 to 0 makes Qt show a moving busy bar instead of a share of the work.
    // update_progress switches to 0 to 100 once a percentage is known.
    progress_bar->setRange(0, 0);
    progress_bar->setTextVisible(false);
    progress_bar->setFixedHeight(14);
    version_label = new ClickableLabel(bottom);
    version_label->setObjectName(QStringLiteral("version_label"));
    set_text_colour(version_label, LINK_COLOUR);
    version_label->setCursor(Qt::PointingHandCursor);
    version_label->setFocusPolicy(Qt::StrongFocus);
    version_label->setAccessibleName(QStringLiteral("新しいバージョンのお知らせ"));
    version_label->setAccessibleDescription(QStringLiteral("お知らせのページをブラウザで開きます"));
    log_area = new LogArea(bottom);
    log_area->setObjectName(QStringLiteral("log_area"));
    log_area->setAccessibleName(QStringLiteral("処理の記録"));
    log_area->setReadOnly(true);
    // Read-only, yet a caret for keyboard and screen-reader users to move through the lines.
    log_area->setTextInteractionFlags(Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse);
    log_area->setFont(make_font(11));
    log_area->setMinimumHeight(QFontMetrics(log_area->font()).height() * 2 + 12);
    log_area->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    result_summary = new QTreeWidget(bottom);
    result_summary->setObjectName(QStringLiteral("result_summary"));
    result_summary->setAccessibleName(QStringLiteral("結果のまとめ"));
    result_summary->setAccessibleDescription(QStringLiteral("ファイルごとの結果、要確認の点、出力先、次にすること"));
    result_summary->setHeaderHidden(true);
    result_summary->setColumnCount(1);
    result_summary->setRootIsDecorated(false);
    result_summary->setItemsExpandable(false);
    result_summary->setWordWrap(true);
    result_summary->setFont(make_font(11));
    result_summary->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    for (QWidget* w : {static_cast<QWidget*>(status_label), static_cast<QWidget*>(progress_bar),
                       static_cast<QWidget*>(version_label), static_cast<QWidget*>(result_summary),
                       static_cast<QWidget*>(log_area)}) {
        // All five start hidden, and their order here is only provisional: place_in_bottom moves
        // each one to its position when it is first needed.
        w->hide();
        bottom_layout_->addWidget(w);
    }
    bottom->hide();
}

// Puts the parts together, connects them and brings them into their starting state. The three
// steps are built in order because step 3 reads from step 2, and the connections come after all of
// them because they name widgets of every part.
void App::build_widgets() {
    // Keyboard focus plainly visible on every control: the run button's amber ring on the others
    // too. Check and radio buttons keep a transparent border when unfocused so that nothing moves.
    setStyleSheet(
        QStringLiteral(
            "QCheckBox, QRadioButton { border: 2px solid transparent; border-radius: 4px; padding: 1px 3px; }"
            "QCheckBox:focus, QRadioButton:focus { border-color: %1; }"
            "QListWidget:focus, QTreeWidget:focus, QPlainTextEdit:focus, QLineEdit:focus, QScrollArea:focus"
            " { border: 2px solid %1; }"
            "QPushButton:focus { border: 2px solid %1; border-radius: 4px; padding: 4px 12px; background: "
            "palette(button); }"
            "QLabel:focus { border: 2px solid %1; border-radius: 3px; }"
            "QListWidget#files_listbox[dropTarget=\"true\"] { border: 2px dashed #0a5fa8; background: #eaf3fb; }")
            .arg(FOCUS_COLOUR));
    root_layout_ = new QVBoxLayout(this);
    root_layout_->setContentsMargins(0, 0, 0, 0);
    root_layout_->setSpacing(0);

    // ---- Steps 1 and 2, scrolling when the window is low ----
    settings_area = new SettingsArea(this);
    settings_area->setObjectName(QStringLiteral("settings_area"));
    settings_area->setAccessibleName(QStringLiteral("設定"));
    settings_area->setFocusPolicy(Qt::NoFocus);  // its controls take the focus, and it scrolls to them
    auto* inner = new QWidget;
    inner->setObjectName(QStringLiteral("settings_inner"));
    inner->setAutoFillBackground(true);
    // The content of the scroll area paints its own background, so it is given the window colour
    // noted in the constructor.
    QPalette inner_palette = inner->palette();
    inner_palette.setColor(QPalette::Window, QColor(theme_bg_));
    inner->setPalette(inner_palette);
    auto* inner_layout = new QVBoxLayout(inner);
    inner_layout->setContentsMargins(12, 8, 12, 0);
    inner_layout->setSpacing(0);

    inner_layout->addWidget(build_step1(inner));
    inner_layout->addWidget(build_step2(inner));
    inner_layout->addStretch(1);
    settings_area->setWidget(inner);

    // ---- Step 3 ----
    build_step3();

    // ---- Footer and bottom area ----
    build_footer_and_bottom();

    // Height is given first to the settings, which scroll, then step 3, then the bottom area.
    // Each takes its asked-for height first; what is left goes to the expanding ones, the settings
    // and, once the log is shown, the bottom area.
    root_layout_->addWidget(settings_area, 0);
    root_layout_->addWidget(step3, 0);
    root_layout_->addWidget(bottom, 0);
    root_layout_->addWidget(footer, 0);

    // ---- Commands ----
    connect(select_button, &QPushButton::clicked, this, &App::on_select_files);
    connect(remove_file_button, &QPushButton::clicked, this, &App::remove_selected_file);
    // The list's own requests and the buttons end in the same two methods. Those methods repeat
    // the checks, because a key pressed in the list gets there without passing a disabled button.
    connect(files_listbox, &FileList::remove_requested, this, &App::remove_selected_file);
    connect(files_listbox, &FileList::move_requested, this, &App::move_selected_file);
    connect(files_listbox, &FileList::files_dropped, this, [this](const QStringList& paths) {
        // The list stays enabled during a run, so files dropped on it have to be refused here.
        if (!controller_->running() && select_button->isEnabled()) add_files(paths);
    });
    connect(move_up_button, &QPushButton::clicked, this, [this] { move_selected_file(-1); });
    connect(move_down_button, &QPushButton::clicked, this, [this] { move_selected_file(+1); });
    // One of the two mode buttons is enough: they exclude each other, so every change of mode
    // toggles this one, and on_mode_change runs once per change instead of twice.
    connect(reading_mode_radio, &QRadioButton::toggled, this, [this] { on_mode_change(); });
    connect(run_button, &QPushButton::clicked, this, &App::on_run);
    connect(cancel_button, &QPushButton::clicked, this, &App::on_cancel);
    connect(open_output_button, &QPushButton::clicked, this, &App::on_open_output);
    connect(review_button, &QPushButton::clicked, this, &App::on_review_last_result);
    connect(open_result_button, &QPushButton::clicked, this, &App::on_open_earlier_result);
    // The window itself takes a dropped result folder; files for the list are dropped on the list.
    setAcceptDrops(true);
    connect(version_label, &ClickableLabel::clicked, this, [this] {
        const QUrl url(version_link_);
        // Only a web page is opened; the document could name anything.
        if (url.isValid() && (url.scheme() == QStringLiteral("https") || url.scheme() == QStringLiteral("http")))
            QDesktopServices::openUrl(url);
    });
    // The two speed check buttons are one setting.
    for (QCheckBox* check : {prioritize_speed_check, running_speed_check}) {
        connect(check, &QCheckBox::toggled, this, [this, check](bool on) {
            QCheckBox* other = check == prioritize_speed_check ? running_speed_check : prioritize_speed_check;
            // Without the blocker, setting the other button would send its own toggled signal, and
            // the choice would be passed on and logged a second time.
            const QSignalBlocker block(other);
            other->setChecked(on);
            sync_prioritize_speed(on);
        });
    }

    // Japanese button texts come out a little wider than measured; give them room to breathe.
    for (QPushButton* button :
         {select_button, remove_file_button, cancel_button, open_output_button, review_button, open_result_button})
        button->setMinimumWidth(QFontMetrics(button->font()).horizontalAdvance(button->text()) + 32);

    // Keyboard order follows the steps.
    const QList<QWidget*> order = {select_button,
                                   files_listbox,
                                   move_up_button,
                                   move_down_button,
                                   remove_file_button,
                                   reading_mode_radio,
                                   music_mode_radio,
                                   chapter_template_entry,
                                   combine_check,
                                   cd_fill_check,
                                   skip_reencode_check,
                                   announce_chapters_check,
                                   daisy_check,
                                   cue_check,
                                   prioritize_speed_check,
                                   keep_order_radio,
                                   reorder_radio,
                                   run_button,
                                   cancel_button,
                                   open_output_button,
                                   review_button,
                                   open_result_button,
                                   running_speed_check,
                                   version_label,
                                   log_area};
    // Each call links one neighbouring pair, so the chain holds only if the pairs are set from
    // front to back. A new control has to be put into the list above at its place, or Tab reaches
    // it out of order.
    for (qsizetype i = 0; i + 1 < order.size(); ++i) setTabOrder(order[i], order[i + 1]);

    // The radio button was checked before its signal was connected, so the first state is set by
    // hand: the frame of the other mode is hidden, and the empty list gets its caption.
    on_mode_change();
    refresh_files_list();
}

void App::place_window() {
    QScreen* screen = this->screen() != nullptr ? this->screen() : QGuiApplication::primaryScreen();
    // Fonts and style sheet have to be applied and the layout worked out first; otherwise sizeHint
    // would answer for the widgets as they were before styling.
    ensurePolished();
    layout()->activate();
    QSize requested = sizeHint();
    const int width = std::max(WINDOW_MIN_OPEN_WIDTH, requested.width());
    // Wrapped labels need less height the wider they are, so the height is asked for at the width
    // the window will really open with, not at the narrower hint.
    if (layout()->hasHeightForWidth()) requested.setHeight(layout()->totalHeightForWidth(width));
    // Without a screen a size of 1024 by 768 is assumed, so that the placement still has something
    // to work with.
    const QSize screen_size = screen != nullptr ? screen->size() : QSize(1024, 768);
    const WindowPlacement placement =
        hakowake::gui::place_window(requested, work_area_vertical_bounds(screen), screen_size);
    const QRect offset = screen != nullptr ? screen->geometry() : QRect();
    resize(placement.frame.size());
    // The screen's own origin is added, which matters with several screens: on one that begins at
    // x = 1920, a corner at 100 goes to 2020.
    move(placement.frame.topLeft() + offset.topLeft());
    setMinimumSize(placement.minimum);
}

// ---- Files ------------------------------------------------------------------------------------

void App::add_files(const QStringList& paths) {
    // A cancelled file dialog arrives here as an empty list and changes nothing, not even the
    // shown result of the last run.
    if (paths.isEmpty()) return;
    QStringList already;
    // Paths are compared as text, so the same file written in another way counts as a different
    // one. With a.mp3 in the list, adding a.mp3 and b.mp3 appends b.mp3 and names a.mp3 in the
    // message. Two refused files of the same name are mentioned once.
    for (const QString& path : paths) {
        if (!selected_files_.contains(path))
            selected_files_ << path;
        else if (!already.contains(QFileInfo(path).fileName()))
            already << QFileInfo(path).fileName();
    }
    has_video_selection_ = std::any_of(selected_files_.begin(), selected_files_.end(), is_video_file);
    refresh_files_list();
    // A run that was cancelled or failed leaves the button reading 再実行; with a new choice of files
    // it is a plain start again.
    set_run_button_text(QStringLiteral("実行"));
    run_button->setEnabled(true);
    update_skip_reencode_state();
    // A file added twice is kept once; the person hears why nothing changed.
    if (!already.isEmpty()) {
        ensure_status_label_visible();
        // Comes after refresh_files_list, which empties the status line and would wipe this
        // message out.
        set_status(QStringLiteral("すでに一覧にあるため追加しませんでした: %1").arg(already.join(QStringLiteral("、"))),
                   STATUS_COLOUR_NEUTRAL);
    }
}

void App::on_select_files() {
    const QStringList paths =
        QFileDialog::getOpenFileNames(this, QStringLiteral("動画・音声ファイルを選択"), QString(), media_filters());
    add_files(paths);
}

void App::remove_selected_file() {
    const int row = files_listbox->currentRow();
    // The Delete key reaches this method through the list, not through the button, so the disabled
    // button alone would not stop it during a run. A row of -1 means that nothing is selected.
    if (row < 0 || row >= selected_files_.size() || controller_->running() || !select_button->isEnabled()) return;
    selected_files_.removeAt(row);
    has_video_selection_ = std::any_of(selected_files_.begin(), selected_files_.end(), is_video_file);
    refresh_files_list();
    update_skip_reencode_state();
    if (selected_files_.isEmpty()) {
        run_button->setEnabled(false);
        return;
    }
    // Refilling the list lost the selection. It goes to the file that moved up into the gap, or to
    // the last one: after removing row 2 of three files, min(2, 1) selects row 1, so Delete can be
    // pressed repeatedly.
    files_listbox->setCurrentRow(std::min<int>(row, static_cast<int>(selected_files_.size()) - 1));
}

void App::move_selected_file(int delta) {
    const int row = files_listbox->currentRow();
    if (row < 0 || !select_button->isEnabled()) return;
    const int target = row + delta;
    // The first file cannot go up nor the last one down; such a request is dropped, and the
    // results of the last run stay on show.
    if (target < 0 || target >= selected_files_.size()) return;
    // The list is rebuilt from selected_files_, so the order is changed there first. The rebuild
    // drops selection and focus, and both are given back so that the same file can be moved on
    // with the next key press.
    selected_files_.swapItemsAt(row, target);
    refresh_files_list();
    files_listbox->setCurrentRow(target);
    files_listbox->setFocus();
}

// The accessible name has to change with the text, since it was set separately and a screen reader
// would otherwise go on reading the old one.
void App::set_run_button_text(const QString& text) {
    run_button->setText(text);
    run_button->setAccessibleName(text);
    announce_name_change(run_button);
}

// Clears what speaks of a finished run: the status, the summary and the two buttons that act on
// its folder. While a run is active it does nothing, because the status line then belongs to that
// run. The log is kept.
void App::forget_finished_run() {
    if (controller_->running()) return;
    set_status(QString(), STATUS_COLOUR_NEUTRAL);
    open_output_button->setEnabled(false);
    review_button->setEnabled(false);
    clear_summary();
}

void App::clear_summary() {
    summaries_.clear();
    result_summary->clear();
    result_summary->hide();
    // Takes back the state that show_summary wrote behind the file names. During
    // refresh_files_list the rows still show the old list while selected_files_ is already the new
    // one; with three rows and two files left, value(2) gives an empty string where an index would
    // run past the end.
    for (int i = 0; i < files_listbox->count(); ++i) {
        QListWidgetItem* item = files_listbox->item(i);
        item->setText(QFileInfo(selected_files_.value(i)).fileName());
        // An empty value removes the colour set by show_summary, and the row is drawn in the
        // list's normal colour again.
        item->setData(Qt::ForegroundRole, QVariant());
    }
}

void App::refresh_files_list() {
    // What the last run ended with no longer speaks of the files and options now chosen.
    forget_finished_run();
    const auto count = selected_files_.size();
    if (count > 1)
        files_count_label->setText(QStringLiteral("選択済み (%1件、並べ替えは Ctrl+↑↓ か ↑↓ ボタンで):").arg(count));
    else if (count == 1)
        files_count_label->setText(QStringLiteral("選択済み (1件):"));
    else
        files_count_label->setText(QStringLiteral("選択済み: なし"));
    files_listbox->setAccessibleName(files_count_label->text());
    files_listbox->clear();
    for (const QString& path : selected_files_) {
        // Created with the list as its parent, the item is appended to it and owned by it. Only
        // the file name is shown, so the tooltip with the full path tells apart files of the same
        // name.
        auto* item = new QListWidgetItem(QFileInfo(path).fileName(), files_listbox);
        item->setToolTip(path);
    }
}

void App::on_mode_change() {
    forget_finished_run();
    const bool music = music_mode_radio->isChecked();
    reading_options_frame->setVisible(!music);
    music_options_frame->setVisible(music);
    // Run here as well so that the option's state agrees with the files whenever its frame comes
    // into view.
    update_skip_reencode_state();
    settings_area->updateGeometry();
}

void App::update_skip_reencode_state() {
    // One video in the list is enough to untick and lock the option, so make_request cannot pass
    // it on. When the last video is removed the option can be chosen again, but it stays unticked
    // until the person ticks it.
    if (has_video_selection_) {
        skip_reencode_check->setChecked(false);
        skip_reencode_check->setEnabled(false);
    } else {
        skip_reencode_check->setEnabled(true);
    }
}

// ---- Runs -------------------------------------------------------------------------------------

void App::set_settings_enabled(bool enabled) {
    // skip_reencode_check is left out because its state also depends on the files:
    // show_run_started turns it off and update_skip_reencode_state decides afterwards. The file
    // list stays enabled too; the methods that change it look at select_button instead, which
    // therefore serves as the sign that changes are allowed.
    for (QWidget* w : {static_cast<QWidget*>(select_button), static_cast<QWidget*>(move_up_button),
                       static_cast<QWidget*>(move_down_button), static_cast<QWidget*>(remove_file_button),
                       static_cast<QWidget*>(reading_mode_radio), static_cast<QWidget*>(music_mode_radio),
                       static_cast<QWidget*>(cd_fill_check), static_cast<QWidget*>(combine_check),
                       static_cast<QWidget*>(announce_chapters_check), static_cast<QWidget*>(daisy_check),
                       static_cast<QWidget*>(cue_check), static_cast<QWidget*>(keep_order_radio),
                       static_cast<QWidget*>(reorder_radio), static_cast<QWidget*>(chapter_template_entry)})
        w->setEnabled(enabled);
}

bool App::remove_missing_files() {
    QStringList missing;
    // The missing paths are gathered first and removed in a second loop, since a list must not be
    // changed while it is being walked. A path that now leads to a folder counts as missing too.
    for (const QString& path : selected_files_) {
        if (!QFileInfo(path).isFile()) missing << path;
    }
    if (missing.isEmpty()) return false;
    for (const QString& path : missing) selected_files_.removeAll(path);
    has_video_selection_ = std::any_of(selected_files_.begin(), selected_files_.end(), is_video_file);
    refresh_files_list();
    update_skip_reencode_state();
    if (selected_files_.isEmpty()) run_button->setEnabled(false);
    QMessageBox box(QMessageBox::Warning, QStringLiteral("ファイルが見つかりません"),
                    QStringLiteral("次のファイルが見つからないため、一覧から外しました。処理は始めていません。\n\n") +
                        missing.join(QLatin1Char('\n')) +
                        QStringLiteral("\n\n移動や名前の変更をした場合は、「ファイルを追加」で選び直してください。"),
                    QMessageBox::Ok, this);
    // Shown last, when the list behind the box is already up to date. The true returned below
    // keeps on_run from starting, so the person can look at the shortened list before pressing the
    // button again.
    box.exec();
    return true;
}

bool App::run_checks() {
    const bool music = music_mode_radio->isChecked();
    PrerunChoices choices;
    choices.mode = music ? RunMode::music : RunMode::reading;
    // The boxes of the reading options keep their ticks while the music mode hides them, so each
    // one counts only when the mode is reading.
    choices.combine = !music && combine_check->isChecked();
    choices.skip_reencode = !music && skip_reencode_check->isChecked();
    choices.cd_fill = !music && cd_fill_check->isChecked();
    choices.daisy_book = !music && daisy_check->isChecked();
    const Prompter prompter = window_prompter();
    // The run's own settings first: a refused run must leave earlier results where they are.
    if (!music) {
        const RunRequest request = make_request();
        // Whether the files become one recording depends on the option and on their number
        // together, so run_kind is asked instead of reading the check button alone.
        const bool joined = run_kind(RunMode::reading, request.combine, request.files.size()) == RunKind::joined;
        if (const auto refusal = reading_settings_refusal(request.files, joined, request.reading)) {
            prompter.tell(QStringLiteral("設定を確認してください"), *refusal);
            set_status(QStringLiteral("実行しませんでした。設定を直して、もう一度「実行」を押してください。"),
                       STATUS_COLOUR_NEUTRAL);
            return false;
        }
    }
    set_status(QStringLiteral("空き容量を確認中..."), STATUS_COLOUR_NEUTRAL);
    // prepare_run works on this thread and lets no ordinary repaint through before it returns or
    // asks something, so the line is drawn at once.
    status_label->repaint();
    const bool ok =
        prepare_run(selected_files_, output_targets(selected_files_, music, choices.combine), choices, prompter);
    // A run that does not start says so: the answer "no" (or a refusal) left everything as it was.
    set_status(ok ? QString() : QStringLiteral("実行しませんでした。ファイルやフォルダはそのままです。"),
               STATUS_COLOUR_NEUTRAL);
    return ok;
}

// Gives the checks their two ways to reach the person, so that they need not know the window. Both
// functions use this window as the parent of their boxes and must not be called after it is gone.
Prompter App::window_prompter() {
    Prompter prompter;
    prompter.ask = [this](const QString& title, const QString& text) {
        set_status(QStringLiteral("確認中: ") + title, STATUS_COLOUR_NEUTRAL);
        QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Yes | QMessageBox::No, this);
        box.setDefaultButton(QMessageBox::No);
        // Anything other than Yes counts as no, and No is also the button that Enter presses.
        return box.exec() == QMessageBox::Yes;
    };
    prompter.tell = [this](const QString& title, const QString& text) {
        QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, this);
        box.exec();
    };
    return prompter;
}

RunRequest App::make_request() const {
    RunRequest request;
    request.mode = music_mode_radio->isChecked() ? RunMode::music : RunMode::reading;
    request.files = selected_files_;
    request.combine = combine_check->isChecked();
    request.reorder = reorder_radio->isChecked();
    // The defaults from the options come first and the window's choices are written over them; a
    // setting without a control here keeps its default. The speed choice is not set in this
    // method, since sync_prioritize_speed gives it to the controller directly.
    request.reading = options_.reading_defaults;
    request.reading.cd_fill_mode = cd_fill_check->isChecked();
    // An emptied field means the default template; it does not switch the search for chapters off.
    request.reading.chapter_template =
        chapter_template_entry->text().isEmpty() ? DEFAULT_CHAPTER_TEMPLATE : chapter_template_entry->text();
    request.reading.skip_reencode = skip_reencode_check->isChecked();
    request.reading.announce_chapters = announce_chapters_check->isChecked();
    request.reading.daisy_book = daisy_check->isChecked();
    request.reading.cue_sheets = cue_check->isChecked();
    return request;
}

void App::on_run() {
    // A second press, while the checks ask their questions or a run is active, starts nothing.
    if (preparing_ || controller_->running() || controller_->worker_alive() || closing_) return;
    if (selected_files_.isEmpty()) return;
    // The checks open message boxes, which process events while they wait. The flag makes a
    // further press, a review or a remake return at once during that time.
    preparing_ = true;
    // If files were missing, the checks are skipped and the attempt ends here; run_checks must not
    // see a list that the person has not yet looked at.
    const bool go = !remove_missing_files() && run_checks();
    preparing_ = false;
    // The person may have begun to close the window while a question was open, so closing_ is read
    // again.
    if (!go || closing_) return;
    // Built only now, after the questions, so that it holds the choices as they stand at the
    // start.
    const RunRequest request = make_request();
    if (!controller_->start(request)) return;
    show_run_started(request);
}

// Switches the window from choosing to running; finish_run is its counterpart and has to undo each
// of these steps. It is called only after the controller has accepted the request, both for a new
// run and for a remake.
void App::show_run_started(const RunRequest& request) {
    set_settings_enabled(false);
    skip_reencode_check->setEnabled(false);
    run_button->setEnabled(false);
    open_output_button->setEnabled(false);
    review_button->setEnabled(false);
    open_result_button->setEnabled(false);
    cancel_button->setEnabled(true);
    clear_summary();
    set_status(QStringLiteral("準備中..."), STATUS_COLOUR_NEUTRAL);
    ensure_status_label_visible();
    ensure_log_area_visible();
    progress_bar->setRange(0, 0);
    // The log was placed just before, so the bar can be put directly above it.
    place_in_bottom(progress_bar, log_area);
    progress_bar->show();
    settings_area->hide();
    // The settings with the original speed option have just been hidden, so its copy takes over. A
    // music run does not show it.
    running_speed_check->setVisible(request.mode != RunMode::music);
    // Each run's lines stand apart from those of the runs before it.
    if (!log_area->toPlainText().isEmpty()) log(QStringLiteral("――――――――――――――――――――"));
    log(QStringLiteral("処理を開始します。"));
    // The run button had the focus and is now disabled; without this a keyboard user would be left
    // with no sensible place to go on from.
    cancel_button->setFocus();
}

void App::on_cancel() {
    const std::shared_ptr<CancelEvent> event = controller_->cancel_event();
    // There is no event when there is no run, and one that is already set means the request was
    // made before.
    if (!event || event->is_set()) return;
    cancel_button->setEnabled(false);
    set_run_button_text(QStringLiteral("再実行"));
    // Sent before the event is set, so that this line goes out ahead of whatever the run reports
    // in answer to it. The window keeps its running state until the run itself says that it is
    // done.
    controller_->put_line(QStringLiteral(
        "中断を要求しました。数秒で止まることが多いですが、「音声を聞き取り中」の段階では区切りの良いところまで"
        "数十秒かかる場合があります。"));
    event->set();
}

void App::on_open_output() {
    const QString dir = controller_->last_output_dir();
    if (dir.isEmpty()) return;
    const QUrl url = QUrl::fromLocalFile(dir);
    // A function given in the options takes the place of the desktop's own way of opening folders.
    // Either one reports success, and the box below appears only after a failure.
    if (options_.open_folder ? options_.open_folder(url) : QDesktopServices::openUrl(url)) return;
    // No file manager answered (none is set up): the place, to be found by hand.
    const QString place = QDir::toNativeSeparators(dir);
    QMessageBox box(QMessageBox::Information, QStringLiteral("出力フォルダを開けませんでした"),
                    QStringLiteral("ファイルマネージャーで出力フォルダを開けませんでした。"
                                   "次の場所をファイルマネージャーで開いてください。\n\n") +
                        place,
                    QMessageBox::Close, this);
    box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QPushButton* copy = box.addButton(QStringLiteral("場所をコピー"), QMessageBox::ActionRole);
    copy->setAccessibleName(QStringLiteral("出力フォルダの場所をコピー"));
    // The copy button must not close the box: a person may still read or select the place.
    copy->disconnect();
    // Must come after the disconnect above, which would have removed this connection too. The
    // place and the button are captured by value, and the box as context ends the connection
    // together with it.
    connect(copy, &QPushButton::clicked, &box, [place, copy] {
        QGuiApplication::clipboard()->setText(place);
        copy->setText(QStringLiteral("コピーしました"));
    });
    box.exec();
}

void App::on_review_last_result() {
    // The matching summary supplies the recordings, and more than one path in it means that they
    // were joined. If no summary names this folder, it is opened without them, just like a folder
    // chosen by hand.
    const QString dir = controller_->last_output_dir();
    if (dir.isEmpty() || controller_->running()) return;
    // The run knows its recordings: the summary of the input whose result this is.
    for (const InputSummary& s : summaries_)
        if (s.output_dir == dir) return open_result_folder(dir, s.paths, s.paths.size() > 1);
    open_result_folder(dir);
}

void App::on_open_earlier_result() {
    if (controller_->running() || preparing_) return;
    // The dialog starts one level above the last result, so that its neighbours are in view: for
    // /out/book that is /out. Without a result it starts beside the first chosen file, and without
    // files wherever the system decides.
    const QString start =
        controller_->last_output_dir().isEmpty()
            ? (selected_files_.isEmpty() ? QString() : QFileInfo(selected_files_.front()).absolutePath())
            : QFileInfo(controller_->last_output_dir()).absolutePath();
    const QString folder = QFileDialog::getExistingDirectory(this, QStringLiteral("前回の結果のフォルダを選ぶ"), start);
    if (!folder.isEmpty()) open_result_folder(folder);
}

void App::open_result_folder(const QString& folder, const QStringList& recordings, bool combined) {
    if (controller_->running() || preparing_ || closing_) return;
    try {
        const QString chapter_template =
            chapter_template_entry->text().isEmpty() ? DEFAULT_CHAPTER_TEMPLATE : chapter_template_entry->text();
        ChapterPattern pattern = build_chapter_pattern(chapter_template);
        // Read before the old review is closed, so a folder that cannot be read raises its message
        // and leaves an open review untouched. The pattern is needed here first; the next lines
        // move it into the new review.
        ResultFolder result = read_result_folder(folder, pattern, recordings, combined);
        if (review_) review_->close();
        review_ = new ChapterReview(std::move(result), std::move(pattern), this);
        // The dialog deletes itself when it closes, which is why remake_from_review tests review_
        // again after each stretch in which the person could have closed it.
        review_->setAttribute(Qt::WA_DeleteOnClose);
        connect(review_, &ChapterReview::remake_requested, this, &App::remake_from_review);
        review_->resize(std::min(width(), 1000), std::min(height(), 580));
        // Opens the dialog without waiting for it: this method returns at once, and a remake
        // arrives later through the signal connected above.
        review_->open();
    } catch (const HakowakeError& e) {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("結果のフォルダを開けません"), e.message(),
                        QMessageBox::Ok, this);
        box.exec();
    }
}

void App::remake_from_review() {
    if (!review_ || preparing_ || controller_->running() || controller_->worker_alive() || closing_) return;
    // Refers to data inside the review. All that is needed from it is copied into the request
    // before the questions begin, because the review could be closed while they are open.
    const ResultFolder& folder = review_->folder();
    if (!folder.recording_problem.isEmpty()) return review_->show_message(folder.recording_problem, true);
    RunRequest request = make_request();
    request.mode = RunMode::reading;
    request.files = folder.recordings;
    request.combine = folder.combined;
    // The editions the result holds are made again, whatever the window's choices say now.
    request.reading.cd_fill_mode = request.reading.cd_fill_mode || folder.has_cd_fill;
    request.reading.daisy_book = request.reading.daisy_book || folder.has_daisy_book;
    request.reading.cue_sheets = request.reading.cue_sheets || folder.has_cue_sheets;
    request.reading.transcript_path = QDir(folder.output_dir).filePath(TRANSCRIPT_FILE_NAME);
    // The saved transcript goes along with the request, so the chapters are cut anew from the
    // words already heard.
    request.reading.transcript = folder.transcript;
    try {
        // The list goes through its file, as a list edited by hand does: what is made is what the
        // file says, and the run saves that list beside the transcript.
        const QTemporaryDir scratch;
        if (!scratch.isValid())
            throw OsError(QStringLiteral("章の一覧を書く一時フォルダを作れません: %1").arg(scratch.errorString()));
        // The temporary folder is removed when this block ends. The list has been read back by
        // then, so the request does not depend on the file.
        const QString list_path = scratch.filePath(CHAPTER_LIST_FILE_NAME);
        write_text_file_atomically(list_path, chapter_list_text(review_->chapters(), folder.transcript));
        request.reading.chapter_list = read_chapter_list(list_path, folder.transcript.duration);
    } catch (const HakowakeError& e) {
        return review_->show_message(e.message(), true);
    }
    // The same test as in run_checks, made before anything on disk is prepared. Its message goes
    // into the review, where the chapters can be corrected.
    const bool joined = run_kind(RunMode::reading, request.combine, request.files.size()) == RunKind::joined;
    if (const auto refusal = reading_settings_refusal(request.files, joined, request.reading))
        return review_->show_message(*refusal, true);

    // The review stays open until the run starts: a "no" keeps the person's edits.
    preparing_ = true;
    PrerunChoices choices;
    choices.combine = request.combine;
    choices.skip_reencode = request.reading.skip_reencode;
    choices.cd_fill = request.reading.cd_fill_mode;
    choices.daisy_book = request.reading.daisy_book;
    set_status(QStringLiteral("空き容量を確認中..."), STATUS_COLOUR_NEUTRAL);
    const bool ok =
        prepare_run(request.files, output_targets(request.files, false, request.combine), choices, window_prompter());
    preparing_ = false;
    // Used for a refusal, a "no" and a start that the controller turned down alike.
    const QString not_done = QStringLiteral("作り直しませんでした。前回の結果はそのままです。");
    set_status(ok ? QString() : not_done, STATUS_COLOUR_NEUTRAL);
    if (closing_) return;
    if (!ok || !controller_->start(request)) {
        // Tested again, since the review may have been closed while the questions were open.
        if (review_) review_->show_message(not_done, true);
        return;
    }
    // The review closes only now that the run has really started, and the window then changes to
    // its running state as for any other run.
    if (review_) review_->accept();
    show_run_started(request);
}

namespace {

// The one local folder of a drop that holds a saved transcript; empty for any other drop.
QString dropped_result_folder(const QMimeData* data) {
    // Two folders at once, a web address or a folder without a transcript give an empty string,
    // and the window then refuses the drop.
    const QList<QUrl> urls = data->hasUrls() ? data->urls() : QList<QUrl>();
    if (urls.size() != 1 || !urls.front().isLocalFile()) return {};
    const QString folder = urls.front().toLocalFile();
    return QFileInfo(QDir(folder).filePath(TRANSCRIPT_FILE_NAME)).isFile() ? folder : QString();
}

}  // namespace

void App::dragEnterEvent(QDragEnterEvent* event) {
    // Decides what the mouse pointer shows during the drag; the answer is worked out again in
    // dropEvent, as a run may have ended or begun in the meantime.
    if (!controller_->running() && !dropped_result_folder(event->mimeData()).isEmpty())
        event->acceptProposedAction();
    else
        event->ignore();
}

void App::dropEvent(QDropEvent* event) {
    const QString folder = dropped_result_folder(event->mimeData());
    if (folder.isEmpty() || controller_->running()) {
        event->ignore();
        return;
    }
    // The drop is answered first and the folder opened later from the event loop.
    // open_result_folder then checks once more whether a run is active.
    event->acceptProposedAction();
    // Opened once the drop has ended: the review is a dialog of its own.
    QTimer::singleShot(0, this, [this, folder] { open_result_folder(folder); });
}

void App::handle_message(const ChannelMessage& message) {
    // Summaries are only collected when an input is done and are shown by finish_run, so each
    // input_done has to arrive before the done message of its run.
    switch (message.kind) {
        case ChannelMessage::Kind::done:
            finish_run(message.outcome);
            return;
        case ChannelMessage::Kind::new_version:
            show_version_notice(message.text, message.link);
            return;
        case ChannelMessage::Kind::progress:
            update_progress(message.text, message.percent);
            return;
        case ChannelMessage::Kind::line:
            log(message.text);
            return;
        case ChannelMessage::Kind::input_done:
            summaries_.push_back(message.summary);
            return;
    }
}

void App::log(const QString& message) {
    log_area->appendPlainText(message);
    // Scrolls to the end after each line, so the newest one is in view.
    log_area->verticalScrollBar()->setValue(log_area->verticalScrollBar()->maximum());
}

void App::set_status(const QString& text, const QString& colour) {
    status_label->setText(text);
    set_text_colour(status_label, colour);
    // The text becomes part of the accessible name, so a screen reader hears more than that there
    // is a status. An empty text brings back the bare name.
    status_label->setAccessibleName(text.isEmpty() ? QStringLiteral("状態") : QStringLiteral("状態: ") + text);
    announce_name_change(status_label);
}

// A percentage below 0 means that the share of work is unknown, and the bar goes back to its busy
// movement. Values above 100 are held at 100. The range is touched only when the kind of display
// changes, not at every message.
void App::update_progress(const QString& text, int percent) {
    set_status(text, STATUS_COLOUR_NEUTRAL);
    if (percent >= 0) {
        if (progress_bar->maximum() != 100) progress_bar->setRange(0, 100);
        progress_bar->setValue(std::min(percent, 100));
        // Tells screen readers the new value, which is read back from the bar and so is the one
        // already limited to 100.
        QAccessibleValueChangeEvent event(progress_bar, progress_bar->value());
        QAccessible::updateAccessibility(&event);
    } else if (progress_bar->maximum() != 0) {
        progress_bar->setRange(0, 0);
    }
}

namespace {

QString summary_state_text(const InputSummary& s) {
    switch (s.state) {
        case InputSummary::State::done:
            return QStringLiteral("完了");
        case InputSummary::State::warnings:
            // The number counts the notes of this input: three notes give 完了(要確認 3件).
            return QStringLiteral("完了(要確認 %1件)").arg(s.notes.size());
        case InputSummary::State::failed:
            return QStringLiteral("失敗");
        case InputSummary::State::cancelled:
            return QStringLiteral("中断");
    }
    // Reached only by a value outside the four states, which then shows as an empty text.
    return {};
}

QString summary_state_colour(InputSummary::State state) {
    switch (state) {
        case InputSummary::State::done:
            return STATUS_COLOUR_SUCCESS;
        case InputSummary::State::warnings:
        case InputSummary::State::cancelled:
            return STATUS_COLOUR_WARNING;
        case InputSummary::State::failed:
            return STATUS_COLOUR_ERROR;
    }
    return STATUS_COLOUR_NEUTRAL;
}

bool any_to_check(const std::vector<InputSummary>& summaries) {
    return std::any_of(summaries.begin(), summaries.end(),
                       [](const InputSummary& s) { return s.state == InputSummary::State::warnings; });
}

// The status line's text at the end: the outcome, and where the summary asks for attention.
QString final_status_text(Outcome outcome, const std::vector<InputSummary>& summaries) {
    // Failed files are named only when the outcome is partial. A success with notes asks the
    // person to look at the summary; everything else, including a partial outcome without a failed
    // input, gets the general sentence.
    QStringList failed;
    for (const InputSummary& s : summaries)
        if (s.state == InputSummary::State::failed) failed << s.name;
    if (outcome == Outcome::partial && !failed.isEmpty())
        return QStringLiteral("一部のファイルでエラーが起きました(%1)。下の「結果のまとめ」を確認してください。")
            .arg(failed.join(QStringLiteral("、")));
    if (outcome == Outcome::success && any_to_check(summaries))
        return QStringLiteral("完了しました。要確認の点があります。下の「結果のまとめ」を確認してください。");
    return outcome_text(outcome);
}

}  // namespace

// Rebuilds the tree from summaries_: one bold line per input, and below it the notes, the output
// folder and the next step where there are any. The labels are words and not only colours, so the
// meaning survives without colour vision and in a screen reader.
void App::show_summary() {
    result_summary->clear();
    for (const InputSummary& s : summaries_) {
        auto* top = new QTreeWidgetItem(result_summary, {s.name + QStringLiteral(": ") + summary_state_text(s)});
        top->setForeground(0, QColor(summary_state_colour(s.state)));
        QFont bold = top->font(0);
        bold.setBold(true);
        top->setFont(0, bold);
        const QString note_label =
            s.state == InputSummary::State::failed ? QStringLiteral("原因: ") : QStringLiteral("要確認: ");
        QStringList lines;
        for (const QString& note : s.notes) lines << note_label + note;
        if (!s.output_dir.isEmpty()) lines << QStringLiteral("出力先: ") + QDir::toNativeSeparators(s.output_dir);
        if (!s.next_step.isEmpty()) lines << QStringLiteral("次に: ") + s.next_step;
        for (const QString& line : lines) {
            auto* child = new QTreeWidgetItem(top, {line});
            child->setToolTip(0, line);
        }
        // The file list marks what failed or needs checking, in words a screen reader reads too.
        if (s.state == InputSummary::State::failed || s.state == InputSummary::State::warnings) {
            for (const QString& path : s.paths) {
                const auto at = selected_files_.indexOf(path);
                // A remake can use recordings that are not in the list at all; indexOf then gives
                // -1 and only the tree speaks of them.
                if (at < 0 || at >= files_listbox->count()) continue;
                QListWidgetItem* item = files_listbox->item(static_cast<int>(at));
                item->setText(QFileInfo(path).fileName() + QStringLiteral("(") + summary_state_text(s) +
                              QStringLiteral(")"));
                item->setForeground(QColor(summary_state_colour(s.state)));
            }
        }
    }
    // The branches have neither arrows nor a way to be opened by the person, so they have to be
    // opened here or the notes would stay out of reach.
    result_summary->expandAll();
    if (summaries_.empty()) {
        result_summary->hide();
        return;
    }
    // As tall as its lines, up to a dozen; the log below keeps the rest of the room.
    int rows = 0;
    // Walks through the lines of all levels, not just the inputs, since each one takes up height.
    for (QTreeWidgetItemIterator it(result_summary); *it != nullptr; ++it) ++rows;
    const int row_height = result_summary->sizeHintForRow(0) > 0 ? result_summary->sizeHintForRow(0)
                                                                 : QFontMetrics(result_summary->font()).height() + 4;
    // With rows of 20 pixels and a frame of 1, five lines give 5 * 20 + 2 + 4 = 106. Thirty lines
    // count as twelve and give 246, and the rest is reached by scrolling.
    result_summary->setFixedHeight(std::min(rows, 12) * row_height + 2 * result_summary->frameWidth() + 4);
    bottom->show();
    // Goes directly above the log if that is showing; otherwise place_in_bottom puts it after the
    // last visible widget.
    place_in_bottom(result_summary, log_area->isVisible() ? log_area : nullptr);
    result_summary->show();
}

// Brings the window back from a run, in the reverse of show_run_started. A run that was cancelled
// or failed passes through here as well, so nothing in it may assume that files were made.
void App::finish_run(Outcome outcome) {
    const QString text = final_status_text(outcome, summaries_);
    // A success with points to check is shown in the warning colour, so that the colour agrees
    // with the text chosen above.
    const QString colour =
        outcome == Outcome::success && any_to_check(summaries_) ? STATUS_COLOUR_WARNING : outcome_colour(outcome);
    set_settings_enabled(true);
    run_button->setEnabled(!selected_files_.isEmpty());
    // set_settings_enabled leaves this option out, so it would stay locked after the run without
    // this call.
    update_skip_reencode_state();
    running_speed_check->hide();
    cancel_button->setEnabled(false);
    progress_bar->hide();
    progress_bar->setRange(0, 0);
    settings_area->show();
    settings_area->verticalScrollBar()->setValue(0);
    if (!controller_->last_output_dir().isEmpty()) open_output_button->setEnabled(true);
    // A review needs the saved transcript, which not every run leaves behind. The test for an
    // empty folder is needed too: an empty QDir means the current folder, and a transcript lying
    // there by chance would enable the button.
    review_button->setEnabled(QFileInfo::exists(QDir(controller_->last_output_dir()).filePath(TRANSCRIPT_FILE_NAME)) &&
                              !controller_->last_output_dir().isEmpty());
    open_result_button->setEnabled(true);
    set_status(text, colour);
    log(text);
    show_summary();
    // Only the wording changes; the button starts a full new run either way. A success leaves the
    // text alone.
    if (outcome != Outcome::success) set_run_button_text(QStringLiteral("再実行"));
    // The cancel button that had the focus is now disabled. A window about to close leaves the
    // focus where it is.
    if (!closing_) run_button->setFocus();
}

void App::show_version_notice(const QString& version, const QString& link) {
    // Only stored here. The check that it is a web address is made at the click, in build_widgets.
    version_link_ = link;
    version_label->setText(version_notice_text(version));
    version_label->setAccessibleName(version_label->text());
    bottom->show();
    place_in_bottom(version_label, log_area->isVisible() ? log_area : nullptr);
    version_label->show();
}

void App::sync_prioritize_speed(bool on) {
    // Passed on whether or not a run is active, so a choice made beforehand also holds for the
    // next run. The lines below are logged only when there is a run whose CPU use will change.
    controller_->set_prioritize_speed(on);
    if (!controller_->running()) return;
    log(on ? QStringLiteral(
                 "処理速度を優先する: 入 — 数秒後から、PCが重くなりやすくなる代わりに処理が速くなることがあります。")
           : QStringLiteral("処理速度を優先する: 切 — 数秒後から、他の作業の邪魔をしにくいCPUの使い方に戻ります。"));
}

// Moves a widget to its position at the moment it is shown: above the given one, or after the last
// visible one if there is none. The order in the area therefore follows the order of events, not
// that of construction.
void App::place_in_bottom(QWidget* widget, QWidget* before) {
    // Taken out first, so that the positions counted below are those of the other widgets and the
    // widget cannot be placed relative to itself.
    bottom_layout_->removeWidget(widget);
    int index = -1;
    if (before != nullptr) index = bottom_layout_->indexOf(before);
    if (index < 0) {
        // After the widgets shown so far: hidden ones keep no place.
        index = 0;
        // With the status line alone visible at position 0, the index becomes 1, and hidden
        // widgets behind it are pushed further back. Children of a hidden area do not count as
        // visible, so callers show the bottom area before they call this.
        for (int i = 0; i < bottom_layout_->count(); ++i) {
            QWidget* w = bottom_layout_->itemAt(i)->widget();
            if (w != nullptr && w->isVisible()) index = i + 1;
        }
    }
    bottom_layout_->insertWidget(index, widget);
    // The gap above belongs to the widget's own margins and not to the layout, so a hidden widget
    // leaves no gap behind. The status line gets 0 here.
    int spacing_above = 0;
    if (widget == progress_bar) spacing_above = 6;
    if (widget == log_area || widget == result_summary) spacing_above = 4;
    if (widget == version_label) spacing_above = 4;
    widget->setContentsMargins(0, spacing_above, 0, 0);
}

void App::ensure_status_label_visible() {
    // Already showing means already placed; placing it again would move it below the widgets that
    // came after it.
    if (status_label->isVisible()) return;
    bottom->show();
    place_in_bottom(status_label, nullptr);
    status_label->show();
}

void App::ensure_log_area_visible() {
    if (log_area->isVisible()) return;
    bottom->show();
    // From the first run on, the bottom area takes a share of the spare height, so that the log
    // can grow with the window. The log is not hidden again after a run.
    bottom->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    place_in_bottom(log_area, nullptr);
    log_area->show();
}

// ---- Closing ----------------------------------------------------------------------------------

void App::closeEvent(QCloseEvent* event) {
    // Qt refuses a close() from inside this handler, so a window free to go is let go right here.
    if (close_confirmed_ || decide_close(controller_->running(), closing_) == CloseDecision::close_now) {
        // Recorded so that a further close event is accepted at once, without asking again.
        close_confirmed_ = true;
        event->accept();
        return;
    }
    // The window stays for now. on_close either asks or ignores the request, and the real closing
    // comes later through close_for_good.
    event->ignore();
    on_close();
}

void App::close_for_good() {
    // Set before close(), because that leads straight into closeEvent, which would otherwise go
    // through the decision again.
    close_confirmed_ = true;
    close();
}

void App::on_close() {
    // decide_close is asked again here, because this method makes its own decision from the
    // current state and does not take over that of its caller.
    switch (decide_close(controller_->running(), closing_)) {
        case CloseDecision::ignore:
            return;
        case CloseDecision::close_now:
            close_for_good();
            return;
        case CloseDecision::ask:
            break;
    }
    QMessageBox box(QMessageBox::Warning, CLOSE_CONFIRM_TITLE, CLOSE_CONFIRM_MESSAGE,
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setDefaultButton(QMessageBox::No);
    if (box.exec() != QMessageBox::Yes) return;
    // A second close request may have been answered while this box was open; the steps below must
    // be taken only once.
    if (closing_) return;
    // From here on no run, review or remake can be started, and finish_run no longer moves the
    // focus.
    closing_ = true;
    // The run is asked to stop, not cut off: it ends at its next check for cancellation.
    if (const std::shared_ptr<CancelEvent> event = controller_->cancel_event()) event->set();
    cancel_button->setEnabled(false);
    set_status(CLOSING_STATUS, STATUS_COLOUR_WARNING);
    // Waiting is tied to worker_alive and not to running, so it is the end of the thread that
    // counts. The time limit comes from the options. close_for_good then closes the window without
    // a second question.
    wait_then_close(
        this, [this] { return controller_->worker_alive(); }, [this] { close_for_good(); }, {},
        options_.close_wait_timeout_seconds);
}

}  // namespace hakowake::gui
