/*
 * Recognises a launch argument as a link of the application's own URL scheme. It accepts only
 * ASCII text that parses as an absolute URL in strict mode and whose scheme matches
 * case-insensitively.
 */
#include "App/Shell/URLOpenEvent.hpp"

#include <QString>
#include <QUrl>

#include "App/Install/DesktopEntryWriter.hpp"
#include "Platform/Text.hpp"

namespace quorvane {

bool isQuorvaneURL(std::string_view argument) {
    // The URL syntax is ASCII; anything else is not a link the desktop made.
    if (argument.empty() || !isAscii(argument)) {
        return false;
    }
    const QUrl url(QString::fromLatin1(argument.data(), static_cast<qsizetype>(argument.size())),
                   QUrl::StrictMode);
    // Requiring an absolute URL rejects plain file names, which have no scheme.
    return url.isValid() && !url.isRelative() &&
           url.scheme().compare(QLatin1String(DesktopEntryWriter::kURLScheme.data(),
                                              static_cast<qsizetype>(DesktopEntryWriter::kURLScheme.size())),
                                Qt::CaseInsensitive) == 0;
}

bool argumentsHoldQuorvaneURL(int argc, const char* const* argv) {
    // Starts at 1 to skip the program's own name. Null entries are skipped.
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && isQuorvaneURL(argv[i])) {
            return true;
        }
    }
    return false;
}

}  // namespace quorvane
