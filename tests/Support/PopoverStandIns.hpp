#pragma once

// Stand-ins for the popover's model, tray icon, click monitor and content,
// shared by the window tests and the show benchmark.

#include <QLineEdit>
#include <QListWidget>
#include <QTest>
#include <QVBoxLayout>

#include <string>
#include <vector>

#include "Popover/MenuBarViewModel.hpp"
#include "Popover/Views/GlobalClickMonitor.hpp"
#include "Popover/Views/StatusItem.hpp"

namespace quorvane::testing {

// The model side of the menu-bar controller, recording what it is asked.
class RecordingMenuBarModel final : public MenuBarViewModel {
  public:
    bool focusOnSearch = true;
    int epoch = 0;
    int focusResets = 0;
    int updateRefreshes = 0;
    std::vector<std::string> navigations;
    std::function<void()> close;
    std::function<void()> settingsAction;

    bool isFocusOnSearch() const override { return focusOnSearch; }
    void focusSearch() override {
        focusOnSearch = true;
        ++focusResets;
    }
    void reassertFocus() override { ++epoch; }
    void setClosePopover(std::function<void()> action) override { close = std::move(action); }
    std::function<void()> openSettingsAction() const override { return settingsAction; }
    void refreshUpdateReadyVersion() override { ++updateRefreshes; }
    void navigate(const std::string& folderId) override {
        navigations.push_back(folderId);
        focusOnSearch = false;
    }
};

class FakeStatusItem final : public StatusItem {
  public:
    explicit FakeStatusItem(QRect place) : place_(place) {}
    void onActivated(std::function<void(Activation)> handler) override { handler_ = std::move(handler); }
    void setContextMenu(QMenu* menu) override { menu_ = menu; }
    QRect geometry() const override { return place_; }

    void activate(Activation activation) { handler_(activation); }
    QMenu* contextMenu() const { return menu_; }

  private:
    QRect place_;
    std::function<void(Activation)> handler_;
    QMenu* menu_ = nullptr;
};

class CountingClickMonitor final : public GlobalClickMonitor {
  public:
    int starts = 0;
    int stops = 0;
    void start(std::function<void(QPoint)>) override {
        ++starts;
        active_ = true;
    }
    void stop() override {
        ++stops;
        active_ = false;
    }
    bool isActive() const override { return active_; }

  private:
    bool active_ = false;
};

// Popover content: a search field over a list, as the real views have. With
// `focusSearchOnShow` the field takes the focus when shown, as the popover
// view does when it projects the model's focus.
class SearchAndList final : public QWidget {
  public:
    explicit SearchAndList(bool focusSearchOnShow = false, int rows = 2)
        : focusSearchOnShow_(focusSearchOnShow) {
        auto* layout = new QVBoxLayout(this);
        search = new QLineEdit;
        search->setObjectName("search");
        list = new QListWidget;
        for (int i = 0; i < rows; ++i) {
            list->addItem(QStringLiteral("Bookmark %1").arg(i));
        }
        layout->addWidget(search);
        layout->addWidget(list);
    }
    QLineEdit* search;
    QListWidget* list;

  protected:
    void showEvent(QShowEvent*) override {
        if (focusSearchOnShow_) {
            search->setFocus(Qt::OtherFocusReason);
        }
    }

  private:
    bool focusSearchOnShow_;
};

// Waits until the tray host has embedded the icon and laid it out: its place
// is known and the same over two looks.
inline bool waitUntilEmbedded(const StatusItem& icon) {
    QRect settled;
    return QTest::qWaitFor(
        [&] {
            const QRect now = icon.geometry();
            const bool same = !now.isEmpty() && now == settled;
            settled = now;
            QTest::qWait(100);
            return same;
        },
        10000);
}

}  // namespace quorvane::testing
