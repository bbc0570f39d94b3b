#pragma once

#include <QString>

#include "Popover/ListRowSnapshot.hpp"
#include "Popover/Views/RowGeometry.hpp"

namespace quorvane {

// The list row of a bookmark: favicon, title (its URL when unnamed), the
// folder's name under it in search results, a cloud badge for a bookmark
// from another device, and the gear that shows it in the options page.
class BookmarkRowView {
  public:
    static RowLayout layout(const QRectF& row, const ListRowSnapshot& bookmark, const RowFonts& fonts);
    static void paint(QPainter& painter, const RowLayout& layout, const RowPaintState& state);
    // The innermost non-empty help text at an area; empty for none.
    static QString tooltip(const ListRowSnapshot& bookmark, RowArea area);
};

}  // namespace quorvane
