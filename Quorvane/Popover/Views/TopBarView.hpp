#pragma once

#include <QAbstractButton>
#include <QWidget>

#include "Popover/PopoverViewModel.hpp"
#include "Popover/Views/PerTurnUpdate.hpp"
#include "Popover/Views/PopoverTheme.hpp"
#include "Popover/Views/PopoverView.hpp"

class QLineEdit;
class QToolButton;

namespace quorvane {
class SymbolView;
}

namespace quorvane {

// The options gear: the settings image in the foreground colour, with an
// accent ring while the model's focus is on it. Return and Enter (held too)
// click it again and again, as the popover's own bindings leave Return on the
// gear to it.
class OptionsGearButton final : public QAbstractButton {
    Q_OBJECT
  public:
    static constexpr int kFrame = 22;
    static constexpr int kImage = 18;

    explicit OptionsGearButton(QWidget* parent);
    void setRingShown(bool shown);
    bool ringShown() const { return ringShown_; }
    QSize sizeHint() const override { return {kFrame, kFrame}; }

  Q_SIGNALS:
    void returnPressed();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    PopoverTheme theme_;
    bool ringShown_ = false;
};

// The search field's rounded box: the magnifying glass and the field on the
// text background, with a faint border.
class SearchFieldGroup final : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kHeight = 24;
    static constexpr int kTopPadding = 2;

    explicit SearchFieldGroup(QWidget* parent);
    QLineEdit* field() const { return field_; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void applyTheme();

    PopoverTheme theme_;
    SymbolView* glass_;
    QLineEdit* field_;
};

// The popover's first row: the logo (home), the search field and the options gear.
class TopBarView final : public QWidget {
    Q_OBJECT
  public:
    TopBarView(PopoverViewModel& model, PopoverViewContext& context, QWidget* parent = nullptr);

    QToolButton* logoButton() const { return logo_; }
    QLineEdit* searchField() const { return search_->field(); }
    OptionsGearButton* gearButton() const { return gear_; }

    // The gear's action: the options page with the empty hash; the popover
    // closes when the flow has opened it.
    void openExtensionOptions();

  private:
    void applyModel();

    PopoverViewModel& model_;
    PopoverViewContext& context_;
    QToolButton* logo_;
    SearchFieldGroup* search_;
    OptionsGearButton* gear_;
    PerTurnUpdate apply_;
    std::vector<Subscription> watches_;
};

}  // namespace quorvane
