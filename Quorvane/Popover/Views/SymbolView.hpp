#pragma once

#include <QColor>
#include <QWidget>

#include <string>

namespace quorvane {

// A symbol of the painter in a fixed square, in a colour its view sets
// (and sets again when the palette changes).
class SymbolView final : public QWidget {
    Q_OBJECT
  public:
    SymbolView(std::string name, int size, QWidget* parent);

    void setColor(const QColor& color);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::string name_;
    QColor color_;
};

}  // namespace quorvane
