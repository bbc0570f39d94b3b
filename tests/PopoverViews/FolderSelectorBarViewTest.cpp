// The folder selector bar over the real model and a small container,
// offscreen, inside the real popover view (so focus binding and repairs are
// the real ones), with a recording options flow.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDropEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include <cmath>

#include "Popover/PopoverTestSupport.hpp"
#include "Popover/Views/FolderSelectorBarView.hpp"
#include "Popover/Views/SymbolPainter.hpp"
#include "PopoverViewsTestSupport.hpp"
#include "Support/QtTestApplication.hpp"

namespace quorvane::testing {
namespace {

// The bar, and a search field so the popover has somewhere else to focus.
class BarParts final : public PopoverContentFactory {
  public:
    explicit BarParts(PopoverViewModel& model) : model_(model) {}
    // Hands the popover a search field for the top bar and the view under test for the folder
    // selector bar, and nothing for any other slot. The field is bound to the search focus target
    // so focus can move out of the bar.
    QWidget* make(PopoverSlot slot, PopoverViewContext& context) override {
        if (slot == PopoverSlot::topBar) {
            search = new QLineEdit;
            context.bindFocus(search, FocusTarget::search());
            context.attachKeyBindings(search);
            return search;
        }
        if (slot == PopoverSlot::folderSelectorBar) {
            bar = new FolderSelectorBarView(model_, context);
            return bar;
        }
        return nullptr;
    }
    // QPointer fields turn null when a rebuild deletes the widget, which the tests use to detect a
    // rebuild.
    QPointer<QLineEdit> search;
    QPointer<FolderSelectorBarView> bar;

  private:
    PopoverViewModel& model_;
};

// Each id is starred with an order equal to its position, so {"A", "B", "C"} stores A 0, B 1 and C
// 2.
json::object starredMetadata(const std::vector<std::string>& ids) {
    json::object metadata;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        metadata[ids[i]] = json::object{{"starred", true}, {"starredOrder", static_cast<std::int64_t>(i)}};
    }
    return metadata;
}

QPalette lightPalette() {
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(0xEC, 0xEC, 0xEC));
    palette.setColor(QPalette::WindowText, Qt::black);
    palette.setColor(QPalette::Base, Qt::white);
    palette.setColor(QPalette::Highlight, QColor(0x00, 0x7A, 0xFF));
    return palette;
}

QPalette darkPalette() {
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(0x1E, 0x1E, 0x1E));
    palette.setColor(QPalette::WindowText, Qt::white);
    palette.setColor(QPalette::Base, QColor(0x2A, 0x2A, 0x2A));
    palette.setColor(QPalette::Highlight, QColor(0x0A, 0x84, 0xFF));
    return palette;
}

// `colour` at `alpha` over `background`.
QColor over(const QColor& background, const QColor& colour, double alpha) {
    // Per channel, background times (1 - alpha) plus colour times alpha, rounded. White at 0.17
    // over 30 gives 30 × 0.83 + 255 × 0.17 = 68.25, so 68.
    auto mix = [alpha](int b, int c) { return static_cast<int>(std::lround(b * (1 - alpha) + c * alpha)); };
    return {mix(background.red(), colour.red()), mix(background.green(), colour.green()),
            mix(background.blue(), colour.blue())};
}

::testing::AssertionResult near(const QColor& actual, const QColor& expected, int tolerance = 3) {
    // Every channel must be within the tolerance, and alpha is ignored. On failure the message
    // names both colours.
    if (std::abs(actual.red() - expected.red()) <= tolerance &&
        std::abs(actual.green() - expected.green()) <= tolerance &&
        std::abs(actual.blue() - expected.blue()) <= tolerance) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << actual.name().toStdString() << " is not " << expected.name().toStdString();
}

class FolderSelectorBarViewTest : public PopoverModelTest {
  protected:
    FolderSelectorBarViewTest() {
        // Alpha holds Inner, which holds Deeper, and the folder named <b>x</b> is L. Only A, B and
        // C are starred, so L gets a pill only after a test stars it.
        container.tree(safariTree(json::array{
            folderNode("A", "Alpha",
                       json::array{folderNode("A1", "Inner", json::array{folderNode("A2", "Deeper")})}),
            folderNode("B", "Beta"), folderNode("C", "Gamma"), folderNode("L", "<b>x</b>")}));
        container.folderMetadata(starredMetadata({"A", "B", "C"}));
    }

    void SetUp() override {
        if (qtApplication("offscreen") == nullptr) {
            GTEST_SKIP() << "needs a process of its own (ctest runs it so)";
        }
        // Width checks below measure text with this same font, so expected and real widths agree.
        QApplication::setFont(QFont(QStringLiteral("DejaVu Sans")));
    }

    void TearDown() override { view.reset(); }

    void open(const QPalette& palette = lightPalette()) {
        // The options flow is injected before the model starts, so folder openings land in
        // options->hashes.
        auto given = dependencies();
        given.extensionOptions = options;
        start(std::move(given));
        // The parts need the model and the view needs the parts, so they are made in this order.
        // Both close hooks count into closes.
        parts = std::make_unique<BarParts>(*model);
        view = std::make_unique<PopoverView>(*model, *model, *parts,
                                             PopoverView::Services{[this] { ++closes; }, {}, {}, {}});
        model->setClosePopover([this] { ++closes; });
        view->setPalette(palette);
        view->show();
        // Pixels read by grab() and widget geometry only hold once the window is exposed and the
        // bar laid out.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        settle();
        ASSERT_NE(bar(), nullptr);
    }

    FolderSelectorBarView* bar() const { return parts->bar; }
    QAbstractButton* item(std::string_view id) const { return bar()->item(id); }

    // Runs the model's tasks and Qt's turns until both are quiet.
    void settle() {
        // Five rounds let work that schedules further work finish. Each round runs queued model
        // tasks, moves the queue's clock one second and processes Qt events. It then sends
        // deferred deletes, so pills replaced by a rebuild are destroyed and their QPointers null.
        for (int i = 0; i < 5; ++i) {
            queue.runPending();
            queue.advance(std::chrono::seconds(1));
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    std::vector<std::string> shownPills() const {
        std::vector<std::string> ids;
        // Only these five ids are probed. Sorting by each pill's x in bar coordinates gives the
        // left-to-right order on screen.
        for (const char* id : {"__home__", "A", "B", "C", "L"}) {
            if (QAbstractButton* pill = item(id)) {
                ids.emplace_back(id);
                (void)pill;
            }
        }
        std::sort(ids.begin(), ids.end(), [this](const std::string& a, const std::string& b) {
            return item(a)->mapTo(bar(), QPoint()).x() < item(b)->mapTo(bar(), QPoint()).x();
        });
        return ids;
    }

    std::vector<std::string> starredOrder() const {
        std::vector<std::string> ids;
        for (const JoinedFolder& folder : model->sortedStarredFolders()) {
            ids.push_back(folder.id.str());
        }
        return ids;
    }

    QColor pixel(const QWidget* widget, QPoint point) const {
        // The whole view is grabbed on each call, and the point is mapped from the widget's
        // coordinates into the view's.
        return view->grab().toImage().pixelColor(widget->mapTo(view.get(), point));
    }
    QColor background() const { return view->palette().color(QPalette::Window); }

    // Press, release, double click, release: what a real double click sends.
    static void doubleClick(QWidget* widget) {
        QTest::mouseClick(widget, Qt::LeftButton);
        QTest::mouseDClick(widget, Qt::LeftButton);
        QTest::mouseRelease(widget, Qt::LeftButton);
    }

    // Drags `entering` onto the pill and drops `mime` at `x` of 80 px, as Qt
    // delivers it: the drop goes to the widget that accepted the entry. The
    // position is scaled to the pill's real width, so halves stay halves.
    bool drop(const std::string& target, QMimeData& mime, double x, QMimeData* entering = nullptr) {
        QAbstractButton* pill = item(target);
        // The position on an 80 px scale is stretched to the pill's real width: x 40 on a 100 px
        // pill lands at 50.
        const QPointF at(x * pill->width() / 80.0, pill->height() / 2.0);
        // The entry may carry other data than the drop, which lets a test enter with text and then
        // drop data without it.
        QDragEnterEvent enter(at.toPoint(), Qt::MoveAction, entering != nullptr ? entering : &mime,
                              Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(pill, &enter);
        QDropEvent event(at, Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(pill, &event);
        return event.isAccepted();
    }

    void navigateInto(std::vector<std::string> path) {
        std::vector<FolderDestination> destinations;
        for (auto& id : path) {
            // An empty path leaves the folder and brings back the origin bar.
            destinations.push_back(FolderDestination{std::move(id)});
        }
        model->navigationDestinations = std::move(destinations);
        settle();
    }

    std::shared_ptr<RecordingOptions> options = std::make_shared<RecordingOptions>();
    std::unique_ptr<BarParts> parts;
    std::unique_ptr<PopoverView> view;
    int closes = 0;
};

TEST_F(FolderSelectorBarViewTest, OriginBarHoldsHomeThenTheStarredFoldersAndMeasuresThem) {
    open();
    EXPECT_FALSE(bar()->isBreadcrumbBar());
    // The origin bar shows home and the starred folders in stored order. L is not starred, so it
    // has no pill.
    EXPECT_EQ(shownPills(), (std::vector<std::string>{"__home__", "A", "B", "C"}));
    EXPECT_EQ(bar()->height(), 32);
    // Home starts 12 px into the bar and each pill follows the previous one after a 6 px gap.
    EXPECT_EQ(item("__home__")->mapTo(bar(), QPoint()).x(), 12);
    EXPECT_EQ(item("A")->mapTo(bar(), QPoint()).x(),
              item("__home__")->mapTo(bar(), QPoint()).x() + item("__home__")->width() + 6);
    // 8 + 12 + 8 wide: the house alone.
    EXPECT_EQ(item("__home__")->width(), 28);
    const std::map<std::string, double> widths{
        {"A", item("A")->width()}, {"B", item("B")->width()}, {"C", item("C")->width()}};
    // The widths the bar reports for the starred pills equal the widths they are laid out with.
    EXPECT_EQ(bar()->pillWidths(), widths);
    EXPECT_EQ(item("__origin__"), nullptr);
}

TEST_F(FolderSelectorBarViewTest, MarkupInNamesShowsLiterally) {
    container.folderMetadata(starredMetadata({"L"}));
    open();
    QAbstractButton* pill = item("L");
    ASSERT_NE(pill, nullptr);
    EXPECT_EQ(pill->accessibleName(), "<b>x</b>");
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(12);
    // The expected width is measured from the literal text, so it only matches if the markup is
    // not interpreted.
    const int literal = static_cast<int>(std::ceil(QFontMetricsF(font).horizontalAdvance("<b>x</b>")));
    EXPECT_EQ(pill->width(), 8 + 12 + 4 + literal + 8);

    navigateInto({"L"});
    QAbstractButton* crumb = item("L");
    ASSERT_NE(crumb, nullptr);
    EXPECT_EQ(crumb->accessibleName(), "<b>x</b>");
    // A crumb has no icon: only 4 px either side of the text.
    EXPECT_EQ(crumb->width(), 4 + literal + 4);
    // The origin pill of a folder the model does not have is the star alone;
    // the crumb of a folder it does not have reads its id.
    model->selectedOriginId = OriginId::starred("gone");
    navigateInto({"L", "nope"});
    EXPECT_EQ(item("nope")->accessibleName(), "nope");
    EXPECT_EQ(item("__origin__")->width(), 28);
    EXPECT_EQ(item("__star__")->toolTip(), "Star folder");
}

// Each appearance gets a fresh popover. At the end of a pass the view and the model are dropped
// and pending tasks run, so the next open starts clean.
TEST_F(FolderSelectorBarViewTest, PillColoursLightAndDark) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        open(dark ? darkPalette() : lightPalette());
        const QColor accent = view->palette().color(QPalette::Highlight);
        // The unselected fill is white at 0.17 over the background when dark and black at 0.12
        // when light.
        const QColor fill = dark ? over(background(), Qt::white, 0.17) : over(background(), Qt::black, 0.12);
        QAbstractButton* home = item("__home__");
        QAbstractButton* beta = item("B");
        const int middle = home->height() / 2;
        // Home is the origin: accent. Beta is not: the scheme's fill.
        EXPECT_TRUE(near(pixel(home, {4, middle}), accent));
        EXPECT_TRUE(near(pixel(beta, {4, middle}), fill));
        // x 4 reads the fill and x 1 reads where a focus ring would be drawn; with no ring both
        // show the fill.
        EXPECT_TRUE(near(pixel(beta, {1, middle}), fill));

        // Focus rings come from the model's focus: white on the selected pill,
        // accent on another.
        model->focus = FocusRegion::folderSelectorBar("__home__");
        settle();
        EXPECT_TRUE(near(pixel(home, {1, middle}), Qt::white, 12));
        EXPECT_TRUE(near(pixel(home, {4, middle}), accent));
        model->focus = FocusRegion::folderSelectorBar("B");
        settle();
        EXPECT_TRUE(near(pixel(beta, {1, middle}), accent, 12));
        // Once focus moves to B, home's edge shows its accent fill again, so its white ring is
        // gone.
        EXPECT_TRUE(near(pixel(home, {1, middle}), accent));

        // A palette switch repaints in the other scheme.
        view->setPalette(dark ? lightPalette() : darkPalette());
        settle();
        const QColor switched =
            dark ? over(background(), Qt::black, 0.12) : over(background(), Qt::white, 0.17);
        // The expected fill is worked out from the new palette's background.
        EXPECT_TRUE(near(pixel(beta, {4, middle}), switched));

        view.reset();
        model.reset();
        queue.runPending();
    }
}

// What a symbol was filled with, whatever its shape: every pixel in `area` is
// the background or the colour over it; the strongest reaches `alpha`.
void expectSymbolColour(const QImage& image, QRect area, const QColor& background, const QColor& colour,
                        double alpha) {
    // For each pixel the channel where colour and background differ most gives the opacity, e.g.
    // orange over 236 picks blue, and a blue of 118 gives (118 - 236) / (0 - 236) = 0.5. The whole
    // pixel must then match that blend. The highest opacity seen must lie between 0.4 × alpha and
    // alpha + 0.05.
    double strongest = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor actual = image.pixelColor(x, y);
            double a = 0;
            double span = 0;
            for (auto channel : {&QColor::red, &QColor::green, &QColor::blue}) {
                const double d = (colour.*channel)() - (background.*channel)();
                if (std::abs(d) > std::abs(span)) {
                    span = d;
                    a = ((actual.*channel)() - (background.*channel)()) / d;
                }
            }
            ASSERT_TRUE(near(actual, over(background, colour, std::clamp(a, 0.0, 1.0)), 6)) << x << "," << y;
            strongest = std::max(strongest, a);
        }
    }
    EXPECT_LE(strongest, alpha + 0.05);
    EXPECT_GE(strongest, alpha * 0.4);
}

TEST_F(FolderSelectorBarViewTest, StarToggleIsOrangeWhenStarredAndFaintOtherwise) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        open(dark ? darkPalette() : lightPalette());
        navigateInto({"B"});
        QAbstractButton* star = item("__star__");
        ASSERT_NE(star, nullptr);
        EXPECT_EQ(star->size(), QSize(24, 24));
        EXPECT_EQ(star->toolTip(), "Unstar folder");
        // The symbol is taken as a 14 px square inset 5 px into the 24 px toggle.
        const QRect image(star->mapTo(view.get(), QPoint(5, 5)), QSize(14, 14));
        const QColor primary = view->palette().color(QPalette::WindowText);
        // The colour checks run only where the symbol image is available.
        if (hasSymbol("StarIcon")) {
            expectSymbolColour(view->grab().toImage(), image, background(), QColor(0xFF, 0x95, 0x00), 1.0);
        }
        navigateInto({"A", "A1"});
        EXPECT_EQ(item("__star__")->toolTip(), "Star folder");
        // The trail is another length now: the toggle sits elsewhere.
        const QRect outline(item("__star__")->mapTo(view.get(), QPoint(5, 5)), QSize(14, 14));
        if (hasSymbol("StarIconOutline")) {
            expectSymbolColour(view->grab().toImage(), outline, background(), primary, 0.5 * 0.35);
        }
        // The ring: accent, 1.5 px inside the 24-px square.
        model->focus = FocusRegion::folderSelectorBar("__star__");
        settle();
        // A wide tolerance, since x 0 sits at the ring's edge and is only partly covered.
        EXPECT_TRUE(near(pixel(item("__star__"), {0, 12}), view->palette().color(QPalette::Highlight), 60));
        view.reset();
        model.reset();
        queue.runPending();
    }
}

TEST_F(FolderSelectorBarViewTest, BreadcrumbBarReadsOriginBackCrumbsAndStar) {
    open();
    model->selectedOriginId = OriginId::starred("A");
    // Origin A with the trail Inner, Deeper, Beta: the trail is whatever the destinations say, not
    // the folder tree.
    navigateInto({"A1", "A2", "B"});
    ASSERT_TRUE(bar()->isBreadcrumbBar());
    std::vector<std::pair<int, std::string>> order;
    for (const char* id : {"__origin__", "__back__", "A1", "A2", "B", "__star__"}) {
        ASSERT_NE(item(id), nullptr) << id;
        order.emplace_back(item(id)->mapTo(bar(), QPoint()).x(), id);
    }
    // Pairs compare on x first, so sorted pairs mean the items sit left to right in the listed
    // order.
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ(item("__origin__")->accessibleName(), "Alpha");
    EXPECT_EQ(item("A2")->accessibleName(), "Deeper");
    EXPECT_EQ(item("__origin__")->mapTo(bar(), QPoint()).x(), 12);
    // Origin pill: always the accent look, white ring.
    const QColor accent = view->palette().color(QPalette::Highlight);
    const int middle = item("__origin__")->height() / 2;
    EXPECT_TRUE(near(pixel(item("__origin__"), {4, middle}), accent));
    model->focus = FocusRegion::folderSelectorBar("__origin__");
    settle();
    EXPECT_TRUE(near(pixel(item("__origin__"), {1, middle}), Qt::white, 12));

    // A shorter trail removes the crumbs past it and keeps the star toggle.
    navigateInto({"A1"});
    EXPECT_NE(item("__star__"), nullptr);
    EXPECT_EQ(item("A2"), nullptr);
}

TEST_F(FolderSelectorBarViewTest, WidgetsAreRebuiltOnlyWhenTheItemsChange) {
    open();
    // The count is taken after open, so any rise below is a rebuild caused by the test.
    const int builds = bar()->buildCount();
    QPointer<QAbstractButton> beta = item("B");

    model->focus = FocusRegion::folderSelectorBar("C");
    settle();
    QTest::mouseClick(beta, Qt::LeftButton);
    settle();
    EXPECT_EQ(model->selectedOriginId.get(), OriginId::starred("B"));
    EXPECT_EQ(model->focus.get(), FocusRegion::folderSelectorBar("B"));
    model->refresh();
    settle();
    // Selecting B, moving focus and a refresh leave the items the same: no rebuild, and B is the
    // same widget.
    EXPECT_EQ(bar()->buildCount(), builds);
    EXPECT_EQ(item("B"), beta.data());

    // A star toggled elsewhere changes the pills.
    model->toggleStar("L");
    settle();
    EXPECT_EQ(bar()->buildCount(), builds + 1);
    // The old pill was destroyed by the rebuild, which nulls the QPointer.
    EXPECT_EQ(beta, nullptr);
    EXPECT_EQ(shownPills(), (std::vector<std::string>{"__home__", "A", "B", "C", "L"}));

    // Inside a folder, the star toggle only repaints.
    navigateInto({"B"});
    const int crumbBuilds = bar()->buildCount();
    QPointer<QAbstractButton> star = item("__star__");
    QTest::mouseClick(star, Qt::LeftButton);
    settle();
    EXPECT_FALSE(model->folder("B")->starred);
    // Unstarring the shown folder changes only the toggle's tooltip and look: same widget, same
    // build count.
    EXPECT_EQ(item("__star__"), star.data());
    EXPECT_EQ(star->toolTip(), "Star folder");
    EXPECT_EQ(bar()->buildCount(), crumbBuilds);
}

TEST_F(FolderSelectorBarViewTest, ClicksGoThroughTheModelsBarActions) {
    open();
    QTest::mouseClick(item("C"), Qt::LeftButton);
    settle();
    EXPECT_EQ(model->selectedOriginId.get(), OriginId::starred("C"));
    QTest::mouseClick(item("__home__"), Qt::LeftButton);
    settle();
    EXPECT_TRUE(model->selectedOriginId->isHome());
    EXPECT_EQ(model->focus.get(), FocusRegion::folderSelectorBar("__home__"));

    navigateInto({"A", "A1", "A2"});
    QTest::mouseClick(item("__back__"), Qt::LeftButton);
    settle();
    // Back drops the last destination, 3 to 2, and the crumb for A cuts the trail back to A.
    EXPECT_EQ(model->navigationDestinations->size(), 2u);
    QTest::mouseClick(item("A"), Qt::LeftButton);
    settle();
    EXPECT_EQ(model->navigationDestinations->size(), 1u);
    EXPECT_EQ(model->focus.get(), FocusRegion::folderSelectorBar("A"));
    QTest::mouseClick(item("__origin__"), Qt::LeftButton);
    settle();
    EXPECT_TRUE(model->navigationDestinations->empty());
    EXPECT_FALSE(bar()->isBreadcrumbBar());
    EXPECT_EQ(model->focus.get(), FocusRegion::folderSelectorBar("__home__"));
    // No click opened a folder; only double clicks below add hashes.
    EXPECT_TRUE(options->hashes.empty());
}

TEST_F(FolderSelectorBarViewTest, DoubleClicksRunTheClicksThenOpenTheFolder) {
    open();
    // Home is an origin with no folder to open, so neither a hash nor a close follows.
    doubleClick(item("__home__"));
    settle();
    EXPECT_TRUE(options->hashes.empty());
    EXPECT_EQ(closes, 0);

    doubleClick(item("B"));
    settle();
    EXPECT_EQ(model->selectedOriginId.get(), OriginId::starred("B"));
    // The double click first selects B through its clicks, then opens it and closes the popover
    // once.
    EXPECT_EQ(options->hashes, std::vector<std::string>{"folder=B&focus=folder"});
    EXPECT_EQ(closes, 1);

    // A home origin opens nothing; its clicks still leave the folder.
    QTest::mouseClick(item("__home__"), Qt::LeftButton);
    navigateInto({"A"});
    doubleClick(item("__origin__"));
    settle();
    EXPECT_TRUE(model->navigationDestinations->empty());
    EXPECT_EQ(options->hashes.size(), 1u);

    // A starred origin opens; here the bar was rebuilt between the two
    // clicks, as under a real pointer, and the second one lands on a new pill.
    model->selectedOriginId = OriginId::starred("C");
    navigateInto({"A"});
    QWidget* origin = item("__origin__");
    // The point is kept in view coordinates because the first click leaves the folder and rebuilds
    // the bar.
    const QPoint at = origin->mapTo(view.get(), origin->rect().center());
    QTest::mouseClick(origin, Qt::LeftButton);
    settle();
    // The second press goes to whatever widget now lies under that point, as a real pointer would.
    QWidget* under = view->childAt(at);
    ASSERT_NE(under, nullptr);
    QTest::mouseDClick(under, Qt::LeftButton, {}, under->mapFrom(view.get(), at));
    QTest::mouseRelease(under, Qt::LeftButton, {}, under->mapFrom(view.get(), at));
    settle();
    EXPECT_EQ(model->selectedOriginId.get(), OriginId::starred("C"));
    EXPECT_EQ(options->hashes.back(), "folder=C&focus=folder");
    EXPECT_EQ(closes, 2);

    // Back, crumbs and the star have no double click.
    navigateInto({"A", "A1"});
    doubleClick(item("__star__"));
    settle();
    // The two clicks of the double click toggle the star on and back off.
    EXPECT_FALSE(model->folder("A1")->starred);  // starred and unstarred
    EXPECT_EQ(options->hashes.size(), 2u);
}

TEST_F(FolderSelectorBarViewTest, DropsOnPillsReorderThroughTheStore) {
    struct Row {
        std::string dragged;
        std::string target;
        double x;
        bool called;
        std::vector<std::string> after;
    };
    const std::vector<std::string> abc{"A", "B", "C"};
    const Row rows[] = {
        {"C", "B", 39, true, {"A", "C", "B"}},
        {"C", "B", 40, true, abc},
        {"A", "B", 39, true, abc},
        {"A", "B", 40, true, {"B", "A", "C"}},
        {"A", "C", 10, true, {"B", "A", "C"}},
        {"A", "C", 79, true, {"B", "C", "A"}},
        {"C", "A", 10, true, {"C", "A", "B"}},
        {"B", "B", 60, false, abc},
        {"zz", "B", 60, true, abc},
    };
    open();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.dragged + " on " + row.target + " x" + std::to_string(row.x));
        // A and C are put back at 0 and 2 before each row, so every drop starts from A, B, C.
        model->setStarredOrder("A", 0);
        model->setStarredOrder("C", 2);
        settle();
        ASSERT_EQ(shownPills(), (std::vector<std::string>{"__home__", "A", "B", "C"}));
        const auto before = dir.read("container/storage_quorvane_metadata_folders.json");
        clock.advance(std::chrono::seconds(1));

        QMimeData mime;
        mime.setText(QString::fromStdString(row.dragged));
        EXPECT_TRUE(drop(row.target, mime, row.x));
        // A drop that changes the order queues exactly one task before settle runs it. A drop on
        // itself queues none.
        EXPECT_EQ(queue.pendingCount(), row.called ? 1u : 0u);
        settle();
        // The pills show the stored order once the store's notification refreshed the model.
        std::vector<std::string> expected{"__home__"};
        expected.insert(expected.end(), row.after.begin(), row.after.end());
        EXPECT_EQ(shownPills(), expected);
        EXPECT_EQ(starredOrder(), row.after);
        // The store rewrites the order of a folder it knows, and leaves a strange id alone.
        const bool stored = row.called && row.dragged != "zz";
        // The file differs from before even when the order comes back A, B, C, as with C on B at
        // 40. Only a drop with no change, or the unknown zz, leaves it as it was.
        EXPECT_EQ(dir.read("container/storage_quorvane_metadata_folders.json") != before, stored);
    }
}

TEST_F(FolderSelectorBarViewTest, ADropWithoutTextIsRefused) {
    open();
    QMimeData empty;
    // This data has bytes but no text.
    empty.setData("application/octet-stream", "A");
    QMimeData text;
    text.setText("A");
    // Nothing to drop: the pill does not even take the drag.
    QDragEnterEvent refused(QPoint(5, 5), Qt::MoveAction, &empty, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(item("B"), &refused);
    EXPECT_FALSE(refused.isAccepted());
    // Any text is taken; a drop whose data lost its text is refused.
    EXPECT_FALSE(drop("B", empty, 10, &text));
    EXPECT_EQ(queue.pendingCount(), 0u);
    settle();
    EXPECT_EQ(starredOrder(), (std::vector<std::string>{"A", "B", "C"}));
    // The home pill takes no drops.
    EXPECT_FALSE(item("__home__")->acceptDrops());
}

TEST_F(FolderSelectorBarViewTest, DragPreviewIsTheNameInWhiteOnAccent) {
    const PopoverTheme theme = PopoverTheme::fromPalette(darkPalette());
    // The preview is made at a device pixel ratio of 2, so image pixels are twice the logical
    // size.
    const QPixmap preview = FolderSelectorBarView::dragPreview("Beta", theme, 2.0);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(12);
    const QSizeF size = QSizeF(preview.size()) / preview.devicePixelRatio();
    // 8 px either side of the rounded-up text width.
    EXPECT_EQ(size.width(), 16 + std::ceil(QFontMetricsF(font).horizontalAdvance("Beta")));
    const QImage image = preview.toImage();
    // x 8 in device pixels is 4 logical pixels in, inside the accent fill.
    EXPECT_TRUE(near(image.pixelColor(8, image.height() / 2), theme.accent));
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);  // rounded corner
    int white = 0;
    for (int x = 0; x < image.width(); ++x) {
        // Counts near-white pixels along the middle row: some text must have been drawn.
        white += near(image.pixelColor(x, image.height() / 2), Qt::white, 40) ? 1 : 0;
    }
    EXPECT_GT(white, 0);
}

TEST_F(FolderSelectorBarViewTest, FocusFollowsTheModelAndSurvivesARebuild) {
    open();
    model->focus = FocusRegion::folderSelectorBar("B");
    settle();
    EXPECT_TRUE(item("B")->hasFocus());
    // The focused pill is rebuilt (a rename): the new one takes the focus back.
    container.tree(safariTree(
        json::array{folderNode("A", "Alpha"), folderNode("B", "Bravo"), folderNode("C", "Gamma")}));
    // A new name for B written to disk and refreshed rebuilds B's pill.
    container.writeTo(containerPath());
    model->refresh();
    settle();
    EXPECT_EQ(item("B")->accessibleName(), "Bravo");
    EXPECT_TRUE(item("B")->hasFocus());
    EXPECT_EQ(model->focus.get(), FocusRegion::folderSelectorBar("B"));
    // No pointing hand anywhere in the bar.
    for (QWidget* widget : bar()->findChildren<QWidget*>()) {
        EXPECT_NE(widget->cursor().shape(), Qt::PointingHandCursor);
    }
    // No override cursor was left set either.
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

class FolderSelectorBarScrollTest : public FolderSelectorBarViewTest {
  protected:
    FolderSelectorBarScrollTest() {
        json::array folders;
        std::vector<std::string> ids;
        // Twelve starred folders with long names make the row wider than the popover, so it
        // scrolls.
        for (int i = 0; i < 12; ++i) {
            const std::string id = "S" + std::to_string(i);
            folders.push_back(folderNode(id, "Starred folder number " + std::to_string(i)));
            ids.push_back(id);
        }
        // A chain of folders P0 > P1 > ... > P7 with long names.
        json::array chain;
        // Built from the innermost folder outwards: each pass wraps the chain so far as the
        // children of a shallower folder. P0 ends up outermost and is the only one added to the
        // top level.
        for (int depth = 7; depth >= 0; --depth) {
            const std::string id = "P" + std::to_string(depth);
            chain =
                json::array{folderNode(id, "A long folder name " + std::to_string(depth), std::move(chain))};
        }
        folders.push_back(chain.front());
        container.tree(safariTree(std::move(folders)));
        container.folderMetadata(starredMetadata(ids));
    }

    QScrollBar* scrollBar() const { return bar()->scrollArea()->horizontalScrollBar(); }
    void finishScroll() {
        // Waits past the scroll animation, then settles.
        QTest::qWait(FolderSelectorBarView::kScrollMilliseconds + 50);
        settle();
    }
    // The scroll value that would centre the item: its centre in the scrolled content less half
    // the viewport. A centre at 700 in a 400 px viewport gives 500.
    int centreOffset(std::string_view id) const {
        QWidget* element = item(id);
        return element->mapTo(bar()->scrollArea()->widget(), element->rect().center()).x() -
               bar()->scrollArea()->viewport()->width() / 2;
    }
};

TEST_F(FolderSelectorBarScrollTest, FocusScrollsThePillToTheCentre) {
    open();
    ASSERT_GT(scrollBar()->maximum(), 0);
    EXPECT_EQ(scrollBar()->value(), 0);
    model->focus = FocusRegion::folderSelectorBar("S5");
    settle();
    QPropertyAnimation* animation = bar()->scrollAnimation();
    ASSERT_NE(animation, nullptr);
    EXPECT_EQ(animation->duration(), 150);
    EXPECT_EQ(animation->easingCurve().type(), QEasingCurve::InOutQuad);
    EXPECT_EQ(animation->targetObject(), scrollBar());
    EXPECT_EQ(animation->endValue().toInt(), centreOffset("S5"));

    // A new focus replaces the running scroll.
    model->focus = FocusRegion::folderSelectorBar("S11");
    settle();
    // The centre offset of the last pill is past the end, so the scroll stops at the maximum.
    EXPECT_EQ(bar()->scrollAnimation()->endValue().toInt(), scrollBar()->maximum());
    finishScroll();
    EXPECT_EQ(scrollBar()->value(), scrollBar()->maximum());

    // Selection and a refresh keep the offset; so does focus elsewhere.
    QTest::mouseClick(item("S11"), Qt::LeftButton);
    model->refresh();
    model->focus = FocusRegion::search();
    settle();
    // None of these moves a pill's focus, so no scroll animation is made and the offset stays at
    // the end.
    EXPECT_EQ(bar()->scrollAnimation(), nullptr);
    EXPECT_EQ(scrollBar()->value(), scrollBar()->maximum());

    // A plain mouse wheel scrolls the row sideways.
    const int before = scrollBar()->value();
    // A vertical wheel delta of +120 with no modifier moves the value towards the start of the
    // row.
    QWheelEvent wheel(QPointF(50, 10), bar()->mapToGlobal(QPointF(50, 10)), QPoint(), QPoint(0, 120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(bar()->scrollArea()->viewport(), &wheel);
    EXPECT_LT(scrollBar()->value(), before);
    scrollBar()->setValue(scrollBar()->maximum());

    // A rebuild (one more starred folder) keeps it too.
    const int offset = scrollBar()->value();
    model->toggleStar("P0");
    settle();
    EXPECT_NE(item("P0"), nullptr);
    // Starring P0 adds a pill and rebuilds the bar, yet the offset is kept.
    EXPECT_EQ(scrollBar()->value(), offset);
}

// The press alone leaves focus, selection and the row's offset as they were
// (it may become a drag); the release makes it a tap, which does all three.
TEST_F(FolderSelectorBarScrollTest, APressMovesNothingItsReleaseSelectsFocusesAndScrolls) {
    open();
    model->focus = FocusRegion::search();
    settle();
    QAbstractButton* pill = item("S3");
    QTest::mousePress(pill, Qt::LeftButton);
    settle();
    EXPECT_FALSE(pill->hasFocus());
    EXPECT_EQ(model->focus.get(), FocusRegion::search());
    EXPECT_TRUE(model->selectedOriginId->isHome());
    EXPECT_EQ(bar()->scrollAnimation(), nullptr);
    EXPECT_EQ(scrollBar()->value(), 0);

    QTest::mouseRelease(pill, Qt::LeftButton);
    settle();
    EXPECT_TRUE(pill->hasFocus());
    EXPECT_EQ(model->focus.get(), FocusRegion::folderSelectorBar("S3"));
    EXPECT_EQ(model->selectedOriginId->starredFolderId(), std::optional<std::string>("S3"));
    ASSERT_NE(bar()->scrollAnimation(), nullptr);
    EXPECT_EQ(bar()->scrollAnimation()->endValue().toInt(), centreOffset("S3"));

    // The keys still move the focus between pills and regions, Qt's with it.
    QTest::keyClick(pill, Qt::Key_Right);
    settle();
    EXPECT_EQ(model->focus.get(), FocusRegion::folderSelectorBar("S4"));
    EXPECT_TRUE(item("S4")->hasFocus());
    QTest::keyClick(item("S4"), Qt::Key_Backtab, Qt::ShiftModifier);
    settle();
    EXPECT_EQ(model->focus.get(), FocusRegion::search());
    EXPECT_TRUE(parts->search->hasFocus());
    QTest::keyClick(parts->search, Qt::Key_Tab);
    settle();
    ASSERT_TRUE(model->focus->is(FocusRegion::Case::folderSelectorBar));
    // Tab out of search lands on some pill in the bar, whichever the model chooses; that pill has
    // Qt focus.
    EXPECT_TRUE(item(model->focus->itemId())->hasFocus());
}

TEST_F(FolderSelectorBarScrollTest, TheTrailScrollsToItsEndAndToTheFocusedCrumb) {
    open();
    model->focus = FocusRegion::folderSelectorBar("S11");
    settle();
    finishScroll();
    // Into a folder: the trail's first appearance does not scroll.
    navigateInto({"P0", "P1", "P2", "P3", "P4", "P5"});
    ASSERT_TRUE(bar()->isBreadcrumbBar());
    EXPECT_EQ(bar()->scrollAnimation(), nullptr);
    EXPECT_EQ(scrollBar()->value(), 0);
    ASSERT_GT(scrollBar()->maximum(), 0);

    // A new last entry: the trail's end (the star after it) comes to the trailing edge.
    navigateInto({"P0", "P1", "P2", "P3", "P4", "P5", "P6"});
    ASSERT_NE(bar()->scrollAnimation(), nullptr);
    EXPECT_EQ(bar()->scrollAnimation()->endValue().toInt(), scrollBar()->maximum());
    finishScroll();

    // The origin and back pills are outside the trail: no scroll.
    model->focus = FocusRegion::folderSelectorBar("__back__");
    settle();
    EXPECT_EQ(bar()->scrollAnimation(), nullptr);
    model->focus = FocusRegion::folderSelectorBar("__origin__");
    settle();
    EXPECT_EQ(bar()->scrollAnimation(), nullptr);
    model->focus = FocusRegion::folderSelectorBar("__star__");
    settle();
    ASSERT_NE(bar()->scrollAnimation(), nullptr);
    EXPECT_EQ(bar()->scrollAnimation()->endValue().toInt(),
              std::clamp(centreOffset("__star__"), 0, scrollBar()->maximum()));
    finishScroll();

    // Back to the origin bar: a first appearance again, at the start.
    model->navigationDestinations = std::vector<FolderDestination>{};
    settle();
    EXPECT_FALSE(bar()->isBreadcrumbBar());
    EXPECT_EQ(scrollBar()->value(), 0);
    EXPECT_EQ(bar()->scrollAnimation(), nullptr);
}

}  // namespace
}  // namespace quorvane::testing
