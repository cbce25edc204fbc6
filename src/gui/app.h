// The main window: the three steps (choose files, choose how to split, start), the run control's
// buttons, status line, progress bar and log, the update notice and the safe close during a run.
#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "core/runs/prerun.h"
#include "core/runs/run_driver.h"
#include "gui/chapter_review.h"
#include "gui/run_controller.h"

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTreeWidget;
class QVBoxLayout;

namespace hakowake::gui {

class ClickableLabel;
class FileList;
class SettingsArea;

constexpr int OPTION_WRAP_LENGTH = 680;
inline const QString WINDOW_TITLE = QStringLiteral("Hakowake - 音声の章分割");
inline const QString STATUS_COLOUR_NEUTRAL = QStringLiteral("#333333");
inline const QString STATUS_COLOUR_SUCCESS = QStringLiteral("#1e7b34");
inline const QString STATUS_COLOUR_WARNING = QStringLiteral("#b35c00");
inline const QString STATUS_COLOUR_ERROR = QStringLiteral("#b3261e");
inline const QString FOCUS_COLOUR = QStringLiteral("#f0a000");  // the ring of the control with keyboard focus
inline const QString DESCRIPTION_COLOUR = QStringLiteral("#555555");
inline const QString FOOTER_COLOUR = QStringLiteral("#666666");
inline const QString LINK_COLOUR = QStringLiteral("#0a5fa8");

// The lower-cased extensions that make a file a video.
bool is_video_file(const QString& path);
// The status and log text of an outcome and its colour; raises for a value that is no outcome.
QString outcome_text(Outcome outcome);
QString outcome_colour(Outcome outcome);
// The notice shown when a newer version is published.
QString version_notice_text(const QString& version);
// The family the window's fonts use: Meiryo where it exists, else Noto Sans CJK JP.
QString ui_font_family();

// What a window may be given instead of the installation's settings (tests shorten the wait).
struct AppOptions {
    std::optional<QString> version_check_url;  // nothing: the installation's setting
    double close_wait_timeout_seconds = 120;
    ReadingOptions reading_defaults;  // what a reading run uses beyond the window's own options
    // Opens a folder in the file manager; false when it could not. Empty: the desktop's own.
    std::function<bool(const QUrl&)> open_folder;
};

class App : public QWidget {
    Q_OBJECT

public:
    explicit App(const AppOptions& options = {}, QWidget* parent = nullptr);
    ~App() override;

    // ---- Settings and state (nothing is kept between starts) ----
    const QStringList& selected_files() const { return selected_files_; }
    bool has_video_selection() const { return has_video_selection_; }
    bool is_closing() const { return closing_; }
    RunController& controller() { return *controller_; }
    const RunController& controller() const { return *controller_; }

    // Adds files as the dialog and a drop do: in order, each path once.
    void add_files(const QStringList& paths);

    // ---- Commands ----
    void on_select_files();
    void remove_selected_file();
    void move_selected_file(int delta);
    void on_mode_change();
    void update_skip_reencode_state();
    void on_run();
    void on_cancel();
    void on_open_output();
    void on_close();
    // The chapter review of the last run's result, and of a result folder chosen in a dialog or
    // dropped on the window; a folder that holds no saved transcript is refused with a message.
    void on_review_last_result();
    void on_open_earlier_result();
    void open_result_folder(const QString& folder, const QStringList& recordings = {}, bool combined = false);
    // 作り直す of the review: the reading run from the saved transcript and the corrected list.
    void remake_from_review();
    ChapterReview* review() const { return review_; }

    // ---- Run display (UI thread) ----
    void handle_message(const ChannelMessage& message);
    void log(const QString& message);
    // The status and the open button of a finished run cleared, once the choices change.
    void forget_finished_run();
    // The run button's text, which a screen reader reads as its name too.
    void set_run_button_text(const QString& text);
    void set_status(const QString& text, const QString& colour);
    void update_progress(const QString& text, int percent = -1);
    void finish_run(Outcome outcome);
    // The run's summary, per input, shown once the run has ended; the file list marks the inputs
    // that failed or need checking.
    void show_summary();
    void clear_summary();
    void show_version_notice(const QString& version, const QString& link);
    void sync_prioritize_speed(bool on);
    void ensure_status_label_visible();
    void ensure_log_area_visible();

protected:
    void closeEvent(QCloseEvent* event) override;
    // A folder dropped on the window opens its chapter review.
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void configure_fonts();
    void build_widgets();
    QWidget* build_step1(QWidget* inner);
    QWidget* build_step2(QWidget* inner);
    void build_step3();
    void build_footer_and_bottom();
    QCheckBox* add_option(QWidget* parent, QVBoxLayout* layout, const QString& name, const QString& text,
                          const QString& description);
    void refresh_files_list();
    void place_window();
    void place_in_bottom(QWidget* widget, QWidget* before);
    void set_settings_enabled(bool enabled);
    bool remove_missing_files();
    bool run_checks();
    RunRequest make_request() const;
    void show_run_started(const RunRequest& request);
    Prompter window_prompter();
    void close_for_good();

    AppOptions options_;
    RunController* controller_ = nullptr;
    QStringList selected_files_;
    bool has_video_selection_ = false;
    bool closing_ = false;
    bool close_confirmed_ = false;
    bool preparing_ = false;
    QString theme_bg_;
    std::vector<InputSummary> summaries_;  // of the current or last run
    QString version_link_;

public:
    // The widgets, named as their object names (tests and accessibility tools find them so).
    SettingsArea* settings_area = nullptr;
    QPushButton* select_button = nullptr;
    QLabel* files_count_label = nullptr;
    FileList* files_listbox = nullptr;
    QPushButton* move_up_button = nullptr;
    QPushButton* move_down_button = nullptr;
    QPushButton* remove_file_button = nullptr;
    QRadioButton* reading_mode_radio = nullptr;
    QRadioButton* music_mode_radio = nullptr;
    QWidget* reading_options_frame = nullptr;
    QWidget* music_options_frame = nullptr;
    QLineEdit* chapter_template_entry = nullptr;
    QCheckBox* combine_check = nullptr;
    QCheckBox* cd_fill_check = nullptr;
    QCheckBox* skip_reencode_check = nullptr;
    QCheckBox* announce_chapters_check = nullptr;
    QCheckBox* daisy_check = nullptr;
    QCheckBox* cue_check = nullptr;
    QCheckBox* prioritize_speed_check = nullptr;
    QRadioButton* keep_order_radio = nullptr;
    QRadioButton* reorder_radio = nullptr;
    QWidget* step3 = nullptr;
    QPushButton* run_button = nullptr;
    QPushButton* cancel_button = nullptr;
    QPushButton* open_output_button = nullptr;
    QPushButton* review_button = nullptr;
    QPushButton* open_result_button = nullptr;
    QCheckBox* running_speed_check = nullptr;
    QWidget* footer = nullptr;
    QLabel* footer_label = nullptr;
    QWidget* bottom = nullptr;
    QLabel* status_label = nullptr;
    QProgressBar* progress_bar = nullptr;
    ClickableLabel* version_label = nullptr;
    QPlainTextEdit* log_area = nullptr;
    QTreeWidget* result_summary = nullptr;

private:
    QPointer<ChapterReview> review_;
    QVBoxLayout* root_layout_ = nullptr;
    QVBoxLayout* bottom_layout_ = nullptr;
    QButtonGroup* mode_group_ = nullptr;
    QButtonGroup* order_group_ = nullptr;
};

}  // namespace hakowake::gui
