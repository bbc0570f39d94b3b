#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvane {

enum class LoginItemStatus { notRegistered, enabled, requiresApproval, notFound };

std::string_view rawValue(LoginItemStatus status);
std::optional<LoginItemStatus> loginItemStatusFromRaw(std::string_view raw);

// The login-item errors, in a domain of our own so that a system error with
// the same number is never mistaken for one of them.
class LoginItemError : public std::runtime_error {
  public:
    static constexpr std::string_view kDomain = "app.quorvane.LoginItem";
    static constexpr long kAlreadyRegistered = 12;
    static constexpr long kNotFound = 6;
    static constexpr long kFailed = 2;

    LoginItemError(long code, const std::string& description);
    std::string_view domain() const { return kDomain; }
    long code() const { return code_; }

  private:
    long code_;
};

class LoginItemManaging {
  public:
    virtual ~LoginItemManaging() = default;
    virtual void registerItem() = 0;
    virtual void unregister() = 0;
    virtual LoginItemStatus status() = 0;
};

// Registers this application to open at login. An already registered item
// (code 12) counts as registered, an absent one (code 6) as unregistered;
// every other error, and every error of another domain, is passed on.
class LoginItemManager final : public LoginItemManaging {
  public:
    using Action = std::function<void()>;
    using StatusProvider = std::function<LoginItemStatus()>;

    LoginItemManager(Action registerImpl, Action unregisterImpl, StatusProvider statusProvider);

    // Over the autostart entry of this executable in the desktop's config home.
    static LoginItemManager& shared();

    void registerItem() override;
    void unregister() override;
    LoginItemStatus status() override;

  private:
    Action registerImpl_;
    Action unregisterImpl_;
    StatusProvider statusProvider_;
};

class AutostartEntry;

// The three closures over an autostart entry: register writes it (code 12,
// nothing written, when it already starts this executable), unregister
// removes it (code 6 when there is none), failures are code 2 with the
// file and the reason.
LoginItemManager makeAutostartLoginItemManager(const AutostartEntry& entry);
LoginItemStatus statusOfAutostartEntry(const AutostartEntry& entry);

}  // namespace quorvane
