// The extension: a browser native-messaging host. The browser starts it with
// the caller's identity in its arguments and speaks framed JSON on its standard
// input and output; every request is answered from the shared container.

#include <signal.h>
#include <unistd.h>

#include <iterator>
#include <string>
#include <vector>

#include "BuildConfig.hpp"
#include "Platform/Log.hpp"
#include "Storage/AppGroupManager.hpp"
#include "Sync/NativeMessagingHost.hpp"
#include "Sync/SafariWebExtensionHandler.hpp"

int main(int argc, char** argv) {
    using namespace quorvane;
    // Before anything resolves the container: the extension falls back to a
    // directory of its own, never to the application's.
    ContainerEnvironment::setProcessClient(ContainerClient::extension);

    // A browser that went away closes our output; that must not kill the
    // requests still being answered.
    ::signal(SIGPIPE, SIG_IGN);
    const int protocolFd = moveProtocolOffStandardOutput();

    const Logger logger("ExtensionHost");
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const std::vector<std::string> allowed(std::begin(build::kAllowedOrigins),
                                           std::end(build::kAllowedOrigins));
    if (!isAllowedCaller(arguments, allowed)) {
        logger.error("Refusing a caller that is not an allowed extension");
        return 2;
    }

    SafariWebExtensionHandler handler;
    FrameWriter writer(protocolFd);
    NativeMessagingHost host(handler, STDIN_FILENO, writer);
    return host.run();
}
