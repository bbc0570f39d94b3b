// Reordering starred pills with a real pointer on a real X server: the
// popover's content in its own window, a drag made by xdotool, the real
// data store writing the order and its notification refreshing the model.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <optional>
#include <thread>

#include "Popover/PopoverTestSupport.hpp"
#include "Popover/Views/FolderSelectorBarView.hpp"
#include "Popover/Views/PopoverViewsFactory.hpp"
#include "Popover/Views/PopoverWindow.hpp"
#include "Support/QtTestApplication.hpp"
#include "Support/XSession.hpp"

namespace quorvane::testing {
namespace {

// The starred folders by id and name, in their stored order.
using Starred = std::vector<std::pair<std::string, std::string>>;

class StarredBarXTest : public PopoverModelTest {
  protected:
    explicit StarredBarXTest(Starred starred) : starred_(std::move(starred)) {
        json::array folders;
        json::object metadata;
        for (std::size_t i = 0; i < starred_.size(); ++i) {
            const auto& [id, name] = starred_[i];
            folders.push_back(folderNode(id, name));
            metadata[id] = json::object{{"starred", true}, {"starredOrder", static_cast<std::int64_t>(i)}};
        }
        container.tree(safariTree(std::move(folders)));
        container.folderMetadata(std::move(metadata));
    }

    void SetUp() override {
        session = std::make_unique<XSession>();
        ASSERT_TRUE(session->ready()) << session->error();
        session->exportEnvironment();
        if (qtApplication("xcb") == nullptr) {
            GTEST_SKIP() << "needs a process of its own (ctest runs it so)";
        }
        QApplication::setFont(QFont(QStringLiteral("DejaVu Sans")));
        start();
        factory = std::make_unique<PopoverViewsFactory>(*model);
        window = std::make_unique<PopoverWindow>();
        view = new PopoverView(*model, *model, *factory, PopoverView::Services{});
        window->setContent(view);
        window->move(100, 100);
        // Shown and activated as the tray icon's click does: the popover
        // holds the keyboard focus, so a press can move it.
        window->show();
        window->raise();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        pump();
        bar = qobject_cast<FolderSelectorBarView*>(view->slotWidget(PopoverSlot::folderSelectorBar));
        ASSERT_NE(bar, nullptr);
    }

    void TearDown() override {
        if (pointer.joinable()) {
            pointer.join();
        }
        window.reset();
    }

    // One round of the model's tasks (on virtual time) and of Qt's events.
    void pump() {
        queue.runPending();
        queue.advance(std::chrono::seconds(1));
        QTest::qWait(20);
    }

    std::vector<std::string> pills() const {
        std::vector<std::pair<int, std::string>> placed;
        std::vector<std::string> shown{"__home__"};
        for (const auto& [id, name] : starred_) {
            shown.push_back(id);
        }
        for (const std::string& id : shown) {
            if (QAbstractButton* pill = bar->item(id)) {
                placed.emplace_back(pill->mapToGlobal(QPoint()).x(), id);
            }
        }
        std::sort(placed.begin(), placed.end());
        std::vector<std::string> ids;
        for (auto& [x, id] : placed) {
            ids.push_back(id);
        }
        return ids;
    }

    QPoint onScreen(std::string_view id, double xFraction) const {
        QAbstractButton* pill = bar->item(id);
        return pill->mapToGlobal(QPoint(static_cast<int>(pill->width() * xFraction), pill->height() / 2));
    }

    // The starred ids by the order the data store holds.
    std::vector<std::string> storedOrder() {
        const std::string stored = dir.read("container/storage_quorvane_metadata_folders.json");
        const auto parsed = parseJson(stored);
        if (!parsed || !parsed->is_object()) {
            ADD_FAILURE() << stored;
            return {};
        }
        std::vector<std::pair<std::int64_t, std::string>> placed;
        for (const auto& [id, entry] : parsed->as_object()) {
            placed.emplace_back(entry.at("starredOrder").as_int64(), id);
        }
        std::sort(placed.begin(), placed.end());
        std::vector<std::string> ids;
        for (auto& [order, id] : placed) {
            ids.push_back(id);
        }
        return ids;
    }

    // Presses at `from`, moves to `to` in steps and releases there. xdotool
    // runs beside the event loop: once the drag has started, Qt runs its own
    // loop until the button is released; `finishPointer()` gives its status.
    void dragWithPointer(QPoint from, QPoint to) {
        std::vector<std::string> steps{
            "mousemove", "--sync", std::to_string(from.x()), std::to_string(from.y()), "mousedown", "1"};
        // The button is held a moment before the pointer moves, as a hand holds it.
        steps.insert(steps.end(), {"sleep", "0.3"});
        constexpr int kSteps = 8;
        for (int step = 1; step <= kSteps; ++step) {
            const int x = from.x() + (to.x() - from.x()) * step / kSteps;
            steps.insert(steps.end(),
                         {"sleep", "0.05", "mousemove", "--sync", std::to_string(x), std::to_string(to.y())});
        }
        steps.insert(steps.end(), {"sleep", "0.2", "mouseup", "1"});
        pointer = std::thread([this, steps] { pointerStatus = session->xdotool(steps); });
    }
    int finishPointer() {
        if (pointer.joinable()) {
            pointer.join();
        }
        return pointerStatus;
    }

    std::unique_ptr<XSession> session;
    std::unique_ptr<PopoverViewsFactory> factory;
    std::unique_ptr<PopoverWindow> window;
    // The window's content.
    PopoverView* view = nullptr;
    FolderSelectorBarView* bar = nullptr;
    std::thread pointer;
    int pointerStatus = -1;

  private:
    Starred starred_;
};

class FolderSelectorBarXTest : public StarredBarXTest {
  protected:
    FolderSelectorBarXTest() : StarredBarXTest({{"A", "Alpha"}, {"B", "Beta"}, {"C", "Gamma"}}) {}
};

TEST_F(FolderSelectorBarXTest, DraggingAPillOntoAnotherStoresAndShowsTheNewOrder) {
    ASSERT_EQ(pills(), (std::vector<std::string>{"__home__", "A", "B", "C"}));
    const QPoint from = onScreen("A", 0.5);
    const QPoint to = onScreen("C", 0.25);

    dragWithPointer(from, to);

    const bool reordered = QTest::qWaitFor(
        [this] {
            pump();
            return pills() == std::vector<std::string>{"__home__", "B", "A", "C"};
        },
        10000);
    EXPECT_EQ(finishPointer(), 0);
    EXPECT_TRUE(reordered) << ::testing::PrintToString(pills());
    EXPECT_EQ(storedOrder(), (std::vector<std::string>{"B", "A", "C"}));
    EXPECT_TRUE(model->selectedOriginId->isHome());
}

// Folders whose pills make the row wider than the popover, so it scrolls.
Starred longNamedFolders() {
    Starred starred;
    for (int i = 0; i < 8; ++i) {
        starred.emplace_back("S" + std::to_string(i),
                             "A starred folder with a long name " + std::to_string(i));
    }
    return starred;
}

// The row's scroll offset when a button went down, when the drop came, and
// every offset it took in between.
class PressToDrop final : public QObject {
  public:
    explicit PressToDrop(QScrollBar& scroll) : scroll_(scroll) {
        qApp->installEventFilter(this);
        connect(&scroll, &QScrollBar::valueChanged, this, [this](int value) {
            if (atPress && !atDrop) {
                moves.push_back(value);
            }
        });
    }
    ~PressToDrop() override { qApp->removeEventFilter(this); }

    std::optional<int> atPress;
    std::optional<int> atDrop;
    std::vector<int> moves;

  protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonPress && object->isWidgetType() && !atPress) {
            atPress = scroll_.value();
        } else if (event->type() == QEvent::Drop && !atDrop) {
            atDrop = scroll_.value();
        }
        return false;
    }

  private:
    QScrollBar& scroll_;
};

class FolderSelectorBarWideXTest : public StarredBarXTest {
  protected:
    FolderSelectorBarWideXTest() : StarredBarXTest(longNamedFolders()) {}

    void SetUp() override {
        StarredBarXTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        scroll = bar->scrollArea()->horizontalScrollBar();
        QWidget* viewport = bar->scrollArea()->viewport();
        shown = QRect(viewport->mapToGlobal(QPoint()), viewport->size());
        ASSERT_GT(scroll->maximum(), 0) << "the row fits the popover";
        ASSERT_EQ(scroll->value(), 0);
        // Near the row's visible right end: the pill there lies partly
        // outside, and focusing it would scroll the row.
        nearEdge = QPoint(shown.right() - 20, shown.center().y());
        edgePill = pillAt(nearEdge);
        ASSERT_FALSE(edgePill.empty());
        ASSERT_NE(edgePill, "S0");
        ASSERT_FALSE(shown.contains(globalRect(edgePill)));
    }

    QRect globalRect(std::string_view id) const {
        QAbstractButton* pill = bar->item(id);
        return {pill->mapToGlobal(QPoint()), pill->size()};
    }
    std::string pillAt(QPoint global) const {
        for (const std::string& id : pills()) {
            if (globalRect(id).contains(global)) {
                return id;
            }
        }
        return {};
    }

    QScrollBar* scroll = nullptr;
    QRect shown;
    QPoint nearEdge;
    std::string edgePill;
};

TEST_F(FolderSelectorBarWideXTest, APillDraggedFromTheEdgeLandsWhereItWasDropped) {
    // The target is in full view before the press.
    ASSERT_TRUE(shown.contains(globalRect("S0")));
    const QPoint to = onScreen("S0", 0.25);
    std::vector<std::string> expected{edgePill};
    for (const std::string& id : storedOrder()) {
        if (id != edgePill) {
            expected.push_back(id);
        }
    }
    const FocusRegion focusBefore = *model->focus;
    PressToDrop watch(*scroll);
    dragWithPointer(nearEdge, to);

    const bool stored = QTest::qWaitFor(
        [&] {
            pump();
            return watch.atDrop && storedOrder() == expected;
        },
        10000);
    EXPECT_EQ(finishPointer(), 0);
    EXPECT_TRUE(stored) << ::testing::PrintToString(storedOrder());
    ASSERT_TRUE(watch.atPress);
    ASSERT_TRUE(watch.atDrop);
    EXPECT_EQ(*watch.atPress, 0);
    EXPECT_EQ(*watch.atDrop, *watch.atPress);
    EXPECT_EQ(watch.moves, std::vector<int>{});
    // The bar shows the stored order; nothing was selected or focused on the way.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            pump();
            return pills().at(1) == edgePill;
        },
        5000));
    EXPECT_TRUE(model->selectedOriginId->isHome());
    EXPECT_EQ(model->focus.get(), focusBefore) << model->focus->describe();
}

TEST_F(FolderSelectorBarWideXTest, ATapSelectsAndFocusesThePillAndBringsItIntoView) {
    const std::vector<std::string> before = storedOrder();
    pointer = std::thread([this] {
        pointerStatus = session->xdotool({"mousemove", "--sync", std::to_string(nearEdge.x()),
                                          std::to_string(nearEdge.y()), "click", "1"});
    });
    const auto target = FocusRegion::folderSelectorBar(edgePill);
    const bool tapped = QTest::qWaitFor(
        [&] {
            pump();
            return model->focus.get() == target && bar->item(edgePill)->hasFocus() &&
                   bar->scrollAnimation() == nullptr && scroll->value() > 0;
        },
        10000);
    EXPECT_EQ(finishPointer(), 0);
    EXPECT_TRUE(tapped) << model->focus->describe();
    EXPECT_EQ(model->selectedOriginId->starredFolderId(), std::optional<std::string>(edgePill));
    EXPECT_TRUE(model->navigationDestinations->empty());
    // Scrolled to the pill, which is in full view now.
    EXPECT_TRUE(shown.contains(globalRect(edgePill)));
    EXPECT_EQ(storedOrder(), before);
}

}  // namespace
}  // namespace quorvane::testing
