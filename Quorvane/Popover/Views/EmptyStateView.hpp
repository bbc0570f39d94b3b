#pragma once

#include <QWidget>

#include "Popover/PopoverViewModel.hpp"
#include "Popover/Views/PopoverTheme.hpp"
#include "Popover/Views/PopoverView.hpp"

class QLabel;
class QProgressBar;
class QPushButton;

namespace quorvane {
class SymbolView;
}

namespace quorvane {

// What fills the content area when there is no list: loading, no data, a
// read failure, no access, or a search that found nothing.
class EmptyStateView final : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kSymbolSize = 34;  // the symbol in the system font of 32

    EmptyStateView(PopoverViewModel& model, PopoverViewContext& context, EmptyStateScenario scenario,
                   QWidget* parent = nullptr);

    const EmptyStateScenario& scenario() const { return scenario_; }
    // The symbol drawn above the text; empty while loading.
    const char* symbolName() const { return symbol_; }
    // The texts shown, top to bottom (for permissionDenied the title, then the body).
    QStringList texts() const;
    // The symbol's widget; none while loading.
    QWidget* symbolWidget() const;
    QProgressBar* progress() const { return progress_; }
    QPushButton* settingsButton() const { return button_; }

  protected:
    void changeEvent(QEvent* event) override;

  private:
    QLabel* addLabel(const QString& text, const QFont& font);
    void applyTheme();

    PopoverViewContext& context_;
    EmptyStateScenario scenario_;
    const char* symbol_ = "";
    SymbolView* symbolView_ = nullptr;
    QProgressBar* progress_ = nullptr;
    // Drawn in the primary colour; the others in the secondary one.
    QLabel* title_ = nullptr;
    std::vector<QLabel*> labels_;
    QPushButton* button_ = nullptr;
    QWidget* texts_ = nullptr;
};

}  // namespace quorvane
