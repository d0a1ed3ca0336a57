// The Transcription tab: audio and video files collected by the choosers or dropped onto the tab,
// transcribed in a batch on the file transcriber (a second service with its own worker, so
// dictation and file work never displace each other's model), one result block per file
// streamed into the output as it finishes. While a file is worked on, its segments stream into
// the output, a bar shows how far it is with a time-left estimate, and Stop cuts it short and
// ends the batch.
#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QUrl>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <thread>

#include "engine/audio_files.h"
#include "engine/file_progress.h"
#include "engine/file_transcribe.h"
#include "engine/languages.h"
#include "engine/transcription.h"
#include "engine/whisper_catalog.h"
#include "platform/platform_texts.h"
#include "settings/spinner.h"
#include "settings/tabs.h"
#include "settings/widget_kit.h"
#include "storage/config.h"
#include "storage/corrections.h"
#include "util/log.h"
#include "util/main_queue.h"
#include "util/number_text.h"
#include "util/one_shot_timer.h"

namespace quillora::settings {
namespace {

struct LanguageRow {
    const char* title;
    const char* code;  // null: the engine detects the language
};

constexpr LanguageRow _COMMON_LANGUAGES[] = {
    {"Auto-detect", nullptr}, {"English", "en"}, {"Spanish", "es"},    {"French", "fr"},
    {"German", "de"},         {"Italian", "it"}, {"Portuguese", "pt"}, {"Dutch", "nl"},
    {"Polish", "pl"},         {"Russian", "ru"}, {"Japanese", "ja"},   {"Chinese", "zh"},
    {"Korean", "ko"},         {"Arabic", "ar"},  {"Hindi", "hi"},      {"Turkish", "tr"},
};

constexpr OutputFormat FORMAT_CHOICES[] = {OutputFormat::txt, OutputFormat::srt, OutputFormat::vtt,
                                           OutputFormat::json};

constexpr int DOCUMENT_H = 490;  // the larger of the switch's bottom + 16 (490) and the view

std::string base_name(const std::string& path) {
    return QFileInfo(QString::fromStdString(path)).fileName().toStdString();
}

void fill(std::string& text, const std::string& key, const std::string& value) {
    if (auto at = text.find(key); at != std::string::npos) text.replace(at, key.size(), value);
}

std::string files_label(const std::vector<std::string>& selection) {
    if (selection.empty()) return "No files chosen yet.";
    if (selection.size() == 1) return base_name(selection.front());
    return std::to_string(selection.size()) + " files selected (e.g. " +
           base_name(selection.front()) + ")";
}

// The file transcriber: one service for the rest of the process, made on first use. Never
// destroyed, so a batch thread still running at quit never meets a destroyed service (its worker
// ends by itself when the process's end closes its input).
struct FileTranscriber {
    TranscriptionService* service;
    bool model_changed;  // its worker must be stopped so the next request loads the new model
};

FileTranscriber _get_file_transcriber(const Config& config) {
    static TranscriptionService* file_svc = nullptr;
    const std::string model = configured_file_model(config);
    if (!file_svc) {
        file_svc = new TranscriptionService(model);
        return {file_svc, false};
    }
    if (file_svc->model_name() == model) return {file_svc, false};
    file_svc->set_model_name(model);
    return {file_svc, true};
}

}  // namespace

std::string _result_block(const FileResult& r) {
    const std::string name = base_name(r.path);
    if (r.stopped) return "⏹ " + name + "\n   stopped — no .txt written\n\n";
    if (r.error) return "❌ " + name + "\n   error: " + *r.error + "\n\n";
    std::string wrote;
    for (const std::string& out : r.outputs) wrote += (wrote.empty() ? "  → wrote " : ", ") + out;
    // A transcript that could not be saved (a full disk) is no success; its text stays here, the
    // one copy the user still has.
    std::string unwritten;
    for (const std::string& out : r.unwritten)
        unwritten += (unwritten.empty() ? "   could not write " : ", ") + out;
    const std::string mark = unwritten.empty() ? "✓ " : "❌ ";
    if (!unwritten.empty()) unwritten += "\n";
    return mark + name + " (" + fixed_decimals(r.duration_sec, 1) + "s)\n" + unwritten + wrote +
           "\n" + r.text + "\n\n";
}

// The tab's document: accepts drags of files and folders (text/uri-list) anywhere on the tab.
class _DropTargetView : public QWidget {
  public:
    using DropCallback = std::function<void(const std::vector<std::string>&)>;

    void setDropCallback(DropCallback callback) {
        callback_ = std::move(callback);
        setAcceptDrops(true);
    }

  protected:
    void dragEnterEvent(QDragEnterEvent* event) override {
        if (!event->mimeData()->hasUrls()) return;
        event->setDropAction(Qt::CopyAction);
        event->accept();
    }
    void dragMoveEvent(QDragMoveEvent* event) override {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    }
    void dropEvent(QDropEvent* event) override {
        try {
            std::vector<std::string> paths;
            for (const QUrl& url : event->mimeData()->urls())
                if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
            if (paths.empty() || !callback_) {
                event->ignore();
                return;
            }
            callback_(paths);
            event->setDropAction(Qt::CopyAction);
            event->accept();
        } catch (...) {
            log_line("[settings] drop failed: " + describe_current_exception());
            event->ignore();
        }
    }

  private:
    DropCallback callback_;
};

namespace {

// The tab's state and steps, owned by its document (main thread only).
class TranscriptionTab : public QObject {
  public:
    TranscriptionTab(TabContext& ctx, _DropTargetView* doc)
        : QObject(doc),
          config_(ctx.config),
          window_(ctx.window),
          report_activity_(ctx.report_activity) {
        build(doc);
        doc->setDropCallback([this](const std::vector<std::string>& paths) { add_paths(paths); });
    }

  private:
    void build(_DropTargetView* doc) {
        auto place = [doc](auto* w, QRect frame) {
            w->setParent(doc);
            w->setGeometry(frame);
            return w;
        };
        place(_section_header("Transcribe audio files"), {0, 16, TAB_INNER_W, 22});
        place(_label(QString("Pick files or whole folders — or drag them into this window. Each "
                             "file gets a sibling .txt next to it."),
                     colour_style(secondary_label_colour())),
              {0, 42, TAB_INNER_W, 18});
        place(_button("Choose files…", [this] { choose_files(); }), {0, 70, 130, 26});
        place(_button("Choose folder…", [this] { choose_folder(); }), {138, 70, 135, 26});
        place(_button("Clear",
                      [this] {
                          selection_.clear();
                          refresh_files_label();
                      }),
              {281, 70, 70, 26});
        files_label_ =
            _label(QString("No files chosen yet."), colour_style(secondary_label_colour()));
        place(files_label_, {360, 74, 268, 20});

        model_popup_ = new QComboBox;
        name_popup(model_popup_, place(_label(QString("Model for files:")), {0, 110, 110, 20}),
                   "Model for files");
        const std::string configured = configured_file_model(config_);
        for (const ModelInfo& m : list_models()) {
            model_popup_->addItem(QString::fromStdString((m.label.empty() ? m.name : m.label) +
                                                         "    " + std::to_string(m.size_mb) +
                                                         " MB    " + (m.downloaded ? "✓" : "↓")),
                                  QString::fromStdString(m.name));
            if (m.name == configured) model_popup_->setCurrentIndex(model_popup_->count() - 1);
        }
        system_font(model_popup_, 13);
        on_choice(model_popup_, [this](int) { _on_file_model_change(); });
        place(model_popup_, {112, 106, 230, 28});
        place(_secondary_label("Files can wait — pick a precise model here (Horse ★, or Elephant "
                               "for maximum accuracy). Live dictation keeps its own faster model "
                               "from the General tab.",
                               11, true),
              {0, 140, TAB_INNER_W, 30});

        language_popup_ = new QComboBox;
        name_popup(language_popup_, place(_label(QString("Language:")), {0, 182, 70, 20}),
                   "Language");
        for (const LanguageRow& row : _COMMON_LANGUAGES) language_popup_->addItem(row.title);
        language_popup_->setCurrentIndex(0);
        place(language_popup_, {72, 178, 150, 28});
        place(_button(
                  "Generate transcripts", [this] { generate(); }, /*primary=*/true),
              {232, 178, 200, 28});
        spinner_ = new _Spinner(doc, "Transcribing");
        spinner_->setGeometry(440, 182, 22, 22);
        stop_button_ = place(_button("Stop", [this] { stop(); }), {470, 178, 80, 28});
        stop_button_->setAccessibleName("Stop");
        stop_button_->setAccessibleDescription("Stop transcribing files");
        stop_button_->setEnabled(false);

        build_format_row(doc);

        place(_label(QString("Result:"), bold_style()), {0, 246, 60, 20});
        progress_bar_ = new QProgressBar;
        progress_bar_->setRange(0, 100);
        progress_bar_->setTextVisible(false);  // the percent is in the line beside it
        progress_bar_->setAccessibleName("File progress");
        place(progress_bar_, {64, 249, 170, 14})->hide();
        progress_label_ = _label(QString(), colour_style(secondary_label_colour()));
        place(progress_label_, {242, 246, TAB_INNER_W - 242, 20})->hide();
        output_ = new QPlainTextEdit;
        output_->setReadOnly(true);
        output_->setAcceptDrops(false);  // drops go to the tab, which adds the files
        output_->viewport()->setAcceptDrops(false);
        output_->setAccessibleName("Result");
        output_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        system_font(output_, 12);
        place(output_, {0, 268, TAB_INNER_W, 150});
        place(_secondary_label("Live-mic recording uses the model selected in the General tab.", 11,
                               true),
              {0, 430, TAB_INNER_W, 18});
        // Off by default: a file is not a dictation, and its words are often someone else's.
        auto* corrections =
            new QCheckBox("Apply my corrections from the Personalization tab to the transcripts");
        corrections->setAccessibleName("Apply my corrections");
        corrections->setChecked(json_truthy(config_.get({"whisper", "correct_files"}, false)));
        on_action(corrections, [this](QAbstractButton* sender) {
            config_.set({"whisper", "correct_files"}, sender->isChecked());
        });
        place(corrections, {0, 452, TAB_INNER_W, 22});
    }

    // One switch per file written beside each input, as remembered in the configuration.
    void build_format_row(QWidget* doc) {
        auto* label = _label(QString("Save as:"));
        label->setParent(doc);
        label->setGeometry(0, 216, 70, 20);
        const std::vector<OutputFormat> chosen = configured_file_formats(config_);
        int x = 72;
        for (OutputFormat format : FORMAT_CHOICES) {
            const QString title = QString(".") + format_name(format);
            auto* box = new QCheckBox(title, doc);
            box->setAccessibleName(title);
            box->setAccessibleDescription("Save a " + title + " file beside each input");
            box->setChecked(std::find(chosen.begin(), chosen.end(), format) != chosen.end());
            box->setGeometry(x, 214, 70, 24);
            x += 76;
            format_boxes_.push_back(box);
            on_action(box, [this](QAbstractButton* sender) { _on_format_change(sender); });
        }
    }

    std::vector<OutputFormat> chosen_formats() const {
        std::vector<OutputFormat> formats;
        for (size_t i = 0; i < format_boxes_.size(); ++i)
            if (format_boxes_[i]->isChecked()) formats.push_back(FORMAT_CHOICES[i]);
        return formats;
    }

    // A batch writes at least one file per input: the last switch on stays on.
    void _on_format_change(QAbstractButton* sender) {
        std::vector<OutputFormat> formats = chosen_formats();
        if (formats.empty()) {
            set_checked(sender, true);
            return;
        }
        Json names = Json::array();
        for (OutputFormat f : formats) names.push_back(format_name(f));
        config_.set({"whisper", "file_formats"}, names);
        config_.save_now();
    }

    // On Linux a pop-up's accessible name is its current row, so a screen reader names it by
    // its label (the buddy relation); the name is also its description.
    static void name_popup(QComboBox* popup, QLabel* label, const QString& name) {
        popup->setAccessibleName(name);
        popup->setAccessibleDescription(name);
        label->setBuddy(popup);
    }

    static void system_font(QWidget* w, int size) {
        QFont font = w->font();
        font.setPixelSize(size);
        w->setFont(font);
    }

    // --- the selection ---

    void add_paths(const std::vector<std::string>& paths) {
        add_unique_paths(selection_, _collect_audio_files(paths));
        refresh_files_label();
    }

    void refresh_files_label() {
        const QString text = QString::fromStdString(files_label(selection_));
        files_label_->setText(text);
        files_label_->setAccessibleName(text);
    }

    // The dialogs are window-modal and answer through a signal: nothing waits in a nested event
    // loop, so the window (and a screen reader's press of the button) returns at once.
    void open_dialog(const QString& title, QFileDialog::FileMode mode) {
        auto* dialog = new QFileDialog(window_, title);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setFileMode(mode);
        if (mode == QFileDialog::Directory) {
            dialog->setOption(QFileDialog::ShowDirsOnly);
            allow_several_folders(dialog);
        } else {
            dialog->setNameFilters(
                {"Audio and video files (*.wav *.mp3 *.m4a *.aac *.flac *.ogg "
                 "*.mp4 *.mov *.webm *.aiff *.aif)",
                 "All files (*)"});
        }
        QObject::connect(dialog, &QFileDialog::filesSelected, this, [this](const QStringList& l) {
            run_action([&] {
                std::vector<std::string> paths;
                for (const QString& path : l) paths.push_back(path.toStdString());
                add_paths(paths);
            });
        });
        dialog->open();
    }

    // A directory dialog picks one folder, and a desktop's own dialog cannot be told otherwise,
    // so folders are chosen in Qt's dialog, whose views then take several rows (Control and
    // Shift clicks); it hands every chosen folder to filesSelected.
    static void allow_several_folders(QFileDialog* dialog) {
        dialog->setOption(QFileDialog::DontUseNativeDialog);
        for (auto* view : dialog->findChildren<QAbstractItemView*>())
            if (view->objectName() == "listView" || view->objectName() == "treeView")
                view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    }

    void choose_files() {
        open_dialog("Choose audio files to transcribe", QFileDialog::ExistingFiles);
    }
    void choose_folder() {
        open_dialog("Choose folder(s) — audio inside is found recursively", QFileDialog::Directory);
    }

    void _on_file_model_change() {
        const int index = model_popup_->currentIndex();
        if (index < 0) return;
        config_.set({"whisper", "file_model"},
                    model_popup_->itemData(index).toString().toStdString());
        config_.save_now();
    }

    // --- the batch ---

    // Both are posted from any thread, so output from the batch and from here arrives in order.
    // The pointers are taken on the main thread and handed to the batch's callbacks.
    static void append_output(QPointer<QPlainTextEdit> output, const std::string& text) {
        post_to_main([output, text] {
            if (!output) return;
            output->moveCursor(QTextCursor::End);
            output->insertPlainText(QString::fromStdString(text));
            output->verticalScrollBar()->setValue(output->verticalScrollBar()->maximum());
        });
    }
    void append_output(const std::string& text) { append_output(output_, text); }

    static void set_spinner(QPointer<_Spinner> spinner, bool on) {
        post_to_main([spinner, on] {
            if (spinner) on ? spinner->start() : spinner->stop();
        });
    }

    // --- the file in progress (main thread) ---

    // A batch began: Stop is offered, the tray says files are being transcribed.
    void batch_started(size_t files) {
        ++running_;
        files_ += files;
        stop_button_->setEnabled(true);
        report_activity();
    }

    void batch_ended(const std::vector<FileResult>& results, size_t files, bool stopped) {
        if (stopped) {
            size_t written = 0;
            for (const FileResult& r : results) written += r.outputs.empty() ? 0 : 1;
            append_output("Stopped: " + std::to_string(written) + " of " + std::to_string(files) +
                          " files transcribed.\n");
        }
        running_ = std::max(0, running_ - 1);
        files_ -= std::min(files_, files);
        if (running_ > 0) return;
        stop_button_->setEnabled(false);
        progress_bar_->hide();
        progress_label_->hide();
        report_activity();
    }

    void stop() {
        if (!stop_ || stop_->exchange(true)) return;
        log_line("[file] batch stopped by the user");
        stop_button_->setEnabled(false);
        const QString line = progress_label_->text() + " — stopping…";
        progress_label_->setText(line);
        progress_label_->setAccessibleName(line);
    }

    void file_progress(size_t index, size_t files, const std::string& path, double done,
                       double total) {
        if (path != progress_path_ || index != progress_index_) {
            progress_path_ = path;
            progress_index_ = index;
            progress_clock_ = {};
            stream_.reset();
        }
        progress_clock_.update(done, total);
        progress_bar_->setValue(progress_clock_.percent());
        progress_bar_->show();
        std::string text = file_progress_text(base_name(path), progress_clock_);
        if (files > 1)
            text = std::to_string(index + 1) + " of " + std::to_string(files) + ": " + text;
        if (stop_ && stop_->load()) text += " — stopping…";
        const QString line = QString::fromStdString(text);
        progress_label_->setText(line);
        progress_label_->setAccessibleName(line);
        progress_label_->show();
        report_activity();
    }

    // A finished segment's text, streamed under the file's name until its result block comes.
    void segment_done(const std::string& path, const std::string& text) {
        QTextCursor cursor(output_->document());
        cursor.movePosition(QTextCursor::End);
        if (!stream_ || stream_->end != cursor.position()) {
            stream_ = Stream{cursor.position(), cursor.position(), false};
            cursor.insertText(QString::fromStdString(base_name(path) + " …\n"));
        }
        cursor.insertText(QString::fromStdString(stream_->text_started ? text : trim_left(text)));
        stream_->text_started = true;
        stream_->end = cursor.position();
        output_->verticalScrollBar()->setValue(output_->verticalScrollBar()->maximum());
    }

    // A finished file: its block takes the place of its streamed text; a stopped file keeps the
    // text it got, with the block after it.
    void file_done(const FileResult& r) {
        QTextCursor cursor(output_->document());
        cursor.movePosition(QTextCursor::End);
        if (stream_ && stream_->end == cursor.position()) {
            if (r.stopped) {
                cursor.insertText("\n");
            } else {
                cursor.setPosition(stream_->start, QTextCursor::KeepAnchor);
                cursor.removeSelectedText();
            }
        }
        stream_.reset();
        cursor.insertText(QString::fromStdString(_result_block(r)));
        output_->verticalScrollBar()->setValue(output_->verticalScrollBar()->maximum());
    }

    static std::string trim_left(const std::string& text) {
        const auto b = text.find_first_not_of(" \t\r\n");
        return b == std::string::npos ? "" : text.substr(b);
    }

    void report_activity() {
        if (!report_activity_) return;
        if (running_ == 0) {
            report_activity_(std::nullopt);
            return;
        }
        std::string text = "Quillora — transcribing " + std::to_string(files_) + " file(s)";
        if (progress_clock_.length_known())
            text += ": " + std::to_string(progress_clock_.percent()) + "% of " +
                    base_name(progress_path_);
        report_activity_(text);
    }

    void generate() {
        if (selection_.empty()) {
            append_output("No files selected — click \"Choose files…\" first.\n");
            return;
        }
        const char* code = _COMMON_LANGUAGES[std::max(0, language_popup_->currentIndex())].code;
        const std::optional<std::string> language =
            code ? std::optional<std::string>(code) : std::nullopt;
        // Detection keeps to the languages the user dictates in (Personalization tab).
        const std::vector<std::string> languages =
            code ? std::vector<std::string>{} : configured_languages(config_);
        output_->clear();
        stream_.reset();
        set_spinner(spinner_, true);
        // A batch started now is not stopped by a Stop given to the batches winding down.
        if (!stop_ || stop_->load()) stop_ = std::make_shared<std::atomic<bool>>(false);
        batch_started(selection_.size());

        const FileTranscriber transcriber = _get_file_transcriber(config_);
        TranscriptionService* service = transcriber.service;
        const std::string model = service->model_name();
        for (const ModelInfo& m : list_models()) {
            if (m.name != model || _downloaded_path(model)) continue;
            std::string line = platform_text(
                "Downloading {label} ({size_mb} MB) first — one time only, then it stays on this "
                "Mac…");
            fill(line, "{label}", m.label.empty() ? m.name : m.label);
            fill(line, "{size_mb}", std::to_string(m.size_mb));
            append_output(line + "\n");
        }
        append_output("Transcribing " + std::to_string(selection_.size()) + " file(s) with " +
                      friendly_label(model) + " (language: " +
                      language.value_or(auto_language_label(languages)) + ")…\n\n");

        const QPointer<TranscriptionTab> self(this);
        const size_t count = selection_.size();
        auto on_file = [self](const FileResult& r) {
            post_to_main([self, r] {
                if (self) self->file_done(r);
            });
        };
        auto on_done = [spinner = QPointer<_Spinner>(spinner_), service, self, count,
                        stop = stop_](const std::vector<FileResult>& results) {
            set_spinner(spinner, false);
            service->schedule_idle_unload();
            post_to_main([self, results, count, stopped = stop->load()] {
                if (self) self->batch_ended(results, count, stopped);
            });
        };
        BatchWatch watch;
        watch.stop = stop_;
        watch.on_progress = [self, count](size_t index, const std::string& path, double done,
                                          double total) {
            post_to_main([=] {
                if (self) self->file_progress(index, count, path, done, total);
            });
        };
        watch.on_segment = [self, files = selection_](size_t index, const TimedSegment& segment) {
            post_to_main([self, path = files[index], text = segment.text] {
                if (self) self->segment_done(path, text);
            });
        };
        // Stopping a worker whose model changed may take seconds (a file in progress is cut
        // off), so it is done off the main thread, before the batch starts.
        std::thread([service, changed = transcriber.model_changed, files = selection_, language,
                     languages, on_file, on_done, formats = chosen_formats(), watch,
                     corrections = file_corrections(config_)] {
            set_current_thread_name("file-batch");
            try {
                if (changed) service->unload();
                transcribe_files_async(files, *service, language, languages, on_file, on_done,
                                       formats, watch, corrections);
            } catch (...) {
                log_line("[file] batch failed to start: " + describe_current_exception());
                on_done({});
            }
        }).detach();
    }

    Config& config_;
    QWidget* window_;
    std::vector<std::string> selection_;
    QLabel* files_label_ = nullptr;
    QComboBox* model_popup_ = nullptr;
    QComboBox* language_popup_ = nullptr;
    std::vector<QCheckBox*> format_boxes_;  // in the order of FORMAT_CHOICES
    QPlainTextEdit* output_ = nullptr;
    _Spinner* spinner_ = nullptr;
    QPushButton* stop_button_ = nullptr;
    QProgressBar* progress_bar_ = nullptr;
    QLabel* progress_label_ = nullptr;
    std::function<void(const std::optional<std::string>&)> report_activity_;

    // The running batches share one stop; files_ counts their files.
    std::shared_ptr<std::atomic<bool>> stop_;
    int running_ = 0;
    size_t files_ = 0;
    // The file in progress.
    std::string progress_path_;
    size_t progress_index_ = SIZE_MAX;
    FileProgressClock progress_clock_;
    // Where its streamed text sits in the output (character positions).
    struct Stream {
        int start = 0;
        int end = 0;
        bool text_started = false;
    };
    std::optional<Stream> stream_;
};

}  // namespace

QWidget* _transcription_tab(TabContext& ctx) {
    auto* doc = new _DropTargetView;
    doc->setFixedSize(TAB_INNER_W, DOCUMENT_H);
    new TranscriptionTab(ctx, doc);

    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setWidget(doc);
    scroll->setAccessibleName("Transcription");
    return make_tab_container(scroll);
}

}  // namespace quillora::settings
