#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quorvane {

// Names posted within this process only (the cross-process names go through
// a NotificationCenter). A post calls the name's observers on the posting
// thread, in the order they were added; nothing is queued.
class LocalNotificationCenter {
  public:
    using Handler = std::function<void()>;

    // Keeps an observer registered while it lives. Ending it, also from inside
    // the observer's own handler, means no later post reaches the handler; a
    // post already running on another thread may still call it once.
    class Token {
      public:
        Token() = default;
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;
        Token(Token&& other) noexcept;
        Token& operator=(Token&& other) noexcept;
        ~Token();

        void cancel();
        bool active() const { return !center_.expired(); }

      private:
        friend class LocalNotificationCenter;
        struct State;
        Token(std::weak_ptr<State> center, std::string name, std::uint64_t id);

        std::weak_ptr<State> center_;
        std::string name_;
        std::uint64_t id_ = 0;
    };

    static LocalNotificationCenter& shared();

    LocalNotificationCenter();
    LocalNotificationCenter(const LocalNotificationCenter&) = delete;
    LocalNotificationCenter& operator=(const LocalNotificationCenter&) = delete;

    [[nodiscard]] Token addObserver(std::string name, Handler handler);
    void post(std::string_view name);
    std::size_t observerCount(std::string_view name) const;

  private:
    std::shared_ptr<Token::State> state_;
};

}  // namespace quorvane
