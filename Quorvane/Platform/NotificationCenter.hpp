#pragma once

#include <string_view>

namespace quorvane {

// Cross-process notifications that carry a name and nothing else. Observers
// are keyed by (observer pointer, name); the center never owns or retains an
// observer. Callbacks run on whatever thread the center delivers on.
class NotificationCenter {
  public:
    // The shape of a notify-center callback: center, observer pointer, name,
    // object, user information. The last two are always null here.
    using Callback = void (*)(NotificationCenter* center, const void* observer, const char* name,
                              const void* object, const void* userInfo);

    virtual ~NotificationCenter() = default;

    // Delivers `name` to every observer of it, in this process and in others.
    // False when the name is not a plain name or the post could not be made.
    virtual bool post(std::string_view name) = 0;

    // Starts delivering `name` to `callback` with `observer`; replaces an
    // earlier callback of the same pair. Names that are not plain names are
    // refused (false).
    virtual bool addObserver(const void* observer, Callback callback, std::string_view name) = 0;

    // Stops delivering `name` to `observer`. A delivery already under way may
    // still reach it, so an observer must outlive the center or stay valid.
    virtual void removeObserver(const void* observer, std::string_view name) = 0;

    // Names come from outside and become file names: a plain name only.
    static bool isValidName(std::string_view name);
};

}  // namespace quorvane
