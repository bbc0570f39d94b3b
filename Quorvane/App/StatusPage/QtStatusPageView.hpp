#pragma once

#include <QTextBrowser>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "App/StatusPage/StatusPageView.hpp"

namespace quorvane {

// The status page in a QTextBrowser. There is no script engine: the page's
// buttons are links "controller:<message>", which post <message> to the
// handler "controller", and the one script the view accepts is the
// controller's updateStatus call, which re-renders the page's four status
// places (elements with the ids of the four flags, showing their data-true
// or data-false text). The page reads nothing outside its directory.
class QtStatusPageView final : public QTextBrowser, public StatusPageView {
    Q_OBJECT
  public:
    explicit QtStatusPageView(QWidget* parent = nullptr);

    void load(const std::filesystem::path& page, const std::filesystem::path& readableDirectory) override;
    void evaluate(const std::string& script) override;
    void setNavigationObserver(std::function<void()> observer) override;
    void setScriptMessageHandler(const std::string& name,
                                 std::function<void(const json::value& body)> handler) override;

    QVariant loadResource(int type, const QUrl& name) override;

    // The four flags of the last accepted updateStatus call.
    static std::optional<std::map<std::string, bool>> parseUpdateStatus(const std::string& script);
    // `html` with each status place showing the text for its flag.
    static QString renderStatus(const QString& html, const std::map<std::string, bool>& flags);

    const QString& pageSource() const { return source_; }

  private:
    void onAnchor(const QUrl& url);

    std::filesystem::path readableDirectory_;
    QString source_;
    std::function<void()> navigationObserver_;
    std::map<std::string, std::function<void(const json::value&)>> handlers_;
};

}  // namespace quorvane
