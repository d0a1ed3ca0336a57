/*
 * A spinning indicator that stays hidden until started: start shows it and runs an 80 ms timer,
 * each tick turns a 270° arc by 30° and repaints (a full turn in 12 ticks, 960 ms), and stop halts
 * the timer and hides it.
 */
#pragma once
// The small spinning indicator of the settings window (beside Switch, beside Generate
// transcripts), hidden when stopped.
#include <QPainter>
#include <QTimer>
#include <QWidget>

namespace quillora::settings {

class _Spinner : public QWidget {
  public:
    explicit _Spinner(QWidget* parent, const QString& accessible_name = "Working")
        : QWidget(parent) {
        setAccessibleName(accessible_name);
        timer_.setInterval(80);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] {
            angle_ = (angle_ + 30) % 360;
            update();
        });
        hide();
    }
    void start() {
        show();
        timer_.start();
    }
    void stop() {
        timer_.stop();
        hide();
    }
    bool spinning() const { return timer_.isActive(); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(palette().color(QPalette::WindowText), 2, Qt::SolidLine, Qt::RoundCap));
        // Qt measures arc angles in sixteenths of a degree, counter-clockwise, so the negated
        // angle turns the arc clockwise; the 3 px inset keeps the 2 px pen inside the widget.
        p.drawArc(QRectF(3, 3, width() - 6, height() - 6), -angle_ * 16, 270 * 16);
    }

  private:
    QTimer timer_;
    int angle_ = 0;
};

}  // namespace quillora::settings
