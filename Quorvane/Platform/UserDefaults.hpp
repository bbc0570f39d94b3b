#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// The user's preferences (switches, prompt flags, dismissed banners). The
// application keeps them in QSettings; tests use the in-memory store.
class UserDefaults {
  public:
    virtual ~UserDefaults() = default;
    // False when the key is absent or not a boolean.
    virtual bool boolForKey(std::string_view key) const = 0;
    virtual void setBool(std::string_view key, bool value) = 0;
    virtual std::optional<std::string> stringForKey(std::string_view key) const = 0;
    virtual void setString(std::string_view key, std::string_view value) = 0;
    virtual void removeKey(std::string_view key) = 0;
};

class InMemoryUserDefaults final : public UserDefaults {
  public:
    bool boolForKey(std::string_view key) const override;
    void setBool(std::string_view key, bool value) override;
    std::optional<std::string> stringForKey(std::string_view key) const override;
    void setString(std::string_view key, std::string_view value) override;
    void removeKey(std::string_view key) override;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, bool, std::less<>> bools_;
    std::map<std::string, std::string, std::less<>> strings_;
};

}  // namespace quorvane
