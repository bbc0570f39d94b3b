/*
 * Tests the two popover banners: the one that offers to connect and the one that offers a ready
 * update. Each test sets `readyVersion` before `showPopover()`, fetches the banner from its slot,
 * and drives it with real mouse clicks. It then checks three things: the strings recorded in
 * `events`, the model's dismissal state, and the values written to the defaults store. `settle()`
 * follows each interaction so queued model work and repaints finish before anything is read. The
 * last test uses a settings file on disk to show that dismissals survive a fresh model.
 */
#include <QAbstractButton>
#include <QSettings>

#include "App/Shell/QtPlatform.hpp"
#include "Popover/Views/ConnectGoogleDriveCellView.hpp"
#include "Popover/Views/UpdateReadyCellView.hpp"
#include "PopoverViewsTestSupport.hpp"

namespace quorvane::testing {
namespace {

// Each accessor returns the banner in its slot, or null once the model has taken the banner away,
// which the dismissal checks rely on.
class PopoverBannerTest : public PopoverViewsTest {
  protected:
    PopoverBanner* connectBanner() const { return slot<PopoverBanner>(PopoverSlot::connectBanner); }
    PopoverBanner* updateBanner() const { return slot<PopoverBanner>(PopoverSlot::updateBanner); }

    // A click inside the rounded rectangle, left of the text, off the close mark.
    void clickBody(PopoverBanner& banner) {
        QTest::mouseClick(&banner, Qt::LeftButton, Qt::NoModifier,
                          banner.bannerRect().topLeft() + QPoint(4, 4));
        // Settling lets the click's queued work reach the model before the test reads `events`.
        settle();
    }
    void clickClose(PopoverBanner& banner) {
        // The click goes to the close button's own widget, so its position inside the banner does
        // not matter here.
        QTest::mouseClick(banner.closeButton(), Qt::LeftButton);
        settle();
    }
};

TEST_F(PopoverBannerTest, TheConnectBannersBodyOpensTheWelcomePageAndClosesThroughTheModel) {
    showPopover();
    PopoverBanner* banner = connectBanner();
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(banner->text(), "Click here to sync bookmarks via Google Drive");
    EXPECT_EQ(banner->closeButton()->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(banner->closeButton()->toolTip(), "Dismiss until you connect");

    // The outer margin is not the banner.
    QTest::mouseClick(banner, Qt::LeftButton, Qt::NoModifier, QPoint(4, banner->height() / 2));
    // Both probes sit a few pixels in from the widget's edge. They pass only while the rounded
    // rectangle begins further in than that, which the body click at topLeft + (4, 4) also
    // assumes.
    QTest::mouseClick(banner, Qt::LeftButton, Qt::NoModifier, QPoint(banner->width() / 2, 3));
    settle();
    // Neither click reached an action, so nothing was recorded.
    EXPECT_TRUE(events.empty());

    clickBody(*banner);
    // The action runs first and the popover closes after it, in that order.
    EXPECT_EQ(events, (std::vector<std::string>{"open welcome", "close"}));
    // Opening the page does not dismiss it.
    EXPECT_EQ(connectBanner(), banner);
    // The dismissed flag is still false: only the close mark sets it, as the last test shows.
    EXPECT_FALSE(*model->connectCellDismissed);
}

TEST_F(PopoverBannerTest, TheUpdateBannerInstallsThenClosesAndItsCloseMarkHidesOnlyThatVersion) {
    // The version is read when the popover is built, so it must be set before `showPopover()` for
    // the update banner to appear.
    readyVersion = "2.1";
    showPopover();
    PopoverBanner* banner = updateBanner();
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(banner->text(), QString::fromUtf8("Update to 2.1 ready \u2014 click to install and relaunch"));
    EXPECT_EQ(banner->closeButton()->toolTip(), "Dismiss for this version");
    clickBody(*banner);
    EXPECT_EQ(events, (std::vector<std::string>{"install", "close"}));

    events.clear();
    clickClose(*banner);
    // The close mark neither installs nor closes the popover; it only records the dismissal.
    EXPECT_TRUE(events.empty());
    // The dismissal is stored as the dismissed version string, not as a flag, so a later version
    // can bring the banner back.
    EXPECT_EQ(defaults.stringForKey(PopoverViewModel::kUpdateBannerDismissedVersionKey), "2.1");
    EXPECT_EQ(updateBanner(), nullptr);

    readyVersion = "2.2";
    // Changing `readyVersion` alone is not noticed; the model has to be told to read it again.
    // Then "2.2" differs from the stored "2.1", so the banner returns.
    model->refreshUpdateReadyVersion();
    settle();
    ASSERT_NE(updateBanner(), nullptr);
    EXPECT_EQ(updateBanner()->text(),
              QString::fromUtf8("Update to 2.2 ready \u2014 click to install and relaunch"));
    // With no version, the message leaves out the "to <version>" part.
    EXPECT_EQ(UpdateReadyCellView::message(std::nullopt),
              QString::fromUtf8("Update ready \u2014 click to install and relaunch"));
}

TEST_F(PopoverBannerTest, ANewVersionWhileShownRewritesTheTextAndMarkupStaysText) {
    readyVersion = "2.1";
    showPopover();
    PopoverBanner* banner = updateBanner();
    ASSERT_NE(banner, nullptr);
    readyVersion = "<b>x</b>";
    model->refreshUpdateReadyVersion();
    settle();
    // The same widget is kept and rewritten in place rather than replaced.
    ASSERT_EQ(updateBanner(), banner);
    EXPECT_EQ(banner->text(),
              QString::fromUtf8("Update to <b>x</b> ready \u2014 click to install and relaunch"));
    // The displayed form still holds the literal tags, so the version is shown as plain text and
    // not as rich text.
    EXPECT_TRUE(banner->displayedText().startsWith("Update to <b>x</b> ready"));
}

TEST_F(PopoverBannerTest, ALongTextEndsInAnEllipsisWithTheCloseMarkInside) {
    // The version is long enough that the message cannot fit and must be elided.
    readyVersion = "2.1.0-nightly+build.2026-12-16.a-long-and-descriptive-release-channel-name";
    showPopover();
    PopoverBanner& banner = *updateBanner();
    EXPECT_TRUE(banner.displayedText().endsWith(QChar(0x2026)));
    EXPECT_TRUE(banner.displayedText().startsWith("Update to 2.1.0"));
    // The elided text fits between the horizontal paddings on both sides of the rectangle.
    EXPECT_LE(QFontMetrics(banner.font()).horizontalAdvance(banner.displayedText()),
              banner.bannerRect().width() - 2 * PopoverBanner::kPaddingHorizontal);
    // The close mark stays inside the rounded rectangle even when the text is elided.
    EXPECT_TRUE(banner.bannerRect().contains(banner.closeButton()->geometry()));
    EXPECT_TRUE(banner.closeButton()->isVisible());

    // A narrower popover cuts it shorter.
    const QString wide = banner.displayedText();
    // Resizing alone makes the banner elide the text again for its new width.
    banner.resize(banner.width() - 100, banner.height());
    EXPECT_LT(banner.displayedText().size(), wide.size());
    EXPECT_TRUE(banner.displayedText().endsWith(QChar(0x2026)));
    EXPECT_TRUE(banner.bannerRect().contains(banner.closeButton()->geometry()));
}

// Fill, border, symbol and close mark, light and dark, also after a switch
// of the palette while shown.
TEST_F(PopoverBannerTest, TheBannersAreDrawnInTheirColoursForEitherAppearance) {
    readyVersion = "2.1";
    showPopover();
    struct Look {
        bool dark;
        // connect: fill, border, symbol; update: fill, border, symbol
        QColor colours[6];
    };
    const Look looks[] = {
        {false,
         {QColor::fromRgbF(0.98F, 0.94F, 0.88F), QColor::fromRgbF(0.82F, 0.63F, 0.38F),
          QColor::fromRgbF(0.72F, 0.52F, 0.28F), QColor::fromRgbF(0.9F, 0.94F, 0.99F),
          QColor::fromRgbF(0.45F, 0.62F, 0.84F), QColor::fromRgbF(0.2F, 0.44F, 0.75F)}},
        {true,
         {QColor::fromRgbF(0.22F, 0.16F, 0.10F), QColor::fromRgbF(0.78F, 0.60F, 0.36F),
          QColor::fromRgbF(0.90F, 0.70F, 0.42F), QColor::fromRgbF(0.1F, 0.16F, 0.24F),
          QColor::fromRgbF(0.38F, 0.58F, 0.82F), QColor::fromRgbF(0.52F, 0.72F, 0.95F)}},
    };
    // The order light, dark, light checks the first drawing and also a switch back after dark.
    for (int which : {0, 1, 0}) {
        const Look& look = looks[which];
        SCOPED_TRACE(look.dark ? "dark" : "light");
        setDark(look.dark);
        settle();
        int index = 0;
        // Index 0 is the connect banner and 1 the update banner; each takes three consecutive
        // entries of `colours`.
        for (PopoverBanner* banner : {connectBanner(), updateBanner()}) {
            ASSERT_NE(banner, nullptr);
            const QColor fill = look.colours[index * 3];
            const QColor border = look.colours[index * 3 + 1];
            const QColor symbol = look.colours[index * 3 + 2];
            ++index;
            const QImage image = picture(*banner);
            const QRect box = banner->bannerRect();
            // Inside, between the text and the close mark; the edge; the margin.
            EXPECT_TRUE(near(image.pixelColor(box.right() - PopoverBanner::kPaddingHorizontal -
                                                  PopoverBanner::kCloseSize - 4,
                                              box.top() + 3),
                             fill));
            // The edges are anti-aliased, so the border is allowed a tolerance of 6.
            EXPECT_TRUE(near(image.pixelColor(box.center().x(), box.top()), border, 6));
            EXPECT_TRUE(near(image.pixelColor(box.center().x(), box.bottom()), border, 6));
            // Pixel (2, 2) lies in the outer margin, which shows the palette's window colour.
            EXPECT_TRUE(near(image.pixelColor(2, 2), banner->palette().color(QPalette::Window)));
            const QRect symbolBox(box.left() + PopoverBanner::kPaddingHorizontal, box.top(),
                                  PopoverBanner::kSymbolSize, box.height());
            // The symbol column starts one padding in from the left, is `kSymbolSize` wide and
            // spans the banner's height. More than 15 of its pixels must match the symbol colour.
            EXPECT_GT(countColor(image, symbolBox, symbol), 15);
            // The mark's strokes are a pixel wide: most of them are blended.
            EXPECT_GT(countColor(image, banner->closeButton()->geometry(), symbol, 40), 4);
            // The symbol colour of the other appearance must be absent even at tolerance 4. This
            // catches a banner still drawn with the palette it had before the switch.
            EXPECT_EQ(countColor(image, symbolBox, look.dark ? looks[0].colours[2] : looks[1].colours[2], 4),
                      0);
        }
    }
}

TEST_F(PopoverBannerTest, DismissalsOutliveARelaunchThroughTheStoredDefaults) {
    // The temporary directory stands in for the user's configuration directory for both the
    // environment variable and `QSettings`.
    TempDir config;
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    // Also where a QSettings made earlier in this process already looked.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QString::fromStdString(config.path().string()));
    // This store writes to a real settings file instead of the fixture's default defaults.
    QtUserDefaults stored;
    readyVersion = "2.1";
    auto given = viewDependencies();
    given.defaults = &stored;
    showPopover(std::move(given));

    // Closing the connect banner through its mark sets the model's flag and empties the slot.
    clickClose(*connectBanner());
    EXPECT_TRUE(*model->connectCellDismissed);
    EXPECT_EQ(connectBanner(), nullptr);
    clickClose(*updateBanner());
    EXPECT_EQ(updateBanner(), nullptr);
    // Neither close mark triggered an action or closed the popover.
    EXPECT_TRUE(events.empty());

    // The next launch reads the same settings file through a fresh store.
    view.reset();
    model.reset();
    queue.runPending();
    {
        QtUserDefaults flushed;  // the last store of the file writes it out
    }
    // The path is relative to the temporary configuration directory.
    const std::string file = config.read("app.quorvane/Quorvane.conf");
    EXPECT_NE(file.find("quorvane.connectCellDismissed=true"), std::string::npos) << file;
    EXPECT_NE(file.find("quorvane.updateBannerDismissedVersion=2.1"), std::string::npos) << file;
    // A new store reads the same file, as a later launch would.
    QtUserDefaults relaunched;
    auto again = viewDependencies();
    again.defaults = &relaunched;
    // The second model is made without a view; its state alone shows what was restored.
    auto second = PopoverViewModel::create(std::move(again));
    queue.runPending();
    EXPECT_TRUE(*second->connectCellDismissed);
    EXPECT_FALSE(second->showsConnectBanner());
    EXPECT_EQ(*second->updateBannerDismissedVersion, "2.1");
    EXPECT_FALSE(second->showsUpdateBanner());
    // A version other than the stored "2.1" makes the update banner show again.
    readyVersion = "2.2";
    second->refreshUpdateReadyVersion();
    EXPECT_TRUE(second->showsUpdateBanner());
    // The model is released and its queued work is run before the environment variable is removed.
    second.reset();
    queue.runPending();
    ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace quorvane::testing
