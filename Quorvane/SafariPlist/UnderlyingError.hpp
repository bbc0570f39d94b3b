#pragma once

#include <exception>
#include <optional>
#include <string>

namespace quorvane {

// An error carried as the cause of another one, with the text it is written
// by: an error of this program by its case name and payload, a platform error
// by the platform's own description.
class UnderlyingError {
  public:
    UnderlyingError() = default;
    explicit UnderlyingError(std::exception_ptr error);

    // The exception being handled (call inside a catch block).
    static UnderlyingError current() { return UnderlyingError(std::current_exception()); }
    template <typename E>
    static UnderlyingError of(E error) {
        return UnderlyingError(std::make_exception_ptr(std::move(error)));
    }

    const std::exception_ptr& error() const { return error_; }
    const std::string& description() const { return description_; }

    // The carried error when it is an E.
    template <typename E>
    std::optional<E> as() const {
        if (!error_) {
            return std::nullopt;
        }
        try {
            std::rethrow_exception(error_);
        } catch (const E& error) {
            return error;
        } catch (...) {
            return std::nullopt;
        }
    }

    static std::string describe(const std::exception_ptr& error);

  private:
    std::exception_ptr error_;
    std::string description_;
};

}  // namespace quorvane
