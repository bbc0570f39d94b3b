#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>

class QWidget;

namespace quorvane {

// The popover's colours and fonts, derived from the application's palette so
// that light and dark desktops both read well. A view keeps one and
// recomputes it on PaletteChange.
struct PopoverTheme {
    // The palette's Window is darker than mid-grey.
    bool dark = false;
    QColor background;      // the palette's Window
    QColor primary;         // WindowText
    QColor secondary;       // WindowText at half opacity
    QColor accent;          // Highlight
    QColor textBackground;  // Base
    QColor separator;       // Mid: the hairlines between parts and around the popover
    QColor orange{0xFF, 0x95, 0x00};

    static constexpr int kBodySize = 13;
    static constexpr int kHeadlineSize = 13;
    static constexpr int kCaptionSize = 10;

    static PopoverTheme fromPalette(const QPalette& palette);
    // The theme of the palette `widget` is drawn with.
    static PopoverTheme of(const QWidget& widget);
    // The system font at `pixelSize` device-independent pixels.
    static QFont font(int pixelSize, bool bold = false);
    // `color` with its opacity multiplied by `opacity`.
    static QColor withOpacity(QColor color, qreal opacity);
};

}  // namespace quorvane
