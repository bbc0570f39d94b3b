/*
 * Decides whether a key press in the popover should leave the focus where it is rather than move
 * it to the search field. Modifier chords, presses while searching, non-text keys and empty text
 * skip at once. Any other text is split into graphemes, and each one must pass `typesText`.
 */
#include "Popover/Views/KeyRedirectPolicy.hpp"

#include <QTextBoundaryFinder>

namespace quorvane {
namespace {

// Each user-perceived character is judged by its first code point. Control
// characters fail even where they count as white space ("\r", "\t").
bool typesText(char32_t codePoint) {
    if (QChar::category(codePoint) == QChar::Other_Control) {
        return false;
    }
    return QChar::isLetter(codePoint) || QChar::isNumber(codePoint) || QChar::isPunct(codePoint) ||
           QChar::isSymbol(codePoint) || QChar::isSpace(codePoint);
}

}  // namespace

bool KeyRedirectPolicy::isNonTextKey(int key) {
    switch (key) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
        case Qt::Key_Backspace:
        case Qt::Key_Delete:
        case Qt::Key_Escape:
        case Qt::Key_Home:
        case Qt::Key_End:
        case Qt::Key_PageUp:
        case Qt::Key_PageDown:
        case Qt::Key_Left:
        case Qt::Key_Right:
        case Qt::Key_Up:
        case Qt::Key_Down:
            return true;
        default:
            // F1 to F12 are consecutive `Qt::Key` values, so one range check covers all twelve.
            return key >= Qt::Key_F1 && key <= Qt::Key_F12;
    }
}

bool KeyRedirectPolicy::shouldSkipRedirect(bool inSearch, Qt::KeyboardModifiers modifiers, int key,
                                           const QString& text) {
    if (modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) {
        return true;
    }
    if (inSearch || isNonTextKey(key) || text.isEmpty()) {
        return true;
    }
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype end = graphemes.toNextBoundary();
        // `toNextBoundary` gives -1 once no boundary is left, so the end is clamped to the text's
        // size. This way `start` always advances and the loop ends.
        if (end <= start) {
            end = text.size();
        }
        char32_t codePoint = text.at(start).unicode();
        // A grapheme that opens with a surrogate pair, such as an emoji above U+FFFF, is judged by
        // the combined code point. A lone high surrogate is judged as itself.
        if (text.at(start).isHighSurrogate() && start + 1 < end && text.at(start + 1).isLowSurrogate()) {
            codePoint = QChar::surrogateToUcs4(text.at(start), text.at(start + 1));
        }
        if (!typesText(codePoint)) {
            return true;
        }
        start = end;
    }
    return false;
}

}  // namespace quorvane
