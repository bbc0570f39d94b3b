#pragma once

#include <QColor>
#include <QPalette>

namespace quorvane::tools {

// A dark desktop's palette, for the screenshot tools' dark pictures.
inline QPalette darkPalette() {
    QPalette palette;
    const QColor window(40, 40, 43), base(30, 30, 32), text(236, 236, 238), disabledText(128, 128, 132);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, QColor(58, 58, 62));
    // The bevel shades: without them the dividers and the popover's edge
    // would keep the light palette's grey.
    palette.setColor(QPalette::Light, QColor(88, 88, 94));
    palette.setColor(QPalette::Midlight, QColor(72, 72, 77));
    palette.setColor(QPalette::Mid, QColor(78, 78, 84));
    palette.setColor(QPalette::Dark, QColor(24, 24, 26));
    palette.setColor(QPalette::Shadow, QColor(0, 0, 0));
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::Highlight, QColor(10, 132, 255));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::PlaceholderText, disabledText);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, disabledText);
    }
    return palette;
}

}  // namespace quorvane::tools
