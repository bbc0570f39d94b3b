#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace quorvane {

// Locale-aware, case-insensitive comparison of display names: "A" and "a" are
// the same name, accents still count, and canonically equivalent texts compare
// as the same. Safe to share between threads once made.
class NameCollator {
  public:
    // An empty locale is the user's current locale. A locale the collation
    // library cannot open falls back to the root locale's rules.
    explicit NameCollator(const std::string& locale = {});
    ~NameCollator();
    NameCollator(const NameCollator&) = delete;
    NameCollator& operator=(const NameCollator&) = delete;

    // Negative, zero or positive as `a` orders before, the same as, or after `b`.
    int compare(std::string_view a, std::string_view b) const;

    // A byte string whose plain order is the order of compare(): cheaper when
    // many names are compared with each other, as in a sort.
    std::string sortKey(std::string_view name) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane
