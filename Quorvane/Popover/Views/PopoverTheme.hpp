#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>

namespace quorvane {

// The popover's colours and fonts, derived from the application's palette so
// that light and dark desktops both read well. Recompute it on PaletteChange.
struct PopoverTheme {
    bool dark = false;
    QColor background;      // the palette's Window
    QColor primary;         // WindowText
    QColor secondary;       // WindowText at half opacity
    QColor accent;          // Highlight
    QColor textBackground;  // Base
    QColor orange{0xFF, 0x95, 0x00};

    static constexpr int kBodySize = 13;
    static constexpr int kHeadlineSize = 13;
    static constexpr int kCaptionSize = 10;

    static PopoverTheme fromPalette(const QPalette& palette);
    // The system font at `pixelSize` device-independent pixels.
    static QFont font(int pixelSize, bool bold = false);
};

}  // namespace quorvane
