#pragma once

#include <QObject>

#include <functional>

namespace quorvane {

// Runs `apply` once in the next event-loop turn however often it was armed
// in this one: the model's published properties announce every assignment,
// and a view reads them after the burst, not in the middle of it. A child of
// the view, so nothing runs once the view is gone.
class PerTurnUpdate final : public QObject {
    Q_OBJECT
  public:
    PerTurnUpdate(QObject* parent, std::function<void()> apply);

    void arm();

  private:
    std::function<void()> apply_;
    bool armed_ = false;
};

}  // namespace quorvane
