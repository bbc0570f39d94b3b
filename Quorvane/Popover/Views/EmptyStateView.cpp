/*
 * Fills the content area with a fixed vertical column chosen once from the scenario passed to the
 * constructor. The column holds a symbol or an indeterminate progress bar, then centred
 * word-wrapped labels, then a settings button for the no-access case. Two switches over the
 * scenario kind pick the symbol and the texts. applyTheme colours the symbol and labels, and it
 * runs again on every palette change. To show a different scenario, a new view has to be built.
 */
#include "Popover/Views/EmptyStateView.hpp"

#include <QEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "Popover/Views/SymbolView.hpp"

namespace quorvane {

namespace {

constexpr int kSpacing = 12;
constexpr int kTextPadding = 24;

}  // namespace

EmptyStateView::EmptyStateView(PopoverViewModel&, PopoverViewContext& context, EmptyStateScenario scenario,
                               QWidget* parent)
    : QWidget(parent), context_(context), scenario_(std::move(scenario)) {
    using Kind = EmptyStateScenario::Kind;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(kSpacing);
    // Equal stretches above the content and after the button centre the whole block vertically.
    layout->addStretch(1);

    switch (scenario_.kind) {
        case Kind::searchZero:
            symbol_ = "magnifyingglass";
            break;
        case Kind::noData:
            symbol_ = "bookmark";
            break;
        case Kind::permissionDenied:
            symbol_ = "lock.shield";
            break;
        case Kind::readFailed:
            symbol_ = "exclamationmark.triangle";
            break;
        case Kind::loading:
            break;
    }
    // Loading is the only kind without a symbol: symbol_ stays empty and symbolView_ stays null,
    // and the accessors report that.
    if (scenario_.kind == Kind::loading) {
        progress_ = new QProgressBar(this);
        // A range of 0 to 0 turns a Qt progress bar into an indeterminate busy indicator.
        progress_->setRange(0, 0);
        progress_->setTextVisible(false);
        progress_->setFixedSize(120, 8);
        progress_->setAccessibleName(tr("Loading…"));
        layout->addWidget(progress_, 0, Qt::AlignHCenter);
    } else {
        symbolView_ = new SymbolView(symbol_, kSymbolSize, this);
        layout->addWidget(symbolView_, 0, Qt::AlignHCenter);
    }

    texts_ = new QWidget(this);
    auto* textLayout = new QVBoxLayout(texts_);
    // The 24-px side insets narrow the labels, so long texts wrap before the view's edges.
    textLayout->setContentsMargins(kTextPadding, 0, kTextPadding, 0);
    textLayout->setSpacing(8);
    const QFont body = PopoverTheme::font(PopoverTheme::kBodySize);
    switch (scenario_.kind) {
        case Kind::searchZero:
            // The query goes in as typed, spaces and markup included.
            addLabel(tr("No matches for \"%1\".").arg(QString::fromStdString(scenario_.query)), body);
            break;
        case Kind::noData:
            addLabel(tr("No bookmarks yet. Add some in Safari and they'll appear here."), body);
            break;
        case Kind::permissionDenied:
            // title_ is set only in the no-access case; applyTheme tests each label against it to
            // pick the primary colour, leaving every other label secondary.
            title_ = addLabel(tr("Full Disk Access required"),
                              PopoverTheme::font(PopoverTheme::kHeadlineSize, true));
            addLabel(tr("Quorvane reads Safari's bookmarks file from your Library folder. This requires Full "
                        "Disk Access.\n\nAfter granting access, quit and reopen Quorvane."),
                     body);
            break;
        case Kind::readFailed:
            addLabel(tr("Couldn't read Safari's bookmarks."), body);
            break;
        case Kind::loading:
            addLabel(tr("Loading…"), body);
            break;
    }
    layout->addWidget(texts_);

    if (scenario_.kind == Kind::permissionDenied) {
        // Only the no-access case gets a button, and its click calls the context to open the Full
        // Disk Access settings.
        button_ = new QPushButton(tr("Open System Settings"), this);
        button_->setDefault(true);
        button_->setFocusPolicy(Qt::NoFocus);
        QObject::connect(button_, &QPushButton::clicked, this,
                         [this] { context_.openFullDiskAccessSettings(); });
        layout->addWidget(button_, 0, Qt::AlignHCenter);
    }
    layout->addStretch(1);
    applyTheme();
}

QLabel* EmptyStateView::addLabel(const QString& text, const QFont& font) {
    auto* label = new QLabel(texts_);
    // Plain-text format keeps a typed query such as "<b>" from being read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(font);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    label->setWordWrap(true);
    texts_->layout()->addWidget(label);
    // labels_ keeps creation order, which is the top-to-bottom order texts() returns.
    labels_.push_back(label);
    return label;
}

QWidget* EmptyStateView::symbolWidget() const {
    return symbolView_;
}

QStringList EmptyStateView::texts() const {
    QStringList result;
    for (const QLabel* label : labels_) {
        result.push_back(label->text());
    }
    return result;
}

void EmptyStateView::applyTheme() {
    const PopoverTheme theme = PopoverTheme::of(*this);
    if (symbolView_ != nullptr) {
        // The no-access symbol is drawn in orange; every other symbol is drawn in the secondary
        // colour.
        symbolView_->setColor(scenario_.kind == EmptyStateScenario::Kind::permissionDenied ? theme.orange
                                                                                           : theme.secondary);
    }
    for (QLabel* label : labels_) {
        QPalette palette = label->palette();
        // Colours are written into each label's own palette, so they do not follow a later palette
        // change by themselves, which is why changeEvent calls this again.
        palette.setColor(QPalette::WindowText, label == title_ ? theme.primary : theme.secondary);
        label->setPalette(palette);
    }
}

void EmptyStateView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) {
        applyTheme();
    }
}

}  // namespace quorvane
