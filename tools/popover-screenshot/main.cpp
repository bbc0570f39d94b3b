// popover-screenshot DIR (or --out DIR): draws the popover over a small fixture
// container on the offscreen platform, light and dark, and writes
// popover-light.png and popover-dark.png, then one PNG per state and look:
// home with device labels, a starred origin, a three-deep breadcrumb, a search
// (captions, cloud badge, a tinted row, then its focused gear), the five
// empty states, both banners (one cut short) and a pill's drag preview; and
// the popover in its window, at its size and shortened; and the tray icon on
// a white and a near-black panel at every size.
// Exits 1 when a picture cannot be written or is not the popover's size.

#include <QAbstractScrollArea>
#include <QApplication>
#include <QFontDatabase>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QStyle>
#include <QStyleFactory>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "Popover/Views/FolderSelectorBarView.hpp"
#include "Popover/Views/LogoIcon.hpp"
#include "Popover/Views/PopoverTheme.hpp"
#include "Popover/Views/PopoverView.hpp"
#include "Popover/Views/PopoverViewsFactory.hpp"
#include "Popover/Views/PopoverWindow.hpp"
#include "Popover/Views/SymbolPainter.hpp"
#include "tools/DarkPalette.hpp"
#include "tools/PopoverFixtureModel.hpp"

namespace {

using namespace quorvane;
using fixtures::bookmarkNode;
using fixtures::folderNode;
using fixtures::safariTree;

// Gives folder metadata that makes a folder a cloud sync root from one device. The device keys
// "phone" and "laptop" match the keys in storage_cachedCloudDevices.json below, which is where the
// device labels come from.
json::object cloudRoot(std::string_view name, std::string_view device) {
    return json::object{{"name", name}, {"cloudSourceDeviceId", device}, {"isCloudSyncRoot", true}};
}

// Builds the fixture. "Work" nests Projects > Q4 plans > Roadmap for the three-deep breadcrumb.
// "Reading list" and "Travel" are starred in orders 0 and 1. One bookmark's title looks like
// markup. Two cloud roots are added, and "Recipes" sits under the phone's root with one cloud-only
// bookmark in it.
fixtures::ContainerFixture container() {
    fixtures::ContainerFixture fixture;
    fixture
        .tree(safariTree(json::array{
            folderNode("work", "Work",
                       json::array{folderNode("projects", "Projects",
                                              json::array{folderNode(
                                                  "q4", "Q4 plans",
                                                  json::array{bookmarkNode("roadmap", "Roadmap",
                                                                           "https://example.com/roadmap")})}),
                                   bookmarkNode("docs", "Qt documentation", "https://doc.qt.io/"),
                                   bookmarkNode("tracker", "Issue tracker", "https://issues.example.com/")}),
            folderNode("reading", "Reading list",
                       json::array{bookmarkNode("essay", "An essay on examples", "https://example.org/essay"),
                                   bookmarkNode("markup", "<b>x</b>", "https://example.net/markup")}),
            folderNode("travel", "Travel",
                       json::array{bookmarkNode("maps", "Maps", "https://maps.example.com/")}),
            bookmarkNode("news", "Example news", "https://news.example.org/")}))
        .folderMetadata(json::object{{"reading", json::object{{"starred", true}, {"starredOrder", 0}}},
                                     {"travel", json::object{{"starred", true}, {"starredOrder", 1}}},
                                     {"cloud-phone", cloudRoot("Safari", "phone")},
                                     {"cloud-laptop", cloudRoot("Chrome", "laptop")},
                                     {"cloud-recipes", json::object{{"name", "Recipes"},
                                                                    {"parentFolderId", "cloud-phone"},
                                                                    {"cloudSourceDeviceId", "phone"}}}})
        .bookmarkMetadata(json::object{{"cloud-example", json::object{{"name", "Example recipes"},
                                                                      {"url", "https://recipes.example.com/"},
                                                                      {"parentFolderId", "cloud-recipes"},
                                                                      {"cloudSourceDeviceId", "phone"}}}})
        .file("storage_cachedCloudDevices.json",
              serializeJson(json::object{{"phone", json::object{{"deviceName", "Phone - Safari"}}},
                                         {"laptop", json::object{{"deviceName", "Laptop - Chrome"}}}}));
    return fixture;
}

// The bar's drag preview once the bar has one; the bar itself before.
template <typename Bar = FolderSelectorBarView>
QPixmap dragPreview(const QString& name, const PopoverTheme& theme, QWidget& bar) {
    // A compile-time check on Bar, which defaults to FolderSelectorBarView. It asks whether Bar
    // has a static dragPreview(name, theme, 2.0). When it does not, only the else branch is
    // compiled.
    if constexpr (requires { Bar::dragPreview(name, theme, 2.0); }) {
        return Bar::dragPreview(name, theme, 2.0);
    } else {
        // A widget that was never laid out can grab as a null pixmap. The 120×28 transparent
        // fallback keeps save() from failing on an empty picture.
        QPixmap picture = bar.grab();
        if (picture.isNull()) {
            picture = QPixmap(120, 28);
            picture.fill(Qt::transparent);
        }
        return picture;
    }
}

// Writes pictures as STATE-LOOK.png into one directory. look_ is kept as a raw pointer, and
// shoot() passes it only string literals.
class Shooter {
  public:
    Shooter(std::filesystem::path directory, const char* look)
        : directory_(std::move(directory)), look_(look) {}

    // The file is written before the size is checked. A picture of the wrong size therefore stays
    // on disk but still counts as a failure. deviceIndependentSize() divides by the device pixel
    // ratio, so a 2x grab is compared at its logical size against PopoverWindow::kSize.
    bool save(const QPixmap& picture, const std::string& state, bool checkSize = true) {
        const auto path = directory_ / (state + "-" + look_ + ".png");
        if (!picture.save(QString::fromStdString(path.string()), "PNG")) {
            std::fprintf(stderr, "could not write %s\n", path.c_str());
            return false;
        }
        if (checkSize && picture.deviceIndependentSize().toSize() != PopoverWindow::kSize) {
            std::fprintf(stderr, "%s is %dx%d, not the popover's size\n", path.c_str(), picture.width(),
                         picture.height());
            return false;
        }
        return true;
    }

  private:
    std::filesystem::path directory_;
    const char* look_;
};

// Runs the model's queue and Qt's events in turn, five times over, because each can post work for
// the other. The number of turns is fixed rather than waiting until both are idle.
void settle(tools::PopoverFixtureModel& fixture) {
    for (int turn = 0; turn < 5; ++turn) {
        fixture.queue.runPending();
        QApplication::processEvents();
    }
}

// Sends Enter and then MouseMove straight to the widget, so its hover state is set without a real
// pointer on the offscreen platform. A null widget is ignored.
void hover(QWidget* widget, QPoint at) {
    if (widget == nullptr) {
        return;
    }
    QMouseEvent enter(QEvent::Enter, at, widget->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &enter);
    QMouseEvent move(QEvent::MouseMove, at, widget->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(widget, &move);
}

// Every symbol and asset at the sizes the views use and large, on the window colour.
QPixmap symbolSheet() {
    const auto names = symbolNames();
    const QPalette palette = QApplication::palette();
    const int count = static_cast<int>(names.size());
    // Each symbol gets a 52-px column: 48 px at the top, 16 px at y 58, and 12 px at y 80. With 10
    // symbols the sheet is 520×96 logical, which is 1040×192 pixels at ratio 2.
    QPixmap sheet(QSize(count * 52, 96) * 2);
    sheet.setDevicePixelRatio(2);
    sheet.fill(palette.color(QPalette::Window));
    QPainter painter(&sheet);
    for (int index = 0; index < count; ++index) {
        const qreal left = index * 52 + 2;
        paintSymbol(painter, QRectF(left, 2, 48, 48), names[index], palette.color(QPalette::WindowText));
        paintSymbol(painter, QRectF(left + 16, 58, 16, 16), names[index],
                    palette.color(QPalette::WindowText));
        paintSymbol(painter, QRectF(left + 18, 80, 12, 12), names[index],
                    palette.color(QPalette::WindowText));
    }
    return sheet;
}

// The tray icon as a panel shows it, on a white and on a near-black panel: at
// every size a tray asks for, each drawn once at 1x and once at 2x (shown at
// its device size).
QPixmap trayIconSheet() {
    const QIcon icon = logoIcon();
    constexpr int kGap = 8;
    int width = kGap;
    // For each size, the row holds the 1x copy, a gap, the 2x copy and a gap. For size 16 that
    // adds 16+8+32+8 = 64, on top of the leading 8.
    for (int size : kIconSizes) {
        width += size + kGap + 2 * size + kGap;
    }
    // Each row is tall enough for a 64 px icon drawn at 2x with a gap above and below. Icons are
    // centred vertically by (rowHeight − side) / 2.
    const int rowHeight = 2 * 64 + 2 * kGap;
    QPixmap sheet(width, 2 * rowHeight);
    QPainter painter(&sheet);
    const QColor panels[] = {Qt::white, QColor(0x20, 0x20, 0x20)};
    for (int row = 0; row < 2; ++row) {
        painter.fillRect(QRect(0, row * rowHeight, width, rowHeight), panels[row]);
        int left = kGap;
        for (int size : kIconSizes) {
            for (qreal ratio : {1.0, 2.0}) {
                QPixmap drawn = icon.pixmap(QSize(size, size), ratio);
                // Resetting the ratio makes drawPixmap paint the pixmap at its pixel size. The 2x
                // copy of a 16 px icon therefore shows as 32 px.
                drawn.setDevicePixelRatio(1);
                const int side = static_cast<int>(size * ratio);
                painter.drawPixmap(left, row * rowHeight + (rowHeight - side) / 2, drawn);
                left += side + kGap;
            }
        }
    }
    return sheet;
}

// The states below change one model in sequence, so each state starts from the one before it. A
// failed save is recorded, and the run goes on to the remaining pictures.
bool shoot(const std::filesystem::path& directory, bool dark) {
    QApplication::setPalette(dark ? tools::darkPalette() : QApplication::style()->standardPalette());
    Shooter shooter(directory, dark ? "dark" : "light");
    bool ok = shooter.save(symbolSheet(), "symbols", false);
    // save() comes before "&& ok" so it runs even after an earlier failure; "ok && save()" would
    // skip it.
    ok = shooter.save(trayIconSheet(), "tray-icon", false) && ok;
    tools::PopoverFixtureModel fixture(container());
    PopoverViewModel& model = fixture.start();
    PopoverViewsFactory factory(model);
    PopoverView view(model, model, factory, PopoverView::Services{});
    view.show();
    model.focusSearch();
    settle(fixture);

    // Settles before each grab so that the model's changes reach the view.
    auto state = [&](const std::string& name) {
        settle(fixture);
        ok = shooter.save(view.grab(), name) && ok;
    };
    state("home");
    // The home view again, under the name popover-LOOK.png.
    ok = shooter.save(view.grab(), "popover") && ok;

    // "reading" is starred in the fixture's folder metadata.
    model.selectedOriginId = OriginId::starred("reading");
    state("starred-origin");

    // "q4" is three folders deep, under Work > Projects.
    model.applyNavigation("q4");
    state("breadcrumb");

    model.goHome();
    // The settle comes before visibleRowIds() so that the rows reflect the search.
    model.searchText = std::string("ex");
    settle(fixture);
    const auto rows = model.visibleRowIds();
    // A tinted row of two lines, then the same row with its gear focused.
    if (rows.size() > 1) {
        // The second visible row, chosen only when the search leaves at least two.
        model.focus = FocusRegion::list(rows[1].str());
    }
    if (auto* list = qobject_cast<QAbstractScrollArea*>(view.slotWidget(PopoverSlot::content))) {
        settle(fixture);
        // Hovers 40 px in from the viewport's right edge and 15 px down (31 / 2 in integer
        // arithmetic).
        hover(list->viewport(), QPoint(list->viewport()->width() - 40, 31 / 2));
    }
    state("search");
    if (rows.size() > 1) {
        model.focus = FocusRegion::listAction(rows[1].str(), ListAction::gear);
    }
    state("search-gear");

    // A query padded with spaces that matches no title or URL.
    model.searchText = std::string("  nothing like this  ");
    state("empty-search-zero");
    model.searchText = std::string();
    model.isLoading = true;
    state("empty-loading");
    model.isLoading = false;
    model.readFailure = ReadFailure::permissionDenied;
    state("empty-permission-denied");
    model.readFailure = ReadFailure::unreadable;
    state("empty-read-failed");
    // The failure is cleared first so that the no-data state shows instead of a read failure.
    model.readFailure = std::nullopt;
    model.rootFolders = std::vector<RootFolder>{};
    model.folderById = FolderTable{};
    state("empty-no-data");
    // Restores the tree that was cleared above, and search focus, before the banner states.
    model.refresh();
    model.focusSearch();

    // The model reads readyVersion from the fixture through refreshUpdateReadyVersion(). The long
    // value below is what gets cut short.
    fixture.readyVersion = "2.1";
    model.refreshUpdateReadyVersion();
    state("banners");
    fixture.readyVersion = "2.1.0-nightly+build.2026-12-16.long-descriptive-channel-name";
    model.refreshUpdateReadyVersion();
    state("banners-elided");

    // The popover in its window, with the window's edge: at its size, and
    // shortened as on a screen too short for it (its list then scrolls).
    {
        // The search is cleared so that the window shows home.
        model.searchText = std::string();
        PopoverWindow window;
        window.setContent(new PopoverView(model, model, factory, PopoverView::Services{}));
        // At PopoverWindow::kSize the size check applies. At 300 px high it is turned off.
        window.place(QRect(QPoint(0, 0), PopoverWindow::kSize));
        window.show();
        settle(fixture);
        ok = shooter.save(window.grab(), "window") && ok;
        window.place(QRect(0, 0, PopoverWindow::kSize.width(), 300));
        settle(fixture);
        ok = shooter.save(window.grab(), "window-short", false) && ok;
    }

    // When the view has no folder selector bar, the drag preview is skipped.
    QWidget* bar = view.slotWidget(PopoverSlot::folderSelectorBar);
    if (bar != nullptr) {
        ok = shooter.save(dragPreview(QStringLiteral("Reading list"), PopoverTheme::of(view), *bar),
                          "drag-preview", false) &&
             ok;
    }
    return ok;
}

}  // namespace

// The last DIR or "--out DIR" given wins. Other arguments that start with '-' are ignored, as is a
// trailing "--out" with no value.
int main(int argc, char** argv) {
    std::filesystem::path directory;
    for (int index = 1; index < argc; ++index) {
        if (std::strcmp(argv[index], "--out") == 0 && index + 1 < argc) {
            directory = argv[++index];
        } else if (argv[index][0] != '-') {
            directory = argv[index];
        }
    }
    if (directory.empty()) {
        std::fprintf(stderr, "usage: popover-screenshot DIR | --out DIR\n");
        return 2;
    }
    std::error_code error;
    // The error is not checked here. An unusable directory shows up as failed saves and exit 1.
    std::filesystem::create_directories(directory, error);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    // A fixed style and a fixed 13 px font keep the pictures from depending on the desktop they
    // are made on.
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(13);
    QApplication::setFont(font);
    // Both looks are always drawn. Exit 1 if either one failed.
    const bool light = shoot(directory, false);
    const bool dark = shoot(directory, true);
    return light && dark ? 0 : 1;
}
