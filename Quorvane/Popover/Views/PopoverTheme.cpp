#include "Popover/Views/PopoverTheme.hpp"

#include <QApplication>

namespace quorvane {

PopoverTheme PopoverTheme::fromPalette(const QPalette& palette) {
    PopoverTheme theme;
    theme.background = palette.color(QPalette::Window);
    theme.dark = theme.background.lightness() < 128;
    theme.primary = palette.color(QPalette::WindowText);
    theme.secondary = theme.primary;
    theme.secondary.setAlphaF(0.5F);
    theme.accent = palette.color(QPalette::Highlight);
    theme.textBackground = palette.color(QPalette::Base);
    return theme;
}

QFont PopoverTheme::font(int pixelSize, bool bold) {
    QFont font = QApplication::font();
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}

}  // namespace quorvane
