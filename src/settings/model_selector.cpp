/*
 * Builds the model selector: a dot view that draws the catalogue's models on a track and reports
 * clicks, and a block around it that lays out labels and buttons and drives a switch. A click or
 * an arrow button moves the selection in the view, and the block refreshes its info line and
 * button title through _update_info. Switch goes through _do_switch either straight to _swap_to,
 * for a model on disk and not damaged, or to _download, whose success then calls _swap_to. Swap
 * stages land in _report; the ready and failure paths end in _finish_switch, which stops the
 * spinner, restores the button and, only on success, moves the green dot and saves whisper.model.
 * Reports from background threads are posted to the main queue and dropped once the selector is
 * destroyed, which the QPointer captures detect.
 */
#include "settings/model_selector.h"

#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <algorithm>
#include <cstdio>

#include "engine/transcription.h"
#include "settings/spinner.h"
#include "settings/widget_kit.h"
#include "storage/config.h"
#include "util/log.h"
#include "util/main_queue.h"
#include "util/number_text.h"

namespace quillora::settings {
namespace {

// Fixed colours that ignore the palette: green for the active model and for models on disk, grey
// for models not yet downloaded.
const QColor SYSTEM_GREEN(52, 199, 89);
const QColor SYSTEM_GREY(142, 142, 147);

// A model without a label is shown under its catalogue name.
std::string label_of(const ModelInfo& m) {
    return m.label.empty() ? m.name : m.label;
}

}  // namespace

// --- the dots ---

_ModelSliderView::_ModelSliderView(std::vector<ModelInfo> models,
                                   std::function<void(int)> on_select, QWidget* parent)
    : QWidget(parent), models_(std::move(models)), on_select_(std::move(on_select)) {
    setAccessibleName("Transcription model");
    describe();
}

// Bounds are 0..size-1; with no models the upper bound is max(0, -1) = 0, so every index becomes
// 0, which is past the end of the empty list and is checked by describe and the selector before
// indexing.
int _ModelSliderView::clamp(int index) const {
    return std::clamp(index, 0, std::max(0, static_cast<int>(models_.size()) - 1));
}

void _ModelSliderView::setSel(int index) {
    sel_ = clamp(index);
    describe();
    update();
}

void _ModelSliderView::setLoaded(int index) {
    loaded_ = clamp(index);
    describe();
    update();
}

// sel_ and loaded_ are kept unclamped here, so a shorter list can leave them past the end;
// describe then reads "none" and paint marks no dot for them.
void _ModelSliderView::refreshModels(std::vector<ModelInfo> models) {
    models_ = std::move(models);
    describe();
    update();
}

// Example output: "Selected: Base. Active: Tiny. On disk: Tiny, Base."; an index past the list
// reads "none".
void _ModelSliderView::describe() {
    auto name = [&](int i) {
        return i < static_cast<int>(models_.size()) ? label_of(models_[i]) : std::string("none");
    };
    std::string downloaded;
    for (const auto& m : models_)
        if (m.downloaded) downloaded += (downloaded.empty() ? "" : ", ") + label_of(m);
    setAccessibleDescription(
        QString::fromStdString("Selected: " + name(sel_) + ". Active: " + name(loaded_) +
                               ". On disk: " + (downloaded.empty() ? "none" : downloaded) + "."));
}

// Dots are spread evenly between the two insets: five models in a 572-wide view put dot 2 at 30 +
// 2 * (572 - 60) / 4 = 286. A single model sits at the left inset.
double _ModelSliderView::dot_x(int i, int count, double w) {
    if (count <= 1) return SIDE_INSET;
    return SIDE_INSET + i * (w - 2 * SIDE_INSET) / (count - 1);
}

int _ModelSliderView::hit_test(double x) const {
    const int n = static_cast<int>(models_.size());
    // The first dot within 22 px of x wins, so where two dots are closer than 44 px the lower
    // index takes the overlap.
    for (int i = 0; i < n; ++i)
        if (std::abs(dot_x(i, n, width()) - x) <= HIT_TOLERANCE) return i;
    return -1;
}

void _ModelSliderView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double w = width();
    const int n = static_cast<int>(models_.size());
    p.setPen(QPen(palette().color(QPalette::Mid), 2));
    // The track is drawn before the dots so they paint over it.
    p.drawLine(QPointF(SIDE_INSET, TRACK_Y), QPointF(w - SIDE_INSET, TRACK_Y));
    QFont font = p.font();
    font.setPixelSize(11);
    for (int i = 0; i < n; ++i) {
        const double x = dot_x(i, n, w);
        // The selection ring (radius 13) is drawn before the dot so the smaller dot (radius 7)
        // sits inside it.
        if (i == sel_) {
            p.setPen(QPen(palette().color(QPalette::Highlight), 2));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(QPointF(x, TRACK_Y), RING / 2, RING / 2);
        }
        // Three dot states: the active model filled green, another downloaded model as a hollow
        // green ring of radius 6, any other filled grey.
        if (i == loaded_) {
            p.setPen(Qt::NoPen);
            p.setBrush(SYSTEM_GREEN);
            p.drawEllipse(QPointF(x, TRACK_Y), DOT_RADIUS, DOT_RADIUS);
        } else if (models_[i].downloaded) {
            p.setPen(QPen(SYSTEM_GREEN, 2));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(QPointF(x, TRACK_Y), HOLLOW / 2, HOLLOW / 2);
        } else {
            p.setPen(Qt::NoPen);
            p.setBrush(SYSTEM_GREY);
            p.drawEllipse(QPointF(x, TRACK_Y), DOT_RADIUS, DOT_RADIUS);
        }
        font.setBold(i == sel_);
        p.setFont(font);
        p.setPen(i == sel_ ? palette().color(QPalette::WindowText) : secondary_label_colour());
        const QString text = QString::fromStdString(label_of(models_[i]));
        // A 120-wide label box centred on the dot, 15 px below the track.
        const QRectF box(x - 60, TRACK_Y + LABEL_OFFSET, 120, 16);
        p.drawText(box, Qt::AlignHCenter | Qt::AlignTop, text);
    }
}

void _ModelSliderView::mousePressEvent(QMouseEvent* event) {
    const int i = hit_test(event->position().x());
    // A click between dots selects nothing and does not call on_select.
    if (i < 0) return;
    run_action([&] {
        setSel(i);
        if (on_select_) on_select_(i);
    });
}

// --- the selector ---

ModelSelectorDeps real_model_selector_deps(GetTranscriber get_transcriber) {
    // The real dependencies; both download variants go through download_model_async, the second
    // with again set.
    ModelSelectorDeps deps;
    deps.list_models = [] { return list_models(); };
    deps.download = [](const std::string& name, DownloadCallback done,
                       DownloadProgressCallback progress) {
        download_model_async(name, std::move(done), {}, std::move(progress));
    };
    // The service is fetched each time a swap is wanted, not once at construction; no service
    // yields an empty Swap, which _swap_to treats as needing a restart.
    deps.get_swap = [get_transcriber]() -> ModelSelectorDeps::Swap {
        TranscriptionService* service = get_transcriber ? get_transcriber() : nullptr;
        if (!service) return {};
        return [service](const std::string& name, std::function<void(const std::string&)> report) {
            service->swap_model_async(name, std::move(report));
        };
    };
    deps.chip_brand = [] { return chip_brand(); };
    // Without a service nothing is ever reported as damaged.
    deps.damage = [get_transcriber](const std::string& name) -> std::optional<std::string> {
        TranscriptionService* service = get_transcriber ? get_transcriber() : nullptr;
        return service ? service->model_damage(name) : std::nullopt;
    };
    deps.download_again = [](const std::string& name, DownloadCallback done,
                             DownloadProgressCallback progress) {
        download_model_async(name, std::move(done), {}, std::move(progress), /*again=*/true);
    };
    return deps;
}

// Example: "small.en" with models [tiny, base, small] misses, then "small" matches index 2. The
// final 1 is not checked against the list size; setSel clamps it.
int _starting_index(const std::vector<ModelInfo>& models, const std::string& configured) {
    std::string without_en = configured;
    // Each pass erases the first ".en" left, so "medium.en.en" becomes "medium".
    for (size_t at; (at = without_en.find(".en")) != std::string::npos;) without_en.erase(at, 3);
    for (const std::string& candidate : {configured, without_en, std::string("base")})
        for (size_t i = 0; i < models.size(); ++i)
            if (models[i].name == candidate) return static_cast<int>(i);
    return 1;
}

std::string _info_text(const ModelInfo& m) {
    const std::string star = m.recommended ? " ★" : "";
    // The memory sentence is added only when ram_gb gives a non-zero figure.
    const double gb = ram_gb(m.name);
    const std::string memory =
        gb != 0 ? " Uses ~" + general_number(gb) +
                      " GB of memory while transcribing (freed again in standby)."
                : "";
    if (m.downloaded)
        return label_of(m) + star + " is on disk — Switch loads it instantly." + memory;
    return label_of(m) + star + " (" + std::to_string(m.size_mb) +
           " MB download) will be fetched first, then activated." + memory;
}

ModelSelector::ModelSelector(Config& config, ModelSelectorDeps deps, QWidget* parent)
    : QWidget(parent), config_(config), deps_(std::move(deps)) {
    setFixedSize(TAB_INNER_W, MODEL_SLIDER_H);
    std::vector<ModelInfo> models = deps_.list_models();
    Json configured = config_.get({"whisper", "model"}, "base");
    // A configured value that is not a string falls back to "base".
    const int start =
        _starting_index(models, configured.is_string() ? configured.get<std::string>() : "base");

    slider_ = new _ModelSliderView(
        std::move(models), [this](int) { _update_info(); }, this);
    slider_->setSel(start);
    // Selection and active dot both start on the configured model.
    slider_->setLoaded(start);

    QLabel* fast = _secondary_label("Fast · smaller machine");
    QLabel* precise = _secondary_label("Precise · stronger computer");
    precise->setAlignment(Qt::AlignRight);
    info_ = _secondary_label("", 11, true);
    spinner_ = new _Spinner(this);
    hint_ = _secondary_label(
        QString::fromStdString("Detected: " + deps_.chip_brand() +
                               ". ★ marks the chip-appropriate pick. Pick a dot, then press "
                               "Switch."),
        11, true);
    status_ = _secondary_label("", 11, true);
    status_->setAccessibleName("Model status");
    info_->setAccessibleName("Model info");
    switch_ = _button("Switch", [this] { _do_switch(); });
    left_ = _button("◀", [this] { _step(-1); });
    right_ = _button("▶", [this] { _step(+1); });
    left_->setAccessibleName("Previous model");
    right_->setAccessibleName("Next model");
    section_label_ = _label(QString("Transcription model"), bold_style());

    // Absolute positions inside the fixed 628 x 150 block; the section label, hint and status
    // lines are not placed here but handed out through the accessors.
    for (auto [w, frame] : std::initializer_list<std::pair<QWidget*, QRect>>{
             {fast, {30, 0, 220, 16}},
             {precise, {368, 0, 230, 16}},
             {left_, {0, 32, 28, 28}},
             {right_, {600, 32, 28, 28}},
             {slider_, {28, 18, 572, _SLIDER_TRACK_H}},
             {info_, {0, 84, 588, 30}},
             {switch_, {0, 116, 110, 28}},
             {spinner_, {120, 120, 20, 20}}}) {
        w->setParent(this);
        w->setGeometry(frame);
    }
    // Fills the info line and button title before any click.
    _update_info();
}

bool ModelSelector::spinning() const {
    return spinner_->spinning();
}

std::optional<std::string> ModelSelector::_damage_of(const std::string& name) const {
    return deps_.damage ? deps_.damage(name) : std::nullopt;
}

void ModelSelector::set_switch_busy(bool busy) {
    const auto& models = slider_->models();
    const int sel = slider_->sel();
    // A selection past the end counts as not damaged.
    const bool damaged = sel < static_cast<int>(models.size()) && _damage_of(models[sel].name);
    const QString title = busy ? "Working…" : damaged ? "Download again" : "Switch";
    switch_->setEnabled(!busy);
    switch_->setText(title);
    switch_->setAccessibleName(title);
}

void ModelSelector::set_spinner(bool on) {
    on ? spinner_->start() : spinner_->stop();
}

void ModelSelector::_update_info() {
    const auto& models = slider_->models();
    const int sel = slider_->sel();
    if (sel >= static_cast<int>(models.size())) {
        set_label_text(info_, QString());
        return;
    }
    const std::optional<std::string> damage = _damage_of(models[sel].name);
    if (damage) {
        const std::string label = label_of(models[sel]);
        set_label_text(info_, QString::fromStdString(
                                  label + " is damaged and cannot be loaded — Download again "
                                          "replaces it with a fresh copy."));
        set_label_text(status_, QString::fromStdString("Why " + label + " is damaged: " + *damage));
        // The flag lets a later refresh clear only a damage line it wrote, leaving download or
        // load messages in the status line.
        status_shows_damage_ = true;
    } else {
        set_label_text(info_, QString::fromStdString(_info_text(models[sel])));
        if (status_shows_damage_) set_label_text(status_, QString());
        status_shows_damage_ = false;
    }
    // During a switch the button keeps "Working…"; only an idle button retitles with the
    // selection.
    if (switch_->isEnabled()) set_switch_busy(false);  // its title follows the selection
}

void ModelSelector::_step(int step) {
    slider_->setSel(slider_->sel() + step);
    _update_info();
}

void ModelSelector::_do_switch() {
    const int idx = slider_->sel();
    if (idx >= static_cast<int>(slider_->models().size())) return;
    const ModelInfo model = slider_->models()[idx];
    // Download again needs both a damage report and a download_again dependency; without the
    // latter a damaged model on disk is swapped as usual.
    const bool damaged = _damage_of(model.name).has_value() && deps_.download_again;
    set_switch_busy(true);
    if (model.downloaded && !damaged) {
        _swap_to(idx, model.name);
        return;
    }
    _download(idx, model, damaged);
}

void ModelSelector::_download(int idx, const ModelInfo& model, bool again) {
    set_spinner(true);
    const std::string label = label_of(model);
    set_label_text(info_, QString::fromStdString("Downloading " + label + " (" +
                                                 std::to_string(model.size_mb) + " MB)…"));
    set_label_text(status_, QString::fromStdString("Downloading " + label + "…"));
    status_shows_damage_ = false;
    if (again) {
        // Remembered so _report can tell a failure right after a fresh download from a first
        // failure.
        fetched_again_ = model.name;
        log_line("[settings] " + model.name + " is damaged: downloading it again");
    }
    // The callbacks outlive this call; the QPointer turns null if the selector is destroyed, and
    // the posted work then does nothing.
    QPointer<ModelSelector> self(this);
    (again ? deps_.download_again : deps_.download)(
        model.name,
        [self, idx, name = model.name, label](bool ok, std::optional<std::string> error) {
            // An error without text reads "download failed".
            const std::string why = error.value_or("download failed");
            if (!ok) log_line("[settings] download of " + name + " failed: " + why);
            post_to_main([self, idx, name, label, ok, why] {
                if (!self) return;
                run_action([&] {
                    // The list is reloaded on both outcomes so the dots show the new on-disk
                    // state.
                    self->slider_->refreshModels(self->deps_.list_models());
                    if (ok) {
                        self->_swap_to(idx, name);
                        return;
                    }
                    // The progress line would otherwise still claim a running download.
                    set_label_text(self->status_, "Download of " + label + " failed: " + why);
                    self->_finish_switch(false, idx, name,
                                         "Download failed — check your connection and try again.");
                });
            });
        },
        [self, label](const DownloadProgress& p) {
            post_to_main([self, label, p] {
                if (self) self->_show_download_progress(label, p);
            });
        });
}

void ModelSelector::_show_download_progress(const std::string& label, const DownloadProgress& p) {
    // Once _finish_switch has re-enabled the button, progress lines still in the queue are
    // ignored.
    if (switch_->isEnabled()) return;  // a late line after the switch finished
    const std::string mb = fixed_decimals(p.total_mb, 1);
    set_label_text(
        status_, QString::fromStdString("Downloading " + label + ": " + std::to_string(p.percent) +
                                        "% of " + mb + " MB (" + p.file + ")"));
}

void ModelSelector::_swap_to(int idx, const std::string& name) {
    const std::string label = friendly_label(name);
    ModelSelectorDeps::Swap swap = deps_.get_swap ? deps_.get_swap() : ModelSelectorDeps::Swap{};
    // With no dictation service the switch counts as a success: the model is saved and the dot
    // moves, and the restart line is set afterwards so nothing in _finish_switch can clear it.
    if (!swap) {
        _finish_switch(true, idx, name, "");
        set_label_text(status_, QString::fromStdString(
                                    label + " selected. Restart the app to start using it."));
        return;
    }
    set_label_text(status_, QString::fromStdString("Loading " + label + "…"));
    QPointer<ModelSelector> self(this);
    // Every stage is handled on the main thread in the order it came, also one answered at once.
    swap(name, [self, idx, name](const std::string& stage) {
        post_to_main([self, idx, name, stage] {
            if (self) run_action([&] { self->_report(idx, name, stage); });
        });
    });
}

void ModelSelector::_report(int idx, const std::string& name, const std::string& stage) {
    const std::string label = friendly_label(name);
    // Only "ready" and "loading" are known stages; any other text is a failure, whose reason comes
    // from the damage report when there is one, else from the stage text itself.
    if (stage == "ready") {
        set_label_text(status_, QString::fromStdString(label + " is ready — no restart needed."));
        _finish_switch(true, idx, name, "");
    } else if (stage == "loading") {
        set_label_text(status_, QString::fromStdString("Loading " + label + " in the background…"));
    } else if (const std::optional<std::string> damage = _damage_of(name)) {
        set_label_text(status_, QString::fromStdString("Failed to load " + label + ": " + *damage));
        status_shows_damage_ = true;
        // A model still damaged right after downloading it again gets a message pointing at the
        // server copy instead of offering the download again.
        _finish_switch(false, idx, name,
                       fetched_again_ == name
                           ? label +
                                 " is still damaged after downloading it again: the copy "
                                 "on the server may be faulty."
                           : label +
                                 " is damaged and cannot be loaded — Download again "
                                 "replaces it with a fresh copy.");
    } else {
        set_label_text(status_, QString::fromStdString("Failed to load " + label + ": " + stage));
        _finish_switch(false, idx, name, "Model failed to load — try again.");
    }
}

void ModelSelector::_finish_switch(bool success, int idx, const std::string& name,
                                   const std::string& message) {
    set_spinner(false);
    set_switch_busy(false);
    // On success the dot moves before the list reload, the setting is written and saved at once,
    // and _update_info retitles the button for the now-active selection.
    if (success) {
        slider_->setLoaded(idx);
        slider_->refreshModels(deps_.list_models());
        config_.set({"whisper", "model"}, name);
        config_.save_now();
        log_line("[settings] model switched to " + name);
        _update_info();
    } else if (!message.empty()) {
        set_label_text(info_, QString::fromStdString(message));
    }
}

ModelSelectorViews _build_model_selector(TabContext& ctx) {
    // The block is created without a parent; the returned views are placed by the caller.
    auto* block = new ModelSelector(ctx.config, real_model_selector_deps(ctx.get_transcriber));
    return {block->section_label(), block, block->hint_line(), block->status_line()};
}

}  // namespace quillora::settings
