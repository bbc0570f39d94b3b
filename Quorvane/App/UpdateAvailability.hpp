#pragma once

#include <functional>
#include <optional>
#include <string>

namespace quorvane {

// The process-wide record of an update ready to be offered; main thread only.
// Every change of readyVersion is announced to the change observer.
class UpdateAvailability {
  public:
    using Handler = std::function<void()>;

    static UpdateAvailability& shared();

    const std::optional<std::string>& readyVersion() const { return readyVersion_; }
    void setReadyVersion(std::optional<std::string> version);
    const Handler& installHandler() const { return installHandler_; }
    void setInstallHandler(Handler handler) { installHandler_ = std::move(handler); }
    const Handler& stagedInstallHandler() const { return stagedInstallHandler_; }
    void setStagedInstallHandler(Handler handler) { stagedInstallHandler_ = std::move(handler); }
    void clearUnlessStaged();

    // Called after every change of readyVersion.
    void setChangeObserver(std::function<void()> observer) { changeObserver_ = std::move(observer); }
    // Back to empty (tests).
    void reset();

  private:
    std::optional<std::string> readyVersion_;
    Handler installHandler_;
    Handler stagedInstallHandler_;
    std::function<void()> changeObserver_;
};

}  // namespace quorvane
