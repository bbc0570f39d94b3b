#include "Popover/Views/TopBarView.hpp"

#include <QHBoxLayout>
#include <QLineEdit>

namespace quorvane {

TopBarView::TopBarView(PopoverViewModel& model, PopoverViewContext& context, QWidget* parent)
    : QWidget(parent), model_(model), context_(context) {
    // Until the real bar: a plain search field bound to the search target.
    auto* layout = new QHBoxLayout(this);
    auto* search = new QLineEdit(this);
    layout->addWidget(search);
    context_.bindFocus(search, FocusTarget::search());
    context_.attachKeyBindings(search);
    QObject::connect(search, &QLineEdit::textEdited, this,
                     [this](const QString& text) { model_.searchText = text.toStdString(); });
}

}  // namespace quorvane
