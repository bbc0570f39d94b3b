/*
 * Draws the application's named symbols. Each template symbol is built once as a single filled
 * path on the 24-unit grid, using helpers that stroke lines, cut rings and unite or subtract
 * shapes. The path is then cached by name and scaled into the caller's rectangle in one colour.
 * The logo instead paints its own gradient tile and white ribbon. templateSymbols is the one table
 * of names, with "LogoIcon" handled apart, so hasSymbol, symbolNames and paintSymbol agree on
 * which names exist. Unknown names and empty rectangles paint nothing.
 */
#include "Popover/Views/SymbolPainter.hpp"

#include <QLinearGradient>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QTransform>

#include <cmath>
#include <map>
#include <numbers>

namespace quorvane {
namespace {

// Every symbol is drawn on a 24 by 24 grid and scaled into the caller's
// rectangle; template symbols are one path, so a translucent colour covers
// overlapping strokes once.
constexpr qreal kGrid = 24.0;

// Qt's path operations flatten curves in steps of about half a unit, which
// on the 24-unit grid would show as facets on a large symbol; they run on a
// copy a hundred times larger instead.
enum class Operation { unite, subtract, intersect };

// The operands are scaled up by 10, combined, then simplified to merge overlapping edges and
// scaled back by 1/10. This makes the flattening steps a tenth as large on the grid.
QPainterPath combine(const QPainterPath& a, const QPainterPath& b, Operation operation) {
    constexpr qreal kFine = 10.0;
    const QTransform up = QTransform::fromScale(kFine, kFine);
    const QPainterPath first = up.map(a);
    const QPainterPath second = up.map(b);
    QPainterPath result;
    switch (operation) {
        case Operation::unite:
            result = first.united(second);
            break;
        case Operation::subtract:
            result = first.subtracted(second);
            break;
        case Operation::intersect:
            result = first.intersected(second);
            break;
    }
    return QTransform::fromScale(1 / kFine, 1 / kFine).map(result.simplified());
}

QPainterPath minus(const QPainterPath& a, const QPainterPath& b) {
    return combine(a, b, Operation::subtract);
}

// Turns a centre line into a filled outline `width` wide, with round caps and joins. This lets
// strokes be united with filled shapes into one path.
QPainterPath stroke(const QPainterPath& centreLine, qreal width) {
    QPainterPathStroker stroker;
    stroker.setWidth(width);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    return stroker.createStroke(centreLine);
}

QPainterPath line(QPointF from, QPointF to, qreal width) {
    QPainterPath path(from);
    path.lineTo(to);
    return stroke(path, width);
}

// The first point starts the path and each later point extends it. An empty list strokes an empty
// path.
QPainterPath polyline(std::initializer_list<QPointF> points, qreal width) {
    QPainterPath path;
    bool first = true;
    for (QPointF point : points) {
        if (first) {
            path.moveTo(point);
            first = false;
        } else {
            path.lineTo(point);
        }
    }
    return stroke(path, width);
}

// A band of `width` centred on `radius`. For example, radius 6.2 and width 2.3 give an outer
// circle of 7.35 and a hole of 5.05.
QPainterPath ring(QPointF centre, qreal radius, qreal width) {
    QPainterPath path;
    path.addEllipse(centre, radius + width / 2, radius + width / 2);
    QPainterPath hole;
    hole.addEllipse(centre, radius - width / 2, radius - width / 2);
    return minus(path, hole);
}

QPainterPath disc(QPointF centre, qreal radius) {
    QPainterPath path;
    path.addEllipse(centre, radius, radius);
    return path;
}

QPainterPath roundedRect(const QRectF& rect, qreal radius) {
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

// Folds the parts left to right into an initially empty path, with one combine per part.
QPainterPath unite(std::initializer_list<QPainterPath> parts) {
    QPainterPath result;
    for (const QPainterPath& part : parts) {
        result = combine(result, part, Operation::unite);
    }
    return result;
}

// An exclamation mark standing at `top` down to its dot at `dotY`.
QPainterPath exclamation(qreal x, qreal top, qreal bottom, qreal dotY, qreal width) {
    // The dot's radius is 0.62 times the width. A width of 2.1 gives a dot of radius 1.302, wider
    // than the stroke's half width of 1.05.
    return unite({line({x, top}, {x, bottom}, width), disc({x, dotY}, width * 0.62)});
}

QPainterPath magnifyingGlass() {
    return unite({ring({10, 10}, 6.2, 2.3), line({14.8, 14.8}, {20.5, 20.5}, 2.7)});
}

QPainterPath exclamationCircle() {
    return unite({ring({12, 12}, 9.2, 2.0), exclamation(12, 6.8, 13.2, 16.9, 2.1)});
}

QPainterPath xmark() {
    return unite({line({6, 6}, {18, 18}, 2.4), line({18, 6}, {6, 18}, 2.4)});
}

QPainterPath houseFill() {
    QPainterPath roof;
    // The outline runs from the ridge at (12, 2.8) out to eaves at 1.8 and 22.2, then down the
    // walls to a floor with rounded corners at 21.2.
    roof.moveTo(12, 2.8);
    roof.lineTo(22.2, 12.2);
    roof.lineTo(19.2, 12.2);
    roof.lineTo(19.2, 20.2);
    roof.quadTo(19.2, 21.2, 18.2, 21.2);
    roof.lineTo(5.8, 21.2);
    roof.quadTo(4.8, 21.2, 4.8, 20.2);
    roof.lineTo(4.8, 12.2);
    roof.lineTo(1.8, 12.2);
    roof.closeSubpath();
    // Round the ridge and the eaves a little.
    QPainterPath house = unite({roof, stroke(roof, 1.0)});
    // The door runs from 14.2 down to 21.7, which is the floor at 21.2 plus half of the 1-unit
    // stroke. So the door opens through the house's lower edge.
    return minus(house, roundedRect(QRectF(10, 14.2, 4, 7.5), 0.8));
}

// Both arms span 4.8 to 19.2. The tip is at x 8 when pointing left and at x 16 when pointing
// right.
QPainterPath chevron(bool left) {
    return left ? polyline({{15, 4.8}, {8, 12}, {15, 19.2}}, 2.5)
                : polyline({{9, 4.8}, {16, 12}, {9, 19.2}}, 2.5);
}

// A toothed wheel with a hole in the middle.
QPainterPath gear(int teeth, qreal bodyRadius, qreal toothLength, qreal toothWidth, qreal holeRadius) {
    QPainterPath wheel = disc({12, 12}, bodyRadius);
    for (int tooth = 0; tooth < teeth; ++tooth) {
        // Each tooth is a bar that starts `toothLength` above the body and reaches 2 units into
        // it, so the union leaves no seam at the rim.
        QPainterPath shape = roundedRect(
            QRectF(12 - toothWidth / 2, 12 - bodyRadius - toothLength, toothWidth, toothLength + 2), 1.0);
        QTransform turn;
        turn.translate(12, 12);
        // Teeth are spaced 360/teeth degrees apart about the grid centre. SettingsIcon's 6 teeth
        // sit every 60°, and gearshape's 8 teeth every 45°.
        turn.rotate(360.0 * tooth / teeth);
        turn.translate(-12, -12);
        wheel = combine(wheel, turn.map(shape), Operation::unite);
    }
    return minus(wheel, disc({12, 12}, holeRadius));
}

QPainterPath globe() {
    QPainterPath meridian;
    meridian.addEllipse(QPointF(12, 12), 4.2, 9.2);
    QPainterPath lines = unite({ring({12, 12}, 9.2, 1.7), stroke(meridian, 1.5),
                                line({12, 2.8}, {12, 21.2}, 1.5), line({2.8, 12}, {21.2, 12}, 1.5),
                                line({4.5, 7.5}, {19.5, 7.5}, 1.4), line({4.5, 16.5}, {19.5, 16.5}, 1.4)});
    // The disc's radius of 10.05 is the ring's outer edge (9.2 + 1.7/2), so nothing of the grid
    // lines extends past the rim.
    return combine(lines, disc({12, 12}, 10.05), Operation::intersect);
}

// A rectangle whose bottom edge is a V meeting at `notch` in the middle. With `notch` between top
// and bottom, the V points into the ribbon.
QPainterPath ribbon(qreal left, qreal top, qreal right, qreal bottom, qreal notch) {
    QPainterPath path;
    path.moveTo(left, top);
    path.lineTo(right, top);
    path.lineTo(right, bottom);
    path.lineTo((left + right) / 2, notch);
    path.lineTo(left, bottom);
    path.closeSubpath();
    return path;
}

QPainterPath bookmark() {
    // Only the outline is stroked, so this bookmark is hollow, unlike the filled ribbon in the
    // logo.
    return stroke(ribbon(6.5, 3.2, 17.5, 20.8, 16.0), 2.0);
}

QPainterPath shield() {
    // Four cubic curves join the top point at (12, 1.8), the shoulders at y 4.6 and the lower
    // point at (12, 22.4).
    QPainterPath path;
    path.moveTo(12, 1.8);
    path.cubicTo(15, 3.6, 17.8, 4.4, 20.6, 4.6);
    path.cubicTo(20.8, 13.5, 18, 19, 12, 22.4);
    path.cubicTo(6, 19, 3.2, 13.5, 3.4, 4.6);
    path.cubicTo(6.2, 4.4, 9, 3.6, 12, 1.8);
    path.closeSubpath();
    return path;
}

QPainterPath lockShield() {
    QPainterPath shackle;
    shackle.moveTo(9.6, 11.5);
    shackle.lineTo(9.6, 9.6);
    // Starting at 180° and sweeping −180° arches the shackle over the top, from the left leg at
    // (9.6, 9.6) to (14.4, 9.6). The legs end at 11.5, inside the body, whose top is at 11.
    shackle.arcTo(QRectF(9.6, 7.2, 4.8, 4.8), 180, -180);
    shackle.lineTo(14.4, 11.5);
    QPainterPath lock = unite({roundedRect(QRectF(8.2, 11, 7.6, 6.2), 1.0), stroke(shackle, 1.5)});
    // Subtracting the lock leaves it as a hole in the filled shield, so it shows whatever lies
    // behind.
    return minus(shield(), lock);
}

QPainterPath exclamationTriangle() {
    QPainterPath triangle;
    triangle.moveTo(12, 3.4);
    triangle.lineTo(21.4, 19.8);
    triangle.lineTo(2.6, 19.8);
    triangle.closeSubpath();
    // The triangle is only stroked, so the exclamation mark stands in its open middle.
    return unite({stroke(triangle, 2.0), exclamation(12, 9.2, 14.4, 17.1, 2.0)});
}

QPainterPath arrowDownCircle() {
    return unite({ring({12, 12}, 9.2, 2.0), line({12, 6.8}, {12, 16.4}, 2.1),
                  polyline({{8.2, 12.9}, {12, 16.7}, {15.8, 12.9}}, 2.1)});
}

QPainterPath settingsIcon() {
    return gear(6, 6.6, 3.4, 4.2, 3.0);
}

// A five-pointed star, its points on a circle of `outer`.
QPainterPath starShape(qreal outer, qreal inner) {
    QPainterPath path;
    const QPointF centre(12, 12.9);
    // The ten vertices alternate between the outer and inner radius, 36° apart. The first starts
    // straight up because screen y grows downward. For outer 9.6 the first vertex is at (12, 3.3).
    for (int point = 0; point < 10; ++point) {
        const qreal radius = point % 2 == 0 ? outer : inner;
        const qreal angle = -std::numbers::pi / 2 + point * std::numbers::pi / 5;
        const QPointF at(centre.x() + radius * std::cos(angle), centre.y() + radius * std::sin(angle));
        if (point == 0) {
            path.moveTo(at);
        } else {
            path.lineTo(at);
        }
    }
    path.closeSubpath();
    return path;
}

QPainterPath star() {
    const QPainterPath shape = starShape(9.6, 4.1);
    // Adding a 1.6 stroke to the fill rounds the points and grows the star by 0.8 all round.
    // StarIconOutline keeps only a stroke.
    return unite({shape, stroke(shape, 1.6)});
}

QPainterPath starOutline() {
    return stroke(starShape(9.6, 4.1), 1.7);
}

QPainterPath cloud(QPointF origin, qreal scale) {
    QPainterPath shape = unite({disc({8, 13}, 4.2), disc({12.6, 10.6}, 5.4), disc({17, 13.6}, 3.6),
                                roundedRect(QRectF(6, 13, 12, 4.2), 2.0)});
    QTransform place;
    // Translating, then scaling, maps each grid point p to origin + scale·p. With cloudBadge's
    // values, the middle disc's centre (12.6, 10.6) lands at (12.89, 10.39).
    place.translate(origin.x(), origin.y());
    place.scale(scale, scale);
    return place.map(shape);
}

QPainterPath cloudBadge() {
    return cloud({-1.6, -1.8}, 1.15);
}

QPainterPath folderShape() {
    QPainterPath path;
    path.moveTo(2.5, 6.5);
    path.quadTo(2.5, 4.5, 4.5, 4.5);
    path.lineTo(9.2, 4.5);
    path.lineTo(11.2, 6.6);
    path.lineTo(19.5, 6.6);
    path.quadTo(21.5, 6.6, 21.5, 8.6);
    path.lineTo(21.5, 17.5);
    path.quadTo(21.5, 19.5, 19.5, 19.5);
    path.lineTo(4.5, 19.5);
    path.quadTo(2.5, 19.5, 2.5, 17.5);
    path.closeSubpath();
    return path;
}

// The folder's front drawn off its tab by a thin gap, so it reads as a
// folder even as a one-colour template.
QPainterPath folderIcon() {
    // The strip runs from x 2 to 22, wider than the folder's 2.5 to 21.5, so it cuts fully across
    // and parts the front from the tab.
    return minus(folderShape(), roundedRect(QRectF(2.0, 8.6, 20.0, 1.1), 0.3));
}

QPainterPath cloudFolderIcon() {
    // The cloud at 0.58 scale is cut out of the folder as a hole.
    return minus(folderIcon(), cloud({5.2, 6.6}, 0.58));
}

using PathMaker = QPainterPath (*)();

const std::map<std::string_view, PathMaker>& templateSymbols() {
    // Captureless lambdas convert to PathMaker pointers. The keys view string literals, so they
    // stay valid for the whole program.
    static const std::map<std::string_view, PathMaker> symbols{
        {"magnifyingglass", &magnifyingGlass},
        {"exclamationmark.circle", &exclamationCircle},
        {"xmark", &xmark},
        {"house.fill", &houseFill},
        {"chevron.left", [] { return chevron(true); }},
        {"chevron.right", [] { return chevron(false); }},
        {"gearshape", [] { return gear(8, 7.2, 2.8, 3.2, 3.1); }},
        {"globe", &globe},
        {"bookmark", &bookmark},
        {"lock.shield", &lockShield},
        {"exclamationmark.triangle", &exclamationTriangle},
        {"arrow.down.circle", &arrowDownCircle},
        {"SettingsIcon", &settingsIcon},
        {"CloudBadgeIcon", &cloudBadge},
        {"CloudFolderIcon", &cloudFolderIcon},
        {"FolderIcon", &folderIcon},
        {"StarIcon", &star},
        {"StarIconOutline", &starOutline},
    };
    return symbols;
}

// Built once per name: the symbols are painted on every row (on the GUI
// thread, as all painting on screen is).
const QPainterPath* templatePath(std::string_view name) {
    // The cache is keyed by the table's own literal key rather than by the caller's view, which
    // need not outlive the call.
    static std::map<std::string_view, QPainterPath> built;
    auto known = templateSymbols().find(name);
    if (known == templateSymbols().end()) {
        return nullptr;
    }
    auto found = built.find(known->first);
    if (found == built.end()) {
        // A path is built on the first request for its name and reused after that.
        found = built.emplace(known->first, known->second()).first;
    }
    return &found->second;
}

// Scales by the shorter side over 24 and centres the grid. A 40 by 20 rectangle at the origin
// gives a scale of 20/24 and a shift of (10, 0).
QTransform gridToRect(const QRectF& rect) {
    const qreal scale = std::min(rect.width(), rect.height()) / kGrid;
    QTransform transform;
    transform.translate(rect.center().x() - kGrid * scale / 2, rect.center().y() - kGrid * scale / 2);
    transform.scale(scale, scale);
    return transform;
}

// The application's logo keeps its own colours: a blue tile with a white
// bookmark ribbon. It is also the tray icon, on panels of any colour, so
// every shade of the blue keeps a contrast of at least 3:1 both to white and
// to near-black (#202020).
void paintLogo(QPainter& painter, const QRectF& rect) {
    const QTransform transform = gridToRect(rect);
    // Mapping the gradient's ends through the same transform makes it run down the tile for any
    // rectangle. The caller's colour plays no part in the logo.
    QLinearGradient fill(transform.map(QPointF(12, 1)), transform.map(QPointF(12, 23)));
    fill.setColorAt(0, QColor(0x3D, 0x8B, 0xF2));
    fill.setColorAt(1, QColor(0x2F, 0x74, 0xEE));
    painter.fillPath(transform.map(roundedRect(QRectF(1, 1, 22, 22), 5.5)), fill);
    painter.fillPath(transform.map(ribbon(7.5, 5, 16.5, 19, 14.6)), Qt::white);
}

}  // namespace

bool hasSymbol(std::string_view name) {
    return name == "LogoIcon" || templateSymbols().contains(name);
}

// "LogoIcon" comes first, followed by the table's names in the map's sorted key order.
std::vector<std::string_view> symbolNames() {
    std::vector<std::string_view> names{"LogoIcon"};
    for (const auto& [name, make] : templateSymbols()) {
        names.push_back(name);
    }
    return names;
}

void paintSymbol(QPainter& painter, const QRectF& rect, std::string_view name, const QColor& color) {
    // An empty rectangle returns before anything is saved. An unknown name still saves and
    // restores, but fills nothing.
    if (rect.isEmpty()) {
        return;
    }
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    if (name == "LogoIcon") {
        paintLogo(painter, rect);
    } else if (const QPainterPath* path = templatePath(name)) {
        painter.fillPath(gridToRect(rect).map(*path), color);
    }
    painter.restore();
}

QPixmap symbolPixmap(std::string_view name, QSize size, const QColor& color, qreal devicePixelRatio) {
    // The pixmap has `size` times the ratio in device pixels, and painting happens in logical
    // units. For example, 16 by 16 at ratio 2 gives 32 by 32 pixels.
    QPixmap pixmap(size * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    // Filling with transparent first means the pixmap's starting contents cannot show around the
    // symbol.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    paintSymbol(painter, QRectF(QPointF(0, 0), QSizeF(size)), name, color);
    return pixmap;
}

}  // namespace quorvane
