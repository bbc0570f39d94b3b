#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace quorvane {

namespace detail {

// What a subscription needs of its property without knowing the value type.
class PublishedOwner {
  public:
    virtual ~PublishedOwner() = default;
    virtual void remove(std::uint64_t id) = 0;
};

}  // namespace detail

// Keeps a subscriber registered while it lives; destroying or cancelling it
// unregisters, also from inside the subscriber's own handler. Outliving the
// property is harmless.
class Subscription {
  public:
    Subscription() = default;
    Subscription(std::weak_ptr<detail::PublishedOwner> owner, std::uint64_t id)
        : owner_(std::move(owner)), id_(id) {}
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    Subscription(Subscription&& other) noexcept
        : owner_(std::move(other.owner_)), id_(std::exchange(other.id_, 0)) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            cancel();
            owner_ = std::move(other.owner_);
            id_ = std::exchange(other.id_, 0);
        }
        return *this;
    }
    ~Subscription() { cancel(); }

    void cancel() {
        if (auto owner = owner_.lock()) {
            owner->remove(id_);
        }
        owner_.reset();
        id_ = 0;
    }

  private:
    std::weak_ptr<detail::PublishedOwner> owner_;
    std::uint64_t id_ = 0;
};

// A value that tells its subscribers about every assignment, in the order
// they subscribed. An assignment of an equal value is announced too: some
// subscribers count assignments, not changes. Main thread only.
template <typename T>
class Published {
  public:
    using Handler = std::function<void(const T&)>;

    Published() : state_(std::make_shared<State>()) {}
    explicit Published(T initial) : state_(std::make_shared<State>(std::move(initial))) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    const T& get() const { return state_->value; }
    const T& operator*() const { return state_->value; }
    const T* operator->() const { return &state_->value; }

    Published& operator=(T value) {
        set(std::move(value));
        return *this;
    }

    // Stores the value, then calls each subscriber with it. A subscriber
    // dropped by an earlier handler is not called; one added by a handler
    // already had its first call from subscribe(). A nested assignment runs
    // its own round, and the rest of this round sees the newest value.
    void set(T value) {
        auto state = state_;  // a handler may destroy the property
        state->value = std::move(value);
        auto round = state->subscribers;
        for (const auto& [id, handler] : round) {
            if (state->contains(id)) {
                (*handler)(state->value);
            }
        }
    }

    // Calls the handler at once with the current value, then on every
    // assignment until the returned subscription ends.
    [[nodiscard]] Subscription subscribe(Handler handler) {
        auto shared = std::make_shared<Handler>(std::move(handler));
        const std::uint64_t id = ++state_->lastId;
        state_->subscribers.emplace_back(id, shared);
        Subscription subscription(state_, id);
        auto state = state_;
        (*shared)(state->value);
        return subscription;
    }

    std::size_t subscriberCount() const { return state_->subscribers.size(); }

  private:
    struct State : detail::PublishedOwner {
        State() = default;
        explicit State(T initial) : value(std::move(initial)) {}

        void remove(std::uint64_t id) override {
            std::erase_if(subscribers, [id](const auto& entry) { return entry.first == id; });
        }
        bool contains(std::uint64_t id) const {
            for (const auto& entry : subscribers) {
                if (entry.first == id) {
                    return true;
                }
            }
            return false;
        }

        T value{};
        std::uint64_t lastId = 0;
        std::vector<std::pair<std::uint64_t, std::shared_ptr<Handler>>> subscribers;
    };

    std::shared_ptr<State> state_;
};

}  // namespace quorvane
