#pragma once

#include <QObject>
#include <QPointer>

#include <optional>
#include <vector>

#include "Popover/KeyboardNavModifier.hpp"

class QKeyEvent;

namespace quorvane {

// The popover's key bindings on the widgets they are attached to: each key
// press (repeats included, releases never) goes to the model's keyboard
// operations first; a handled press stops there, so neither Qt's Tab
// traversal nor the focused control sees it, an ignored one goes on.
class KeyboardNavBindings final : public QObject {
    Q_OBJECT
  public:
    explicit KeyboardNavBindings(KeyboardNavigating& model, QObject* parent = nullptr);

    void attach(QWidget* widget);

    // The binding's view of a Qt key press: Control is the command key,
    // Backtab is Shift-Tab, keypad Enter is Return, Backspace is Delete.
    static KeyPress keyPress(const QKeyEvent& event);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    KeyboardNavModifier modifier_;
};

}  // namespace quorvane
