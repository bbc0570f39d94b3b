/*
 * Builds the popover's top row from three parts: a logo button that sends the model home, a search
 * box, and an options gear. SearchFieldGroup paints the rounded box behind a glass symbol and a
 * borderless QLineEdit. OptionsGearButton paints the settings image with an optional focus ring.
 * Data flows both ways. User edits go into model_.searchText, and changes to searchText or focus
 * arm apply_, which runs applyModel to push the text and the ring state back into the widgets.
 * Both custom widgets read their PopoverTheme again on every PaletteChange, so their colours
 * follow light and dark palettes.
 */
#include "Popover/Views/TopBarView.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QToolButton>

#include "Popover/Views/SymbolPainter.hpp"
#include "Popover/Views/SymbolView.hpp"

namespace quorvane {
namespace {

constexpr int kHorizontalPadding = 22;
constexpr int kVerticalPadding = 8;
constexpr int kSpacing = 8;
constexpr int kSpacer = 16;
constexpr int kLogoSize = 22;
constexpr int kGlassSize = 13;  // the symbol in the system font of 12

// Sharp on screens of ratio 1 and 2 and scaled in between.
QIcon symbolIcon(std::string_view name, int size, const QColor& color) {
    QIcon icon;
    // For a 22 px icon this adds pixmaps of 22 and 44 device pixels, and QIcon chooses between
    // them by the screen's ratio.
    for (qreal ratio : {1.0, 2.0}) {
        icon.addPixmap(symbolPixmap(name, QSize(size, size), color, ratio));
    }
    return icon;
}

}  // namespace

OptionsGearButton::OptionsGearButton(QWidget* parent)
    : QAbstractButton(parent), theme_(PopoverTheme::of(*this)) {
    setFixedSize(kFrame, kFrame);
    // Strong focus lets Tab and clicks focus the gear, so the context's key bindings and this
    // keyPressEvent can reach it.
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setToolTip(tr("Open Quorvane options"));
    setAccessibleName(tr("Open Quorvane options"));
}

void OptionsGearButton::setRingShown(bool shown) {
    if (shown != ringShown_) {
        ringShown_ = shown;
        update();
    }
}

void OptionsGearButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF image(QPointF(0, 0), QSizeF(kImage, kImage));
    // The 18 px image is centred in the 22 px frame. Its centre (9,9) moves to (11,11), which
    // places it at (2,2,18,18) and leaves a 2 px margin on every side.
    paintSymbol(painter, image.translated(QRectF(rect()).center() - image.center()), "SettingsIcon",
                theme_.primary);
    if (ringShown_) {
        painter.setPen(QPen(theme_.accent, 2));
        painter.setBrush(Qt::NoBrush);
        // The 2 px pen is centred on a rect inset by 1 from the 22 px frame, so it covers pixels 0
        // to 2 and 20 to 22. That is exactly the margin around the image, so the ring never
        // overlaps the gear.
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 5, 5);
    }
}

void OptionsGearButton::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Return and Enter are consumed here and never reach the base class. Auto-repeat is not
        // filtered, so holding the key emits returnPressed on every repeat.
        event->accept();
        Q_EMIT returnPressed();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void OptionsGearButton::changeEvent(QEvent* event) {
    // The base handler runs first. The theme is then read from the palette that has just been
    // applied.
    QAbstractButton::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) {
        theme_ = PopoverTheme::of(*this);
        update();
    }
}

SearchFieldGroup::SearchFieldGroup(QWidget* parent)
    : QWidget(parent), theme_(PopoverTheme::of(*this)), glass_(nullptr), field_(new QLineEdit(this)) {
    // The height is the 24 px box plus the 2 px top padding. The layout's top margin is also
    // kTopPadding, so the glass and the field are centred in the box, below the padding.
    setFixedHeight(kHeight + kTopPadding);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, kTopPadding, 8, 0);
    layout->setSpacing(6);
    glass_ = new SymbolView("magnifyingglass", kGlassSize, this);
    layout->addWidget(glass_, 0, Qt::AlignVCenter);
    field_->setFrame(false);
    field_->setPlaceholderText(tr("Search"));
    field_->setFont(PopoverTheme::font(PopoverTheme::kBodySize));
    field_->setAttribute(Qt::WA_MacShowFocusRect, false);
    layout->addWidget(field_, 1, Qt::AlignVCenter);
    applyTheme();
}

void SearchFieldGroup::applyTheme() {
    theme_ = PopoverTheme::of(*this);
    // setColor repaints the glass only when the secondary colour has actually changed.
    glass_->setColor(theme_.secondary);
    // The box paints the text background; the field itself stays clear.
    QPalette palette = field_->palette();
    palette.setColor(QPalette::Base, Qt::transparent);
    field_->setPalette(palette);
    update();
}

void SearchFieldGroup::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts the 1 px antialiased border on pixel centres. The box starts below
    // kTopPadding, and the radius of 12, half of kHeight, rounds its ends.
    const QRectF box = QRectF(rect()).adjusted(0.5, kTopPadding + 0.5, -0.5, -0.5);
    const qreal radius = kHeight / 2.0;
    QPainterPath shape;
    shape.addRoundedRect(box, radius, radius);
    painter.fillPath(shape, theme_.textBackground);
    // The border is the secondary colour at 30% opacity.
    painter.setPen(QPen(PopoverTheme::withOpacity(theme_.secondary, 0.3), 1));
    painter.drawPath(shape);
}

void SearchFieldGroup::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) {
        applyTheme();
    }
}

TopBarView::TopBarView(PopoverViewModel& model, PopoverViewContext& context, QWidget* parent)
    : QWidget(parent),
      model_(model),
      context_(context),
      logo_(new QToolButton(this)),
      search_(new SearchFieldGroup(this)),
      gear_(new OptionsGearButton(this)),
      apply_(this, [this] { applyModel(); }) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(kHorizontalPadding, kVerticalPadding, kHorizontalPadding, kVerticalPadding);
    layout->setSpacing(kSpacing);

    // The colour is left empty because the logo keeps its own colours and ignores it.
    logo_->setIcon(symbolIcon("LogoIcon", kLogoSize, {}));
    logo_->setIconSize(QSize(kLogoSize, kLogoSize));
    logo_->setFixedSize(kLogoSize, kLogoSize);
    logo_->setAutoRaise(true);
    // The style sheet strips the tool button's border, padding and background, so only the icon
    // shows.
    logo_->setStyleSheet(
        QStringLiteral("QToolButton { border: none; padding: 0; background: transparent; }"));
    logo_->setFocusPolicy(Qt::NoFocus);
    logo_->setCursor(Qt::PointingHandCursor);
    logo_->setToolTip(tr("Back to Home"));
    logo_->setAccessibleName(tr("Back to Home"));
    QObject::connect(logo_, &QToolButton::clicked, this, [this] { model_.goHome(); });

    // A spacer has the row's spacing on both sides, which Qt's box layout
    // gives it on one side only.
    layout->addWidget(logo_, 0, Qt::AlignVCenter);
    layout->addSpacing(kSpacer + kSpacing);
    // A stretch of 1 gives the search box all the width the logo and gear leave over.
    layout->addWidget(search_, 1, Qt::AlignVCenter);
    layout->addSpacing(kSpacer + kSpacing);
    layout->addWidget(gear_, 0, Qt::AlignVCenter);

    QLineEdit* field = search_->field();
    // The field starts from the model's current text.
    field->setText(QString::fromStdString(*model_.searchText));
    context_.bindFocus(field, FocusTarget::search());
    context_.attachKeyBindings(field);
    // textEdited fires only for user edits, not for setText. applyModel's own writes to the field
    // therefore never flow back into the model.
    QObject::connect(field, &QLineEdit::textEdited, this,
                     [this](const QString& text) { model_.searchText = text.toStdString(); });

    // The gear is bound to the model's gear focus target, so the model's focus can move to it and
    // its ring can follow.
    context_.bindFocus(gear_, FocusTarget::gear());
    // Tab and the arrows on the focused gear go to the model, not to Qt's
    // focus chain; Return there is the gear's own.
    context_.attachKeyBindings(gear_);
    QObject::connect(gear_, &QAbstractButton::clicked, this, &TopBarView::openExtensionOptions);
    // A click and Return both run the same action.
    QObject::connect(gear_, &OptionsGearButton::returnPressed, this, &TopBarView::openExtensionOptions);
    // The ring starts from the current focus. Later focus changes arrive through the subscription
    // below.
    gear_->setRingShown(model_.focus->is(FocusRegion::Case::gear));

    // Both watches only arm apply_. The Subscription handles are kept in watches_ alongside the
    // view.
    watches_.push_back(model_.searchText.subscribe([this](const auto&) { apply_.arm(); }));
    watches_.push_back(model_.focus.subscribe([this](const auto&) { apply_.arm(); }));
}

void TopBarView::applyModel() {
    const QString text = QString::fromStdString(*model_.searchText);
    QLineEdit* field = search_->field();
    // Setting the same text would move the caret to the end under the user.
    if (field->text() != text) {
        field->setText(text);
    }
    // The ring follows the model's focus, not Qt's keyboard focus.
    gear_->setRingShown(model_.focus->is(FocusRegion::Case::gear));
}

void TopBarView::openExtensionOptions() {
    ExtensionOptionsOpening* options = model_.extensionOptions();
    // When the model offers no options flow, the gear does nothing.
    if (options == nullptr) {
        return;
    }
    // The callback may run after this view has been deleted. QPointer becomes null on deletion, so
    // the check keeps the popover from being closed through a destroyed view.
    options->open("", [self = QPointer<TopBarView>(this)] {
        if (self != nullptr) {
            self->context_.closePopover();
        }
    });
}

}  // namespace quorvane
