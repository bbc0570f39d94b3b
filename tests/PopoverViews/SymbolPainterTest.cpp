#include <gtest/gtest.h>

#include <QIcon>
#include <QImage>
#include <QPalette>

#include <set>
#include <string_view>

#include "Popover/Views/MenuBarIcon.hpp"
#include "Popover/Views/SymbolPainter.hpp"
#include "Support/QtTestApplication.hpp"

namespace quorvane {
namespace {

constexpr const char* kTemplates[] = {"magnifyingglass",
                                      "exclamationmark.circle",
                                      "xmark",
                                      "house.fill",
                                      "chevron.left",
                                      "chevron.right",
                                      "gearshape",
                                      "globe",
                                      "bookmark",
                                      "lock.shield",
                                      "exclamationmark.triangle",
                                      "arrow.down.circle",
                                      "SettingsIcon",
                                      "CloudBadgeIcon",
                                      "CloudFolderIcon",
                                      "FolderIcon",
                                      "StarIcon",
                                      "StarIconOutline",
                                      "MenuBarIcon"};

class SymbolPainterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (testing::qtApplication("offscreen") == nullptr) {
            GTEST_SKIP() << "needs a process of its own (ctest runs it so)";
        }
    }
    static QImage draw(const char* name, QColor color, int size = 24) {
        return symbolPixmap(name, QSize(size, size), color, 2)
            .toImage()
            .convertToFormat(QImage::Format_ARGB32);
    }
};

// A template is one shape in one colour: a translucent colour covers
// overlapping strokes once, never darker than itself.
TEST_F(SymbolPainterTest, EveryTemplateIsOneShapeFilledWithTheGivenColour) {
    for (const char* name : kTemplates) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(hasSymbol(name));
        const QImage image = draw(name, QColor(200, 10, 20, 128));
        int covered = 0;
        int maxAlpha = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                if (pixel.alpha() == 0) {
                    continue;
                }
                ++covered;
                maxAlpha = std::max(maxAlpha, pixel.alpha());
                // Faint edge pixels lose precision to premultiplied storage.
                if (pixel.alpha() >= 64) {
                    EXPECT_NEAR(pixel.red(), 200, 4);
                    EXPECT_NEAR(pixel.blue(), 20, 4);
                }
            }
        }
        EXPECT_LE(maxAlpha, 129);
        EXPECT_EQ(maxAlpha, 128);
        const int area = image.width() * image.height();
        EXPECT_GT(covered, area / 20);
        EXPECT_LT(covered, area * 9 / 10);
    }
}

TEST_F(SymbolPainterTest, ThePainterListsEveryNameItDraws) {
    std::set<std::string_view> expected(std::begin(kTemplates), std::end(kTemplates));
    expected.insert("LogoIcon");
    const auto names = symbolNames();
    EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()), expected);
    EXPECT_EQ(names.size(), expected.size());
}

TEST_F(SymbolPainterTest, ShapesDifferAndMirrorWhereTheyShould) {
    const QImage left = draw("chevron.left", Qt::black);
    const QImage right = draw("chevron.right", Qt::black);
    // Mirror images up to the rasteriser's rounding at the edges.
    const QImage mirrored = left.mirrored(true, false);
    int differing = 0;
    for (int y = 0; y < right.height(); ++y) {
        for (int x = 0; x < right.width(); ++x) {
            differing +=
                std::abs(mirrored.pixelColor(x, y).alpha() - right.pixelColor(x, y).alpha()) > 64 ? 1 : 0;
        }
    }
    EXPECT_LT(differing, right.width() * right.height() / 50);
    EXPECT_NE(draw("StarIcon", Qt::black), draw("StarIconOutline", Qt::black));
    EXPECT_NE(draw("FolderIcon", Qt::black), draw("CloudFolderIcon", Qt::black));
    EXPECT_NE(draw("gearshape", Qt::black), draw("SettingsIcon", Qt::black));
}

TEST_F(SymbolPainterTest, TheLogoKeepsItsColoursAndUnknownNamesDrawNothing) {
    EXPECT_TRUE(hasSymbol("LogoIcon"));
    EXPECT_EQ(draw("LogoIcon", Qt::red), draw("LogoIcon", Qt::green));
    const QImage logo = draw("LogoIcon", Qt::red);
    EXPECT_GT(logo.pixelColor(logo.width() / 2, 6).blue(), 150);

    EXPECT_FALSE(hasSymbol("no.such.symbol"));
    const QImage nothing = draw("no.such.symbol", Qt::black);
    for (int y = 0; y < nothing.height(); ++y) {
        for (int x = 0; x < nothing.width(); ++x) {
            ASSERT_EQ(nothing.pixelColor(x, y).alpha(), 0);
        }
    }
}

TEST_F(SymbolPainterTest, TheTrayIconIsAMaskDrawnByThePainter) {
    const QIcon icon = menuBarIcon();
    EXPECT_TRUE(icon.isMask());
    const QImage drawn = icon.pixmap(QSize(22, 22), 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
    const QImage painted =
        symbolPixmap("MenuBarIcon", QSize(22, 22), QGuiApplication::palette().color(QPalette::WindowText))
            .toImage()
            .convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(drawn, painted);
}

}  // namespace
}  // namespace quorvane
