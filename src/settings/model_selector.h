#pragma once
// The model selector at the foot of the General tab: the catalogue's models as dots on a track
// from fast to precise, a ring for the selection cursor (moved by a click or by the arrow
// buttons, changing nothing) and a filled green dot for the active model. Switch downloads the
// selected model when it is not on disk (through the download child, its progress in the status
// line), then loads it into the running dictation worker; only a successful switch moves the
// green dot and writes whisper.model, saved at once. A model whose files the worker refused as
// damaged says so, with the reason, and its button reads "Download again": the copy is removed,
// fetched afresh and loaded.
//
// Main thread only: download and swap reports arrive on background threads and are posted to
// the main queue, in the order they came.
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/whisper_catalog.h"
#include "settings/settings_window.h"

namespace quillora::settings {

inline constexpr int MODEL_SLIDER_H = 150;
inline constexpr int _SLIDER_TRACK_H = 64;

class _Spinner;

// The dots: drawn from the top (y grows downward), hit-tested by x alone.
class _ModelSliderView : public QWidget {
  public:
    static constexpr double SIDE_INSET = 30, TRACK_Y = 26, RING = 26, DOT_RADIUS = 7, HOLLOW = 12,
                            LABEL_OFFSET = 15, HIT_TOLERANCE = 22;

    _ModelSliderView(std::vector<ModelInfo> models, std::function<void(int)> on_select,
                     QWidget* parent = nullptr);

    void setSel(int index);     // clamped; does not call on_select
    void setLoaded(int index);  // clamped
    void refreshModels(std::vector<ModelInfo> models);
    int sel() const { return sel_; }
    int loaded() const { return loaded_; }
    const std::vector<ModelInfo>& models() const { return models_; }

    // x of dot i in a view w wide.
    static double dot_x(int i, int count, double w);
    // The index a click at x selects, or -1.
    int hit_test(double x) const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

  private:
    int clamp(int index) const;
    void describe();  // keeps the accessible description in step with the dots
    std::vector<ModelInfo> models_;
    std::function<void(int)> on_select_;
    int sel_ = 0, loaded_ = 0;
};

// What the selector needs of the catalogue and the dictation service; the defaults are the real
// ones, tests pass their own.
struct ModelSelectorDeps {
    std::function<std::vector<ModelInfo>()> list_models;
    std::function<void(const std::string& name, DownloadCallback done,
                       DownloadProgressCallback progress)>
        download;
    // Loads a model into the dictation worker, reporting stages; empty when there is no
    // dictation service (asked when Switch is pressed).
    using Swap = std::function<void(const std::string&, std::function<void(const std::string&)>)>;
    std::function<Swap()> get_swap;
    std::function<std::string()> chip_brand;
    // Why the model's files were refused as damaged, or nothing (empty: never damaged).
    std::function<std::optional<std::string>(const std::string&)> damage;
    // As download, after removing the damaged copy, so that every file is fetched afresh.
    std::function<void(const std::string& name, DownloadCallback done,
                       DownloadProgressCallback progress)>
        download_again;
};
ModelSelectorDeps real_model_selector_deps(GetTranscriber get_transcriber);

// The selector block (628 x 150) with its section label, hint line and status line, which the
// General tab places.
class ModelSelector : public QWidget {
  public:
    ModelSelector(Config& config, ModelSelectorDeps deps, QWidget* parent = nullptr);

    QLabel* section_label() const { return section_label_; }
    QLabel* hint_line() const { return hint_; }
    QLabel* status_line() const { return status_; }
    QLabel* info_line() const { return info_; }
    QPushButton* switch_button() const { return switch_; }
    _ModelSliderView* slider() const { return slider_; }
    bool spinning() const;

    void _step(int step);
    void _do_switch();

  private:
    void _update_info();
    void _swap_to(int idx, const std::string& name);
    void _report(int idx, const std::string& name, const std::string& stage);
    void _finish_switch(bool success, int idx, const std::string& name, const std::string& message);
    void _show_download_progress(const std::string& label, const DownloadProgress& p);
    void _download(int idx, const ModelInfo& model, bool again);
    std::optional<std::string> _damage_of(const std::string& name) const;
    void set_spinner(bool on);
    void set_switch_busy(bool busy);

    Config& config_;
    ModelSelectorDeps deps_;
    _ModelSliderView* slider_;
    QLabel *section_label_, *info_, *hint_, *status_;
    QPushButton *switch_, *left_, *right_;
    _Spinner* spinner_;
    std::string fetched_again_;  // the model last downloaded again because it was damaged
    bool status_shows_damage_ = false;
};

struct ModelSelectorViews {
    QLabel* label;
    ModelSelector* block;
    QLabel* hint;
    QLabel* status;
};
ModelSelectorViews _build_model_selector(TabContext& ctx);

// The start index for a configured name: the name, the name without ".en", "base", else 1.
int _starting_index(const std::vector<ModelInfo>& models, const std::string& configured);
// The info line for a model.
std::string _info_text(const ModelInfo& model);

}  // namespace quillora::settings
