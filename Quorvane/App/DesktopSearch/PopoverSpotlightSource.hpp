#pragma once

#include "App/DesktopSearch/SpotlightIndexer.hpp"
#include "Popover/PopoverViewModel.hpp"

namespace quorvane {

// The popover's model as the desktop search indexer reads it: its bookmarks,
// its folders and whether Safari's file could be read, taken as shared
// references to the model's immutable tables.
class PopoverSpotlightSource final : public SpotlightSource {
  public:
    explicit PopoverSpotlightSource(PopoverViewModel& model) : model_(model) {}

    // One call at once, then one per assignment of the bookmarks, the root
    // folders or the read failure.
    std::vector<Subscription> observe(std::function<void()> changed) override;
    SpotlightInputs inputs() const override;

  private:
    PopoverViewModel& model_;
};

}  // namespace quorvane
