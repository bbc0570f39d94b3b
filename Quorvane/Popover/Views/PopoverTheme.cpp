/*
 * Derives the popover's colours from a palette's roles and its fonts from the application font.
 * Each function returns a fresh value and keeps no state.
 */
#include "Popover/Views/PopoverTheme.hpp"

#include <QApplication>
#include <QWidget>

namespace quorvane {

PopoverTheme PopoverTheme::fromPalette(const QPalette& palette) {
    PopoverTheme theme;
    theme.background = palette.color(QPalette::Window);
    // Lightness runs from 0 to 255, so a Window lightness of 127 or less counts as dark.
    theme.dark = theme.background.lightness() < 128;
    theme.primary = palette.color(QPalette::WindowText);
    theme.secondary = withOpacity(theme.primary, 0.5);
    theme.accent = palette.color(QPalette::Highlight);
    theme.textBackground = palette.color(QPalette::Base);
    theme.separator = palette.color(QPalette::Mid);
    return theme;
}

PopoverTheme PopoverTheme::of(const QWidget& widget) {
    return fromPalette(widget.palette());
}

QFont PopoverTheme::font(int pixelSize, bool bold) {
    QFont font = QApplication::font();
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}

QColor PopoverTheme::withOpacity(QColor color, qreal opacity) {
    // Multiplies the alpha rather than setting it: a colour at 0.8 opacity given 0.5 ends at 0.4.
    color.setAlphaF(static_cast<float>(color.alphaF() * opacity));
    return color;
}

}  // namespace quorvane
