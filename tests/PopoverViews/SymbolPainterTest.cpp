/*
 * Tests the symbol painter and the tray logo icon by drawing named symbols into ARGB32 images and
 * checking their pixels. The template tests draw each name in a given colour and check three
 * things: a translucent colour covers overlapping strokes only once, symbolNames lists exactly the
 * templates plus the logo, and related names give different or mirrored images. The logo test
 * checks that it ignores the requested colour, and that unknown names still produce an image in
 * which every pixel is transparent. The tray test switches the application palette between light
 * and dark and measures the icon's contrast against a white panel and a near-black panel.
 */
#include <gtest/gtest.h>

#include <QIcon>
#include <QImage>
#include <QPalette>
#include <QStyle>

#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>

#include "Popover/Views/LogoIcon.hpp"
#include "Popover/Views/SymbolPainter.hpp"
#include "Support/QtTestApplication.hpp"
#include "tools/DarkPalette.hpp"

namespace quorvane {
namespace {

// The names that are drawn in the caller's colour. The listing test adds "LogoIcon" to these to
// build the full expected set, so any new template symbol must also be added here or
// ThePainterListsEveryNameItDraws fails.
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
                                      "StarIconOutline"};

// Every test uses the fixture for the offscreen-application check and for the draw helper.
class SymbolPainterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A null application means no offscreen Qt application is available in this process, so
        // the test is skipped rather than failed.
        if (testing::qtApplication("offscreen") == nullptr) {
            GTEST_SKIP() << "needs a process of its own (ctest runs it so)";
        }
    }
    // Converting to Format_ARGB32 makes pixelColor return straight, non-premultiplied channels. It
    // also means the EXPECT_EQ/EXPECT_NE image comparisons always compare images of one format.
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
        // Alpha 128 is about half coverage. A stroke painted twice would composite to about
        // 1-(1-0.502)² ≈ 0.75, roughly 192, which the maxAlpha checks below would catch.
        const QImage image = draw(name, QColor(200, 10, 20, 128));
        int covered = 0;
        int maxAlpha = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                // Fully transparent pixels lie outside the shape and are not counted.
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
        // The ceiling rejects doubly painted overlaps. The equality on the next line also requires
        // at least one pixel to be fully inside the shape at exactly the given alpha.
        EXPECT_LE(maxAlpha, 129);
        EXPECT_EQ(maxAlpha, 128);
        const int area = image.width() * image.height();
        // Coverage must lie between 5% and 90% of the image. For example, an area of 576 pixels
        // needs more than 28 and fewer than 518 covered pixels, which rules out both a blank image
        // and a filled square.
        EXPECT_GT(covered, area / 20);
        EXPECT_LT(covered, area * 9 / 10);
    }
}

TEST_F(SymbolPainterTest, ThePainterListsEveryNameItDraws) {
    // The expected set is the templates plus "LogoIcon", which keeps its own colours.
    std::set<std::string_view> expected(std::begin(kTemplates), std::end(kTemplates));
    expected.insert("LogoIcon");
    const auto names = symbolNames();
    EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()), expected);
    // The set comparison hides repeats, so the size check makes any name listed twice fail.
    EXPECT_EQ(names.size(), expected.size());
}

TEST_F(SymbolPainterTest, ShapesDifferAndMirrorWhereTheyShould) {
    // Both chevrons are drawn opaque black, so only alpha matters in the comparison.
    const QImage left = draw("chevron.left", Qt::black);
    const QImage right = draw("chevron.right", Qt::black);
    // Mirror images up to the rasteriser's rounding at the edges.
    const QImage mirrored = left.mirrored(true, false);
    int differing = 0;
    for (int y = 0; y < right.height(); ++y) {
        for (int x = 0; x < right.width(); ++x) {
            // A pixel counts as differing only when its alpha differs by more than 64 between the
            // mirrored left chevron and the right chevron. Smaller gaps come from rounding at the
            // edges.
            differing +=
                std::abs(mirrored.pixelColor(x, y).alpha() - right.pixelColor(x, y).alpha()) > 64 ? 1 : 0;
        }
    }
    // Fewer than 2% of pixels may differ. For example, an area of 576 allows at most 11.
    EXPECT_LT(differing, right.width() * right.height() / 50);
    // QImage equality compares pixels. These checks ensure each pair of related names draws a
    // shape of its own rather than sharing one drawing.
    EXPECT_NE(draw("StarIcon", Qt::black), draw("StarIconOutline", Qt::black));
    EXPECT_NE(draw("FolderIcon", Qt::black), draw("CloudFolderIcon", Qt::black));
    EXPECT_NE(draw("gearshape", Qt::black), draw("SettingsIcon", Qt::black));
}

TEST_F(SymbolPainterTest, TheLogoKeepsItsColoursAndUnknownNamesDrawNothing) {
    EXPECT_TRUE(hasSymbol("LogoIcon"));
    // Drawing the logo in red and in green gives identical images, so the colour argument has no
    // effect on it.
    EXPECT_EQ(draw("LogoIcon", Qt::red), draw("LogoIcon", Qt::green));
    const QImage logo = draw("LogoIcon", Qt::red);
    // The pixel at the horizontal centre, six rows down, must be strongly blue. A logo tinted with
    // the requested red would fail this.
    EXPECT_GT(logo.pixelColor(logo.width() / 2, 6).blue(), 150);

    EXPECT_FALSE(hasSymbol("no.such.symbol"));
    // An unknown name still returns an image. ASSERT stops at the first non-transparent pixel so a
    // failure reports one pixel, not thousands.
    const QImage nothing = draw("no.such.symbol", Qt::black);
    for (int y = 0; y < nothing.height(); ++y) {
        for (int x = 0; x < nothing.width(); ++x) {
            ASSERT_EQ(nothing.pixelColor(x, y).alpha(), 0);
        }
    }
}

// Each channel is linearised: values up to 0.04045 are divided by 12.92, and larger values follow
// the 2.4-power curve. The channels are then weighted, with green counting most, so white gives 1
// and black gives 0.
double relativeLuminance(QColor colour) {
    auto channel = [](double value) {
        return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) +
           0.0722 * channel(colour.blueF());
}

// The ratio runs from 1 (same luminance) to 21 (white on black: 1.05/0.05). For example, white
// against the 0x20 grey panel, whose luminance is about 0.0144, gives 1.05/0.0644 ≈ 16.3.
double contrast(QColor a, QColor b) {
    const double first = relativeLuminance(a);
    const double second = relativeLuminance(b);
    return (std::max(first, second) + 0.05) / (std::min(first, second) + 0.05);
}

// A tray panel may be white or near-black whatever our palette is: the icon's
// outline (its opaque pixels next to the transparent surroundings) stands out
// from both by at least 3:1, at every size a tray asks for and at twice it.
TEST_F(SymbolPainterTest, TheTrayIconStandsOutOnLightAndDarkPanelsInBothPalettes) {
    // The palette is saved so it can be restored at the end and later tests do not inherit the
    // dark palette.
    const QPalette original = QApplication::palette();
    for (bool dark : {false, true}) {
        QApplication::setPalette(dark ? tools::darkPalette() : QApplication::style()->standardPalette());
        // The icon is fetched inside the palette loop, so each pass draws the icon as created
        // under the palette just set.
        const QIcon icon = logoIcon();
        for (const QColor panel : {QColor(Qt::white), QColor(0x20, 0x20, 0x20)}) {
            for (int size : kIconSizes) {
                for (qreal ratio : {1.0, 2.0}) {
                    SCOPED_TRACE(::testing::Message()
                                 << (dark ? "dark" : "light") << " palette on " << panel.name().toStdString()
                                 << ", " << size << " px at " << ratio << "x");
                    QImage drawn = icon.pixmap(QSize(size, size), ratio)
                                       .toImage()
                                       .convertToFormat(QImage::Format_ARGB32);
                    // The pixmap's pixel size is the logical size times the ratio. For example, 16
                    // at 2.0 must come back as 32×32.
                    ASSERT_EQ(drawn.size(), QSize(size, size) * ratio);
                    // Out-of-bounds coordinates count as not opaque. This makes opaque pixels on
                    // the image border part of the outline.
                    auto opaque = [&](int x, int y) {
                        return x >= 0 && y >= 0 && x < drawn.width() && y < drawn.height() &&
                               drawn.pixelColor(x, y).alpha() == 255;
                    };
                    int outline = 0;
                    int covered = 0;
                    int standingOut = 0;
                    double weakest = 100;
                    for (int y = 0; y < drawn.height(); ++y) {
                        for (int x = 0; x < drawn.width(); ++x) {
                            const QColor pixel = drawn.pixelColor(x, y);
                            // Pixels below half alpha are mostly panel and are not judged.
                            if (pixel.alpha() < 128) {
                                continue;
                            }
                            // What the panel shows: the pixel laid over its colour.
                            const double a = pixel.alphaF();
                            // This is source-over onto an opaque panel. For example, red at alpha
                            // 0.5 over white shows as (1, 0.5, 0.5).
                            const QColor shown =
                                QColor::fromRgbF(pixel.redF() * a + panel.redF() * (1 - a),
                                                 pixel.greenF() * a + panel.greenF() * (1 - a),
                                                 pixel.blueF() * a + panel.blueF() * (1 - a));
                            ++covered;
                            standingOut += contrast(shown, panel) >= 3.0 ? 1 : 0;
                            // An outline pixel is fully opaque and has at least one of its four
                            // neighbours not fully opaque.
                            if (opaque(x, y) && !(opaque(x - 1, y) && opaque(x + 1, y) && opaque(x, y - 1) &&
                                                  opaque(x, y + 1))) {
                                ++outline;
                                weakest = std::min(weakest, contrast(shown, panel));
                            }
                        }
                    }
                    // The outline must have more pixels than the image's side length, e.g. more
                    // than 32 at 16 px and 2x. This rules out an icon with almost no edge.
                    EXPECT_GT(outline, size * ratio);
                    EXPECT_GE(weakest, 3.0);
                    // Most of the icon, not just its edge: only the white ribbon (under a
                    // third of it) may melt into a white panel.
                    EXPECT_GT(standingOut, covered * 3 / 5);
                }
            }
        }
    }
    QApplication::setPalette(original);
}

}  // namespace
}  // namespace quorvane
