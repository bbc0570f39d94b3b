#pragma once

#include <QString>

#include "Popover/ListRowSnapshot.hpp"
#include "Popover/Views/RowGeometry.hpp"

namespace quorvane {

// The list row of a folder: icon and shown name, a star toggle, the number of
// items (a gear in its place while the pointer is over it or the keyboard is
// on the gear) and a chevron.
class FolderRowView {
  public:
    static RowLayout layout(const QRectF& row, const ListRowSnapshot& folder, const RowFonts& fonts);
    static void paint(QPainter& painter, const RowLayout& layout, const ListRowSnapshot& folder,
                      const RowPaintState& state);
    // The innermost non-empty help text at an area; empty for none.
    static QString tooltip(const ListRowSnapshot& folder, RowArea area);
};

}  // namespace quorvane
