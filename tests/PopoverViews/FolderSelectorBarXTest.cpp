// Reordering starred pills with a real pointer on a real X server: the
// popover's content in a frameless window, a drag made by xdotool, the real
// data store writing the order and its notification refreshing the model.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QTest>

#include <thread>

#include "Popover/PopoverTestSupport.hpp"
#include "Popover/Views/FolderSelectorBarView.hpp"
#include "Popover/Views/PopoverViewsFactory.hpp"
#include "Support/QtTestApplication.hpp"
#include "Support/XSession.hpp"

namespace quorvane::testing {
namespace {

class FolderSelectorBarXTest : public PopoverModelTest {
  protected:
    FolderSelectorBarXTest() {
        container.tree(safariTree(
            json::array{folderNode("A", "Alpha"), folderNode("B", "Beta"), folderNode("C", "Gamma")}));
        container.folderMetadata(json::object{{"A", json::object{{"starred", true}, {"starredOrder", 0}}},
                                              {"B", json::object{{"starred", true}, {"starredOrder", 1}}},
                                              {"C", json::object{{"starred", true}, {"starredOrder", 2}}}});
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
        view = std::make_unique<PopoverView>(*model, *model, *factory, PopoverView::Services{});
        view->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
        view->move(100, 100);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        pump();
        bar = qobject_cast<FolderSelectorBarView*>(view->slotWidget(PopoverSlot::folderSelectorBar));
        ASSERT_NE(bar, nullptr);
    }

    void TearDown() override {
        if (pointer.joinable()) {
            pointer.join();
        }
        view.reset();
    }

    // One round of the model's tasks (on virtual time) and of Qt's events.
    void pump() {
        queue.runPending();
        queue.advance(std::chrono::seconds(1));
        QTest::qWait(20);
    }

    std::vector<std::string> pills() const {
        std::vector<std::pair<int, std::string>> placed;
        for (const char* id : {"__home__", "A", "B", "C"}) {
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

    std::unique_ptr<XSession> session;
    std::unique_ptr<PopoverViewsFactory> factory;
    std::unique_ptr<PopoverView> view;
    FolderSelectorBarView* bar = nullptr;
    std::thread pointer;
};

TEST_F(FolderSelectorBarXTest, DraggingAPillOntoAnotherStoresAndShowsTheNewOrder) {
    ASSERT_EQ(pills(), (std::vector<std::string>{"__home__", "A", "B", "C"}));
    const QPoint from = onScreen("A", 0.5);
    const QPoint to = onScreen("C", 0.25);

    // xdotool runs beside the event loop: once the drag has started, Qt runs
    // its own loop until the button is released.
    std::vector<std::string> steps{"mousemove", "--sync", std::to_string(from.x()), std::to_string(from.y()),
                                   "mousedown", "1"};
    constexpr int kSteps = 8;
    for (int step = 1; step <= kSteps; ++step) {
        const int x = from.x() + (to.x() - from.x()) * step / kSteps;
        steps.insert(steps.end(),
                     {"sleep", "0.05", "mousemove", "--sync", std::to_string(x), std::to_string(to.y())});
    }
    steps.insert(steps.end(), {"sleep", "0.2", "mouseup", "1"});
    int status = -1;
    pointer = std::thread([this, steps, &status] { status = session->xdotool(steps); });

    const bool reordered = QTest::qWaitFor(
        [this] {
            pump();
            return pills() == std::vector<std::string>{"__home__", "B", "A", "C"};
        },
        10000);
    pointer.join();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(reordered) << ::testing::PrintToString(pills());
    const std::string stored = dir.read("container/storage_quorvane_metadata_folders.json");
    const auto parsed = parseJson(stored);
    ASSERT_TRUE(parsed && parsed->is_object()) << stored;
    const json::object& metadata = parsed->as_object();
    EXPECT_EQ(metadata.at("B").at("starredOrder").as_int64(), 0);
    EXPECT_EQ(metadata.at("A").at("starredOrder").as_int64(), 1);
    EXPECT_EQ(metadata.at("C").at("starredOrder").as_int64(), 2);
    EXPECT_TRUE(model->selectedOriginId->isHome());
}

}  // namespace
}  // namespace quorvane::testing
