/*
 * Fixture for tests of the real popover view over the real model and the views' factory.
 * RecordingOptions stands in for the extension options flow. PopoverViewsTest pins Qt style, font
 * and palette, then loads a small bookmarks tree. showPopover starts the model, then builds the
 * factory and the view over it and waits for an active window. Options opens, the install action,
 * the model's close, the view's close and URL opens all append to one events vector, so tests can
 * check their order; near and countColor support pixel checks on grabbed images.
 */
#pragma once

// The real popover (root view over the views' factory) on the real model
// over a small fixture container, offscreen, in DejaVu Sans, with a recording
// options flow and counted closes.

#include <QApplication>
#include <QImage>
#include <QStyle>
#include <QStyleFactory>
#include <QTest>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Popover/ExtensionOptionsOpening.hpp"
#include "Popover/PopoverTestSupport.hpp"
#include "Popover/Views/PopoverView.hpp"
#include "Popover/Views/PopoverViewsFactory.hpp"
#include "Support/QtTestApplication.hpp"
#include "tools/DarkPalette.hpp"

namespace quorvane::testing {

// The options flow as the views see it: each call recorded; the completion
// runs at once, as the flow's does once the browser has opened the page.
class RecordingOptions final : public ExtensionOptionsOpening {
  public:
    std::optional<std::string> folderHash(const std::string& folderId) const override {
        // No hash is given for an empty id or the home item; otherwise "F1" becomes
        // "folder=F1&focus=folder".
        if (folderId.empty() || folderId == kHomeItemId) {
            return std::nullopt;
        }
        return "folder=" + folderId + "&focus=folder";
    }
    std::string bookmarkHash(const std::string& bookmarkId,
                             const std::optional<std::string>& folderId) const override {
        // For example "B1" in folder "F1" gives "highlight=B1&folder=F1"; without a folder it
        // gives "highlight=B1".
        return "highlight=" + bookmarkId + (folderId ? "&folder=" + *folderId : std::string());
    }
    void open(const std::string& hash, std::function<void()> completion) override {
        // Each hash is recorded before the completion runs, so an event the completion pushes
        // comes after "open <hash>".
        hashes.push_back(hash);
        if (events != nullptr) {
            events->push_back("open " + hash);
        }
        if (completion) {
            completion();
        }
    }

    std::vector<std::string> hashes;
    // SetUp points this at the fixture's events; while it is null, only hashes records opens.
    std::vector<std::string>* events = nullptr;
};

class PopoverViewsTest : public PopoverModelTest {
  protected:
    void SetUp() override {
        if (qtApplication("offscreen") == nullptr) {
            GTEST_SKIP() << "needs a process of its own (ctest runs it so)";
        }
        // Style, a 13-pixel DejaVu Sans font and the light palette are fixed so that pictures and
        // sizes do not depend on the machine's settings.
        QApplication::setStyle(QStyleFactory::create("Fusion"));
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(13);
        QApplication::setFont(font);
        setDark(false);
        options->events = &events;
        // Tree: folder F1 "Work" holding bookmark B1, and bookmark B2 at top level.
        container.tree(safariTree(json::array{
            folderNode("F1", "Work", json::array{bookmarkNode("B1", "One", "https://example.com/1")}),
            bookmarkNode("B2", "Two", "https://example.org/2")}));
    }
    // The view is destroyed here, before the fixture's members go, while the model and factory it
    // was built over still exist.
    void TearDown() override { view.reset(); }

    static void setDark(bool dark) {
        QApplication::setPalette(dark ? tools::darkPalette() : QApplication::style()->standardPalette());
    }

    PopoverViewModel::Dependencies viewDependencies() {
        auto result = dependencies();
        result.extensionOptions = options;
        // The install action only records "install", so tests can place it among other events.
        result.installUpdateAction = [this] { events.push_back("install"); };
        return result;
    }

    // Starts the model, then shows the popover over it, active.
    PopoverViewModel& showPopover(std::optional<PopoverViewModel::Dependencies> given = std::nullopt) {
        // A given dependency set replaces the default one entirely, including the recording
        // options and install action.
        start(given ? std::move(*given) : viewDependencies());
        model->setClosePopover([this] { events.push_back("close"); });
        factory = std::make_unique<PopoverViewsFactory>(*model);
        // The model serves as both the model and the navigator; the settings service is left
        // empty.
        view = std::make_unique<PopoverView>(
            *model, *model, *factory,
            PopoverView::Services{[this] { events.push_back("view close"); },
                                  {},
                                  [this](const std::string& url) { events.push_back("open url " + url); },
                                  (dir.path() / "Library" / "Safari" / "Bookmarks.plist").string()});
        view->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        view->activateWindow();
        // The window must be exposed, then activated and active, before focus can be expected on
        // any widget.
        EXPECT_TRUE(QTest::qWaitForWindowActive(view.get()));
        settle();
        return *model;
    }

    void settle() {
        // Each turn runs the model's pending queue, then Qt events, so work posted by one side can
        // trigger work in the other within the ten turns.
        for (int turn = 0; turn < 10; ++turn) {
            queue.runPending();
            QCoreApplication::processEvents();
        }
    }

    template <typename View>
    View* slot(PopoverSlot which) const {
        // Null when the slot is empty or holds a widget of another type.
        return qobject_cast<View*>(view->slotWidget(which));
    }

    static QImage picture(QWidget& widget) {
        // Converted to ARGB32 so pixel reads are the same whatever format grab returns.
        return widget.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    }

    std::shared_ptr<RecordingOptions> options = std::make_shared<RecordingOptions>();
    std::vector<std::string> events;
    std::unique_ptr<PopoverViewsFactory> factory;
    std::unique_ptr<PopoverView> view;
};

// Whether two colours are the same within `tolerance` per channel.
inline bool near(QColor a, QColor b, int tolerance = 3) {
    // Alpha is not compared.
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// How many pixels of `rect` in `image` have `color`.
inline int countColor(const QImage& image, QRect rect, QColor color, int tolerance = 12) {
    int count = 0;
    // Clipped to the image first, so parts of the rectangle outside it count nothing; bottom and
    // right are inclusive.
    rect = rect.intersected(image.rect());
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        for (int x = rect.left(); x <= rect.right(); ++x) {
            count += near(image.pixelColor(x, y), color, tolerance) ? 1 : 0;
        }
    }
    return count;
}

}  // namespace quorvane::testing
