/*
 * Tests the popover's bookmark list: the `PopoverListView` and its `PopoverListModel`. The fixture
 * builds a tree in the test container, starts the model, and can decode the favicons first. It
 * then shows a `PopoverView` whose factory places only the list in the content slot. Tests change
 * the model's focus, search text or mode, settle, and read back row geometry from the delegate's
 * `layoutRow` and pixels from a grab. They compare those pixels with colours blended by `over` and
 * `withAlpha`. The later tests drive `PopoverListModel` directly through `FolderRows` and
 * `FolderLists`, checking its change signals, its lazy row making and its caption counts.
 */
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QBuffer>
#include <QHelpEvent>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>
#include <QToolTip>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <deque>

#include "Join/FaviconStore.hpp"
#include "Popover/PopoverTestSupport.hpp"
#include "Popover/Views/PopoverListView.hpp"
#include "Popover/Views/PopoverView.hpp"
#include "Popover/Views/QtImageDecoder.hpp"
#include "PopoverViewsTestSupport.hpp"
#include "Support/QtTestApplication.hpp"

namespace quorvane::testing {
namespace {

// The list alone in the popover's content slot.
class ListOnly final : public PopoverContentFactory {
  public:
    // The factory keeps the model by reference, so the model must outlive every list the factory
    // makes.
    explicit ListOnly(PopoverViewModel& model) : model_(model) {}
    QWidget* make(PopoverSlot slot, PopoverViewContext& context) override {
        // It returns nullptr for every other slot.
        return slot == PopoverSlot::content ? new PopoverListView(model_, context) : nullptr;
    }

  private:
    PopoverViewModel& model_;
};

std::string pngDataURL(QColor color, int edge = 32) {
    QImage image(edge, edge, QImage::Format_ARGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return "data:image/png;base64," + bytes.toBase64().toStdString();
}

// Fixed light and dark palettes keep the expected pixel colours independent of the platform style.
QPalette scheme(bool dark) {
    QPalette palette;
    palette.setColor(QPalette::Window, dark ? QColor(0x1e, 0x1e, 0x1e) : QColor(0xec, 0xec, 0xec));
    palette.setColor(QPalette::WindowText, dark ? Qt::white : Qt::black);
    palette.setColor(QPalette::Highlight, dark ? QColor(0x0a, 0x84, 0xff) : QColor(0x00, 0x7a, 0xff));
    palette.setColor(QPalette::Base, dark ? QColor(0x2a, 0x2a, 0x2a) : Qt::white);
    return palette;
}

// This is a source-over blend onto an opaque colour, and the result is opaque. Example: a channel
// of 255 at alpha 0.15 over 236 gives 255 × 0.15 + 236 × 0.85 = 238.85, which rounds to 239.
QColor over(QColor top, QColor below) {
    const double a = top.alphaF();
    auto mix = [a](int t, int b) { return static_cast<int>(std::lround(t * a + b * (1 - a))); };
    return QColor(mix(top.red(), below.red()), mix(top.green(), below.green()),
                  mix(top.blue(), below.blue()));
}

QColor withAlpha(QColor color, double factor) {
    color.setAlphaF(static_cast<float>(color.alphaF() * factor));
    return color;
}

::testing::AssertionResult near(QColor actual, QColor expected) {
    // Only red, green and blue are compared, each within 3; alpha is ignored. On failure the
    // message gives both colour names.
    const int tolerance = 3;
    if (std::abs(actual.red() - expected.red()) <= tolerance &&
        std::abs(actual.green() - expected.green()) <= tolerance &&
        std::abs(actual.blue() - expected.blue()) <= tolerance) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << actual.name().toStdString() << " is not " << expected.name().toStdString();
}

// R (the sync root) > F1 "Work" > {B1, F2 "Sub" > {B3}, B2 "<b>x</b>"}, F5 "Empty".
json::array smallTree() {
    // Only B1's host has a favicon in the file that `open` writes, so B2 gets the globe.
    return safariTree(json::array{
        folderNode(
            "F1", "Work",
            json::array{bookmarkNode("B1", "Alpha", "https://red.example/a"),
                        folderNode("F2", "Sub", json::array{bookmarkNode("B3", "Gamma", "https://g.org/")}),
                        bookmarkNode("B2", "<b>x</b>", "https://none.example/")}),
        folderNode("F5", "Empty")});
}

class PopoverListViewTest : public PopoverModelTest {
  protected:
    void SetUp() override {
        // The offscreen application can exist only once per process; without it the test is
        // skipped.
        if (qtApplication("offscreen") == nullptr) {
            GTEST_SKIP() << "needs a process of its own (ctest runs it so)";
        }
        // A fixed font keeps text widths, elision and row heights the same from run to run.
        QApplication::setFont(QFont(QStringLiteral("DejaVu Sans")));
    }
    // The view holds the model by reference, so it is destroyed before the base fixture's
    // teardown.
    void TearDown() override { view.reset(); }

    // With `iconsFirst`, the favicons are decoded before the list is made.
    void open(json::array tree, int iconEdge = 32, bool iconsFirst = true) {
        container.tree(std::move(tree));
        // The favicon file maps the origin of B1's address to a red image of the requested edge.
        container.file(
            "storage_pagecellar_favicons.json",
            serializeJson(json::object{
                {"https://red.example", json::object{{"default", pngDataURL(Qt::red, iconEdge)}}}}));
        auto given = dependencies();
        // Option calls are recorded in `flow` so the tests can read the hashes they were given.
        given.extensionOptions = flow;
        given.faviconDecoder = std::make_shared<const QtImageDecoder>();
        start(std::move(given));
        if (iconsFirst) {
            // Running the background queue here decodes the favicons before the list exists. When
            // `iconsFirst` is false, decoding waits until a test runs that queue itself.
            background.runPending();
        }
        // The factory needs the model, so it can only be made after `start`.
        factory = std::make_unique<ListOnly>(*model);
        view = std::make_unique<PopoverView>(*model, *model, *factory,
                                             PopoverView::Services{[this] { ++closes; }, {}, {}, {}});
        view->show();
        // Grabs taken before the window is exposed could be blank.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        settle();
    }

    PopoverListView& list() {
        return *qobject_cast<PopoverListView*>(view->slotWidget(PopoverSlot::content));
    }

    void settle() {
        // The model's queue runs first, then ten rounds of event processing let queued signals and
        // repaints land.
        queue.runPending();
        for (int i = 0; i < 10; ++i) {
            QCoreApplication::processEvents();
        }
    }

    // Symbols as filled squares of their colour, so colours and places can
    // be read from pixels whatever the shapes look like.
    void fillSymbols() {
        // The symbol painter is replaced so every symbol is a solid square of the colour it was
        // given.
        list().rowDelegate().setSymbolPaint([](QPainter& painter, const QRectF& rect, std::string_view,
                                               const QColor& color) { painter.fillRect(rect, color); });
    }

    int rowOf(std::string_view id) {
        const PopoverListModel& rows = list().listModel();
        for (int i = 0; i < rows.rowCount(); ++i) {
            if (rows.id(i) == id) {
                return i;
            }
        }
        // A missing id records a failure and falls back to row 0, so the test can go on and report
        // more.
        ADD_FAILURE() << "no row " << id;
        return 0;
    }
    RowLayout layoutOf(std::string_view id) {
        const int row = rowOf(id);
        // The layout is taken from the row's visual rectangle, the same rectangle the delegate
        // paints into.
        return list().rowDelegate().layoutRow(list().visualRect(list().listModel().index(row)), row);
    }
    // A point of the list's viewport in the grabbed popover's coordinates.
    QPoint inView(QPointF point) { return list().viewport()->mapTo(view.get(), point.toPoint()); }
    QColor pixel(const QImage& image, QPointF point) { return image.pixelColor(inView(point)); }
    QImage grab() { return view->grab().toImage(); }

    void click(QPointF point) {
        // Item views receive mouse events on their viewport, not on the view itself.
        QTest::mouseClick(list().viewport(), Qt::LeftButton, {}, point.toPoint());
        settle();
    }
    void hover(QPointF point) {
        QTest::mouseMove(list().viewport(), point.toPoint());
        settle();
    }
    bool handCursor() {
        QWidget* viewport = list().viewport();
        // Without the attribute the viewport has no cursor of its own, and that counts as no hand
        // whatever `cursor()` reports.
        return viewport->testAttribute(Qt::WA_SetCursor) &&
               viewport->cursor().shape() == Qt::PointingHandCursor;
    }

    std::shared_ptr<RecordingOptions> flow = std::make_shared<RecordingOptions>();
    std::unique_ptr<ListOnly> factory;
    std::unique_ptr<PopoverView> view;
    // This counts calls of the popover's close callback.
    int closes = 0;
};

TEST_F(PopoverListViewTest, FocusTintsTheRowAndRingsItsControlsInBothSchemes) {
    open(smallTree());
    model->navigate("F1");
    settle();
    fillSymbols();
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        view->setPalette(scheme(dark));
        settle();
        const QColor background = scheme(dark).color(QPalette::Window);
        const QColor accent = scheme(dark).color(QPalette::Highlight);
        // Secondary text is the window text colour at half alpha.
        const QColor secondary = withAlpha(scheme(dark).color(QPalette::WindowText), 0.5);
        const RowLayout folder = layoutOf("F2");
        const RowLayout bookmark = layoutOf("B1");
        // Inside the tint, above the content frame.
        const QPointF tintPoint(folder.tint.center().x(), folder.tint.top() + 1);

        model->focus = FocusRegion::list("F2");
        settle();
        QImage image = grab();
        // A focused row is tinted with the accent at 0.15 alpha over the window colour.
        EXPECT_TRUE(near(pixel(image, tintPoint), over(withAlpha(accent, 0.15), background)));
        // A row without focus stays the window colour.
        EXPECT_TRUE(near(pixel(image, {bookmark.tint.center().x(), bookmark.tint.top() + 1}), background));

        model->focus = FocusRegion::listAction("F2", ListAction::star);
        settle();
        image = grab();
        EXPECT_TRUE(near(pixel(image, tintPoint), background)) << "a focused control leaves the row untinted";
        // A focused control is ringed in the accent colour, and this point lies on the ring's left
        // edge.
        EXPECT_TRUE(near(pixel(image, {folder.star.left() + 1, folder.star.center().y()}), accent));

        model->focus = FocusRegion::listAction("B1", ListAction::gear);
        settle();
        image = grab();
        EXPECT_TRUE(near(pixel(image, {bookmark.gear.left() + 1, bookmark.gear.center().y()}), accent));
        // Moving the focus to B1's gear removes F2's ring.
        EXPECT_TRUE(near(pixel(image, {folder.star.left() + 1, folder.star.center().y()}), background));
        // Unstarred: the outline star at half the secondary colour.
        EXPECT_TRUE(near(pixel(image, folder.star.center()), over(withAlpha(secondary, 0.5), background)));

        model->toggleStar("F2");
        settle();
        // A starred star is filled with one orange, the same in both schemes.
        EXPECT_TRUE(near(pixel(grab(), layoutOf("F2").star.center()), QColor(0xFF, 0x95, 0x00)));
        // The star is toggled back so the next scheme starts from the same unstarred state.
        model->toggleStar("F2");
        settle();
    }
}

// The model takes two spellings of one id as one row; so does the tint.
TEST_F(PopoverListViewTest, AFocusSpelledApartFromItsRowStillTintsIt) {
    open(safariTree(json::array{folderNode("P", "Parent",
                                           json::array{folderNode("Caf\u00e9", "Composed", json::array{}),
                                                       folderNode("Other", "Other", json::array{})})}));
    model->navigate("P");
    settle();
    fillSymbols();
    view->setPalette(scheme(false));
    settle();
    const QColor background = scheme(false).color(QPalette::Window);
    const QColor accent = scheme(false).color(QPalette::Highlight);
    const RowLayout row = layoutOf("Caf\u00e9");
    const QPointF tintPoint(row.tint.center().x(), row.tint.top() + 1);

    // This is the same name with a plain "e" followed by a combining acute accent, where the row's
    // id uses the single precomposed letter.
    model->focus = FocusRegion::list("Cafe\u0301");
    settle();
    EXPECT_TRUE(near(pixel(grab(), tintPoint), over(withAlpha(accent, 0.15), background)));

    model->focus = FocusRegion::listAction("Cafe\u0301", ListAction::star);
    settle();
    EXPECT_TRUE(near(pixel(grab(), {row.star.left() + 1, row.star.center().y()}), accent));
}

TEST_F(PopoverListViewTest, FaviconsComeFromTheStoreAndTheRestShowTheGlobe) {
    open(smallTree());
    model->navigate("F1");
    settle();
    fillSymbols();
    view->setPalette(scheme(false));
    settle();
    const QImage image = grab();
    const RowLayout withIcon = layoutOf("B1");
    const RowLayout without = layoutOf("B2");
    const QPointF iconCentre(withIcon.frame.left() + 8, withIcon.frame.center().y());
    // The decoded red favicon is drawn 8 pixels into the row's frame.
    EXPECT_TRUE(near(pixel(image, iconCentre), Qt::red));
    // Symbols are painted as solid squares, so B2's globe appears as black at alpha 128 over the
    // window colour.
    EXPECT_TRUE(near(pixel(image, {without.frame.left() + 8, without.frame.center().y()}),
                     over(QColor(0, 0, 0, 128), scheme(false).color(QPalette::Window))));
}

TEST_F(PopoverListViewTest, AnIconThatArrivesAfterItsRowIsDrawnThen) {
    // A 1024-pixel icon that is not decoded before the list is made.
    open(smallTree(), 1024, false);
    model->navigate("F1");
    settle();
    fillSymbols();
    view->setPalette(scheme(false));
    settle();
    const RowLayout row = layoutOf("B1");
    const QPointF iconCentre(row.frame.left() + 8, row.frame.center().y());
    // Until decoding runs, B1 shows something other than the red icon.
    EXPECT_FALSE(near(pixel(grab(), iconCentre), Qt::red));

    const int painted = list().rowDelegate().paintCount();
    background.runPending();
    settle();
    // A finished decode repaints the list without any other change to the model.
    EXPECT_GT(list().rowDelegate().paintCount(), painted);
    EXPECT_TRUE(near(pixel(grab(), iconCentre), Qt::red));
    // The icon of 1024 pixels is kept at no more than a row needs.
    ImageHandle kept = model->favicons().image("https://red.example/a");
    ASSERT_TRUE(kept);
    EXPECT_LE(kept->width(), FaviconStore::kDefaultIconPixels);
    EXPECT_LE(kept->height(), FaviconStore::kDefaultIconPixels);
    // The store's decoded byte count equals the kept image's alone, so the full 1024-pixel decode
    // is not retained.
    EXPECT_EQ(model->favicons().decodedBytes(), kept->byteCount());
}

TEST_F(PopoverListViewTest, ARenameAmongFiveThousandRowsRepaintsThatRowAlone) {
    json::array many;
    for (int i = 0; i < 5000; ++i) {
        many.push_back(bookmarkNode(fmt::format("M{}", i), fmt::format("Many {}", i), "https://many.org/"));
    }
    // Each call copies the 5000 rows and retitles only the third one.
    const auto tree = [&many](const char* thirdName) {
        json::array rows = many;
        rows[2].as_object()["title"] = thirdName;
        return safariTree(json::array{folderNode("F9", "Many", std::move(rows))});
    };
    open(tree("Many 2"));
    model->navigate("F9");
    settle();
    ASSERT_EQ(list().model()->rowCount(), 5000);

    QSignalSpy resets(&list().listModel(), &QAbstractItemModel::modelReset);
    QSignalSpy inserts(&list().listModel(), &QAbstractItemModel::rowsInserted);
    QSignalSpy removes(&list().listModel(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy changes(&list().listModel(), &QAbstractItemModel::dataChanged);
    const int paintedBefore = list().rowDelegate().paintCount();
    container.tree(tree("Renamed"));
    writeContainer();
    // The new tree is written to the container and the model refreshes from it.
    model->refresh();
    settle();
    // A retitle of one row causes no reset, insert or remove. It produces one `dataChanged` for
    // row 2 alone.
    EXPECT_EQ(resets.size(), 0);
    EXPECT_EQ(inserts.size(), 0);
    EXPECT_EQ(removes.size(), 0);
    ASSERT_EQ(changes.size(), 1);
    EXPECT_EQ(changes[0][0].value<QModelIndex>().row(), 2);
    EXPECT_EQ(changes[0][1].value<QModelIndex>().row(), 2);
    // Only the changed row is painted again.
    EXPECT_EQ(list().rowDelegate().paintCount() - paintedBefore, 1);
    EXPECT_EQ(list().listModel().row(2).title, "Renamed");

    // The focused row scrolls into view at once; a row's gear does not scroll.
    const int bottom = list().verticalScrollBar()->value();
    model->focus = FocusRegion::listAction("M4000", ListAction::gear);
    settle();
    // Focusing a control does not scroll, even when its row is out of view.
    EXPECT_EQ(list().verticalScrollBar()->value(), bottom);
    model->focus = FocusRegion::list("M4000");
    settle();
    EXPECT_TRUE(list().viewport()->rect().contains(list().visualRect(list().listModel().index(4000))));

    // Keys reach the model through the popover's bindings, not the list's own navigation.
    QTest::keyClick(&list(), Qt::Key_End);
    settle();
    EXPECT_EQ(*model->focus, FocusRegion::list("M4999"));
    EXPECT_TRUE(list().viewport()->rect().contains(list().visualRect(list().listModel().index(4999))));
    // A letter would start the item view's own keyboard search; the focus stays on M4999.
    QTest::keyClick(&list(), Qt::Key_A);
    settle();
    EXPECT_EQ(*model->focus, FocusRegion::list("M4999")) << "no keyboard search of its own";
}

// In search results a bookmark row shows its folder's name under its title;
// the row grows to hold both lines, and both lie inside the row's tint, in
// both looks and at 1x and 2x. A folder row keeps its one line.
TEST_F(PopoverListViewTest, TwoLineRowsHoldBothLinesInsideTheirTint) {
    // B3 lies in no folder: another device's bookmark, known from the extension's records only.
    container.bookmarkMetadata(json::object{{"B3", json::object{{"name", "Mail without a folder"},
                                                                {"url", "https://mail.example/3"},
                                                                {"cloudSourceDeviceId", "phone"}}}});
    // Searching "mail" matches the folder "Mailboxes", B1, B2 and B3 from the records, giving 4
    // rows.
    open(safariTree(json::array{
        folderNode("F1", "Mailboxes",
                   json::array{bookmarkNode("B1", "Mail one", "https://mail.example/1"),
                               bookmarkNode("B2", "Mail of a folder with a long name", "https://mail.example/2")})}));
    model->searchText = std::string("mail");
    settle();
    ASSERT_EQ(list().model()->rowCount(), 4);

    const RowLayout folder = layoutOf("F1");
    // A folder row keeps the plain height and has no caption.
    EXPECT_EQ(folder.row.height(), PopoverListView::kRowHeight);
    EXPECT_TRUE(folder.breadcrumb.isEmpty());
    // `above` holds the previous row, so each row is checked to start exactly where that one ends.
    QRectF above = folder.row;
    for (const char* id : {"B1", "B2"}) {
        SCOPED_TRACE(id);
        const RowLayout row = layoutOf(id);
        ASSERT_FALSE(row.breadcrumb.isEmpty());
        EXPECT_EQ(row.breadcrumbText, "Mailboxes");
        EXPECT_GT(row.row.height(), PopoverListView::kRowHeight);
        EXPECT_EQ(row.row.top(), above.bottom()) << "rows follow each other without overlap";
        EXPECT_TRUE(row.row.contains(row.tint));
        EXPECT_TRUE(row.tint.contains(row.frame));
        EXPECT_TRUE(row.frame.contains(row.title));
        EXPECT_TRUE(row.frame.contains(row.breadcrumb));
        EXPECT_GE(row.breadcrumb.top(), row.title.bottom());
        EXPECT_TRUE(row.frame.contains(row.gear));
        above = row.row;
    }
    // Without a folder: no caption, one line.
    const RowLayout loose = layoutOf("B3");
    EXPECT_EQ(loose.row.top(), above.bottom());
    EXPECT_EQ(loose.row.height(), PopoverListView::kRowHeight);
    EXPECT_TRUE(loose.breadcrumb.isEmpty());

    // Drawn: nothing of a tinted two-line row reaches past its tint, and the
    // caption is drawn on the tint.
    const RowLayout row = layoutOf("B1");
    // B1 takes the focus so that its tint is drawn.
    model->focus = FocusRegion::list("B1");
    settle();
    for (bool dark : {false, true}) {
        view->setPalette(scheme(dark));
        settle();
        const QColor background = scheme(dark).color(QPalette::Window);
        const QColor tint = over(withAlpha(scheme(dark).color(QPalette::Highlight), 0.15), background);
        for (int scale : {1, 2}) {
            SCOPED_TRACE(fmt::format("{} at {}x", dark ? "dark" : "light", scale));
            // The image has `scale` pixels per logical pixel, so every logical rectangle below is
            // multiplied by `scale`.
            QImage image(view->size() * scale, QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(scale);
            image.fill(background);
            view->render(&image);
            const QRect rowPixels(inView(row.row.topLeft()) * scale, row.row.size().toSize() * scale);
            const QRect tintPixels(inView(row.tint.topLeft()) * scale, row.tint.size().toSize() * scale);
            const QRect captionPixels(inView(row.breadcrumb.topLeft()) * scale,
                                      row.breadcrumb.size().toSize() * scale);
            int outside = 0;
            int caption = 0;
            // Every pixel of the row is scanned. Outside the tint it must be the window colour;
            // inside the caption, more than 10 × `scale` pixels must differ from the tint, which
            // shows caption ink.
            for (int y = rowPixels.top(); y <= rowPixels.bottom(); ++y) {
                for (int x = rowPixels.left(); x <= rowPixels.right(); ++x) {
                    const QColor colour = image.pixelColor(x, y);
                    if (!tintPixels.contains(x, y)) {
                        outside += near(colour, background) ? 0 : 1;
                    } else if (captionPixels.contains(x, y)) {
                        caption += near(colour, tint) ? 0 : 1;
                    }
                }
            }
            EXPECT_EQ(outside, 0) << "pixels of the row drawn outside its tint";
            EXPECT_GT(caption, 10 * scale) << "the caption is drawn on the tint";
            // The tint's last pixel row is still tint, so the tint reaches down past the caption
            // line.
            EXPECT_TRUE(near(image.pixelColor(tintPixels.left() + 1, tintPixels.bottom()), tint));
        }
    }
}

// A search that lists thousands of rows makes only the rows on the screen;
// the rows' places, the scroll range and the keys' scrolling follow the two
// row heights.
TEST_F(PopoverListViewTest, ASearchOfThousandsMakesOnlyTheRowsOnTheScreen) {
    json::array many;
    for (int i = 0; i < 3000; ++i) {
        many.push_back(bookmarkNode(fmt::format("M{}", i), fmt::format("Many {}", i), "https://many.org/"));
    }
    open(safariTree(json::array{folderNode("F9", "Many", std::move(many))}));
    model->focusSearch();
    model->searchText = std::string("many");
    settle();
    // There are 3001 rows: the folder plus its 3000 bookmarks.
    ASSERT_EQ(list().model()->rowCount(), 3001);
    // Row 1 is a bookmark with a caption, and all 3000 bookmarks share this height.
    const int captioned = list().visualRect(list().listModel().index(1)).height();
    EXPECT_EQ(list().visualRect(list().listModel().index(0)).height(), PopoverListView::kRowHeight);
    EXPECT_GT(captioned, PopoverListView::kRowHeight);
    // The scroll range is the content height minus the viewport's: one plain row plus 3000
    // captioned rows.
    EXPECT_EQ(list().verticalScrollBar()->maximum(),
              PopoverListView::kRowHeight + 3000 * captioned - list().viewport()->height());
    EXPECT_EQ(list().verticalScrollBar()->singleStep(), captioned) << "a wheel step moves whole rows";

    // The lambda counts rows whose rectangle meets the viewport, that is, the rows on screen.
    auto shown = [this] {
        int count = 0;
        for (int row = 0; row < list().model()->rowCount(); ++row) {
            count += list().viewport()->rect().intersects(list().visualRect(list().listModel().index(row))) ? 1 : 0;
        }
        return count;
    };
    // No more rows are made than are on screen.
    EXPECT_LE(list().listModel().rowsMade(), static_cast<std::size_t>(shown()));
    for (int row = 0; row < 5; ++row) {
        const QRect rect = list().visualRect(list().listModel().index(row));
        // `indexAt` must map both the centre and the top-left corner back to the same row. This
        // holds only if hit testing uses the same two heights as placement.
        EXPECT_EQ(list().indexAt(rect.center()).row(), row);
        EXPECT_EQ(list().indexAt(rect.topLeft()).row(), row);
    }

    // End scrolls the last row into view, Home the first; what scrolled out is let go.
    model->focus = FocusRegion::list("M0");
    settle();
    QTest::keyClick(&list(), Qt::Key_End);
    settle();
    EXPECT_EQ(*model->focus, FocusRegion::list("M2999"));
    // Row 3000 is M2999, because row 0 is the folder.
    EXPECT_TRUE(list().viewport()->rect().contains(list().visualRect(list().listModel().index(3000))));
    EXPECT_EQ(list().verticalScrollBar()->value(), list().verticalScrollBar()->maximum());
    EXPECT_LE(list().listModel().rowsMade(), static_cast<std::size_t>(shown()));

    // A keystroke that keeps the rows keeps the list where it is: no reset.
    QSignalSpy resets(&list().listModel(), &QAbstractItemModel::modelReset);
    const int bottom = list().verticalScrollBar()->value();
    // The trailing space leaves the rows as they were, so the list is neither reset nor scrolled.
    model->searchText = std::string("many ");
    settle();
    EXPECT_EQ(resets.size(), 0);
    EXPECT_EQ(list().verticalScrollBar()->value(), bottom);

    QTest::keyClick(&list(), Qt::Key_Home);
    settle();
    EXPECT_EQ(list().verticalScrollBar()->value(), 0);
    EXPECT_LE(list().listModel().rowsMade(), static_cast<std::size_t>(shown()));
}

TEST_F(PopoverListViewTest, TitlesAndTooltipsArePlainText) {
    open(smallTree());
    // The first visible row is the sync root, and its id is used as the grouping key below.
    const std::string root = model->visibleRowIds().front().str();
    GroupingResult grouping;
    grouping.folderLabels[root] = "This Mac";
    grouping.folderTooltips[root] = "<b>x</b>";
    model->groupingResult = grouping;
    settle();
    EXPECT_EQ(list().listModel().row(0).title, "This Mac");
    const RowLayout rootRow = layoutOf(root);
    QHelpEvent help(QEvent::ToolTip, rootRow.title.center().toPoint(),
                    list().viewport()->mapToGlobal(rootRow.title.center().toPoint()));
    QCoreApplication::sendEvent(list().viewport(), &help);
    // The tooltip is converted from plain text, so the tags show escaped instead of formatting it.
    EXPECT_EQ(QToolTip::text(), Qt::convertFromPlainText("<b>x</b>"));
    EXPECT_TRUE(QToolTip::text().contains("&lt;b&gt;"));

    QHelpEvent star(QEvent::ToolTip, rootRow.star.center().toPoint(),
                    list().viewport()->mapToGlobal(rootRow.star.center().toPoint()));
    QCoreApplication::sendEvent(list().viewport(), &star);
    // Over the star, the tooltip names the control and not the row.
    EXPECT_EQ(QToolTip::text(), "Star folder");

    model->navigate("F1");
    settle();
    const RowLayout literal = layoutOf("B2");
    EXPECT_EQ(literal.titleText, "<b>x</b>");
    // The title's width is the advance of the literal string in the body font, so the tags are
    // laid out as text.
    EXPECT_DOUBLE_EQ(
        literal.title.width(),
        QFontMetricsF(PopoverTheme::font(PopoverTheme::kBodySize)).horizontalAdvance("<b>x</b>"));
}

TEST_F(PopoverListViewTest, ClicksFocusAndActivateRowsAndTheControlsCallTheFlow) {
    open(smallTree());
    model->toggleStar("F1");
    model->activateBarItem("F1");
    settle();
    // Starring F1 and activating its bar item puts the list in F1's starred mode.
    ASSERT_EQ(model->listMode(), ListMode::starred("F1"));
    // In starred mode a gear opens options with only the bookmark's highlight and closes the
    // popover.
    click(layoutOf("B1").gear.center());
    EXPECT_EQ(flow->hashes, std::vector<std::string>{"highlight=B1"});
    EXPECT_EQ(closes, 1);

    model->navigate("F1");
    settle();
    // In folder mode the hash also names the folder shown.
    click(layoutOf("B1").gear.center());
    // A folder's count opens that folder with folder focus, which is the third close.
    click(layoutOf("F2").count.center());
    EXPECT_EQ(flow->hashes,
              (std::vector<std::string>{"highlight=B1", "highlight=B1&folder=F1", "folder=F2&focus=folder"}));
    EXPECT_EQ(closes, 3);

    click(layoutOf("F2").star.center());
    EXPECT_TRUE(model->folder("F2")->starred);
    // A row that has the focus is activated without the focus written again.
    model->focus = FocusRegion::list("F2");
    int focusWrites = 0;
    Subscription counting = model->focus.subscribe([&focusWrites](const FocusRegion&) { ++focusWrites; });
    // The count is zeroed after subscribing, so only writes caused by the click are counted.
    focusWrites = 0;
    // The row itself: focus on it, then the model drills in.
    const QPointF row = layoutOf("F2").rowButton.center();
    // Press and release are sent without settling, so only the writes made synchronously by the
    // click are counted.
    QTest::mousePress(list().viewport(), Qt::LeftButton, {}, row.toPoint());
    QTest::mouseRelease(list().viewport(), Qt::LeftButton, {}, row.toPoint());
    EXPECT_EQ(focusWrites, 1) << "only the drill-in's own focus move";
    counting.cancel();
    settle();
    EXPECT_EQ(model->listMode(), ListMode::folder("F2"));
    // F2's only child is B3.
    EXPECT_EQ(model->visibleRowIds().size(), 1U);
    model->navigateBack();
    settle();
    // The chevron also drills into the folder.
    click(layoutOf("F2").chevron.center());
    EXPECT_EQ(model->listMode(), ListMode::folder("F2"));
}

TEST_F(PopoverListViewTest, TheHandFollowsGearsAndCountsAndNoneOutlivesAReset) {
    open(smallTree());
    model->navigate("F1");
    settle();
    hover(layoutOf("B1").gear.center());
    EXPECT_TRUE(handCursor());
    hover(layoutOf("B1").rowButton.center());
    // The body of a row shows no hand.
    EXPECT_FALSE(handCursor());
    hover(layoutOf("F2").count.center());
    EXPECT_TRUE(handCursor());
    // The rows change under the pointer: the folder is entered by keyboard.
    model->focus = FocusRegion::list("F2");
    // Activating the focused folder by keyboard replaces the rows under the pointer, and the hand
    // must go with them.
    model->activateFocusedItem();
    settle();
    EXPECT_FALSE(list().viewport()->testAttribute(Qt::WA_SetCursor));

    // Nor when the popover closes under it.
    hover(layoutOf("B3").gear.center());
    EXPECT_TRUE(handCursor());
    // Hiding the popover clears the cursor as well.
    view->hide();
    settle();
    EXPECT_FALSE(list().viewport()->testAttribute(Qt::WA_SetCursor));
}

TEST_F(PopoverListViewTest, AnEmptyListSaysSo) {
    open(smallTree());
    model->navigate("F5");
    settle();
    view->setPalette(scheme(false));
    settle();
    EXPECT_EQ(list().model()->rowCount(), 0);
    const QImage image = grab();
    // This is a 60 × 16 box at the viewport's centre, in the grabbed image's coordinates.
    const QRect centre(inView(list().viewport()->rect().center() - QPoint(30, 8)), QSize(60, 16));
    int inked = 0;
    for (int y = centre.top(); y <= centre.bottom(); ++y) {
        for (int x = centre.left(); x <= centre.right(); ++x) {
            inked += image.pixelColor(x, y) != scheme(false).color(QPalette::Window) ? 1 : 0;
        }
    }
    // More than 20 pixels that differ from the window colour show that text was drawn there.
    EXPECT_GT(inked, 20) << "\"No items\" is drawn in the middle";
}

// Folders as rows of their name, star and count; a folder whose name ends
// in "/" has a caption line.
class FolderRows final : public RowSource {
  public:
    // Each call is counted in `made`. The list mode is ignored, and the row is built from the
    // folder's fields alone.
    ListRowSnapshot row(const RowItem& item, const ListMode&) const override {
        ++made;
        const JoinedFolder& folder = *item.folder();
        ListRowSnapshot row;
        row.kind = ListRowSnapshot::Kind::folder;
        row.id = folder.id;
        row.title = folder.name;
        row.starred = folder.starred;
        row.itemCount = folder.itemCount;
        return row;
    }
    void captions(std::span<const RowItem> items, const ListMode&,
                  std::vector<std::uint8_t>& into) const override {
        for (const RowItem& item : items) {
            // One flag is appended per item, in order: 1 when the folder's name ends in "/",
            // otherwise 0.
            into.push_back(item.folder()->name.view().ends_with('/') ? 1 : 0);
        }
    }
    // It is mutable so that the const `row()` can count its calls.
    mutable int made = 0;
};

// Folder records that outlive the lists pointing into them. A row is given
// as its id, titled with the id's first letter, or as "id=title".
class FolderLists {
  public:
    RowList operator()(std::initializer_list<const char*> rows) {
        std::vector<RowItem> items;
        for (std::string_view row : rows) {
            const auto equals = row.find('=');
            // A `deque` keeps the addresses of its elements when appending at the back, so the
            // items of earlier lists still point at live records.
            JoinedFolder& folder = records_.emplace_back();
            folder.id = row.substr(0, equals);
            // Without "=", the title is the id's first character, so "bb" is titled "b"; "b=B" has
            // id "b" and title "B".
            folder.name = equals == std::string_view::npos ? row.substr(0, 1) : row.substr(equals + 1);
            items.push_back(RowItem::folder(folder));
        }
        return RowList({}, {}, {}, std::move(items));
    }
    JoinedFolder& last() { return records_.back(); }

  private:
    std::deque<JoinedFolder> records_;
};

// Each row reads as "id=title". Reading `row()` makes each row, as drawing it would.
std::vector<std::string> titles(const PopoverListModel& model) {
    std::vector<std::string> result;
    for (int row = 0; row < model.rowCount(); ++row) {
        result.push_back(model.id(row).str() + "=" + model.row(row).title.str());
    }
    return result;
}

// The rows a refresh keeps stay; only the middle that changed is removed and inserted.
TEST(PopoverListModelTest, KeepsTheRowsAtBothEndsAndReportsWhatChanged) {
    FolderLists rows;
    FolderRows source;
    struct Case {
        const char* name;
        RowList before, after;
        ListMode mode;
        std::vector<std::string> signals;
        std::vector<std::string> shown;
    };
    // In "retitled" the ids change to "bb" and "cc", so the rows are removed and inserted, not
    // changed. "other mode" keeps the rows but changes the mode, which resets.
    const Case cases[] = {
        {"same", rows({"a", "b"}), rows({"a", "b"}), ListMode::folder("f"), {}, {"a=a", "b=b"}},
        {"removed",
         rows({"a", "b", "c"}),
         rows({"a", "c"}),
         ListMode::folder("f"),
         {"remove 1-1 (a=a c=c)"},
         {"a=a", "c=c"}},
        {"inserted",
         rows({"a", "c"}),
         rows({"a", "b", "x", "c"}),
         ListMode::folder("f"),
         {"insert 1-2"},
         {"a=a", "b=b", "x=x", "c=c"}},
        {"replaced",
         rows({"a", "b", "c"}),
         rows({"a", "x", "c"}),
         ListMode::folder("f"),
         {"remove 1-1 (a=a c=c)", "insert 1-1"},
         {"a=a", "x=x", "c=c"}},
        {"retitled",
         rows({"a", "b", "c", "d"}),
         rows({"a", "bb", "cc", "d"}),
         ListMode::folder("f"),
         {"remove 1-2 (a=a d=d)", "insert 1-2"},
         {"a=a", "bb=b", "cc=c", "d=d"}},
        {"other mode", rows({"a"}), rows({"a"}), ListMode::starred("f"), {"reset"}, {"a=a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PopoverListModel model(source);
        // Every case starts from `before` in folder mode "f", so only "other mode" changes the
        // mode.
        model.apply(c.before, ListMode::folder("f"));
        // Every row drawn once, as on a tall screen.
        (void)titles(model);
        std::vector<std::string> seen;
        QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { seen.push_back("reset"); });
        // What the rows are once the middle is gone, before the new one comes.
        QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [&](const QModelIndex&, int a, int b) {
            seen.push_back(fmt::format("remove {}-{} ({})", a, b, fmt::join(titles(model), " ")));
        });
        QObject::connect(&model, &QAbstractItemModel::rowsInserted, [&](const QModelIndex&, int a, int b) {
            seen.push_back(fmt::format("insert {}-{}", a, b));
        });
        QObject::connect(&model, &QAbstractItemModel::dataChanged,
                         [&](const QModelIndex& a, const QModelIndex& b) {
                             seen.push_back(fmt::format("change {}-{}", a.row(), b.row()));
                         });
        // The tester checks every signal against the model's state and aborts at the first
        // inconsistency.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
        model.apply(c.after, c.mode);
        EXPECT_EQ(seen, c.signals);
        EXPECT_EQ(titles(model), c.shown);
    }
}

// Same ids in new records: one dataChanged per run of changed rows, among the
// rows made (drawn) only; the others are made as they are when drawn.
TEST(PopoverListModelTest, ComparesOnlyTheRowsItMadeAndMakesTheRestWhenAsked) {
    FolderLists rows;
    FolderRows source;
    PopoverListModel model(source);
    // Nothing is made yet; rows are made only when first read.
    model.apply(rows({"a", "b", "c", "d", "e", "f"}), ListMode::home());
    EXPECT_EQ(source.made, 0) << "no row is made before it is drawn";
    for (int row = 0; row < 5; ++row) {
        (void)model.row(row);
    }
    // Rows 0 to 4 were read, so all five stay made.
    model.dropRowsOutside(0, 4);
    EXPECT_EQ(model.rowsMade(), 5U);

    std::vector<std::string> seen;
    QObject::connect(&model, &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex& a, const QModelIndex& b) {
                         seen.push_back(fmt::format("{}-{}", a.row(), b.row()));
                     });
    // Row b and row f get new titles, row c is starred and row e gains a count of 3.
    RowList after = rows({"a", "b=B", "c", "d", "e", "f=F"});
    const_cast<JoinedFolder*>(after[2].folder())->starred = true;
    const_cast<JoinedFolder*>(after[4].folder())->itemCount = 3;
    source.made = 0;
    model.apply(after, ListMode::home());
    // The changes at rows 1 and 2 form one run, and row 4 forms another. Row f was never made, so
    // its change is not reported.
    EXPECT_EQ(seen, (std::vector<std::string>{"1-2", "4-4"})) << "row 5 was never drawn";
    EXPECT_EQ(source.made, 5) << "the drawn rows are compared, no other is made";
    EXPECT_EQ(model.row(1).title, "B");
    EXPECT_TRUE(model.row(2).starred);
    // A row not made before is made on demand from the new records.
    EXPECT_EQ(model.row(5).title, "F");

    // Only rows 1 and 2 stay made.
    model.dropRowsOutside(1, 2);
    EXPECT_EQ(model.rowsMade(), 2U);
}

// The count of caption lines before each row places the rows; kept rows that
// gain or lose a caption say so.
TEST(PopoverListModelTest, CountsTheCaptionLinesBeforeEachRow) {
    FolderLists rows;
    FolderRows source;
    PopoverListModel model(source);
    // Rows b and d have captions. Counting the captioned rows before each index gives 0, 0, 1, 1,
    // 2, the last entry being past the end.
    model.apply(rows({"a", "b=b/", "c", "d=d/"}), ListMode::search());
    EXPECT_EQ((std::vector<int>{model.captionsBefore(0), model.captionsBefore(1), model.captionsBefore(2),
                                model.captionsBefore(3), model.captionsBefore(4)}),
              (std::vector<int>{0, 0, 1, 1, 2}));
    EXPECT_TRUE(model.hasCaption(1));
    EXPECT_FALSE(model.hasCaption(2));

    int captionsChanged = 0;
    QObject::connect(&model, &PopoverListModel::captionsChanged, [&] { ++captionsChanged; });
    // Without the middle, the captions of the rows that stay are counted.
    std::vector<int> whileRemoved;
    // While the middle row is gone, the counts cover only the rows that remain: a, b/, d/.
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [&] {
        for (int row = 0; row <= model.rowCount(); ++row) {
            whileRemoved.push_back(model.captionsBefore(row));
        }
    });
    model.apply(rows({"a", "b=b/", "y", "d=d/"}), ListMode::search());
    EXPECT_EQ(whileRemoved, (std::vector<int>{0, 0, 1, 2}));
    // The inserted "y" has no caption, so the total stays 2.
    EXPECT_EQ(model.captionsBefore(4), 2);
    // A new row in the middle brings its caption along.
    model.apply(rows({"a", "b=b/", "x=x/", "c", "d=d/"}), ListMode::search());
    // Only kept rows report a caption change; a new captioned row does not.
    EXPECT_EQ(captionsChanged, 0);
    EXPECT_EQ(model.captionsBefore(5), 3);
    EXPECT_EQ(model.captionsBefore(3), 2);
    // A kept row loses its caption.
    model.apply(rows({"a", "b=b", "x=x/", "c", "d=d/"}), ListMode::search());
    // Kept row b lost its caption, which is reported once and lowers the total from 3 to 2.
    EXPECT_EQ(captionsChanged, 1);
    EXPECT_EQ(model.captionsBefore(5), 2);
    EXPECT_FALSE(model.hasCaption(1));
}

}  // namespace
}  // namespace quorvane::testing
