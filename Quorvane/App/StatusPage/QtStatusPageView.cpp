/*
 * Shows the status page in a text browser that has no script engine. load accepts a page only
 * inside the canonical readable directory and keeps its source; loadResource confines every later
 * read to that directory. evaluate accepts only the exact updateStatus text, re-renders the stored
 * source with the four flags and restores the focused link. Clicked links with the controller
 * scheme go to the registered handler as JSON strings.
 */
#include "App/StatusPage/QtStatusPageView.hpp"

#include <QFile>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTimer>

#include "App/StatusPage/ViewController.hpp"

namespace quorvane {

namespace {

// The order matches capture groups 1 to 4 of the updateStatus pattern.
constexpr const char* kFlags[] = {"locationOk", "extensionEnabled", "permissionGranted", "loginItemEnabled"};

// canonical resolves links and dot segments and fails for a missing file, which then counts as
// outside. Whole components are compared, not characters, so /a/b does not contain /a/bc/x.
// `directory` must already be canonical.
bool isInside(const std::filesystem::path& file, const std::filesystem::path& directory) {
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::canonical(file, error);
    if (error || directory.empty()) {
        return false;
    }
    auto [end, _] = std::mismatch(directory.begin(), directory.end(), resolved.begin(), resolved.end());
    return end == directory.end();
}

// Selects the link to `href` in the browser's document, as keyboard focus does.
void selectAnchor(QTextBrowser& browser, const QString& href) {
    // Selects the first anchor fragment with that href; if there is none, the cursor is left
    // unchanged.
    for (QTextBlock block = browser.document()->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            QTextFragment fragment = it.fragment();
            if (fragment.charFormat().isAnchor() && fragment.charFormat().anchorHref() == href) {
                QTextCursor cursor(browser.document());
                cursor.setPosition(fragment.position());
                cursor.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
                browser.setTextCursor(cursor);
                return;
            }
        }
    }
}

}  // namespace

QtStatusPageView::QtStatusPageView(QWidget* parent) : QTextBrowser(parent) {
    // Links are never followed, so a click reaches only onAnchor.
    setOpenLinks(false);
    setOpenExternalLinks(false);
    connect(this, &QTextBrowser::anchorClicked, this, &QtStatusPageView::onAnchor);
}

void QtStatusPageView::load(const std::filesystem::path& page,
                            const std::filesystem::path& readableDirectory) {
    std::error_code error;
    readableDirectory_ = std::filesystem::canonical(readableDirectory, error);
    // On failure the directory is cleared, so loadResource refuses everything, and no page or
    // navigation callback follows.
    if (error || !isInside(page, readableDirectory_)) {
        readableDirectory_.clear();
        return;
    }
    QFile file(QString::fromStdString(page.string()));
    if (!file.open(QIODevice::ReadOnly)) {
        return;
    }
    source_ = QString::fromUtf8(file.readAll());
    // The trailing slash makes the directory the base, so relative references in the page resolve
    // inside it.
    document()->setMetaInformation(
        QTextDocument::DocumentUrl,
        QUrl::fromLocalFile(QString::fromStdString(readableDirectory_.string()) + "/").toString());
    setHtml(source_);
    // The navigation ends once the page is laid out, on a later turn of the loop.
    QTimer::singleShot(0, this, [this] {
        if (navigationObserver_) {
            navigationObserver_();
        }
    });
}

QVariant QtStatusPageView::loadResource(int type, const QUrl& name) {
    // Relative names resolve against the readable directory. Absolute ones are kept and then
    // checked, so a non-file URL or a path outside the directory is refused.
    QUrl url =
        name.isRelative()
            ? QUrl::fromLocalFile(QString::fromStdString(readableDirectory_.string()) + "/").resolved(name)
            : name;
    if (!url.isLocalFile() || readableDirectory_.empty()) {
        return {};
    }
    std::filesystem::path path = url.toLocalFile().toStdString();
    if (!isInside(path, readableDirectory_)) {
        return {};
    }
    return QTextBrowser::loadResource(type, url);
}

void QtStatusPageView::evaluate(const std::string& script) {
    auto flags = parseUpdateStatus(script);
    // An empty source means no page was loaded, so there is nothing to render.
    if (!flags || source_.isEmpty()) {
        return;  // the page runs no other script
    }
    // Re-rendering must not move the keyboard from the link it is on.
    // (A link keeps the text cursor at its end once it has been activated.)
    QTextCursor cursor = textCursor();
    QTextCursor inside(document());
    // charFormat reads the character before the position. With a selection, one past its start
    // lands on the link's first character. Without one, the cursor sits at the link's end, so the
    // character before it is the link's last.
    inside.setPosition(cursor.hasSelection() ? cursor.selectionStart() + 1 : cursor.position());
    QString focused = inside.charFormat().anchorHref();
    // Rendered from the stored source each time, so markers from earlier calls do not pile up.
    setHtml(renderStatus(source_, *flags));
    if (!focused.isEmpty()) {
        selectAnchor(*this, focused);
    }
}

void QtStatusPageView::setNavigationObserver(std::function<void()> observer) {
    navigationObserver_ = std::move(observer);
}

void QtStatusPageView::setScriptMessageHandler(const std::string& name,
                                               std::function<void(const json::value& body)> handler) {
    if (handler) {
        handlers_[name] = std::move(handler);
    } else {
        handlers_.erase(name);
    }
}

void QtStatusPageView::onAnchor(const QUrl& url) {
    // Example: controller:open-preferences has scheme controller and path open-preferences, which
    // the handler receives as a JSON string.
    if (url.scheme() != ViewController::kHandlerName) {
        return;  // the page opens nothing
    }
    auto handler = handlers_.find(ViewController::kHandlerName);
    if (handler != handlers_.end()) {
        handler->second(json::value(url.path().toStdString()));
    }
}

std::optional<std::map<std::string, bool>> QtStatusPageView::parseUpdateStatus(const std::string& script) {
    // Anchored, so the whole script must match exactly the text updateStatusScript builds,
    // indentation included, with canManageLoginItems true.
    static const QRegularExpression call(QRegularExpression::anchoredPattern(
        "    updateStatus\\(\\{\n        locationOk: (true|false),\n        extensionEnabled: (true|false),\n"
        "        permissionGranted: (true|false),\n        loginItemEnabled: (true|false),\n"
        "        canManageLoginItems: true\n    \\}\\)"));
    QRegularExpressionMatch match = call.match(QString::fromStdString(script));
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    std::map<std::string, bool> flags;
    for (int i = 0; i < 4; ++i) {
        flags[kFlags[i]] = match.captured(i + 1) == "true";
    }
    return flags;
}

QString QtStatusPageView::renderStatus(const QString& html, const std::map<std::string, bool>& flags) {
    QString rendered = html;
    // For each flag only the first span with that id is changed, and only when its content holds
    // no tag. Example: <span id="locationOk" data-true="Installed">?</span> with true becomes ✓
    // Installed; without data-true it shows ✓ Yes. Each pass matches the current text, so earlier
    // changes in length do not skew positions.
    for (const auto& [id, value] : flags) {
        QRegularExpression place(
            QString("(<span[^>]*\\bid=\"%1\"[^>]*>)([^<]*)(</span>)").arg(QString::fromStdString(id)));
        QRegularExpressionMatch match = place.match(rendered);
        if (!match.hasMatch()) {
            continue;
        }
        QRegularExpression text(QString("\\bdata-%1=\"([^\"]*)\"").arg(value ? "true" : "false"));
        QRegularExpressionMatch label = text.match(match.captured(1));
        QString shown = label.hasMatch() ? label.captured(1) : (value ? "Yes" : "No");
        QString marker = value ? "\u2713 " : "\u2717 ";
        rendered.replace(match.capturedStart(2), match.capturedLength(2), marker + shown);
    }
    return rendered;
}

}  // namespace quorvane
