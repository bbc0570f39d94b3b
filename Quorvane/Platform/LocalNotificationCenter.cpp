/*
 * Keeps, for each posted name, a map from observer id to handler inside a State that the center
 * owns and each Token points at only weakly. addObserver gives each observer a fresh id that is
 * higher than all earlier ones, so walking a name's map visits observers in the order they were
 * added. post copies the name's handlers under the mutex and then calls each one outside it,
 * checking first that the observer is still registered. Token::cancel removes its own entry, and
 * does nothing once the State is gone.
 */
#include "Platform/LocalNotificationCenter.hpp"

#include <utility>
#include <vector>

namespace quorvane {

// The center holds this through a shared_ptr and tokens through a weak_ptr, so a token that
// outlives its center finds nothing to remove.
struct LocalNotificationCenter::Token::State {
    struct Observer {
        // Kept behind a shared_ptr so that post's copied round keeps a handler alive even if its
        // token ends while the round is running.
        std::shared_ptr<Handler> handler;
    };
    mutable std::mutex mutex;
    std::uint64_t lastId = 0;
    // The transparent std::less<> lets find take a string_view without building a std::string.
    std::map<std::string, std::map<std::uint64_t, Observer>, std::less<>> observers;

    void remove(const std::string& name, std::uint64_t id) {
        std::lock_guard lock(mutex);
        auto found = observers.find(name);
        if (found == observers.end()) {
            return;
        }
        found->second.erase(id);
        // An empty name is dropped so the map does not keep it, and observerCount falls back to 0
        // through the not-found branch.
        if (found->second.empty()) {
            observers.erase(found);
        }
    }
    bool contains(std::string_view name, std::uint64_t id) const {
        std::lock_guard lock(mutex);
        auto found = observers.find(name);
        return found != observers.end() && found->second.contains(id);
    }
};

LocalNotificationCenter::Token::Token(std::weak_ptr<State> center, std::string name, std::uint64_t id)
    : center_(std::move(center)), name_(std::move(name)), id_(id) {}

LocalNotificationCenter::Token::Token(Token&& other) noexcept
    : center_(std::move(other.center_)), name_(std::move(other.name_)), id_(std::exchange(other.id_, 0)) {}

LocalNotificationCenter::Token& LocalNotificationCenter::Token::operator=(Token&& other) noexcept {
    if (this != &other) {
        // The registration this token already holds ends before it takes over the other token's.
        cancel();
        center_ = std::move(other.center_);
        name_ = std::move(other.name_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

LocalNotificationCenter::Token::~Token() {
    cancel();
}

void LocalNotificationCenter::Token::cancel() {
    if (auto center = center_.lock()) {
        center->remove(name_, id_);
    }
    // Resetting after the remove makes a second cancel a no-op, and active() reports false from
    // then on.
    center_.reset();
    id_ = 0;
}

LocalNotificationCenter& LocalNotificationCenter::shared() {
    // Never destroyed: tokens of objects that outlive main may still end.
    static LocalNotificationCenter* center = new LocalNotificationCenter();
    return *center;
}

LocalNotificationCenter::LocalNotificationCenter() : state_(std::make_shared<Token::State>()) {}

LocalNotificationCenter::Token LocalNotificationCenter::addObserver(std::string name, Handler handler) {
    std::lock_guard lock(state_->mutex);
    // Pre-increment means the first id is 1, so the 0 of an empty or moved-from token never names
    // an observer.
    const std::uint64_t id = ++state_->lastId;
    state_->observers[name].emplace(id,
                                    Token::State::Observer{std::make_shared<Handler>(std::move(handler))});
    return Token(state_, std::move(name), id);
}

void LocalNotificationCenter::post(std::string_view name) {
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Handler>>> round;
    {
        std::lock_guard lock(state_->mutex);
        auto found = state_->observers.find(name);
        if (found == state_->observers.end()) {
            return;
        }
        for (const auto& [id, observer] : found->second) {
            round.emplace_back(id, observer.handler);
        }
    }
    // Called outside the lock, so a handler may add or end observers.
    for (const auto& [id, handler] : round) {
        // A handler called earlier in this round may have ended this observer's token; this
        // re-check, which takes the lock once per observer, makes sure it is then skipped.
        if (state_->contains(name, id)) {
            (*handler)();
        }
    }
}

std::size_t LocalNotificationCenter::observerCount(std::string_view name) const {
    std::lock_guard lock(state_->mutex);
    auto found = state_->observers.find(name);
    return found == state_->observers.end() ? 0 : found->second.size();
}

}  // namespace quorvane
