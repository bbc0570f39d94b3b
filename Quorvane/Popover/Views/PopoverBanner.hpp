#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QString>
#include <QWidget>

#include "Popover/Views/PopoverTheme.hpp"

namespace quorvane {

// The colours of a banner in one appearance.
struct BannerColors {
    QColor fill;
    QColor border;
    // The leading symbol and the close mark.
    QColor symbol;
};

struct BannerStyle {
    // The leading symbol's name (see SymbolPainter).
    const char* symbol = "";
    BannerColors light;
    BannerColors dark;
    QString closeToolTip;
};

// The close mark of a banner: the whole 20-point square is clickable; it never
// takes the keyboard focus.
class BannerCloseButton final : public QAbstractButton {
    Q_OBJECT
  public:
    explicit BannerCloseButton(QWidget* parent);
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
};

// A painted banner at the foot of the popover: a rounded rectangle inside an
// outer margin, holding a symbol, one line of text cut with an ellipsis at its
// end, and a close mark. A click inside the rectangle, off the close mark,
// runs tap(); the close mark runs dismiss(); the outer margin does nothing.
// The colours follow the palette's appearance, light or dark.
class PopoverBanner : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kOuterHorizontal = 12;
    static constexpr int kOuterVertical = 8;
    static constexpr int kPaddingHorizontal = 12;
    static constexpr int kPaddingVertical = 8;
    static constexpr int kSpacing = 8;
    static constexpr int kMinimumGap = 8;
    static constexpr int kSymbolSize = 16;  // the symbol in the system font of 14
    static constexpr int kCloseSize = 20;
    static constexpr int kCloseMarkSize = 11;  // the mark in the system font of 11, medium
    static constexpr int kTextSize = 12;
    static constexpr qreal kCornerRadius = 6;

    PopoverBanner(BannerStyle style, QWidget* parent);

    // The whole text; what is drawn is displayedText().
    QString text() const { return text_; }
    // The text cut to the width the banner leaves it.
    QString displayedText() const { return displayed_; }
    // The rounded rectangle, inside the outer margin.
    QRect bannerRect() const;
    QAbstractButton* closeButton() const { return close_; }
    // The colours of the current appearance.
    const BannerColors& colors() const { return theme_.dark ? style_.dark : style_.light; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void setText(const QString& text);
    virtual void tap() = 0;
    virtual void dismiss() = 0;

    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    QRect textRect() const;
    void layOut();

    BannerStyle style_;
    PopoverTheme theme_;
    QString text_;
    QString displayed_;
    BannerCloseButton* close_;
    bool pressedInside_ = false;
};

}  // namespace quorvane
