#include "Sync/StarredFolderOrder.hpp"

#include "Platform/Text.hpp"

namespace quorvane {

bool starredFolderSortsBefore(const StarredFolderOrderKey& a, const StarredFolderOrderKey& b) {
    if (a.order.has_value() != b.order.has_value()) {
        return a.order.has_value();
    }
    if (a.order && *a.order != *b.order) {
        return *a.order < *b.order;
    }
    if (a.created != b.created) {
        return a.created < b.created;
    }
    if (a.canonicalId != b.canonicalId) {
        return textScalarLess(a.canonicalId, b.canonicalId);
    }
    // Equivalent but different keys: any fixed order keeps the sort total.
    return a.id < b.id;
}

}  // namespace quorvane
