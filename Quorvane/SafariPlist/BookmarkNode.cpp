/*
 * Converts bookmark nodes to and from JSON objects, recursing through children, and compares them.
 * toJson always writes the three required keys and writes each optional field only when it is
 * present. fromJson rejects anything that is not an object or lacks a string id, type or title.
 * Equality compares texts with textEquals.
 */
#include "SafariPlist/BookmarkNode.hpp"

#include "Platform/Text.hpp"

namespace quorvane {

json::object BookmarkNode::toJson() const {
    json::object object;
    object["id"] = id;
    object["type"] = type;
    object["title"] = title;
    if (url) {
        object["url"] = *url;
    }
    if (children) {
        object["children"] = toJson(*children);
    }
    if (parentId) {
        object["parentId"] = *parentId;
    }
    if (dateAdded) {
        object["dateAdded"] = *dateAdded;
    }
    if (index) {
        object["index"] = *index;
    }
    return object;
}

json::array BookmarkNode::toJson(const std::vector<BookmarkNode>& nodes) {
    json::array array;
    array.reserve(nodes.size());
    for (const BookmarkNode& node : nodes) {
        array.emplace_back(node.toJson());
    }
    return array;
}

std::optional<BookmarkNode> BookmarkNode::fromJson(const json::value& value) {
    const json::object* object = jsonObject(&value);
    if (object == nullptr) {
        return std::nullopt;
    }
    auto id = jsonString(*object, "id");
    auto type = jsonString(*object, "type");
    auto title = jsonString(*object, "title");
    if (!id || !type || !title) {
        return std::nullopt;
    }
    BookmarkNode node{std::move(*id), std::move(*type), std::move(*title)};
    node.url = jsonString(*object, "url");
    // The children are all-or-nothing. With three children and a bad second one, nodes is cleared
    // and its size of 0 is not 3, so children stays absent. An empty array gives an empty list,
    // which is distinct from no children at all.
    if (const json::array* children = jsonArray(*object, "children")) {
        std::vector<BookmarkNode> nodes;
        nodes.reserve(children->size());
        for (const json::value& child : *children) {
            auto decoded = fromJson(child);
            if (!decoded) {
                nodes.clear();
                break;
            }
            nodes.push_back(std::move(*decoded));
        }
        if (nodes.size() == children->size()) {
            node.children = std::move(nodes);
        }
    }
    // A parentId, dateAdded or index of the wrong type is read as absent and does not reject the
    // node.
    node.parentId = jsonString(*object, "parentId");
    node.dateAdded = jsonNumber(*object, "dateAdded");
    node.index = jsonInt(*object, "index");
    return node;
}

namespace {

bool sameText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    // Two absent values are equal. One present and one absent are unequal. Two present values
    // compare by textEquals.
    return a.has_value() == b.has_value() && (!a || textEquals(*a, *b));
}

}  // namespace

bool operator==(const BookmarkNode& a, const BookmarkNode& b) {
    return textEquals(a.id, b.id) && textEquals(a.type, b.type) && textEquals(a.title, b.title) &&
           sameText(a.url, b.url) && a.children == b.children && sameText(a.parentId, b.parentId) &&
           a.dateAdded == b.dateAdded && a.index == b.index;
}

}  // namespace quorvane
